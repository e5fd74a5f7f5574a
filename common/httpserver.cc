#include "common/httpserver.h"

#include <sys/resource.h>

#include <strings.h>

#include <cstring>

#include "common/eventlooper.h"
#include "common/httphead.h"
#include "common/logger.h"
#include "common/pagememory.h"
#include "common/platform.h"

namespace {

const int64_t least_connections = 8;
const int64_t most_connections = 4096;
const int64_t least_spare_descriptors = 64;

// Connections may take the descriptors the process is allowed, less a
// quarter (at least 64) kept for files, sources, trackers and the runtime.
int connection_budget() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return int(most_connections);
  }
  int64_t total = int64_t(limit.rlim_cur);
  int64_t spare = total / 4 > least_spare_descriptors ? total / 4 : least_spare_descriptors;
  int64_t budget = total - spare;
  if (budget < least_connections) budget = least_connections;
  if (budget > most_connections) budget = most_connections;
  return int(budget);
}

}  // namespace

http_server::http_server(eventlooper* looper)
    : tcp_evsocket(looper), max_connections(connection_budget()) {}

http_server::~http_server() {
  stop();
}

bool http_server::start(const std::string& ip, uint16_t port, int backlog) {
  if (!bind(ip, port)) return false;
  if (!listen(backlog)) {
    tcp_evsocket::close();
    return false;
  }
  timer_loop = owner->get_loop();
  set_timer(sweep_timer, sweep_interval, true);
  return true;
}

void http_server::stop() {
  kill_all_timers();
  http_conn* conn;
  while ((conn = waiting.first()) != nullptr) conn->abort_by_server();
  while ((conn = busy.first()) != nullptr) conn->abort_by_server();
  tcp_evsocket::close();
}

uint32_t http_server::name_hash(const std::string& name) {
  uint32_t h = 0;
  for (unsigned char c : name) h = h * 33 + c;
  return h;
}

bool http_server::add_action(http_action* action) {
  if (action == nullptr || find_action(action->name) != nullptr) return false;
  actions.insert(name_hash(action->name), &action->link);
  return true;
}

void http_server::remove_action(http_action* action) {
  if (action != nullptr) actions.remove(name_hash(action->name), &action->link);
}

http_action* http_server::find_action(const std::string& name) {
  return actions.find(name_hash(name), [&](http_action* a) { return a->name == name; });
}

http_action* http_server::choose_action(const char* target) {
  size_t path_len = strcspn(target, "?");
  if (path_len >= size_t(path_size)) return nullptr;
  std::string path(target, path_len);
  size_t last = path.rfind('/');
  if (last == std::string::npos || last == 0) {
    http_action* a = find_action(path);
    return a != nullptr ? a : default_action;
  }
  // The first segment with its leading "/": /a/b/c gives /a.
  path.resize(last);
  size_t second = path.find('/', 1);
  if (second != std::string::npos) path.resize(second);
  return find_action(path);
}

void http_server::on_new_connection() {
  LOG_DEBUG << "new connection" << end;
  bool room = make_room();
  http_conn* conn = new http_conn(owner, this);
  conn->create();
  if (!accept(*conn)) {
    LOG_WARN << "accept error" << end;
    delete conn;
    return;
  }
  if (!room) {
    // Taken off the backlog and closed: the client learns at once.
    LOG_WARN << "too many connections:" << busy.count() << end;
    delete conn;
    return;
  }
  conn->last_active = now_ms();
  waiting.add_tail(&conn->server_link);
  if (conn->read_start() != 0) {
    LOG_WARN << "accept error" << end;
    waiting.remove(&conn->server_link);
    delete conn;
    return;
  }
  // A client sends its request as soon as it has connected, so the request
  // is usually there already: answering it now saves a turn of the loop
  // and, when the answer ends the connection, its registration for reading.
  conn->read_ready();  // may delete conn
}

bool http_server::make_room() {
  if (waiting.count() + busy.count() < max_connections) return true;
  http_conn* oldest = waiting.first();
  if (oldest == nullptr) return false;
  LOG_DEBUG << "close idle connection for a new one" << end;
  oldest->close_now();
  return true;
}

void http_server::touch(http_conn* conn, int bytes) {
  int64_t now = now_ms();
  int64_t earned = conn->last_active + int64_t(bytes) * 1000 / min_request_rate;
  conn->last_active = earned < now ? earned : now;
  if (conn->in_busy) return;
  waiting.remove(&conn->server_link);
  waiting.add_tail(&conn->server_link);
}

void http_server::move_to_busy(http_conn* conn) {
  ++requests_seen;
  if (conn->in_busy) return;
  waiting.remove(&conn->server_link);
  busy.add_tail(&conn->server_link);
  conn->in_busy = true;
  conn->last_active = now_ms();
  conn->unsent_at_sweep = 0;
}

bool http_server::hold_body(http_conn* conn, int added) {
  if (!bodies.is_linked(&conn->body_link)) bodies.add_tail(&conn->body_link);
  conn->held_body += added;
  pending_bodies += added;
  http_conn* newest;
  while (pending_bodies > max_pending_bodies && (newest = bodies.last()) != nullptr) {
    LOG_WARN << "form bodies too large:" << pending_bodies << end;
    newest->close_now();  // releases its bytes
    if (newest == conn) return false;
  }
  return true;
}

void http_server::release_body(http_conn* conn) {
  if (!bodies.remove(&conn->body_link)) return;
  pending_bodies -= conn->held_body;
  conn->held_body = 0;
}

