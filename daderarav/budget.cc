/*
 * Keeps the counters behind transfer_budget: each count adds to a speed total and to the current
 * slot or window, the timers reset the slot and the window, and update_speeds turns the totals
 * into bytes per second.
 */
#include "daderarav/budget.h"

namespace {

const int32_t window_ticks_per_window = 8;
const int64_t speed_period_ms = 1000;

}  // namespace

void transfer_budget::count_received(uint32_t bytes) {
  received += bytes;
  window_received += bytes;
}

void transfer_budget::count_sent(uint32_t bytes) {
  sent += bytes;
  slot_sent += static_cast<int32_t>(bytes);
}

void transfer_budget::set_limits(int32_t upload_per_slot, int32_t download_per_window) {
  upload_limit = upload_per_slot > 0 ? upload_per_slot : default_upload_budget;
  download_limit = download_per_window > 0 ? download_per_window : default_download_budget;
}

void transfer_budget::download_window_tick() {
  if (++window_ticks >= window_ticks_per_window) {
    window_ticks = 0;
    window_received = 0;
  }
}

void transfer_budget::update_speeds(int64_t now) {
  int64_t elapsed = now - last_speed_time;
  if (elapsed < speed_period_ms) return;
  last_speed_time = now;
  // Example: 3,000,000 bytes sent over 1,500 ms gives 2,000,000 bytes per second; the 64-bit
  // product keeps sent * 1000 from overflowing.
  up_speed = static_cast<int32_t>(static_cast<int64_t>(sent) * 1000 / elapsed);
  down_speed = static_cast<int32_t>(static_cast<int64_t>(received) * 1000 / elapsed);
  sent = 0;
  received = 0;
}
