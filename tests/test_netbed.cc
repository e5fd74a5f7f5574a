// The shared network bed: its NAT kinds behave as home gateways do, loss
// drops datagrams, and nothing of a bed outlives down or its creator.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/support_netbed.h"

namespace {

bool ns_exists(const std::string& ns) {
  struct stat st;
  return stat(("/run/netns/" + ns).c_str(), &st) == 0;
}

struct endpoint {
  std::string ip;
  uint16_t port = 0;
  bool operator==(const endpoint& o) const { return ip == o.ip && port == o.port; }
};

sockaddr_in to_addr(const std::string& ip, uint16_t port) {
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// One binding request from fd to ip:port with CHANGE-REQUEST flags; the
// XOR-MAPPED-ADDRESS of the answer, empty when none came within 300 ms.
endpoint binding(int fd, const std::string& ip, uint16_t port, uint32_t change) {
  uint8_t req[28] = {0, 1, 0, 8, 0x21, 0x12, 0xa4, 0x42};
  for (int i = 8; i < 20; ++i) req[i] = static_cast<uint8_t>(i * 7 + change);
  uint8_t attr[8] = {0, 3, 0, 4, 0, 0, 0, static_cast<uint8_t>(change)};
  memcpy(req + 20, attr, sizeof attr);
  sockaddr_in to = to_addr(ip, port);
  sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd p{fd, POLLIN, 0};
  uint8_t buf[512];
  while (poll(&p, 1, 300) > 0) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 20 || memcmp(buf + 8, req + 8, 12) != 0) continue;
    for (ssize_t pos = 20; pos + 12 <= n;) {
      int type = buf[pos] << 8 | buf[pos + 1], len = buf[pos + 2] << 8 | buf[pos + 3];
      if (type == 0x20 && len == 8) {
        uint16_t xport = static_cast<uint16_t>((buf[pos + 6] << 8 | buf[pos + 7]) ^ 0x2112);
        uint32_t xaddr;
        memcpy(&xaddr, buf + pos + 8, 4);
        xaddr ^= htonl(0x2112a442);
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &xaddr, text, sizeof text);
        return {text, xport};
      }
      pos += 4 + ((len + 3) & ~3);
    }
  }
  return {};
}

int udp_socket() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in any = to_addr("0.0.0.0", 0);
  bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
  return fd;
}

// What the classic probe sees from inside a namespace, as a line of text:
// "<mapped A:P> <same|moved> <answers from A:P+1><answers from B:P>", e.g.
// "198.51.100.12:40000 same yy".
std::string probe_from(const std::string& ns) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  int code = run_in_netns(ns, [&] {
    close(fds[0]);
    std::string line;
    int fd = udp_socket();
    endpoint a = binding(fd, "198.51.100.1", 3478, 0);
    endpoint a2 = binding(fd, "198.51.100.1", 3479, 0);
    endpoint b = binding(fd, "198.51.100.2", 3478, 0);
    close(fd);
    line = a.ip + ":" + std::to_string(a.port) + (a == a2 && a == b ? " same " : " moved ");
    // A fresh mapping, opened toward A:3478 only, then answers asked from
    // elsewhere: which of them get in shows the filtering.
    fd = udp_socket();
    binding(fd, "198.51.100.1", 3478, 0);
    line += binding(fd, "198.51.100.1", 3478, 0x02).port != 0 ? "y" : "n";
    line += binding(fd, "198.51.100.1", 3478, 0x04).port != 0 ? "y" : "n";
    close(fd);
    ssize_t w = write(fds[1], line.data(), line.size());
    return w == static_cast<ssize_t>(line.size()) ? 0 : 1;
  });
  close(fds[1]);
  char buf[256];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  if (code != 0 || n <= 0) return "probe failed";
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

