// HTTP client requests and the request pool against a scripted loopback
// server: what goes out on the wire, how each kind of answer is reported,
// and that a callback may end the request it is told about.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/eventlooper.h"
#include "common/httprequest.h"
#include "common/platform.h"
#include "common/url.h"

namespace {

// Serves two roles: how long each poll in the server waits before stop and the deadline are
// checked again, and the sleep between two pieces of one reply.
constexpr int poll_ms = 20;
// Bounds the helper thread's life even when stop is never set, so a client that holds its
// connection open cannot keep run() going forever.
constexpr int server_life_ms = 20000;
// When this fires, the looper sets timed_out and quits. A hung exchange therefore shows up as a
// failed expectation instead of a hung test binary.
constexpr int watchdog_ms = 10000;

// One canned answer: its pieces go out with a short pause in between (so a
// piece boundary is a read boundary for the client), then the connection is
// closed or kept.
struct canned_reply {
  // Each piece goes out in its own send call. An empty piece sends nothing, so {""} with
  // close_after answers a request by closing the connection.
  std::vector<std::string> pieces;
  // True makes serve() return after this reply, and run() then closes the connection. False keeps
  // the connection open for the next request, which the pool tests need.
  bool close_after;
};

// A blocking listener on a helper thread. It serves one connection at a
// time: every complete request (head plus Content-Length body) is recorded
// and answered with the next canned reply; with no reply left it only
// listens. It stops by itself after server_life_ms.
class script_server {
 public:
  // With want_port 0 the kernel picks the port. If bind or listen fails, fd is left at -1 and no
  // thread starts; ok() reports this, and the port 80 test relies on it to skip.
  explicit script_server(std::vector<canned_reply> script, uint16_t want_port = 0)
      : replies(std::move(script)) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // SO_REUSEADDR lets a fixed port such as 80 be bound again soon after an earlier listener on
    // it was closed.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(want_port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    socklen_t len = sizeof addr;
    // Reads back the port the kernel chose when want_port was 0.
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    bound_port = ntohs(addr.sin_port);
    // The thread starts only after fd and bound_port are set, because run() polls fd from the
    // first moment.
    worker = std::thread([this] { run(); });
  }
  // Stop is seen within about one poll_ms, plus any sleeps of a reply still being sent. The
  // listening fd is closed only after the join, so run() never polls a closed descriptor.
  ~script_server() {
    stop = true;
    if (worker.joinable()) worker.join();
    if (fd >= 0) ::close(fd);
  }

  bool ok() const { return fd >= 0; }
  uint16_t port() const { return bound_port; }
  // The pool test reads this to show reuse: two requests over one accepted connection.
  int accepts() const { return accepted.load(); }
  // Counted only while serve() reads, when recv returns 0 (the client closed) or fails. A
  // connection ended by close_after is not counted.
  int client_closes() const { return closes.load(); }
  // Returns a copy taken under the lock, because the helper thread may still be appending.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> g(lock);
    return received;
  }

 private:
  // Returns the length of the first complete request at the front of buf, or 0 if it is not all
  // there yet. Example: a head ending at offset 40 with "Content-Length: 14" needs 40+4+14 = 58
  // bytes. The header is found only by this exact spelling, and only before the blank line; 16 is
  // the length of "Content-Length: ".
  static size_t complete_request(const std::string& buf) {
    size_t head = buf.find("\r\n\r\n");
    if (head == std::string::npos) return 0;
    size_t total = head + 4;
    size_t cl = buf.find("Content-Length: ");
    if (cl != std::string::npos && cl < head) total += strtoul(buf.c_str() + cl + 16, nullptr, 10);
    return buf.size() >= total ? total : 0;
  }

  // Any poll event counts, hang-up included. In that case the following recv returns 0, which
  // serve() counts as a close.
  bool wait_readable(int what_fd) {
    pollfd p{what_fd, POLLIN, 0};
    return poll(&p, 1, poll_ms) > 0;
  }

  // The inner loop splits requests off buf one by one. Two requests that arrive in one read are
  // both recorded and answered in order.
  void serve(int conn) {
    std::string buf;
    char chunk[4096];
    while (!stop && now_ms() < deadline) {
      if (!wait_readable(conn)) continue;
      ssize_t n = recv(conn, chunk, sizeof chunk, 0);
      if (n <= 0) {
        ++closes;
        return;
      }
      buf.append(chunk, static_cast<size_t>(n));
      // buf.erase below keeps any bytes of the next request, so the loop can find it on the next
      // pass or after more arrives.
      while (size_t len = complete_request(buf)) {
        {
          std::lock_guard<std::mutex> g(lock);
          received.push_back(buf.substr(0, len));
        }
        buf.erase(0, len);
        // With no reply left, the request is still recorded but never answered and the connection
        // stays open. This is what makes the silent-server test reach its receive timeout.
        if (next_reply >= replies.size()) continue;
        const canned_reply& r = replies[next_reply++];
        for (size_t i = 0; i < r.pieces.size(); ++i) {
          // The pause before every piece after the first gives the client time to read the earlier
          // piece by itself.
          if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
          // MSG_NOSIGNAL keeps a send to a client that has already gone from raising SIGPIPE in
          // the test process. The send result is not checked.
          send(conn, r.pieces[i].data(), r.pieces[i].size(), MSG_NOSIGNAL);
        }
        // Returning makes run() close the connection, even if buf still holds unread bytes.
        if (r.close_after) return;
      }
    }
  }

  // Serves one connection at a time. A second client waits in the accept queue until serve()
  // returns.
  void run() {
    deadline = now_ms() + server_life_ms;
    while (!stop && now_ms() < deadline) {
      if (!wait_readable(fd)) continue;
      // A failed accept is simply retried on the next readable poll.
      int conn = accept(fd, nullptr, nullptr);
      if (conn < 0) continue;
      ++accepted;
      serve(conn);
      ::close(conn);
    }
  }

  std::vector<canned_reply> replies;
  // Used only on the helper thread, so it needs neither a lock nor an atomic.
  size_t next_reply = 0;
  int fd = -1;
  uint16_t bound_port = 0;
  // Written once at the start of run(), and read by run() and serve() on the same thread.
  int64_t deadline = 0;
  std::thread worker;
  // Atomic because the destructor sets it on the test thread while the helper thread reads it.
  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0};
  std::atomic<int> closes{0};
  // Guards received only. The test thread reads it through requests() while serve() appends to it.
  std::mutex lock;
  std::vector<std::string> received;
};

