/*
 * Runs the lab tracker on one looper. UDP datagrams are read into one shared receive packet and
 * sent by type to the login, heartbeat, logout and relay handlers. HTTP requests on the route path
 * get a login-style reply or a peer list built from the same state. The agents map, keyed by
 * session id, is the only per-agent state: login adds an entry, heartbeats refresh it, and logout
 * and the once-a-second sweep remove it. Every peer list comes from list_for, so UDP and HTTP
 * replies name the same agents and sources.
 */
#include "lab/vrmtracker.h"

#include <netinet/in.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "common/httpconn.h"
#include "common/logger.h"
#include "common/netutil.h"
#include "common/platform.h"
#include "common/sha1.h"
#include "common/textutil.h"
#include "protocol/trackerauth.h"
#include "protocol/trackerkey.h"

namespace {

const unsigned timer_sweep = 1;
const int32_t sweep_interval_ms = 1000;
// sweep never uses a heartbeat gap below this floor, and with expire_s at 0 an agent is forgotten
// after this many gaps without a valid heartbeat.
const int min_agent_gap_s = 5;
const int expire_gaps = 3;
// Marks a session id made by new_session_id; an HTTP stage-0 request whose sid carries this bit
// keeps its sid even when no agent holds it.
const uint64_t assigned_id_bit = 1ull << 63;
const int file_id_hex = 2 * vrm_file_id_size;
// Given to http_action in the constructor; on_http_connection still checks the full
// lab_tracker_http_path itself.
const char* const route_action = "/rt";
// The relay target's place in a relayed connect: version, file id.
const int relay_target_offset = vrm_packet::header_size + 2 + vrm_file_id_size;

std::string hex_of(const uint8_t* id) {
  char text[file_id_hex + 1];
  bytes_to_hex(id, vrm_file_id_size, text);
  return text;
}

std::string addr_text(uint32_t ip, uint16_t port) {
  return std::string(ip_ntoa(&ip)) + ":" + std::to_string(port);
}

// Accepts only 1 to 20 decimal digits, with no sign or spaces; "123" builds 0, 1, 12, 123.
bool parse_u64(const char* text, uint64_t* out) {
  if (*text == '\0' || std::strlen(text) > 20) return false;
  uint64_t v = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    uint64_t next = v * 10 + static_cast<uint64_t>(*c - '0');
    // A new value is kept only when dividing it by 10 gives back the previous one; otherwise the
    // text is rejected.
    if (next / 10 != v) return false;
    v = next;
  }
  *out = v;
  return true;
}

}  // namespace

// The first colon must come right after the 40 hex characters, so "<40 hex>:1048576" gives that id
// and size 1048576, and a colon anywhere else fails.
bool parse_file_arg(const std::string& text, tracker_config::file_entry* out) {
  size_t colon = text.find(':');
  if (colon != static_cast<size_t>(file_id_hex)) return false;
  if (!hex_to_bytes(text.c_str(), out->id, file_id_hex)) return false;
  return parse_u64(text.c_str() + colon + 1, &out->size);
}

// Reads in 64 KiB pieces, feeding the digest and the byte count together; the id is the digest's
// hex text turned back into bytes.
bool hash_file_arg(const std::string& path, tracker_config::file_entry* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  sha1 digest;
  uint64_t size = 0;
  char buf[65536];
  while (in) {
    in.read(buf, sizeof buf);
    std::streamsize n = in.gcount();
    // The last read is usually short and ends the stream, but gcount still reports its bytes, so
    // they are counted before the loop stops.
    if (n <= 0) break;
    digest.update(buf, static_cast<size_t>(n));
    size += static_cast<uint64_t>(n);
  }
  // Only a read error fails the hash; reaching the end of the file is the normal way out of the
  // loop.
  if (in.bad()) return false;
  std::string hex = digest.final();
  if (!hex_to_bytes(hex.c_str(), out->id, file_id_hex)) return false;
  out->size = size;
  return true;
}

