// HTTP client exchanges on the loop thread, and the process-wide pool that
// keeps finished keep-alive requests with their open connections.
//
// An `http_request` performs one HTTP/1.0 or HTTP/1.1 exchange at a time over
// a `tcp_evsocket` it owns (created on the first connect, reused after):
// build a GET (optionally ranged) or a POST, resolve, connect with retries,
// send, parse the head into a 2048-byte buffer, and stream the body into
// memory lent by its `http_callback`. Every phase runs under the request's
// own timer. A request is deleted by whoever holds it: its creator, or the
// pool while it is parked there.
//
// Callbacks may delete, reset or restart the request they are told about
// (on_http_status 0 and 3 commonly do): the request never touches itself
// after a callback that changed or destroyed it.
#pragma once

#include <uv.h>

#include <cstdint>
#include <string>

#include "common/adns.h"
#include "common/evtimer.h"
#include "common/linklist.h"
#include "common/socketevent.h"
#include "common/tcpsocket.h"

class eventlooper;
class http_request;

// What on_http_status reports.
enum http_what : int {
  http_what_failed = 0,
  http_what_closed = 1,  // the remote closed; never sent by http_request itself
  http_what_head = 2,    // the response head arrived: status and headers readable
  http_what_finished = 3,
};

class http_callback {
 public:
  virtual ~http_callback() = default;
  // what: an http_what. The result counts only for http_what_head: false
  // means the callback took the request over and the request does nothing
  // further with this exchange.
  virtual bool on_http_status(http_request* req, int what) = 0;
  // Lends memory for at most `suggested` body bytes; leaving `out` empty
  // fails the request.
  virtual void on_body_readalloc(int /*suggested*/, uv_buf_t& /*out*/) {}
  // `len` body bytes landed in the memory of the last on_body_readalloc.
  // false holds further bytes back as pause() does, until resume().
  virtual bool on_body_read(int /*len*/) { return true; }
};

enum http_request_state : int32_t {
  http_new = 0,
  http_built = 1,
  http_resolving = 2,
  http_connecting = 3,
  http_sending_get = 4,
  http_sending_post = 5,
  http_sending_body = 6,
  http_reading_head = 7,
  http_reading_body = 8,
  http_finished = 9,
  http_failed = 10,
  http_reset = 12,
};

class http_request : public evtimer_lite, public socket_event, public adns_event {
 public:
  static constexpr int req_head_size = 2048;
  static constexpr int resp_size = 2048;
  static constexpr int host_size = 64;
  static constexpr int http_10 = 100;
  static constexpr int http_11 = 101;

  explicit http_request(eventlooper* owner);
  http_request(const http_request&) = delete;
  http_request& operator=(const http_request&) = delete;
  // Cancels the lookup, closes and deletes the socket.
  ~http_request() override;

  // Only in state 0 or 12, with start >= 0 and len >= 0. A non-zero start or
  // len asks for the range start .. start + len - 1 (len 0: to the end).
  bool get(const char* url, int64_t start, int64_t len);
  // `data` stays the caller's and must live until the request ends; the
  // caller adds "Content-Length" itself.
  bool post(const char* url, const char* data, int len);
  // Only in state 1. Replaces the value of a header already in the head.
  bool set_header(const char* name, const char* value);
  bool set_header_int(const char* name, int value);
  void set_callback(http_callback* cb) { callback = cb; }
  // Only in state 1. false (state 1 kept, no callback) when the first
  // connect to a literal address cannot be started.
  bool start();

  // The three-digit code of an "HTTP/1.0 " or "HTTP/1.1 " status line, else -1.
  int status_code() const;
  // Value of response header `name` (case-insensitive) when shorter than
  // `len`; otherwise `def` (if given) is copied and the result is false.
  bool get_header(const char* name, char* out, int len, const char* def) const;
  // A header that is absent or not a plain decimal number gives `def`.
  bool get_header_int64(const char* name, int64_t* out, int64_t def) const;
  int64_t content_length() const;

