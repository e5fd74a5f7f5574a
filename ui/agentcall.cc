/*
 * Calls the agent's control API over loopback, one action at a time. signed_url adds t, the
 * front-end clock in seconds, and k from control_digest(t). start allocates a call, sets its
 * timeouts, allows one connection and registers the call as the request's callback. The callbacks
 * collect the status and body into answer. complete moves the callback and answer out, deletes the
 * call, and only then runs done.
 */
#include "ui/agentcall.h"

#include "common/logger.h"
#include "protocol/controlauth.h"

namespace {

const int connect_timeout_ms = 2000;
const int reply_timeout_ms = 8000;

}  // namespace

std::string agent_link::signed_url(const std::string& action, const std::string& query) const {
  // Whole seconds, by integer division of the millisecond clock.
  int64_t t = clock_ms() / 1000;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/" + action + "?" + query;
  // The separator is added only after a non-empty query, so an empty one yields "action?t=..".
  if (!query.empty()) url += "&";
  return url + "t=" + std::to_string(t) + "&k=" + control_digest(t);
}

agent_call::agent_call(eventlooper* owner) : req(owner) {}

agent_call::~agent_call() = default;

agent_call* agent_call::start(eventlooper* owner, const agent_link& link, const std::string& action,
                              const std::string& query, done_fn done) {
  agent_call* call = new agent_call(owner);
  call->done = std::move(done);
  call->req.connect_timeout = connect_timeout_ms;
  call->req.recv_timeout = reply_timeout_ms;
  call->req.send_timeout = reply_timeout_ms;
  call->req.max_connects = 1;
  call->req.set_callback(call);
  std::string url = link.signed_url(action, query);
  // A call that fails to start is deleted here, and done is never called.
  if (!call->req.get(url.c_str(), 0, 0) || !call->req.start()) {
    LOG_WARN << "agent request not started:" << action << end;
    delete call;
    return nullptr;
  }
  return call;
}

void agent_call::cancel() { delete this; }

bool agent_call::on_http_status(http_request* r, int what) {
  switch (what) {
    case http_what_head:
      answer.reached = true;
      answer.status = r->status_code();
      // The agent's refusals carry no body: they end with the head.
      if (answer.status != 200 && answer.status != 206) {
        complete();
        return false;
      }
      return true;
    case http_what_finished:
      complete();
      return true;
    default:
      complete();
      return true;
  }
}

void agent_call::on_body_readalloc(int /*suggested*/, uv_buf_t& out) {
  out = uv_buf_init(buf, sizeof buf);
}

bool agent_call::on_body_read(int len) {
  // A reply past max_body completes with reached cleared and whatever body was gathered so far.
  if (answer.body.size() + static_cast<size_t>(len) > static_cast<size_t>(max_body)) {
    LOG_WARN << "agent reply too long" << end;
    answer.reached = false;
    complete();
    return false;
  }
  answer.body.append(buf, static_cast<size_t>(len));
  return true;
}

void agent_call::complete() {
  // Moved out first because delete destroys these members; done runs last, so it may start new
  // calls.
  done_fn d = std::move(done);
  agent_answer a = std::move(answer);
  delete this;
  if (d) d(a);
}
