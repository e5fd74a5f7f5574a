// Drives an eventlooper on the test thread. The test body runs from on_init
// with the loop live; run_until() turns the loop in short non-blocking steps
// until a condition holds or a deadline passes, so every wait is bounded.
// When the body returns, the looper runs the loop once more so that every
// handle the body closed is freed.
#pragma once

#include <sys/socket.h>
#include <uv.h>

#include <csignal>
#include <functional>

#include "common/eventlooper.h"
#include "common/platform.h"

class test_looper : public eventlooper {
 public:
  explicit test_looper(std::function<void(test_looper&)> test_body) : body(std::move(test_body)) {
    // A peer that resets makes writes raise SIGPIPE; the program ignores it.
    signal(SIGPIPE, SIG_IGN);
  }

  bool run_until(const std::function<bool()>& done, int timeout_ms) {
    int64_t deadline = now_ms() + timeout_ms;
    while (!done()) {
      if (now_ms() > deadline) return false;
      uv_run(get_loop(), UV_RUN_NOWAIT);
      if (!done()) sleep_us(200);
    }
    return true;
  }

  void run_for(int ms) {
    run_until([] { return false; }, ms);
  }

  // TCP handles libuv still counts as active (listening, reading, writing).
  int active_tcp_handles() {
    int n = 0;
    uv_walk(
        get_loop(),
        [](uv_handle_t* h, void* arg) {
          if (h->type == UV_TCP && uv_is_active(h) && !uv_is_closing(h)) ++*static_cast<int*>(arg);
        },
        &n);
    return n;
  }

 private:
  bool on_init() override {
    body(*this);
    return false;  // the body ran the loop itself
  }

  std::function<void(test_looper&)> body;
};

inline void run_on_loop(std::function<void(test_looper&)> body) {
  test_looper looper(std::move(body));
  looper.run();
}
