// The embedded HTTP server and its connection codec. Request parsing is
// checked by feeding bytes to a connection without a socket; everything else
// runs a real server on loopback against plain blocking client sockets on a
// helper thread, while the test thread turns the loop with bounded waits.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/httpconn.h"
#include "common/httpserver.h"
#include "common/logger.h"
#include "tests/loop_runner.h"
#include "tests/support_process.h"

namespace {

// Seconds handed to connect_loopback for each client socket. A receive that runs past it fails, so
// read_to_close and read_response return early and a silent server shows up as a failed
// expectation rather than a hung test.
const int client_timeout_s = 3;
// Upper bound for every run_until below. run_until returns false once it expires, and the ASSERT
// around it then ends the test body.
const int wait_ms = 8000;
// Every 200 answer is expected to start with this status line and these fixed header lines. Prefix
// checks use sizeof fixed_head - 1 to leave out the terminating NUL. fixed_head + 17 skips the
// 17-byte status line "HTTP/1.1 200 OK\r\n", so 404 answers can be checked for the same header
// lines.
const char fixed_head[] =
    "HTTP/1.1 200 OK\r\nServer: vuduvuzur\r\nPragma: no-cache\r\nExpires: 0\r\n";

// ---- client side: blocking sockets with timeouts ----

int connect_client(uint16_t port) {
  // A negative descriptor means the connection failed. Callers skip the row or assert on it.
  int fd = connect_loopback(port, client_timeout_s);
  int one = 1;
  // Disables Nagle so that the one-byte and split sends in the trickle and split-body tests leave
  // at once rather than being merged into one segment.
  if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads until the peer closes (true) or a receive fails or times out (false).
bool read_to_close(int fd, std::string* got) {
  // A receive of 0 is an orderly close by the server. A negative one is an error, which includes
  // the client timeout and a reset.
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return false;
    got->append(buf, size_t(n));
  }
}

// One response framed by its Content-Length; what arrived on a failure.
std::string read_response(int fd) {
  // Loops until the head terminator has arrived and as many body bytes as Content-Length
  // announces. Without this, the keep-alive tests would block on a connection the server leaves
  // open.
  std::string got;
  char buf[4096];
  for (;;) {
    size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t length = 0;
      // The search runs from the start of the buffer, but a match only counts if it lies before
      // the end of the head. A "Content-Length:" inside a body is therefore ignored. With no
      // header at all, the length stays 0.
      const char* cl = strcasestr(got.c_str(), "\r\nContent-Length:");
      // cl + 17 skips the 2-byte CRLF plus the 15-byte "Content-Length:", and strtoul skips the
      // space after it.
      if (cl != nullptr && size_t(cl - got.c_str()) < end) length = strtoul(cl + 17, nullptr, 10);
      // Example: the head terminator found at offset 40 with Content-Length 2 returns once 46
      // bytes are in. Only those 46 bytes are returned, so any bytes of a following answer are
      // dropped.
      if (got.size() >= end + 4 + length) return got.substr(0, end + 4 + length);
    }
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // On close, error or timeout, what arrived so far is returned, which may be a partial answer
    // or nothing.
    if (n <= 0) return got;
    got.append(buf, size_t(n));
  }
}

// Runs a client body on its own thread; the test thread turns the loop
// until done().
class client_thread {
 public:
  // The thread starts inside the constructor. finished is declared before worker, so it is
  // initialised before the thread can set it. body's writes are visible to the test thread after
  // join().
  explicit client_thread(std::function<void()> body)
      : worker([this, body] {
          body();
          finished = true;
        }) {}
  // Joining here means an ASSERT that returns early from a test body never destroys a joinable
  // std::thread, which would call std::terminate.
  ~client_thread() { join(); }
  // Polled by run_until on the test thread while the loop turns. It is set only after body has
  // returned.
  bool done() const { return finished.load(); }
  // Guarded by joinable(), so an explicit join followed by the destructor's join is harmless.
  void join() {
    if (worker.joinable()) worker.join();
  }

 private:
  std::atomic<bool> finished{false};
  std::thread worker;
};

