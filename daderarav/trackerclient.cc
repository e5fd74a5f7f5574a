/*
 * Keeps one download task known to its tracker over two channels. The UDP side resolves the
 * tracker's name, logs in with a record sealed under the host's request key, then sends heartbeats
 * sealed under a key derived from the login nonces. A single timer id serves as the resolve
 * time-out, login retry tick, heartbeat tick and restart delay, and udp_state decides what each
 * expiry means. The HTTP side runs only while downloading: it polls a URL in stage 0 until a login
 * reply moves it to stage 1. Both sides hand replies to the owner's deal_file_and_peer_info, and
 * the host's map is always left before session_id changes.
 */
#include "daderarav/trackerclient.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/eventlooper.h"
#include "common/logger.h"
#include "common/netutil.h"
#include "common/platform.h"
#include "common/textutil.h"

namespace {

// The top bit of session_id: only while it is clear does an HTTP login reply's id replace the
// current one.
const uint64_t assigned_id_bit = 1ull << 63;

// Two 32-bit draws joined into one 64-bit nonce.
uint64_t random_nonce() {
  return (static_cast<uint64_t>(rand32()) << 32) + rand32();
}

}  // namespace

tracker_owner::~tracker_owner() = default;

tracker_client::tracker_client(tracker_host* h, tracker_owner* o) : host(h), owner(o) {
  // The key schedule stays zeroed until begin_login sets it.
  timer_loop = host->host_looper()->get_loop();
  std::memset(&key_schedule, 0, sizeof key_schedule);
}

tracker_client::~tracker_client() {
  kill_all_timers();
  leave_map(host);
  delete resolver;
  resolver = nullptr;
  // Detaching first means a packet the socket still holds is left for the socket to free, so the
  // delete below only ever frees an idle packet or null.
  detach_packet();
  delete out_packet;
  drop_http_request();
}

void tracker_client::configure(const std::string& tracker_text, const std::string& http_url) {
  char name[host_buffer_size];
  split_host_port(tracker_text.c_str(), name, &tracker_port, tracker_default_udp_port);
  tracker_name = name;
  http_base = http_url;
}

// ---------------------------------------------------------------------------
// UDP side.

void tracker_client::start(bool flag) {
  sock = host->peer_socket();
  downloading = flag;
  // start is also the restart path from the idle timer, so every run gets a fresh session id.
  leave_map(host);  // the map is keyed by the id about to change
  session_id = host->next_session_id();
  if (!downloading) {
    stop_http();
  } else if (http_state == htracker_off) {
    start_http();
  }
  if (is_ip_text(tracker_name.c_str())) {
    tracker_ip = ip_aton(tracker_name.c_str());
    begin_login();
    return;
  }
  // The resolver is created lazily, and any earlier lookup is cancelled so only this one can
  // answer. The one-shot timer bounds the lookup: if it expires in the resolving state, on_timer
  // calls schedule_next.
  if (resolver == nullptr) resolver = new adnser(host->host_looper());
  resolver->cancel();
  udp_state = tracker_resolving;
  set_timer(timer_tracker_udp, tracker_resolve_timeout_ms, false);
  resolver->resolve(tracker_name, this);
}

void tracker_client::on_dns(const char* /*host*/, bool ok, const char* ip) {
  // An answer arriving after the time-out, a stop or a restart finds another state and is ignored.
  if (udp_state != tracker_resolving) return;
  kill_timer(timer_tracker_udp);
  if (!ok || ip == nullptr) {
    schedule_next();
    return;
  }
  tracker_ip = ip_aton(ip);
  begin_login();
}

void tracker_client::begin_login() {
  udp_state = tracker_logging_in;
  retry_index = 0;
  retry_ticks = 0;
  enter_map(host);
  // Every login draws fresh nonces. key_index picks the one the reply's key is derived from in
  // deal_login_reply.
  for (uint64_t& n : nonce) n = random_nonce();
  key_index = rand32() % tracker_nonce_count;
  // The login record is sealed under the host's request key. deal_login_reply replaces this
  // schedule with the login key, which then seals heartbeats.
  aes_set_key(host->tracker_request_key(), &key_schedule, 128);
  // A repeating tick whose count login_tick compares against the retry table.
  set_timer(timer_tracker_udp, tracker_retry_tick_ms, true);
  send_login();
}

