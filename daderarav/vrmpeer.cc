#include "daderarav/vrmpeer.h"

#include <cstring>

#include "common/logger.h"
#include "common/netutil.h"
#include "common/platform.h"

// ---------------------------------------------------------------------------
// The connection method by NAT pair.

namespace {

struct pair_rule {
  bool relay;
  bool both_ports;  // both sides need a gateway-mapped port
};

// [own - 10][remote - 10]; a remote class outside 10..13 counts as 11.
const pair_rule pair_rules[4][4] = {
    /* own full cone */ {{false, false}, {true, false}, {true, false}, {true, false}},
    /* own restricted */ {{false, false}, {true, false}, {true, false}, {true, false}},
    /* own port-restricted */ {{false, false}, {true, false}, {true, false}, {true, true}},
    /* own symmetric */ {{false, false}, {true, false}, {true, true}, {true, true}},
};

bool is_nat_class(uint8_t type) { return type >= PEER_FULL_CONE && type <= PEER_SYMMETIC; }

}  // namespace

connect_method choose_connect(uint8_t own_type, uint8_t remote_type, uint16_t remote_port,
                              uint16_t remote_second_port, uint16_t own_mapped_port) {
  connect_method m;
  if (!is_nat_class(own_type)) return m;
  if (!is_nat_class(remote_type)) remote_type = PEER_RESTRICTED_CONE;
  const pair_rule& rule = pair_rules[own_type - PEER_FULL_CONE][remote_type - PEER_FULL_CONE];
  m.relay = rule.relay;
  m.target_port = remote_port;
  if (rule.both_ports) {
    if (remote_second_port == 0 || own_mapped_port == 0) return m;
    m.target_port = remote_second_port;
    m.own_port = true;
  }
  m.ok = true;
  return m;
}

// ---------------------------------------------------------------------------
// The send window.

void send_window::adjust(int32_t delivered) {
  if (sent <= 4) return;
  int32_t ratio = delivered * 100 / sent;
  LOG_DEBUG << "ratio: " << ratio << " " << size << " " << sent << end;
  if (ratio < 96) {
    size -= (100 - ratio) / 5;
    if (size < min_send_window) size = min_send_window;
    LOG_DEBUG << "last_send_chunk_cnt:" << sent << end;
  } else if (size == sent) {
    size += ratio <= 100 ? ratio - 96 : 4;
    LOG_DEBUG << "last_send_chunk_cnt:" << sent << end;
  }
}

void send_window::begin(int32_t missing_now) {
  phase = 1;
  sent = 0;
  missing_at_request = missing_now;
}

int32_t send_window::next_cap() {
  int32_t cap = phase * size / 3;
  if (phase < 3) ++phase;
  return cap;
}

int32_t count_missing(const uint8_t map[chunk_map_size]) {
  int32_t n = 0;
  for (int32_t i = 0; i < chunk_map_size; ++i) {
    for (uint8_t b = static_cast<uint8_t>(~map[i]); b != 0; b &= static_cast<uint8_t>(b - 1)) ++n;
  }
  return n;
}