void http_server::conn_done(http_conn* conn) {
  release_body(conn);
  if (conn->in_busy) {
    busy.remove(&conn->server_link);
  } else {
    waiting.remove(&conn->server_link);
  }
  conn->in_busy = false;
  if (conn->keep_alive_asked && conn->close_reason && conn->reset()) {
    conn->last_active = now_ms();
    waiting.add_tail(&conn->server_link);
    return;
  }
  delete conn;
}

void http_server::on_timer(unsigned id) {
  if (id != sweep_timer) return;
  sweep();
  release_after_load();
}

void http_server::release_after_load() {
  if (requests_seen > 0) {
    requests_seen = 0;
    load_since_release = true;
    return;
  }
  if (!load_since_release) return;
  load_since_release = false;
  release_spare_heap();
}

void http_server::sweep() {
  int64_t threshold = now_ms() - idle_timeout;
  // The list is in order of the last arrival, but a trickling request earns
  // less time than has passed: every connection is looked at.
  waiting.begin();
  while (http_conn* conn = waiting.next()) {
    if (conn->last_active < threshold) conn->close_now();
  }
  // An answer that its client does not take would stay in flight, and its
  // connection open, for ever. Any byte taken counts as activity; streams
  // wait for their data without limit and carry their own send timeout.
  int64_t now = now_ms();
  busy.begin();
  while (http_conn* conn = busy.next()) {
    if (conn->conn_event != nullptr || !conn->writing) continue;
    size_t unsent = conn->unsent_bytes();
    if (unsent < conn->unsent_at_sweep) conn->last_active = now;
    conn->unsent_at_sweep = unsent;
    if (conn->last_active < threshold) {
      LOG_DEBUG << "answer not taken:" << unsent << end;
      conn->close_now();
    }
  }
}

// ---------------------------------------------------------------------------
// Where a request comes from.

namespace {

bool starts_with_nocase(const char* text, size_t len, const char* prefix) {
  size_t n = strlen(prefix);
  return len >= n && strncasecmp(text, prefix, n) == 0;
}

bool same_nocase(const char* text, size_t len, const char* word) {
  return strlen(word) == len && strncasecmp(text, word, len) == 0;
}

// Dotted IPv4 text in 127.0.0.0/8.
bool loopback_ipv4(const char* text, size_t len) {
  int parts = 0;
  size_t i = 0;
  int first = -1;
  while (i < len) {
    int value = 0;
    size_t digits = 0;
    while (i < len && text[i] >= '0' && text[i] <= '9' && digits < 3) {
      value = value * 10 + (text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || value > 255) return false;
    if (parts == 0) first = value;
    ++parts;
    if (i == len) break;
    if (text[i] != '.' || parts == 4) return false;
    ++i;
    if (i == len) return false;
  }
  return parts == 4 && first == 127;
}

// The Host of a browser's request names a site other than localhost: a page
// whose name its owner's DNS pointed at this machine ("rebinding") is
// same-origin to the browser, yet not ours. Addresses pass, so a front-end
// page reached by address keeps working.
bool foreign_host_name(const char* value, size_t len) {
  while (len > 0 && (value[len - 1] == ' ' || value[len - 1] == '\t')) --len;
  if (len == 0 || value[0] == '[') return false;
  size_t host_len = 0;
  bool only_address_chars = true;
  while (host_len < len && value[host_len] != ':') {
    char c = value[host_len];
    if (!((c >= '0' && c <= '9') || c == '.')) only_address_chars = false;
    ++host_len;
  }
  return !only_address_chars && !same_nocase(value, host_len, "localhost");
}

}  // namespace

bool http_loopback_origin(const char* text, size_t len) {
  size_t at;
  if (starts_with_nocase(text, len, "http://")) {
    at = 7;
  } else if (starts_with_nocase(text, len, "https://")) {
    at = 8;
  } else {
    return false;
  }
  const char* host = text + at;
  size_t rest = len - at;
  size_t host_len = 0;
  if (rest > 0 && host[0] == '[') {
    while (host_len < rest && host[host_len] != ']') ++host_len;
    if (host_len == rest) return false;
    ++host_len;  // the "]"
  } else {
    while (host_len < rest && host[host_len] != ':' && host[host_len] != '/' &&
           host[host_len] != '?' && host[host_len] != '#') {
      ++host_len;
    }
  }
  size_t end = host_len;
  if (end < rest && host[end] == ':') {
    size_t digits = 0;
    ++end;
    while (end < rest && host[end] >= '0' && host[end] <= '9') {
      ++end;
      ++digits;
    }
    if (digits == 0 || digits > 5) return false;
  }
  if (end < rest && host[end] != '/' && host[end] != '?' && host[end] != '#') return false;
  return same_nocase(host, host_len, "localhost") || same_nocase(host, host_len, "[::1]") ||
         loopback_ipv4(host, host_len);
}

bool http_cross_site_request(const char* head) {
  const char* value = nullptr;
  size_t len = 0;
  if (http_find_header(head, "Origin", &value, &len)) return !http_loopback_origin(value, len);
  if (!http_find_header(head, "Sec-Fetch-Site", &value, &len)) return false;
  const char* host = nullptr;
  size_t host_len = 0;
  if (http_find_header(head, "Host", &host, &host_len) && foreign_host_name(host, host_len)) return true;
  while (len > 0 && (value[len - 1] == ' ' || value[len - 1] == '\t')) --len;
  if (!same_nocase(value, len, "cross-site")) return false;
  return !http_find_header(head, "Referer", &value, &len) || !http_loopback_origin(value, len);
}
