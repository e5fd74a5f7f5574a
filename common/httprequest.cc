/*
 * Runs one HTTP client exchange as a state machine on the loop thread and keeps idle keep-alive
 * requests in a process-wide pool. build, get and post write the request head; start sends it on a
 * kept connection, connects straight to a literal address, or resolves the host first. The socket,
 * DNS and timer callbacks then move the request through sending, reading the head into resp, and
 * streaming the body into memory the http_callback lends. Every callback into user code runs under
 * a call_guard, because the callback may reset or delete the request. The pool files parked
 * requests by a host:port key in a hash table and in one idle list, oldest first, and a sweep
 * timer deletes old ones.
 */
#include "common/httprequest.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/eventlooper.h"
#include "common/httphead.h"
#include "common/logger.h"
#include "common/netutil.h"
#include "common/platform.h"
#include "common/textutil.h"
#include "common/url.h"

namespace {
constexpr int url_host_size = 63;  // host text of a request: at most 62 characters
constexpr int url_path_size = 1023;
constexpr int pool_host_size = 400;
// The last byte of resp stays free for the NUL that on_sock_read writes at resp[resp_len] after
// every read.
constexpr int head_limit = http_request::resp_size - 1;  // a head must end within 2047 bytes
// One byte short of req_head, so append_head always has room for its terminating NUL.
constexpr int req_head_limit = http_request::req_head_size - 1;
constexpr int tick_ms = 1000;  // the send and receive phases tick every second
constexpr int status_line_limit = 64;
constexpr int header_name_limit = 511;
constexpr int header_int_limit = 32;
constexpr const char crlf[] = "\r\n";

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// Multiplies by 33 and adds each byte, wrapping modulo 2^32; for "a:1" it gives 97, then 97*33+58
// = 3259, then 3259*33+49 = 107596. Insert, find and remove must all hash the same key text.
uint32_t key_hash(const std::string& key) {
  uint32_t h = 0;
  for (unsigned char c : key) h = h * 33 + c;
  return h;
}

// Set by init and cleared by shutdown; a request's destructor reads it to take itself out of the
// pool's lists.
http_request_pool* the_pool = nullptr;
}  // namespace

// Lives on the stack around a callback. The destructor of the request marks
// every live guard, and reset() moves the request to a new generation, so the
// caller learns whether the exchange it was running still exists.
// The guard unlinks itself before it goes out of scope; the optimiser's
// dangling-pointer check cannot see that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wdangling-pointer"
struct http_request::call_guard {
  // Pushes the guard onto the request's stack of live guards and remembers the generation the
  // exchange had when the callback was entered.
  explicit call_guard(http_request* r) : req(r), prev(r->guards), gen(r->generation) {
    r->guards = this;
  }
  // When the request has been destroyed, req dangles, so the guard must not touch it; guards are
  // scoped, so they pop in reverse order of their pushes.
  ~call_guard() {
    if (alive) req->guards = prev;
  }
  call_guard(const call_guard&) = delete;
  call_guard& operator=(const call_guard&) = delete;
  // alive is tested first, so req is not dereferenced once the request is gone; a reset (new
  // generation) or any change of state also counts as the exchange being over.
  bool still(int state) const { return alive && req->generation == gen && req->req_state == state; }

  http_request* req;
  call_guard* prev;
  uint32_t gen;
  bool alive = true;
};
#pragma GCC diagnostic pop

// The empty strings let build, status_code and the header lookups work on a fresh request; each
// list node points back at its request.
http_request::http_request(eventlooper* looper)
    : evtimer_lite(looper->get_loop()), owner(looper), adns(looper) {
  req_head[0] = '\0';
  resp[0] = '\0';
  host[0] = '\0';
  addr_link.item = this;
  pool_link.item = this;
}

// The guards are marked before anything else, so every frame still inside a callback sees the
// request as gone.
http_request::~http_request() {
  for (call_guard* g = guards; g != nullptr; g = g->prev) g->alive = false;
  // Deleted behind the pool's back: its lists must not keep a dangling link.
  if (parked && the_pool != nullptr) the_pool->unpark(this);
  adns.cancel();
  kill();
  if (sock != nullptr) {
    sock->close();
    delete sock;
  }
}

