// One accepted connection of the embedded HTTP server. It reads and parses
// one request at a time (request line, headers, an optional form body), gives
// the action that handles the request read access to the target, query,
// headers, range and form fields, and builds and sends the response.
//
// Ownership: the server that accepted the connection owns it and deletes it
// in conn_done. An action must therefore treat close(), close_now() and any
// call that may end the exchange as its last use of the connection. Buffers
// passed to send()/send_iov() stay the caller's and must stay valid until
// on_conn_write or the end of the exchange; send_owned() takes a malloc'ed
// buffer and frees it with free().
//
// Single-threaded on the server's loop.
#pragma once

#include <cstdint>
#include <string>

#include "common/httprange.h"
#include "common/linklist.h"
#include "common/tcpsocket.h"

class http_conn;
class http_server;
class http_action;

// Attached by an action that answers over several writes (file streaming).
class http_conn_event {
 public:
  virtual ~http_conn_event() = default;
  // The write started by the last send completed.
  virtual void on_conn_write(http_conn* /*conn*/, int /*tag*/) {}
  // The peer went away or a write failed; the event must end the exchange
  // (close or close_now) if it has not already.
  virtual void on_conn_close(http_conn* /*conn*/) {}
};

// What send, send_iov and send_owned return.
enum http_send_result : int {
  http_send_refused = -1,  // the socket refused it
  http_send_started = 0,   // started, or nothing to send
  http_send_busy = 1,      // a write is in flight; nothing was sent
};

class http_conn : public tcp_evsocket {
 public:
  static const int head_size = 4096;
  static const int target_size = 2048;
  static const int header_value_size = 256;
  // A form body larger than this is refused: the connection closes unanswered.
  static const int max_form_body = 1 << 20;

  http_conn(eventlooper* owner, http_server* server);
  ~http_conn() override;

  void on_alloc(size_t suggested, uv_buf_t& out) override;
  void on_read(const uv_buf_t& buf, int nread) override;
  void on_write(int tag) override;
  void on_close() override;

  // --- the request (valid once the head is complete) ---
  const char* target() const { return target_text; }
  bool is_post() const { return post_request; }
  bool keep_alive() const { return keep_alive_asked; }
  const std::string& form_body() const { return body; }
  // The segment between the last "/" before the query and the "?" (or the
  // end). False, with buf empty, when it does not fit in len bytes.
  bool path_tail(char* buf, int len) const;
  // Copies the value when it is shorter than len; otherwise copies def (if
  // given) and returns false.
  bool get_header(const char* name, char* out, int len, const char* def = nullptr) const;
  bool get_header_int(const char* name, int* out, int def) const;
  // Percent-decoded query parameter ("+" stays "+"); same contract as get_header.
  bool get_query(const char* name, char* out, int len, const char* def = nullptr) const;
  bool get_query_int(const char* name, int* out, int def) const;
  bool get_query_int64(const char* name, int64_t* out, int64_t def) const;
  // Appends the decoded form field of a POST body to out, without a limit.
  bool get_form(const char* name, std::string& out) const;
  // The part of a file of the given size that the "Range" header asks for
  // (see resolve_range).
  range_kind get_range(int64_t size, int64_t* start, int64_t* len) const;
  // Network-order IPv4 address of the peer, 0 when unknown.
  uint32_t remote_ip() const;

  // --- the response ---
  // Replaces the three status digits; the reason phrase stays "OK".
  void set_status(int code);
  // False when the line does not fit in the head (nothing is added).
  bool add_header(const char* name, const char* value);
  bool add_header_u64(const char* name, uint64_t value);
  bool set_content_length(uint64_t len);
  // One gather write: the head first (on the first send of a response), then
  // every non-empty buffer. Returns an http_send_result.
  int send_iov(const char* const* bufs, const int* lens, int count);
  int send(const char* data, int len);
  // Like send, but data (malloc'ed) becomes the connection's in every case.
  int send_owned(char* data, int len);
  // Body bytes straight from a file (see tcp_evsocket::send_file): *sent
  // gets how many went now, and on_conn_write follows as after send. The
  // head goes first, alone, when it has not been sent yet (*sent is 0).
  int send_file(int file_fd, int64_t offset, int64_t len, int64_t* sent);
  // Ends the exchange now, or when the write in flight completes. reason
  // true: it ended normally and the connection may be kept for the next
  // request. May delete the connection.
  void close(bool reason);
  // Ends the exchange at once, never keeping the connection. Deletes it.
  void close_now();
  void set_event(http_conn_event* e) { conn_event = e; }

  // Back to waiting for a new request on the same socket; false when the
  // socket cannot read any more.
  bool reset();

  list_node server_link;  // the server's waiting or busy list
  list_node body_link;    // the server's list of incomplete bodies
  int64_t last_active = 0;
  size_t unsent_at_sweep = 0;  // unsent answer bytes the server's last sweep saw

 private:
  friend class http_server;

  void deal_head(int blank_at);
  bool parse_request_line();
  int take_body(const char* data, int len);  // returns the bytes taken
  void on_action();
  void end_exchange();
  // Used by the server when it shuts down: the event hears of it first.
  void abort_by_server();
  void reset_response();
  // Bytes of the write in flight that the socket has not taken yet.
  size_t unsent_bytes() const;

  char head[head_size + 1];
  int head_len = 0;
  bool head_done = false;
  char resp_head[head_size];
  int resp_head_len = 0;
  bool resp_head_sent = false;
  bool writing = false;
  char target_text[target_size];
  http_server* server;
  http_action* action = nullptr;
  bool dispatched = false;  // handed to an action (or answered 404)
  bool in_busy = false;     // on the server's busy list rather than waiting
  bool closing = false;
  http_conn_event* conn_event = nullptr;
  char* owned_data = nullptr;
  bool keep_alive_asked = false;
  bool close_reason = false;
  bool peer_gone = false;  // the peer closed or failed: never kept for another request
  std::string body;
  bool post_request = false;
  int body_left = 0;
  int held_body = 0;      // body bytes the server counts as still arriving
  bool* alive = nullptr;  // cleared by the destructor, guards callbacks
};
