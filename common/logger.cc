#include "common/logger.h"

#include <uv.h>

#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "common/platform.h"

namespace {

// Modules are static objects registered before main; a plain array sized for
// 1024 entries is enough and needs no construction order of its own.
const int max_modules = 1024;
logger_module* module_table[max_modules];
int module_count = 0;

const char* const level_tags[] = {"[DEBUG:", "[INFO :", "[WARN :", "[ERROR:"};

logger_null null_logger;

std::mutex capture_lock;
bool capture_on = false;
std::deque<std::string> captured;
const size_t capture_limit = 200000;

}  // namespace

logger_module::logger_module(const char* module_name) : name(module_name), tag(module_name) {
  for (int i = 0; i < module_count; ++i) {
    if (module_table[i]->name == name) {
      printf("duplicate log module def:%s\n", module_name);
      fflush(stdout);
      return;
    }
  }
  if (module_count < max_modules) {
    module_table[module_count++] = this;
    registered = true;
  }
}

logger_module::~logger_module() {
  if (!registered) return;
  for (int i = 0; i < module_count; ++i) {
    if (module_table[i] == this) {
      module_table[i] = module_table[--module_count];
      break;
    }
  }
}

logger_module* find_log_module(const std::string& name) {
  for (int i = 0; i < module_count; ++i) {
    if (module_table[i]->name == name) return module_table[i];
  }
  return nullptr;
}

// Function-local statics: a list statement may run during another unit's
// static initialisation.
logger_module* log_module_cm() {
  static logger_module m("cm");
  return &m;
}
logger_module* log_module_udp() {
  static logger_module m("udp");
  return &m;
}
logger_module* log_module_tcp() {
  static logger_module m("tcp");
  return &m;
}

namespace {
struct register_modules {
  register_modules() {
    log_module_cm();
    log_module_udp();
    log_module_tcp();
  }
} register_modules_now;
}  // namespace

namespace {
template <class T>
void append_number(std::string& out, T v) {
  char text[24];
  std::to_chars_result r = std::to_chars(text, text + sizeof text, v);
  out.append(text, r.ptr);
}
}  // namespace

logger_base& logger_base::operator<<(const char* text) {
  line += text != nullptr ? text : "(null)";
  return *this;
}
logger_base& logger_base::operator<<(const std::string& text) {
  line += text;
  return *this;
}
logger_base& logger_base::operator<<(char c) {
  line += c;
  return *this;
}
logger_base& logger_base::operator<<(int16_t v) {
  append_number(line, v);
  return *this;
}
logger_base& logger_base::operator<<(uint16_t v) {
  append_number(line, v);
  return *this;
}
logger_base& logger_base::operator<<(int32_t v) {
  append_number(line, v);
  return *this;
}
logger_base& logger_base::operator<<(uint32_t v) {
  append_number(line, v);
  return *this;
}
logger_base& logger_base::operator<<(int64_t v) {
  append_number(line, v);
  return *this;
}
logger_base& logger_base::operator<<(uint64_t v) {
  append_number(line, v);
  return *this;
}
logger_base& logger_base::operator<<(long long v) {
  append_number(line, v);
  return *this;
}
logger_base& logger_base::operator<<(unsigned long long v) {
  append_number(line, v);
  return *this;
}
logger_base& logger_base::operator<<(double v) {
  // What a stream prints with its default format.
  char text[32];
  snprintf(text, sizeof text, "%g", v);
  line += text;
  return *this;
}
logger_base& logger_base::operator<<(void (*manipulator)(logger_base&)) {
  manipulator(*this);
  return *this;
}

void end(logger_base& stream) { stream.commit(); }

// ---------------------------------------------------------------------------
// The writer.

