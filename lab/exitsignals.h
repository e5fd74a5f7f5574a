#pragma once

#include <pthread.h>
#include <signal.h>

#include <thread>

// SIGINT and SIGTERM for a lab server whose loop runs on the main thread:
// one thread takes them with sigwait and asks the server to exit. Blocking
// happens before any other thread starts (the logger's included), so that
// every thread inherits the mask; SIGUSR1 wakes the waiter when the server
// ends on its own.
inline sigset_t block_exit_signals() {
  sigset_t waited;
  sigemptyset(&waited);
  sigaddset(&waited, SIGINT);
  sigaddset(&waited, SIGTERM);
  sigaddset(&waited, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &waited, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return waited;
}

// Runs server.run() until it returns, by itself or after request_exit().
template <typename Server>
void run_until_exit_signal(Server& server, const sigset_t& waited) {
  std::thread waiter([&server, &waited] {
    int sig = 0;
    sigwait(&waited, &sig);
    if (sig != SIGUSR1) server.request_exit();
  });
  server.run();
  pthread_kill(waiter.native_handle(), SIGUSR1);
  waiter.join();
}
