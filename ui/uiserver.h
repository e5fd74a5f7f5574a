// The front-end program: it starts the agent and answers its alive check,
// serves one page on 127.0.0.1 with a small JSON API for it, polls the agent
// once a second, and passes the page's player through to the agent's "file"
// action. Every control request it sends is signed by itself at the moment
// it is sent; the page never sees a signature.
//
// The page's API (form bodies, JSON replies with "error" on failure):
//   GET  /tasks                        the agent's state and one entry per download
//   POST /add     link, folder         starts a download into the folder
//   POST /pause, /resume, /stop  id
//   POST /budget  up, down             kbit/s, 0 for no limit
//   GET  /video?id=ID                  the file, with ranges, while it downloads
//
// Single-threaded: everything runs on the loop of this looper; signals come
// in as libuv signal handles.
#pragma once

#include <uv.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/eventlooper.h"
#include "common/httpserver.h"
#include "common/ratewindow.h"
#include "ui/agentcall.h"
#include "ui/agentjson.h"
#include "ui/agentprocess.h"
#include "ui/aliveecho.h"

class video_relay;

struct ui_options {
  std::string page_ip = "127.0.0.1";
  uint16_t page_port = 8714;  // 0: any free port
  uint16_t control_port = control_default_port;
  std::string agent_path;  // empty: "daderarav" beside this program
  std::string agent_log;   // empty: the agent's output is dropped
  std::string page_dir;    // empty: found beside this program
  std::vector<std::string> agent_args;  // handed to the agent after ours
};

// A download the page shows. The link and paths are kept here, so a page
// that reloads, or asks to resume, finds them.
struct ui_task {
  std::string id;
  std::string name;
  std::string link;
  std::string folder;
  std::string store;
  std::string mask;
  int64_t size = 0;
  int64_t finished = 0;
  int64_t state = 0;
  int64_t err_code = 0;
  bool paused = false;   // paused or stopped from the page
  bool stopped = false;
  rate_window rate;
  std::vector<source_row> sources;
};

class ui_server : public eventlooper, public http_action {
 public:
  static const unsigned poll_timer = 1;
  static const unsigned shutdown_timer = 2;
  static const int poll_interval_ms = 1000;
  static const size_t folder_max = 1024;
  static const int64_t budget_max = 10000000;  // kbit/s

  explicit ui_server(const ui_options& o);
  ~ui_server() override;

  bool on_init() override;
  void on_uninit() override;
  void on_timer(unsigned id) override;
  void on_http_connection(http_conn* conn) override;

  // The page's URL once listening.
  std::string page_url() const;
  // Start-up failed (the reason was printed); the loop ended at once.
  bool failed() const { return start_failed; }

 private:
  struct page_wait;

  // --- agent ---
  bool start_agent();
  void on_agent_exit(int64_t status, int signal);
  void call_agent(const std::string& action, const std::string& query,
                  std::function<void(const agent_answer&)> fn);
  void agent_unreachable();
  std::string agent_problem() const;

  // --- polling ---
  void poll();
  void poll_files(const agent_answer& a);
  void poll_next();
  void poll_done();
  ui_task* task_for(const std::string& id, bool create);

  // --- page API ---
  void serve_file(http_conn* conn, const std::string& name);
  void api_tasks(http_conn* conn);
  void api_add(http_conn* conn);
  void api_task_action(http_conn* conn, const std::string& action);
  void api_budget(http_conn* conn);
  void api_video(http_conn* conn);
  bool same_origin(http_conn* conn);
  bool local_host(http_conn* conn);
  std::string task_json(const ui_task& t) const;
  // Answers and ends the exchange; the connection is gone afterwards.
  void reply_json(http_conn* conn, int status, const std::string& json);
  void reply_error(http_conn* conn, int status, const std::string& message);
  // Holds the connection while the agent answers; null when it went away.
  std::shared_ptr<page_wait> hold(http_conn* conn);
  // Ends the hold once the agent answered: the page's connection, or null
  // when the page went away meanwhile.
  http_conn* release(const std::shared_ptr<page_wait>& w);

  // --- shutdown ---
  static void deal_signal(uv_signal_t* h, int signum);
  void begin_shutdown();
  void finish_shutdown();

  ui_options opts;
  std::string page_dir;
  agent_link link;
  int64_t clock_base = 0;
  http_server* server = nullptr;
  alive_echo* echo = nullptr;
  agent_process* agent = nullptr;
  uv_signal_t* signals[2] = {nullptr, nullptr};
  std::set<agent_call*> calls;
  std::set<video_relay*> relays;
  std::set<std::shared_ptr<page_wait>> waits;

  std::map<std::string, std::unique_ptr<ui_task>> tasks;
  std::vector<std::string> order;  // ids in the order they were added

  // The poll in progress: ids still to ask about.
  bool polling = false;
  std::vector<std::string> poll_ids;
  size_t poll_at = 0;

  bool agent_running = false;
  bool agent_answering = false;
  bool ever_answered = false;
  std::string agent_exit_text;  // how the agent ended, when it did
  int64_t down_budget = 0, up_budget = 0;  // as set from the page, kbit/s
  int64_t down_speed = 0, up_speed = 0;
  rate_window total_rate;
  bool stopping = false;
  bool start_failed = false;
};
