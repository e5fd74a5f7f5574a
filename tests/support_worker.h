#pragma once

#include <functional>

#include "daderarav/vrmworker.h"
#include "tests/support_closure.h"

// The agent's worker service, with a way for a test thread to run code on
// the worker's own loop. Subclasses that handle more messages pass the rest
// on to closure_worker::on_event.
class closure_worker : public vrmworker {
 public:
  void on_event(_looper_msg* msg) override;
  void on_loop(const std::function<void()>& fn) { run_on_looper(this, fn); }
};
