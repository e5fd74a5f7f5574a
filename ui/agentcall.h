// One signed request from the front-end to the agent's control API on the
// loop, with the reply body gathered in memory (control replies are small).
// Every request carries t and k for the moment it is sent: the front-end
// never hands a signature to anybody else, so none can go stale.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/httprequest.h"
#include "protocol/controlauth.h"

class eventlooper;

// Where the agent listens and the clock its signatures use.
struct agent_link {
  uint16_t port = control_default_port;
  // The front-end's clock, in milliseconds, as the agent was told with -b.
  std::function<int64_t()> clock_ms;

  // "http://127.0.0.1:<port>/<action>?<query>&t=..&k=..".
  std::string signed_url(const std::string& action, const std::string& query) const;
};

struct agent_answer {
  bool reached = false;  // a reply head came back
  int status = 0;
  std::string body;
};

// Owns itself from start() on: it deletes itself after calling `done` once,
// or without calling it when cancel() is called first.
class agent_call : public http_callback {
 public:
  using done_fn = std::function<void(const agent_answer&)>;
  static const int max_body = 256 * 1024;

  // Null when the request cannot be started; `done` is not called then.
  static agent_call* start(eventlooper* owner, const agent_link& link, const std::string& action,
                           const std::string& query, done_fn done);
  // Drops the exchange and deletes the call; `done` is never called.
  void cancel();

  bool on_http_status(http_request* req, int what) override;
  void on_body_readalloc(int suggested, uv_buf_t& out) override;
  bool on_body_read(int len) override;

 private:
  explicit agent_call(eventlooper* owner);
  ~agent_call() override;
  void complete();

  http_request req;
  done_fn done;
  agent_answer answer;
  char buf[16384];
};
