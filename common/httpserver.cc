#include "common/httpserver.h"

#include <cstring>

#include "common/eventlooper.h"
#include "common/logger.h"
#include "common/platform.h"

http_server::http_server(eventlooper* looper) : tcp_evsocket(looper) {}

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
  http_conn* conn = new http_conn(owner, this);
  conn->create();
  if (!accept(*conn)) {
    LOG_WARN << "accept error" << end;
    delete conn;
    return;
  }
  conn->last_active = now_ms();
  waiting.add_tail(&conn->server_link);
  if (conn->read_start() != 0) {
    LOG_WARN << "accept error" << end;
    waiting.remove(&conn->server_link);
    delete conn;
  }
}

void http_server::touch(http_conn* conn) {
  conn->last_active = now_ms();
  if (conn->in_busy) return;
  waiting.remove(&conn->server_link);
  waiting.add_tail(&conn->server_link);
}

void http_server::move_to_busy(http_conn* conn) {
  if (conn->in_busy) return;
  waiting.remove(&conn->server_link);
  busy.add_tail(&conn->server_link);
  conn->in_busy = true;
}

void http_server::conn_done(http_conn* conn) {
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
  if (id == sweep_timer) sweep();
}

void http_server::sweep() {
  int64_t threshold = now_ms() - idle_timeout;
  http_conn* conn;
  // Each closed connection leaves the list, so the head is the next one.
  while ((conn = waiting.first()) != nullptr && conn->last_active < threshold) {
    conn->close_now();
  }
}
