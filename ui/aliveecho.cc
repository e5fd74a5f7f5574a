/*
 * Binds a UDP socket on the first usable loopback port of the alive range and echoes each valid
 * probe back to its sender. open tries the ports in order until one both binds and starts
 * receiving. on_sock_read answers from the single buffer that on_sock_alloc hands out for every
 * read.
 */
#include "ui/aliveecho.h"

#include <arpa/inet.h>

#include <cstring>

#include "common/logger.h"

alive_echo::alive_echo(eventlooper* owner) : sock(owner) {}

alive_echo::~alive_echo() { close(); }

bool alive_echo::open() {
  // p is 32 bits wide, so p <= last_port still ends the loop even if last_port were the largest
  // 16-bit value.
  for (uint32_t p = first_port; p <= last_port; ++p) {
    if (!sock.open("127.0.0.1", static_cast<uint16_t>(p), false)) continue;
    sock.event = this;
    if (sock.recv_start() != 0) {
      sock.close();
      continue;
    }
    bound_port = static_cast<uint16_t>(p);
    return true;
  }
  LOG_ERROR << "no free alive port in " << first_port << "-" << last_port << end;
  return false;
}

void alive_echo::close() {
  sock.close();
  bound_port = 0;
}

void alive_echo::on_sock_alloc(size_t /*suggested*/, uv_buf_t& out) {
  out = uv_buf_init(buf, sizeof buf);
}

void alive_echo::on_sock_read(const uv_buf_t& /*b*/, int nread, const sockaddr_in* from) {
  // Datagrams of any size other than exactly probe_size are ignored.
  if (nread != probe_size || from == nullptr) return;
  // Only the agent on this machine may keep the front-end's agent alive.
  if (from->sin_addr.s_addr != htonl(INADDR_LOOPBACK)) return;
  udp_packet* packet = new udp_packet;
  // The probe is copied out because buf is handed to the next read.
  memcpy(packet->data, buf, probe_size);
  packet->len = probe_size;
  if (sock.send(packet, from->sin_addr.s_addr, ntohs(from->sin_port), nullptr) != 0) {
    // The packet is freed here only when send refuses it.
    delete packet;
    return;
  }
  ++echo_count;
}