// Writes nothing and returns false when the text would not fit; otherwise the head stays
// NUL-terminated.
bool http_request::append_head(const char* text, int len) {
  if (req_head_len + len > req_head_limit) return false;
  memcpy(req_head + req_head_len, text, len);
  req_head_len += len;
  req_head[req_head_len] = '\0';
  return true;
}

// Writes the request line and the Host line, naming the port only when it is not 80, e.g. "GET /a
// HTTP/1.0\r\nHost: h:8080\r\n", and leaves the request in http_built.
bool http_request::build(const char* method, const char* url, bool get_it) {
  char path[url_path_size];
  char url_host[host_size];
  int url_port = 0;
  if (url == nullptr || !parse_url(url, static_cast<int>(strlen(url)), url_host, url_host_size,
                                   &url_port, path, url_path_size)) {
    LOG_DEBUG << "bad url:" << (url != nullptr ? url : "") << end;
    return false;
  }
  // A kept connection serves only the address it was made to.
  if (connected && (port != url_port || strcmp(host, url_host) != 0)) {
    connected = false;
    if (sock != nullptr) sock->close();
  }
  snprintf(host, sizeof host, "%s", url_host);
  port = url_port;
  req_state = http_built;
  is_get = get_it;
  const char* ver = version == http_11 ? "1.1" : "1.0";
  int n;
  if (port == 80) {
    n = snprintf(req_head, sizeof req_head, "%s %s HTTP/%s\r\nHost: %s\r\n", method, path, ver,
                 host);
  } else {
    n = snprintf(req_head, sizeof req_head, "%s %s HTTP/%s\r\nHost: %s:%d\r\n", method, path, ver,
                 host, port);
  }
  req_head_len = n;  // path and host are bounded well below the head size
  return true;
}

// The len test keeps start + len - 1 from overflowing. start 100, len 50 asks for "bytes=100-149";
// start 100, len 0 for "bytes=100-"; both 0 add no Range line.
bool http_request::get(const char* url, int64_t start, int64_t len) {
  if ((req_state != http_new && req_state != http_reset) || start < 0 || len < 0 ||
      len > INT64_MAX - start) {
    LOG_DEBUG << "bad http state:" << req_state << " " << start << " " << len << end;
    return false;
  }
  if (!build("GET", url, true)) return false;
  range_start = start;
  range_len = len;
  if (start != 0 || len != 0) {
    char line[96];
    int n;
    if (len != 0) {
      n = snprintf(line, sizeof line, "Range: bytes=%" PRId64 "-%" PRId64 "\r\n", start,
                   start + len - 1);
    } else {
      n = snprintf(line, sizeof line, "Range: bytes=%" PRId64 "-\r\n", start);
    }
    append_head(line, n);
  }
  add_connection_header();
  return true;
}

bool http_request::post(const char* url, const char* data, int len) {
  if (req_state != http_new && req_state != http_reset) return false;
  if (!build("POST", url, false)) return false;
  post_data = data;
  // A null pointer or a non-positive length leaves the body empty, so on_sock_write writes no body
  // at all.
  post_len = data != nullptr && len > 0 ? len : 0;
  add_connection_header();
  return true;
}

// HTTP/1.0 closes and HTTP/1.1 keeps by default; only the other wish is said.
void http_request::add_connection_header() {
  bool v11 = version == http_11;
  if (!v11 && keep_alive) set_header("Connection", "Keep-Alive");
  if (v11 && !keep_alive) set_header("Connection", "close");
}

// Searches for CRLF + name + ": " case-insensitively, so only a whole header name at the start of
// a line matches, never the request line. A match is replaced in place: an old value of 5 bytes
// and a new one of 8 move the tail 3 bytes right and grow req_head_len by 3.
bool http_request::set_header(const char* name, const char* value) {
  if (req_state != http_built || name == nullptr || value == nullptr) return false;
  int name_len = static_cast<int>(strlen(name));
  int value_len = static_cast<int>(strlen(value));
  // Room stays for the blank line that start() appends.
  const int limit = req_head_limit - 2;
  std::string pattern = std::string(crlf) + name + ": ";
  const char* found = stristr(req_head, pattern.c_str());
  if (found != nullptr) {
    char* old_value = const_cast<char*>(found) + pattern.size();
    const char* old_end = strstr(old_value, crlf);
    if (old_end == nullptr) old_end = req_head + req_head_len;
    int old_len = static_cast<int>(old_end - old_value);
    if (req_head_len - old_len + value_len > limit) return false;
    int tail = static_cast<int>(req_head + req_head_len - old_end);
    memmove(old_value + value_len, old_end, tail);
    memcpy(old_value, value, value_len);
    req_head_len += value_len - old_len;
    req_head[req_head_len] = '\0';
    return true;
  }
  // A new line costs the name, ": ", the value and its CRLF.
  if (req_head_len + name_len + 2 + value_len + 2 > limit) return false;
  append_head(name, name_len);
  append_head(": ", 2);
  append_head(value, value_len);
  append_head(crlf, 2);
  return true;
}

