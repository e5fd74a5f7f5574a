// The callback interface through which every socket reports to its owner.
// Every operation has an empty default, so an owner overrides only what it
// uses. Receive memory always comes from the owner (on_sock_alloc).
#pragma once

#include <netinet/in.h>
#include <uv.h>

#include <cstddef>

class socket_event {
 public:
  virtual ~socket_event() = default;
  virtual void on_sock_connect(bool /*ok*/) {}
  virtual void on_sock_accept() {}
  virtual void on_sock_alloc(size_t /*suggested*/, uv_buf_t& /*out*/) {}
  // UDP: a datagram of nread bytes (negative: a libuv error).
  virtual void on_sock_read(const uv_buf_t& /*buf*/, int /*nread*/, const sockaddr_in* /*from*/) {}
  // TCP: nread bytes, or UV_EOF.
  virtual void on_sock_read(const uv_buf_t& /*buf*/, int /*nread*/) {}
  virtual void on_sock_write(int /*tag*/) {}
  virtual void on_sock_close() {}
};