// A port on which nothing listens.
uint16_t closed_port() {
  // Binding to port 0 makes the kernel pick an unused port. Closing without listen leaves nothing
  // on it, so connects to it are refused.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  return ntohs(addr.sin_port);
}

// Runs the loop on the test thread until quit() or the watchdog. teardown
// runs on the loop before it closes and must free every request.
class test_looper : public eventlooper {
 public:
  // Separate ids let on_timer route each timer. The watchdog is one-shot, the tests arm poll as
  // repeating, and later as one-shot.
  enum : unsigned { watchdog_id = 1, poll_id = 2, later_id = 3 };

  // The watchdog is armed before setup runs, so even a setup that never quits ends within
  // watchdog_ms.
  bool on_init() override {
    set_timer(watchdog_id, watchdog_ms, false);
    if (setup) setup();
    return true;
  }
  void on_uninit() override {
    if (teardown) teardown();
  }
  // A poll or later timer whose function is unset does nothing.
  void on_timer(unsigned id) override {
    if (id == watchdog_id) {
      timed_out = true;
      quit();
    } else if (id == poll_id && poll) {
      poll();
    } else if (id == later_id && later) {
      later();
    }
  }
  // uv_stop makes uv_run return once the current loop iteration ends. Callbacks already due in
  // that iteration may still run.
  void quit() { uv_stop(get_loop()); }

  std::function<void()> setup, teardown, poll, later;
  bool timed_out = false;
};

// Records what a request reports and collects its body in small pieces.
struct recorder : http_callback {
  explicit recorder(test_looper* l) : looper(l) {}

  // Each report is recorded. The status code is read only on 2, the head report. With a hook set,
  // the hook decides both the return value and whether to quit. Without one, the loop quits on 0
  // (failed), on 3 (finished), and at a head whose status is neither 200 nor 206. The test rows
  // expect no further report after such a head.
  bool on_http_status(http_request* req, int what) override {
    whats.push_back(what);
    if (what == 2) code = req->status_code();
    if (hook) return hook(req, what);
    // Returning true tells the request to go on. The take-over test returns false at the head
    // instead.
    bool other_code = what == 2 && code != 200 && code != 206;
    if (what == 0 || what == 3 || other_code) looper->quit();
    return true;
  }
  // Lends the request buf, capped at chunk. A small chunk forces the body to arrive in many reads:
  // 170 bytes in the pause test, 2 in the delete test.
  void on_body_readalloc(int suggested, uv_buf_t& out) override {
    int n = suggested < chunk ? suggested : chunk;
    out = uv_buf_init(buf, static_cast<unsigned>(n));
  }
  // Appends the len bytes just read into buf. body_hook may pause or even delete the request
  // before this returns.
  bool on_body_read(int len) override {
    body.append(buf, static_cast<size_t>(len));
    return body_hook ? body_hook() : true;
  }

  test_looper* looper;
  std::vector<int> whats;
  // Stays -2 when no head was reported. status_code itself gives -1 for a status line it cannot
  // parse.
  int code = -2;
  std::string body;
  char buf[4096];
  // Must not exceed sizeof buf, since on_body_readalloc lends buf with this length.
  int chunk = sizeof buf;
  std::function<bool(http_request*, int)> hook;
  std::function<bool()> body_hook;
};

