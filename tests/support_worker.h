#pragma once

#include <functional>

#include "daderarav/vrmworker.h"

// The agent's worker service, with a way for a test thread to run code on
// the worker's own loop. Subclasses that handle more messages pass the rest
// on to closure_worker::on_event.
class closure_worker : public vrmworker {
 public:
  void on_event(_looper_msg* msg) override;
  // Runs fn on the worker's loop and returns once it has. A loop that does
  // not answer within 30 s leaves nothing sound to return to: the test
  // program aborts.
  void on_loop(const std::function<void()>& fn);
};
