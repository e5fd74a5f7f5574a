// What every fuzz target shares. The code under test needs a running event
// loop, so the program's main runs a looper and the fuzzing engine is
// entered from inside its on_init: each input is then handled on the loop
// thread with the loop alive, exactly as the agent handles network input.
//
// A target defines fuzz_make_looper() (its looper, usually fuzz_looper or a
// subclass of the agent's worker) and LLVMFuzzerTestOneInput; its looper's
// on_init calls fuzz_enter() once everything the target needs exists.
#pragma once

#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "common/eventlooper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Made by the target, run by main.
eventlooper* fuzz_make_looper();

// Runs the fuzzing engine with the program's arguments; never returns.
[[noreturn]] void fuzz_enter(eventlooper* looper);

// The looper the engine runs on (valid from fuzz_enter on).
eventlooper* fuzz_looper_now();

// A looper with nothing of its own: it enters the engine at once.
class fuzz_looper : public eventlooper {
 public:
  bool on_init() override { fuzz_enter(this); }
};

// Turns the loop until done() holds. An input that keeps the code busy for
// longer than max_ms (and max_ms turns of the loop, so that a process the
// machine did not run meanwhile is not blamed) is a hang: it aborts with
// `what`, so that the engine keeps the input as a reproducer.
void fuzz_run_until(const std::function<bool()>& done, int max_ms, const char* what);

// Like fuzz_run_until, but also returns once the loop has had nothing to do
// for quiet_ms (a server that keeps a half-closed connection for its idle
// sweep never closes it by itself). done may be null.
void fuzz_settle(const std::function<bool()>& done, int quiet_ms, int max_ms, const char* what);

// Fails the input at once with a message and a reproducer.
[[noreturn]] void fuzz_fail(const char* what);

// A loopback TCP client of plain POSIX calls, non-blocking: the fuzz input
// goes out as one byte stream, the write side is shut, and everything the
// peer sends back is collected until it closes.
class fuzz_client {
 public:
  ~fuzz_client();
  bool connect_to(uint16_t port);
  // Sends what the socket takes now; the rest goes out in pump().
  void send_all(const std::string& bytes, bool shut_after);
  // Moves pending output and input; true once the peer closed or reset.
  bool pump();
  const std::string& received() const { return in; }
  void close();

 private:
  int fd = -1;
  std::string out;
  size_t out_at = 0;
  bool shut_pending = false;
  bool done = false;
  std::string in;
};

// A loopback listener of plain POSIX calls for clients under test.
class fuzz_listener {
 public:
  ~fuzz_listener();
  bool open();  // an ephemeral port on 127.0.0.1
  uint16_t port() const { return bound_port; }
  int handle() const { return fd; }  // for poll()
  // The next pending connection, or -1.
  int accept_one();

 private:
  int fd = -1;
  uint16_t bound_port = 0;
};

// Writes all of `bytes` to a blocking-enough socket; false on error.
bool fuzz_write_all(int fd, const char* bytes, size_t len);