// headers must be whole lines, each ending in CRLF. The final CRLF ends the head. Without a
// Connection header, the tests expect the server to close after its answer.
std::string get_request(const std::string& target, const std::string& headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

// Content-Length is taken from body.size(). For example, the body "a=1" gives "Content-Length: 3"
// and the three bytes follow the blank line.
std::string post_request(const std::string& target, const std::string& body,
                         const std::string& headers = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// ---- server side ----

// Records each request and answers it with a short body.
struct answering_action : http_action {
  // The name is the route; the empty default suits an action used only through set_default_action.
  explicit answering_action(const std::string& name = std::string()) : http_action(name) {}
  // Records the target first, then runs the optional inspect hook while the connection's request
  // is still readable. After that it sends reply with a matching Content-Length. A negative send
  // result leads to close(false); a successful send to close(true).
  void on_http_connection(http_conn* conn) override {
    targets.push_back(conn->target());
    if (inspect) inspect(conn);
    conn->set_content_length(reply.size());
    if (conn->send(reply.data(), int(reply.size())) < 0) {
      conn->close(false);
      return;
    }
    conn->close(true);
  }
  // Targets in the order the action ran. Tests compare the whole vector, so an extra or missing
  // dispatch fails.
  std::vector<std::string> targets;
  std::string reply = "ok";
  // Runs on the loop thread inside on_http_connection and may query the connection before the
  // answer is sent.
  std::function<void(http_conn*)> inspect;
};

// Both counts together; the tests expect 0 once every connection has been freed.
int32_t open_connections(const http_server& server) {
  return server.waiting_count() + server.busy_count();
}

// ---- request parsing, without a socket ----

// A server that never listens and a connection fed from memory: the action
// runs synchronously inside feed(), and its close() ends the connection.
struct codec_fixture {
  eventlooper looper;  // never run: nothing here touches a loop
  // Only used for routing: the connections in feed() find their action through it, and feed()
  // calls on_alloc and on_read directly.
  http_server server{&looper};
  // Counts action runs across all feeds. feed() compares it against a snapshot to tell when its
  // request was dispatched.
  int calls = 0;
  std::function<void(http_conn*)> look;
  struct probe : http_action {
    probe(codec_fixture* owner, const char* name) : http_action(name), f(owner) {}
    // Runs the current look callback and then closes the connection. After this returns the
    // connection is gone, so nothing may touch conn afterwards.
    void on_http_connection(http_conn* conn) override {
      ++f->calls;
      if (f->look) f->look(conn);
      conn->close(false);
    }
    codec_fixture* f;
  };
  // The empty-named probe is the default action. The "/a" probe is added as a route, so the parse
  // tests see targets under both.
  probe fallback{this, ""};
  probe under_a{this, "/a"};  // takes every /a/... target

  codec_fixture() {
    server.set_default_action(&fallback);
    server.add_action(&under_a);
  }

  // Feeds the request in pieces of at most `piece` bytes; stops once the
  // action has run (the connection is gone then).
  void feed(const std::string& request, std::function<void(http_conn*)> look,
            size_t piece = 65536) {
    this->look = std::move(look);
    // The loop stops as soon as calls changes, because the action's close() has ended the
    // connection and another on_read would reach a freed object.
    int before = calls;
    // Never deleted here: the probe's close() ends it, or the server deletes it when it stops, as
    // the comment below says.
    http_conn* conn = new http_conn(&looper, &server);
    size_t off = 0;
    while (off < request.size() && calls == before) {
      uv_buf_t buf;
      // Asks for 65536 bytes, but buf.len may be smaller, which is why it also bounds the copy.
      // ASSERT_GT only returns from feed itself.
      conn->on_alloc(65536, buf);
      ASSERT_GT(buf.len, 0u);
      // Example: a 60-byte request fed with piece 7 takes nine reads, eight of 7 bytes and a last
      // one of 4.
      size_t n = std::min({piece, request.size() - off, size_t(buf.len)});
      memcpy(buf.base, request.data() + off, n);
      off += n;
      conn->on_read(buf, int(n));
    }
    // A connection whose request never completed stays with the server,
    // which deletes it when it stops.
  }
};

TEST(http_conn_parse, target_and_path_tail) {
  // len is the buffer size given to path_tail, including room for the terminator.
  struct row {
    const char* target;
    int len;
    bool ok;
    const char* tail;
  };
  // "name" needs 5 bytes with its terminator, so len 4 fails and len 5 succeeds. A slash inside
  // the query does not count, so "/a/b/?x=/y" ends in an empty tail. The fixture's "/a" route does
  // not change the tail: "/a/b/c" still yields "c".
  const row rows[] = {
      {"/a/b?x=1", 64, true, "b"},  {"/stats", 64, true, "stats"}, {"/", 64, true, ""},
      {"/a/b/?x=/y", 64, true, ""}, {"/a/name?q", 4, false, ""},   {"/a/name?q", 5, true, "name"},
      {"/a/b/c", 64, true, "c"},
  };
  codec_fixture f;
  for (const row& r : rows) {
    // tail starts as "unset" and ok as the opposite of the expectation, so a callback that never
    // ran fails both checks.
    std::string seen_target, tail = "unset";
    bool ok = !r.ok;
    f.feed(get_request(r.target), [&](http_conn* c) {
      seen_target = c->target();
      char buf[64];
      ok = c->path_tail(buf, r.len);
      // Even on failure, the test expects buf to hold a string, which is empty in the failing row.
      tail = buf;
    });
    EXPECT_EQ(seen_target, r.target);
    EXPECT_EQ(ok, r.ok) << r.target;
    EXPECT_EQ(tail, r.tail) << r.target;
  }
}

TEST(http_conn_parse, get_query_decodes_values) {
  struct row {
    const char* target;
    const char* name;
    bool ok;
    const char* value;
  };
  const std::string long_value = "/p?x=" + std::string(300, 'v');
  // "yx=1" does not match "x" because a name must start right after "?" or "&". "%41" decodes to
  // "A" while "+" is kept as it is. The 300-character value cannot fit the 256-byte buffer, so the
  // default comes back with false.
  const row rows[] = {
      {"/p?yx=1&x=2", "x", true, "2"},
      {"/p?x=a%41+b", "x", true, "aA+b"},
      {"/p?x=", "x", true, ""},
      {"/p?y=1", "x", false, "dflt"},
      {"/p?x=ab%4", "x", true, "ab"},    // a cut escape ends the value
      {"/p?x=%zz1", "x", true, "%zz1"},  // not an escape: kept
      {"/x=5?y=1", "x", false, "dflt"},  // must follow "?" or "&"
      {"x=1?x=2", "x", true, "2"},       // the very start does not count
      {long_value.c_str(), "x", false, "dflt"},
  };
  codec_fixture f;
  for (const row& r : rows) {
    // Starts as the opposite of the expected result, so a callback that never ran shows up.
    bool ok = !r.ok;
    std::string value;
    f.feed(get_request(r.target), [&](http_conn* c) {
      char out[256];
      // sizeof out is 256 bytes including the terminator. The "dflt" default is what the
      // missing-name rows expect back.
      ok = c->get_query(r.name, out, sizeof out, "dflt");
      value = out;
    });
    EXPECT_EQ(ok, r.ok) << r.target;
    EXPECT_EQ(value, r.value) << r.target;
  }
  int n = 0;
  int64_t big = 0, missing = 0;
  // 5000000000 is past the 32-bit range, so it checks that get_query_int64 keeps all the digits. A
  // missing name leaves the default -9 and returns false.
  f.feed(get_request("/p?n=42&big=5000000000"), [&](http_conn* c) {
    EXPECT_TRUE(c->get_query_int("n", &n, -1));
    EXPECT_TRUE(c->get_query_int64("big", &big, -1));
    EXPECT_FALSE(c->get_query_int64("none", &missing, -9));
  });
  EXPECT_EQ(n, 42);
  EXPECT_EQ(big, 5000000000LL);
  EXPECT_EQ(missing, -9);
}

TEST(http_conn_parse, get_range_resolves_the_range_against_the_file_size) {
  const int64_t size = 1000;
  // Short aliases that keep the table below readable.
  const range_kind whole = range_kind::whole, part = range_kind::part, beyond = range_kind::beyond;
  struct row {
    const char* header;
    range_kind kind;
    int64_t start, len;
  };
  // A len of 0 means "to the end of the file". "bytes=0-999" covers all 1000 bytes yet is reported
  // as part, while "bytes=0-" is whole. "bytes=-5" on 1000 bytes gives start 995 and len 5.
  // "bytes=990-1000" is beyond because the last index is 999.
  const row rows[] = {
      {"bytes=100-", part, 100, 0},
      {"bytes=100-199", part, 100, 100},
      {"BYTES=999-999", part, 999, 1},
      {"bytes=0-999", part, 0, 1000},
      {"bytes=0-", whole, 0, 0},
      {"bytes=0-0", whole, 0, 0},  // a zero end means to the end of the file
      {"bytes=5-0", part, 5, 0},
      // The last N bytes; a suffix longer than the file is the whole file.
      {"bytes=-5", part, 995, 5},
      {"bytes= -1", part, 999, 1},
      {"bytes=-1000", part, 0, 1000},
      {"bytes=-5000", part, 0, 1000},
      {"bytes=-0", beyond, 0, 0},
      // Starting at or past the end, or running past it.
      {"bytes=1000-", beyond, 0, 0},
      {"bytes=1000-1000", beyond, 0, 0},
      {"bytes=5000-", beyond, 0, 0},
      {"bytes=990-1000", beyond, 0, 0},
      {"bytes=1-9223372036854775806", beyond, 0, 0},
      // Unreadable or reversed: as if there were no range.
      {"bytes=200-100", whole, 0, 0},
      {"bytes=-", whole, 0, 0},
      {"bytes=-x", whole, 0, 0},
      {"items=1-2", whole, 0, 0},
      {"bytes=5", whole, 0, 0},
      {"bytes=0-9223372036854775807", whole, 0, 0},  // the length would overflow
      {"bytes=1234567890123456789012345678901-", whole, 0, 0},
      {nullptr, whole, 0, 0},  // no header at all
  };
  codec_fixture f;
  for (const row& r : rows) {
    // The mixed-case header name checks that the match ignores case. A null row sends no Range
    // header at all.
    std::string headers = r.header != nullptr ? std::string("rAnGe: ") + r.header + "\r\n" : "";
    // kind, start and len start at values the expectation never uses (-7 or the other kind), so an
    // untouched output shows up as a failure.
    range_kind kind = r.kind == whole ? part : whole;
    int64_t start = -7, len = -7;
    f.feed(get_request("/f", headers),
           [&](http_conn* c) { kind = c->get_range(size, &start, &len); });
    const char* name = r.header != nullptr ? r.header : "(none)";
    EXPECT_EQ(int(kind), int(r.kind)) << name;
    EXPECT_EQ(start, r.start) << name;
    EXPECT_EQ(len, r.len) << name;
  }
  // An empty file has no last bytes: a suffix asks for nothing there.
  range_kind kind = range_kind::whole;
  int64_t start = -7, len = -7;
  f.feed(get_request("/f", "Range: bytes=-500\r\n"),
         [&](http_conn* c) { kind = c->get_range(0, &start, &len); });
  EXPECT_EQ(int(kind), int(range_kind::beyond));
  EXPECT_EQ(start, 0);
  EXPECT_EQ(len, 0);
}

TEST(http_conn_parse, headers_are_found_only_in_the_head) {
  codec_fixture f;
  // The target "/Host:x" puts a header-like text in the request line. The body holds an "X-Secret"
  // line. Neither may be found as a header.
  std::string request = post_request("/Host:x", "a=1\r\nX-Secret: 1\r\n",
                                     "X-Long: " + std::string(300, 'l') + "\r\nx-num:  77\r\n");
  f.feed(request, [&](http_conn* c) {
    char out[256];
    // The name is matched without regard to case: "HOST" finds the Host line.
    EXPECT_TRUE(c->get_header("HOST", out, sizeof out));
    EXPECT_STREQ(out, "127.0.0.1");
    int num = 0;
    // The value "  77" has two leading spaces, and the test expects them to be skipped before the
    // number.
    EXPECT_TRUE(c->get_header_int("X-Num", &num, -1));
    EXPECT_EQ(num, 77);
    // A name matches a whole header name at the start of a line.
    EXPECT_FALSE(c->get_header("X-Nu", out, sizeof out));
    EXPECT_FALSE(c->get_header("num", out, sizeof out));
    // Too long for the buffer: the default, and false.
    EXPECT_FALSE(c->get_header("X-Long", out, sizeof out, "dflt"));
    EXPECT_STREQ(out, "dflt");
    // Body bytes and the request line are not headers.
    EXPECT_FALSE(c->get_header("X-Secret", out, sizeof out, ""));
    std::string a;
    EXPECT_TRUE(c->get_form("a", a));
    // With no "&" in the body, the form value runs to its end and keeps the CRLF and the
    // header-like text.
    EXPECT_EQ(a, "1\r\nX-Secret: 1\r\n");
  });
  // Exactly one dispatch: the body bytes did not start a second request.
  EXPECT_EQ(f.calls, 1);
}

TEST(http_conn_parse, post_body_is_reassembled_from_pieces) {
  codec_fixture f;
  std::string request =
      post_request("/stats", "ids=ab%41c&two=2&ids2=x", "Connection: keep-alive\r\n");
  // Piece 1 delivers the request a byte at a time and 7 splits it mid-token. 4096 is longer than
  // the whole request, so it arrives in one read.
  for (size_t piece : {size_t(1), size_t(7), size_t(4096)}) {
    std::string ids, two, missing;
    bool post = false, keep = false, has_missing = true;
    f.feed(
        request,
        [&](http_conn* c) {
          post = c->is_post();
          keep = c->keep_alive();
          // The body also holds "ids2=x". The test expects "ids" to yield "abAc", so "ids2" is not
          // taken for "ids".
          c->get_form("ids", ids);
          c->get_form("two", two);
          has_missing = c->get_form("none", missing);
        },
        piece);
    EXPECT_TRUE(post) << piece;
    EXPECT_TRUE(keep) << piece;
    EXPECT_EQ(ids, "abAc") << piece;
    EXPECT_EQ(two, "2") << piece;
    EXPECT_FALSE(has_missing);
  }
  // No Content-Length: dispatched with an empty body once the head is complete.
  int calls = f.calls;
  std::string body = "unset";
  // The head alone completes this request, with no Content-Length line, and form_body() is
  // expected to be empty.
  f.feed("POST /stats HTTP/1.1\r\n\r\n", [&](http_conn* c) { body = c->form_body(); });
  EXPECT_EQ(f.calls, calls + 1);
  EXPECT_EQ(body, "");
}

// ---- a live server ----

TEST(http_server, routes_by_the_first_path_segment) {
  run_on_loop([](test_looper& loop) {
    http_server server(&loop);
    // The default idle limit. Later tests set it to a few hundred and measure closes in
    // milliseconds against it.
    EXPECT_EQ(server.idle_timeout, 20000);
    answering_action fallback, lab("/lab"), lab_twin("/lab");
    fallback.reply = "fallback";
    lab.reply = "lab";
    server.set_default_action(&fallback);
    ASSERT_TRUE(server.add_action(&lab));
    // A second action under an existing name is refused, and find_action keeps returning the first
    // one.
    EXPECT_FALSE(server.add_action(&lab_twin));
    EXPECT_EQ(server.find_action("/lab"), &lab);
    EXPECT_EQ(server.find_action("/none"), nullptr);
    // Port 0 lets the system choose a free port; local_port() reports the one bound.
    ASSERT_TRUE(server.start("127.0.0.1", 0, 16));
    uint16_t port = server.local_port();
    ASSERT_NE(port, 0);
    http_server rival(&loop);
    // A second server on the same loop cannot bind the port the first one holds.
    EXPECT_FALSE(rival.start("127.0.0.1", port, 16));  // the port is taken

    struct row {
      std::string target;
      const char* status_line;
      const char* body;
    };
    // Only the first path segment selects an action. Unknown multi-segment paths such as
    // "/api/stats" get a 404 with an empty body rather than the fallback. "/" plus 510 characters,
    // 511 in all, still reaches the fallback; one more character is refused.
    const std::vector<row> rows = {
        {"/stats?x=1", "HTTP/1.1 200 OK\r\n", "fallback"},
        {"/", "HTTP/1.1 200 OK\r\n", "fallback"},
        {"/lab", "HTTP/1.1 200 OK\r\n", "lab"},
        {"/lab/x/y?z=/q", "HTTP/1.1 200 OK\r\n", "lab"},
        {"/api/stats", "HTTP/1.1 404 OK\r\n", ""},
        {"/a/b/c", "HTTP/1.1 404 OK\r\n", ""},
        {"/" + std::string(510, 'p') + "?q=1", "HTTP/1.1 200 OK\r\n", "fallback"},
        {"/" + std::string(511, 'p'), "HTTP/1.1 404 OK\r\n", ""},  // path over 511 characters
    };
    // Each slot is written only by the client thread, and read only after join(), which orders the
    // accesses.
    std::vector<std::string> replies(rows.size());
    std::vector<int> closed(rows.size(), 0);
    // Taken before the client starts, so the later take holds the lines logged for these requests.
    take_log_capture();
    client_thread client([&] {
      for (size_t i = 0; i < rows.size(); ++i) {
        int fd = connect_client(port);
        if (fd < 0) continue;
        if (send_all(fd, get_request(rows[i].target))) closed[i] = read_to_close(fd, &replies[i]);
        close(fd);
      }
    });
    ASSERT_TRUE(loop.run_until([&] { return client.done(); }, wait_ms));
    client.join();
    std::vector<std::string> lines = take_log_capture();
    for (size_t i = 0; i < rows.size(); ++i) {
      const std::string& reply = replies[i];
      const std::string& t = rows[i].target;
      EXPECT_TRUE(closed[i]) << t;  // no keep-alive asked: closed after the answer
      EXPECT_EQ(reply.compare(0, strlen(rows[i].status_line), rows[i].status_line), 0)
          << t << reply;
      // Skips the status line so that both 200 and 404 answers are checked for the fixed header
      // lines.
      EXPECT_NE(reply.find(fixed_head + 17), std::string::npos) << t;
      size_t end = reply.find("\r\n\r\n");
      ASSERT_NE(end, std::string::npos) << t;
      EXPECT_EQ(reply.substr(end + 4), rows[i].body) << t;
      // Content-Length matches the body: 8 for "fallback", 3 for "lab", and 0 for a 404.
      EXPECT_NE(reply.find("Content-Length: " + std::to_string(strlen(rows[i].body)) + "\r\n"),
                std::string::npos)
          << t;
    }
    // The fallback saw three targets and "/lab" two; the three 404 targets reached no action.
    EXPECT_EQ(fallback.targets, (std::vector<std::string>{"/stats?x=1", "/", rows[6].target}));
    EXPECT_EQ(lab.targets, (std::vector<std::string>{"/lab", "/lab/x/y?z=/q"}));
    int warnings = 0;
    for (const std::string& line : lines) {
      if (line.find("[WARN :") == 0 && line.find("no action") != std::string::npos) ++warnings;
    }
    // One warning for each of the three 404 rows.
    EXPECT_EQ(warnings, 3);
    EXPECT_EQ(open_connections(server), 0);
  });
}

TEST(http_server, loopback_origins_are_told_from_other_sites) {
  struct row {
    const char* text;
    bool loopback;
  };
  // Accepted: any 127.x.y.z, "localhost" in any case, and "[::1]", each with an optional port,
  // path or query. Refused: longer names ending elsewhere, other addresses, incomplete or
  // out-of-range octets, another scheme, an empty or non-numeric port, user info, an unclosed
  // bracket and the empty text.
  const row rows[] = {
      {"http://127.0.0.1", true},          {"http://127.0.0.1:8080", true},
      {"https://127.9.8.7:443", true},     {"HTTP://LOCALHOST:3000", true},
      {"http://[::1]:8080", true},         {"http://localhost:8080/page.html?x=1", true},
      {"http://127.0.0.1/", true},         {"null", false},
      {"http://example.com", false},       {"http://127.0.0.1.example.com", false},
      {"http://localhost.example.com", false}, {"http://128.0.0.1", false},
      {"http://127.0.0", false},           {"http://127.0.0.1.5", false},
      {"http://127.0.0.256", false},       {"ftp://127.0.0.1", false},
      {"http://[::2]", false},             {"http://127.0.0.1:", false},
      {"http://127.0.0.1:80x", false},     {"http://user@127.0.0.1", false},
      {"http://[::1", false},              {"", false},
  };
  for (const row& r : rows) {
    // The length is passed explicitly, so the row with an empty text is checked with length 0.
    EXPECT_EQ(http_loopback_origin(r.text, strlen(r.text)), r.loopback) << r.text;
  }
}

// A page of another site in the user's browser can reach a loopback server
// too (a <script src> is a JSONP call): a server that refuses cross-site
// requests answers them 403 before any action runs, while programs and
// pages served from loopback get through.
TEST(http_server, cross_site_requests_are_refused_before_any_action) {
  run_on_loop([](test_looper& loop) {
    http_server server(&loop);
    // Set before start; later in this test it is switched off while the server runs.
    server.refuse_cross_site = true;
    answering_action fallback;
    server.set_default_action(&fallback);
    ASSERT_TRUE(server.start("127.0.0.1", 0, 16));
    uint16_t port = server.local_port();
    struct row {
      const char* headers;
      bool refused;
      // Rows that give only two values use this loopback Host.
      const char* host = "127.0.0.1:6714";
    };
    // A cross-site Sec-Fetch-Site is refused unless the Referer is a loopback page. Any
    // non-loopback Origin, including "null", is refused even when Sec-Fetch-Site claims
    // same-origin. A loopback Origin lets a request through despite a cross-site Sec-Fetch-Site.
    // The Host rows: a name other than localhost is refused when the browser headers say
    // same-origin or none, while addresses, localhost and a request with no browser headers pass.
    const std::vector<row> rows = {
        {"", false},
        {"Sec-Fetch-Site: none\r\n", false},
        {"Sec-Fetch-Site: same-origin\r\n", false},
        {"Sec-Fetch-Site: same-site\r\n", false},
        {"Sec-Fetch-Site: cross-site\r\n", true},
        {"sec-fetch-site: Cross-Site \r\n", true},
        {"Sec-Fetch-Site: cross-site\r\nReferer: http://evil.example/x\r\n", true},
        {"Sec-Fetch-Site: cross-site\r\nReferer: http://localhost:8000/player.html\r\n", false},
        {"Origin: http://evil.example\r\n", true},
        {"Origin: null\r\n", true},
        {"Origin: http://evil.example\r\nSec-Fetch-Site: same-origin\r\n", true},
        {"Origin: http://127.0.0.1:8000\r\nSec-Fetch-Site: cross-site\r\n", false},
        {"Origin: http://localhost:8000\r\n", false},
        // A name rebound to this machine: same-origin to the browser.
        {"Sec-Fetch-Site: same-origin\r\n", true, "rebound.example:6714"},
        {"Sec-Fetch-Site: none\r\n", true, "Rebound.Example"},
        {"Sec-Fetch-Site: same-origin\r\n", false, "LocalHost:6714"},
        {"Sec-Fetch-Site: same-origin\r\n", false, "[::1]:6714"},
        {"Sec-Fetch-Site: same-origin\r\n", false, "192.168.1.5:6714"},
        {"", false, "a-name-without-a-browser:6714"},
    };
    std::vector<std::string> replies(rows.size());
    take_log_capture();
    client_thread client([&] {
      for (size_t i = 0; i < rows.size(); ++i) {
        int fd = connect_client(port);
        if (fd < 0) continue;
        // Built by hand because get_request always sends the loopback Host, while these rows need
        // their own Host line.
        std::string request = "GET /start?url=x&cb=1 HTTP/1.1\r\nHost: " +
                              std::string(rows[i].host) + "\r\n" + rows[i].headers + "\r\n";
        if (send_all(fd, request))
          read_to_close(fd, &replies[i]);
        close(fd);
      }
    });
    ASSERT_TRUE(loop.run_until([&] { return client.done(); }, wait_ms));
    client.join();
    size_t reached = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      const char* status = rows[i].refused ? "HTTP/1.1 403 " : "HTTP/1.1 200 ";
      EXPECT_EQ(replies[i].compare(0, strlen(status), status), 0)
          << rows[i].host << " " << rows[i].headers << replies[i];
      if (!rows[i].refused) ++reached;
    }
    // Every request that was not refused reached the action, and no refused one did.
    EXPECT_EQ(fallback.targets.size(), reached);
    EXPECT_TRUE(log_capture_contains("cross-site request refused:start"));

    // Off (the default), the same request reaches the action.
    server.refuse_cross_site = false;
    std::string reply;
    client_thread again([&] {
      int fd = connect_client(port);
      if (fd < 0) return;
      if (send_all(fd, get_request("/x", "Origin: http://evil.example\r\n"))) read_to_close(fd, &reply);
      close(fd);
    });
    ASSERT_TRUE(loop.run_until([&] { return again.done(); }, wait_ms));
    again.join();
    EXPECT_EQ(reply.compare(0, 13, "HTTP/1.1 200 "), 0) << reply;
  });
}

TEST(http_server, keep_alive_connection_serves_a_second_request_from_a_clean_state) {
  run_on_loop([](test_looper& loop) {
    http_server server(&loop);
    answering_action action;
    struct seen {
      std::string target;
      bool post, keep;
      range_kind range;
      bool form;
      int64_t start, len;
      std::string ids;
    };
    std::vector<seen> requests;
    action.inspect = [&](http_conn* c) {
      // Placeholder values that every field's check below would reject if inspect had not
      // overwritten them.
      seen s{c->target(), c->is_post(), c->keep_alive(), range_kind::beyond, false, -1, -1, ""};
      // The inspect hook calls get_range with a file size of 100. "bytes=5-" should come back as
      // part, with start 5 and len 0, the latter meaning to the end.
      s.range = c->get_range(100, &s.start, &s.len);
      s.form = c->get_form("ids", s.ids);
      requests.push_back(s);
    };
    server.set_default_action(&action);
    ASSERT_TRUE(server.start("127.0.0.1", 0, 16));
    uint16_t port = server.local_port();
    std::string first, second;
    bool closed = false;
    std::atomic<int32_t> kept_between{-1};
    client_thread client([&] {
      int fd = connect_client(port);
      if (fd < 0) return;
      send_all(fd,
                post_request("/stats", "ids=a1", "Connection: Keep-Alive\r\nRange: bytes=5-\r\n"));
      // The first answer must be framed by its length, because this connection stays open and a
      // read to close would only end at the timeout.
      first = read_response(fd);
      send_all(fd, get_request("/next?q=2"));
      // The second request has no Connection header, so the server is expected to close after
      // answering it.
      closed = read_to_close(fd, &second);
      close(fd);
    });
    ASSERT_TRUE(loop.run_until([&] { return client.done(); }, wait_ms));
    client.join();
    EXPECT_EQ(first.compare(0, sizeof fixed_head - 1, fixed_head), 0) << first;
    EXPECT_EQ(first.substr(first.size() - 2), "ok");
    EXPECT_EQ(second.compare(0, sizeof fixed_head - 1, fixed_head), 0) << second;
    EXPECT_TRUE(closed);  // the second request did not ask to be kept
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/stats");
    EXPECT_TRUE(requests[0].post);
    EXPECT_TRUE(requests[0].keep);
    EXPECT_EQ(int(requests[0].range), int(range_kind::part));
    EXPECT_EQ(requests[0].start, 5);
    EXPECT_EQ(requests[0].len, 0);
    EXPECT_TRUE(requests[0].form);
    EXPECT_EQ(requests[0].ids, "a1");
    EXPECT_EQ(requests[1].target, "/next?q=2");
    EXPECT_FALSE(requests[1].post);
    EXPECT_FALSE(requests[1].keep);
    // The second request must not inherit the first one's Range, form or keep-alive state.
    EXPECT_EQ(int(requests[1].range), int(range_kind::whole));
    EXPECT_FALSE(requests[1].form);
    EXPECT_EQ(open_connections(server), 0);
  });
}

TEST(http_server, post_body_split_across_reads_reaches_the_action_whole) {
  run_on_loop([](test_looper& loop) {
    http_server server(&loop);
    answering_action action;
    std::vector<std::string> ids;
    action.inspect = [&](http_conn* c) {
      std::string v;
      c->get_form("ids", v);
      ids.push_back(v);
    };
    server.set_default_action(&action);
    ASSERT_TRUE(server.start("127.0.0.1", 0, 16));
    uint16_t port = server.local_port();
    std::string reply;
    client_thread client([&] {
      int fd = connect_client(port);
      if (fd < 0) return;
      // The body is 14 bytes. It is sent in pieces of 5, 4 and 5, which splits the "%41" escape
      // across the second and third pieces.
      std::string request = post_request("/stats", "ids=abc%41&z=1");
      size_t head_end = request.find("\r\n\r\n") + 4;
      // Head with the first body bytes, then the rest in two pieces; bytes
      // past the body are dropped.
      send_all(fd, request.substr(0, head_end + 5));
      // The pauses make separate reads on the server likely, so the body really is reassembled.
      usleep(30000);
      send_all(fd, request.substr(head_end + 5, 4));
      usleep(30000);
      // A second request follows the body in the same send. The single entry in ids below shows it
      // was not dispatched.
      send_all(fd, request.substr(head_end + 9) + "GET /again HTTP/1.1\r\n\r\n");
      read_to_close(fd, &reply);
      close(fd);
    });
    ASSERT_TRUE(loop.run_until([&] { return client.done(); }, wait_ms));
    client.join();
    EXPECT_EQ(ids, std::vector<std::string>{"abcA"});
    EXPECT_EQ(reply.compare(0, sizeof fixed_head - 1, fixed_head), 0) << reply;
    EXPECT_EQ(open_connections(server), 0);
  });
}

TEST(http_server, silent_and_half_sent_clients_are_closed_after_the_idle_timeout) {
  run_on_loop([](test_looper& loop) {
    http_server server(&loop);
    answering_action action;
    server.set_default_action(&action);
    // 300 ms, so both silent clients should be closed after about 0.3 s.
    server.idle_timeout = 300;
    ASSERT_TRUE(server.start("127.0.0.1", 0, 16));
    uint16_t port = server.local_port();
    // One client sends nothing; the other sends a head that never ends.
    const std::vector<std::string> sends = {"", "GET /stats HTTP/1.1\r\nHost: 1"};
    std::vector<std::string> replies(sends.size());
    std::vector<int> closed(sends.size(), 0);
    std::vector<int64_t> lasted(sends.size(), 0);
    std::vector<std::thread> clients;
    std::atomic<int> finished{0};
    for (size_t i = 0; i < sends.size(); ++i) {
      clients.emplace_back([&, i] {
        int fd = connect_client(port);
        if (fd >= 0) {
          int64_t start = now_ms();
          if (sends[i].empty() || send_all(fd, sends[i]))
            closed[i] = read_to_close(fd, &replies[i]);
          lasted[i] = now_ms() - start;
          close(fd);
        }
        ++finished;
      });
    }
    // The threads are joined before the ASSERT so that an early return never destroys a joinable
    // thread.
    bool all_done = loop.run_until([&] { return finished == int(sends.size()); }, wait_ms);
    for (std::thread& t : clients) t.join();
    ASSERT_TRUE(all_done);
    for (size_t i = 0; i < sends.size(); ++i) {
      EXPECT_TRUE(closed[i]) << i;
      EXPECT_EQ(replies[i], "") << i;
      // 20 ms of slack for timer granularity; closing before the limit fails.
      EXPECT_GE(lasted[i], 300 - 20) << i;  // not before the idle limit
    }
    EXPECT_TRUE(action.targets.empty());
    EXPECT_EQ(open_connections(server), 0);
  });
}

// Attaches itself and answers over several writes; never closes on its own.
struct streaming_event : http_conn_event {
  // Counts completed writes. In the streaming test the first count means the head has been
  // written.
  void on_conn_write(http_conn*, int) override { ++writes; }
  // The only place this event closes its connection, so each close from the server side is counted
  // exactly once.
  void on_conn_close(http_conn* conn) override {
    ++closes;
    conn->close(false);
  }
  int writes = 0, closes = 0;
};

TEST(http_server, streams_outlive_the_sweep_and_stop_ends_every_connection) {
  run_on_loop([](test_looper& loop) {
    http_server server(&loop);
    streaming_event stream;
    struct stream_action : http_action {
      void on_http_connection(http_conn* conn) override {
        // Attaching the event before sending lets it hear of the head's write and of the server's
        // close.
        conn->set_event(event);
        conn->set_content_length(1000);
        // A null buffer of length 0 sends the head alone. Content-Length 1000 is announced but no
        // body ever follows, so the connection stays busy.
        head_rc = conn->send(nullptr, 0);
      }
      streaming_event* event = nullptr;
      int head_rc = -2;
    } action;
    action.event = &stream;
    server.set_default_action(&action);
    server.idle_timeout = 200;
    ASSERT_TRUE(server.start("127.0.0.1", 0, 16));
    uint16_t port = server.local_port();
    std::string streamed, idle_reply;
    int stream_closed = 0, idle_closed = 0;
    client_thread streamer([&] {
      int fd = connect_client(port);
      if (fd < 0) return;
      if (send_all(fd, get_request("/file"))) stream_closed = read_to_close(fd, &streamed);
      close(fd);
    });
    // Wait until the head's write has completed.
    ASSERT_TRUE(loop.run_until([&] { return stream.writes == 1; }, wait_ms));
    EXPECT_EQ(action.head_rc, 0);
    // Well past the idle limit, the streaming connection is still there.
    loop.run_for(1500);
    EXPECT_EQ(server.busy_count(), 1);
    client_thread idle([&] {
      int fd = connect_client(port);
      if (fd < 0) return;
      idle_closed = read_to_close(fd, &idle_reply);
      close(fd);
    });
    // The idle client has been accepted and is waiting for a request.
    ASSERT_TRUE(loop.run_until([&] { return server.waiting_count() == 1; }, wait_ms));
    // Both connections are expected to be gone as soon as stop() returns, and the stream's close
    // callback to have run once.
    server.stop();
    EXPECT_EQ(open_connections(server), 0);
    EXPECT_EQ(stream.closes, 1);  // the stream heard of it and could let go
    ASSERT_TRUE(loop.run_until([&] { return streamer.done() && idle.done(); }, wait_ms));
    streamer.join();
    idle.join();
    EXPECT_TRUE(stream_closed);
    EXPECT_TRUE(idle_closed);
    EXPECT_EQ(streamed.compare(0, sizeof fixed_head - 1, fixed_head), 0);
    // The idle client received nothing before the close.
    EXPECT_EQ(idle_reply, "");
  });
}

TEST(http_server, bad_requests_end_without_an_answer_or_a_leak) {
  run_on_loop([](test_looper& loop) {
    http_server server(&loop);
    answering_action action;
    server.set_default_action(&action);
    // Gives the rows that leave the server waiting, such as the silent mid-body one, a short
    // limit.
    server.idle_timeout = 300;
    ASSERT_TRUE(server.start("127.0.0.1", 0, 16));
    uint16_t port = server.local_port();
    struct row {
      const char* name;
      std::string request;
      bool hang_up;  // the client closes right after sending
      bool answered;
    };
    // A "/" followed by 2047 characters is refused. The 2047-character target is read but answered
    // 404, because the path is over 511 characters. The explicit length 6 in the garbage row keeps
    // the leading NUL byte in the string. Only that row reaches the action; the bytes after its
    // body are not a request.
    const std::vector<row> rows = {
        {"put method", "PUT /put HTTP/1.1\r\n\r\n", false, false},
        {"no version", "GET /noversion\r\n\r\n", false, false},
        {"2048-char target", get_request("/" + std::string(2047, 't')), false, false},
        {"2047-char target", get_request("/" + std::string(2046, 'u')), false, true},  // 404
        {"oversized head", "GET /big HTTP/1.1\r\nX: " + std::string(5000, 'h'), false, false},
        {"truncated head", "GET /cut HTTP/1.1\r\nHo", true, false},
        {"close mid-body", post_request("/mid", std::string(100, 'b')).substr(0, 60), true, false},
        {"silent mid-body", post_request("/slow", std::string(100, 'b')).substr(0, 60), false,
         false},
        {"form too large", "POST /huge HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n", false, false},
        {"garbage after body", post_request("/garbage", "a=1") + std::string("\0\xff\r\n\r\n", 6),
         false, true},
    };
    std::vector<std::string> replies(rows.size());
    std::vector<std::thread> clients;
    std::atomic<int> finished{0};
    for (size_t i = 0; i < rows.size(); ++i) {
      clients.emplace_back([&, i] {
        int fd = connect_client(port);
        if (fd >= 0) {
          // Hang-up rows close right after sending; the others read until the server closes.
          if (send_all(fd, rows[i].request) && !rows[i].hang_up) read_to_close(fd, &replies[i]);
          close(fd);
        }
        ++finished;
      });
    }
    bool all_done = loop.run_until(
        [&] { return finished == int(rows.size()) && open_connections(server) == 0; }, wait_ms);
    for (std::thread& t : clients) t.join();
    ASSERT_TRUE(all_done) << open_connections(server);
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(!replies[i].empty(), rows[i].answered) << rows[i].name << ": " << replies[i];
    }
    EXPECT_EQ(action.targets, std::vector<std::string>{"/garbage"});
    // Only the listening socket is still an active TCP handle.
    EXPECT_EQ(loop.active_tcp_handles(), 1);  // the listener alone
  });
}

