// The agent as a child of the front-end, started with libuv so that its exit
// arrives on the loop. The front-end stops it with SIGTERM (the agent winds
// its downloads down within about five seconds) and with SIGKILL only when
// that grace has passed.
#pragma once

#include <uv.h>

#include <functional>
#include <string>
#include <vector>

#include "common/evtimer.h"

class agent_process : public evtimer_lite {
 public:
  static const int stop_grace_ms = 8000;

  explicit agent_process(uv_loop_t* loop);
  agent_process(const agent_process&) = delete;
  agent_process& operator=(const agent_process&) = delete;
  ~agent_process() override;  // kills a child still running; the handle closes on the loop

  // Output goes to `log_path` (appended), or nowhere when it is empty.
  // False with a message when the program cannot be started.
  bool start(const std::vector<std::string>& argv, const std::string& log_path, std::string* error);
  // SIGTERM now, SIGKILL after the grace. `exited` is called when it is gone.
  void stop();
  bool running() const { return child_running; }
  int pid() const { return child_pid; }

  // Called once when the child ends: its exit status and terminating signal.
  std::function<void(int64_t status, int signal)> exited;

 private:
  void on_timer() override;
  static void deal_exit(uv_process_t* proc, int64_t status, int signal);
  static void deal_close(uv_handle_t* h);

  uv_loop_t* loop;
  uv_process_t* proc = nullptr;  // owned; freed in its close callback
  bool child_running = false;
  int child_pid = 0;
};