int32_t take_missing_chunk(uint8_t map[chunk_map_size], int32_t chunk_count) {
  for (int32_t byte = 0; byte < chunk_map_size; ++byte) {
    int bit = lowest_clear_bit[map[byte]];
    if (bit < 0) continue;
    map[byte] = static_cast<uint8_t>(map[byte] | (1u << bit));
    int32_t chunk = byte * 8 + bit;
    if (chunk >= chunk_count) {
      // Past the block's last chunk every bit counts as present.
      for (int32_t rest = byte; rest < chunk_map_size; ++rest) map[rest] = 0xff;
      return -1;
    }
    return chunk;
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Life.

vrm_peer::vrm_peer(source_host* task, session_host* host_net, peer_info* record)
    : peer(task, record), evtimer_lite(task->host_loop()), net(host_net) {
  sess.owner = this;
  sess.owner_task = task;
  int64_t now = now_ms();
  last_recv = now;
  last_send = now;
  last_map_send = now;
  last_activity = now;
  target_port = record->port;
}

vrm_peer::~vrm_peer() {
  kill();
  // stop() ran (remove_peer calls it); this covers a peer deleted without it.
  unregister_self();
  delete[] remote_map;
}

void vrm_peer::register_self() {
  if (registered) return;
  net->register_session(&sess);
  registered = true;
}

void vrm_peer::unregister_self() {
  if (!registered) return;
  net->unregister_session(&sess);
  registered = false;
}

// Under the remote's tracker session id from now on; false (nothing
// changed) when another session has that id here.
bool vrm_peer::rekey(uint64_t id) {
  if (id == sess.session_id) return true;
  session* other = net->find_session(id);
  if (other != nullptr && other != &sess) {
    LOG_WARN << "bad session id" << end;
    return false;
  }
  bool was = registered;
  unregister_self();
  sess.session_id = id;
  if (was) register_self();
  return true;
}

void vrm_peer::adopt(uint64_t id) {
  sess.session_id = id;
  register_self();
}

bool vrm_peer::start() {
  sess.session_id = net->next_session_id();
  relay = false;
  own_port = false;
  retries = 0;
  target_port = info->port;
  uint8_t own = net->get_nat_type();
  LOG_DEBUG << "start connect2 " << ip_ntoa(&info->ip) << ":" << info->port << " "
            << static_cast<int32_t>(info->type) << " mytype:" << static_cast<int32_t>(own) << end;
  connect_method m =
      choose_connect(own, info->type, info->port, info->second_port, net->mapped_port());
  if (!m.ok) return false;
  relay = m.relay;
  own_port = m.own_port;
  target_port = m.target_port;
  register_self();
  LOG_DEBUG << "can connect2 " << ip_ntoa(&info->ip) << ":" << target_port << " "
            << static_cast<int32_t>(info->type) << end;
  state = relay ? vrm_connecting_relayed : vrm_connecting_direct;
  send_connect();
  evtimer_lite::set(vrm_connect_interval_ms, true);
  return true;
}

void vrm_peer::stop() {
  give_back_block(false);
  release_served();
  unregister_self();
  kill();
}

void vrm_peer::stop_source() {
  give_back_block(false);
  if (served != nullptr) return;
  if (now_ms() - last_activity >= vrm_stop_source_idle_ms) worker->remove_peer(this);  // deletes this
}

// The request went to this agent itself: never again.
void vrm_peer::on_self_connect() {
  LOG_DEBUG << "self connect:" << ip_ntoa(&info->ip) << ":" << info->port << end;
  info->own_agent = true;
  worker->remove_peer(this);  // deletes this
}

void vrm_peer::send(vrm_packet* packet, uint16_t port) {
  net->send_datagram(packet, info->ip, port);
  last_send = now_ms();
}

// ---------------------------------------------------------------------------
// Connecting.

void vrm_peer::send_connect() {
  if (relay && !healing) {
    vrm_packet* p = new vrm_packet;
    relay_target target;
    target.ip = info->ip;
    target.port = info->port;
    if (build_relay_connect(p, worker->tracker_session_id(), worker->file_id(), target,
                            sess.session_id, own_port, net->mapped_port())) {
      worker->forward_to_tracker(p);  // takes it
    } else {
      delete p;
    }
  }
  send_direct_connect();
}

void vrm_peer::send_direct_connect() {
  LOG_DEBUG << "send vrm connect 2:" << ip_ntoa(&info->ip) << ":" << target_port << end;
  vrm_packet* p = new vrm_packet;
  announced_id = worker->tracker_session_id();
  if (!build_peer_connect(p, announced_id, worker->file_id(), sess.session_id, own_port,
                          net->mapped_port())) {
    delete p;
    return;
  }
  send(p, target_port);
}

void vrm_peer::on_timer() {
  bool connecting = state == vrm_connecting_relayed || state == vrm_connecting_direct;
  if (!connecting && !healing) {
    kill();
    return;
  }
  ++retries;
  if (retries < vrm_connect_attempts) {
    send_connect();
    return;
  }
  kill();
  worker->remove_peer(this);  // deletes this
}

// The tracker client's id changed (a login adopted the tracker's id, or a
// re-login): the remote still knows us by the old one and would drop what we
// send, so the session is opened again under the new id, keeping its state
// and its block.
void vrm_peer::begin_heal() {
  LOG_DEBUG << "heal session:" << ip_ntoa(&info->ip) << ":" << target_port << end;
  healing = true;
  retries = 0;
  send_direct_connect();
  evtimer_lite::set(vrm_connect_interval_ms, true);
}

void vrm_peer::deal_connection(vrm_packet* packet, uint32_t ip, uint16_t port) {
  connect_msg msg;
  packet->rewind();
  if (!parse_connect(packet, &msg)) return;
  LOG_DEBUG << "deal vrm connection:" << ip_ntoa(&ip) << ":" << port << end;
  uint16_t reply_port = msg.has_reply_port ? msg.reply_port : port;
  // The relayed copy of a request that also came straight names the port
  // the tracker saw; behind a symmetric NAT only the straight one's source
  // port lets answers in, so a copy does not move the target back.
  bool relayed = packet->type() == msg_relay_connect;
  bool copy = relayed && msg.connect_id == direct_connect_id;
  bool first_straight = !relayed && msg.connect_id != direct_connect_id;
  if (!relayed) direct_connect_id = msg.connect_id;
  uint16_t next_target = copy ? target_port : reply_port;
  // Repeats are answered at a measured pace; the first straight request of
  // an attempt is answered at once when it shows where the remote really is.
  int64_t now = now_ms();
  bool shows_the_way = first_straight && next_target != target_port;
  if (state == vrm_connected && !shows_the_way &&
      now - last_handshake < vrm_rehandshake_gap_ms) {
    return;
  }
  last_handshake = now;
  // The remote's tracker id: a fresh remote, a remote whose id changed, or
  // both sides connecting at once (our own request then stays unanswered).
  if (!rekey(packet->session_id())) return;
  last_activity = now;
  if (state != vrm_connected) {
    state = vrm_connected;
    kill();
    healing = false;
    LOG_DEBUG << "new vrm peer from:" << ip_ntoa(&ip) << ":" << port << end;
  }
  target_port = next_target;
  const uint8_t* map = worker->done_bitmap();
  int32_t map_len = map != nullptr ? worker->bitmap_len() : 0;
  vrm_packet* p = new vrm_packet;
  announced_id = worker->tracker_session_id();
  int carried = build_peer_connect_rsp(p, announced_id, msg.connect_id, map, map_len);
  if (carried < 0) {
    delete p;
    return;
  }
  send(p, target_port);
  send_map(static_cast<uint32_t>(carried));
}

void vrm_peer::send_map(uint32_t from) {
  const uint8_t* map = worker->done_bitmap();
  if (map == nullptr) return;
  uint32_t len = static_cast<uint32_t>(worker->bitmap_len());
  map_sent.assign(map, map + len);
  while (from < len) {
    vrm_packet* p = new vrm_packet;
    int n = build_have_map(p, worker->tracker_session_id(), from, map + from,
                           static_cast<int>(len - from));
    if (n <= 0) {
      delete p;
      break;
    }
    send(p, target_port);
    from += static_cast<uint32_t>(n);
  }
  last_map_send = now_ms();
}

bool vrm_peer::map_changed() const {
  const uint8_t* map = worker->done_bitmap();
  if (map == nullptr) return false;
  size_t len = static_cast<size_t>(worker->bitmap_len());
  return map_sent.size() != len || memcmp(map_sent.data(), map, len) != 0;
}

bool vrm_peer::take_map_piece(vrm_packet* packet) {
  map_piece piece;
  if (!parse_map_piece(packet, &piece) || packet->remaining() != 0) return false;
  uint32_t len = static_cast<uint32_t>(worker->bitmap_len());
  if (len == 0 || piece.offset > len || piece.length > len - piece.offset) return false;
  if (remote_map == nullptr) {
    remote_map = new uint8_t[len];
    memset(remote_map, 0, len);
  }
  memcpy(remote_map + piece.offset, piece.bytes, piece.length);
  return true;
}

bool vrm_peer::deal_connect_rsp(vrm_packet* packet, uint16_t port) {
  bool connecting = state == vrm_connecting_relayed || state == vrm_connecting_direct;
  uint64_t connect_id = 0;
  if (!connecting && !healing) {
    // A later answer (to the relayed copy of the request) carries the
    // remote's map as it is now; the first one may have come while the
    // remote's files were opening, with none.
    if (state == vrm_connected && packet->session_id() == sess.session_id &&
        parse_connect_rsp_id(packet, &connect_id)) {
      take_map_piece(packet);
    }
    return true;
  }
  if (!parse_connect_rsp_id(packet, &connect_id)) return true;
  session* other = net->find_session(packet->session_id());
  if (other != nullptr && other != &sess && other->owner_task == sess.owner_task) {
    // The remote has a session with this task already: it connected in
    // from another port than the one it was listed under (its NAT gives
    // each destination a port of its own). That session serves it.
    LOG_DEBUG << "peer served by another session:" << ip_ntoa(&info->ip) << ":" << info->port
              << end;
    duplicate = true;
    kill();
    worker->remove_peer(this);  // deletes this
    return false;
  }
  if (!rekey(packet->session_id())) return true;  // the connect timer keeps running
  kill();
  if (healing) {
    LOG_DEBUG << "session healed:" << ip_ntoa(&info->ip) << ":" << target_port << end;
  } else {
    LOG_DEBUG << "connected ok:" << ip_ntoa(&info->ip) << ":" << target_port << end;
  }
  healing = false;
  state = vrm_connected;
  last_activity = now_ms();
  // A remote behind a symmetric NAT answers from a port its NAT opened for
  // this agent, not from the one the tracker saw, and only that port lets
  // this agent's datagrams in. A gateway-mapped port takes them from
  // anywhere and stays the target.
  if (!own_port) target_port = port;
  take_map_piece(packet);
  send_map(0);
  return true;
}

// ---------------------------------------------------------------------------
// Datagrams.

void vrm_peer::on_packet(vrm_packet* packet, uint32_t ip, uint16_t port) {
  if (ip != info->ip) return;
  last_recv = now_ms();
  // A relayed request names the requester's port as the tracker saw it,
  // not a port it was heard from.
  if (packet->type() != msg_relay_connect) heard_port = port;
  switch (packet->type()) {
    case msg_peer_connect:
    case msg_relay_connect:
      deal_connection(packet, ip, port);
      return;
    case msg_peer_connect_rsp:
      if (deal_connect_rsp(packet, port) && state == vrm_connected) start_request();
      return;
    case msg_have_map:
      if (state != vrm_connected) return;
      if (take_map_piece(packet)) start_request();
      return;
    case msg_block_req:
      if (state == vrm_connected) deal_block_req(packet);
      return;
    case msg_block_data:
      if (state == vrm_connected) deal_block_data(packet);
      return;
    case msg_block_refuse:
      if (state == vrm_connected) deal_refuse(packet);
      return;
    default:
      return;
  }
}

// ---------------------------------------------------------------------------
// Fetching.

void vrm_peer::start_request() {
  if (current != nullptr || remote_map == nullptr || !worker->is_downloading() ||
      !worker->may_receive()) {
    return;
  }
  current = worker->get_peer_block(this, remote_map);
  if (current == nullptr) {
    if (!asked_none) LOG_DEBUG << "no block reqed" << end;
    asked_none = true;
    return;
  }
  asked_none = false;
  last_data = now_ms();
  send_request(last_data);
}

void vrm_peer::send_request(int64_t now) {
  if (current == nullptr || !worker->may_receive()) return;
  int64_t gap = data_arrived ? vrm_request_gap_after_data_ms : vrm_request_gap_ms;
  if (now - last_request < gap) return;
  vrm_packet* p = new vrm_packet;
  if (!build_block_req(p, worker->tracker_session_id(), current->index, current->chunk_map)) {
    delete p;
    return;
  }
  send(p, target_port);
  last_request = now;
  data_arrived = false;
}

void vrm_peer::deal_block_data(vrm_packet* packet) {
  block_data_msg msg;
  if (!parse_block_data(packet, &msg) || current == nullptr || msg.block != current->index) return;
  file_block_buffer* buffer = current->buffer;
  int32_t last = buffer->chunk_count - 1;
  if (msg.chunk > last) return;
  if (msg.length != (msg.chunk == last ? buffer->last_chunk : chunk_size)) return;
  if (msg.trailer != nullptr) memcpy(buffer->digest, msg.trailer, block_digest_size);
  data_arrived = true;
  if (bitmap_test(current->chunk_map, msg.chunk)) return;
  memcpy(buffer->data + static_cast<int32_t>(msg.chunk) * chunk_size, msg.data, msg.length);
  current->mark_chunk(msg.chunk);
  last_data = now_ms();
  worker->count_received(this, msg.length);
  if (!current->is_complete()) return;
  file_block* done = current;
  current = nullptr;
  worker->on_block_finished(this, done);
  start_request();
}

void vrm_peer::deal_refuse(vrm_packet* packet) {
  uint32_t index = 0;
  if (!parse_block_refuse(packet, &index) || current == nullptr || index != current->index) return;
  give_back_block(true);
  start_request();
}

// The remote may still send chunks of it under its window; they no longer
// match the block being fetched and are dropped. The next block is asked for
// on the next tick.
void vrm_peer::cancel_block(file_block* block) {
  if (current == block) current = nullptr;
}

// refused: the remote does not have it after all, as far as we ask again.
void vrm_peer::give_back_block(bool refused) {
  if (current == nullptr) return;
  if (refused && remote_map != nullptr) bitmap_clear(remote_map, current->index);
  file_block* block = current;
  current = nullptr;
  worker->return_block(block);
}

// ---------------------------------------------------------------------------
// Serving.

void vrm_peer::deal_block_req(vrm_packet* packet) {
  block_req_msg msg;
  if (!parse_block_req(packet, &msg) || packet->remaining() != 0) return;
  if (msg.block >= static_cast<uint32_t>(worker->block_count())) return;
  int32_t missing = count_missing(msg.chunk_map);
  bool same = served != nullptr && served_index == msg.block;
  if (served != nullptr) {
    int32_t delivered = same ? win.missing_at_request - missing : win.sent;
    if (!same) release_served();
    win.adjust(delivered);
  }
  win.begin(missing);
  memcpy(serve_map, msg.chunk_map, chunk_map_size);
  last_activity = now_ms();
  if (same) {
    serve(last_activity, true);
    return;
  }
  idle_rounds = 0;
  const uint8_t* done = worker->done_bitmap();
  // A task reopening its files cannot tell yet what it holds: no refusal,
  // the requester asks again.
  if (done == nullptr) return;
  if (!bitmap_test(done, msg.block)) {
    vrm_packet* p = new vrm_packet;
    if (build_block_refuse(p, worker->tracker_session_id(), msg.block)) {
      send(p, target_port);
    } else {
      delete p;
    }
    return;
  }
  served = worker->get_block_buffer(msg.block, this);
  if (served == nullptr) return;  // the files are opening; the next request asks again
  served_index = msg.block;
  serve(last_activity, true);
}

void vrm_peer::on_block_ready(file_block_buffer* buffer) {
  // Inside the buffer's waiter walk: the buffer must not be given back here.
  if (buffer == served) serve(now_ms(), false);
}

void vrm_peer::serve(int64_t now, bool may_release) {
  if (served == nullptr || !served->is_ready()) return;
  int32_t cap = win.next_cap();
  int32_t before = win.sent;
  while (win.sent < cap && worker->may_send()) {
    int32_t chunk = take_missing_chunk(serve_map, served->chunk_count);
    if (chunk < 0) break;
    send_chunk(chunk);
    ++win.sent;
  }
  if (win.sent > before) {
    last_send = now;
    idle_rounds = 0;
    return;
  }
  if (++idle_rounds > vrm_serve_idle_rounds && may_release) {
    release_served();
    idle_rounds = 0;
  }
}

void vrm_peer::send_chunk(int32_t chunk) {
  bool last = chunk == served->chunk_count - 1;
  uint16_t length = static_cast<uint16_t>(last ? served->last_chunk : chunk_size);
  vrm_packet* p = new vrm_packet;
  if (!build_block_data(p, worker->tracker_session_id(), served_index, static_cast<uint16_t>(chunk),
                        length, last ? served->digest : nullptr,
                        served->data + chunk * chunk_size, &worker->content_key())) {
    delete p;
    return;
  }
  net->send_datagram(p, info->ip, target_port);
  worker->count_sent(this, length);
}

void vrm_peer::release_served() {
  if (served == nullptr) return;
  file_block_buffer* buffer = served;
  served = nullptr;
  worker->release_block_buffer(buffer, this);
}

// ---------------------------------------------------------------------------
// The task's 100 ms tick.

void vrm_peer::on_tick(int64_t now) {
  if (state == vrm_new) {
    // Made for a request that turned out unreadable: nothing will follow.
    if (now - last_recv >= vrm_connect_interval_ms * vrm_connect_attempts) {
      worker->remove_peer(this);  // deletes this
    }
    return;
  }
  if (state != vrm_connected) return;
  if (now - last_recv >= vrm_silence_ms) {
    LOG_DEBUG << "peer silent:" << ip_ntoa(&info->ip) << ":" << target_port << end;
    worker->remove_peer(this);  // deletes this
    return;
  }
  if (current != nullptr && now - last_data > vrm_block_nodata_ms) give_back_block(true);
  if (!healing && worker->tracker_session_id() != announced_id) begin_heal();
  int64_t map_age = now - last_map_send;
  if (now - last_send >= vrm_map_quiet_ms ? map_age >= vrm_map_resend_quiet_ms
                                          : map_age >= vrm_map_resend_ms) {
    send_map(0);
  } else if (map_age >= vrm_map_news_ms && map_changed()) {
    send_map(0);
  }
  if (current == nullptr) start_request();
  send_request(now);
  serve(now, true);
  if (current != nullptr || served != nullptr) {
    last_activity = now;
  } else if (now - last_activity >= vrm_idle_ms) {
    LOG_DEBUG << "peer idle:" << ip_ntoa(&info->ip) << ":" << target_port << end;
    worker->remove_peer(this);  // deletes this
  }
}
