// A party the worker's datagram dispatch can find by a 64-bit session id: a
// tracker client or the link of a peer session. The worker's session map
// holds sessions; it never owns them.
#pragma once

#include <cstdint>

#include "common/linklist.h"

class session;
class source_host;
class vrm_packet;

// The map the worker's datagram dispatch finds sessions in, keyed by their
// session id. It holds sessions; it never owns them.
class session_map {
 public:
  virtual ~session_map() = default;
  virtual void register_session(session* s) = 0;
  virtual void unregister_session(session* s) = 0;
};

class session {
 public:
  session() { link.item = this; }
  session(const session&) = delete;
  session& operator=(const session&) = delete;
  virtual ~session() = default;
  // ip in network order, port in host order.
  virtual void on_packet(vrm_packet* packet, uint32_t ip, uint16_t port) = 0;
  // A connection request that this agent sent reached this agent: the
  // session tried to connect to its own agent (a tracker listing us).
  virtual void on_self_connect() {}
  // For a connection request that no session is registered under: whether
  // this session talks with that port of its remote's address, and whether
  // it is still connecting (so that a request from another port may join).
  virtual bool talks_with(uint16_t /*port*/) const { return false; }
  virtual bool connecting() const { return false; }

  list_node link;  // in the session map's bucket
  uint64_t session_id = 0;
  source_host* owner_task = nullptr;  // the task it works for

 protected:
  // In `map` at most once, under session_id; safe to repeat.
  void enter_map(session_map* map) {
    if (in_map) return;
    map->register_session(this);
    in_map = true;
  }
  void leave_map(session_map* map) {
    if (!in_map) return;
    map->unregister_session(this);
    in_map = false;
  }
  // The map is keyed by the id: a listed session changes it outside the map
  // and is listed again under the new one.
  void change_id(session_map* map, uint64_t id) {
    bool was = in_map;
    leave_map(map);
    session_id = id;
    if (was) enter_map(map);
  }

 private:
  bool in_map = false;
};

// The session map's bucket rule: low 32 bits of the id without the top bit.
inline uint32_t session_key(uint64_t id) { return static_cast<uint32_t>(id) & 0x7FFFFFFFu; }

// What a peer session needs of the worker service: ids, the session map,
// the own NAT class and gateway port, and the shared peer socket. The
// worker service implements it; tests put a recorder in its place.
class session_host : public session_map {
 public:
  virtual uint64_t next_session_id() = 0;
  virtual session* find_session(uint64_t id) = 0;
  virtual uint8_t get_nat_type() const = 0;
  virtual uint16_t mapped_port() const = 0;
  // Takes a heap packet and sends it from the peer socket; the packet is
  // freed whether or not it could be sent.
  virtual void send_datagram(vrm_packet* packet, uint32_t ip, uint16_t port) = 0;
};
