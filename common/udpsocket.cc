/*
 * Wraps one libuv UDP handle and routes its callbacks to a C++ socket object. open() creates and
 * binds a heap handle on the owner's loop and points the handle's data at the socket, so the
 * static deal_* callbacks can find it. On receive, libuv calls deal_alloc and then deal_recv, and
 * each is forwarded through on_alloc and on_read to the `event` sink, which lends the buffer. Each
 * send carries a udp_packet whose embedded request leads deal_send back to that packet. close()
 * clears the back-pointer before uv_close, so any callback that runs while the handle closes finds
 * null and does nothing.
 */
#include "common/udpsocket.h"

#include <cstring>

#include "common/eventlooper.h"
#include "common/netutil.h"

namespace {
// The handle is freed only in the close callback, because libuv may still use its memory until
// closing completes.
void free_udp_handle(uv_handle_t* h) { delete reinterpret_cast<uv_udp_t*>(h); }
}  // namespace

udp_packet::udp_packet() {
  memset(&req, 0, sizeof req);
  // deal_send only sees the request, so the request's data is how it gets back to the owning
  // packet.
  req.data = this;
}

udp_evsocket::udp_evsocket(eventlooper* looper) : owner(looper) {}

udp_evsocket::~udp_evsocket() { close(); }

bool udp_evsocket::open(const std::string& ip, uint16_t port, bool reuse) {
  // Any handle that is already open is closed first, so each open works on a new handle.
  close();
  handle = new uv_udp_t;
  uv_udp_init(owner->get_loop(), handle);
  sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // An empty ip binds every interface; ip_aton's result is stored as is, in network order.
  addr.sin_addr.s_addr = ip.empty() ? INADDR_ANY : ip_aton(ip.c_str());
  int rc = uv_udp_bind(handle, reinterpret_cast<const sockaddr*>(&addr), reuse ? UV_UDP_REUSEADDR : 0);
  if (rc != 0) {
    // The bind failed after init, so the handle already belongs to the loop: it must go through
    // uv_close rather than delete, with no back-pointer.
    handle->data = nullptr;
    uv_close(reinterpret_cast<uv_handle_t*>(handle), free_udp_handle);
    handle = nullptr;
    return false;
  }
  handle->data = this;
  return true;
}

void udp_evsocket::close() {
  if (handle != nullptr) {
    handle->data = nullptr;
    uv_close(reinterpret_cast<uv_handle_t*>(handle), free_udp_handle);
    handle = nullptr;
  }
  event = nullptr;
}

int udp_evsocket::recv_start() {
  if (handle == nullptr) return UV_EBADF;
  return uv_udp_recv_start(handle, deal_alloc, deal_recv);
}

int udp_evsocket::recv_stop() {
  if (handle == nullptr) return UV_EBADF;
  return uv_udp_recv_stop(handle);
}

void udp_evsocket::on_alloc(size_t suggested, uv_buf_t& out) {
  if (event != nullptr) event->on_sock_alloc(suggested, out);
}

void udp_evsocket::on_read(const uv_buf_t& buf, int nread, const sockaddr_in* from) {
  if (event != nullptr) event->on_sock_read(buf, nread, from);
}

void udp_evsocket::deal_alloc(uv_handle_t* h, size_t suggested, uv_buf_t* buf) {
  *buf = uv_buf_init(nullptr, 0);
  udp_evsocket* self = static_cast<udp_evsocket*>(h->data);
  if (self != nullptr) self->on_alloc(suggested, *buf);
}

void udp_evsocket::deal_recv(uv_udp_t* h, ssize_t nread, const uv_buf_t* buf, const sockaddr* from,
                             unsigned flags) {
  udp_evsocket* self = static_cast<udp_evsocket*>(h->data);
  // libuv's zero-byte call means "nothing more waiting"; an empty datagram
  // looks the same and is dropped with it. A datagram larger than the lent
  // buffer arrives cut: dropped too, since its cut header could still frame.
  if (self == nullptr || nread == 0 || (flags & UV_UDP_PARTIAL) != 0) return;
  // A negative nread is an error code and is passed on with `from` unchecked; only a datagram that
  // arrived needs an IPv4 sender.
  if (nread > 0 && (from == nullptr || from->sa_family != AF_INET)) return;
  self->on_read(*buf, static_cast<int>(nread), reinterpret_cast<const sockaddr_in*>(from));
}

int udp_evsocket::send(udp_packet* packet, uint32_t ip, uint16_t port, udpsock_write_event* done) {
  if (handle == nullptr) return UV_EBADF;
  // Kept on the packet because deal_send receives only the request.
  packet->write_event = done;
  sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = ip;
  uv_buf_t buf = uv_buf_init(packet->data, static_cast<unsigned>(packet->len));
  packet->req.data = packet;
  // A nonzero return means libuv did not queue the send, so deal_send never runs and the caller
  // still owns the packet.
  return uv_udp_send(&packet->req, handle, &buf, 1, reinterpret_cast<const sockaddr*>(&addr),
                     deal_send);
}

// The status is not looked at: the packet goes back to its target, or is deleted, whether the send
// succeeded or failed.
void udp_evsocket::deal_send(uv_udp_send_t* req, int /*status*/) {
  udp_packet* packet = static_cast<udp_packet*>(req->data);
  if (packet->write_event != nullptr) {
    packet->write_event->on_write_done(packet);
  } else {
    delete packet;
  }
}

bool udp_evsocket::set_multicast_if(const std::string& ip) {
  return handle != nullptr && uv_udp_set_multicast_interface(handle, ip.c_str()) == 0;
}

bool udp_evsocket::set_multicast_loop(bool on) {
  return handle != nullptr && uv_udp_set_multicast_loop(handle, on ? 1 : 0) == 0;
}

uint16_t udp_evsocket::local_port() const {
  if (handle == nullptr) return 0;
  sockaddr_in addr;
  int len = sizeof addr;
  if (uv_udp_getsockname(handle, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}
