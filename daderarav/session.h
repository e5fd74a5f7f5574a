// A party the worker's datagram dispatch can find by a 64-bit session id: a
// tracker client or a peer session. The worker's session map holds sessions;
// it never owns them.
#pragma once

#include <cstdint>

#include "common/linklist.h"

class vrm_packet;
class file_worker;

class session {
 public:
  session() { link.item = this; }
  session(const session&) = delete;
  session& operator=(const session&) = delete;
  virtual ~session() = default;
  // ip in network order, port in host order.
  virtual void on_packet(vrm_packet* packet, uint32_t ip, uint16_t port) = 0;

  list_node link;  // in the session map's bucket
  uint64_t session_id = 0;
  file_worker* owner_task = nullptr;
};

// The session map's bucket rule: low 32 bits of the id without the top bit.
inline uint32_t session_key(uint64_t id) { return static_cast<uint32_t>(id) & 0x7FFFFFFFu; }
