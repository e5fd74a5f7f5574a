// The few operating-system services the runtime needs, behind names of our own:
// a monotonic millisecond clock, local calendar time, short sleeps, random
// values and the outward local address.
#pragma once

#include <cstdint>

struct date_time {
  int year;
  int month;  // 1-12
  int day;
  int hour;
  int minute;
  int second;
  int milliseconds;
};

// Monotonic milliseconds with an arbitrary origin; only differences mean
// anything. Safe from any thread.
int64_t now_ms();

// Seconds since 1970 from the C runtime clock.
int64_t now_seconds();

// Local calendar time now, with milliseconds.
void local_time(date_time& out);

// Local calendar time of now_seconds() - days * 86400, milliseconds 0.
void days_ago_time(date_time& out, int days);

// Blocks the calling thread for about the given number of microseconds.
void sleep_us(int64_t microseconds);

// (rand() << 16) + rand(), as the id and port choices expect.
uint32_t rand32();

// Seeds the C-library generator once per process from the clock and pid.
void seed_random();