namespace {

enum logger_state : int32_t {
  logger_created = 0,
  logger_starting = 1,
  logger_running = 2,
  logger_stop_requested = 3,
  logger_exited = 4,
};

// Text waiting for the writer is bounded: a writer that cannot keep up (a
// standard output nobody reads) must not make the program grow. Past each
// level's share of the bound its lines are dropped, the lowest level first;
// the caller never waits.
const int64_t pending_limit = 1 << 20;
const int64_t pending_share[] = {pending_limit / 2, pending_limit * 3 / 4, pending_limit * 7 / 8,
                                 pending_limit};
// What a queued line costs besides its text's allocation: the segment.
const int64_t segment_overhead = static_cast<int64_t>(sizeof(logger_segment)) + 32;
// Most lines fit: one allocation per line.
const size_t segment_reserve = 192;

struct logger {
  std::thread thread;
  uv_loop_t loop;
  uv_async_t wakeup;
  uv_timer_t gather;  // lines wait this long for more before they are written
  std::atomic<bool> drain_asked{false};  // the writer was woken for lines not yet drained
  uint8_t quiet = 0;
  uint8_t file_ok = 0;
  std::string directory;
  std::ofstream file;
  uint32_t day_stamp = 0;
  std::atomic<uint8_t> exit_requested{0};
  std::atomic<int32_t> state{logger_created};
  int32_t wakeups = 0;
  mqueue<logger_segment*> queue;
  int32_t keep_days = 7;
  std::atomic<int64_t> pending{0};  // bytes of the queued lines
  std::atomic<uint64_t> dropped[4] = {{0}, {0}, {0}, {0}};  // per level, since the last report
  std::atomic<int64_t> stop_asked_ms{0};  // steady clock; 0 while running
  std::atomic<uint8_t> output_given_up{0};
};

// A standard output that nobody reads (a pipe whose reader stopped taking
// it) must not hold the program's exit: the writer waits for room in short
// steps, and once a stop has waited this long it gives the output up.
const int64_t stuck_output_grace_ms = 2000;
const int poll_step_ms = 100;
// Not more than a pipe takes once it reports room, so a write never blocks
// for long on a full pipe.
const size_t output_piece = 4096;
// Lines gathered before they are written.
const size_t batch_size = 16 * output_piece;
// A woken writer waits this long before it drains, so that a stream of
// lines (one per control request, say) costs one wake-up and one write per
// period instead of per line.
const uint64_t gather_ms = 5;

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool stop_overdue(const logger* lg) {
  int64_t asked = lg->stop_asked_ms.load();
  return asked != 0 && steady_ms() - asked >= stuck_output_grace_ms;
}

// False when the text could not all be written (output closed, or given up).
bool write_output(logger* lg, const char* data, size_t len) {
  while (len > 0) {
    if (lg->output_given_up) return false;
    pollfd p{STDOUT_FILENO, POLLOUT, 0};
    int r = poll(&p, 1, poll_step_ms);
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) {
      if (stop_overdue(lg)) lg->output_given_up = 1;
      continue;
    }
    if ((p.revents & (POLLERR | POLLNVAL)) != 0) return false;
    ssize_t n = write(STDOUT_FILENO, data, std::min(len, output_piece));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}


std::mutex logger_lock;  // guards the process-wide pointer and the writer's state change
logger* the_logger = nullptr;

void delete_old_files(logger* lg) {
  if (lg->keep_days <= 0) return;
  for (int d = lg->keep_days + 7; d >= lg->keep_days; --d) {
    date_time t;
    days_ago_time(t, d);
    std::remove(log_file_name(lg->directory, t.year, t.month, t.day).c_str());
  }
}

void roll(logger* lg) {
  if (lg->directory.empty()) return;
  date_time now;
  local_time(now);
  uint32_t stamp = static_cast<uint32_t>(now.year * 10000 + now.month * 100 + now.day);
  if (lg->day_stamp != 0 && lg->day_stamp == stamp) return;
  lg->day_stamp = stamp;
  if (lg->file.is_open()) lg->file.close();
  delete_old_files(lg);
  lg->file.open(log_file_name(lg->directory, now.year, now.month, now.day), std::ios::app);
  lg->file_ok = lg->file.is_open() ? 1 : 0;
}

// Lines go out in batches: a line and its newline each written alone cost
// two polls and two writes, which a busy control port pays per request.
void write_batch(logger* lg, const std::string& batch) {
  if (batch.empty()) return;
  if (lg->quiet == 0) write_output(lg, batch.data(), batch.size());
  if (lg->file_ok) {
    lg->file << batch;
    lg->file.flush();
  }
}

void write_line(logger* lg, const std::string& line) { write_batch(lg, line + '\n'); }

void write_prefix(logger_base& seg, int which, const logger_module* m, const char* function,
                  const char* file, int line);

// Once the writer has caught up: one line for what was dropped meanwhile.
void report_dropped(logger* lg) {
  uint64_t counts[4];
  uint64_t total = 0;
  for (int i = 0; i < 4; ++i) {
    counts[i] = lg->dropped[i].exchange(0);
    total += counts[i];
  }
  if (total == 0) return;
  logger_segment seg;
  write_prefix(seg, 2, log_module_cm(), __FUNCTION__, __FILE__, __LINE__);
  seg << "log lines dropped:" << total << " debug:" << counts[0] << " info:" << counts[1]
      << " warn:" << counts[2] << " error:" << counts[3];
  write_line(lg, seg.text());
}

void drain(logger* lg) {
  // Cleared before the queue is read: a line committed after this point
  // wakes the writer again.
  lg->drain_asked = false;
  logger_segment* seg;
  std::string batch;
  int64_t batch_cost = 0;
  while (lg->queue.pop(seg)) {
    batch += seg->text();
    batch += '\n';
    batch_cost += seg->cost;
    delete seg;
    if (batch.size() >= batch_size) {
      write_batch(lg, batch);
      lg->pending -= batch_cost;
      batch.clear();
      batch_cost = 0;
    }
  }
  write_batch(lg, batch);
  lg->pending -= batch_cost;
  report_dropped(lg);
  if (++lg->wakeups > 100) {
    roll(lg);
    lg->wakeups = 0;
  }
  if (lg->exit_requested && lg->state == logger_running) {
    // Under the lock, so that no commit signals the wake-up handle once it
    // starts closing.
    std::lock_guard<std::mutex> g(logger_lock);
    lg->state = logger_stop_requested;
    uv_stop(&lg->loop);
  }
}

void on_gather(uv_timer_t* timer) { drain(static_cast<logger*>(timer->data)); }

void on_wakeup(uv_async_t* handle) {
  logger* lg = static_cast<logger*>(handle->data);
  if (lg->exit_requested) {
    uv_timer_stop(&lg->gather);
    drain(lg);
    return;
  }
  if (!uv_is_active(reinterpret_cast<uv_handle_t*>(&lg->gather))) {
    uv_timer_start(&lg->gather, on_gather, gather_ms, 0);
  }
}

void writer_main(logger* lg) {
  roll(lg);
  uv_loop_init(&lg->loop);
  uv_async_init(&lg->loop, &lg->wakeup, on_wakeup);
  lg->wakeup.data = lg;
  uv_timer_init(&lg->loop, &lg->gather);
  lg->gather.data = lg;
  lg->state = logger_running;
  uv_run(&lg->loop, UV_RUN_DEFAULT);
  if (lg->file.is_open()) lg->file.close();
  lg->file_ok = 0;
  uv_close(reinterpret_cast<uv_handle_t*>(&lg->wakeup), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&lg->gather), nullptr);
  uv_run(&lg->loop, UV_RUN_DEFAULT);
  uv_loop_close(&lg->loop);
  lg->state = logger_exited;
}

