// One TCP handle on its owner's loop: bind, connect, listen/accept, reads into
// owner-supplied memory, and two kinds of write. It reports through its own
// virtual hooks, which by default forward to the `event` sink. close() clears
// every back pointer before libuv's callbacks can run, so nothing reaches a
// destroyed owner; the object may be bound or created again afterwards.
#pragma once

#include <uv.h>

#include <cstdint>
#include <string>

#include "common/socketevent.h"

class eventlooper;

class tcp_evsocket {
 public:
  explicit tcp_evsocket(eventlooper* owner);
  tcp_evsocket(const tcp_evsocket&) = delete;
  tcp_evsocket& operator=(const tcp_evsocket&) = delete;
  virtual ~tcp_evsocket();  // closes

  // Tagged gather write, one at a time; the buffers stay valid until on_write.
  virtual bool write(const uv_buf_t* bufs, int count, int tag);
  // Fire-and-forget write of a malloc'ed buffer, which belongs to the socket
  // from this call on (also when the call fails).
  virtual bool write_owned(char* data, int len);
  // Hands up to len bytes of file_fd from offset to the socket inside the
  // kernel (the bytes never pass through this process), as many as the
  // socket takes now, on the loop thread; on_write(tag) follows once the
  // socket can take more. Returns the bytes handed over (0 when the socket
  // is full), or a negative libuv error (nothing follows; UV_EOF when the
  // file ends before offset + len). One transfer at a time, and never beside
  // a tagged write.
  int64_t send_file(int file_fd, int64_t offset, int64_t len, int tag);
  virtual int read_start();
  virtual int read_stop();
  // While reading: takes what the socket holds now through on_alloc and
  // on_read, as the loop would on its next turn, so that a request that
  // came with its connection is answered without waiting for that turn.
  // Nothing happens when nothing is there; the end of the stream and errors
  // are left to the loop. on_read may delete the socket.
  void read_ready();
  virtual void on_connect(bool ok);
  virtual void on_new_connection();
  virtual void on_alloc(size_t suggested, uv_buf_t& out);
  virtual void on_read(const uv_buf_t& buf, int nread);
  virtual void on_write(int tag);
  virtual void on_close();

  bool create();
  bool bind(const std::string& ip, uint16_t port);
  bool connect(const std::string& ip, uint16_t port);
  bool listen(int backlog);
  bool accept(tcp_evsocket& client);
  void set_event(socket_event* sink) { event = sink; }
  void close();
  bool is_open() const { return handle != nullptr; }
  // Between a read_start that succeeded and read_stop, close or a read error.
  bool is_reading() const { return reading; }
  bool write_in_flight() const {
    return file_waiting || (write_req != nullptr && write_req->data != nullptr && !write_failed);
  }
  uint16_t local_port() const;

  eventlooper* owner;

 protected:
  uv_tcp_t* handle = nullptr;
  uv_connect_t* connect_req = nullptr;
  uv_write_t* write_req = nullptr;  // data non-null exactly while a tagged write is in flight
  int write_tag = 0;
  bool write_failed = false;  // the tagged write completed with an error
  socket_event* event = nullptr;

 private:
  bool reading = false;
  // The socket's writability, watched through a second descriptor of the
  // same socket: libuv lets one handle per descriptor watch it, and the TCP
  // handle already does. Made by the first send_file, closed with the socket.
  uv_poll_t* writable = nullptr;
  int writable_fd = -1;
  int file_tag = 0;
  bool file_waiting = false;  // a send_file waits for on_write
  static void deal_writable(uv_poll_t* poll, int status, int events);
  static void deal_connect(uv_connect_t* req, int status);
  static void deal_connection(uv_stream_t* server, int status);
  static void deal_alloc(uv_handle_t* h, size_t suggested, uv_buf_t* buf);
  static void deal_read(uv_stream_t* h, ssize_t nread, const uv_buf_t* buf);
  static void deal_write(uv_write_t* req, int status);
  static void deal_owned_write(uv_write_t* req, int status);
};