bool parse_source_arg(const std::string& text, peer_record* out) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  std::string ip = text.substr(0, colon);
  uint64_t port = 0;
  if (!is_ip_text(ip.c_str()) || !parse_u64(text.c_str() + colon + 1, &port) || port == 0 ||
      port > 65535) {
    return false;
  }
  out->ip = ip_aton(ip.c_str());
  if (out->ip == 0 && ip != "0.0.0.0") return false;
  out->port = static_cast<uint16_t>(port);
  out->second_port = 0;
  out->nat_type = PEER_HTTP_SOURCE;
  return true;
}

// The request key is set once here; open_login_record uses it for every UDP login record.
vrm_tracker::vrm_tracker(const tracker_config& c) : http_action(route_action), config(c) {
  uint8_t key[16];
  make_tracker_request_key(key);
  aes_set_key(key, &request_key, 128);
}

// The sockets are closed in on_uninit; this only frees them, and both pointers stay null when
// on_init never ran.
vrm_tracker::~vrm_tracker() {
  delete server;
  delete sock;
}

void vrm_tracker::request_exit() {
  exit_requested = true;
  // The flag also covers the case where the post comes too early to reach the loop: on_init and
  // each sweep tick post the exit again while it is set.
  post(msg_exit);
}

bool vrm_tracker::on_init() {
  sock = new udp_evsocket(this);
  if (!sock->open(config.bind_ip, config.udp_port, false)) {
    LOG_ERROR << "udp port in use:" << config.udp_port << end;
    return false;
  }
  sock->event = this;
  sock->recv_start();
  // Read back from the socket, so a configured port of 0 reports the port actually bound; the same
  // holds for the HTTP port.
  bound_udp_port = sock->local_port();
  server = new http_server(this);
  if (!server->start(config.bind_ip, config.http_port, 128)) {
    LOG_ERROR << "http port in use:" << config.http_port << end;
    // A failed HTTP start also closes the UDP socket, so a failed init leaves no listener open.
    sock->close();
    return false;
  }
  server->add_action(this);
  bound_http_port = server->local_port();
  // The repeating one-second timer drives both expiry and the exit re-post.
  set_timer(timer_sweep, sweep_interval_ms, true);
  started_at = now_ms();
  LOG_INFO << "tracker udp port:" << bound_udp_port.load()
           << " http port:" << bound_http_port.load()
           << " files:" << static_cast<int32_t>(config.files.size())
           << " sources:" << static_cast<int32_t>(config.sources.size())
           << " hbgap:" << config.hb_gap << " relay:" << (config.relay ? "on" : "off") << end;
  // A signal that came before the mailbox was attached is not lost.
  if (exit_requested) post(msg_exit);
  return true;
}

void vrm_tracker::on_uninit() {
  if (server != nullptr) {
    server->remove_action(this);
    server->stop();
  }
  if (sock != nullptr) sock->close();
  LOG_INFO << "tracker stopped, agents:" << static_cast<int32_t>(agents.size()) << end;
  agents.clear();
}

void vrm_tracker::on_timer(unsigned id) {
  if (id != timer_sweep) return;
  // Posting again on every tick means an exit request is never lost, however early it came.
  if (exit_requested) post(msg_exit);
  sweep();
}

void vrm_tracker::sweep() {
  // With hb_gap 30 and expire_s 0 the limit is 3 * 30 s = 90000 ms; with hb_gap 2 the gap is
  // raised to 5, giving 15000 ms.
  int gap = config.hb_gap < min_agent_gap_s ? min_agent_gap_s : config.hb_gap;
  int64_t limit_ms = 1000LL * (config.expire_s > 0 ? config.expire_s : expire_gaps * gap);
  int64_t now = now_ms();
  for (auto it = agents.begin(); it != agents.end();) {
    // last_seen is set only by a login or a heartbeat that passed every check, so dropped
    // datagrams never keep an agent alive.
    if (now - it->second.last_seen >= limit_ms) {
      LOG_INFO << "expired sid:" << it->first << " " << addr_text(it->second.ip, it->second.port)
               << end;
      it = agents.erase(it);
    } else {
      ++it;
    }
  }
}

const tracker_config::file_entry* vrm_tracker::find_file(const uint8_t* id) const {
  for (const tracker_config::file_entry& f : config.files) {
    if (std::memcmp(f.id, id, vrm_file_id_size) == 0) return &f;
  }
  return nullptr;
}

