/*
 * Wraps clocks, sleeping and the C random generator. now_ms reads the monotonic clock, so it suits
 * intervals but not dates. now_seconds and the date_time fillers use wall-clock time, split into
 * local-time fields by localtime_r.
 */
#include "common/platform.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Example: 5 s and 2500000 ns give 5002.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t now_seconds() { return static_cast<int64_t>(time(nullptr)); }

static void fill_date_time(time_t when, int milliseconds, date_time& out) {
  tm parts;
  localtime_r(&when, &parts);
  out.year = parts.tm_year + 1900;
  out.month = parts.tm_mon + 1;
  out.day = parts.tm_mday;
  out.hour = parts.tm_hour;
  out.minute = parts.tm_min;
  out.second = parts.tm_sec;
  out.milliseconds = milliseconds;
}

void local_time(date_time& out) {
  timeval tv;
  gettimeofday(&tv, nullptr);
  fill_date_time(tv.tv_sec, static_cast<int>(tv.tv_usec / 1000), out);
}

void days_ago_time(date_time& out, int days) {
  // The days are subtracted in 64 bits; milliseconds are 0.
  fill_date_time(static_cast<time_t>(now_seconds() - static_cast<int64_t>(days) * 86400), 0, out);
}

void sleep_us(int64_t microseconds) {
  timespec ts;
  ts.tv_sec = microseconds / 1000000;
  ts.tv_nsec = (microseconds % 1000000) * 1000;
  // On interruption nanosleep writes the remaining time into ts, so the loop sleeps only for the
  // rest.
  while (nanosleep(&ts, &ts) != 0) {
  }
}

uint32_t rand32() {
  return (static_cast<uint32_t>(rand()) << 16) + static_cast<uint32_t>(rand());
}

void seed_random() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // Mixing in the process id gives processes started in the same instant different seeds.
  srand(static_cast<unsigned>(ts.tv_nsec ^ (ts.tv_sec << 8) ^ (getpid() << 16)));
}
