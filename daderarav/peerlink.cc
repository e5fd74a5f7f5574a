#include "daderarav/peerlink.h"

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
// Life and the session map.

peer_link::peer_link(peer_link_owner* link_owner, source_host* owning_task, session_host* host_net,
                     peer_info* record)
    : evtimer_lite(owning_task->host_loop()),
      owner(link_owner),
      task(owning_task),
      net(host_net),
      info(record) {
  owner_task = owning_task;
  int64_t now = now_ms();
  last_recv = now;
  last_send = now;
  target_port = record->port;
}

peer_link::~peer_link() {
  kill();
  // stop() ran (remove_peer calls it); this covers a peer deleted without it.
  leave_map(net);
}

// Under the remote's tracker session id from now on; false (nothing
// changed) when another session has that id here.
bool peer_link::rekey(uint64_t id) {
  if (id == session_id) return true;
  session* other = net->find_session(id);
  if (other != nullptr && other != this) {
    LOG_WARN << "bad session id" << end;
    return false;
  }
  change_id(net, id);
  return true;
}

void peer_link::adopt(uint64_t id) {
  session_id = id;
  enter_map(net);
}

bool peer_link::start() {
  session_id = net->next_session_id();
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
  enter_map(net);
  LOG_DEBUG << "can connect2 " << ip_ntoa(&info->ip) << ":" << target_port << " "
            << static_cast<int32_t>(info->type) << end;
  state = relay ? vrm_connecting_relayed : vrm_connecting_direct;
  send_connect();
  evtimer_lite::set(vrm_connect_interval_ms, true);
  return true;
}

void peer_link::stop() {
  leave_map(net);
  kill();
}

void peer_link::send(vrm_packet* packet) {
  net->send_datagram(packet, info->ip, target_port);
  last_send = now_ms();
}

// ---------------------------------------------------------------------------
// The session as the worker's dispatch sees it.

void peer_link::on_packet(vrm_packet* packet, uint32_t ip, uint16_t port) {
  owner->on_packet(packet, ip, port);
}

// The request went to this agent itself: never again.
void peer_link::on_self_connect() {
  LOG_DEBUG << "self connect:" << ip_ntoa(&info->ip) << ":" << info->port << end;
  info->own_agent = true;
  owner->on_link_lost();  // deletes this
}

bool peer_link::talks_with(uint16_t port) const {
  return port == target_port || port == heard_port;
}

bool peer_link::connecting() const {
  return state == vrm_connecting_relayed || state == vrm_connecting_direct;
}

bool peer_link::heard(vrm_packet* packet, uint32_t ip, uint16_t port) {
  if (ip != info->ip) return false;
  last_recv = now_ms();
  // A relayed request names the requester's port as the tracker saw it,
  // not a port it was heard from.
  if (packet->type() != msg_relay_connect) heard_port = port;
  return true;
}

// ---------------------------------------------------------------------------
// Connecting.

void peer_link::send_connect() {
  if (relay && !healing) {
    vrm_packet* p = new vrm_packet;
    relay_target target;
    target.ip = info->ip;
    target.port = info->port;
    if (build_relay_connect(p, task->tracker_session_id(), task->file_id(), target, session_id,
                            own_port, net->mapped_port())) {
      task->forward_to_tracker(p);  // takes it
    } else {
      delete p;
    }
  }
  send_direct_connect();
}

void peer_link::send_direct_connect() {
  LOG_DEBUG << "send vrm connect 2:" << ip_ntoa(&info->ip) << ":" << target_port << end;
  vrm_packet* p = new vrm_packet;
  announced_id = task->tracker_session_id();
  if (!build_peer_connect(p, announced_id, task->file_id(), session_id, own_port,
                          net->mapped_port())) {
    delete p;
    return;
  }
  send(p);
}

void peer_link::on_timer() {
  if (!connecting() && !healing) {
    kill();
    return;
  }
  ++retries;
  if (retries < vrm_connect_attempts) {
    send_connect();
    return;
  }
  kill();
  owner->on_link_lost();  // deletes this
}

