// The control API of the real agent under abuse: clients that go away,
// bursts that would exhaust its descriptors, idle and slow connections,
// over-long heads and bad parameters. Each must get the answer the API
// defines while the agent goes on serving valid requests.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/platform.h"
#include "tests/support_lab.h"
#include "tests/support_process.h"

namespace {

const int client_timeout_s = 3;

// True once the peer has closed (or reset) the connection; data is read
// and dropped.
bool peer_closed(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

int descriptors_of(pid_t pid) {
  int n = 0;
  std::string path = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

// Sockets of the control port that a process still holds (listener
// excluded), whatever their state: CLOSE-WAIT ones are what a leak looks
// like. Sockets already closed by their owner have no inode.
int control_sockets(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  int n = 0;
  while (std::getline(in, line)) {
    unsigned local_port = 0, state = 0;
    unsigned long inode = 0;
    char local[64], remote[64];
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    if (sscanf(line.c_str(), " %*d: %63s %63s %x %*s %*s %*s %*u %*u %lu", local, remote, &state,
               &inode) != 4) {
      continue;
    }
    const char* colon = strchr(local, ':');
    if (colon == nullptr) continue;
    local_port = unsigned(strtoul(colon + 1, nullptr, 16));
    if (local_port == port && state != 0x0A && inode != 0) ++n;
  }
  return n;
}

// Waits until pred holds; false at the deadline.
template <class Pred>
bool wait_for(Pred pred, int timeout_ms) {
  int64_t deadline = now_ms() + timeout_ms;
  while (!pred()) {
    if (now_ms() > deadline) return false;
    sleep_us(5000);
  }
  return true;
}

// Lets this process (and the agent it starts) hold `want` descriptors.
bool raise_descriptor_limit(rlim_t want) {
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= want) return true;
  if (lim.rlim_max < want) lim.rlim_max = want;  // allowed to root only
  lim.rlim_cur = want;
  if (setrlimit(RLIMIT_NOFILE, &lim) == 0) return true;
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_cur >= want;
}

// The agent on a free control port, optionally under a descriptor limit.
class abused_agent : public ::testing::Test {
 protected:
  bool start_agent(int descriptor_limit = 0) {
    port = free_tcp_port();
    std::vector<std::string> argv;
    if (descriptor_limit > 0) {
      argv = {"/bin/sh", "-c", "ulimit -n " + std::to_string(descriptor_limit) + " && exec \"$@\"",
              "sh"};
    }
    std::vector<std::string> own = {bin_path("daderarav"), "-o", std::to_string(port), "-b",
                                    std::to_string(int64_t(time(nullptr)) * 1000)};
    argv.insert(argv.end(), own.begin(), own.end());
    if (!agent.start(argv)) return false;
    if (!wait_for([&] { return control_get(port, "files").status == 200; }, 10000)) return false;
    // Settled: the connection of the probe above is gone.
    wait_for([&] { return control_sockets(port) == 0; }, 2000);
    idle_descriptors = descriptors_of(agent.id());
    return true;
  }

  // A valid request, answered: how long it took (ms), -1 when it was not.
  int64_t valid_request_ms() {
    int64_t t0 = now_ms();
    http_reply r = control_get(port, "files");
    if (r.status != 200 || r.body != "[]") return -1;
    return now_ms() - t0;
  }

  void TearDown() override {
    if (agent.running()) {
      agent.send_signal(SIGTERM);
      EXPECT_TRUE(agent.wait_exit(10000));
    }
    EXPECT_EQ(agent.out().find("ERROR"), std::string::npos);
  }

  child_process agent;
  uint16_t port = 0;
  int idle_descriptors = 0;
};

int64_t resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return strtoll(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace

// A front-end that reads the agent's output slowly, or not at all: the
// per-connection lines of thousands of closing requests wait for the writer
// in a bounded queue, the rest are counted and the count is written once
// the output moves again.
TEST_F(abused_agent, output_nobody_reads_costs_bounded_memory) {
  int out_pipe[2];
  ASSERT_EQ(pipe(out_pipe), 0);
  // The allocator's quarantine would hide what the agent keeps behind what
  // it freed.
  const char* asan = getenv("ASAN_OPTIONS");
  std::string saved_asan = asan != nullptr ? asan : "";
  setenv("ASAN_OPTIONS", (saved_asan + ":quarantine_size_mb=1").c_str(), 1);
  port = free_tcp_port();
  bool started = agent.start({bin_path("daderarav"), "-o", std::to_string(port), "-b",
                              std::to_string(int64_t(time(nullptr)) * 1000)},
                             out_pipe[1]);
  setenv("ASAN_OPTIONS", saved_asan.c_str(), 1);
  close(out_pipe[1]);
  ASSERT_TRUE(started);
  ASSERT_TRUE(wait_for([&] { return control_get(port, "files").status == 200; }, 10000));
  for (int i = 0; i < 200; ++i) control_get(port, "files");  // allocations settle
  int64_t before_kib = resident_kib(agent.id());

  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  int64_t until = now_ms() + 6000;
  for (int c = 0; c < 3; ++c) {
    clients.emplace_back([&] {
      while (now_ms() < until) {
        if (control_get(port, "files").status == 200) ++answered;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  int64_t after_kib = resident_kib(agent.id());
  EXPECT_GT(answered.load(), 3000);
  EXPECT_LT(after_kib - before_kib, 16 * 1024) << before_kib << " KiB before, " << answered.load()
                                              << " requests";

  // The output moves again: what waited is written, then the count.
  std::string out;
  fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
  bool counted = wait_for(
      [&] {
        char buf[65536];
        ssize_t n;
        while ((n = read(out_pipe[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        return out.find("log lines dropped:") != std::string::npos;
      },
      10000);
  close(out_pipe[0]);
  EXPECT_TRUE(counted) << out.size() << " bytes read";
  EXPECT_LT(valid_request_ms(), 1000);
}

// The same front-end never reads again and asks the agent to end: the lines
// still waiting are given up after a short grace, and the agent exits.
TEST_F(abused_agent, output_nobody_reads_does_not_hold_the_exit) {
  int out_pipe[2];
  ASSERT_EQ(pipe(out_pipe), 0);
  port = free_tcp_port();
  bool started = agent.start({bin_path("daderarav"), "-o", std::to_string(port), "-b",
                              std::to_string(int64_t(time(nullptr)) * 1000)},
                             out_pipe[1]);
  close(out_pipe[1]);
  ASSERT_TRUE(started);
  ASSERT_TRUE(wait_for([&] { return control_get(port, "files").status == 200; }, 10000));
  // Enough lines to fill the pipe many times over.
  for (int i = 0; i < 3000; ++i) control_get(port, "files");
  agent.send_signal(SIGTERM);
  bool exited = agent.wait_exit(20000);
  close(out_pipe[0]);
  ASSERT_TRUE(exited);
  EXPECT_EQ(agent.exit_code(), 0);
}

// Clients that connect and close, or close after their answer, under a
// limit of 256 descriptors: 400 of them in a row used to leave as many
// connections waiting for the sweep, and the agent refused everyone for
// 20 s. Then 400 clients that stay silent, and 300 that send their heads a
// byte at a time: the oldest give way to new ones, which are answered.
TEST_F(abused_agent, a_burst_of_short_clients_under_a_low_descriptor_limit) {
  ASSERT_TRUE(start_agent(256));
  for (int i = 0; i < 400; ++i) {
    int fd = connect_loopback(port, client_timeout_s);
    ASSERT_GE(fd, 0) << i;
    if (i % 2 == 1) {
      send_all(fd, "GET /files?" + control_auth(time(nullptr)) + " HTTP/1.1\r\n\r\n");
      char buf[512];
      recv(fd, buf, sizeof buf, 0);
    }
    close(fd);
  }
  int64_t ms = valid_request_ms();
  EXPECT_GE(ms, 0);
  EXPECT_LT(ms, 2000);
  EXPECT_TRUE(wait_for([&] { return descriptors_of(agent.id()) == idle_descriptors; }, 2000))
      << descriptors_of(agent.id()) - idle_descriptors << " descriptors more";
  EXPECT_EQ(control_sockets(port), 0);

  std::vector<int> silent;
  for (int i = 0; i < 400; ++i) {
    int fd = connect_loopback(port, client_timeout_s);
    ASSERT_GE(fd, 0) << i;
    silent.push_back(fd);
  }
  for (int i = 0; i < 3; ++i) {
    ms = valid_request_ms();
    EXPECT_GE(ms, 0) << i;
    EXPECT_LT(ms, 2000) << i;
  }
  EXPECT_LE(descriptors_of(agent.id()), 256);
  // The earliest were closed to make room; the latest are still there.
  EXPECT_TRUE(wait_for([&] { return peer_closed(silent.front()); }, 2000));
  EXPECT_FALSE(peer_closed(silent.back()));
  int closed = 0;
  for (int fd : silent) closed += peer_closed(fd) ? 1 : 0;
  EXPECT_GE(closed, 400 - 256);
  for (int fd : silent) close(fd);
  EXPECT_TRUE(wait_for([&] { return descriptors_of(agent.id()) == idle_descriptors; }, 2000));

  // 300 heads that never end, each sent a byte every 200 ms: still answered.
  std::atomic<bool> stop{false};
  std::atomic<int> trickling{0};
  std::thread attack([&] {
    std::vector<int> fds;
    std::string head = "GET /files?" + control_auth(time(nullptr)) + " HTTP/1.1\r\nX-Slow: ";
    for (int i = 0; i < 300 && !stop; ++i) {
      int fd = connect_loopback(port, client_timeout_s);
      if (fd >= 0) fds.push_back(fd);
    }
    for (size_t at = 0; !stop; ++at) {
      int open = 0;
      for (int& fd : fds) {
        if (fd < 0) continue;
        char c = at < head.size() ? head[at] : 's';
        if (send(fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
          close(fd);
          fd = -1;
          continue;
        }
        ++open;
      }
      trickling = open;
      usleep(200000);
    }
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  });
  ASSERT_TRUE(wait_for([&] { return trickling > 0; }, 10000));
  for (int i = 0; i < 5; ++i) {
    ms = valid_request_ms();
    EXPECT_GE(ms, 0) << i;
    EXPECT_LT(ms, 2000) << i;
    sleep_us(200000);
  }
  EXPECT_LE(descriptors_of(agent.id()), 256);
  stop = true;
  attack.join();
  EXPECT_TRUE(wait_for([&] { return descriptors_of(agent.id()) == idle_descriptors; }, 2000));
}

// A kept connection closed after its answer and a player that hangs up in
// the middle of a file: the agent's side goes at once.
TEST(abused_agent_files, connections_end_with_their_client) {
  lab_network net;
  const int64_t block = 262144;
  ASSERT_TRUE(net.make_media(8 * block));
  ASSERT_TRUE(
      write_complete_pair(read_file(net.media_path), net.id, net.store_path, net.mask_path));
  ASSERT_TRUE(net.start_tracker());
  ASSERT_TRUE(net.start_agent());
  ASSERT_EQ(net.start_download(false).body, "{\"ret\": 200}");
  ASSERT_TRUE(net.wait_state(2, 5000));
  ASSERT_TRUE(wait_for([&] { return control_sockets(net.control) == 0; }, 2000));

  int kept = connect_loopback(net.control, client_timeout_s);
  ASSERT_GE(kept, 0);
  send_all(kept, "GET /files?" + control_auth(time(nullptr)) +
                     " HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n");
  char buf[65536];
  ASSERT_GT(recv(kept, buf, sizeof buf, 0), 0);
  EXPECT_EQ(control_sockets(net.control), 1);  // kept for the next request
  close(kept);
  EXPECT_TRUE(wait_for([&] { return control_sockets(net.control) == 0; }, 1000));

  int player = connect_loopback(net.control, client_timeout_s);
  ASSERT_GE(player, 0);
  int small = 8192;
  setsockopt(player, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  send_all(player, "GET /file?fileid=" + net.id + "&" + control_auth(time(nullptr)) +
                       " HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n");
  ASSERT_GT(recv(player, buf, sizeof buf, 0), 0);
  close(player);
  EXPECT_TRUE(wait_for([&] { return control_sockets(net.control) == 0; }, 1000));
  EXPECT_EQ(net.ctl("files").body, "[\"" + net.id + "\"]");
}

// 2000 silent connections, a head sent one byte a second, and heads that
// overflow the head buffer: valid requests (a head of exactly 4 KiB among
// them) are answered at once, and the sweep frees every one of the others
// 20 to 21 s after its last byte.
TEST_F(abused_agent, idle_slow_and_oversized_connections_are_swept) {
  const int idle_count = 2000;
  // Room for the connections within the agent's budget of three quarters of
  // its descriptors, so that none is closed to admit another.
  if (!raise_descriptor_limit(idle_count * 2)) {
    GTEST_SKIP() << "cannot hold " << idle_count << " connections here";
  }
  ASSERT_TRUE(start_agent());
  struct held {
    int fd;
    int64_t since;  // the last byte the agent will read
    int64_t closed = -1;
  };
  // In batches the listen queue holds, so that no connect waits for a
  // retransmitted SYN and each is accepted right after it is made.
  const int batch = 64;
  std::vector<held> idle;
  for (int i = 0; i < idle_count; ++i) {
    int fd = connect_loopback(port, client_timeout_s);
    ASSERT_GE(fd, 0) << i;
    idle.push_back({fd, now_ms()});
    if (i % batch == batch - 1) {
      ASSERT_TRUE(
          wait_for([&] { return descriptors_of(agent.id()) >= idle_descriptors + i + 1; }, 5000));
    }
  }

  // Over-long heads: the agent reads the first 4096 bytes and no more.
  std::vector<held> oversized;
  for (size_t size : {size_t(10 << 10), size_t(1 << 20)}) {
    int fd = connect_loopback(port, client_timeout_s);
    ASSERT_GE(fd, 0);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string head = "GET /files?" + control_auth(time(nullptr)) +
                       " HTTP/1.1\r\nX-Pad: " + std::string(size, 'p');
    send(fd, head.data(), head.size(), MSG_NOSIGNAL);  // as much as the buffers take
    oversized.push_back({fd, now_ms()});
  }

  std::atomic<int64_t> slow_lasted{-1};
  std::thread slow([&] {
    int fd = connect_loopback(port, client_timeout_s);
    if (fd < 0) return;
    int64_t start = now_ms();
    std::string head = "GET /files?" + control_auth(time(nullptr)) +
                       " HTTP/1.1\r\nX-Slow: " + std::string(100, 's');
    for (size_t i = 0; i < head.size() && now_ms() - start < 30000; ++i) {
      if (peer_closed(fd) || send(fd, &head[i], 1, MSG_NOSIGNAL) != 1) break;
      for (int j = 0; j < 100 && !peer_closed(fd); ++j) usleep(10000);  // a byte a second
    }
    slow_lasted = now_ms() - start;
    close(fd);
  });

  int64_t ms = valid_request_ms();
  EXPECT_GE(ms, 0);
  EXPECT_LT(ms, 2000);
  std::string target = "/files?" + control_auth(time(nullptr));
  std::string exact = "GET " + target + " HTTP/1.1\r\nX-Pad: ";
  exact += std::string(4096 - exact.size() - 4, 'p') + "\r\n\r\n";
  ASSERT_EQ(exact.size(), 4096u);
  int fd = connect_loopback(port, client_timeout_s);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, exact));
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, size_t(n));
  close(fd);
  EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK") << reply;
  EXPECT_EQ(reply.substr(reply.size() - 2), "[]");
  EXPECT_GE(descriptors_of(agent.id()), idle_descriptors + idle_count + 2);

  // Watch every held connection until the agent closes it.
  std::vector<held*> open;
  for (held& h : idle) open.push_back(&h);
  for (held& h : oversized) open.push_back(&h);
  int64_t deadline = now_ms() + 25000;
  while (!open.empty() && now_ms() < deadline) {
    std::vector<pollfd> fds;
    for (held* h : open) fds.push_back({h->fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 20) <= 0) continue;
    int64_t now = now_ms();
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents != 0 && peer_closed(open[i]->fd)) open[i]->closed = now;
    }
    open.erase(std::remove_if(open.begin(), open.end(), [](held* h) { return h->closed >= 0; }),
               open.end());
  }
  slow.join();
  EXPECT_TRUE(open.empty()) << open.size() << " connections still open";
  int64_t shortest = INT64_MAX, longest = 0;
  for (const std::vector<held>* group : {&idle, &oversized}) {
    for (const held& h : *group) {
      if (h.closed < 0) continue;
      shortest = std::min(shortest, h.closed - h.since);
      longest = std::max(longest, h.closed - h.since);
    }
  }
  printf("held connections closed after %" PRId64 " to %" PRId64 " ms; the slow head after %" PRId64
         " ms\n",
         shortest, longest, slow_lasted.load());
  EXPECT_GE(shortest, 20000 - 10);
  EXPECT_LE(longest, 21000 + 500);
  EXPECT_GE(slow_lasted.load(), 20000 - 10);
  EXPECT_LE(slow_lasted.load(), 21000 + 500);
  for (const std::vector<held>* group : {&idle, &oversized}) {
    for (const held& h : *group) close(h.fd);
  }
  EXPECT_TRUE(wait_for([&] { return descriptors_of(agent.id()) == idle_descriptors; }, 2000))
      << descriptors_of(agent.id()) - idle_descriptors << " descriptors more";
  EXPECT_GE(valid_request_ms(), 0);
}

// Every action with its parameters missing, too long or not hex, and bad
// authentication: each gets the answer the API defines, and the agent goes
// on serving.
TEST_F(abused_agent, bad_parameters_get_their_answers) {
  ASSERT_TRUE(start_agent());
  const int64_t now = time(nullptr);
  const std::string auth = control_auth(now);
  const std::string t = "t=" + std::to_string(now);
  const std::string k = auth.substr(auth.find("&k=") + 3);
  std::string upper_k = k;
  for (char& c : upper_k) c = char(toupper(static_cast<unsigned char>(c)));
  const std::string hex40(40, 'a'), nonhex40(40, 'g');
  const std::string link = "tarvo%3A%2F%2FN%3Dx%7CS%3D100%7CH%3D";
  struct row {
    std::string target;  // without authentication unless it starts with "!"
    int status;
    std::string body;
  };
  const std::vector<row> rows = {
      // Authentication.
      {"!/files?" + t, 400, ""},
      {"!/files?k=" + k, 400, ""},
      {"!/files?t=" + std::string(300, '9') + "&k=" + k, 400, ""},
      {"!/files?" + t + "&k=" + k + std::string(31, '0'), 400, ""},    // 63 characters
      {"!/files?" + t + "&k=" + k + std::string(30, '0'), 200, "[]"},  // 62: the first 32 count
      {"!/files?" + t + "&k=" + k.substr(0, 31), 200, ""},
      {"!/files?" + t + "&k=" + std::string(32, 'z'), 200, ""},
      {"!/files?t=abc&k=" + k, 200, ""},
      {"!/files?" + t + "&k=" + upper_k, 200, upper_k == k ? "[]" : ""},
      {"!/files?t=" + std::to_string(now - 3600) + "&k=" + k, 200, ""},
      {"!/files?t=" + std::to_string(now + 3600) + "&k=" + k, 200, ""},
      // "stat", "peer", "pause", "stop": 40 hex characters, at most 119.
      {"/stat?", 400, ""},
      {"/stat?fileid=" + std::string(120, 'a'), 400, ""},
      {"/stat?fileid=" + std::string(41, 'a'), 400, ""},
      {"/stat?fileid=" + nonhex40, 400, ""},
      {"/stat?fileid=" + hex40, 200, "{\"state\": 0}"},
      {"/peer?", 400, ""},
      {"/peer?fileid=" + std::string(120, 'a'), 400, ""},
      {"/peer?fileid=" + std::string(41, 'a'), 400, ""},
      {"/peer?fileid=" + nonhex40, 400, ""},
      {"/peer?fileid=" + hex40, 404, ""},
      {"/pause?", 400, ""},
      {"/pause?fileid=" + std::string(120, 'a'), 400, ""},
      {"/pause?fileid=" + std::string(39, 'a'), 400, ""},
      {"/pause?fileid=" + nonhex40, 400, ""},
      {"/pause?fileid=" + hex40, 200, "{\"ret\": 200}"},
      {"/stop?", 400, ""},
      {"/stop?fileid=" + std::string(120, 'a'), 400, ""},
      {"/stop?fileid=" + std::string(39, 'a'), 400, ""},
      {"/stop?fileid=" + nonhex40, 400, ""},
      // "file": 40 characters, at most 49; not hex names no task.
      {"/file?", 400, ""},
      {"/file?fileid=" + std::string(50, 'a'), 400, ""},
      {"/file?fileid=" + std::string(49, 'a'), 400, ""},
      {"/file?fileid=" + nonhex40, 404, ""},
      {"/file?fileid=" + hex40, 404, ""},
      // "start": url at most 1022, store and mask at most 1498 characters.
      {"/start?store=%2Ftmp%2Fs&mask=%2Ftmp%2Fm", 400, ""},
      {"/start?url=" + link + hex40 + "&mask=%2Ftmp%2Fm", 400, ""},
      {"/start?url=" + link + hex40 + "&store=%2Ftmp%2Fs", 400, ""},
      {"/start?url=" + std::string(1023, 'u') + "&store=s&mask=m", 400, ""},
      {"/start?url=" + link + hex40 + "&store=" + std::string(1499, 's') + "&mask=m", 400, ""},
      {"/start?url=" + link + hex40 + "&store=s&mask=" + std::string(1499, 'm'), 400, ""},
      {"/start?url=" + std::string(1022, 'u') + "&store=s&mask=m", 200, "{\"ret\": 500}"},
      {"/start?url=" + link + nonhex40 + "&store=s&mask=m", 200, "{\"ret\": 500}"},
      // "setting": two integers.
      {"/setting?upspeed=1", 400, ""},
      {"/setting?dlspeed=1", 400, ""},
      {"/setting?upspeed=" + std::string(256, '1') + "&dlspeed=1", 400, ""},
      {"/setting?upspeed=abc&dlspeed=x", 200, "{\"ret\": 200}"},
      // A callback name of 64 characters is not used; one of 63 is.
      {"/speed?callback=" + std::string(64, 'c'), 200, "{\"dlspeed\":0,\"upspeed\":0}"},
      {"/speed?callback=" + std::string(63, 'c'), 200,
       std::string(63, 'c') + "({\"dlspeed\":0,\"upspeed\":0});"},
      {"/nosuch?", 400, ""},
      {"/" + std::string(600, 'a') + "?", 404, ""},  // no action takes so long a path
  };
  for (const row& r : rows) {
    std::string target = r.target[0] == '!' ? r.target.substr(1)
                                            : r.target + (r.target.back() == '?' ? "" : "&") +
                                                  control_auth(time(nullptr));
    http_reply reply = http_exchange(port, "GET", target);
    std::string name = r.target.substr(0, 120);
    EXPECT_EQ(reply.status, r.status) << name;
    EXPECT_EQ(reply.body, r.body) << name;
  }
  // "stats": the ids come in a form body.
  std::string stats = "/stats?" + control_auth(time(nullptr));
  EXPECT_EQ(http_exchange(port, "POST", stats, "", "").status, 400);
  EXPECT_EQ(http_exchange(port, "POST", stats, "", "id=" + hex40).status, 400);
  EXPECT_EQ(
      http_exchange(port, "POST", stats, "", "ids=" + nonhex40 + "," + std::string(100000, 'x'))
          .body,
      "{\"" + nonhex40 + "\":{\"state\":0}}");
  // A form body over 1 MiB is not read: the connection closes unanswered.
  EXPECT_EQ(http_exchange(port, "POST", stats, "", "ids=" + std::string(2 << 20, 'a')).status, 0);
  EXPECT_TRUE(agent.running());
  EXPECT_GE(valid_request_ms(), 0);
  EXPECT_TRUE(wait_for([&] { return descriptors_of(agent.id()) == idle_descriptors; }, 2000));
}