bool level_passes(int which, const logger_module* m) {
  switch (which) {
    case 0: return m->enabled != 0 && m->level <= 0;
    case 1: return m->enabled != 0 && m->level < 2;
    case 2: return m->level <= 2;
    default: return true;
  }
}

void write_prefix(logger_base& seg, int which, const logger_module* m, const char* function,
                  const char* file, int line) {
  // The date and time up to the second change once a second: each thread
  // keeps them as text and adds the milliseconds.
  thread_local time_t text_second = -1;
  thread_local char second_text[48];
  timeval tv;
  gettimeofday(&tv, nullptr);
  if (tv.tv_sec != text_second) {
    tm t;
    localtime_r(&tv.tv_sec, &t);
    snprintf(second_text, sizeof second_text, "%d-%02d-%02d %02d:%02d:%02d-", t.tm_year + 1900,
             t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    text_second = tv.tv_sec;
  }
  int ms = static_cast<int>(tv.tv_usec / 1000);
  char millis[5] = {char('0' + ms / 100), char('0' + ms / 10 % 10), char('0' + ms % 10), ' ', '\0'};
  seg << level_tags[which] << m->tag << ":" << function << ":" << file << ":"
      << static_cast<int32_t>(line) << "]" << second_text << millis;
}

logger_base& make_line(int which, logger_module* m, const char* function, const char* file,
                       int line) {
  if (m == nullptr || !level_passes(which, m)) return null_logger;
  logger_segment* seg = new logger_segment;
  seg->reserve(segment_reserve);
  seg->level = which;
  write_prefix(*seg, which, m, function, file, line);
  return *seg;
}

}  // namespace

