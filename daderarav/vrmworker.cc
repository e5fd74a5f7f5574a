/*
 * Runs the agent's service on its event loop: on_init starts the loopback control server, the STUN
 * probe, the UPnP client, the peer UDP socket and the periodic timers, and on_uninit stops tasks
 * first and then releases these. Tasks (file_worker) are kept in a hashed table keyed by file id
 * and sessions in one keyed by session id; every peer datagram is read into the single recv_packet
 * and routed by session id, while connection requests are routed by the file id they name. Signed
 * report counters are re-signed after each change and stay frozen once the stored signature no
 * longer matches. An alive-died or exit message stops all tasks and waits, polling, for them to go
 * before posting msg_exit.
 */
#include "daderarav/vrmworker.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/httprequest.h"
#include "common/logger.h"
#include "common/netutil.h"
#include "common/platform.h"
#include "common/sha1.h"
#include "common/textutil.h"
#include "daderarav/alivechecker.h"
#include "daderarav/fileworker.h"
#include "daderarav/session.h"
#include "daderarav/stunclient.h"
#include "daderarav/upnpc.h"
#include "daderarav/vrmpeer.h"
#include "protocol/tarvolink.h"
#include "protocol/trackerkey.h"

namespace {

const int32_t peer_port_base = 20000;
// Peer ports are drawn from 20000 to 24999.
const int32_t peer_port_span = 5000;
const int64_t report_period_ms = 1800000;
const int user_id_field = 16;
const int password_field = 40;
const int64_t max_file_size = int64_t{1} << 40;  // 1 TiB: a 64 MiB mask image

}  // namespace

// A random starting counter keeps session ids of separate runs apart.
vrmworker::vrmworker() : session_counter(rand32()) {}

vrmworker::~vrmworker() {
  // on_uninit released everything the loop needed; what is left here are
  // only objects of a worker whose run() never happened.
  delete checker;
  delete stun_probe;
  delete upnp;
  delete server;
  delete peer_sock;
}

void vrmworker::set_tracker(const std::string& host, const std::string& http_url) {
  tracker_host = host;
  http_tracker_url = http_url;
}

void vrmworker::set_login(const std::string& user, const std::string& pass) {
  user_id = user;
  password = pass;
}

void vrmworker::set_report_uid(const std::string& uid) {
  report_uid = uid;
  // Reporting is on only when a uid was given.
  report_on = !uid.empty();
}

// ---------------------------------------------------------------------------
// Life cycle.

bool vrmworker::on_init() {
  server = new http_server(this);
  // A page in the user's browser reaches loopback too: requests it marks as
  // coming from another site get 403.
  server->refuse_cross_site = true;
  // On failure nothing else has been started and on_init returns false.
  if (!server->start(control_address, static_cast<uint16_t>(control_port), 128)) {
    LOG_ERROR << "start http server err, port:" << static_cast<int32_t>(control_port)
              << " address:" << control_address << end;
    delete server;
    server = nullptr;
    return false;
  }
  // Port 0 lets the system choose; the chosen port is kept for later use.
  if (control_port == 0) control_port = server->local_port();
  server->set_default_action(&control);

  make_tracker_request_key(tracker_key);
  stun_probe = new stun_client(this);
  stun_probe->configure(stun_host);
  stun_probe->start();
  upnp = new upnpc(this);
  upnp->start();
  // Tries random ports in the peer range until one opens.
  open_peer_socket();

  // The 200 ms timer moves the upload slot and speeds, the 250 ms one the download window.
  set_timer(timer_speed, 200, true);
  set_timer(timer_dl_window, 250, true);
  http_request_pool::init(this);

  if (alive_check) {
    checker = new alive_checker(this);
    checker->start();
  }
  if (report_on) {
    report_period_start = now_ms();
    report_timestamp = now_seconds();
    report_up = 0;
    report_runtime = 0;
    // The signature is taken after every counter is set, so the first report_tick finds it valid.
    report_signature = report_sign();
    set_timer(timer_report, 1000, true);
  }
  return true;
}

void vrmworker::open_peer_socket() {
  peer_sock = new udp_evsocket(this);
  for (;;) {
    uint16_t port = static_cast<uint16_t>(rand32() % peer_port_span + peer_port_base);
    if (peer_sock->open("", port, false)) {
      peer_sock_port = port;
      break;
    }
  }
  // The handler is set only after the socket opened, then reading starts.
  peer_sock->event = this;
  peer_sock->recv_start();
}