bool http_request::set_header_int(const char* name, int value) {
  // Sixteen bytes hold any int, "-2147483648" included.
  char text[16];
  snprintf(text, sizeof text, "%d", value);
  return set_header(name, text);
}

// Appends the blank line and sends at once on a kept open connection, ticking every second. A
// literal address connects directly; any other host is resolved first, with the timer firing every
// dns_period.
bool http_request::start() {
  if (req_state != http_built) return false;
  int built_len = req_head_len;
  append_head(crlf, 2);
  if (connected && sock != nullptr && sock->is_open()) {
    req_state = http_connecting;
    ticks = 0;
    if (send_head()) {
      set(tick_ms, true);
      return true;
    }
    // The kept connection would not take the write: connect afresh.
    connected = false;
    sock->close();
  }
  if (is_ip_text(host)) {
    remote_ip = host;
    if (start_connect()) return true;
    // Taking the blank line off again leaves the head as it was in state 1, so set_header and
    // start can be called again.
    req_head_len = built_len;
    req_head[req_head_len] = '\0';
    req_state = http_built;
    return false;
  }
  ticks = 0;
  req_state = http_resolving;
  int rc = adns.resolve(host, this);
  // A lookup that does not start is only logged: each timer tick re-issues it until dns_max_ticks
  // is reached.
  if (rc != 0) LOG_DEBUG << "resolve start err:" << host << " " << rc << end;
  set(dns_period, true);
  return true;
}

// The repeating connect timer makes each expiry count as one failed attempt through on_timer.
bool http_request::start_connect() {
  ticks = 0;
  req_state = http_connecting;
  set(connect_timeout, true);
  if (connect_once()) return true;
  kill();
  if (sock != nullptr) sock->close();
  return false;
}

// The socket object is reused across connects; closing it before bind drops any earlier connection
// it held.
bool http_request::connect_once() {
  if (sock == nullptr) sock = new tcp_evsocket(owner);
  sock->close();
  if (!sock->bind(bind_ip, 0)) {
    LOG_DEBUG << "bind err:" << bind_ip << end;
    return false;
  }
  sock->set_event(this);
  if (!sock->connect(remote_ip, static_cast<uint16_t>(port))) {
    LOG_DEBUG << "connect err:" << remote_ip << ":" << port << end;
    sock->close();
    return false;
  }
  return true;
}

// Reading starts as soon as the write is queued, so an answer that arrives before the write
// completes is caught.
bool http_request::send_head() {
  req_state = is_get ? http_sending_get : http_sending_post;
  uv_buf_t buf = uv_buf_init(req_head, static_cast<unsigned>(req_head_len));
  if (!sock->write(&buf, 1, 0)) return false;
  sock->read_start();
  return true;
}

// Events arriving after the request left http_connecting are ignored. ticks counts failed
// attempts, from the socket or from the timer: with max_connects 3, the third failure fails the
// request.
void http_request::on_sock_connect(bool ok) {
  if (req_state != http_connecting) return;
  if (ok) {
    connected = true;
    set(tick_ms, true);
    if (!send_head()) {
      LOG_DEBUG << "write head err" << end;
      fail();
    }
    return;
  }
  ++ticks;
  if (ticks >= max_connects) {
    LOG_DEBUG << "connect failed:" << remote_ip << ":" << port << end;
    fail();
    return;
  }
  // Each attempt gets the whole connect timeout.
  set(connect_timeout, true);
  if (!connect_once()) fail();
}

