/*
 * Serves a fixed set of page files and a small JSON API on page_ip, starts the agent as a child,
 * keeps the alive echo open and polls the agent on a repeating timer. Each polling round is a
 * chain of single agent calls: files, then stat and peer for every id, then speed, with polling
 * stopping a second round from overlapping it. A page request that needs the agent is held in a
 * page_wait until the answer arrives, and the answer is dropped if the page has gone. Shutdown
 * runs from a signal to begin_shutdown, then agent->stop, then on_agent_exit's zero timer, then
 * finish_shutdown, which closes everything and posts msg_exit.
 */
#include "ui/uiserver.h"

#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/logger.h"
#include "common/platform.h"
#include "common/url.h"
#include "protocol/tarvolink.h"
#include "ui/videorelay.h"

#ifndef DADERARAV_UI_PAGE_DIR
// An empty default makes on_init skip this candidate.
#define DADERARAV_UI_PAGE_DIR ""
#endif
#ifndef DADERARAV_UI_PAGE_FROM_BIN
// The path is taken relative to the program's own folder.
#define DADERARAV_UI_PAGE_FROM_BIN "../share/daderarav/page"
#endif

namespace {

const size_t id_len = file_id_text_length;
// No page file larger than 1 MiB is served.
const int64_t max_page_file = 1 << 20;

struct page_file {
  const char* name;
  const char* type;
};
// The only files served: nothing the page asks for can name another path.
const page_file page_files[] = {
    {"index.html", "text/html; charset=utf-8"},
    {"app.js", "text/javascript; charset=utf-8"},
    {"style.css", "text/css; charset=utf-8"},
};

// For a program at /usr/bin/daderarav-ui this gives /usr/bin. It falls back to "." when the path
// cannot be read or has no slash.
std::string program_dir() {
  char path[4096];
  size_t len = sizeof path;
  if (uv_exepath(path, &len) != 0) return ".";
  std::string p(path, len);
  size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

bool is_dir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Creating a file is the only sure test: permission bits do not bind root,
// and a read-only mount or a full quota shows only then.
bool can_write_in(const std::string& folder, std::string* why) {
  // The pid in the name keeps two front-ends probing the same folder from colliding. O_EXCL fails
  // if a file of that name already exists, which is then reported as the reason.
  std::string probe = folder + "/.daderarav-ui-probe-" + std::to_string(getpid());
  int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    *why = strerror(errno);
    return false;
  }
  close(fd);
  unlink(probe.c_str());
  return true;
}

// The agent's "start" for a download the page fetches (dl=1).
std::string start_query(const std::string& link, const std::string& store,
                        const std::string& mask) {
  // dl=1 asks the agent for a download the page fetches. The link and both paths are url-encoded
  // into the query.
  return "url=" + url_encode(link, "/") + "&store=" + url_encode(store, "/") +
         "&mask=" + url_encode(mask, "/") + "&dl=1";
}

bool is_hex_id(const std::string& s) {
  if (s.size() != id_len) return false;
  for (char c : s) {
    if (!isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A whole decimal number within [lo, hi]; false for anything else.
bool read_int(const std::string& text, int64_t lo, int64_t hi, int64_t* out) {
  // Twelve digits at most keep v*10 far below the int64_t limit. Signs and spaces fail, an empty
  // text fails, and "0042" reads as 42.
  if (text.empty() || text.size() > 12) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

const char* state_text(const ui_task& t) {
  // States 1 to 4 come from the agent. Any other value falls back to the page's own flags, where
  // stopped wins over paused.
  switch (t.state) {
    case 1: return "downloading";
    case 2: return "finished";
    case 3: return "stopping";
    case 4: return "error";
    default: return t.stopped ? "stopped" : t.paused ? "paused" : "waiting";
  }
}

std::string error_text(int64_t code) {
  switch (code) {
    case -1000: return "the file could not be saved (flush failed)";
    case -1001: return "the file could not be written";
    case -1002: return "the file could not be read";
    case -1003: return "the file could not be created";
    // Code 0 gives an empty text, so the page shows no error. An unlisted code such as -5 gives
    // "error -5".
    default: return code == 0 ? "" : "error " + std::to_string(code);
  }
}

// The extension is matched without regard to case, so "Film.MKV" gives video/webm. A name without
// a dot, such as a bare id, gives application/octet-stream.
std::string content_type_for(const std::string& name) {
  size_t dot = name.find_last_of('.');
  std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (ext == "webm" || ext == "mkv") return "video/webm";
  if (ext == "mp4" || ext == "m4v") return "video/mp4";
  if (ext == "ogv" || ext == "ogg") return "video/ogg";
  if (ext == "mp3") return "audio/mpeg";
  return "application/octet-stream";
}

}  // namespace

// The page's request while the agent answers it. The page may go away
// first; then the answer is dropped.
struct ui_server::page_wait : public http_conn_event {
  http_conn* conn = nullptr;
  // Clearing conn makes release return nullptr, so the later agent answer is not written to the
  // closed connection.
  void on_conn_close(http_conn* c) override {
    conn = nullptr;
    c->set_event(nullptr);
    c->close_now();
  }
};

ui_server::ui_server(const ui_options& o) : opts(o) {
  link.port = opts.control_port;
  // The link reaches the agent on the control port given to it at start.
  link.clock_ms = [] { return now_ms(); };
}

ui_server::~ui_server() = default;

std::string ui_server::page_url() const {
  // The port is 0 until the server listens. After that it is the bound port, which matters when
  // --port 0 lets the system choose.
  uint16_t port = server != nullptr ? server->local_port() : 0;
  return "http://" + opts.page_ip + ":" + std::to_string(port) + "/";
}

bool ui_server::on_init() {
  std::vector<std::string> dirs;
  if (!opts.page_dir.empty()) {
    dirs.push_back(opts.page_dir);
  } else {
    std::string here = program_dir();
    dirs = {here + "/" DADERARAV_UI_PAGE_FROM_BIN, DADERARAV_UI_PAGE_DIR};
  }
  // The first candidate that holds index.html wins. The error message names only the first
  // candidate.
  for (const std::string& d : dirs) {
    if (!d.empty() && exists(d + "/index.html")) {
      page_dir = d;
      break;
    }
  }
  if (page_dir.empty()) {
    fprintf(stderr, "daderarav-ui: the page (index.html) is not in %s\n", dirs[0].c_str());
    start_failed = true;
    return false;
  }

  server = new http_server(this);
  server->set_default_action(this);
  // The 64 is passed to the server's start as given.
  if (!server->start(opts.page_ip, opts.page_port, 64)) {
    fprintf(stderr, "daderarav-ui: cannot listen on %s:%u\n", opts.page_ip.c_str(), opts.page_port);
    delete server;
    server = nullptr;
    start_failed = true;
    return false;
  }
  // Streams end with their players; the page's polls come every second.
  server->idle_timeout = 60000;

  // Index 0 watches SIGINT and index 1 SIGTERM. The handles are freed in finish_shutdown's close
  // callback.
  for (int i = 0; i < 2; ++i) {
    signals[i] = new uv_signal_t;
    uv_signal_init(get_loop(), signals[i]);
    signals[i]->data = this;
    uv_signal_start(signals[i], deal_signal, i == 0 ? SIGINT : SIGTERM);
  }

  // The echo must already be bound when the agent starts, so that the agent's first probes are
  // answered.
  echo = new alive_echo(this);
  if (!echo->open()) {
    fprintf(stderr, "daderarav-ui: every alive port (30210-30219) is taken\n");
    start_failed = true;
    finish_shutdown();
    // The returns after this point are true even when starting fails, so the loop runs
    // finish_shutdown's closes; start_failed records that starting failed.
    return true;  // the loop runs only to close what was opened
  }
  if (!start_agent()) {
    start_failed = true;
    finish_shutdown();
    return true;
  }
  set_timer(poll_timer, poll_interval_ms, true);
  printf("daderarav-ui: page at %s (agent control port %u, alive port %u)\n",
         page_url().c_str(), opts.control_port, echo->port());
  fflush(stdout);
  return true;
}

void ui_server::on_uninit() {}

bool ui_server::start_agent() {
  // clock_base is taken just before spawning and is passed after -b. The agent's control port
  // follows -o, and any extra agent words go last.
  std::string path = opts.agent_path.empty() ? program_dir() + "/daderarav" : opts.agent_path;
  clock_base = now_ms();
  std::vector<std::string> argv = {path, "-a", "-b", std::to_string(clock_base), "-o",
                                   std::to_string(opts.control_port)};
  argv.insert(argv.end(), opts.agent_args.begin(), opts.agent_args.end());
  agent = new agent_process(get_loop());
  agent->exited = [this](int64_t status, int sig) { on_agent_exit(status, sig); };
  std::string error;
  if (!agent->start(argv, opts.agent_log, &error)) {
    fprintf(stderr, "daderarav-ui: %s\n", error.c_str());
    return false;
  }
  // agent_running turns true only after a successful spawn. A failed agent object stays for
  // finish_shutdown to delete.
  agent_running = true;
  agent_exit_text.clear();
  return true;
}

void ui_server::on_agent_exit(int64_t status, int sig) {
  // The front-end keeps running after the agent dies, unless it is already stopping. The page then
  // shows agent_problem's text.
  agent_running = false;
  agent_answering = false;
  if (sig != 0) {
    agent_exit_text = "it was ended by signal " + std::to_string(sig);
  } else {
    agent_exit_text = "it exited with status " + std::to_string(status);
  }
  LOG_WARN << "agent gone: " << agent_exit_text << end;
  // Not from inside the process handle's own callback: the handle goes too.
  if (stopping) set_timer(shutdown_timer, 0, false);
}

std::string ui_server::agent_problem() const {
  // An empty result means the agent is running and answering. Callers test for empty before using
  // the text.
  if (!agent_running) {
    return "The agent is not running (" + agent_exit_text +
           "). Downloads are on hold; restart daderarav-ui to go on where they stopped.";
  }
  if (!agent_answering) {
    return ever_answered ? "The agent does not answer." : "Waiting for the agent to start.";
  }
  return "";
}

void ui_server::call_agent(const std::string& action, const std::string& query,
                           std::function<void(const agent_answer&)> fn) {
  // The call's own pointer is stored after start returns, so its callback can remove it from
  // calls. That is how calls holds only calls still in flight.
  auto self = std::make_shared<agent_call*>(nullptr);
  agent_call* c = agent_call::start(this, link, action, query,
                                    [this, self, fn](const agent_answer& a) {
                                      calls.erase(*self);
                                      if (!a.reached) agent_unreachable();
                                      fn(a);
                                    });
  if (c == nullptr) {
    // When no call could be started, fn still runs once, with a default-constructed answer.
    agent_unreachable();
    fn(agent_answer());
    return;
  }
  *self = c;
  calls.insert(c);
}

void ui_server::agent_unreachable() { agent_answering = false; }

// --- polling ---

void ui_server::on_timer(unsigned id) {
  if (id == poll_timer) poll();
  // Both ids are checked, so either timer can fire here.
  if (id == shutdown_timer) finish_shutdown();
}

void ui_server::poll() {
  // One round at a time. Every path in the chain that ends the round early clears polling.
  if (polling || stopping || !agent_running) return;
  polling = true;
  call_agent("files", "", [this](const agent_answer& a) { poll_files(a); });
}

ui_task* ui_server::task_for(const std::string& id, bool create) {
  auto it = tasks.find(id);
  if (it != tasks.end()) return it->second.get();
  if (!create) return nullptr;
  // A new task is named by its id until api_add gives it the link's name. order keeps the order in
  // which tasks first appeared, for the page.
  auto t = std::make_unique<ui_task>();
  t->id = id;
  t->name = id;
  ui_task* raw = t.get();
  tasks[id] = std::move(t);
  order.push_back(id);
  return raw;
}

void ui_server::poll_files(const agent_answer& a) {
  if (stopping) return;
  if (!a.reached || a.status != 200) {
    polling = false;
    return;
  }
  agent_answering = true;
  ever_answered = true;
  // Downloads started elsewhere (the command line tool) show under their id.
  for (const std::string& id : read_file_ids(a.body)) task_for(id, true);
  // The round works on a copy of order, so tasks added during it wait for the next round.
  poll_ids = order;
  poll_at = 0;
  poll_next();
}

void ui_server::poll_next() {
  if (stopping) return;
  // After the last id, one speed call ends the round through poll_done.
  if (poll_at >= poll_ids.size()) {
    call_agent("speed", "", [this](const agent_answer& a) {
      if (a.reached && a.status == 200) {
        json_number(a.body, "dlspeed", &down_speed);
        json_number(a.body, "upspeed", &up_speed);
      }
      poll_done();
    });
    return;
  }
  std::string id = poll_ids[poll_at++];
  call_agent("stat", "fileid=" + id, [this, id](const agent_answer& a) {
    if (stopping) return;
    ui_task* t = task_for(id, false);
    task_stat s;
    if (t != nullptr && a.reached && a.status == 200 && read_task_stat(a.body, &s)) {
      t->state = s.state;
      // A reported size of 0 keeps the size known from the link.
      if (s.file_size > 0) t->size = s.file_size;
      t->finished = s.finished;
      t->err_code = s.err_code;
      t->rate.add(now_ms(), s.finished);
      // While the agent is downloading, any local pause or stop mark is cleared.
      if (s.state == 1) {
        t->paused = false;
        t->stopped = false;
      }
    }
    // An answer with a bad status still goes on to the peer call. Only an unreachable agent ends
    // the round here.
    if (!a.reached) {
      polling = false;
      return;
    }
    call_agent("peer", "fileid=" + id, [this, id](const agent_answer& p) {
      if (stopping) return;
      ui_task* t2 = task_for(id, false);
      if (t2 != nullptr && p.reached && p.status == 200) t2->sources = read_sources(p.body);
      if (!p.reached) {
        polling = false;
        return;
      }
      poll_next();
    });
  });
}

void ui_server::poll_done() {
  // The page's download speed is taken from the growth of all tasks' finished bytes through
  // total_rate.
  polling = false;
  int64_t total = 0;
  for (auto& kv : tasks) total += kv.second->finished;
  total_rate.add(now_ms(), total);
}

// --- the page ---

void ui_server::on_http_connection(http_conn* conn) {
  char tail[http_server::path_size];
  // Checks run in this order: shutting down, then the Host header, then the origin, but the origin
  // only for a POST.
  conn->path_tail(tail, sizeof tail);
  std::string name = tail;
  if (stopping) {
    reply_error(conn, 503, "The front-end is shutting down.");
    return;
  }
  if (!local_host(conn)) {
    reply_error(conn, 403, "The page answers only as 127.0.0.1 or localhost.");
    return;
  }
  if (conn->is_post()) {
    if (!same_origin(conn)) {
      reply_error(conn, 403, "Requests from other sites are refused.");
      return;
    }
    if (name == "add") return api_add(conn);
    if (name == "pause" || name == "resume" || name == "stop") return api_task_action(conn, name);
    if (name == "budget") return api_budget(conn);
    reply_error(conn, 404, "No such request.");
    return;
  }
  // Any other GET name goes to serve_file, which serves only the names in page_files.
  if (name.empty()) name = "index.html";
  if (name == "tasks") return api_tasks(conn);
  if (name == "video") return api_video(conn);
  serve_file(conn, name);
}

// A name of somebody else's that resolves to 127.0.0.1 would make this
// page that site's own, and its scripts could read and post at will.
bool ui_server::local_host(http_conn* conn) {
  char host[http_conn::header_value_size];
  // A request with no Host header is allowed.
  if (!conn->get_header("Host", host, sizeof host)) return true;  // HTTP/1.0 clients
  std::string h = host;
  size_t colon = h.rfind(':');
  // The port is cut after the last colon, so "localhost:8714" becomes "localhost". A bracketed
  // IPv6 host such as "[::1]:8714" stays whole and matches only when page_ip equals it.
  if (colon != std::string::npos && h.find(']') == std::string::npos) h.resize(colon);
  return h == "127.0.0.1" || h == "localhost" || h == opts.page_ip;
}

// The page lives on this origin alone; a form another site posts from the
// same browser must not start, stop or throttle anything.
bool ui_server::same_origin(http_conn* conn) {
  char site[64];
  // Only a Sec-Fetch-Site of "cross-site" refuses here; other values go on to the Origin check.
  if (conn->get_header("Sec-Fetch-Site", site, sizeof site) && strcmp(site, "cross-site") == 0) {
    return false;
  }
  char origin[http_conn::header_value_size];
  if (!conn->get_header("Origin", origin, sizeof origin)) return true;
  std::string port = std::to_string(server->local_port());
  std::string o = origin;
  return o == "http://127.0.0.1:" + port || o == "http://localhost:" + port ||
         o == "http://" + opts.page_ip + ":" + port;
}

void ui_server::serve_file(http_conn* conn, const std::string& name) {
  const page_file* found = nullptr;
  for (const page_file& f : page_files) {
    if (name == f.name) found = &f;
  }
  if (found == nullptr) {
    reply_error(conn, 404, "No such page.");
    return;
  }
  std::ifstream in(page_dir + "/" + found->name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string data = text.str();
  // A missing, empty, unreadable or over-1-MiB file all give the same 500.
  if (!in || data.empty() || static_cast<int64_t>(data.size()) > max_page_file) {
    reply_error(conn, 500, "The page's file " + name + " cannot be read.");
    return;
  }
  conn->add_header("Content-Type", found->type);
  conn->add_header("Cache-Control", "no-cache");
  conn->set_content_length(data.size());
  // The connection receives its own malloc'd copy through send_owned. close is then passed whether
  // the send was accepted.
  char* owned = static_cast<char*>(malloc(data.size()));
  memcpy(owned, data.data(), data.size());
  conn->close(conn->send_owned(owned, static_cast<int>(data.size())) != http_send_refused);
}

void ui_server::reply_json(http_conn* conn, int status, const std::string& json) {
  conn->set_status(status);
  conn->add_header("Content-Type", "application/json; charset=utf-8");
  // no-store keeps the browser from caching any poll or API answer.
  conn->add_header("Cache-Control", "no-store");
  conn->set_content_length(json.size());
  char* owned = static_cast<char*>(malloc(json.size()));
  memcpy(owned, json.data(), json.size());
  conn->close(conn->send_owned(owned, static_cast<int>(json.size())) != http_send_refused);
}

void ui_server::reply_error(http_conn* conn, int status, const std::string& message) {
  reply_json(conn, status, "{\"error\":" + json_quote(message) + "}");
}

std::shared_ptr<ui_server::page_wait> ui_server::hold(http_conn* conn) {
  // The page_wait becomes the connection's event handler, so a close is seen. waits and the
  // callback's copy keep it alive until release.
  auto w = std::make_shared<page_wait>();
  w->conn = conn;
  conn->set_event(w.get());
  waits.insert(w);
  return w;
}

http_conn* ui_server::release(const std::shared_ptr<page_wait>& w) {
  // A null result means the page went away while the agent was answering.
  waits.erase(w);
  http_conn* conn = w->conn;
  if (conn != nullptr) conn->set_event(nullptr);
  return conn;
}

std::string ui_server::task_json(const ui_task& t) const {
  // Without an agent nothing moves: the last figures it gave would mislead.
  bool moving = t.state == 1 && agent_running;
  int64_t speed = moving ? t.rate.rate() : 0;
  int64_t eta = -1;
  // eta is -1 when it is unknown and 0 when the task is done.
  if (t.state == 2 || (t.size > 0 && t.finished >= t.size)) {
    eta = 0;
  } else if (speed > 0 && t.size > t.finished) {
    // The division rounds up. For size 1000000, finished 400000 and speed 160000 it gives (600000
    // + 159999) / 160000 = 4.
    eta = (t.size - t.finished + speed - 1) / speed;
  }
  std::string j = "{\"id\":" + json_quote(t.id) + ",\"name\":" + json_quote(t.name) +
                  ",\"folder\":" + json_quote(t.folder) + ",\"size\":" + std::to_string(t.size) +
                  ",\"finished\":" + std::to_string(t.finished) + ",\"state\":" +
                  json_quote(agent_running || t.state == 2 ? state_text(t) : "on hold") +
                  ",\"error\":" + json_quote(error_text(t.err_code)) +
                  ",\"speed\":" + std::to_string(speed) + ",\"eta\":" + std::to_string(eta) +
                  ",\"resumable\":" + (t.store.empty() ? "false" : "true") + ",\"sources\":[";
  bool first = true;
  for (const source_row& s : t.sources) {
    if (!first) j += ",";
    first = false;
    j += "{\"addr\":" + json_quote(s.addr) + ",\"kind\":" + json_quote(source_kind(s.type)) +
         ",\"bytes\":" + std::to_string(s.bytes) + "}";
  }
  return j + "]}";
}

void ui_server::api_tasks(http_conn* conn) {
  std::string j = "{\"agent\":{\"running\":" + std::string(agent_running ? "true" : "false") +
                  ",\"answering\":" + (agent_answering ? "true" : "false") +
                  ",\"problem\":" + json_quote(agent_problem()) + "},\"budget\":{\"down\":" +
                  std::to_string(down_budget) + ",\"up\":" + std::to_string(up_budget) +
                  "},\"speed\":{\"down\":" + std::to_string(agent_running ? total_rate.rate() : 0) +
                  ",\"up\":" + std::to_string(agent_running ? up_speed : 0) + "},\"tasks\":[";
  bool first = true;
  // Tasks are listed in the order they first appeared.
  for (const std::string& id : order) {
    auto it = tasks.find(id);
    if (it == tasks.end()) continue;
    if (!first) j += ",";
    first = false;
    j += task_json(*it->second);
  }
  reply_json(conn, 200, j + "]}");
}

void ui_server::api_add(http_conn* conn) {
  std::string text, folder;
  conn->get_form("link", text);
  conn->get_form("folder", folder);
  while (!text.empty() && isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  while (!text.empty() && isspace(static_cast<unsigned char>(text[0]))) text.erase(0, 1);
  tarvo_link parsed;
  std::string error;
  // Blanks are trimmed from both ends of the link before it is parsed.
  if (!parse_tarvo_link(text, &parsed, &error)) {
    reply_error(conn, 400, error);
    return;
  }
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder.empty()) {
    reply_error(conn, 400, "Choose a folder to save the file in.");
    return;
  }
  if (folder.size() > folder_max) {
    reply_error(conn, 400, "The folder's path is too long (at most " + std::to_string(folder_max) +
                               " characters).");
    return;
  }
  if (folder[0] != '/') {
    reply_error(conn, 400, "The folder must be a full path, starting with /.");
    return;
  }
  // stat reads the path only up to a NUL, so a NUL inside it is refused first.
  if (folder.find('\0') != std::string::npos || !is_dir(folder)) {
    reply_error(conn, 400, "The folder " + folder + " does not exist.");
    return;
  }
  std::string why;
  if (!can_write_in(folder, &why)) {
    reply_error(conn, 400, "The folder " + folder + " cannot be written (" + why + ").");
    return;
  }
  ui_task* known = task_for(parsed.id, false);
  // A task known only from polling, with no store, may be taken over by adding it here.
  if (known != nullptr && !known->store.empty()) {
    reply_error(conn, 409, "This file is in the list already (" + known->name + ").");
    return;
  }
  // For the folder "/" the store becomes "/name", not "//name".
  std::string store = (folder == "/" ? "" : folder) + "/" + parsed.name;
  std::string mask = store + ".mask";
  // An existing file is refused unless its .mask file is beside it.
  if (exists(store) && !exists(mask)) {
    reply_error(conn, 409, "A file named " + parsed.name + " is in that folder already; choose another folder.");
    return;
  }
  // The agent check comes last, so the page learns every form mistake first.
  if (!agent_running) {
    reply_error(conn, 503, agent_problem());
    return;
  }
  auto w = hold(conn);
  std::string query = start_query(text, store, mask);
  call_agent("start", query, [this, w, parsed, text, folder, store, mask](const agent_answer& a) {
    http_conn* c = release(w);
    if (c == nullptr) return;
    if (!a.reached) {
      reply_error(c, 503, agent_problem().empty() ? "The agent does not answer." : agent_problem());
      return;
    }
    // Success needs status 200 and "200" somewhere in the body.
    if (a.status != 200 || a.body.find("200") == std::string::npos) {
      reply_error(c, 502, "The agent refused the download (it could not open its files in " +
                              folder + ").");
      return;
    }
    // The task is created or updated only after the agent has taken it.
    ui_task* t = task_for(parsed.id, true);
    t->name = parsed.name;
    t->link = text;
    t->folder = folder;
    t->store = store;
    t->mask = mask;
    t->size = parsed.size;
    t->paused = t->stopped = false;
    reply_json(c, 200, "{\"id\":" + json_quote(parsed.id) + "}");
  });
}

void ui_server::api_task_action(http_conn* conn, const std::string& action) {
  std::string id;
  conn->get_form("id", id);
  if (!is_hex_id(id)) {
    reply_error(conn, 400, "A download id is 40 hexadecimal characters.");
    return;
  }
  ui_task* t = task_for(id, false);
  if (t == nullptr) {
    reply_error(conn, 404, "No download has the id " + id + ".");
    return;
  }
  if (!agent_running) {
    reply_error(conn, 503, agent_problem());
    return;
  }
  std::string agent_action = action, query = "fileid=" + id;
  // Resume sends the agent another start with the saved link and paths. Pause and stop pass
  // through under their own names.
  if (action == "resume") {
    if (t->store.empty()) {
      reply_error(conn, 409, "This download was not started from this page, so it cannot be resumed here.");
      return;
    }
    agent_action = "start";
    query = start_query(t->link, t->store, t->mask);
  }
  auto w = hold(conn);
  call_agent(agent_action, query, [this, w, id, action](const agent_answer& a) {
    http_conn* c = release(w);
    if (c == nullptr) return;
    if (!a.reached) {
      reply_error(c, 503, agent_problem().empty() ? "The agent does not answer." : agent_problem());
      return;
    }
    if (a.status != 200 || a.body.find("200") == std::string::npos) {
      reply_error(c, 502, "The agent refused to " + action + " the download.");
      return;
    }
    ui_task* t = task_for(id, false);
    if (t != nullptr) {
      t->paused = action == "pause";
      t->stopped = action == "stop";
      // Rate samples are cleared so the speed is figured afresh after the change.
      t->rate.clear();
    }
    reply_json(c, 200, "{\"id\":" + json_quote(id) + "}");
  });
}

void ui_server::api_budget(http_conn* conn) {
  std::string up_text, down_text;
  conn->get_form("up", up_text);
  conn->get_form("down", down_text);
  int64_t up = 0, down = 0;
  // An empty field means 0, which is no limit.
  if (up_text.empty()) up_text = "0";
  if (down_text.empty()) down_text = "0";
  if (!read_int(up_text, 0, budget_max, &up) || !read_int(down_text, 0, budget_max, &down)) {
    reply_error(conn, 400, "A budget is a whole number of kbit/s from 0 (no limit) to " +
                               std::to_string(budget_max) + ".");
    return;
  }
  if (!agent_running) {
    reply_error(conn, 503, agent_problem());
    return;
  }
  auto w = hold(conn);
  call_agent("setting", "upspeed=" + std::to_string(up) + "&dlspeed=" + std::to_string(down),
             [this, w, up, down](const agent_answer& a) {
               http_conn* c = release(w);
               if (c == nullptr) return;
               if (!a.reached || a.status != 200) {
                 reply_error(c, 503, "The agent did not take the budgets.");
                 return;
               }
               // The budgets the page shows change only after the agent has accepted them.
               up_budget = up;
               down_budget = down;
               reply_json(c, 200, "{\"up\":" + std::to_string(up) + ",\"down\":" +
                                      std::to_string(down) + "}");
             });
}

void ui_server::api_video(http_conn* conn) {
  char id[64];
  // The id comes from the query string; a 64-byte buffer is more than the 40 characters an id
  // needs.
  if (!conn->get_query("id", id, sizeof id) || !is_hex_id(id)) {
    reply_error(conn, 400, "A download id is 40 hexadecimal characters.");
    return;
  }
  ui_task* t = task_for(id, false);
  if (t == nullptr) {
    reply_error(conn, 404, std::string("No download has the id ") + id + ".");
    return;
  }
  if (!agent_running) {
    reply_error(conn, 503, agent_problem());
    return;
  }
  video_relay* r = video_relay::start(this, link, conn, id, t->size, content_type_for(t->name));
  // When no relay is returned, nothing more is done with the connection here.
  if (r == nullptr) return;
  relays.insert(r);
  // The relay leaves relays through gone.
  r->gone = [this](video_relay* v) { relays.erase(v); };
}

// --- shutdown ---

void ui_server::deal_signal(uv_signal_t* h, int /*signum*/) {
  static_cast<ui_server*>(h->data)->begin_shutdown();
}

void ui_server::begin_shutdown() {
  // begin_shutdown runs once; a second signal does nothing.
  if (stopping) return;
  stopping = true;
  LOG_INFO << "stopping" << end;
  kill_timer(poll_timer);
  if (agent != nullptr && agent->running()) {
    // With stopping set, on_agent_exit schedules finish_shutdown. agent->stop sends SIGKILL if the
    // agent has not ended after stop_grace_ms.
    agent->stop();  // finish_shutdown follows its exit
    return;
  }
  finish_shutdown();
}

void ui_server::finish_shutdown() {
  // finish_shutdown is also reached directly from on_init's failures, so it sets stopping and
  // stops the poll timer itself.
  stopping = true;
  kill_timer(poll_timer);
  while (!relays.empty()) (*relays.begin())->abort();
  while (!calls.empty()) {
    agent_call* c = *calls.begin();
    // Each call is removed before it is cancelled, so a callback that runs during cancel finds
    // nothing to remove.
    calls.erase(calls.begin());
    c->cancel();
  }
  for (const auto& w : waits) {
    // Held page connections are detached and left unanswered.
    if (w->conn != nullptr) {
      w->conn->set_event(nullptr);
      w->conn = nullptr;
    }
  }
  waits.clear();
  if (server != nullptr) {
    server->stop();
    delete server;
    server = nullptr;
  }
  delete echo;
  echo = nullptr;
  delete agent;  // a child still running is killed
  agent = nullptr;
  for (uv_signal_t*& s : signals) {
    if (s == nullptr) continue;
    uv_signal_stop(s);
    uv_close(reinterpret_cast<uv_handle_t*>(s),
             [](uv_handle_t* h) { delete reinterpret_cast<uv_signal_t*>(h); });
    s = nullptr;
  }
  // Posting msg_exit comes last, after every handle has been stopped or closed.
  post(msg_exit);
}