void tracker_client::send_login() {
  login_record rec;
  std::memcpy(rec.file_id, owner->file_id(), vrm_file_id_size);
  for (int i = 0; i < tracker_nonce_count; ++i) rec.nonce[i] = nonce[i];
  rec.key_index = key_index;
  host->login_settings(rec.user, rec.password);
  uint8_t sealed[tracker_login_record_size];
  seal_login_record(rec, &key_schedule, sealed);
  vrm_packet* p = packet_for_building();
  build_tracker_login(p, session_id, downloading, sealed, host->get_nat_type(),
                      host->mapped_port());
  LOG_DEBUG << "send2 tracker: " << ip_ntoa(&tracker_ip) << ":" << tracker_port << end;
  send_packet();
}

void tracker_client::send_heartbeat() {
  uint8_t sealed[tracker_heartbeat_record_size];
  seal_heartbeat_record(static_cast<uint64_t>(server_clock_now()), &key_schedule, sealed);
  vrm_packet* p = packet_for_building();
  build_tracker_heartbeat(p, session_id, downloading, host->get_nat_type(), host->mapped_port(),
                          sealed);
  LOG_DEBUG << "send2 tracker hb: " << ip_ntoa(&tracker_ip) << ":" << tracker_port << end;
  send_packet();
}

void tracker_client::send_logout() {
  build_tracker_logout(packet_for_building(), session_id);
  send_packet();
}

vrm_packet* tracker_client::packet_for_building() {
  // The packet is reused unless the socket still holds it; in that case a fresh one is built, so
  // bytes in flight are never overwritten.
  detach_packet();
  if (out_packet == nullptr) out_packet = new vrm_packet;
  return out_packet;
}

void tracker_client::send_packet() {
  if (sock == nullptr || out_packet == nullptr) return;
  // in_flight is set only when the socket accepted the packet, and on_write_done clears it.
  if (sock->send(out_packet, tracker_ip, tracker_port, this) == 0) in_flight = true;
}

void tracker_client::on_write_done(udp_packet* packet) {
  if (packet == out_packet) in_flight = false;
}

// The socket still holds the packet: it now frees it on completion instead of
// telling us, and the next message gets a fresh packet.
void tracker_client::detach_packet() {
  if (!in_flight) return;
  out_packet->write_event = nullptr;
  out_packet = nullptr;
  in_flight = false;
}

// Takes ownership: the packet is deleted on any failure, and when sent without a write event the
// socket frees it.
bool tracker_client::forward(vrm_packet* packet) {
  if (sock == nullptr || tracker_ip == 0) {
    delete packet;
    return false;
  }
  if (sock->send(packet, tracker_ip, tracker_port, nullptr) != 0) {
    delete packet;
    return false;
  }
  return true;
}

int64_t tracker_client::server_clock_now() const {
  // Example: logged in at local 1000 ms with a server clock of 50000 gives 53000 at local 4000 ms.
  return now_ms() - local_at_login + server_clock_at_login;
}

void tracker_client::rekey(uint64_t id) {
  if (id != session_id) change_id(host, id);
}

void tracker_client::schedule_next() {
  LOG_DEBUG << "try next" << end;
  // Drops the map entry, any lookup and the held packet, then arms the one-shot restart. When it
  // fires in the idle state, start runs again with a new id.
  leave_map(host);
  if (resolver != nullptr) resolver->cancel();
  detach_packet();
  udp_state = tracker_idle;
  set_timer(timer_tracker_udp, tracker_restart_delay_ms, false);
}

void tracker_client::stop() {
  // A logout is sent only when logged in, since otherwise the tracker holds no session for this
  // id.
  if (udp_state == tracker_logged_in) send_logout();
  leave_map(host);
  if (resolver != nullptr) {
    resolver->cancel();
    delete resolver;
    resolver = nullptr;
  }
  kill_timer(timer_tracker_udp);
  udp_state = tracker_idle;
  detach_packet();
  stop_http();
}

void tracker_client::set_downloading(bool flag) {
  downloading = flag;
  if (flag) {
    // A heartbeat means something to the tracker only under the login key.
    if (udp_state == tracker_logged_in) send_heartbeat();
    if (http_state == htracker_off) start_http();
  } else {
    stop_http();
  }
}

