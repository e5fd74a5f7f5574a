/*
 * Runs the probe-and-echo liveness check against the front-end. build_alive_probe lays out the
 * tag, the token and an MD5 of the token's bytes. The checker sends that probe from a port the
 * system picks. Each timer tick counts a miss and declares death once the count passes
 * alive_max_misses, then probes either the learned port or the whole range. on_sock_read resets
 * the count for any echo that carries the current token and digest. The token ties replies to the
 * current session: replacing it makes echoes of older probes fail.
 */
#include "daderarav/alivechecker.h"

#include <netinet/in.h>

#include <cstring>

#include "common/eventlooper.h"
#include "common/logger.h"
#include "common/md5.h"
#include "common/platform.h"

namespace {

// Network order, as udp_evsocket::send expects for its ip.
const uint32_t loopback_ip = htonl(INADDR_LOOPBACK);

// Bytes are written one at a time, so the layout does not depend on the host's byte order.
void put_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint16_t get_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t get_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

void build_alive_probe(uint32_t token, uint8_t* out) {
  put_le16(out, alive_probe_tag);
  put_le32(out + 2, token);
  // The 22 bytes are a 2-byte tag, a 4-byte token and a 16-byte digest starting at offset 6.
  md5_digest(out + 2, 4, out + 6);
}

alive_checker::alive_checker(eventlooper* owner)
    : evtimer_lite(owner->get_loop()), sock(owner), token(rand32()), worker(owner) {}

alive_checker::~alive_checker() {
  sock.close();
  kill();
}

bool alive_checker::start() {
  LOG_DEBUG << "alive check start" << end;
  // The looper's loop exists only while it runs; take it now rather than
  // trusting the one seen at construction.
  lite_loop = worker->get_loop();
  // Port 0 lets the system choose the checker's port.
  if (!sock.open("", 0, false)) {
    LOG_ERROR << "alive check socket open err" << end;
    return false;
  }
  // The sink is attached only after open, because open closes the socket first and that clears
  // `event`.
  sock.event = this;
  int rc = sock.recv_start();
  if (rc != 0) {
    LOG_ERROR << "alive check recv start err:" << rc << end;
    sock.close();
    return false;
  }
  set(alive_tick_ms, true);
  miss_count = 0;
  token = rand32();
  // Runs the first tick at once, so probes go out right away; this already raises miss_count to 1.
  on_timer();
  return true;
}

void alive_checker::on_timer() {
  ++miss_count;
  // While live, an echo resets the count to 0, ticks then raise it to 1, 2 and 3, and the fourth
  // tick without an echo makes it 4, which is above 3.
  if (miss_count > alive_max_misses && live) {
    LOG_DEBUG << "alive died idx:" << miss_count << end;
    live = false;
    // A new token makes late echoes of the dead session fail as "bad session".
    token = rand32();
    worker->post(msg_alive_died);
  }
  if (live) {
    send_probe(fe_port);
    return;
  }
  // The uint32_t counter lets the <= test end even if the range reached 65535.
  for (uint32_t port = alive_first_port; port <= alive_last_port; ++port) {
    send_probe(static_cast<uint16_t>(port));
  }
}

void alive_checker::send_probe(uint16_t port) {
  udp_packet* packet = new udp_packet;
  build_alive_probe(token, reinterpret_cast<uint8_t*>(packet->data));
  packet->len = alive_probe_size;
  // Accepted packets are freed by the socket when the send completes.
  if (sock.send(packet, loopback_ip, port, nullptr) != 0) delete packet;
}

void alive_checker::on_sock_alloc(size_t /*suggested*/, uv_buf_t& out) {
  // The suggested size is ignored. A datagram longer than this buffer arrives cut and is dropped
  // by the socket.
  out = uv_buf_init(reinterpret_cast<char*>(recv_buffer), sizeof recv_buffer);
}

void alive_checker::on_sock_read(const uv_buf_t& buf, int nread, const sockaddr_in* from) {
  // Error codes (negative nread) fail this size test too.
  if (nread != alive_probe_size || from == nullptr) {
    LOG_DEBUG << "bad size:" << nread << end;
    return;
  }
  const uint8_t* data = reinterpret_cast<const uint8_t*>(buf.base);
  if (get_le16(data) != alive_probe_tag) {
    LOG_DEBUG << "bad tag" << end;
    return;
  }
  if (get_le32(data + 2) != token) {
    LOG_DEBUG << "bad session" << end;
    return;
  }
  uint8_t expected[alive_probe_size];
  build_alive_probe(token, expected);
  if (memcmp(data + 6, expected + 6, md5_digest_size) != 0) return;
  miss_count = 0;
  // An echo that arrives while live only resets the misses; the port is learned once per session.
  if (live) return;
  live = true;
  fe_port = ntohs(from->sin_port);
  LOG_DEBUG << "real port:" << fe_port << end;
  worker->post(msg_alive_live);
}
