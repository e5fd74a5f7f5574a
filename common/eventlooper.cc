/*
 * Runs the looper's whole life on the thread that calls run(). It creates the libuv loop, attaches
 * the timer set and mailbox to it, runs the loop until it is stopped, then tears everything down
 * and frees the loop. The mutex guards only the state value, so other threads can read progress.
 * Services bind to the running looper's loop when constructed and release their timers and mailbox
 * when destroyed.
 */
#include "common/eventlooper.h"

#include "common/logger.h"

eventlooper::eventlooper() = default;

eventlooper::~eventlooper() = default;

int32_t eventlooper::state() {
  std::lock_guard<std::mutex> g(state_lock);
  return lstate;
}

bool eventlooper::run() {
  {
    std::lock_guard<std::mutex> g(state_lock);
    // The idle check and the move to starting share one lock, so two callers cannot both run the
    // looper.
    if (lstate != looper_idle) return false;
    lstate = looper_starting;
  }
  work_routing();
  return true;
}

void eventlooper::work_routing() {
  loop = new uv_loop_t;
  uv_loop_init(loop);
  timer_loop = loop;
  attach(loop);
  {
    std::lock_guard<std::mutex> g(state_lock);
    lstate = looper_running;
  }
  // When on_init fails, the loop never runs and on_uninit is skipped, but teardown still happens.
  if (on_init()) {
    uv_run(loop, UV_RUN_DEFAULT);
    LOG_DEBUG << "uv run exit" << end;
    on_uninit();
  }
  uninit_evlooper();
  {
    std::lock_guard<std::mutex> g(state_lock);
    lstate = looper_exited;
  }
  LOG_DEBUG << "uv run exited" << end;
}

void eventlooper::uninit_evlooper() {
  // Timers and the mailbox handle are closed first, so the drain run below can complete their
  // close callbacks.
  kill_all_timers();
  detach();
  LOG_DEBUG << "make sure all cb exit" << end;
  uv_run(loop, UV_RUN_DEFAULT);  // returns once every pending close callback ran
  LOG_DEBUG << "can exit" << end;
  if (uv_loop_close(loop) != 0) {
    // Handles still open would close into freed memory later: keep it.
    LOG_ERROR << "loop closed with handles open" << end;
  } else {
    delete loop;
  }
  loop = nullptr;
  timer_loop = nullptr;
}

service_base::service_base(eventlooper* owner) : owner_looper(owner) {
  // Needs the looper to be running: get_loop returns null before run() and after it exits.
  timer_loop = owner->get_loop();
  attach(owner->get_loop());
}

service_base::~service_base() {
  kill_all_timers();
  detach();
}