TEST(http_server, a_full_head_buffer_stops_reading_until_the_sweep) {
  run_on_loop([](test_looper& loop) {
    http_server server(&loop);
    answering_action action;
    server.set_default_action(&action);
    // After about 500 ms the sweep ends the stalled connection.
    server.idle_timeout = 500;
    ASSERT_TRUE(server.start("127.0.0.1", 0, 16));
    uint16_t port = server.local_port();
    // Unread bytes make the server's close a reset, so the client may see
    // either an end of stream or an error: only the silence matters.
    std::string reply;
    client_thread client([&] {
      int fd = connect_client(port);
      if (fd < 0) return;
      // 8000 header bytes without an end fill the server's head buffer.
      if (send_all(fd, "GET /x HTTP/1.1\r\nX: " + std::string(8000, 'h')))
        read_to_close(fd, &reply);
      close(fd);
    });
    // The connection is still waiting, but libuv no longer reads it (a
    // handle left reading would be offered the full buffer again and again).
    ASSERT_TRUE(loop.run_until(
        [&] { return server.waiting_count() == 1 && loop.active_tcp_handles() == 1; }, wait_ms));
    ASSERT_TRUE(loop.run_until([&] { return client.done(); }, wait_ms));
    client.join();
    EXPECT_EQ(reply, "");
    EXPECT_EQ(open_connections(server), 0);
  });
}