vrm_tracker::agent* vrm_tracker::find_agent(uint64_t session_id) {
  auto it = agents.find(session_id);
  return it == agents.end() ? nullptr : &it->second;
}

vrm_tracker::agent* vrm_tracker::authenticated(uint64_t session_id, uint32_t ip, uint16_t port) {
  agent* a = find_agent(session_id);
  // A known session id alone is not enough: the datagram must also come from the address and port
  // recorded at login.
  if (a == nullptr || a->ip != ip || a->port != port) return nullptr;
  return a;
}

uint64_t vrm_tracker::new_session_id() const {
  for (;;) {
    // The top bit is always set and the low 63 bits are random; the loop draws again until the id
    // is not already in the map.
    uint64_t id = assigned_id_bit | (static_cast<uint64_t>(rand32()) << 32) | rand32();
    if (agents.find(id) == agents.end()) return id;
  }
}

// The order is fixed: dead sources, then configured sources, then agents in session-id order, then
// invented sources.
std::vector<peer_record> vrm_tracker::list_for(const uint8_t* file_id, uint64_t except_id) {
  std::vector<peer_record> list;
  for (int i = 0; i < config.dead_sources; ++i) {
    peer_record r;
    r.ip = htonl(0x7f000002);
    r.port = static_cast<uint16_t>(1024 + i);
    r.nat_type = PEER_HTTP_SOURCE;
    list.push_back(r);
  }
  // For example, with sources_after_s 10, lists built during the first 10000 ms after on_init
  // leave out the configured sources.
  if (now_ms() - started_at >= int64_t{config.sources_after_s} * 1000)
    list.insert(list.end(), config.sources.begin(), config.sources.end());
  for (const auto& entry : agents) {
    const agent& a = entry.second;
    // The requester is skipped unless list_self is set; agents of other files are always skipped.
    if (a.session_id == except_id && !config.list_self) continue;
    if (std::memcmp(a.file_id, file_id, vrm_file_id_size) != 0) continue;
    peer_record r;
    r.ip = a.ip;
    r.port = a.port;
    r.second_port = a.mapped_port;
    r.nat_type = a.nat_type;
    list.push_back(r);
  }
  for (int i = 0; i < config.invented_sources; ++i) {
    peer_record r;
    r.ip = htonl(0x7f000002);
    // invented_next keeps growing across calls, so ports run from 1024 up to 65023 and then wrap;
    // when invented_next is 63999 the port is 65023, and the next one is 1024.
    r.port = static_cast<uint16_t>(1024 + invented_next++ % 64000);
    r.nat_type = PEER_HTTP_SOURCE;
    list.push_back(r);
  }
  return list;
}

void vrm_tracker::drop(const char* why, uint32_t ip, uint16_t port) {
  LOG_INFO << "drop " << why << " from " << addr_text(ip, port) << end;
}

void vrm_tracker::send_to(vrm_packet* packet, uint32_t ip, uint16_t port) {
  // Only a failed send deletes the packet here; after a successful send this code no longer
  // touches it.
  if (sock->send(packet, ip, port, nullptr) != 0) {
    LOG_WARN << "send fail to " << addr_text(ip, port) << end;
    delete packet;
  }
}

// ---------------------------------------------------------------------------
// UDP.

void vrm_tracker::on_sock_alloc(size_t /*suggested*/, uv_buf_t& out) {
  // Every datagram lands in the same recv_packet, so each handler must finish reading it before
  // the next read; one looper keeps them in sequence.
  out = uv_buf_init(recv_packet.data, vrm_packet::max_datagram);
}

void vrm_tracker::on_sock_read(const uv_buf_t& /*buf*/, int nread, const sockaddr_in* from) {
  // nread below 1 covers both empty datagrams and read errors.
  if (nread < 1 || from == nullptr) return;
  uint32_t ip = from->sin_addr.s_addr;
  uint16_t port = ntohs(from->sin_port);
  if (!recv_packet.begin_read(nread)) {
    drop("bad framing", ip, port);
    return;
  }
  switch (recv_packet.type()) {
    case msg_tracker_login:
      deal_login(ip, port);
      return;
    case msg_tracker_heartbeat:
      deal_heartbeat(ip, port);
      return;
    case msg_tracker_logout:
      deal_logout(ip, port);
      return;
    case msg_relay_connect:
      deal_relay(ip, port);
      return;
    default:
      drop("unexpected type", ip, port);
      return;
  }
}

