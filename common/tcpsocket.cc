#include "common/tcpsocket.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/eventlooper.h"
#include "common/netutil.h"

namespace {
// What read_ready suggests to on_alloc, as libuv does.
const size_t read_ready_size = 65536;

void free_tcp_handle(uv_handle_t* h) { delete reinterpret_cast<uv_tcp_t*>(h); }
void free_poll_handle(uv_handle_t* h) { delete reinterpret_cast<uv_poll_t*>(h); }

// The socket a write request belongs to while a tagged write is in flight.
struct owned_write {
  uv_write_t req;
  char* data;
};

bool make_addr(const std::string& ip, uint16_t port, sockaddr_in* addr) {
  memset(addr, 0, sizeof *addr);
  addr->sin_family = AF_INET;
  addr->sin_port = htons(port);
  if (ip.empty()) {
    addr->sin_addr.s_addr = INADDR_ANY;
    return true;
  }
  return uv_ip4_addr(ip.c_str(), port, addr) == 0;
}
}  // namespace

tcp_evsocket::tcp_evsocket(eventlooper* looper) : owner(looper) {}

tcp_evsocket::~tcp_evsocket() { close(); }

bool tcp_evsocket::create() {
  close();
  handle = new uv_tcp_t;
  uv_tcp_init(owner->get_loop(), handle);
  handle->data = this;
  return true;
}

bool tcp_evsocket::bind(const std::string& ip, uint16_t port) {
  create();
  sockaddr_in addr;
  if (!make_addr(ip, port, &addr) ||
      uv_tcp_bind(handle, reinterpret_cast<const sockaddr*>(&addr), 0) != 0) {
    handle->data = nullptr;
    uv_close(reinterpret_cast<uv_handle_t*>(handle), free_tcp_handle);
    handle = nullptr;
    return false;
  }
  return true;
}

bool tcp_evsocket::connect(const std::string& ip, uint16_t port) {
  if (handle == nullptr) return false;
  sockaddr_in addr;
  if (!make_addr(ip, port, &addr) || ip.empty()) return false;
  connect_req = new uv_connect_t;
  connect_req->data = this;
  if (uv_tcp_connect(connect_req, handle, reinterpret_cast<const sockaddr*>(&addr), deal_connect) !=
      0) {
    delete connect_req;
    connect_req = nullptr;
    return false;
  }
  return true;
}

void tcp_evsocket::deal_connect(uv_connect_t* req, int status) {
  if (status == UV_ECANCELED) {
    // close() already detached it; the request is only freed.
    delete req;
    return;
  }
  tcp_evsocket* self = static_cast<tcp_evsocket*>(req->data);
  delete req;
  if (self == nullptr) return;
  self->connect_req = nullptr;
  self->on_connect(status >= 0);
}

bool tcp_evsocket::listen(int backlog) {
  if (handle == nullptr) return false;
  return uv_listen(reinterpret_cast<uv_stream_t*>(handle), backlog, deal_connection) == 0;
}

void tcp_evsocket::deal_connection(uv_stream_t* server, int status) {
  tcp_evsocket* self = static_cast<tcp_evsocket*>(server->data);
  if (status != 0 || self == nullptr) return;
  self->on_new_connection();
}

bool tcp_evsocket::accept(tcp_evsocket& client) {
  if (handle == nullptr || client.handle == nullptr) return false;
  return uv_accept(reinterpret_cast<uv_stream_t*>(handle),
                   reinterpret_cast<uv_stream_t*>(client.handle)) == 0;
}

int tcp_evsocket::read_start() {
  if (handle == nullptr) return UV_EBADF;
  int rc = uv_read_start(reinterpret_cast<uv_stream_t*>(handle), deal_alloc, deal_read);
  reading = rc == 0;
  return rc;
}

int tcp_evsocket::read_stop() {
  if (handle == nullptr) return UV_EBADF;
  reading = false;
  return uv_read_stop(reinterpret_cast<uv_stream_t*>(handle));
}