// Descriptors this process holds now.
int open_descriptors() {
  // Counts entries in /proc/self/fd except "." and "..". The descriptor opendir holds is counted
  // too, but that is the same on every call, so comparisons between calls still hold. If the
  // directory cannot be opened, the result is 0.
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

// Answers "/answer" at once, streams "/stream" (a head, then waits for data
// that never comes) and writes a long "/big" answer.
struct lingering_action : http_action {
  void on_http_connection(http_conn* conn) override {
    std::string target = conn->target();
    // The stream gets the head alone and its event attached, and is never closed by this action.
    if (target == "/stream") {
      conn->set_event(&event);
      conn->set_content_length(1000);
      if (conn->send(nullptr, 0) < 0) conn->close(false);
      return;
    }
    // Any target other than "/big" gets the short answer.
    const std::string& body = target == "/big" ? big : small;
    conn->set_content_length(body.size());
    if (conn->send(body.data(), int(body.size())) < 0) {
      conn->close(false);
      return;
    }
    conn->close(true);
  }
  streaming_event event;
  std::string small = "ok";
  // 16 << 20 is 16777216 bytes, far more than socket buffers hold, so its write is still going
  // when the client leaves.
  std::string big = std::string(16 << 20, 'b');
};

// Whatever a client does before it goes away, the agent's side of the
// connection is closed as soon as its exchange has ended, not at the sweep.
TEST(http_server, clients_that_go_away_free_their_connection_at_once) {
  run_on_loop([](test_looper& loop) {
    http_server server(&loop);
    lingering_action action;
    server.set_default_action(&action);
    // 600000 ms is ten minutes, so any freeing seen here comes from the connection's own end
    // rather than the sweep.
    server.idle_timeout = 600000;  // the sweep plays no part here
    ASSERT_TRUE(server.start("127.0.0.1", 0, 16));
    uint16_t port = server.local_port();
    const std::string keep = "Connection: Keep-Alive\r\n";
    struct row {
      const char* name;
      std::function<void(int fd, std::string* got)> client;
      const char* expect_body;  // null: the reply is not checked
    };
    const std::vector<row> rows = {
        {"connect and close", [](int, std::string*) {}, nullptr},
        {"request, reply read, close",
         [](int fd, std::string* got) {
           send_all(fd, get_request("/answer"));
           *got = read_response(fd);
         },
         "ok"},
        {"kept connection closed after its reply",
         [&](int fd, std::string* got) {
           send_all(fd, get_request("/answer", keep));
           *got = read_response(fd);
         },
         "ok"},
        {"partial head then close",
         [](int fd, std::string*) { send_all(fd, "GET /answer HTTP/1.1\r\nHo"); }, nullptr},
        {"partial body then close",
         [](int fd, std::string*) {
           send_all(fd, post_request("/answer", std::string(100, 'x')).substr(0, 90));
         },
         nullptr},
        {"close while a stream waits for data",
         [&](int fd, std::string* got) {
           send_all(fd, get_request("/stream", keep));
           char buf[1024];
           // Only the head is ever sent for "/stream", so one receive holds at most that.
           ssize_t n = recv(fd, buf, sizeof buf, 0);  // the head alone
           if (n > 0) got->assign(buf, size_t(n));
         },
         nullptr},
        {"close while a long answer is written",
         [&](int fd, std::string*) {
           send_all(fd, get_request("/big", keep));
           char buf[1024];
           // Reads one kilobyte of the 16 MiB answer and then closes with the rest unread.
           recv(fd, buf, sizeof buf, 0);
         },
         nullptr},
        // Half-closed after the request: the answer still arrives whole.
        {"request then end of stream",
         [](int fd, std::string* got) {
           send_all(fd, get_request("/answer"));
           // Ends the client's sending side only. The server sees the end of stream after a
           // complete request and still sends the whole answer.
           shutdown(fd, SHUT_WR);
           read_to_close(fd, got);
         },
         "ok"},
    };
    // Lets the loop settle before the descriptor count is taken as the baseline.
    loop.run_for(50);
    const int idle_descriptors = open_descriptors();
    for (const row& r : rows) {
      std::string got;
      client_thread client([&] {
        int fd = connect_client(port);
        if (fd < 0) return;
        r.client(fd, &got);
        close(fd);
      });
      ASSERT_TRUE(loop.run_until([&] { return client.done(); }, wait_ms)) << r.name;
      client.join();
      // The connection must be gone from the server, from libuv's active handles and from the
      // process's descriptors within 2 s.
      bool freed = loop.run_until(
          [&] {
            return open_connections(server) == 0 && loop.active_tcp_handles() == 1 &&
                   open_descriptors() == idle_descriptors;
          },
          2000);
      EXPECT_TRUE(freed) << r.name << ": " << open_connections(server) << " connections, "
                         << open_descriptors() - idle_descriptors << " descriptors more";
      if (r.expect_body != nullptr) {
        size_t end = got.find("\r\n\r\n");
        EXPECT_TRUE(end != std::string::npos && got.substr(end + 4) == r.expect_body)
            << r.name << ": " << got;
      }
    }
    // Only the "/stream" row attached the event, so exactly one close is heard.
    EXPECT_EQ(action.event.closes, 1);
  });
}

// A head or body that trickles in earns little time: it is swept like a
// silent connection, while a prompt request on the side is answered.
TEST(http_server, trickling_requests_end_like_idle_ones) {
  run_on_loop([](test_looper& loop) {
    http_server server(&loop);
    answering_action action;
    server.set_default_action(&action);
    // A 200-byte pad sent at one byte per 50 ms would take about 10 s, far longer than the 1000 ms
    // limit.
    server.idle_timeout = 1000;
    ASSERT_TRUE(server.start("127.0.0.1", 0, 16));
    uint16_t port = server.local_port();
    const std::vector<std::string> requests = {
        get_request("/slowhead", "X-Pad: " + std::string(200, 'p') + "\r\n"),
        post_request("/slowbody", std::string(200, 'b')),
    };
    // Offset of the first body byte, just past the blank line.
    const size_t body_at = requests[1].find("\r\n\r\n") + 4;
    std::vector<int64_t> lasted(requests.size(), -1);
    std::vector<std::thread> clients;
    std::atomic<int> finished{0};
    for (size_t i = 0; i < requests.size(); ++i) {
      clients.emplace_back([&, i] {
        int fd = connect_client(port);
        if (fd >= 0) {
          int64_t start = now_ms();
          size_t sent = 0;
          if (i == 1) {
            send_all(fd, requests[i].substr(0, body_at));  // the head at once
            sent = body_at;
          }
          // One byte every 50 ms, for at most 4 s, until the server hangs up.
          for (; sent < requests[i].size() && now_ms() - start < 4000; ++sent) {
            char c;
            // A non-blocking receive returning 0 means the server has closed, so the client stops
            // sending.
            if (recv(fd, &c, 1, MSG_DONTWAIT) == 0) break;
            // MSG_NOSIGNAL keeps a send after the server's close from raising SIGPIPE; a failed
            // send ends the loop.
            if (send(fd, requests[i].data() + sent, 1, MSG_NOSIGNAL) != 1) break;
            usleep(50000);
          }
          lasted[i] = now_ms() - start;
          close(fd);
        }
        ++finished;
      });
    }
    std::string prompt;
    client_thread other([&] {
      // Starts half a second in, while both trickling clients are still sending.
      usleep(500000);
      int fd = connect_client(port);
      if (fd < 0) return;
      send_all(fd, get_request("/prompt"));
      read_to_close(fd, &prompt);
      close(fd);
    });
    bool all_done =
        loop.run_until([&] { return finished == int(requests.size()) && other.done(); }, wait_ms);
    for (std::thread& t : clients) t.join();
    other.join();
    ASSERT_TRUE(all_done);
    for (size_t i = 0; i < requests.size(); ++i) {
      // Closed near the 1000 ms limit, not after the seconds a full trickle would take, so
      // trickled bytes do not keep the connection alive.
      EXPECT_GE(lasted[i], 1000 - 20) << i;
      EXPECT_LT(lasted[i], 2500) << i;
    }
    EXPECT_EQ(action.targets, std::vector<std::string>{"/prompt"});
    EXPECT_EQ(prompt.substr(prompt.size() - 2), "ok");
    EXPECT_EQ(open_connections(server), 0);
  });
}

// What a client socket holds without waiting. A reset counts as closed.
enum class peeked { nothing, data, closed };
// MSG_PEEK leaves any byte in the socket. EAGAIN or EWOULDBLOCK means nothing has arrived yet.
// Zero or any other error, including a reset, counts as closed.
peeked peek_socket(int fd) {
  char c;
  ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
  if (n > 0) return peeked::data;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return peeked::nothing;
  return peeked::closed;
}

// Reads what has arrived without waiting; true once the peer has closed.
bool drain_socket(int fd, std::string* got) {
  // Returns false while only EAGAIN comes back, so as a run_until predicate it keeps the loop
  // turning until the server closes. The bytes gathered along the way stay in got.
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      got->append(buf, size_t(n));
      continue;
    }
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

TEST(http_server, a_full_connection_budget_closes_the_oldest_idle_connection) {
  run_on_loop([](test_looper& loop) {
    http_server server(&loop);
    EXPECT_GE(server.max_connections, 8);
    lingering_action action;
    server.set_default_action(&action);
    // Three connections in all, so a fourth client has to displace one of them.
    server.max_connections = 3;
    ASSERT_TRUE(server.start("127.0.0.1", 0, 16));
    uint16_t port = server.local_port();
    int idle[3];
    for (int i = 0; i < 3; ++i) {
      idle[i] = connect_client(port);
      ASSERT_GE(idle[i], 0);
      // Each idle client is waited for before the next connects, so acceptance order is also age
      // order and idle[0] is the oldest.
      ASSERT_TRUE(loop.run_until([&] { return server.waiting_count() == i + 1; }, wait_ms));
    }
    // A client with a request takes the place of the oldest idle one.
    int asking = connect_client(port);
    ASSERT_GE(asking, 0);
    send_all(asking, get_request("/answer"));
    std::string reply;
    ASSERT_TRUE(loop.run_until([&] { return drain_socket(asking, &reply); }, wait_ms));
    EXPECT_EQ(reply.substr(reply.size() - 2), "ok");
    // Only the oldest idle connection was closed to make room for the request.
    EXPECT_EQ(peek_socket(idle[0]), peeked::closed);
    EXPECT_EQ(peek_socket(idle[1]), peeked::nothing);
    EXPECT_EQ(peek_socket(idle[2]), peeked::nothing);
    close(asking);

    // With every connection answering, a new client is turned away and the
    // answers go on.
    int streams[3] = {idle[1], idle[2], connect_client(port)};
    for (int fd : streams) send_all(fd, get_request("/stream"));
    ASSERT_TRUE(loop.run_until([&] { return server.busy_count() == 3; }, wait_ms));
    int refused = connect_client(port);
    ASSERT_GE(refused, 0);
    // With every connection busy, the newcomer is closed and none of the streams is touched.
    ASSERT_TRUE(loop.run_until([&] { return peek_socket(refused) == peeked::closed; }, wait_ms));
    EXPECT_EQ(server.busy_count(), 3);
    for (int fd : streams) EXPECT_EQ(peek_socket(fd), peeked::data);
    for (int fd : {idle[0], refused, streams[0], streams[1], streams[2]}) close(fd);
    EXPECT_TRUE(loop.run_until([&] { return open_connections(server) == 0; }, wait_ms));
  });
}

TEST(http_server, incomplete_bodies_share_one_budget_and_the_newest_gives_way) {
  run_on_loop([](test_looper& loop) {
    http_server server(&loop);
    // 4 << 20 is 4194304 bytes.
    EXPECT_EQ(server.max_pending_bodies, 4 << 20);
    answering_action action;
    std::vector<size_t> body_sizes;
    action.inspect = [&](http_conn* c) { body_sizes.push_back(c->form_body().size()); };
    server.set_default_action(&action);
    // Two 25000-byte partial bodies fill the 50000-byte budget exactly.
    server.max_pending_bodies = 50000;
    ASSERT_TRUE(server.start("127.0.0.1", 0, 16));
    uint16_t port = server.local_port();
    const std::string body(40000, 'b');
    auto begin_post = [&](const char* target, size_t sent) {
      std::string request = post_request(target, body);
      int fd = connect_client(port);
      // request.size() - body.size() is the length of the head, so the head is sent whole and then
      // only sent bytes of the body.
      if (fd >= 0) send_all(fd, request.substr(0, request.size() - body.size() + sent));
      return fd;
    };
    auto pending_is = [&](int64_t n) {
      return loop.run_until([&] { return server.pending_body_bytes() == n; }, wait_ms);
    };
    int first = begin_post("/first", 25000);
    ASSERT_TRUE(pending_is(25000));
    int second = begin_post("/second", 25000);
    ASSERT_TRUE(pending_is(50000));
    // Over the budget: the newest body gives way, whoever sent the bytes.
    int third = begin_post("/third", 10);
    ASSERT_TRUE(loop.run_until([&] { return peek_socket(third) == peeked::closed; }, wait_ms));
    EXPECT_EQ(server.pending_body_bytes(), 50000);
    // The oldest post sends 5000 more, making 55000. The newest remaining body, the second one's
    // 25000 bytes, gives way, leaving 25000 + 5000 = 30000.
    send_all(first, body.substr(25000, 5000));
    ASSERT_TRUE(loop.run_until([&] { return peek_socket(second) == peeked::closed; }, wait_ms));
    EXPECT_EQ(server.pending_body_bytes(), 30000);
    // The oldest completes and is answered; its bytes no longer count.
    send_all(first, body.substr(30000));
    std::string reply;
    ASSERT_TRUE(loop.run_until([&] { return drain_socket(first, &reply); }, wait_ms));
    EXPECT_EQ(reply.substr(reply.size() - 2), "ok");
    EXPECT_EQ(server.pending_body_bytes(), 0);
    EXPECT_EQ(action.targets, std::vector<std::string>{"/first"});
    EXPECT_EQ(body_sizes, std::vector<size_t>{body.size()});
    for (int fd : {first, second, third}) close(fd);
    EXPECT_TRUE(loop.run_until([&] { return open_connections(server) == 0; }, wait_ms));
  });
}

// An answer that its client never reads would hold its connection for ever:
// it ends like a silent connection. A client that reads, however slowly, and
// a stream waiting for its data are left alone.
TEST(http_server, an_answer_nobody_reads_ends_like_an_idle_connection) {
  run_on_loop([](test_looper& loop) {
    lingering_action action;  // outlives the server: its stream hears of the stop
    http_server server(&loop);
    server.set_default_action(&action);
    server.idle_timeout = 1000;
    ASSERT_TRUE(server.start("127.0.0.1", 0, 16));
    uint16_t port = server.local_port();
    int deaf = connect_client(port);
    int stream = connect_client(port);
    ASSERT_GE(deaf, 0);
    ASSERT_GE(stream, 0);
    send_all(deaf, get_request("/big"));
    send_all(stream, get_request("/stream"));
    std::atomic<bool> stop{false};
    // Atomic because the reader thread adds to it while the test thread reads it afterwards.
    std::atomic<int64_t> slow_got{0};
    std::thread slow([&] {
      int fd = connect_client(port);
      if (fd < 0) return;
      send_all(fd, get_request("/big"));
      char buf[32768];
      while (!stop) {  // about 320 KB a second: 16 MiB take far longer than the test
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) break;
        if (n > 0) slow_got += n;
        usleep(100000);
      }
      close(fd);
    });
    // All three are busy: the deaf client with "/big", the stream, and the slow reader.
    EXPECT_TRUE(loop.run_until([&] { return server.busy_count() == 3; }, wait_ms));
    int64_t start = now_ms();
    EXPECT_TRUE(loop.run_until([&] { return server.busy_count() == 2; }, 5000));
    int64_t lasted = now_ms() - start;
    // The deaf connection ends only after about the 1000 ms idle limit, with 50 ms of slack.
    EXPECT_GE(lasted, 1000 - 50);
    EXPECT_LT(lasted, 3500);
    loop.run_for(2500);
    EXPECT_EQ(server.busy_count(), 2);  // the slow reader and the stream
    // The stream was not closed by the sweep, so its event heard nothing.
    EXPECT_EQ(action.event.closes, 0);
    stop = true;
    slow.join();
    EXPECT_GT(slow_got.load(), 0);
    close(deaf);
    close(stream);
    EXPECT_TRUE(loop.run_until([&] { return open_connections(server) == 0; }, wait_ms));
  });
}