void vrm_tracker::deal_login(uint32_t ip, uint16_t port) {
  login_msg msg;
  // A login must use up the whole datagram; trailing bytes count as malformed.
  if (!parse_tracker_login(&recv_packet, &msg) || recv_packet.remaining() != 0) {
    drop("short login", ip, port);
    return;
  }
  if (msg.version != vrm_protocol_version) {
    drop("login version", ip, port);
    return;
  }
  login_record rec;
  // The record can only be opened with the tracker's request key; it supplies the file id, the
  // user and the agent's nonces.
  if (!open_login_record(msg.record, &request_key, &rec)) {
    drop("login record", ip, port);
    return;
  }
  const tracker_config::file_entry* file = find_file(rec.file_id);
  if (file == nullptr) {
    drop("unknown file", ip, port);
    return;
  }
  // One login per address and file: a repeated login replaces the last.
  for (auto it = agents.begin(); it != agents.end();) {
    const agent& old = it->second;
    if (old.ip == ip && old.port == port &&
        std::memcmp(old.file_id, rec.file_id, vrm_file_id_size) == 0) {
      it = agents.erase(it);
    } else {
      ++it;
    }
  }
  // Each login gets a fresh session id, even when it replaces an earlier one from the same address
  // and file.
  agent a;
  a.session_id = new_session_id();
  std::memcpy(a.file_id, rec.file_id, vrm_file_id_size);
  a.ip = ip;
  a.port = port;
  a.mapped_port = msg.mapped_port;
  a.nat_type = msg.nat_type;
  a.downloading = (recv_packet.flags() & flag_optional_field) != 0;
  a.last_seen = now_ms();

  login_reply reply;
  // Two rand32 calls fill the 8-byte server nonce, 4 bytes at a time.
  for (int i = 0; i < 8; i += 4) put_le32(reply.server_nonce + i, rand32());
  reply.session_id = a.session_id;
  reply.server_clock = static_cast<uint64_t>(now_ms());
  reply.hb_gap = static_cast<uint8_t>(config.hb_gap);
  uint8_t login_key[16];
  // The login key mixes the agent nonce chosen by key_index with the server nonce; later heartbeat
  // records from this agent are opened with it.
  make_tracker_login_key(rec.nonce[rec.key_index], reply.server_nonce, login_key);
  aes_set_key(login_key, &a.login_key, 128);
  uint8_t sealed[tracker_login_reply_size];
  seal_login_reply(reply, &a.login_key, sealed);

  // The list is built before the agent is added to the map, so a login reply never names the new
  // agent itself, even with list_self.
  std::vector<peer_record> list = list_for(rec.file_id, a.session_id);
  vrm_packet* out = new vrm_packet;
  // The agent finds this reply under the id it sent.
  build_tracker_login_rsp(out, recv_packet.session_id(), sealed, file->size, list.data(),
                          static_cast<int>(list.size()));
  agents[a.session_id] = a;
  LOG_INFO << "login sid:" << a.session_id << " from " << addr_text(ip, port)
           << " file:" << hex_of(rec.file_id) << " user:" << rec.user
           << " nat:" << static_cast<int32_t>(a.nat_type) << " mapped:" << a.mapped_port
           << " peers:" << static_cast<int32_t>(list.size()) << end;
  send_to(out, ip, port);
}

