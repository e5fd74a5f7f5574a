// The front-end's half of the agent's alive check: the agent sends 22-byte
// probes to 127.0.0.1 at the ports 30210..30219 and, once one comes back,
// only to the port that answered; it shuts down when the answers stop. So
// the echo binds the first free port of that range before the agent starts,
// and sends every probe of the right size from loopback straight back. When
// the front-end dies the echo dies with it, and the agent follows.
#pragma once

#include <cstdint>

#include "common/socketevent.h"
#include "common/udpsocket.h"

class alive_echo : public socket_event {
 public:
  static const uint16_t first_port = 30210;
  static const uint16_t last_port = 30219;
  static const int probe_size = 22;

  explicit alive_echo(eventlooper* owner);
  ~alive_echo() override;  // closes

  // False when every port of the range is taken.
  bool open();
  void close();
  uint16_t port() const { return bound_port; }
  uint64_t echoed() const { return echo_count; }

  void on_sock_alloc(size_t suggested, uv_buf_t& out) override;
  void on_sock_read(const uv_buf_t& buf, int nread, const sockaddr_in* from) override;

 private:
  udp_evsocket sock;
  char buf[1500];
  uint16_t bound_port = 0;
  uint64_t echo_count = 0;
};
