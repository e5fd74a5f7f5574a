#include "tests/fuzz/fuzz_driver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerRunDriver(int* argc, char*** argv,
                                   int (*cb)(const uint8_t* data, size_t size));

namespace {
int saved_argc = 0;
char** saved_argv = nullptr;
eventlooper* running = nullptr;

void set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}
}  // namespace

namespace {
// The loop's clock is read only when it turns. Between two inputs the engine
// may work for seconds (a leak check over the whole heap), and a timer armed
// early in the next input would count from that stale time and expire at
// once: the clock is brought up to date first, as a running loop has it.
int run_one_input(const uint8_t* data, size_t size) {
  uv_update_time(running->get_loop());
  return LLVMFuzzerTestOneInput(data, size);
}
}  // namespace

void fuzz_enter(eventlooper* looper) {
  running = looper;
  int rc = LLVMFuzzerRunDriver(&saved_argc, &saved_argv, run_one_input);
  fflush(nullptr);
  _exit(rc);
}

eventlooper* fuzz_looper_now() { return running; }

void fuzz_fail(const char* what) {
  fprintf(stderr, "fuzz check failed: %s\n", what);
  abort();
}

void fuzz_run_until(const std::function<bool()>& done, int max_ms, const char* what) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  uv_loop_t* loop = running->get_loop();
  // Only a loop that also turned max_ms times (each turn waits at most 1 ms)
  // is hung: a process the machine did not run for a while is not.
  int turns = 0;
  while (!done()) {
    ++turns;
    if (uv_run(loop, UV_RUN_NOWAIT) == 0 && done()) return;
    if (std::chrono::steady_clock::now() > until && turns > max_ms) {
      fprintf(stderr, "fuzz hang: %s did not settle within %d ms\n", what, max_ms);
      abort();
    }
    // Give the kernel and the thread pool a moment without spinning hard.
    int fd = uv_backend_fd(loop);
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 1);
  }
}

void fuzz_settle(const std::function<bool()>& done, int quiet_ms, int max_ms, const char* what) {
  auto start = std::chrono::steady_clock::now();
  auto until = start + std::chrono::milliseconds(max_ms);
  uv_loop_t* loop = running->get_loop();
  auto quiet_since = start;
  int turns = 0;
  for (;;) {
    ++turns;
    uv_run(loop, UV_RUN_NOWAIT);
    if (done && done()) return;
    auto now = std::chrono::steady_clock::now();
    if (now > until && turns > max_ms) {
      fprintf(stderr, "fuzz hang: %s did not settle within %d ms\n", what, max_ms);
      abort();
    }
    pollfd p{uv_backend_fd(loop), POLLIN, 0};
    if (poll(&p, 1, 1) > 0) {
      quiet_since = std::chrono::steady_clock::now();
    } else if (now - quiet_since >= std::chrono::milliseconds(quiet_ms)) {
      return;
    }
  }
}

fuzz_client::~fuzz_client() { close(); }

bool fuzz_client::connect_to(uint16_t port) {
  // Non-blocking from the start: the engine's time-out alarm must not be able
  // to interrupt the connect, and a short shortage of ports (or a signal)
  // is waited out; only a loopback that stays unreachable fails the input.
  for (int attempt = 0; attempt < 50; ++attempt) {
    close();
    fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
      fprintf(stderr, "fuzz client: socket: %s\n", strerror(errno));
      return false;
    }
    set_nonblocking(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int n;
      do {
        n = poll(&p, 1, 1000);
      } while (n < 0 && errno == EINTR);
      socklen_t len = sizeof err;
      if (n <= 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = ETIMEDOUT;
    }
    if (err == 0) {
      out.clear();
      out_at = 0;
      in.clear();
      done = false;
      shut_pending = false;
      return true;
    }
    fprintf(stderr, "fuzz client: connect to port %u: %s\n", port, strerror(err));
    usleep(5000);
  }
  return false;
}

void fuzz_client::send_all(const std::string& bytes, bool shut_after) {
  out = bytes;
  out_at = 0;
  shut_pending = shut_after;
  pump();
}

bool fuzz_client::pump() {
  if (fd < 0) return true;
  while (out_at < out.size()) {
    ssize_t n = ::send(fd, out.data() + out_at, out.size() - out_at, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN)) break;
      out_at = out.size();  // the peer is gone: nothing more goes out
      break;
    }
    out_at += static_cast<size_t>(n);
  }
  if (out_at >= out.size() && shut_pending) {
    shutdown(fd, SHUT_WR);
    shut_pending = false;
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      in.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN)) done = true;
    break;
  }
  return done;
}

void fuzz_client::close() {
  // Reset rather than linger: tens of thousands of exchanges must not use up
  // the loopback ports in TIME_WAIT.
  if (fd >= 0) {
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
  }
  fd = -1;
}

fuzz_listener::~fuzz_listener() {
  if (fd >= 0) ::close(fd);
}

bool fuzz_listener::open() {
  fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  if (listen(fd, 64) != 0) return false;
  socklen_t n = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &n);
  bound_port = ntohs(addr.sin_port);
  set_nonblocking(fd);
  return true;
}

int fuzz_listener::accept_one() {
  int c = ::accept(fd, nullptr, nullptr);
  if (c >= 0) set_nonblocking(c);
  return c;
}

bool fuzz_write_all(int fd, const char* bytes, size_t len) {
  size_t at = 0;
  while (at < len) {
    ssize_t n = ::send(fd, bytes + at, len - at, MSG_NOSIGNAL);
    if (n > 0) {
      at += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 100);
      continue;
    }
    return false;
  }
  return true;
}

int main(int argc, char** argv) {
  saved_argc = argc;
  saved_argv = argv;
  // As the agent's own main does: a peer that closed its end is a write
  // error to handle, not a signal that ends the process.
  signal(SIGPIPE, SIG_IGN);
  eventlooper* looper = fuzz_make_looper();
  looper->run();
  // Reached only when the looper's on_init failed before the engine started.
  fprintf(stderr, "fuzz target could not start\n");
  return 1;
}
