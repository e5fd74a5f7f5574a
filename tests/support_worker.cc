#include "tests/support_worker.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

namespace {

const uint16_t msg_run_closure = 3001;

}  // namespace

void closure_worker::on_event(_looper_msg* msg) {
  if (msg->type == msg_run_closure) {
    (*static_cast<std::function<void()>*>(msg->data))();
    return;
  }
  vrmworker::on_event(msg);
}

void closure_worker::on_loop(const std::function<void()>& fn) {
  std::promise<void> done;
  std::function<void()> call = [&] {
    fn();
    done.set_value();
  };
  post(msg_run_closure, 0, &call);
  if (done.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::fprintf(stderr, "worker loop does not answer\n");
    std::abort();
  }
}
