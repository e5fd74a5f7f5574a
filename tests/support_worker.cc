/*
 * Runs test closures posted to the worker's loop and passes other messages to vrmworker.
 */
#include "tests/support_worker.h"

void closure_worker::on_event(_looper_msg* msg) {
  if (run_posted_closure(msg)) return;
  vrmworker::on_event(msg);
}
