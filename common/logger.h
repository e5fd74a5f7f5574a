// The process-wide logger. A statement builds one line in memory on the
// calling thread and hands it to a writer thread, which prints it on standard
// output and, when a directory is set, appends it to a dated file. Filtering
// by module and level happens before any text is formatted.
//
//   LOG_DEBUG << "open ok:" << id_text << end;
//
// The segment a statement writes into is owned by the logger once `end`
// commits it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/mqueue.h"

struct logger_module {
  logger_module(const char* module_name);
  ~logger_module();
  logger_module(const logger_module&) = delete;
  logger_module& operator=(const logger_module&) = delete;

  std::string name;
  std::string tag;  // printed in every line, equal to the name
  int32_t level = 0;
  uint8_t enabled = 1;
  bool registered = false;
};

// The program's modules; every statement of the program uses "cm".
logger_module* log_module_cm();
logger_module* log_module_udp();
logger_module* log_module_tcp();

// Finds a registered module by name, or null.
logger_module* find_log_module(const std::string& name);

class logger_base {
 public:
  virtual ~logger_base() = default;
  virtual void commit() {}
  virtual logger_base& operator<<(const char* text);
  virtual logger_base& operator<<(const std::string& text);
  virtual logger_base& operator<<(char c);
  virtual logger_base& operator<<(int16_t v);
  virtual logger_base& operator<<(uint16_t v);
  virtual logger_base& operator<<(int32_t v);
  virtual logger_base& operator<<(uint32_t v);
  virtual logger_base& operator<<(int64_t v);
  virtual logger_base& operator<<(uint64_t v);
  virtual logger_base& operator<<(long long v);
  virtual logger_base& operator<<(unsigned long long v);
  virtual logger_base& operator<<(double v);
  virtual logger_base& operator<<(void (*manipulator)(logger_base&));

  const std::string& text() const { return line; }

 protected:
  // Plain text rather than a string stream: a stream builds its locale on
  // construction, which cost more than the rest of a line.
  std::string line;
};

// One line under construction.
class logger_segment : public logger_base {
 public:
  void commit() override;
  void reserve(size_t bytes) { line.reserve(bytes); }

  int32_t level = 0;  // 0 DEBUG .. 3 ERROR
  int64_t cost = 0;   // what it counts against the bound while queued
};

// Statements below the threshold write here: nothing is formatted.
class logger_null : public logger_base {
 public:
  logger_base& operator<<(const char*) override { return *this; }
  logger_base& operator<<(const std::string&) override { return *this; }
  logger_base& operator<<(char) override { return *this; }
  logger_base& operator<<(int16_t) override { return *this; }
  logger_base& operator<<(uint16_t) override { return *this; }
  logger_base& operator<<(int32_t) override { return *this; }
  logger_base& operator<<(uint32_t) override { return *this; }
  logger_base& operator<<(int64_t) override { return *this; }
  logger_base& operator<<(uint64_t) override { return *this; }
  logger_base& operator<<(long long) override { return *this; }
  logger_base& operator<<(unsigned long long) override { return *this; }
  logger_base& operator<<(double) override { return *this; }
  logger_base& operator<<(void (*)(logger_base&)) override { return *this; }
};

// Ends a statement: commits the line.
void end(logger_base& stream);

logger_base& log_debug(logger_module* module, const char* function, const char* file, int line);
logger_base& log_info(logger_module* module, const char* function, const char* file, int line);
logger_base& log_warn(logger_module* module, const char* function, const char* file, int line);
logger_base& log_error(logger_module* module, const char* function, const char* file, int line);

#define LOG_DEBUG log_debug(log_module_cm(), __FUNCTION__, __FILE__, __LINE__)
#define LOG_INFO log_info(log_module_cm(), __FUNCTION__, __FILE__, __LINE__)
#define LOG_WARN log_warn(log_module_cm(), __FUNCTION__, __FILE__, __LINE__)
#define LOG_ERROR log_error(log_module_cm(), __FUNCTION__, __FILE__, __LINE__)

// Starts the writer thread (a second call returns at once). directory "" means
// standard output only; quiet != 0 suppresses standard output.
bool start_logger(const std::string& directory, int quiet);
// Drains what the writer has been woken for, stops and joins it.
void stop_logger();
// Bytes of committed lines the writer has not written yet, their
// allocations counted. At most 1 MiB (a writer that keeps up drains far less
// every few milliseconds): past its share of that bound a line is dropped
// instead of queued, DEBUG lines first, then INFO, WARN and ERROR; once the
// writer catches up it writes one WARN line, "log lines dropped:" with the
// counts per level.
int64_t log_pending_bytes();
void set_all_levels(int32_t level);

// The file name a log directory uses for the given date: directory + "/%d.log".
std::string log_file_name(const std::string& directory, int year, int month, int day);

// In-process tests read committed lines here (synchronously, on commit).
void set_log_capture(bool on);
std::vector<std::string> take_log_capture();
bool log_capture_contains(const std::string& needle);
