/*
 * Posts a pointer to a local wrapper of fn as message data, then blocks on a promise the wrapper
 * fulfils once fn has run. The pointer stays valid because the caller waits until then or aborts.
 */
#include "tests/support_closure.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

namespace {

const uint16_t msg_run_closure = 3001;

}  // namespace

bool run_posted_closure(_looper_msg* msg) {
  if (msg->type != msg_run_closure) return false;
  (*static_cast<std::function<void()>*>(msg->data))();
  return true;
}

void run_on_looper(evevent* mailbox, const std::function<void()>& fn) {
  std::promise<void> done;
  std::function<void()> call = [&] {
    fn();
    done.set_value();
  };
  mailbox->post(msg_run_closure, 0, &call);
  if (done.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::fprintf(stderr, "worker loop does not answer\n");
    std::abort();
  }
}
