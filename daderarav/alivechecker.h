// Watches the front-end that launched the agent. The checker probes 127.0.0.1
// over UDP every 300 ms and expects each probe echoed back: before the
// front-end is known, to every port of the front-end's range; afterwards only
// to the port its first valid answer came from. The worker learns of the
// first answer (msg_alive_live) and of four ticks in a row without one
// (msg_alive_died) through its mailbox, in a later loop turn.
//
// The checker lives on the worker's loop thread and must be created, started
// and destroyed there while the loop runs; it never owns the worker. The
// destructor closes the socket and kills the timer.
#pragma once

#include <cstdint>

#include "common/evtimer.h"
#include "common/socketevent.h"
#include "common/udpsocket.h"

class eventlooper;

const uint16_t alive_probe_tag = 4809;
const int alive_probe_size = 22;
const int alive_recv_buffer_size = 1500;
const int32_t alive_tick_ms = 300;
const int32_t alive_max_misses = 3;  // the tick after this many misses is a death
const uint16_t alive_first_port = 30210;
const uint16_t alive_last_port = 30219;

// Writes the 22-byte probe for `token` into `out`: tag and token little
// endian, then the MD5 of the token's 4 bytes as written.
void build_alive_probe(uint32_t token, uint8_t* out);

class alive_checker : public evtimer_lite, public socket_event {
 public:
  explicit alive_checker(eventlooper* worker);
  ~alive_checker() override;

  // False, with an error line, when the socket cannot be opened; the checker
  // then stays idle and never reports a death.
  bool start();

  // evtimer_lite
  void on_timer() override;
  // socket_event
  void on_sock_alloc(size_t suggested, uv_buf_t& out) override;
  void on_sock_read(const uv_buf_t& buf, int nread, const sockaddr_in* from) override;
  using socket_event::on_sock_read;

  bool is_live() const { return live; }
  uint16_t front_end_port() const { return fe_port; }
  uint32_t current_token() const { return token; }
  // The checker's own port, 0 before start.
  uint16_t local_port() const { return sock.local_port(); }

 private:
  void send_probe(uint16_t port);

  udp_evsocket sock;
  uint8_t recv_buffer[alive_recv_buffer_size];
  int32_t miss_count = 0;
  bool live = false;
  uint16_t fe_port = 0;
  uint32_t token;
  eventlooper* worker;  // not owned
};