// A GET, or the completion of the head of a POST after its body is queued, moves on to reading the
// head; other states ignore the completion.
void http_request::on_sock_write(int /*tag*/) {
  switch (req_state) {
    case http_sending_get:
    case http_sending_body:
      enter_reading_head();
      return;
    case http_sending_post:
      req_state = http_sending_body;
      if (post_len > 0) {
        uv_buf_t buf = uv_buf_init(const_cast<char*>(post_data), static_cast<unsigned>(post_len));
        if (!sock->write(&buf, 1, 0)) {
          LOG_DEBUG << "write body err" << end;
          fail();
          return;
        }
      }
      // The answer may start before the body is out; its completion is ignored.
      enter_reading_head();
      return;
    default:
      return;
  }
}

// ticks starts again so the receive timeout is measured from this point.
void http_request::enter_reading_head() {
  req_state = http_reading_head;
  ticks = 0;
}

// The head is read into the free part of resp; body bytes go straight into memory the callback
// lends, clipped to what the announced length still allows.
void http_request::on_sock_alloc(size_t suggested, uv_buf_t& out) {
  switch (req_state) {
    case http_reading_head:
      out = uv_buf_init(resp + resp_len, static_cast<unsigned>(head_limit - resp_len));
      return;
    case http_reading_body: {
      if (callback == nullptr) return;
      int64_t want = suggested;
      // Bytes past the announced length never reach the callback's memory.
      if (body_total > 0 && body_left < want) want = body_left;
      call_guard g(this);
      callback->on_body_readalloc(static_cast<int>(want), out);
      // A callback that reset or deleted the request gets no read: out is emptied and nothing of
      // the request is touched again.
      if (!g.still(http_reading_body)) {
        out = uv_buf_init(nullptr, 0);
        return;
      }
      if (out.base != nullptr && static_cast<int64_t>(out.len) > want) {
        out.len = static_cast<size_t>(want);
      }
      return;
    }
    case http_sending_get:
    case http_sending_post:
    case http_sending_body:
      out = uv_buf_init(resp + resp_len, static_cast<unsigned>(head_limit - resp_len));
      return;
    default:
      return;
  }
}

// A negative nread ends the connection. A body with no Content-Length ends exactly there and
// finishes; anywhere else the connection is lost.
void http_request::on_sock_read(const uv_buf_t& /*buf*/, int nread) {
  if (nread == 0) return;
  if (nread < 0) {
    if (req_state == http_reading_body && body_total < 0) {
      // The body was delimited by the close: nothing left to keep alive.
      connected = false;
      sock->close();
      finish();
      return;
    }
    lose_connection();
    return;
  }
  switch (req_state) {
    case http_reading_body: {
      got_data = true;
      // Without a Content-Length, body_left starts at -1 and only goes further down; it is
      // compared only when body_total > 0.
      body_left -= nread;
      bool more = true;
      if (callback != nullptr) {
        call_guard g(this);
        more = callback->on_body_read(nread);
        if (!g.still(http_reading_body)) return;
      }
      if (body_total > 0 && body_left <= 0) {
        finish();
        return;
      }
      if (!more) pause();
      return;
    }
    case http_sending_get:
    case http_sending_post:
    case http_sending_body:
      // A fast server's answer can be read in the same loop turn that
      // completes the write, before its completion is seen: the head began.
      enter_reading_head();
      got_data = true;
      resp_len += nread;
      resp[resp_len] = '\0';
      parse_head();
      return;
    case http_reading_head:
      got_data = true;
      resp_len += nread;
      resp[resp_len] = '\0';
      parse_head();
      return;
    default:
      return;
  }
}

// Searches resp from its start each time. A status other than 200 or 206 is still reported as a
// head; when the callback returns false and the exchange is unchanged, it is abandoned.
void http_request::parse_head() {
  int at = http_find_head_end(resp, resp_len, 0);
  if (at < 0) {
    if (resp_len >= head_limit) {
      LOG_DEBUG << "http head too long" << end;
      fail();
    }
    return;
  }
  ticks = 0;
  head_len = at + http_head_end_len;
  body_ptr = resp + head_len;
  body_buffered = resp_len - head_len;
  // Header lookups stop at the head; the last header line keeps its CRLF.
  resp[head_len - 2] = '\0';
  req_state = http_reading_body;
  int code = status_code();
  if (code != http_status_ok && code != http_status_partial) {
    call_guard g(this);
    if (!report(2) && g.still(http_reading_body)) abandon();
    return;
  }
  // -1 (no usable Content-Length) reads until the close; 0 finishes at once without asking for
  // memory.
  body_total = body_left = content_length();
  if (body_total == 0) {
    finish();
    return;
  }
  {
    call_guard g(this);
    bool go_on = report(2);
    if (!g.still(http_reading_body)) return;
    if (!go_on) {
      abandon();
      return;
    }
  }
  // Reading stops so no new bytes land before the buffered ones are handed over; deliver_buffered
  // starts it again.
  sock->read_stop();
  deliver_buffered();
}

