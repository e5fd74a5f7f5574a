// The agent's transfer budgets and its whole-agent speed meters. Upload is
// budgeted per 200 ms slot, download per 2 s window (eight 250 ms ticks):
// sources ask before they move data and count what they moved, through
// their task; the worker service owns the one budget, restarts the slot and
// the window from its timers and sets the limits the control API asks for.
// Only these methods write the counters. Loop thread only.
#pragma once

#include <cstdint>

const int32_t default_upload_budget = 10485760;    // bytes per 200 ms slot
const int32_t default_download_budget = 104857600;  // bytes per 2 s window

class transfer_budget {
 public:
  // ---- Sources, through their task.
  bool may_receive() const { return window_received < download_limit; }
  bool may_send() const { return slot_sent < upload_limit; }
  void count_received(uint32_t bytes);
  void count_sent(uint32_t bytes);

  // ---- The control API. Bytes per slot and per window; 0 or less gives
  // the default.
  void set_limits(int32_t upload_per_slot, int32_t download_per_window);
  int32_t upload_budget() const { return upload_limit; }
  int32_t download_budget() const { return download_limit; }

  // ---- The service's timers.
  void next_upload_slot() { slot_sent = 0; }
  // One tick of the download window; the eighth starts a new window.
  void download_window_tick();
  // Speeds over the time since the last update, once at least a second has
  // passed.
  void update_speeds(int64_t now);
  int32_t upload_speed() const { return up_speed; }
  int32_t download_speed() const { return down_speed; }

 private:
  int32_t upload_limit = default_upload_budget;
  int32_t download_limit = default_download_budget;
  int32_t slot_sent = 0;
  int64_t window_received = 0;  // 64 bits: a lifted budget is close to INT32_MAX
  int32_t window_ticks = 0;
  uint32_t sent = 0;  // since the last speed update
  uint32_t received = 0;
  int64_t last_speed_time = 0;
  int32_t up_speed = 0;
  int32_t down_speed = 0;
};