void vrm_tracker::deal_heartbeat(uint32_t ip, uint16_t port) {
  // The session is checked before any parsing, so a datagram from an unknown address is never
  // decrypted.
  agent* a = authenticated(recv_packet.session_id(), ip, port);
  if (a == nullptr) {
    drop("heartbeat of unknown session", ip, port);
    return;
  }
  heartbeat_msg msg;
  uint64_t clock = 0;
  if (!parse_tracker_heartbeat(&recv_packet, &msg) || recv_packet.remaining() != 0) {
    drop("short heartbeat", ip, port);
    return;
  }
  // The record must open under this agent's own login key; a heartbeat with a bad record is
  // dropped without refreshing last_seen.
  if (!open_heartbeat_record(msg.record, &a->login_key, &clock)) {
    drop("heartbeat record", ip, port);
    return;
  }
  a->nat_type = msg.nat_type;
  a->mapped_port = msg.mapped_port;
  a->downloading = (recv_packet.flags() & flag_optional_field) != 0;
  // Refreshing last_seen here is what keeps the agent out of sweep's expiry.
  a->last_seen = now_ms();
  std::vector<peer_record> list = list_for(a->file_id, a->session_id);
  vrm_packet* out = new vrm_packet;
  build_tracker_peers(out, a->session_id, list.data(), static_cast<int>(list.size()));
  LOG_INFO << "heartbeat sid:" << a->session_id << " clock:" << clock
           << " peers:" << static_cast<int32_t>(list.size())
           << " nat:" << static_cast<int32_t>(a->nat_type) << " mapped:" << a->mapped_port << end;
  send_to(out, ip, port);
}

void vrm_tracker::deal_logout(uint32_t ip, uint16_t port) {
  uint64_t id = recv_packet.session_id();
  // A logout carries nothing after the header; any extra byte counts as a malformed logout.
  if (authenticated(id, ip, port) == nullptr || recv_packet.remaining() != 0) {
    drop("logout of unknown session", ip, port);
    return;
  }
  agents.erase(id);
  LOG_INFO << "logout sid:" << id << " " << addr_text(ip, port) << end;
}

void vrm_tracker::deal_relay(uint32_t ip, uint16_t port) {
  agent* from = authenticated(recv_packet.session_id(), ip, port);
  if (from == nullptr) {
    drop("relay of unknown session", ip, port);
    return;
  }
  if (!config.relay) {
    drop("relay switched off", ip, port);
    return;
  }
  connect_msg msg;
  if (!parse_connect(&recv_packet, &msg) || recv_packet.remaining() != 0 ||
      msg.version != vrm_protocol_version) {
    drop("bad relay", ip, port);
    return;
  }
  // The search skips the requester and needs the same address, a port equal to the agent's login
  // port or its nonzero mapped port, and the same file; the first match in session-id order wins.
  agent* to = nullptr;
  for (auto& entry : agents) {
    agent& a = entry.second;
    if (&a == from || a.ip != msg.target.ip) continue;
    if (a.port != msg.target.port && (a.mapped_port == 0 || a.mapped_port != msg.target.port)) {
      continue;
    }
    if (std::memcmp(a.file_id, msg.file_id, vrm_file_id_size) != 0) continue;
    to = &a;
    break;
  }
  if (to == nullptr) {
    drop("relay to unknown agent", ip, port);
    return;
  }
  vrm_packet* out = new vrm_packet;
  // The datagram is forwarded as it came except for the 7 bytes at the relay target offset.
  std::memcpy(out->data, recv_packet.data, recv_packet.len);
  out->len = recv_packet.len;
  // The target answers the requester where this tracker sees it.
  uint8_t* target = out->bytes() + relay_target_offset;
  // The requester's address goes in as received (4 bytes, network order), then its port in 2
  // little-endian bytes, then its NAT type in 1 byte.
  std::memcpy(target, &ip, 4);
  put_le16(target + 4, port);
  target[6] = from->nat_type;
  LOG_INFO << "relay sid:" << from->session_id << " " << addr_text(ip, port)
           << " to sid:" << to->session_id << " " << addr_text(to->ip, to->port) << end;
  // The connect goes to the target's login address, not to the address the requester named.
  send_to(out, to->ip, to->port);
}

// ---------------------------------------------------------------------------
// HTTP.