TEST(netbed, nat_kinds_map_and_filter_as_home_gateways_do) {
  net_bed bed;
  ASSERT_TRUE(bed.up()) << bed.error();
  ASSERT_TRUE(run_program({netbed_script(), "stun", bed.prefix()}) == 0);
  struct row {
    const char* kind;
    const char* mapped_ip;  // the address the internet sees
    bool same_port;         // one external port for every destination
    const char* filter;     // answers from another port, another address
  };
  const row rows[] = {
      {"none", "192.168.1.2", true, "yy"},         {"full", "198.51.100.12", true, "yy"},
      {"restricted", "198.51.100.13", true, "yn"}, {"port", "198.51.100.14", true, "nn"},
      {"symmetric", "198.51.100.15", false, "nn"},
  };
  int n = 1;
  for (const row& r : rows) ASSERT_TRUE(bed.home(n++, r.kind)) << bed.error();
  ASSERT_TRUE(bed.host("flat", "198.51.100.40")) << bed.error();
  n = 1;
  for (const row& r : rows) {
    std::string seen = probe_from(bed.ns("h" + std::to_string(n++)));
    EXPECT_EQ(seen.substr(0, seen.find(':')), r.mapped_ip) << r.kind << ": " << seen;
    EXPECT_NE(seen.find(r.same_port ? " same " : " moved "), std::string::npos)
        << r.kind << ": " << seen;
    EXPECT_EQ(seen.substr(seen.size() - 2), r.filter) << r.kind << ": " << seen;
  }
  std::string flat = probe_from(bed.ns("flat"));
  EXPECT_EQ(flat.substr(0, flat.find(':')), "198.51.100.40") << flat;
  EXPECT_EQ(flat.substr(flat.size() - 2), "yy") << flat;
}

TEST(netbed, loss_drops_incoming_datagrams_until_set_to_zero) {
  net_bed bed;
  ASSERT_TRUE(bed.up()) << bed.error();
  ASSERT_EQ(run_program({netbed_script(), "stun", bed.prefix()}), 0);
  ASSERT_TRUE(bed.host("a", "198.51.100.20")) << bed.error();
  ASSERT_TRUE(bed.loss("a", 100)) << bed.error();
  EXPECT_EQ(probe_from(bed.ns("a")), ":0 same nn");
  ASSERT_TRUE(bed.loss("a", 0)) << bed.error();
  EXPECT_EQ(probe_from(bed.ns("a")).substr(0, 14), "198.51.100.20:");
}

TEST(netbed, down_kills_what_runs_inside_and_is_safe_to_repeat) {
  net_bed bed;
  ASSERT_TRUE(bed.up()) << bed.error();
  ASSERT_TRUE(bed.home(1, "port")) << bed.error();
  pid_t sleeper = fork();
  if (sleeper == 0) {
    std::vector<std::string> argv = bed.in("h1", {"sleep", "60"});
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(&a[0]);
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // Started once `ip netns pids` lists it.
  std::string pids;
  for (int i = 0; i < 100 && pids.find(std::to_string(sleeper)) == std::string::npos; ++i) {
    run_program({ip_program(), "netns", "pids", bed.ns("h1")}, &pids);
    usleep(10000);
  }
  ASSERT_NE(pids.find(std::to_string(sleeper)), std::string::npos);
  bed.down();
  int status = 0;
  EXPECT_EQ(waitpid(sleeper, &status, 0), sleeper);
  EXPECT_TRUE(WIFSIGNALED(status));
  for (const char* name : {"pub", "gw1", "h1"}) EXPECT_FALSE(ns_exists(bed.ns(name))) << name;
  EXPECT_EQ(run_program({netbed_script(), "down", bed.prefix()}), 0);
}

TEST(netbed, sweep_removes_beds_whose_creator_is_gone) {
  net_bed live;
  ASSERT_TRUE(live.up()) << live.error();
  // A bed made for a process that then died, as a crashed test leaves it.
  pid_t creator = fork();
  if (creator == 0) _exit(0);
  int status = 0;
  ASSERT_EQ(waitpid(creator, &status, 0), creator);
  std::string orphan = live.prefix() + "x";
  ASSERT_EQ(run_program(
                {"env", "NETBED_OWNER=" + std::to_string(creator), netbed_script(), "up", orphan}),
            0);
  ASSERT_TRUE(ns_exists(orphan + "pub"));
  EXPECT_EQ(run_program({netbed_script(), "sweep"}), 0);
  EXPECT_FALSE(ns_exists(orphan + "pub"));
  EXPECT_TRUE(ns_exists(live.ns("pub")));
}
