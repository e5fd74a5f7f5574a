// One UDP socket on its owner's loop, and the datagram buffer it sends whole.
// The socket never allocates receive memory: every datagram lands in the
// buffer the sink lends through on_sock_alloc. A packet handed to send()
// belongs to the socket until its completion; with no completion target it is
// deleted then, otherwise the target owns it again.
#pragma once

#include <uv.h>

#include <cstdint>
#include <string>

#include "common/socketevent.h"

class eventlooper;
class udp_packet;

class udpsock_write_event {
 public:
  virtual ~udpsock_write_event() = default;
  virtual void on_write_done(udp_packet* /*packet*/) {}
};

class udp_packet {
 public:
  static const int capacity = 1452;

  udp_packet();
  udp_packet(const udp_packet&) = delete;
  udp_packet& operator=(const udp_packet&) = delete;
  virtual ~udp_packet() = default;

  uv_udp_send_t req;  // its data points at the packet
  char data[capacity];
  int len = 0;
  udpsock_write_event* write_event = nullptr;
};

class udp_evsocket {
 public:
  explicit udp_evsocket(eventlooper* owner);
  udp_evsocket(const udp_evsocket&) = delete;
  udp_evsocket& operator=(const udp_evsocket&) = delete;
  virtual ~udp_evsocket();  // closes

  virtual int recv_start();
  virtual void on_alloc(size_t suggested, uv_buf_t& out);
  virtual void on_read(const uv_buf_t& buf, int nread, const sockaddr_in* from);
  virtual int recv_stop();

  // Binds to ip:port ("" = any). On failure the socket stays closed.
  bool open(const std::string& ip, uint16_t port, bool reuse);
  // Safe to repeat; clears `event`, so a reopened socket needs its sink again.
  void close();
  bool is_open() const { return handle != nullptr; }
  // ip in network order, port in host order. 0: the packet belongs to the
  // socket until completion; otherwise it is still the caller's.
  int send(udp_packet* packet, uint32_t ip, uint16_t port, udpsock_write_event* done);
  bool set_multicast_if(const std::string& ip);
  bool set_multicast_loop(bool on);
  // The bound port (host order), 0 when closed.
  uint16_t local_port() const;

  socket_event* event = nullptr;

 protected:
  eventlooper* owner;
  uv_udp_t* handle = nullptr;

 private:
  static void deal_alloc(uv_handle_t* h, size_t suggested, uv_buf_t* buf);
  static void deal_recv(uv_udp_t* h, ssize_t nread, const uv_buf_t* buf, const sockaddr* from,
                        unsigned flags);
  static void deal_send(uv_udp_send_t* req, int status);
};
