/*
 * Runs the agent as a libuv child whose output is appended to a log file or dropped, and ends it
 * in two steps. start spawns the child and keeps its uv_process_t. stop sends SIGTERM and arms the
 * inherited one-shot timer for stop_grace_ms, after which on_timer sends SIGKILL if the child is
 * still running. deal_exit clears child_running and calls exited. The handle is freed only in
 * deal_close after uv_close, either in the destructor or after a failed spawn.
 */
#include "ui/agentprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "common/logger.h"

agent_process::agent_process(uv_loop_t* l) : evtimer_lite(l), loop(l) {}

agent_process::~agent_process() {
  // kill() here comes from the evtimer_lite base, since agent_process declares none; it does not
  // signal the child.
  kill();
  if (proc != nullptr) {
    if (child_running) uv_process_kill(proc, SIGKILL);
    // Clearing data makes a deal_exit that arrives while the handle closes find nullptr and return
    // without touching this destroyed object.
    proc->data = nullptr;
    uv_close(reinterpret_cast<uv_handle_t*>(proc), deal_close);
    proc = nullptr;
  }
}

bool agent_process::start(const std::vector<std::string>& argv, const std::string& log_path,
                          std::string* error) {
  // Each object runs at most one child. A second start while the handle exists is refused.
  if (proc != nullptr || argv.empty()) {
    *error = "the agent is started already";
    return false;
  }
  // O_APPEND lets several runs share one log, and O_CLOEXEC keeps this descriptor out of unrelated
  // children. UV_INHERIT_FD below places it on the child's stdout and stderr.
  int out_fd = open(log_path.empty() ? "/dev/null" : log_path.c_str(),
                    O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out_fd < 0) {
    *error = "cannot open " + log_path + ": " + strerror(errno);
    return false;
  }
  std::vector<char*> args;
  // The pointers point into the caller's strings, which outlive the uv_spawn call that reads them.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  uv_stdio_container_t stdio[3];
  stdio[0].flags = UV_IGNORE;
  stdio[1].flags = UV_INHERIT_FD;
  stdio[1].data.fd = out_fd;
  stdio[2].flags = UV_INHERIT_FD;
  stdio[2].data.fd = out_fd;
  uv_process_options_t options;
  // Zeroing leaves every option not set below, such as env, cwd and flags, at libuv's default.
  memset(&options, 0, sizeof options);
  options.file = args[0];
  options.args = args.data();
  options.exit_cb = deal_exit;
  options.stdio_count = 3;
  options.stdio = stdio;
  proc = new uv_process_t;
  proc->data = this;
  int rc = uv_spawn(loop, proc, &options);
  // The parent's copy of the log descriptor is no longer needed once spawn has returned, whether
  // it succeeded or failed.
  close(out_fd);
  if (rc != 0) {
    *error = "cannot start " + argv[0] + ": " + uv_strerror(rc);
    // A failed spawn still initialised the handle: it closes like any other.
    proc->data = nullptr;
    uv_close(reinterpret_cast<uv_handle_t*>(proc), deal_close);
    proc = nullptr;
    return false;
  }
  child_running = true;
  child_pid = proc->pid;
  return true;
}

void agent_process::stop() {
  if (!child_running) return;
  uv_process_kill(proc, SIGTERM);
  // The grace timer fires once; on_timer does not rearm it.
  repeat = false;
  set(stop_grace_ms, false);
}

void agent_process::on_timer() {
  // The exit may already have arrived during the grace, and then no SIGKILL is sent.
  if (!child_running) return;
  LOG_WARN << "agent did not stop in time, killing it" << end;
  uv_process_kill(proc, SIGKILL);
}

void agent_process::deal_exit(uv_process_t* p, int64_t status, int signal) {
  auto* self = static_cast<agent_process*>(p->data);
  // A null self means the owner is being destroyed or the spawn failed, so nothing is reported.
  if (self == nullptr) return;
  self->child_running = false;
  self->kill();
  if (self->exited) self->exited(status, signal);
}

void agent_process::deal_close(uv_handle_t* h) {
  delete reinterpret_cast<uv_process_t*>(h);
}