// Body bytes that came in with the head are copied once from resp into the
// callback's memory; all later bytes are received there directly.
void http_request::deliver_buffered() {
  // With 300 bytes buffered and a callback lending 100 each time, this takes three rounds, each
  // one reported by on_body_read.
  while (body_buffered > 0 && !paused) {
    int want = body_buffered;
    if (body_total > 0 && body_left < want) want = static_cast<int>(body_left);
    uv_buf_t out = uv_buf_init(nullptr, 0);
    call_guard g(this);
    if (callback != nullptr) callback->on_body_readalloc(want, out);
    if (!g.still(http_reading_body)) return;
    if (out.base == nullptr || out.len == 0) {
      LOG_DEBUG << "no body buffer" << end;
      fail();
      return;
    }
    int n = static_cast<int>(out.len) < want ? static_cast<int>(out.len) : want;
    memcpy(out.base, body_ptr, n);
    body_ptr += n;
    body_buffered -= n;
    body_left -= n;
    got_data = true;
    bool more = callback->on_body_read(n);
    if (!g.still(http_reading_body)) return;
    if (body_total > 0 && body_left <= 0) {
      body_buffered = 0;  // bytes past the announced length are dropped
      finish();
      return;
    }
    // A pause leaves body_ptr and body_buffered as they are, so resume carries on from the same
    // byte.
    if (!more) pause();
  }
  if (!paused && sock != nullptr) sock->read_start();
}

// Only a body that is being read can pause; stopping the socket holds the rest in the kernel.
void http_request::pause() {
  if (req_state != http_reading_body || paused) return;
  paused = true;
  if (sock != nullptr) sock->read_stop();
}

void http_request::resume() {
  if (req_state != http_reading_body || !paused) return;
  paused = false;
  deliver_buffered();
}

void http_request::on_sock_close() {
  lose_connection();
}

// A running exchange fails; a parked one fails too so that the pool drops
// it; an idle request that nobody is waiting on only forgets the connection.
void http_request::lose_connection() {
  // States 2 through 8 cover resolving to reading the body.
  bool running = req_state >= http_resolving && req_state <= http_reading_body;
  if (running || (req_state == http_reset && parked)) {
    fail();
    return;
  }
  connected = false;
  if (sock != nullptr) sock->close();
}

// Resolving: each tick re-issues the lookup. Sending: with send_timeout 60000 it fails at the 60th
// tick. Reading: a window of recv_timeout passes if any bytes came during it, and fails only after
// a whole window without any; a paused read does not count. Other states stop the timer.
void http_request::on_timer() {
  switch (req_state) {
    case http_resolving:
      ++ticks;
      if (ticks >= dns_max_ticks) {
        LOG_DEBUG << "dns timeout:" << host << end;
        fail();
        return;
      }
      adns.cancel();
      adns.resolve(host, this);
      return;
    case http_connecting:
      on_sock_connect(false);
      return;
    case http_sending_get:
    case http_sending_post:
    case http_sending_body:
      ++ticks;
      if (static_cast<int64_t>(ticks) * tick_ms >= send_timeout) {
        LOG_DEBUG << "send timeout" << end;
        fail();
      }
      return;
    case http_reading_head:
    case http_reading_body:
      if (paused) return;
      ++ticks;
      if (static_cast<int64_t>(ticks) * tick_ms >= recv_timeout) {
        if (!got_data) {
          LOG_DEBUG << "recv timeout" << end;
          fail();
          return;
        }
        got_data = false;
        ticks = 0;
      }
      return;
    default:
      kill();
      return;
  }
}

// Answers that come after the request left http_resolving are ignored; the DNS timer stops and
// start_connect sets its own.
void http_request::on_dns(const char* /*name*/, bool ok, const char* ip) {
  if (req_state != http_resolving) return;
  kill();
  if (!ok || ip == nullptr) {
    LOG_DEBUG << "dns err:" << host << end;
    fail();
    return;
  }
  remote_ip = ip;
  if (!start_connect()) fail();
}

