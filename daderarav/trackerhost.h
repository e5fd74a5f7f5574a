// What a tracker client needs of the worker service: its loop (for timers,
// name lookups and HTTP requests), the peer socket shared with the peer
// sessions, session ids and the session map, the own NAT class and gateway
// port, the login settings and the tracker request key. The worker service
// implements it; tests put a small stand-in with a socket of its own in its
// place. The host outlives every client that holds it. Loop thread only.
#pragma once

#include <cstdint>

#include "daderarav/session.h"

class eventlooper;
class udp_evsocket;

class tracker_host : public session_map {
 public:
  virtual eventlooper* host_looper() = 0;
  // Null until the socket is open.
  virtual udp_evsocket* peer_socket() = 0;
  virtual uint64_t next_session_id() = 0;
  virtual uint8_t get_nat_type() const = 0;
  virtual uint16_t mapped_port() const = 0;
  // user id into 16 bytes, password into 40, both NUL-terminated and cut to fit.
  virtual void login_settings(char* user_out, char* password_out) const = 0;
  // 16 bytes.
  virtual const uint8_t* tracker_request_key() const = 0;
};