// The tracker client's id changed (a login adopted the tracker's id, or a
// re-login): the remote still knows us by the old one and would drop what we
// send, so the session is opened again under the new id, keeping its state
// and its block.
void peer_link::begin_heal() {
  LOG_DEBUG << "heal session:" << ip_ntoa(&info->ip) << ":" << target_port << end;
  healing = true;
  retries = 0;
  send_direct_connect();
  evtimer_lite::set(vrm_connect_interval_ms, true);
}

bool peer_link::deal_connection(vrm_packet* packet, uint32_t ip, uint16_t port,
                                int32_t* map_carried) {
  *map_carried = -1;
  connect_msg msg;
  packet->rewind();
  if (!parse_connect(packet, &msg)) return false;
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
    return false;
  }
  last_handshake = now;
  // The remote's tracker id: a fresh remote, a remote whose id changed, or
  // both sides connecting at once (our own request then stays unanswered).
  if (!rekey(packet->session_id())) return false;
  if (state != vrm_connected) {
    state = vrm_connected;
    kill();
    healing = false;
    LOG_DEBUG << "new vrm peer from:" << ip_ntoa(&ip) << ":" << port << end;
  }
  target_port = next_target;
  const uint8_t* map = task->done_bitmap();
  int32_t map_len = map != nullptr ? task->bitmap_len() : 0;
  vrm_packet* p = new vrm_packet;
  announced_id = task->tracker_session_id();
  int carried = build_peer_connect_rsp(p, announced_id, msg.connect_id, map, map_len);
  if (carried < 0) {
    delete p;
    return true;
  }
  send(p);
  *map_carried = carried;
  return true;
}

link_reply peer_link::deal_connect_rsp(vrm_packet* packet, uint16_t port) {
  uint64_t connect_id = 0;
  if (!connecting() && !healing) {
    // A later answer (to the relayed copy of the request) carries the
    // remote's map as it is now; the first one may have come while the
    // remote's files were opening, with none.
    if (state == vrm_connected && packet->session_id() == session_id &&
        parse_connect_rsp_id(packet, &connect_id)) {
      return reply_later;
    }
    return reply_ignored;
  }
  if (!parse_connect_rsp_id(packet, &connect_id)) return reply_ignored;
  session* other = net->find_session(packet->session_id());
  if (other != nullptr && other != this && other->owner_task == owner_task) {
    // The remote has a session with this task already: it connected in
    // from another port than the one it was listed under (its NAT gives
    // each destination a port of its own). That session serves it.
    LOG_DEBUG << "peer served by another session:" << ip_ntoa(&info->ip) << ":" << info->port
              << end;
    kill();
    return reply_duplicate;
  }
  if (!rekey(packet->session_id())) return reply_ignored;  // the connect timer keeps running
  kill();
  if (healing) {
    LOG_DEBUG << "session healed:" << ip_ntoa(&info->ip) << ":" << target_port << end;
  } else {
    LOG_DEBUG << "connected ok:" << ip_ntoa(&info->ip) << ":" << target_port << end;
  }
  healing = false;
  state = vrm_connected;
  // A remote behind a symmetric NAT answers from a port its NAT opened for
  // this agent, not from the one the tracker saw, and only that port lets
  // this agent's datagrams in. A gateway-mapped port takes them from
  // anywhere and stays the target.
  if (!own_port) target_port = port;
  return reply_opened;
}

// ---------------------------------------------------------------------------
// The tick.

link_health peer_link::check(int64_t now) {
  if (state == vrm_new) {
    // Made for a request that turned out unreadable: nothing will follow.
    bool given_up = now - last_recv >= vrm_connect_interval_ms * vrm_connect_attempts;
    return given_up ? link_lost : link_waiting;
  }
  if (state != vrm_connected) return link_waiting;
  if (now - last_recv >= vrm_silence_ms) {
    LOG_DEBUG << "peer silent:" << ip_ntoa(&info->ip) << ":" << target_port << end;
    return link_lost;
  }
  if (!healing && task->tracker_session_id() != announced_id) begin_heal();
  return link_live;
}
