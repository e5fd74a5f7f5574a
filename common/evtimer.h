// Timers on the loop thread. `evtimer` is a set of timers keyed by a small id
// chosen by its owner; expiry calls on_timer(id). `evtimer_lite` is exactly one
// timer. Both own their libuv handles and free them in the close callback, so
// they must be killed (the destructors do it) before the loop closes.
#pragma once

#include <uv.h>

#include <cstdint>

#include "common/linklist.h"

class evtimer;

struct timer_node_t {
  uint32_t id = 0;
  uv_timer_t* handle = nullptr;  // its data points back at the node while armed
  bool repeat = false;
  evtimer* owner = nullptr;
  list_node node;
};

class evtimer {
 public:
  evtimer();
  evtimer(const evtimer&) = delete;
  evtimer& operator=(const evtimer&) = delete;
  virtual ~evtimer();
  virtual void on_timer(unsigned /*id*/) {}

  // Starts timer id; an armed timer with this id is restarted, never doubled.
  void set_timer(unsigned id, int32_t interval_ms, bool repeat);
  // Ignored for an id that is not armed.
  void kill_timer(unsigned id);
  void kill_all_timers();
  bool has_timer(unsigned id);

  uv_loop_t* timer_loop = nullptr;  // not owned; set by the owner before the first set_timer

 private:
  timer_node_t* find_node(unsigned id);
  void release_node(timer_node_t* node);
  static void deal_expiry(uv_timer_t* handle);

  hash_list<timer_node_t> table{1024};
};

class evtimer_lite {
 public:
  explicit evtimer_lite(uv_loop_t* loop = nullptr) : lite_loop(loop) {}
  evtimer_lite(const evtimer_lite&) = delete;
  evtimer_lite& operator=(const evtimer_lite&) = delete;
  virtual ~evtimer_lite() { kill(); }
  virtual void on_timer() {}

  void set(int32_t interval_ms, bool repeat);
  void kill();
  bool is_set() const { return handle != nullptr; }

  uv_loop_t* lite_loop;  // not owned
  bool repeat = true;

 private:
  static void deal_expiry(uv_timer_t* handle);
  uv_timer_t* handle = nullptr;
};
