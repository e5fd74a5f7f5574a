// The program's single loop. An `eventlooper` owns a libuv loop and runs it on
// the thread that calls run(); it is at once a timer set and a mailbox. A
// `service_base` is a unit of work living on an existing looper's loop with
// timers and a mailbox of its own; services are created and destroyed on the
// loop thread while the looper runs.
#pragma once

#include <uv.h>

#include <cstdint>
#include <mutex>

#include "common/evevent.h"
#include "common/evtimer.h"

enum looper_state : int32_t {
  looper_idle = 0,
  looper_starting = 1,
  looper_running = 2,
  looper_exited = 3,
};

class eventlooper : public evtimer, public evevent {
 public:
  eventlooper();
  ~eventlooper() override;

  // Runs the whole loop body on the calling thread; false at once when the
  // looper is not idle (a looper runs at most once).
  bool run();
  virtual bool on_init() { return true; }
  virtual void on_uninit() {}

  uv_loop_t* get_loop() const { return loop; }
  int32_t state();

 private:
  void work_routing();
  void uninit_evlooper();

  uv_loop_t* loop = nullptr;  // owned; exists only during run()
  int32_t lstate = looper_idle;
  std::mutex state_lock;
};

class service_base : public evtimer, public evevent {
 public:
  explicit service_base(eventlooper* owner);
  ~service_base() override;  // kills its timers and detaches its mailbox
  virtual bool on_init() { return true; }
  virtual void on_uninit() {}

  eventlooper* owner_looper;  // not owned
};
