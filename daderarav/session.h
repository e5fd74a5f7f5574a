// A party the worker's datagram dispatch can find by a 64-bit session id: a
// tracker client or the link of a peer session. The worker's session map
// holds sessions; it never owns them.
#pragma once

#include <cstdint>

#include "common/linklist.h"

class vrm_packet;
class source_host;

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
};

// The session map's bucket rule: low 32 bits of the id without the top bit.
inline uint32_t session_key(uint64_t id) { return static_cast<uint32_t>(id) & 0x7FFFFFFFu; }

// What a peer session needs of the worker service: ids, the session map,
// the own NAT class and gateway port, and the shared peer socket. The
// worker service implements it; tests put a recorder in its place.
class session_host {
 public:
  virtual ~session_host() = default;
  virtual uint64_t next_session_id() = 0;
  virtual void register_session(session* s) = 0;
  virtual void unregister_session(session* s) = 0;
  virtual session* find_session(uint64_t id) = 0;
  virtual uint8_t get_nat_type() const = 0;
  virtual uint16_t mapped_port() const = 0;
  // Takes a heap packet and sends it from the peer socket; the packet is
  // freed whether or not it could be sent.
  virtual void send_datagram(vrm_packet* packet, uint32_t ip, uint16_t port) = 0;
};