void vrm_tracker::answer_http(http_conn* conn, int status, const vrm_packet* packet) {
  conn->set_status(status);
  // Without a packet the reply has an empty body, as used for the 400 and 404 answers.
  if (packet == nullptr) {
    conn->set_content_length(0);
    conn->send(nullptr, 0);
    conn->close(true);
    return;
  }
  conn->add_header("Content-Type", "application/octet-stream");
  conn->set_content_length(static_cast<uint64_t>(packet->len));
  // The body is copied into a malloc'd buffer and handed to send_owned; on a failed allocation or
  // send the connection is closed with false instead of true.
  char* body = static_cast<char*>(std::malloc(packet->len));
  if (body == nullptr) {
    conn->close(false);
    return;
  }
  std::memcpy(body, packet->data, packet->len);
  if (conn->send_owned(body, packet->len) != 0) {
    conn->close(false);
    return;
  }
  conn->close(true);
}

void vrm_tracker::on_http_connection(http_conn* conn) {
  uint32_t ip = conn->remote_ip();
  std::string target = conn->target();
  // The path is everything before the first '?', so "/rt/vrmroute?fileid=..." matches and any
  // other path gets 404.
  std::string path = target.substr(0, target.find('?'));
  if (path != lab_tracker_http_path) {
    LOG_INFO << "http drop path:" << path << end;
    answer_http(conn, 404, nullptr);
    return;
  }
  char id_text[file_id_hex + 2];
  char sid_text[24];
  char stage_text[4];
  uint8_t file_id[vrm_file_id_size];
  uint64_t sid = 0;
  // Every field is required: fileid must be exactly 40 hex characters, sid a decimal number, and
  // stage exactly "0" or "1"; anything else gets 400.
  bool ok = conn->get_query("fileid", id_text, sizeof id_text, "") &&
            std::strlen(id_text) == static_cast<size_t>(file_id_hex) &&
            hex_to_bytes(id_text, file_id, file_id_hex) &&
            conn->get_query("sid", sid_text, sizeof sid_text, "") && parse_u64(sid_text, &sid) &&
            conn->get_query("stage", stage_text, sizeof stage_text, "") &&
            (std::strcmp(stage_text, "0") == 0 || std::strcmp(stage_text, "1") == 0);
  if (!ok) {
    LOG_INFO << "http drop query:" << target << " from " << ip_ntoa(&ip) << end;
    answer_http(conn, 400, nullptr);
    return;
  }
  const tracker_config::file_entry* file = find_file(file_id);
  if (file == nullptr) {
    LOG_INFO << "http drop unknown file:" << id_text << " from " << ip_ntoa(&ip) << end;
    answer_http(conn, 404, nullptr);
    return;
  }
  // HTTP requests never add or refresh an agent; they only read the map, and the sid's own agent
  // is left out of the list unless list_self is set.
  std::vector<peer_record> list = list_for(file_id, sid);
  vrm_packet reply;
  if (stage_text[0] == '0') {
    login_reply rep;
    for (int i = 0; i < 8; i += 4) put_le32(rep.server_nonce + i, rand32());
    // An agent logged in over UDP keeps its id; a new one gets an assigned id.
    rep.session_id =
        (find_agent(sid) != nullptr || (sid & assigned_id_bit) != 0) ? sid : new_session_id();
    // For example, sid 5 with no agent gets a fresh id with the top bit set, while a sid at or
    // above 2^63 is kept even when unknown; a fresh id is not recorded, so it is not reserved.
    rep.server_clock = static_cast<uint64_t>(now_ms());
    rep.hb_gap = static_cast<uint8_t>(config.hb_gap);
    uint8_t plain[tracker_login_reply_size];
    // A null key is passed here where a UDP login uses the agent's login key.
    seal_login_reply(rep, nullptr, plain);
    // The reply header carries the sid the request gave, not the id assigned in the record.
    build_tracker_login_rsp(&reply, sid, plain, file->size, list.data(),
                            static_cast<int>(list.size()));
    LOG_INFO << "http login sid:" << sid << " assigned:" << rep.session_id << " file:" << id_text
             << " peers:" << static_cast<int32_t>(list.size()) << end;
  } else {
    build_tracker_peers(&reply, sid, list.data(), static_cast<int>(list.size()));
    LOG_INFO << "http poll sid:" << sid << " file:" << id_text
             << " peers:" << static_cast<int32_t>(list.size()) << end;
  }
  answer_http(conn, 200, &reply);
}