bool http_request::report(int what) {
  // Without a callback every report counts as "go on".
  if (callback == nullptr) return true;
  return callback->on_http_status(this, what);
}

// The state is set before report(3), so the callback may reset, restart or release the request. A
// kept connection goes on reading, so a parked request learns of a close.
void http_request::finish() {
  kill();
  if (!keep_alive && sock != nullptr) {
    sock->close();
    connected = false;
  }
  // A kept connection goes on reading, so a close or stray bytes while it
  // waits for reuse drop it.
  if (connected && sock != nullptr) sock->read_start();
  req_state = http_finished;
  report(3);
}

// The callback took the exchange over at its head but left the request as
// it was: no more bytes may reach memory it no longer lends, and the body
// left unread makes the connection useless for another exchange.
void http_request::abandon() {
  kill();
  connected = false;
  if (sock != nullptr) sock->close();
  req_state = http_failed;
}

// report(0) comes last, so a callback that deletes the request leaves nothing more to do here.
void http_request::fail() {
  connected = false;
  adns.cancel();
  kill();
  if (sock != nullptr) sock->close();
  req_state = http_failed;
  report(0);
}

// The new generation makes every live guard see the exchange as gone. An idle connection survives
// the reset, and the HTTP version falls back to 1.0.
void http_request::reset() {
  ++generation;
  bool running = req_state >= http_resolving && req_state <= http_reading_body;
  if (running) {
    adns.cancel();
    kill();
    connected = false;
    if (sock != nullptr) sock->close();
  }
  req_state = http_reset;
  req_head[0] = '\0';
  req_head_len = 0;
  resp[0] = '\0';
  resp_len = 0;
  head_len = 0;
  body_ptr = nullptr;
  body_buffered = 0;
  range_start = 0;
  range_len = 0;
  version = http_10;
  is_get = true;
  post_data = nullptr;
  post_len = 0;
  body_total = -1;
  body_left = 0;
  ticks = 0;
  paused = false;
  got_data = false;
}

// "HTTP/1.1 206 Partial Content" gives 206; a code that is not three digits, or a status line of
// 64 bytes or more, gives -1.
int http_request::status_code() const {
  if (head_len == 0) return -1;
  const char* line_end = strstr(resp, crlf);
  if (line_end == nullptr || line_end - resp >= status_line_limit) return -1;
  if (strncmp(resp, "HTTP/1.1 ", 9) != 0 && strncmp(resp, "HTTP/1.0 ", 9) != 0) return -1;
  const char* code = resp + 9;
  const char* code_end = code;
  while (code_end < line_end && *code_end != ' ') ++code_end;
  if (code_end - code != 3) return -1;
  int value = 0;
  for (const char* p = code; p < code_end; ++p) {
    if (*p < '0' || *p > '9') return -1;
    value = value * 10 + (*p - '0');
  }
  return value;
}

// The value must be shorter than len to leave room for the NUL: len 32 takes at most 31
// characters, and a longer value falls back to def.
bool http_request::get_header(const char* name, char* out, int len, const char* def) const {
  bool found = false;
  int value_len = 0;
  const char* value = nullptr;
  if (name != nullptr && strlen(name) <= static_cast<size_t>(header_name_limit) && head_len > 0) {
    size_t n = 0;
    if (http_find_header(resp, name, &value, &n)) {
      value_len = static_cast<int>(n);
      found = n < static_cast<size_t>(len);
    }
  }
  if (out == nullptr || len <= 0) return false;
  if (found) {
    memcpy(out, value, value_len);
    out[value_len] = '\0';
    return true;
  }
  if (def != nullptr) snprintf(out, len, "%s", def);
  return false;
}

// Trailing blanks are dropped first; a negative result from parse_int64 leaves def in *out.
bool http_request::get_header_int64(const char* name, int64_t* out, int64_t def) const {
  char text[header_int_limit];
  if (out == nullptr) return false;
  *out = def;
  if (!get_header(name, text, sizeof text, nullptr)) return false;
  const char* end = text + strlen(text);
  while (end > text && is_blank(end[-1])) --end;
  if (end == text) return false;
  // A value with anything but digits is no length at all, never a zero.
  int64_t value = parse_int64(text, end);
  if (value < 0) return false;
  *out = value;
  return true;
}