void vrmworker::on_uninit() {
  tasks.begin();
  while (file_worker* task = tasks.next()) task->stop_now();
  delete checker;
  checker = nullptr;
  if (stun_probe != nullptr) {
    stun_probe->stop();
    delete stun_probe;
    stun_probe = nullptr;
  }
  // The mapping stays on the gateway; the next run removes it as stale.
  delete upnp;
  upnp = nullptr;
  if (server != nullptr) {
    server->stop();
    delete server;
    server = nullptr;
  }
  // Pending HTTP requests are shut down before the peer socket goes.
  http_request_pool::shutdown();
  if (peer_sock != nullptr) {
    peer_sock->close();
    delete peer_sock;
    peer_sock = nullptr;
  }
}

void vrmworker::on_event(_looper_msg* msg) {
  switch (msg->type) {
    case msg_nat_ready:
      deal_nat_ready();
      break;
    case msg_alive_live:
      LOG_DEBUG << "alive live" << end;
      break;
    case msg_alive_died:
    case msg_need_exit:
      LOG_DEBUG << "alive died or need exit" << end;
      // Tasks get a stop request and the exit timer polls every 50 ms for them to go.
      stop_all_task();
      exit_ticks = 0;
      set_timer(timer_exit_wait, 50, true);
      break;
    default:
      break;
  }
}

// Only the first result that shows a NAT asks the gateway for a mapping; a
// result without one asks nothing and leaves the question to a later run.
void vrmworker::deal_nat_ready() {
  if (mapping_requested || stun_probe == nullptr || !stun_probe->behind_nat()) return;
  mapping_requested = true;
  // The peer socket's port is the one mapped, as UDP.
  if (upnp != nullptr) upnp->map_port(peer_sock_port, "UDP");
}

