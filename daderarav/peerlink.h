// The link of one peer session: how two agents open a session through the
// NATs between them (straight, or with a connect request relayed by the
// tracker), answer each other's connection requests, stay findable under the
// ids both sides know, open the session again when the own tracker id
// changes, and notice when the remote falls silent. What travels over an
// open link (the maps of blocks, requests and chunks) is its owner's.
//
//   new --start, relay--> connecting_relayed --connect reply--> connected
//   new --start---------> connecting_direct  --connect reply--> connected
//   new --connection request answered---------------------------> connected
//   connected --own tracker id changed--> connected, healing
//             (connects go out again; a connect reply ends the healing)
//   lost: six connects 400 ms apart unanswered; nothing heard for 9 s once
//   connected; 2.4 s after a link made for an inbound request that could
//   not be read.
//
// Ownership: a member of its owner (the vrm_peer), which outlives it. The
// link is the session the worker's dispatch finds by id; it is in the
// session map from start (or adopt) to stop. Every datagram it sends is a
// heap packet handed to the session host. Loop thread only.
#pragma once

#include <cstdint>

#include "common/evtimer.h"
#include "daderarav/session.h"
#include "daderarav/sourcehost.h"
#include "protocol/vrmpacket.h"

enum vrm_peer_state : int32_t {
  vrm_new = 0,
  vrm_connecting_relayed = 1,  // relayed and direct connects go out
  vrm_connecting_direct = 2,
  vrm_connected = 3,
};

const int32_t vrm_connect_interval_ms = 400;
const int vrm_connect_attempts = 6;
const int64_t vrm_silence_ms = 9000;  // nothing heard: the session is gone
// A connected session answers a repeated connection request at most this
// often: each answer carries the whole map, and a flood of requests must
// not turn into a flood of maps.
const int64_t vrm_rehandshake_gap_ms = 300;

// How a session to a remote of a given NAT class is opened. The relayed
// connect goes through the tracker; the direct one always follows it.
struct connect_method {
  bool ok = false;        // false: no way to reach the remote; send nothing
  bool relay = false;
  bool own_port = false;  // connects carry the own gateway-mapped port
  uint16_t target_port = 0;
};
connect_method choose_connect(uint8_t own_type, uint8_t remote_type, uint16_t remote_port,
                              uint16_t remote_second_port, uint16_t own_mapped_port);

// What the link hands to the peer session that owns it.
class peer_link_owner {
 public:
  virtual ~peer_link_owner() = default;
  // Every datagram the worker's dispatch delivers to the session.
  virtual void on_packet(vrm_packet* packet, uint32_t ip, uint16_t port) = 0;
  // The link gave up: its connect attempts ran out, or its requests reached
  // this agent itself. The owner leaves now, which deletes the link; the
  // link calls this as the last thing it does.
  virtual void on_link_lost() = 0;
};

// What a connect reply did to the link.
enum link_reply : int32_t {
  reply_ignored = 0,    // nothing changed
  reply_opened = 1,     // it opened or healed the session; it carries the remote's map from 0
  reply_later = 2,      // a later answer on the open session, with the remote's map as it is now
  reply_duplicate = 3,  // another session of the task serves this remote: this one must go
};

// What the link's part of the 100 ms tick found.
enum link_health : int32_t {
  link_waiting = 0,  // not open yet: nothing to fetch or serve
  link_lost = 1,     // silent for too long: the owner leaves
  link_live = 2,
};

class peer_link : public session, public evtimer_lite {
 public:
  // task and record are the owning peer's (peer::worker, peer::info).
  peer_link(peer_link_owner* owner, source_host* task, session_host* net, peer_info* record);
  ~peer_link() override;  // leaves the session map

  // Picks the connection method for the remote's NAT class, joins the
  // session map under a new local id and sends the first connects. False:
  // no way to reach the remote; nothing was sent.
  bool start();
  // Leaves the session map and stops connecting.
  void stop();
  // An inbound connection request made the link: it takes the requester's
  // id and joins the session map.
  void adopt(uint64_t id);

  // Every datagram first: false when it is not from the remote's address
  // (the port is not compared). Records when and from which port the
  // remote was heard.
  bool heard(vrm_packet* packet, uint32_t ip, uint16_t port);
  // A connection request (straight or relayed). True when it was taken: the
  // link is open and under the remote's id. *map_carried is how much of the
  // own map the answer carried (the owner sends the rest), or -1 when no
  // answer could be built.
  bool deal_connection(vrm_packet* packet, uint32_t ip, uint16_t port, int32_t* map_carried);
  link_reply deal_connect_rsp(vrm_packet* packet, uint16_t port);
  // The link's part of the 100 ms tick: the silence limits, and healing
  // when the own tracker id changed.
  link_health check(int64_t now);

  // To the remote's address and current target port.
  void send(vrm_packet* packet);

  vrm_peer_state state_now() const { return state; }
  bool connected() const { return state == vrm_connected; }
  uint16_t target_port_now() const { return target_port; }
  int64_t last_sent() const { return last_send; }

  // session
  void on_packet(vrm_packet* packet, uint32_t ip, uint16_t port) override;
  void on_self_connect() override;
  bool talks_with(uint16_t port) const override;
  bool connecting() const override;
  // evtimer_lite: the connect timer.
  void on_timer() override;

 private:
  bool rekey(uint64_t id);
  void send_connect();
  void send_direct_connect();
  void begin_heal();

  peer_link_owner* owner;
  source_host* task;
  session_host* net;
  peer_info* info;
  vrm_peer_state state = vrm_new;
  uint16_t target_port = 0;
  uint16_t heard_port = 0;  // source port of the last datagram from the remote
  bool relay = false;
  bool own_port = false;
  int32_t retries = 0;
  // The tracker session id the remote knows us by (sent in our last
  // handshake); when the tracker client's id changes, the session heals by
  // a fresh handshake under the new one.
  uint64_t announced_id = 0;
  bool healing = false;
  // Connect id of the last request that came straight from the remote.
  uint64_t direct_connect_id = 0;
  int64_t last_handshake = 0;  // the last connection request answered
  int64_t last_recv;
  int64_t last_send;
};
