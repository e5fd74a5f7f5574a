#include "common/httpconn.h"

#include <strings.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/httphead.h"
#include "common/httpserver.h"
#include "common/logger.h"
#include "common/platform.h"
#include "common/textutil.h"

namespace {

const char fixed_head[] =
    "HTTP/1.1 200 OK\r\nServer: vuduvuzur\r\nPragma: no-cache\r\nExpires: 0\r\n";
const int status_offset = 9;  // "HTTP/1.1 " precedes the three digits
const char crlf[] = "\r\n";
const int crlf_len = 2;
const char keep_alive_token[] = "Keep-Alive";
const int connection_value_size = 120;
const int stack_iov_count = 127;

// Body bytes land here before they are appended to the request's form body.
// Shared by every connection: all reads complete one at a time on the loop.
char scratch[http_conn::head_size];

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Finds name + "=" in [text, text + len) where it follows "?" or "&" (or
// the very start, when at_start counts). The raw value runs to the next "&".
bool find_param(const char* text, size_t len, const char* name, bool at_start, const char** value,
                size_t* value_len) {
  size_t name_len = strlen(name);
  if (name_len == 0) return false;
  const char* end = text + len;
  for (const char* p = text; p + name_len < end;) {
    const char* hit = static_cast<const char*>(memmem(p, size_t(end - p), name, name_len));
    if (hit == nullptr || hit + name_len >= end) return false;
    bool boundary = hit == text ? at_start : (hit[-1] == '?' || hit[-1] == '&');
    if (boundary && hit[name_len] == '=') {
      const char* v = hit + name_len + 1;
      const char* amp = static_cast<const char*>(memchr(v, '&', size_t(end - v)));
      *value = v;
      *value_len = size_t((amp != nullptr ? amp : end) - v);
      return true;
    }
    p = hit + 1;
  }
  return false;
}

// "%" plus two hex digits becomes one byte; a "%" with fewer than two
// characters after it ends the value; any other "%" stays as it is.
// put(char) receives each decoded byte; never more than n of them.
template <class Put>
void percent_decode(const char* v, size_t n, Put put) {
  for (size_t i = 0; i < n; ++i) {
    if (v[i] != '%') {
      put(v[i]);
      continue;
    }
    if (i + 2 >= n) break;  // fewer than two characters follow
    int hi = hex_digit(v[i + 1]), lo = hex_digit(v[i + 2]);
    if (hi < 0 || lo < 0) {
      put('%');
      continue;
    }
    put(char(hi * 16 + lo));
    i += 2;
  }
}

void copy_default(char* out, int len, const char* def) {
  if (def != nullptr && len > 0) snprintf(out, size_t(len), "%s", def);
}

int to_int(const char* text) {
  long v = strtol(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return int(v);
}

}  // namespace

http_conn::http_conn(eventlooper* looper, http_server* owner_server)
    : tcp_evsocket(looper), server(owner_server) {
  server_link.item = this;
  body_link.item = this;
  head[0] = '\0';
  target_text[0] = '\0';
  reset_response();
}

http_conn::~http_conn() {
  if (alive != nullptr) *alive = false;
  free(owned_data);
  tcp_evsocket::close();
}

void http_conn::reset_response() {
  memcpy(resp_head, fixed_head, sizeof fixed_head - 1);
  resp_head_len = int(sizeof fixed_head - 1);
  resp_head[resp_head_len] = '\0';
  resp_head_sent = false;
}

void http_conn::on_alloc(size_t /*suggested*/, uv_buf_t& out) {
  // A full head buffer lends nothing: libuv then reports a read error.
  if (!head_done) {
    out = uv_buf_init(head + head_len, unsigned(head_size - head_len));
  } else {
    out = uv_buf_init(scratch, sizeof scratch);
  }
}

void http_conn::on_read(const uv_buf_t& buf, int nread) {
  if (nread == UV_EOF) {
    on_close();
    return;
  }
  if (nread <= 0) return;
  if (!head_done) {
    int searched_from = head_len > http_head_end_len - 1 ? head_len - (http_head_end_len - 1) : 0;
    head_len += nread;
    head[head_len] = '\0';
    int blank_at = http_find_head_end(head, head_len, searched_from);
    server->touch(this, nread);
    if (blank_at < 0) return;
    deal_head(blank_at);  // may delete this
    return;
  }
  // Only a form body still expected is kept; pipelined requests and bytes
  // past the body are dropped.
  if (dispatched || !post_request || body_left <= 0) return;
  int taken = take_body(buf.base, nread);
  if (body_left > 0) {
    server->touch(this, taken);
    server->hold_body(this, taken);  // may delete this
    return;
  }
  server->release_body(this);
  on_action();  // may delete this
}

int http_conn::take_body(const char* data, int len) {
  int n = len < body_left ? len : body_left;
  body.append(data, size_t(n));
  body_left -= n;
  return n;
}

void http_conn::deal_head(int blank_at) {
  head_done = true;
  body_left = 0;
  const char* rest = head + blank_at + http_head_end_len;
  int rest_len = head_len - (blank_at + http_head_end_len);
  // Header lookups stop after the last header line; the body bytes that
  // follow in the buffer are untouched by this.
  head[blank_at + crlf_len] = '\0';
  if (!parse_request_line()) {
    close(false);
    return;
  }
  char connection[connection_value_size];
  keep_alive_asked = get_header("Connection", connection, sizeof connection, "") &&
                     strncasecmp(connection, keep_alive_token, sizeof keep_alive_token - 1) == 0;
  if (post_request) {
    int length = 0;
    get_header_int("Content-Length", &length, 0);
    if (length > max_form_body) {
      LOG_WARN << "form body too long:" << length << end;
      close(false);
      return;
    }
    body_left = length > 0 ? length : 0;
    int taken = take_body(rest, rest_len);
    if (body_left > 0) {
      server->hold_body(this, taken);  // may delete this
      return;
    }
  }
  on_action();
}

bool http_conn::parse_request_line() {
  const char* line_end = strstr(head, crlf);
  if (line_end == nullptr) return false;
  const char* start;
  if (strncmp(head, "POST ", 5) == 0) {
    post_request = true;
    start = head + 5;
  } else if (strncmp(head, "GET ", 4) == 0) {
    post_request = false;
    start = head + 4;
  } else {
    return false;
  }
  const char* version =
      static_cast<const char*>(memmem(start, size_t(line_end - start), " HTTP", 5));
  if (version == nullptr) return false;
  size_t n = size_t(version - start);
  if (n >= size_t(target_size)) return false;
  memcpy(target_text, start, n);
  target_text[n] = '\0';
  return true;
}

void http_conn::on_action() {
  dispatched = true;
  server->move_to_busy(this);
  reset_response();
  bool refused = server->refuse_cross_site && http_cross_site_request(head);
  action = refused ? nullptr : server->choose_action(target_text);
  if (action != nullptr) {
    action->on_http_connection(this);
    return;
  }
  if (refused) {
    // The query may carry what the page wanted done; the path is enough.
    char path[http_server::path_size];
    path_tail(path, sizeof path);
    LOG_WARN << "cross-site request refused:" << path << end;
    set_status(403);
  } else {
    LOG_WARN << "no action" << end;
    set_status(404);
  }
  // Without a length a kept connection would leave the client waiting.
  set_content_length(0);
  if (send(nullptr, 0) < 0) {
    close(false);
    return;
  }
  close(true);
}

void http_conn::on_write(int tag) {
  writing = false;
  if (closing) {
    end_exchange();
    return;
  }
  if (conn_event != nullptr) conn_event->on_conn_write(this, tag);
}

void http_conn::on_close() {
  close_reason = false;
  peer_gone = true;
  // A failed write never completes: it is no longer in flight.
  if (writing && write_failed) writing = false;
  bool write_lost = write_failed;
  if (closing) {
    close(false);
    return;
  }
  if (conn_event != nullptr) {
    conn_event->on_conn_close(this);
    return;
  }
  // A head that filled its buffer is no reason to hang up: reading stops
  // (libuv would otherwise keep offering the full buffer) and the idle sweep
  // ends the connection.
  if (!write_lost && !head_done && head_len >= head_size) {
    read_stop();
    return;
  }
  // The client is gone and nothing is being answered: holding the
  // descriptor until the sweep would let a burst of short-lived clients
  // exhaust them.
  close_now();
}

void http_conn::close(bool reason) {
  // A peer that already went away (on_close) is not kept for another request.
  close_reason = reason && !peer_gone;
  closing = true;
  if (!writing) end_exchange();
}

void http_conn::close_now() {
  close_reason = false;
  closing = true;
  end_exchange();
}

void http_conn::end_exchange() {
  action = nullptr;
  server->conn_done(this);  // keeps (resets) or deletes this
}

void http_conn::abort_by_server() {
  if (conn_event != nullptr) {
    bool still_alive = true;
    alive = &still_alive;
    http_conn_event* e = conn_event;
    conn_event = nullptr;
    e->on_conn_close(this);
    if (!still_alive) return;
    alive = nullptr;
  }
  close_now();
}

bool http_conn::reset() {
  head_done = false;
  head_len = 0;
  head[0] = '\0';
  target_text[0] = '\0';
  reset_response();
  writing = false;
  closing = false;
  conn_event = nullptr;
  action = nullptr;
  dispatched = false;
  last_active = 0;
  keep_alive_asked = false;
  close_reason = false;
  post_request = false;
  body.clear();
  body_left = 0;
  free(owned_data);
  owned_data = nullptr;
  // Reading goes on between requests: stopping and starting it again would
  // cost two epoll_ctl calls per request.
  return is_reading() || read_start() == 0;
}

bool http_conn::path_tail(char* buf, int len) const {
  if (len <= 0) return false;
  buf[0] = '\0';
  const char* query = strchr(target_text, '?');
  size_t path_len = query != nullptr ? size_t(query - target_text) : strlen(target_text);
  const char* tail = target_text;
  for (size_t i = 0; i < path_len; ++i) {
    if (target_text[i] == '/') tail = target_text + i + 1;
  }
  size_t n = size_t(target_text + path_len - tail);
  if (n >= size_t(len)) return false;
  memcpy(buf, tail, n);
  buf[n] = '\0';
  return true;
}

bool http_conn::get_header(const char* name, char* out, int len, const char* def) const {
  if (!head_done || name == nullptr || out == nullptr || len <= 0) {
    copy_default(out, len, def);
    return false;
  }
  const char* v = nullptr;
  size_t n = 0;
  if (http_find_header(head, name, &v, &n) && n < size_t(len)) {
    memcpy(out, v, n);
    out[n] = '\0';
    return true;
  }
  copy_default(out, len, def);
  return false;
}

bool http_conn::get_header_int(const char* name, int* out, int def) const {
  char value[header_value_size];
  if (!get_header(name, value, sizeof value)) {
    *out = def;
    return false;
  }
  *out = to_int(value);
  return true;
}

bool http_conn::get_query(const char* name, char* out, int len, const char* def) const {
  const char* v;
  size_t n;
  if (name == nullptr || out == nullptr || len <= 0 ||
      !find_param(target_text, strlen(target_text), name, false, &v, &n) || n >= size_t(len)) {
    copy_default(out, len, def);
    return false;
  }
  // The value is shorter than len and decoding only shortens it.
  size_t at = 0;
  percent_decode(v, n, [&](char c) { out[at++] = c; });
  out[at] = '\0';
  return true;
}

bool http_conn::get_query_int(const char* name, int* out, int def) const {
  char value[header_value_size];
  if (!get_query(name, value, sizeof value)) {
    *out = def;
    return false;
  }
  *out = to_int(value);
  return true;
}

bool http_conn::get_query_int64(const char* name, int64_t* out, int64_t def) const {
  char value[header_value_size];
  if (!get_query(name, value, sizeof value)) {
    *out = def;
    return false;
  }
  *out = strtoll(value, nullptr, 10);
  return true;
}

bool http_conn::get_form(const char* name, std::string& out) const {
  const char* v;
  size_t n;
  if (name == nullptr || !find_param(body.data(), body.size(), name, true, &v, &n)) return false;
  percent_decode(v, n, [&](char c) { out.push_back(c); });
  return true;
}

range_kind http_conn::get_range(int64_t size, int64_t* start, int64_t* len) const {
  char value[header_value_size];
  bool found = get_header("range", value, sizeof value);
  return resolve_range(found ? value : nullptr, size, start, len);
}

size_t http_conn::unsent_bytes() const {
  if (handle == nullptr) return 0;
  size_t queued = uv_stream_get_write_queue_size(reinterpret_cast<const uv_stream_t*>(handle));
  // The socket asks for more only once much of its own buffer is free: a
  // slow reader's progress shows first in the bytes still in that buffer.
  uv_os_fd_t fd;
  int in_socket = 0;
  if (uv_fileno(reinterpret_cast<const uv_handle_t*>(handle), &fd) == 0 &&
      ioctl(fd, TIOCOUTQ, &in_socket) == 0 && in_socket > 0) {
    queued += size_t(in_socket);
  }
  return queued;
}

uint32_t http_conn::remote_ip() const {
  if (handle == nullptr) return 0;
  sockaddr_in addr;
  int n = sizeof addr;
  if (uv_tcp_getpeername(handle, reinterpret_cast<sockaddr*>(&addr), &n) != 0 ||
      addr.sin_family != AF_INET) {
    return 0;
  }
  return addr.sin_addr.s_addr;
}

void http_conn::set_status(int code) {
  if (code < 100 || code > 999) {
    LOG_WARN << "bad status:" << code << end;
    return;
  }
  resp_head[status_offset] = char('0' + code / 100);
  resp_head[status_offset + 1] = char('0' + code / 10 % 10);
  resp_head[status_offset + 2] = char('0' + code % 10);
}

bool http_conn::add_header(const char* name, const char* value) {
  size_t name_len = strlen(name), value_len = strlen(value);
  // Room stays for the blank line that ends the head.
  size_t need = name_len + 2 + value_len + crlf_len;
  if (resp_head_sent || size_t(resp_head_len) + need + crlf_len >= size_t(head_size)) {
    LOG_WARN << "response head full:" << name << end;
    return false;
  }
  char* p = resp_head + resp_head_len;
  memcpy(p, name, name_len);
  memcpy(p + name_len, ": ", 2);
  memcpy(p + name_len + 2, value, value_len);
  memcpy(p + name_len + 2 + value_len, crlf, crlf_len);
  resp_head_len += int(need);
  resp_head[resp_head_len] = '\0';
  return true;
}

bool http_conn::add_header_u64(const char* name, uint64_t value) {
  char text[24];
  std::to_chars_result r = std::to_chars(text, text + sizeof text - 1, value);
  *r.ptr = '\0';
  return add_header(name, text);
}

bool http_conn::set_content_length(uint64_t len) {
  return add_header_u64("Content-Length", len);
}

int http_conn::send_iov(const char* const* bufs, const int* lens, int count) {
  if (writing) return 1;
  if (count < 0) count = 0;
  uv_buf_t stack_bufs[stack_iov_count + 1];
  std::vector<uv_buf_t> heap_bufs;
  uv_buf_t* out = stack_bufs;
  if (count + 1 > stack_iov_count) {
    heap_bufs.resize(size_t(count) + 1);
    out = heap_bufs.data();
  }
  int n = 0;
  bool with_head = !resp_head_sent;
  if (with_head) {
    // An HTTP/1.1 client keeps a connection unless told otherwise, and this
    // one ends with the answer.
    if (!keep_alive_asked) add_header("Connection", "close");
    memcpy(resp_head + resp_head_len, crlf, crlf_len);
    out[n++] = uv_buf_init(resp_head, unsigned(resp_head_len + crlf_len));
  }
  for (int i = 0; i < count; ++i) {
    if (bufs[i] != nullptr && lens[i] > 0) {
      out[n++] = uv_buf_init(const_cast<char*>(bufs[i]), unsigned(lens[i]));
    }
  }
  if (n == 0) return 0;
  if (!write(out, n, 0)) return -1;
  if (with_head) {
    resp_head_len += crlf_len;
    resp_head_sent = true;
  }
  writing = true;
  return 0;
}

int http_conn::send(const char* data, int len) {
  const char* bufs[1] = {data};
  int lens[1] = {len};
  return send_iov(bufs, lens, 1);
}

int http_conn::send_file(int file_fd, int64_t offset, int64_t len, int64_t* sent) {
  *sent = 0;
  if (writing) return http_send_busy;
  if (!resp_head_sent) return send(nullptr, 0);
  int64_t n = tcp_evsocket::send_file(file_fd, offset, len, 0);
  if (n < 0) return http_send_refused;
  *sent = n;
  writing = true;
  return http_send_started;
}

int http_conn::send_owned(char* data, int len) {
  if (writing) {
    free(data);
    return 1;
  }
  int rc = send(data, len);
  if (rc != 0) {
    free(data);
    return rc;
  }
  free(owned_data);  // an earlier owned buffer's write has completed
  owned_data = data;
  return 0;
}