void logger_segment::commit() {
  {
    std::lock_guard<std::mutex> g(capture_lock);
    if (capture_on) {
      captured.push_back(text());
      if (captured.size() > capture_limit) captured.pop_front();
    }
  }
  std::lock_guard<std::mutex> g(logger_lock);
  logger* lg = the_logger;
  if (lg == nullptr || lg->state != logger_running) {
    delete this;  // no writer: the line has nowhere to go
    return;
  }
  // The text's allocation, not its length: a short line still holds the
  // whole reserve, and the bound is on memory.
  cost = static_cast<int64_t>(line.capacity()) + segment_overhead;
  int which = level < 0 ? 0 : level > 3 ? 3 : level;
  if (lg->pending + cost > pending_share[which]) {
    ++lg->dropped[which];
    delete this;
    return;
  }
  lg->pending += cost;
  lg->queue.push(this);
  if (!lg->drain_asked.exchange(true)) uv_async_send(&lg->wakeup);
}

logger_base& log_debug(logger_module* m, const char* function, const char* file, int line) {
  return make_line(0, m, function, file, line);
}
logger_base& log_info(logger_module* m, const char* function, const char* file, int line) {
  return make_line(1, m, function, file, line);
}
logger_base& log_warn(logger_module* m, const char* function, const char* file, int line) {
  return make_line(2, m, function, file, line);
}
logger_base& log_error(logger_module* m, const char* function, const char* file, int line) {
  return make_line(3, m, function, file, line);
}

bool start_logger(const std::string& directory, int quiet) {
  logger* lg;
  {
    std::lock_guard<std::mutex> g(logger_lock);
    if (the_logger != nullptr) return true;
    lg = new logger;
    lg->quiet = static_cast<uint8_t>(quiet);
    lg->directory = directory;
    lg->state = logger_starting;
    the_logger = lg;
  }
  lg->thread = std::thread(writer_main, lg);
  while (lg->state.load() < logger_running) sleep_us(10000);
  return lg->state == logger_running;
}

void stop_logger() {
  logger* lg;
  {
    std::lock_guard<std::mutex> g(logger_lock);
    lg = the_logger;
    if (lg == nullptr) return;
    lg->stop_asked_ms = steady_ms();
    lg->exit_requested = 1;
    uv_async_send(&lg->wakeup);
  }
  while (lg->state.load() != logger_exited) sleep_us(10000);
  if (!lg->output_given_up) {
    // Through the writer's own path: printf would wait on a full pipe.
    write_output(lg, "wait log thread exit\r\n", 22);
  }
  lg->thread.join();
  {
    std::lock_guard<std::mutex> g(logger_lock);
    the_logger = nullptr;
  }
  // Lines committed after the last drain were never written; free them.
  logger_segment* seg;
  while (lg->queue.pop(seg)) delete seg;
  delete lg;
}

int64_t log_pending_bytes() {
  std::lock_guard<std::mutex> g(logger_lock);
  return the_logger != nullptr ? the_logger->pending.load() : 0;
}

void set_all_levels(int32_t level) {
  for (int i = 0; i < module_count; ++i) module_table[i]->level = level;
}

std::string log_file_name(const std::string& directory, int year, int month, int day) {
  char name[32];
  snprintf(name, sizeof name, "/%d.log", year * 10000 + month * 100 + day);
  return directory + name;
}

void set_log_capture(bool on) {
  std::lock_guard<std::mutex> g(capture_lock);
  capture_on = on;
  if (!on) captured.clear();
}

std::vector<std::string> take_log_capture() {
  std::lock_guard<std::mutex> g(capture_lock);
  std::vector<std::string> out(captured.begin(), captured.end());
  captured.clear();
  return out;
}

bool log_capture_contains(const std::string& needle) {
  std::lock_guard<std::mutex> g(capture_lock);
  for (const std::string& line : captured) {
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}