// -1 when the header is absent or unreadable.
int64_t http_request::content_length() const {
  int64_t value = -1;
  get_header_int64("Content-Length", &value, -1);
  return value;
}

// ---------------------------------------------------------------------------

void http_request_pool::init(eventlooper* owner) {
  if (the_pool != nullptr) return;
  the_pool = new http_request_pool(owner);
}

http_request_pool* http_request_pool::instance() {
  return the_pool;
}

void http_request_pool::shutdown() {
  delete the_pool;
  the_pool = nullptr;
}

// The sweep timer repeats every sweep_period_ms.
http_request_pool::http_request_pool(eventlooper* looper)
    : evtimer_lite(looper->get_loop()), owner(looper) {
  set(sweep_period_ms, true);
}

// The group lists are emptied without deleting their requests; each request is then deleted once
// from the idle list, with parked cleared first, because the_pool still points at this pool while
// it is being destroyed.
http_request_pool::~http_request_pool() {
  kill();
  table.begin();
  while (addr_requests* group = table.next()) {
    table.remove(key_hash(group->key), &group->hash_link);
    group->requests.clear();
    delete group;
  }
  while (http_request* req = idle.pop_head()) {
    req->parked = false;
    delete req;
  }
}

addr_requests* http_request_pool::find_group(const std::string& key) {
  return table.find(key_hash(key), [&key](addr_requests* g) { return g->key == key; });
}

// Removes the request from its group and deletes the group when it is left empty, then removes it
// from the idle list.
void http_request_pool::unpark(http_request* req) {
  addr_requests* group = find_group(req->key);
  if (group != nullptr) {
    group->requests.remove(&req->addr_link);
    if (group->requests.count() == 0) {
      table.remove(key_hash(group->key), &group->hash_link);
      delete group;
    }
  }
  idle.remove(&req->pool_link);
  req->parked = false;
}

http_request* http_request_pool::acquire(const char* url) {
  char host[pool_host_size];
  int port = 0;
  if (url == nullptr ||
      !parse_url(url, static_cast<int>(strlen(url)), host, pool_host_size, &port, nullptr, 0)) {
    LOG_DEBUG << "bad url:" << (url != nullptr ? url : "") << end;
    return nullptr;
  }
  char port_text[16];
  snprintf(port_text, sizeof port_text, ":%d", port);
  std::string key = std::string(host) + port_text;
  addr_requests* group = find_group(key);
  if (group != nullptr) {
    http_request* req = group->requests.first();
    unpark(req);
    req->callback = nullptr;
    return req;
  }
  http_request* req = new http_request(owner);
  req->keep_alive = true;
  req->key = key;
  return req;
}

// Releasing an already parked request does nothing. The request is reset after it joins the lists,
// with the pool as its callback, so a close or failure while parked reaches on_http_status.
void http_request_pool::release(http_request* req, bool reusable) {
  if (req == nullptr || req->parked) return;
  if (!reusable) {
    delete req;
    return;
  }
  if (req->key.empty()) {
    char port_text[16];
    snprintf(port_text, sizeof port_text, ":%d", req->port);
    req->key = std::string(req->host) + port_text;
  }
  addr_requests* group = find_group(req->key);
  if (group == nullptr) {
    group = new addr_requests;
    group->key = req->key;
    group->hash_link.item = group;
    table.insert(key_hash(group->key), &group->hash_link);
  }
  group->requests.add_tail(&req->addr_link);
  idle.add_tail(&req->pool_link);
  req->parked = true;
  req->idle_since = now_ms();
  req->reset();
  req->callback = this;
}

// A parked request that fails or closes is taken out and deleted; false tells the request that
// nothing more is to be done. Other reports are ignored.
bool http_request_pool::on_http_status(http_request* req, int what) {
  if (what != 0 && what != 1) return true;
  if (req->parked) unpark(req);
  delete req;
  return false;
}

// The idle list is oldest first, so the sweep stops at the first request parked for less than
// idle_limit_ms; each older one is deleted through on_http_status.
void http_request_pool::on_timer() {
  int64_t now = now_ms();
  while (http_request* req = idle.first()) {
    if (now - req->idle_since < idle_limit_ms) break;
    on_http_status(req, 0);
  }
}