// The default path is the one the head tests expect in the request line.
std::string local_url(uint16_t port, const std::string& path = "/file?id=1") {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

// Everything a test needs is copied here, because the looper and recorder live only inside
// run_get.
struct exchange_result {
  std::vector<int> whats;
  int code = -2;
  std::string body;
  bool timed_out = false;
  int64_t elapsed_ms = 0;
};

// One GET of `url` with its own looper; `configure` runs before get().
exchange_result run_get(const std::string& url, int64_t start, int64_t len,
                        const std::function<void(http_request&)>& configure = nullptr) {
  // Each call has its own looper. The request is created in setup, on the loop, and deleted in
  // teardown before the loop closes.
  test_looper looper;
  recorder rec(&looper);
  http_request* req = nullptr;
  exchange_result out;
  int64_t began = now_ms();
  looper.setup = [&] {
    req = new http_request(&looper);
    if (configure) configure(*req);
    req->set_callback(&rec);
    // start is not tried when get fails. Either failure quits at once and leaves whats empty.
    if (!req->get(url.c_str(), start, len) || !req->start()) looper.quit();
  };
  looper.teardown = [&] { delete req; };
  looper.run();
  out.whats = rec.whats;
  out.code = rec.code;
  out.body = rec.body;
  out.timed_out = looper.timed_out;
  // Includes loop setup and teardown, so the timeout tests compare it with some slack.
  out.elapsed_ms = now_ms() - began;
  return out;
}

// Closing after the answer makes an exchange end with a single report of 3. That is what the head
// tests expect.
const canned_reply empty_ok = {{"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"}, true};

// ---------------------------------------------------------------------------

TEST(parse_url, splits_scheme_host_port_and_path) {
  struct row {
    const char* url;
    bool ok;
    const char* host;
    int port;
    const char* path;
  };
  // These rows show the following. A missing scheme defaults to http. The scheme must be lower
  // case, and "httpca" is accepted. Ports 0, 65536, empty or non-numeric are refused. A query
  // without a slash gets "/" in front. A colon inside the query is not taken as a port. A space or
  // CR/LF in the path is refused.
  const row rows[] = {
      {"http://example.com/a/b?c=1", true, "example.com", 80, "/a/b?c=1"},
      {"https://example.com", true, "example.com", 443, "/"},
      {"httpca://h:81/x", true, "h", 81, "/x"},
      {"example.com:8080/x", true, "example.com", 8080, "/x"},
      {"example.com", true, "example.com", 80, "/"},
      {"http://h:5000", true, "h", 5000, "/"},
      {"http://h?x=1", true, "h", 80, "/?x=1"},
      {"http://h/?t=12:30", true, "h", 80, "/?t=12:30"},
      {"ftp://example.com/x", false, "", 0, ""},
      {"HTTP://example.com/", false, "", 0, ""},
      {"http://:80/x", false, "", 0, ""},
      {"http:///x", false, "", 0, ""},
      {"http://h:/x", false, "", 0, ""},
      {"http://h:0/x", false, "", 0, ""},
      {"http://h:65536/x", false, "", 0, ""},
      {"http://h:8a/x", false, "", 0, ""},
      {"http://h/a b", false, "", 0, ""},
      {"http://h/a\r\nX-Injected: 1", false, "", 0, ""},
  };
  // Outputs start as "?" so a call that succeeds without writing them would not match.
  for (const row& r : rows) {
    char host[64] = "?";
    char path[256] = "?";
    int port = -1;
    bool ok = parse_url(r.url, static_cast<int>(strlen(r.url)), host, sizeof host, &port, path,
                        sizeof path);
    EXPECT_EQ(ok, r.ok) << r.url;
    // Outputs are compared only when both expected and actual results are success; a mismatch in
    // the result is already reported above.
    if (!ok || !r.ok) continue;
    EXPECT_STREQ(host, r.host) << r.url;
    EXPECT_EQ(port, r.port) << r.url;
    EXPECT_STREQ(path, r.path) << r.url;
  }
}

TEST(parse_url, honours_length_and_buffer_limits) {
  char host[8];
  char path[8];
  int port = 0;
  const char* url = "http://h/abcdef";
  ASSERT_TRUE(parse_url(url, 10, host, sizeof host, &port, path, sizeof path));
  EXPECT_STREQ(path, "/a");

  // The host must be shorter than its buffer, and so must the path.
  EXPECT_TRUE(parse_url("http://1234567/", 15, host, sizeof host, &port, path, sizeof path));
  // Eight host characters plus the terminator need nine bytes, one more than host holds. The
  // seven-character host above fits.
  EXPECT_FALSE(parse_url("http://12345678/", 16, host, sizeof host, &port, path, sizeof path));
  EXPECT_TRUE(parse_url("http://h/234567", 15, host, sizeof host, &port, path, sizeof path));
  // "/2345678" is eight characters and does not fit in 8 bytes with its terminator. "/234567"
  // does.
  EXPECT_FALSE(parse_url("http://h/2345678", 16, host, sizeof host, &port, path, sizeof path));

  // Absent outputs are skipped, and so are their limits.
  EXPECT_TRUE(parse_url("http://h:99/2345678", 19, nullptr, 0, &port, nullptr, 0));
  EXPECT_EQ(port, 99);
}

// ---------------------------------------------------------------------------

TEST(http_request_head, writes_request_line_host_range_and_connection) {
  struct row {
    const char* name;
    int64_t start, len;
    int version;
    bool keep_alive;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // Range ends at start+len-1, so 100 and 100 give 100-199. Length 0 leaves the end open, and
  // start 0 with length 0 sends no Range at all. The large start needs more than 32 bits. Version
  // 100 sends Connection only for keep-alive; version 101 sends "close" only without keep-alive.
  const row rows[] = {
      {"ranged", 100, 100, 100, false, {"Range: bytes=100-199\r\n"}, {"Connection:"}},
      {"open range", 100, 0, 100, false, {"Range: bytes=100-\r\n"}, {}},
      {"no range", 0, 0, 100, false, {}, {"Range:", "Connection:"}},
      {"large range", 5000000000LL, 1, 100, false, {"Range: bytes=5000000000-5000000000\r\n"}, {}},
      {"1.0 keep-alive", 0, 0, 100, true, {"Connection: Keep-Alive\r\n"}, {}},
      {"1.1 close", 0, 0, 101, false, {"GET /file?id=1 HTTP/1.1\r\n", "Connection: close\r\n"}, {}},
      {"1.1 keep-alive", 0, 0, 101, true, {}, {"Connection:"}},
  };
  for (const row& r : rows) {
    // A fresh server per row means each row's request is the only one it records.
    script_server server({empty_ok});
    ASSERT_TRUE(server.ok());
    exchange_result res = run_get(local_url(server.port()), r.start, r.len, [&](http_request& q) {
      q.version = r.version;
      q.keep_alive = r.keep_alive;
    });
    EXPECT_EQ(res.whats, std::vector<int>{3}) << r.name;
    std::vector<std::string> seen = server.requests();
    ASSERT_EQ(seen.size(), 1u) << r.name;
    const std::string& text = seen[0];
    std::string host_line = "\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
    // The request line is checked here only for 1.0 rows; the 1.1 row lists its own line in
    // present.
    if (r.version == 100) {
      EXPECT_EQ(text.rfind("GET /file?id=1 HTTP/1.0\r\n", 0), 0u) << r.name;
    }
    EXPECT_NE(text.find(host_line), std::string::npos) << r.name << text;
    for (const std::string& p : r.present) {
      EXPECT_NE(text.find(p), std::string::npos) << r.name << text;
    }
    for (const std::string& a : r.absent) {
      EXPECT_EQ(text.find(a), std::string::npos) << r.name << text;
    }
    // The head must end with the blank line and carry nothing after it, since a GET has no body.
    EXPECT_EQ(text.size() - text.find("\r\n\r\n"), 4u) << r.name;
  }
}

TEST(http_request_head, port_80_host_line_has_no_port) {
  // Binding port 80 needs privileges. Without them ok() is false and the test is skipped.
  script_server server({empty_ok}, 80);
  if (!server.ok()) GTEST_SKIP() << "port 80 not available here";
  exchange_result res = run_get("http://127.0.0.1/x", 0, 0);
  EXPECT_EQ(res.whats, std::vector<int>{3});
  std::vector<std::string> seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The whole request is compared: for port 80 the Host line has no port, and by default there is
  // no Range, no Connection and no other header.
  EXPECT_EQ(seen[0], "GET /x HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
}

TEST(http_request_head, set_header_replaces_in_place_and_only_before_start) {
  script_server server({empty_ok});
  ASSERT_TRUE(server.ok());
  bool late_accepted = true;
  test_looper looper;
  recorder rec(&looper);
  http_request* req = nullptr;
  looper.setup = [&] {
    req = new http_request(&looper);
    ASSERT_TRUE(req->get(local_url(server.port()).c_str(), 0, 0));
    req->set_header("User-Agent", "first");
    req->set_header_int("X-Count", 7);
    // The longer value takes the first value's place, before X-Count, as the expected request
    // shows.
    req->set_header("User-Agent", "a-longer-value");
    req->set_callback(&rec);
    ASSERT_TRUE(req->start());
    // After start this returns false, and the request on the wire has no X-Late.
    late_accepted = req->set_header("X-Late", "1");
  };
  looper.teardown = [&] { delete req; };
  looper.run();
  EXPECT_FALSE(late_accepted);
  std::vector<std::string> seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "GET /file?id=1 HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                         "\r\nUser-Agent: a-longer-value\r\nX-Count: 7\r\n\r\n");
}

TEST(http_request_head, get_rejects_bad_arguments_without_changing_state) {
  test_looper looper;
  looper.setup = [&] {
    // On the stack inside setup, it is destroyed before the loop closes. It is never started.
    http_request req(&looper);
    EXPECT_FALSE(req.get("http://127.0.0.1/x", -1, 0));
    EXPECT_FALSE(req.get("http://127.0.0.1/x", 0, -5));
    EXPECT_FALSE(req.get("ftp://127.0.0.1/x", 0, 0));
    // A host of 63 characters is refused.
    EXPECT_FALSE(req.get(("http://" + std::string(63, 'h') + "/").c_str(), 0, 0));
    // start is refused while no get has succeeded; the refusals above leave the request in
    // http_new.
    EXPECT_FALSE(req.start());
    EXPECT_EQ(req.state(), http_new);
    ASSERT_TRUE(req.get("http://127.0.0.1/x", 0, 0));
    EXPECT_EQ(req.state(), http_built);
    // A second get on a built request is refused.
    EXPECT_FALSE(req.get("http://127.0.0.1/x", 0, 0));  // already built
    looper.quit();
  };
  looper.run();
}

TEST(http_request_post, sends_the_head_then_the_body) {
  script_server server({{{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, false}});
  ASSERT_TRUE(server.ok());
  const std::string body = "<x>payload</x>";
  test_looper looper;
  recorder rec(&looper);
  http_request* req = nullptr;
  looper.setup = [&] {
    req = new http_request(&looper);
    ASSERT_TRUE(req->post(local_url(server.port(), "/ctl").c_str(), body.data(),
                          static_cast<int>(body.size())));
    // The expected request carries exactly one Content-Length, the one set here.
    req->set_header_int("Content-Length", static_cast<int>(body.size()));
    req->set_callback(&rec);
    ASSERT_TRUE(req->start());
  };
  looper.teardown = [&] { delete req; };
  looper.run();
  // The reply keeps the connection open, so 3 comes from reading the two body bytes Content-Length
  // announces, not from a close.
  EXPECT_EQ(rec.whats, (std::vector<int>{2, 3}));
  EXPECT_EQ(rec.body, "ok");
  std::vector<std::string> seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "POST /ctl HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                         "\r\nContent-Length: 14\r\n\r\n" + body);
}

// ---------------------------------------------------------------------------

TEST(http_request_response, reports_each_kind_of_answer) {
  std::string long_head = "HTTP/1.1 200 OK\r\nX-Pad: ";
  // A 2047-byte head without the blank line. Its row expects failure (0).
  std::string pad_to_2047 = long_head + std::string(2047 - long_head.size(), 'p');
  std::string exact_head = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Pad: ";
  // Padded so the head, blank line included, is exactly 2047 bytes. Its row expects success (3).
  exact_head += std::string(2047 - exact_head.size() - 4, 'p') + "\r\n\r\n";
  struct row {
    const char* name;
    canned_reply reply;
    std::vector<int> whats;
    int code;
    std::string body;
  };
  // These rows show the following. A zero-length body finishes (3) without a head report, so code
  // stays -2. A length that does not parse means reading until close. 404 and 302 end after the
  // head report. A close before the announced length fails (0). Bytes past the length are dropped.
  // A close with no answer, or an unfinished head of 2047 bytes, fails.
  const row rows[] = {
      {"length 0", {{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, false}, {3}, -2, ""},
      {"length 0 ranged", {{"HTTP/1.1 206 Partial Content\r\nContent-Length: 0\r\n\r\n"}, false},
       {3}, -2, ""},
      {"with length", {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, false}, {2, 3}, 200,
       "hello"},
      {"head split, body later",
       {{"HTTP/1.0 206 Partial", " Content\r\ncontent-length:   11\r\n\r\nhel", "lo world"}, false},
       {2, 3}, 206, "hello world"},
      {"until close", {{"HTTP/1.0 200 OK\r\n\r\nhello ", "world"}, true}, {2, 3}, 200,
       "hello world"},
      {"length not a number", {{"HTTP/1.0 200 OK\r\nContent-Length: 1x\r\n\r\nabc"}, true}, {2, 3},
       200, "abc"},
      {"not found", {{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}, false}, {2}, 404, ""},
      {"redirect", {{"HTTP/1.1 302 Found\r\nLocation: /y\r\n\r\n"}, false}, {2}, 302, ""},
      {"length longer than body", {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello"}, true},
       {2, 0}, 200, "hello"},
      {"close mid-body",
       {{"HTTP/1.1 206 Partial Content\r\nContent-Length: 100\r\n\r\n0123456789", "abc"}, true},
       {2, 0}, 206, "0123456789abc"},
      {"body longer than length",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", "MORE"}, false}, {2, 3}, 200,
       "hello"},
      {"body longer than length, after the head",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "helloEXTRA"}, false}, {2, 3}, 200,
       "hello"},
      {"closed before any answer", {{""}, true}, {0}, -2, ""},
      {"head of 2047 bytes without end", {{pad_to_2047}, false}, {0}, -2, ""},
      {"head of exactly 2047 bytes", {{exact_head}, false}, {3}, -2, ""},
  };
  for (const row& r : rows) {
    script_server server({r.reply});
    ASSERT_TRUE(server.ok());
    exchange_result res = run_get(local_url(server.port()), 0, 0);
    // Each row must end by its own report, not by the watchdog.
    EXPECT_FALSE(res.timed_out) << r.name;
    EXPECT_EQ(res.whats, r.whats) << r.name;
    EXPECT_EQ(res.code, r.code) << r.name;
    EXPECT_EQ(res.body, r.body) << r.name;
  }
}

TEST(http_request_response, status_code_needs_http_1x_and_three_digits) {
  struct row {
    const char* line;
    int code;
  };
  // The code is -1 unless the line starts with "HTTP/1." followed by exactly three digits and the
  // line is not too long. Lower case "http" and other protocols give -1 too.
  const row rows[] = {
      {"HTTP/1.1 404 Not Found", 404},
      {"HTTP/1.0 200", 200},
      {"HTTP/2.0 200 OK", -1},
      {"HTTP/1.1 20 OK", -1},
      {"HTTP/1.1 2000 OK", -1},
      {"HTTP/1.1 2x0 OK", -1},
      {"ICY 200 OK", -1},
      {"http/1.1 200 OK", -1},
      {"HTTP/1.1 200 OK and a reason phrase far too long for a status line", -1},
  };
  for (const row& r : rows) {
    std::string reply = std::string(r.line) + "\r\nContent-Length: 3\r\n\r\nabc";
    script_server server({{{reply}, true}});
    ASSERT_TRUE(server.ok());
    exchange_result res = run_get(local_url(server.port()), 0, 0);
    ASSERT_FALSE(res.whats.empty()) << r.line;
    // The head is reported even when its status line does not parse; only status_code shows the
    // difference.
    EXPECT_EQ(res.whats[0], 2) << r.line;
    EXPECT_EQ(res.code, r.code) << r.line;
  }
}

TEST(http_request_response, headers_are_read_case_insensitively_from_the_head_only) {
  // "X-Body: no\r\n" lies after the blank line, so it is body, not head. It is exactly the 12
  // bytes Content-Length announces.
  script_server server({{{"HTTP/1.1 200 OK\r\nX-Id: abc  \r\ncontent-LENGTH: 12\r\n\r\n"
                          "X-Body: no\r\n"},
                         false}});
  ASSERT_TRUE(server.ok());
  test_looper looper;
  recorder rec(&looper);
  http_request* req = nullptr;
  char id[16] = "";
  char small[3] = "";
  char body_header[16] = "";
  bool small_ok = true, body_ok = true;
  int64_t length = 0;
  rec.hook = [&](http_request* r, int what) {
    if (what == 2) {
      // The lower-case name still matches "X-Id". The value keeps its trailing spaces, "abc  ".
      r->get_header("x-id", id, sizeof id, nullptr);
      // "abc  " needs 6 bytes but small holds 3, so the call returns false and writes the default
      // "d".
      small_ok = r->get_header("X-Id", small, sizeof small, "d");
      // A header that appears only in the body is not found: false, with the default written.
      body_ok = r->get_header("X-Body", body_header, sizeof body_header, "none");
      // The mixed-case name content-LENGTH is still read as the length.
      length = r->content_length();
    }
    // With a hook set, the recorder leaves quitting to the hook; this one quits on the finished
    // report.
    if (what != 2) looper.quit();
    return true;
  };
  looper.setup = [&] {
    req = new http_request(&looper);
    req->get(local_url(server.port()).c_str(), 0, 0);
    req->set_callback(&rec);
    req->start();
  };
  looper.teardown = [&] { delete req; };
  looper.run();
  EXPECT_EQ(rec.whats, (std::vector<int>{2, 3}));
  EXPECT_STREQ(id, "abc  ");
  EXPECT_FALSE(small_ok);
  EXPECT_STREQ(small, "d");
  EXPECT_FALSE(body_ok);
  EXPECT_STREQ(body_header, "none");
  EXPECT_EQ(length, 12);
}

TEST(http_request_response, resolves_a_host_name) {
  script_server server({empty_ok});
  ASSERT_TRUE(server.ok());
  // The Host line keeps the name from the URL, not the address it resolved to.
  exchange_result res = run_get("http://localhost:" + std::to_string(server.port()) + "/", 0, 0);
  EXPECT_EQ(res.whats, std::vector<int>{3});
  std::vector<std::string> seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find("\r\nHost: localhost:"), std::string::npos);
}

TEST(http_request_failure, refused_connects_end_in_failure_after_three_attempts) {
  set_log_capture(true);
  take_log_capture();
  // Every connect to this port is refused. The only report expected is one failure, after the
  // retries.
  exchange_result res = run_get(local_url(closed_port()), 0, 0);
  EXPECT_FALSE(res.timed_out);
  EXPECT_EQ(res.whats, std::vector<int>{0});
  // Refused connects fail fast, so all attempts together stay well under 5 s.
  EXPECT_LT(res.elapsed_ms, 5000);
  EXPECT_TRUE(log_capture_contains("connect failed:"));
}

// A listener whose accept queue is full drops further SYNs, so a connect to
// it neither succeeds nor fails: each attempt ends at the connect timeout.
TEST(http_request_failure, unanswered_connects_end_in_failure_after_three_timeouts) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  // The listener never accepts. These two non-blocking connects sit in its queue.
  for (int i = 0; i < 2; ++i) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(c);
  }
  // 50 ms lets the filler handshakes finish before the request connects.
  sleep_us(50000);
  constexpr int timeout_ms = 300;
  exchange_result res = run_get(local_url(ntohs(addr.sin_port)), 0, 0,
                                [](http_request& q) { q.connect_timeout = timeout_ms; });
  for (int c : fillers) ::close(c);
  ::close(listener);
  EXPECT_FALSE(res.timed_out);
  EXPECT_EQ(res.whats, std::vector<int>{0});
  // Three timeouts of 300 ms make 900 ms. 50 ms of slack below and 1 s above allow for timer
  // jitter.
  EXPECT_GE(res.elapsed_ms, 3 * timeout_ms - 50);
  EXPECT_LT(res.elapsed_ms, 3 * timeout_ms + 1000);
}

TEST(http_request_failure, silent_server_fails_at_the_receive_timeout) {
  // With no replies, the server accepts and records the request but never answers.
  script_server server({});
  ASSERT_TRUE(server.ok());
  exchange_result res =
      run_get(local_url(server.port()), 0, 0, [](http_request& q) { q.recv_timeout = 1000; });
  EXPECT_FALSE(res.timed_out);
  EXPECT_EQ(res.whats, std::vector<int>{0});
  // The receive timeout is 1000 ms, allowing 100 ms of slack below it.
  EXPECT_GE(res.elapsed_ms, 900);
}

// ---------------------------------------------------------------------------

TEST(http_request_body, pause_and_resume_keep_the_body_whole_and_in_order) {
  std::string body;
  // A repeating a–z pattern, so a piece delivered out of order or twice would make the body
  // differ.
  for (int i = 0; i < 3000; ++i) body += static_cast<char>('a' + i % 26);
  // Part of the body travels with the head, the rest later.
  script_server server({{{"HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n" + body.substr(0, 1000),
                          body.substr(1000)},
                         false}});
  ASSERT_TRUE(server.ok());
  test_looper looper;
  recorder rec(&looper);
  // A 170-byte chunk splits the 3000-byte body into about 18 reads, each followed by a pause.
  rec.chunk = 170;
  http_request* req = nullptr;
  int pauses = 0;
  // Pausing at the head means not even the bytes that came with the head are handed over until the
  // first resume.
  rec.hook = [&](http_request* r, int what) {
    if (what == 2) {
      r->pause();
      ++pauses;
    }
    if (what != 2) looper.quit();
    return true;
  };
  // Pauses after every body read. Nothing more is lent until the poll timer resumes.
  rec.body_hook = [&] {
    req->pause();
    ++pauses;
    return true;
  };
  // Resumes every 5 ms. More than 10 pauses shows the body came in many pieces, each of which
  // waited.
  looper.poll = [&] { req->resume(); };
  looper.setup = [&] {
    req = new http_request(&looper);
    req->get(local_url(server.port()).c_str(), 0, 0);
    req->set_callback(&rec);
    req->start();
    looper.set_timer(test_looper::poll_id, 5, true);
  };
  looper.teardown = [&] { delete req; };
  looper.run();
  EXPECT_EQ(rec.whats, (std::vector<int>{2, 3}));
  EXPECT_EQ(rec.body, body);
  // Each resume can deliver at most one 170-byte read before the next pause.
  EXPECT_GT(pauses, 10);
}

TEST(http_request_body, callback_may_delete_the_request_anywhere) {
  struct row {
    const char* name;
    int delete_at_what;  // -1: in on_body_read
    bool result;
    std::vector<int> whats;
  };
  // When the request is deleted inside its own callback, the whats show it reports nothing more,
  // whatever the callback returns.
  const row rows[] = {
      {"head, taken over", 2, false, {2}},
      {"head, but says go on", 2, true, {2}},
      {"first body bytes", -1, true, {2}},
      {"finished", 3, true, {2, 3}},
      {"failed", 0, false, {0}},
  };
  for (const row& r : rows) {
    canned_reply reply = {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234", "56789"}, false};
    // A head that never ends, followed by a close, makes the request fail with 0; that row deletes
    // it there.
    if (r.delete_at_what == 0) reply = {{"garbage without end"}, true};
    script_server server({reply});
    ASSERT_TRUE(server.ok());
    test_looper looper;
    recorder rec(&looper);
    // With 2-byte chunks, the first on_body_read holds just "01".
    rec.chunk = 2;
    http_request* req = nullptr;
    // Nulling req makes the teardown delete a no-op and lets the final check see the deletion. The
    // later timer quits only after 50 ms, so any report after the deletion would still be
    // recorded.
    auto drop = [&] {
      delete req;
      req = nullptr;
      looper.set_timer(test_looper::later_id, 50, false);
    };
    looper.later = [&] { looper.quit(); };
    rec.hook = [&](http_request*, int what) {
      if (what == r.delete_at_what) {
        drop();
        return r.result;
      }
      return true;
    };
    rec.body_hook = [&] {
      if (r.delete_at_what == -1) drop();
      return true;
    };
    looper.setup = [&] {
      req = new http_request(&looper);
      req->get(local_url(server.port()).c_str(), 0, 0);
      req->set_callback(&rec);
      req->start();
    };
    looper.teardown = [&] { delete req; };
    looper.run();
    EXPECT_FALSE(looper.timed_out) << r.name;
    EXPECT_EQ(rec.whats, r.whats) << r.name;
    // Shows the deletion ran inside a callback in every row.
    EXPECT_EQ(req, nullptr) << r.name;
  }
}

// A callback that takes the exchange over at its head but keeps the request
// (as a caller does that looks at the answer before it drops it) lends no
// more memory and gets no more bytes, whatever the status.
TEST(http_request_body, taken_over_at_the_head_nothing_more_arrives) {
  const canned_reply replies[] = {
      {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234", "56789"}, false},
      {{"HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\n\r\n01234", "56789"}, false},
      {{"HTTP/1.0 500 Oops\r\n\r\nerror text", " and more"}, true},
  };
  for (const canned_reply& reply : replies) {
    script_server server({reply});
    ASSERT_TRUE(server.ok());
    test_looper looper;
    recorder rec(&looper);
    int lent = 0;
    http_request* req = nullptr;
    // Returning false at the head takes the exchange over. The 100 ms until quit give any stray
    // body bytes time to be lent and counted.
    rec.hook = [&](http_request*, int what) {
      if (what == 2) looper.set_timer(test_looper::later_id, 100, false);
      // Reports other than the head answer true, but the expectation below is that none arrive.
      return what != 2;
    };
    rec.body_hook = [&] {
      ++lent;
      return true;
    };
    looper.later = [&] { looper.quit(); };
    looper.setup = [&] {
      req = new http_request(&looper);
      req->get(local_url(server.port()).c_str(), 0, 0);
      req->set_callback(&rec);
      req->start();
    };
    looper.teardown = [&] { delete req; };
    looper.run();
    EXPECT_FALSE(looper.timed_out) << reply.pieces[0];
    EXPECT_EQ(rec.whats, std::vector<int>{2}) << reply.pieces[0];
    // Checked for all three replies: 200 and 404 with a length, and 500 read until close.
    EXPECT_EQ(lent, 0) << reply.pieces[0];
    EXPECT_EQ(rec.body, "") << reply.pieces[0];
  }
}

// ---------------------------------------------------------------------------

const canned_reply kept_hello = {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, false};

TEST(http_request_pool, reuses_a_kept_connection_for_the_same_address) {
  // Both replies keep the connection open, so the second request can travel on it.
  script_server server({kept_hello, kept_hello});
  ASSERT_TRUE(server.ok());
  std::string url = local_url(server.port());
  test_looper looper;
  recorder rec(&looper);
  http_request* first = nullptr;
  http_request* second = nullptr;
  http_request* other = nullptr;
  int finished = 0;
  rec.hook = [&](http_request* req, int what) {
    if (what == 0) looper.quit();
    if (what != 3) return true;
    http_request_pool* pool = http_request_pool::instance();
    // Released with true, the request is parked. The next acquire for the same address returns it,
    // which the check second == first confirms.
    pool->release(req, true);
    if (++finished == 2) {
      looper.quit();
      return true;
    }
    // Like a download source: the next batch starts from inside the callback.
    second = pool->acquire(url.c_str());
    // Range starting at 5 with length 5 shows up on the wire as bytes=5-9.
    second->get(url.c_str(), 5, 5);
    second->set_callback(&rec);
    if (!second->start()) looper.quit();
    return true;
  };
  looper.setup = [&] {
    http_request_pool::init(&looper);
    http_request_pool* pool = http_request_pool::instance();
    // An address the pool cannot parse gives no request.
    EXPECT_EQ(pool->acquire("ftp://x/"), nullptr);
    first = pool->acquire(url.c_str());
    ASSERT_NE(first, nullptr);
    // Pooled requests come with keep_alive set, so both requests carry Connection: Keep-Alive.
    EXPECT_TRUE(first->keep_alive);
    first->get(url.c_str(), 0, 5);
    first->set_callback(&rec);
    first->start();
  };
  looper.teardown = [&] {
    http_request_pool* pool = http_request_pool::instance();
    // After two exchanges, the one request is parked again.
    EXPECT_EQ(pool->parked_count(), 1);
    // Another port is another address: a new request.
    other = pool->acquire(local_url(server.port() + 1).c_str());
    EXPECT_NE(other, first);
    pool->release(other, true);
    EXPECT_EQ(pool->group_count(), 2);
    // Deleting a pooled request directly must drop its group, while the parked request stays.
    delete other;  // behind the pool's back: it must forget the request
    EXPECT_EQ(pool->group_count(), 1);
    EXPECT_EQ(pool->parked_count(), 1);
    // Shutdown runs on the loop before it closes, so the pool frees the parked request there.
    http_request_pool::shutdown();
  };
  looper.run();
  EXPECT_EQ(second, first);
  EXPECT_EQ(rec.whats, (std::vector<int>{2, 3, 2, 3}));
  EXPECT_EQ(rec.body, "hellohello");
  // A single accept proves both requests used one connection.
  EXPECT_EQ(server.accepts(), 1);
  std::vector<std::string> seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const std::string& text : seen) {
    EXPECT_NE(text.find("\r\nConnection: Keep-Alive\r\n"), std::string::npos);
  }
  EXPECT_NE(seen[1].find("Range: bytes=5-9\r\n"), std::string::npos);
}

// Runs one pooled exchange, parks the request and polls until the pool has
// let it go.
void park_and_wait_for_drop(script_server& server, int64_t idle_limit_ms, int64_t* dropped_after) {
  // The poll timer checks every 10 ms once the request is parked. dropped_after is measured from
  // the park.
  std::string url = local_url(server.port());
  test_looper looper;
  recorder rec(&looper);
  http_request* req = nullptr;
  int64_t parked_at = 0;
  rec.hook = [&](http_request* r, int what) {
    if (what == 3) {
      http_request_pool::instance()->release(r, true);
      parked_at = now_ms();
      looper.set_timer(test_looper::poll_id, 10, true);
    }
    if (what == 0) looper.quit();
    return true;
  };
  looper.poll = [&] {
    // Zero parked requests means the pool has let this one go.
    if (http_request_pool::instance()->parked_count() == 0) {
      *dropped_after = now_ms() - parked_at;
      looper.quit();
    }
  };
  looper.setup = [&] {
    http_request_pool::init(&looper);
    // Set per test: 100 ms lets the idle sweep drop the request, 300000 ms leaves only the
    // server's close as a cause.
    http_request_pool::instance()->idle_limit_ms = idle_limit_ms;
    req = http_request_pool::instance()->acquire(url.c_str());
    req->get(url.c_str(), 0, 0);
    req->set_callback(&rec);
    req->start();
  };
  looper.teardown = [&] {
    // After the drop, no group may remain.
    EXPECT_EQ(http_request_pool::instance()->group_count(), 0);
    http_request_pool::shutdown();
  };
  looper.run();
  EXPECT_FALSE(looper.timed_out);
  EXPECT_EQ(rec.whats, (std::vector<int>{2, 3}));
}

TEST(http_request_pool, drops_a_request_parked_past_the_idle_limit) {
  script_server server({kept_hello});
  ASSERT_TRUE(server.ok());
  int64_t dropped_after = -1;
  park_and_wait_for_drop(server, 100, &dropped_after);
  EXPECT_GE(dropped_after, 0);
  // The drop waits for a sweep, so it must come within one sweep period, plus slack, after the 100
  // ms idle limit has passed.
  EXPECT_LE(dropped_after, http_request_pool::sweep_period_ms + 500);
  // Dropping closed the kept connection.
  for (int i = 0; i < 100 && server.client_closes() == 0; ++i) sleep_us(10000);
  // The loop above waits up to 1 s for the server thread to see the close.
  EXPECT_EQ(server.client_closes(), 1);
}

TEST(http_request_pool, drops_a_parked_request_whose_server_closes) {
  // The same answer, but the server then closes the connection while the request is parked.
  script_server server({{kept_hello.pieces, true}});
  ASSERT_TRUE(server.ok());
  int64_t dropped_after = -1;
  park_and_wait_for_drop(server, 300000, &dropped_after);
  EXPECT_GE(dropped_after, 0);
  // Dropped sooner than any sweep could, so the close itself must have been noticed.
  EXPECT_LT(dropped_after, http_request_pool::sweep_period_ms);
}

}  // namespace

// On loopback the answer to a request on a kept connection can be read in the
// same loop turn as the write completion, before it: the answer is the head.
TEST(http_request_pool, an_answer_read_before_the_write_completion_is_the_head) {
  // Only the first request is answered by the server; the second answer is fed in by hand below.
  script_server server({kept_hello});  // answers the first request only
  ASSERT_TRUE(server.ok());
  std::string url = local_url(server.port());
  test_looper looper;
  recorder rec(&looper);
  int finished = 0;
  rec.hook = [&](http_request* req, int what) {
    if (what == 0) looper.quit();
    if (what != 3) return true;
    http_request_pool* pool = http_request_pool::instance();
    pool->release(req, true);
    if (++finished == 2) {
      looper.quit();
      return true;
    }
    http_request* next = pool->acquire(url.c_str());
    next->get(url.c_str(), 0, 5);
    next->set_callback(&rec);
    // On a reused connection, start leaves the request sending its head, with no write completion
    // delivered yet.
    EXPECT_TRUE(next->start());
    EXPECT_EQ(next->state(), http_sending_get);
    // The answer, read before the head's write completion is delivered.
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nworld";
    uv_buf_t buf = uv_buf_init(nullptr, 0);
    // Through the socket_event base, the test calls the same alloc and read entry points the
    // socket uses.
    socket_event* sink = next;  // as the socket would call it
    // The lent buffer must be able to hold the whole answer in one read.
    sink->on_sock_alloc(answer.size(), buf);
    EXPECT_GE(buf.len, answer.size());
    memcpy(buf.base, answer.data(), answer.size());
    // Delivered while the state is still http_sending_get. The request must take these bytes as
    // the head and body, not drop them.
    sink->on_sock_read(buf, static_cast<int>(answer.size()));
    return true;
  };
  looper.setup = [&] {
    http_request_pool::init(&looper);
    http_request* first = http_request_pool::instance()->acquire(url.c_str());
    first->get(url.c_str(), 0, 5);
    first->set_callback(&rec);
    first->start();
  };
  // Shutdown frees the request still parked after the second exchange.
  looper.teardown = [&] { http_request_pool::shutdown(); };
  looper.run();
  EXPECT_EQ(finished, 2);
  // Both exchanges report head then finished, and their bodies join in order.
  EXPECT_EQ(rec.whats, (std::vector<int>{2, 3, 2, 3}));
  EXPECT_EQ(rec.body, "helloworld");
}
