// The control API. The worker service registers it as the HTTP server's
// default action, so every single-segment request on the control port
// reaches on_http_connection. A request is authenticated first (t and k,
// see protocol/controlauth.h); nothing changes before that succeeds. Then
// its action name picks the one entry of the action table that answers it.
// Tasks report a task_status value and every JSON form of the replies is
// written here.
//
// Owned by the worker service (a member of it), whose tasks, budget and
// meters it reads and commands through control_host; loop thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/httpserver.h"
#include "daderarav/taskstatus.h"

class file_worker;
class http_conn;
class transfer_budget;

// The signed report counters as the "speed" reply shows them.
struct report_view {
  std::string uid;
  int64_t up = 0;
  int32_t runtime = 0;
  std::string sign;
  int64_t timestamp = 0;
};

// What the control API commands: the worker service, which implements it
// and outlives its control API.
class control_host {
 public:
  virtual ~control_host() = default;
  virtual file_worker* find_task(const uint8_t* file_id) = 0;
  // False when the link or the paths were refused (logged).
  virtual bool start_task(const std::string& link, const std::string& store,
                          const std::string& mask, bool downloading) = 0;
  virtual void stop_all_task() = 0;
  // The tasks in task-table order.
  virtual std::vector<file_worker*> task_list() = 0;
  // False when no report uid was given.
  virtual bool report_counters(report_view* out) const = 0;
  virtual transfer_budget& agent_budget() = 0;
};

// The forms of one task's status: the "stat" reply, which each entry of a
// "stats" reply repeats, and the "peer" reply.
std::string stat_json(const task_status& status);
std::string peer_json(const task_status& status);

class control_api : public http_action {
 public:
  explicit control_api(control_host* service);

  // The front-end's clock, in milliseconds, at this moment: request times
  // are checked against it as it runs on.
  void set_reference_time(int64_t ms);

  void on_http_connection(http_conn* conn) override;

  // On failure fail_status tells the empty reply's status: 400 for a missing
  // parameter, 200 otherwise.
  bool check_auth_jiffies(http_conn* conn, int* fail_status);

 private:
  using action_fn = void (control_api::*)(http_conn*);
  struct action {
    const char* name;  // compared exactly
    action_fn fn;
  };
  static const action actions[];

  void send_json(http_conn* conn, const std::string& json);
  void send_empty(http_conn* conn, int status);
  bool read_file_id(http_conn* conn, int max_len, uint8_t* id_out, bool* hex_ok);
  bool take_task_id(http_conn* conn, uint8_t* id_out);
  // The task a pause or stop names, or null; false when "fileid" was bad
  // (answered 400 already).
  bool command_target(http_conn* conn, file_worker** task_out);

  void deal_stats(http_conn* conn);
  void deal_stat(http_conn* conn);
  void deal_speed(http_conn* conn);
  void deal_file(http_conn* conn);
  void deal_peer(http_conn* conn);
  void deal_start(http_conn* conn);
  void deal_pause(http_conn* conn);
  void deal_stop(http_conn* conn);
  void deal_stopall(http_conn* conn);
  void deal_files(http_conn* conn);
  void deal_setting(http_conn* conn);
  void deal_dumplevel(http_conn* conn);

  control_host* service;
  int64_t reference_time = 0;
  int64_t clock_at_reference = 0;
};
