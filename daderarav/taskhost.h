// What a download task needs of the worker service that owns it: its loop,
// to be removed from the task table once stopped, the tracker settings,
// whether a listed address is this agent's own peer socket, the agent's
// transfer budget, the upload total of the signed report, and the two hosts
// its peer sessions and tracker client run on. The worker service implements it; the
// task depends on this header only, so the service may include the task's.
// The host outlives every task. Loop thread only.
#pragma once

#include <cstdint>
#include <string>

class eventlooper;
class file_worker;
class session_host;
class tracker_host;
class transfer_budget;

class task_host {
 public:
  virtual ~task_host() = default;
  // The loop the task's timers and messages run on.
  virtual eventlooper* host_looper() = 0;
  // The task has stopped: the host unlists and deletes it inside the call.
  virtual void remove_task(file_worker* task) = 0;
  virtual void tracker_settings(std::string& host, std::string& url) const = 0;
  // This agent's peer socket as a tracker would list it.
  virtual bool is_own_endpoint(uint32_t ip, uint16_t port) = 0;
  // The agent's one budget, asked and counted against for every source.
  virtual transfer_budget& agent_budget() = 0;
  // Bytes uploaded, for the signed report.
  virtual void add_upload(int32_t bytes) = 0;
  virtual session_host* peer_session_host() = 0;
  virtual tracker_host* tracker_client_host() = 0;
};
