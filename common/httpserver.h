// The embedded HTTP server: one listening socket, the accepted connections in
// two lists by phase, an idle sweep, and the choice of the action that
// answers each complete request.
//
// Ownership: the server owns every connection it accepted and deletes it
// when its exchange ends without keep-alive (conn_done) or at stop(). Actions
// and the default action are not owned; each must outlive its registration.
// Single-threaded on the owner's loop.
#pragma once

#include <cstdint>
#include <string>

#include "common/evtimer.h"
#include "common/httpconn.h"
#include "common/linklist.h"
#include "common/tcpsocket.h"

// A request a browser sent for a page of another site. Browsers mark what
// pages ask for: "Origin" on most requests other than plain GETs of scripts
// and images, "Sec-Fetch-Site" on all of them. Cross-site means an Origin
// that is not a loopback origin (http or https on localhost, 127.0.0.0/8 or
// [::1], "null" is not one), or "Sec-Fetch-Site: cross-site" without a
// "Referer" on a loopback origin (a page served by another loopback port is
// cross-site to the browser when its host is spelled differently), or a
// request carrying "Sec-Fetch-Site" whose "Host" is a name other than
// localhost (a name rebound to this machine by its owner's DNS). Requests
// without those headers (programs, players, curl) are not cross-site.
bool http_cross_site_request(const char* head);
// "scheme://host[:port]" (anything from a "/" after the host on is
// ignored), with scheme http or https and a loopback host.
bool http_loopback_origin(const char* text, size_t len);

class http_action {
 public:
  explicit http_action(const std::string& action_name = std::string()) : name(action_name) {
    link.item = this;
  }
  http_action(const http_action&) = delete;
  http_action& operator=(const http_action&) = delete;
  virtual ~http_action() = default;
  // Answers through the connection: status, headers, send, then close(true)
  // (or close(false) on failure); or attaches an http_conn_event.
  virtual void on_http_connection(http_conn* conn) = 0;

  std::string name;  // matched whole, with its leading "/" (e.g. "/api")
  list_node link;    // the server's action table
};

// Abuse limits: the server holds at most max_connections connections, so it
// never runs the process out of descriptors; when a new client comes at the
// limit, the connection idle the longest is closed to admit it (a new client
// is refused only when every connection is answering). A request earns idle
// time only at min_request_rate: a head or body that trickles in is swept
// like a silent connection. The form bodies still arriving on all
// connections together hold at most max_pending_bodies bytes; past that the
// newest of them is closed. An answer of which the client takes nothing for
// idle_timeout ends its connection like a silent one (streams excepted).
class http_server : public tcp_evsocket, public evtimer {
 public:
  static const int default_idle_timeout = 20000;
  static const unsigned sweep_timer = 1;
  static const int sweep_interval = 1000;
  static const int path_size = 512;  // longer paths match no action
  static const int64_t default_max_pending_bodies = 4 << 20;
  static const int min_request_rate = 4096;  // bytes per second

  explicit http_server(eventlooper* owner);
  ~http_server() override;  // stops

  // ip "" means any address. False when binding or listening fails.
  bool start(const std::string& ip, uint16_t port, int backlog);
  // Ends every connection at once, then closes the listening socket.
  void stop();

  void set_default_action(http_action* action) { default_action = action; }
  // False when an action of that name is registered already.
  bool add_action(http_action* action);
  void remove_action(http_action* action);
  http_action* find_action(const std::string& name);
  // The action for a request target, or null (answered 404).
  http_action* choose_action(const char* target);

  // For http_conn. touch: `bytes` of an unfinished request arrived.
  void touch(http_conn* conn, int bytes);
  void move_to_busy(http_conn* conn);
  void conn_done(http_conn* conn);
  // `added` bytes joined a form body that is still incomplete. False when
  // that closed the connection itself (it is gone then).
  bool hold_body(http_conn* conn, int added);
  // The body is complete (or the connection ends): its bytes no longer count.
  void release_body(http_conn* conn);

  void on_new_connection() override;
  void on_timer(unsigned id) override;

  int32_t waiting_count() const { return waiting.count(); }
  int32_t busy_count() const { return busy.count(); }
  int64_t pending_body_bytes() const { return pending_bodies; }

  int idle_timeout = default_idle_timeout;  // ms a connection may stay silent or unread
  // Cross-site requests (http_cross_site_request) get 403 before any action.
  bool refuse_cross_site = false;
  int max_connections;                      // from the descriptor limit
  int64_t max_pending_bodies = default_max_pending_bodies;

 private:
  static uint32_t name_hash(const std::string& name);
  void sweep();
  // Once a second without requests follows a busy spell, the heap that the
  // spell's connections grew goes back to the system.
  void release_after_load();
  // False when no connection can make way for a new one.
  bool make_room();

  hash_list<http_action> actions{1024};
  http_action* default_action = nullptr;
  linklist<http_conn> waiting;  // oldest activity first
  linklist<http_conn> busy;
  linklist<http_conn> bodies;  // connections with an incomplete body, oldest first
  int64_t pending_bodies = 0;
  int64_t requests_seen = 0;       // requests dispatched since the last sweep
  bool load_since_release = false;  // requests came since the heap was last given back
};