  void pause();
  void resume();
  // Back to state 12, ready for the next get/post. The connection, keep_alive,
  // host, port, key and settings stay; a connection in the middle of an
  // exchange cannot be reused and is closed.
  void reset();

  int state() const { return req_state; }

  // Per-request settings, in milliseconds where they are times.
  int dns_period = 1000;
  int connect_timeout = 10000;
  int send_timeout = 60000;
  int recv_timeout = 60000;
  int dns_max_ticks = 1000;
  int max_connects = 3;
  int version = http_10;  // or http_11
  bool keep_alive = false;
  std::string bind_ip = "0.0.0.0";

  // Pool bookkeeping, read and written by http_request_pool.
  std::string key;  // host + ":" + port
  int64_t idle_since = 0;
  list_node addr_link;
  list_node pool_link;

 private:
  friend class http_request_pool;
  struct call_guard;

  void on_timer() override;
  void on_sock_connect(bool ok) override;
  void on_sock_alloc(size_t suggested, uv_buf_t& out) override;
  void on_sock_read(const uv_buf_t& buf, int nread) override;
  void on_sock_write(int tag) override;
  void on_sock_close() override;
  void on_dns(const char* host, bool ok, const char* ip) override;

  bool build(const char* method, const char* url, bool get_it);
  bool append_head(const char* text, int len);
  void add_connection_header();
  bool start_connect();
  bool connect_once();
  bool send_head();
  void enter_reading_head();
  void parse_head();
  void deliver_buffered();
  void lose_connection();
  void finish();
  void fail();
  void abandon();
  bool report(int what);

  int req_state = http_new;
  eventlooper* owner;
  tcp_evsocket* sock = nullptr;  // owned
  http_callback* callback = nullptr;
  char req_head[req_head_size];
  int req_head_len = 0;
  char resp[resp_size];
  int resp_len = 0;
  int head_len = 0;
  const char* body_ptr = nullptr;
  int body_buffered = 0;
  int64_t range_start = 0;
  int64_t range_len = 0;
  char host[host_size];
  int port = 0;
  std::string remote_ip;
  bool is_get = true;
  const char* post_data = nullptr;
  int post_len = 0;
  int64_t body_total = -1;
  int64_t body_left = 0;
  int ticks = 0;
  bool paused = false;
  bool got_data = false;
  bool connected = false;
  bool parked = false;  // in the pool's lists
  adnser adns;
  uint32_t generation = 0;  // bumped by reset: tells a later exchange from this one
  call_guard* guards = nullptr;
};

// One address group of the pool: the idle requests for one host:port.
struct addr_requests {
  std::string key;
  list_node hash_link;
  linklist<http_request> requests;
};

// Process-wide and loop-thread only. It is the callback of every parked
// request, so a parked connection that the server closes (or that receives
// anything) is dropped at once; the sweep drops those parked too long.
class http_request_pool : public evtimer_lite, public http_callback {
 public:
  static constexpr int sweep_period_ms = 2000;

  static void init(eventlooper* owner);
  static http_request_pool* instance();
  // Deletes every group and every parked request, then the pool.
  static void shutdown();

  // A parked request for the URL's host:port (state 12, maybe still
  // connected), else a new keep-alive request; null for a bad URL. The
  // caller owns the result until it hands it back through release.
  http_request* acquire(const char* url);
  // Parks a reusable request (reset, callback the pool) or deletes it.
  void release(http_request* req, bool reusable);

  bool on_http_status(http_request* req, int what) override;
  void on_timer() override;

  int32_t parked_count() const { return idle.count(); }
  int32_t group_count() const { return table.count(); }

  int64_t idle_limit_ms = 300000;  // parked at least this long: dropped at the sweep

 private:
  friend class http_request;

  explicit http_request_pool(eventlooper* owner);
  ~http_request_pool() override;
  addr_requests* find_group(const std::string& key);
  void unpark(http_request* req);

  hash_list<addr_requests> table{1024};
  linklist<http_request> idle;  // oldest first
  eventlooper* owner;
};
