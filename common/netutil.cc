/*
 * IPv4 helpers: libuv parses and formats addresses, a character scan screens text, a connected UDP
 * socket reveals the source address the routing table picks, and a trial bind tests a port. Each
 * socket helper opens and closes its own descriptor.
 */
#include "common/netutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <cstring>

uint32_t ip_aton(const char* text) {
  sockaddr_in addr;
  if (text == nullptr || uv_ip4_addr(text, 0, &addr) != 0) return 0;
  return addr.sin_addr.s_addr;
}

const char* ip_ntoa(const uint32_t* ip) {
  static char text[30];
  sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = *ip;
  // If formatting fails, an empty string is returned.
  if (uv_ip4_name(&addr, text, sizeof text) != 0) text[0] = '\0';
  return text;
}

bool is_ip_text(const char* text) {
  if (text == nullptr || *text == '\0') return false;
  for (const char* p = text; *p != '\0'; ++p) {
    // Only the characters are checked, so "1..2" and "999.1" pass.
    if ((*p < '0' || *p > '9') && *p != '.') return false;
  }
  return true;
}

uint32_t local_ip() {
  // Connecting a UDP socket sends nothing; it only makes the kernel choose the
  // route and with it the source address.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 0;
  sockaddr_in target;
  memset(&target, 0, sizeof target);
  target.sin_family = AF_INET;
  target.sin_port = htons(9);
  target.sin_addr.s_addr = inet_addr("223.255.255.255");
  uint32_t result = 0;
  // If connect or getsockname fails, the result stays 0.
  if (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
    sockaddr_in self;
    socklen_t len = sizeof self;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0) result = self.sin_addr.s_addr;
  }
  close(fd);
  return result;
}

bool udp_port_free(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in self;
  memset(&self, 0, sizeof self);
  self.sin_family = AF_INET;
  self.sin_port = htons(port);
  self.sin_addr.s_addr = htonl(INADDR_ANY);
  // No reuse option is set, so any socket holding the port makes bind fail. The port is released
  // at once, so the answer may be stale by the time the caller binds.
  bool free_now = bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) == 0;
  close(fd);
  return free_now;
}