// A peer that resets the connection while a long answer is being written.
TEST(http_server, failed_write_ends_the_exchange_at_once) {
  run_on_loop([](test_looper& loop) {
    http_server server(&loop);
    // 32 << 20 is 33554432 bytes, large enough that the write is still going when the client
    // resets.
    const std::string big(32 << 20, 'z');
    streaming_event stream;
    struct big_action : http_action {
      void on_http_connection(http_conn* conn) override {
        conn->set_content_length(data->size());
        if (std::string(conn->target()) == "/event") {
          conn->set_event(event);
          send_rc = conn->send(data->data(), int(data->size()));
          // One write at a time: a second send, owned or not, is refused.
          second_rc = conn->send("x", 1);
          // The test expects this to return 1, refused, like the plain send before it.
          owned_rc = conn->send_owned(static_cast<char*>(malloc(16)), 16);
          return;
        }
        send_rc = conn->send(data->data(), int(data->size()));
        conn->close(true);
      }
      const std::string* data = nullptr;
      streaming_event* event = nullptr;
      int send_rc = -2, second_rc = -2, owned_rc = -2;
    } action;
    action.data = &big;
    action.event = &stream;
    server.set_default_action(&action);
    ASSERT_TRUE(server.start("127.0.0.1", 0, 16));
    uint16_t port = server.local_port();
    // Each run reuses the action, so send_rc is checked after each one. second_rc and owned_rc are
    // only set by the "/event" run.
    for (const char* target : {"/closing", "/event"}) {
      std::atomic<bool> reading{false};
      client_thread client([&] {
        int fd = connect_client(port);
        if (fd < 0) return;
        send_all(fd, get_request(target, "Connection: Keep-Alive\r\n"));
        char buf[1024];
        reading = recv(fd, buf, sizeof buf, 0) > 0;
        // A linger time of zero makes close() send a reset instead of an orderly close.
        linger hard{1, 0};  // close with a reset
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(fd);
      });
      ASSERT_TRUE(loop.run_until([&] { return client.done(); }, wait_ms)) << target;
      client.join();
      EXPECT_TRUE(reading) << target;
      // The reset must free the connection without waiting for the idle sweep.
      ASSERT_TRUE(loop.run_until([&] { return open_connections(server) == 0; }, wait_ms)) << target;
      EXPECT_EQ(action.send_rc, 0) << target;
    }
    EXPECT_EQ(action.second_rc, 1);
    EXPECT_EQ(action.owned_rc, 1);
    EXPECT_EQ(stream.closes, 1);
    // The reset came before the big write completed, so the event heard the close but never a
    // write.
    EXPECT_EQ(stream.writes, 0);
  });
}