void tracker_client::on_timer(unsigned id) {
  if (id == timer_tracker_http) {
    http_tick();
    return;
  }
  if (id != timer_tracker_udp) return;
  switch (udp_state) {
    case tracker_idle:
      start(downloading);
      break;
    case tracker_resolving:
      schedule_next();
      break;
    case tracker_logging_in:
      login_tick();
      break;
    case tracker_logged_in:
      heartbeat_tick();
      break;
    default:
      break;
  }
}

void tracker_client::login_tick() {
  ++retry_ticks;
  // Each table entry is the number of ticks to wait before the next resend. With entries 2 and 4
  // and a limit of 2, one resend goes out at tick 2 and the run is given up at tick 6.
  if (retry_ticks < tracker_retry_ticks[retry_index]) return;
  ++retry_index;
  retry_ticks = 0;
  if (retry_index >= tracker_login_retries) {
    schedule_next();
    return;
  }
  send_login();
}

void tracker_client::heartbeat_tick() {
  ++hb_ticks;
  // Example: with hb_gap 30 and an unanswered limit of 3, ticks 30, 31 and 32 each send a
  // heartbeat, and tick 33 restarts the run.
  if (hb_ticks < hb_gap) return;
  if (hb_ticks < hb_gap + tracker_hb_unanswered_max) {
    send_heartbeat();
    return;
  }
  schedule_next();
}

void tracker_client::on_packet(vrm_packet* packet, uint32_t ip, uint16_t port) {
  // Only datagrams from the tracker's address and port are used, and each type only in the state
  // expecting it.
  if (ip != tracker_ip || port != tracker_port) return;
  if (packet->type() == msg_tracker_login_rsp) {
    if (udp_state == tracker_logging_in) deal_login_reply(packet, true);
  } else if (packet->type() == msg_tracker_peers) {
    if (udp_state == tracker_logged_in) deal_peers(packet);
  }
}

void tracker_client::deal_login_reply(vrm_packet* packet, bool over_udp) {
  LOG_DEBUG << (over_udp ? "udp connect rsp" : "http connect rsp") << end;
  const uint8_t* bytes = nullptr;
  if (!parse_login_reply(packet, &bytes)) {
    LOG_WARN << "no auth rsp" << end;
    return;
  }
  login_reply reply;
  if (over_udp) {
    uint8_t server_nonce[8];
    uint8_t login_key[16];
    read_login_reply_nonce(bytes, server_nonce);
    // The reply key mixes the chosen client nonce with the server's nonce, so it differs every
    // login.
    make_tracker_login_key(nonce[key_index], server_nonce, login_key);
    aes_set_key(login_key, &key_schedule, 128);
    open_login_reply(bytes, &key_schedule, &reply);
  } else {
    open_login_reply(bytes, nullptr, &reply);
    // The HTTP poll interval comes from this reply; the UDP heartbeat gap is not touched.
    http_gap = reply.hb_gap;
    LOG_DEBUG << "htracker logined, hbgap:" << static_cast<int32_t>(reply.hb_gap) << end;
  }
  server_clock_at_login = static_cast<int64_t>(reply.server_clock);
  local_at_login = now_ms();
  if (over_udp) {
    // Re-registered under the assigned id: the tracker's replies carry it.
    leave_map(host);
    // The assigned id takes over the map entry the login was sent under.
    session_id = reply.session_id;
    enter_map(host);
    udp_state = tracker_logged_in;
    // The gap is floored so a tiny tracker value cannot make heartbeats fire every tick.
    hb_gap = reply.hb_gap < tracker_min_hb_gap ? tracker_min_hb_gap : reply.hb_gap;
    LOG_DEBUG << "tracker logined, hbgap:" << static_cast<int32_t>(reply.hb_gap)
              << " sessionid:" << session_id << end;
    hb_ticks = 0;
    // The same timer id switches from the login retry tick to the heartbeat tick.
    set_timer(timer_tracker_udp, tracker_hb_tick_ms, true);
  } else {
    // An HTTP login adopts the tracker's id only while ours lacks the top bit, and rekey moves the
    // map entry only when the id actually differs.
    if ((session_id & assigned_id_bit) == 0) rekey(reply.session_id);
    // Stage 1 changes the URL's stage parameter and makes http_gap the poll interval.
    http_state = htracker_stage1;
    http_ticks = 0;
  }
  owner->deal_file_and_peer_info(packet, true);
}