void tcp_evsocket::read_ready() {
  if (handle == nullptr || !reading) return;
  uv_os_fd_t fd;
  if (uv_fileno(reinterpret_cast<const uv_handle_t*>(handle), &fd) != 0) return;
  uv_buf_t buf = uv_buf_init(nullptr, 0);
  on_alloc(read_ready_size, buf);
  if (buf.base == nullptr || buf.len == 0) return;
  ssize_t n;
  do {
    n = ::recv(fd, buf.base, buf.len, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) on_read(buf, static_cast<int>(n));
}

void tcp_evsocket::deal_alloc(uv_handle_t* h, size_t suggested, uv_buf_t* buf) {
  *buf = uv_buf_init(nullptr, 0);
  tcp_evsocket* self = static_cast<tcp_evsocket*>(h->data);
  if (self != nullptr) self->on_alloc(suggested, *buf);
}

void tcp_evsocket::deal_read(uv_stream_t* h, ssize_t nread, const uv_buf_t* buf) {
  tcp_evsocket* self = static_cast<tcp_evsocket*>(h->data);
  if (self == nullptr) return;
  // libuv stops reading at the end of the stream and at an error, except
  // when the owner lent no memory.
  if (nread < 0 && nread != UV_ENOBUFS) self->reading = false;
  if (nread >= 0 || nread == UV_EOF) {
    self->on_read(*buf, static_cast<int>(nread));
  } else {
    self->on_close();
  }
}

bool tcp_evsocket::write(const uv_buf_t* bufs, int count, int tag) {
  if (handle == nullptr) return false;
  if (write_req == nullptr) {
    write_req = new uv_write_t;
    write_req->data = nullptr;
  } else if (write_req->data != nullptr) {
    return false;  // one tagged write at a time, and none after a failed one
  }
  write_req->data = this;
  write_tag = tag;
  if (uv_write(write_req, reinterpret_cast<uv_stream_t*>(handle), bufs,
               static_cast<unsigned>(count), deal_write) != 0) {
    write_req->data = nullptr;
    write_tag = 0;
    return false;
  }
  return true;
}

void tcp_evsocket::deal_write(uv_write_t* req, int status) {
  tcp_evsocket* self = static_cast<tcp_evsocket*>(req->data);
  if (self == nullptr) {
    delete req;  // the socket was closed while the write was in flight
    return;
  }
  if (status == UV_ECANCELED) return;
  if (status == 0) {
    int tag = self->write_tag;
    req->data = nullptr;
    self->write_tag = 0;
    self->on_write(tag);
    return;
  }
  // The request stays marked in flight: no further tagged write on this socket.
  self->write_failed = true;
  self->on_close();
}

bool tcp_evsocket::write_owned(char* data, int len) {
  if (handle == nullptr || len < 0) {
    free(data);
    return false;
  }
  owned_write* w = new owned_write;
  w->data = data;
  w->req.data = w;
  uv_buf_t buf = uv_buf_init(data, static_cast<unsigned>(len));
  if (uv_write(&w->req, reinterpret_cast<uv_stream_t*>(handle), &buf, 1, deal_owned_write) != 0) {
    free(data);
    delete w;
    return false;
  }
  return true;
}

void tcp_evsocket::deal_owned_write(uv_write_t* req, int /*status*/) {
  owned_write* w = static_cast<owned_write*>(req->data);
  free(w->data);
  delete w;
}

int64_t tcp_evsocket::send_file(int file_fd, int64_t offset, int64_t len, int tag) {
  if (handle == nullptr) return UV_EBADF;
  if (file_waiting || write_in_flight() || len < 0) return UV_EBUSY;
  uv_os_fd_t sock = -1;
  if (uv_fileno(reinterpret_cast<uv_handle_t*>(handle), &sock) != 0) return UV_EBADF;
  if (writable == nullptr) {
    int fd = fcntl(sock, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return uv_translate_sys_error(errno);
    auto* poll = new uv_poll_t;
    if (uv_poll_init(owner->get_loop(), poll, fd) != 0) {
      delete poll;
      ::close(fd);
      return UV_EBADF;
    }
    poll->data = this;
    writable = poll;
    writable_fd = fd;
  }
  off_t at = static_cast<off_t>(offset);
  ssize_t n = len > 0 ? sendfile(sock, file_fd, &at, static_cast<size_t>(len)) : 0;
  if (n < 0) {
    if (errno != EAGAIN && errno != EINTR) return uv_translate_sys_error(errno);
    n = 0;
  } else if (n == 0 && len > 0) {
    return UV_EOF;  // the file is shorter than promised: waiting would spin
  }
  // The watch stays on from one transfer to the next (see deal_writable):
  // starting it again would take it out of the poll set and put it back.
  if (!uv_is_active(reinterpret_cast<uv_handle_t*>(writable)) &&
      uv_poll_start(writable, UV_WRITABLE, deal_writable) != 0) {
    return UV_EBADF;
  }
  file_tag = tag;
  file_waiting = true;
  return n;
}

// A failed socket completes the transfer too: the next send_file meets the
// error itself and says so. A stream sends its next range from on_write,
// so the watch is stopped only when on_write started no transfer; a
// stopped and restarted watch costs three epoll_ctl calls per range.
void tcp_evsocket::deal_writable(uv_poll_t* poll, int /*status*/, int /*events*/) {
  auto* self = static_cast<tcp_evsocket*>(poll->data);
  if (self == nullptr || !self->file_waiting) {
    uv_poll_stop(poll);
    return;
  }
  self->file_waiting = false;
  int tag = self->file_tag;
  self->file_tag = 0;
  self->on_write(tag);  // may close or delete the socket
  // A closed socket has detached the watch and is closing it; the handle's
  // memory lasts until its close callback.
  if (poll->data == nullptr || uv_is_closing(reinterpret_cast<uv_handle_t*>(poll))) return;
  if (!self->file_waiting) uv_poll_stop(poll);
}

void tcp_evsocket::close() {
  if (writable != nullptr) {
    // Stopping the watch takes the descriptor out of the loop's poll set at
    // once, so the second descriptor may close now; the handle's memory
    // goes in its close callback.
    writable->data = nullptr;
    uv_close(reinterpret_cast<uv_handle_t*>(writable), free_poll_handle);
    ::close(writable_fd);
    writable = nullptr;
    writable_fd = -1;
    file_waiting = false;
    file_tag = 0;
  }
  if (write_req != nullptr) {
    if (write_req->data != nullptr && !write_failed) {
      write_req->data = nullptr;  // the completion frees it
    } else {
      delete write_req;
    }
    write_req = nullptr;
    write_failed = false;
  }
  if (connect_req != nullptr) {
    connect_req->data = nullptr;
    uv_cancel(reinterpret_cast<uv_req_t*>(connect_req));
    connect_req = nullptr;
  }
  if (handle != nullptr) {
    handle->data = nullptr;
    uv_close(reinterpret_cast<uv_handle_t*>(handle), free_tcp_handle);
    handle = nullptr;
  }
  reading = false;
  event = nullptr;
}

uint16_t tcp_evsocket::local_port() const {
  if (handle == nullptr) return 0;
  sockaddr_in addr;
  int len = sizeof addr;
  if (uv_tcp_getsockname(handle, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

void tcp_evsocket::on_connect(bool ok) {
  if (event != nullptr) event->on_sock_connect(ok);
}
void tcp_evsocket::on_new_connection() {
  if (event != nullptr) event->on_sock_accept();
}
void tcp_evsocket::on_alloc(size_t suggested, uv_buf_t& out) {
  if (event != nullptr) event->on_sock_alloc(suggested, out);
}
void tcp_evsocket::on_read(const uv_buf_t& buf, int nread) {
  if (event != nullptr) event->on_sock_read(buf, nread);
}
void tcp_evsocket::on_write(int tag) {
  if (event != nullptr) event->on_sock_write(tag);
}
void tcp_evsocket::on_close() {
  if (event != nullptr) event->on_sock_close();
}