TEST(http_conn_response, gather_write_and_owned_data) {
  run_on_loop([](test_looper& loop) {
    http_server server(&loop);
    struct gather_action : http_action {
      void on_http_connection(http_conn* conn) override {
        // The test expects 206 to go out as "206 OK".
        conn->set_status(206);
        conn->add_header("Accept-Ranges", "bytes");
        // The largest 64-bit unsigned value must be written in full.
        conn->add_header_u64("X-Big", 18446744073709551615ULL);
        if (std::string(conn->target()) == "/owned") {
          char* text = static_cast<char*>(malloc(5));
          memcpy(text, "owned", 5);
          conn->set_content_length(5);
          rc = conn->send_owned(text, 5);
        } else {
          // The expected body is "abcde", so only "ab", "cd" and "e" contribute, 2 + 2 + 1 = 5
          // bytes. The null entry and the empty entry add nothing. The last argument, 5, is the
          // number of entries.
          const char* bufs[] = {"ab", nullptr, "", "cd", "e"};
          const int lens[] = {2, 4, 0, 2, 1};
          conn->set_content_length(5);
          rc = conn->send_iov(bufs, lens, 5);
        }
        conn->close(true);
      }
      int rc = -2;
    } action;
    server.set_default_action(&action);
    ASSERT_TRUE(server.start("127.0.0.1", 0, 16));
    uint16_t port = server.local_port();
    std::vector<std::string> replies(2);
    client_thread client([&] {
      int fd = connect_client(port);
      if (fd < 0) return;
      // Both on one kept connection.
      send_all(fd, get_request("/gather", "Connection: Keep-Alive\r\n"));
      replies[0] = read_response(fd);
      send_all(fd, get_request("/owned"));
      read_to_close(fd, &replies[1]);
      close(fd);
    });
    ASSERT_TRUE(loop.run_until([&] { return client.done(); }, wait_ms));
    client.join();
    const std::string head =
        "HTTP/1.1 206 OK\r\nServer: vuduvuzur\r\nPragma: no-cache\r\nExpires: 0\r\n"
        "Accept-Ranges: bytes\r\nX-Big: 18446744073709551615\r\nContent-Length: 5\r\n\r\n";
    // size() - 2 drops the final blank line's CRLF, so "Connection: close" comes last among the
    // headers.
    const std::string closing_head = head.substr(0, head.size() - 2) + "Connection: close\r\n\r\n";
    EXPECT_EQ(replies[0], head + "abcde");
    // The second request did not ask to keep the connection: its answer says
    // that the connection ends.
    EXPECT_EQ(replies[1], closing_head + "owned");
    // rc holds the second answer's result, from send_owned, since both requests ran the same
    // action.
    EXPECT_EQ(action.rc, 0);
    EXPECT_EQ(open_connections(server), 0);
  });
}

}  // namespace