void vrmworker::on_timer(unsigned id) {
  switch (id) {
    case timer_speed:
      budget.next_upload_slot();
      budget.update_speeds(now_ms());
      break;
    case timer_dl_window:
      budget.download_window_tick();
      break;
    case timer_exit_wait:
      ++exit_ticks;
      // Exits once every task has removed itself, or after exit_wait_max_ticks polls.
      if (tasks.count() == 0 || exit_ticks > exit_wait_max_ticks) {
        kill_timer(timer_exit_wait);
        post(msg_exit);
      }
      break;
    case timer_report:
      report_tick();
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// Signed report counters.

std::string vrmworker::report_sign() const {
  char text[256];
  // The signed text is uid, upload bytes, runtime, timestamp and the key in that order, hashed
  // with SHA-1.
  snprintf(text, sizeof text, "%s%" PRId64 "%d%" PRId64 "%s", report_uid.c_str(), report_up,
           report_runtime, report_timestamp, report_sign_key);
  sha1 digest;
  digest.update(std::string(text));
  return digest.final();
}

bool vrmworker::report_sign_ok() const { return report_sign() == report_signature; }

void vrmworker::report_tick() {
  if (!report_sign_ok()) return;  // tampered counters stay frozen
  int64_t elapsed = now_ms() - report_period_start;
  // Within 1800000 ms the runtime is the elapsed seconds, 125000 ms giving 125; after that the
  // period restarts with zero counters and a new timestamp.
  if (elapsed < report_period_ms) {
    report_runtime = static_cast<int32_t>(elapsed / 1000);
  } else {
    report_period_start = now_ms();
    report_up = 0;
    report_runtime = 0;
    report_timestamp = now_seconds();
  }
  // Re-signed after every change so the next check passes.
  report_signature = report_sign();
}

void vrmworker::add_upload(int32_t bytes) {
  // Uploaded bytes count only while reporting is on and the signature holds.
  if (!report_on || !report_sign_ok()) return;
  report_up += static_cast<int64_t>(bytes);
  report_signature = report_sign();
}

// ---------------------------------------------------------------------------
// Tables offered to tasks and sessions.

file_worker* vrmworker::find_task(const uint8_t* file_id) {
  // The key picks the bucket; the full 20-byte id decides the match.
  return tasks.find(task_key(file_id),
                    [file_id](file_worker* t) { return memcmp(t->file_id(), file_id, 20) == 0; });
}

void vrmworker::remove_task(file_worker* task) {
  // Unlinked from the table before it is deleted.
  tasks.remove(task_key(task->file_id()), &task->task_link);
  delete task;
}

void vrmworker::stop_all_task() {
  LOG_DEBUG << "stopall" << end;
  tasks.begin();
  while (file_worker* task = tasks.next()) task->stop();
  // With stopping set, on_sock_read drops every datagram.
  stopping = true;
}

std::vector<file_worker*> vrmworker::task_list() {
  // A copy of the pointers, apart from the table's own begin/next walk.
  std::vector<file_worker*> list;
  tasks.begin();
  while (file_worker* task = tasks.next()) list.push_back(task);
  return list;
}

bool vrmworker::start_task(const std::string& link, const std::string& store,
                           const std::string& mask, bool downloading) {
  tarvo_link parsed;
  // The mask image of a larger file would not fit in memory sensibly.
  link_fault fault = read_tarvo_link(link, max_file_size, &parsed);
  // Text that is not a link at all is refused without a log line.
  if (fault == link_fault::not_a_link) return false;
  if (parsed.fields < 2) {
    LOG_WARN << "bad url, size: " << parsed.fields << " " << link << end;
    return false;
  }
  switch (fault) {
    case link_fault::none:
    case link_fault::not_a_link:
      break;
    case link_fault::bad_size:
      LOG_WARN << "bad file size:" << link << end;
      return false;
    case link_fault::bad_id:
    case link_fault::no_size:
    case link_fault::no_id:
      LOG_WARN << "bad file id:" << link << end;
      return false;
    case link_fault::id_not_hex:
      LOG_WARN << "bad file id format:" << link << end;
      return false;
  }
  uint8_t id[vrm_file_id_size];
  hex_to_bytes(parsed.id.c_str(), id, file_id_text_length);
  file_worker* task = find_task(id);
  // A known file reuses its task and restarts it with the new store and mask.
  if (task == nullptr) {
    task = new file_worker(this, id, parsed.id, parsed.size);
    tasks.insert(task_key(id), &task->task_link);
  }
  LOG_DEBUG << "start download file" << end;
  task->start(store, mask, downloading);
  return true;
}

bool vrmworker::report_counters(report_view* out) const {
  if (!report_on) return false;
  out->uid = report_uid;
  out->up = report_up;
  out->runtime = report_runtime;
  out->sign = report_signature;
  out->timestamp = report_timestamp;
  return true;
}

void vrmworker::register_session(session* s) { sessions.insert(session_key(s->session_id), &s->link); }

void vrmworker::unregister_session(session* s) {
  sessions.remove(session_key(s->session_id), &s->link);
}

session* vrmworker::find_session(uint64_t id) {
  return sessions.find(session_key(id), [id](session* s) { return s->session_id == id; });
}

uint64_t vrmworker::next_session_id() {
  // 31 random bits shifted into the high half plus the counter in the low half, so consecutive ids
  // differ even when rand32 repeats.
  uint64_t id = (static_cast<uint64_t>(rand32() & 0x7FFFFFFFu) << 32) + session_counter;
  ++session_counter;
  return id;
}

// Symmetric until the probe has classified the NAT.
uint8_t vrmworker::get_nat_type() const {
  return stun_probe != nullptr ? stun_probe->nat_type() : PEER_SYMMETIC;
}
// 0 while there is no UPnP client or no mapping.
uint16_t vrmworker::mapped_port() const { return upnp != nullptr ? upnp->mapped_port() : 0; }

void vrmworker::tracker_settings(std::string& host, std::string& url) const {
  host = tracker_host;
  url = http_tracker_url;
}

void vrmworker::login_settings(char* user_out, char* password_out) const {
  // snprintf cuts the user id to 15 and the password to 39 characters plus the terminator.
  snprintf(user_out, user_id_field, "%s", user_id.c_str());
  snprintf(password_out, password_field, "%s", password.c_str());
}

// ---------------------------------------------------------------------------
// The peer socket.

void vrmworker::on_sock_alloc(size_t /*suggested*/, uv_buf_t& out) {
  // Every datagram lands in the one shared recv_packet, at most max_datagram bytes.
  out = uv_buf_init(recv_packet.data, vrm_packet::max_datagram);
}

void vrmworker::on_sock_read(const uv_buf_t& /*buf*/, int nread, const sockaddr_in* from) {
  // Empty or failed reads, reads while stopping, and reads without a sender are dropped.
  if (nread < 1 || stopping || from == nullptr) return;
  if (!recv_packet.begin_read(nread)) return;
  deal_peer_datagram(from);
}

void vrmworker::send_datagram(vrm_packet* packet, uint32_t ip, uint16_t port) {
  // Without a socket or on a failed send the packet is freed here; otherwise the socket has it.
  if (peer_sock == nullptr || peer_sock->send(packet, ip, port, nullptr) != 0) delete packet;
}

bool vrmworker::is_own_endpoint(uint32_t ip, uint16_t port) {
  // Only the peer port or the mapped port can be ours; the address is then compared with the
  // STUN-observed address and each local IPv4 interface.
  if (port == 0 || (port != peer_sock_port && port != mapped_port())) return false;
  if (stun_probe != nullptr && stun_probe->observed_ip() == ip) return true;
  uv_interface_address_t* addrs = nullptr;
  int count = 0;
  // If the interfaces cannot be listed, the endpoint counts as not ours.
  if (uv_interface_addresses(&addrs, &count) != 0) return false;
  bool own = false;
  for (int i = 0; i < count && !own; ++i) {
    const sockaddr_in& a = addrs[i].address.address4;
    own = a.sin_family == AF_INET && a.sin_addr.s_addr == ip;
  }
  uv_free_interface_addresses(addrs, count);
  return own;
}

void vrmworker::deal_peer_datagram(const sockaddr_in* from) {
  uint64_t id = recv_packet.session_id();
  uint32_t ip = from->sin_addr.s_addr;
  uint16_t port = ntohs(from->sin_port);
  switch (recv_packet.type()) {
    case msg_peer_connect:
    case msg_relay_connect:
      deal_connect_request(ip, port);
      return;
    // A connect reply is routed by the connect id in its body, not by the header id; the read
    // position is rewound so the session parses it from the start.
    case msg_peer_connect_rsp: {
      uint64_t connect_id = 0;
      if (!recv_packet.read_u64(connect_id)) return;
      id = connect_id;
      recv_packet.rewind();
      break;
    }
    default:
      break;
  }
  session* target = find_session(id);
  // Datagrams for an unknown session are dropped.
  if (target == nullptr) return;
  target->on_packet(&recv_packet, ip, port);
}

// A connection request names its file; it reaches the session it was sent
// under, or makes one in that file's task. A relayed one stands for the
// requester named in it.
void vrmworker::deal_connect_request(uint32_t ip, uint16_t port) {
  connect_msg msg;
  if (!parse_connect_head(&recv_packet, &msg)) return;
  file_worker* task = find_task(msg.file_id);
  // A stopping task takes no new connections.
  if (task == nullptr || task->state() == task_stopping) return;
  // A direct request is treated as from a symmetric NAT; a relayed one names its own type.
  uint8_t type = PEER_SYMMETIC;
  if (recv_packet.type() == msg_relay_connect) {
    // Only the tracker relays; from anyone else the request would make this
    // agent answer an address of the sender's choosing.
    if (!task->is_tracker_endpoint(ip, port)) return;
    // The tracker's address is replaced by the requester's named in the request.
    ip = msg.target.ip;
    port = msg.target.port;
    type = msg.target.nat_type;
  }
  uint64_t id = recv_packet.session_id();
  if (id == task->tracker_session_id()) {
    // Our own request, sent under our own id: the session behind its
    // connect id tried to reach this agent.
    if (!parse_connect_tail(&recv_packet, &msg)) return;
    session* origin = find_session(msg.connect_id);
    if (origin != nullptr && origin->owner_task == task) origin->on_self_connect();
    return;
  }
  session* target = find_session(id);
  if (target != nullptr) {
    // A session of another task never receives this task's request.
    if (target->owner_task != task) return;
  } else {
    // Under an id not known here: the remote connects again under a new
    // id, both sides connect at once, or a new remote asks.
    target = task->live_session_for(ip, port);
    if (target == nullptr) {
      vrm_peer* fresh = task->accept_peer(ip, port, type);
      if (fresh == nullptr) return;
      // The new peer takes the requester's id and joins the session map before the request is
      // delivered.
      fresh->adopt(id);
      target = fresh->peer_session();
    }
  }
  target->on_packet(&recv_packet, ip, port);
}
