// A cross-thread mailbox: a locked queue plus a libuv async handle that wakes
// the loop. It is the only way for another thread to reach loop objects, and
// loop objects use it to defer work to a later turn.
#pragma once

#include <uv.h>

#include <cstdint>
#include <mutex>

#include "common/mqueue.h"

// Heap-allocated by the sender, freed by the mailbox after on_event returns.
struct _looper_msg {
  uint16_t type;
  int32_t param1;
  void* data;
  int32_t param2;
};

enum looper_msg_type : uint16_t {
  msg_exit = 1,  // handled by the mailbox itself: stops the loop
  msg_nat_ready = 1001,
  msg_alive_live = 1002,
  msg_alive_died = 1003,
  msg_need_exit = 1004,
};

class evevent {
 public:
  evevent();
  evevent(const evevent&) = delete;
  evevent& operator=(const evevent&) = delete;
  virtual ~evevent();  // detaches; messages still queued are freed unhandled
  virtual void on_event(_looper_msg* /*msg*/) {}

  void attach(uv_loop_t* loop);
  // Any thread. A message posted to a detached mailbox is never handled.
  void post(uint16_t type, int32_t param1 = 0, void* data = nullptr, int32_t param2 = 0);
  void detach();

 private:
  static void deal_async(uv_async_t* handle);

  uv_async_t* async = nullptr;  // owned; freed in its close callback
  uv_loop_t* event_loop = nullptr;
  mqueue<_looper_msg*> queue;
  std::mutex handle_lock;  // post may race detach from another thread
};