void tracker_client::deal_peers(vrm_packet* packet) {
  // A peers reply counts as an answer. Example: at hb_ticks 31 with gap 30, the count drops to 1,
  // so the next heartbeat comes 29 ticks later.
  hb_ticks = hb_ticks > hb_gap ? hb_ticks - hb_gap : 0;
  owner->deal_file_and_peer_info(packet, false);
}

// ---------------------------------------------------------------------------
// HTTP side.

void tracker_client::start_http() {
  set_timer(timer_tracker_http, htracker_tick_ms, true);
  http_state = htracker_stage0;
  http_ticks = 0;
  // The first request goes out at once rather than after a tick.
  send_http_request();
}

void tracker_client::stop_http() {
  drop_http_request();
  kill_timer(timer_tracker_http);
  http_state = htracker_off;
}

void tracker_client::http_tick() {
  if (http_state == htracker_off) return;
  ++http_ticks;
  // Stage 0 polls at a fixed tick count; stage 1 uses the gap the tracker sent.
  int limit = http_state == htracker_stage0 ? htracker_stage0_ticks : http_gap;
  // A gap of 0 from the tracker would otherwise never be reached again.
  if (http_ticks < limit) return;
  http_ticks = 0;
  send_http_request();
}

std::string tracker_client::http_url_now() const {
  char sid[24];
  snprintf(sid, sizeof sid, "%" PRIu64, session_id);
  return http_base + "?fileid=" + owner->id_text() + "&sid=" + sid +
         (http_state == htracker_stage1 ? "&stage=1" : "&stage=0");
}

void tracker_client::send_http_request() {
  // At most one request exists; a slow earlier one is abandoned, not awaited.
  drop_http_request();
  std::string url = http_url_now();
  http_req = new http_request(host->host_looper());
  http_received = 0;
  if (http_req->get(url.c_str(), 0, 0)) {
    http_req->set_callback(this);
    if (http_req->start()) {
      LOG_DEBUG << "htracker:" << url << end;
      return;
    }
  }
  LOG_WARN << "htracker fail:" << url << end;
  // The request is freed here when it could not be set up or started; the next tick tries again.
  drop_http_request();
}

void tracker_client::drop_http_request() {
  delete http_req;
  http_req = nullptr;
  http_received = 0;
}

bool tracker_client::on_http_status(http_request* req, int what) {
  if (req != http_req) return false;
  if (what == http_what_head) {
    int64_t length = req->content_length();
    // Replies that are not 200, are empty, or exceed htracker_max_reply are dropped before any
    // body is read.
    if (req->status_code() != 200 || length < 1 || length > htracker_max_reply) {
      drop_http_request();
      return false;
    }
    return true;
  }
  if (what == http_what_finished) {
    // The request is done with; the collected body outlives it.
    delete http_req;
    http_req = nullptr;
    // The body lives in http_reply, not in the request, so it stays readable after the delete.
    deal_http_reply();
    return false;
  }
  drop_http_request();
  return false;
}

void tracker_client::on_body_readalloc(int suggested, uv_buf_t& out) {
  // The body accumulates at http_received within http_reply's single datagram buffer.
  int room = vrm_packet::max_datagram - http_received;
  if (room <= 0) return;  // more than one datagram: the request fails
  int n = suggested < room ? suggested : room;
  out = uv_buf_init(http_reply.data + http_received, static_cast<unsigned>(n));
}

bool tracker_client::on_body_read(int len) {
  if (len < 0) {
    drop_http_request();
    return false;
  }
  http_received += len;
  return true;
}

void tracker_client::deal_http_reply() {
  // A body that does not frame as a packet is ignored. A login reply counts only in stage 0, while
  // peer lists are accepted in either stage.
  if (!http_reply.begin_read(http_received)) return;
  if (http_reply.type() == msg_tracker_login_rsp) {
    if (http_state == htracker_stage0) deal_login_reply(&http_reply, false);
  } else if (http_reply.type() == msg_tracker_peers) {
    LOG_DEBUG << "htracker ok" << end;
    owner->deal_file_and_peer_info(&http_reply, false);
  }
}
