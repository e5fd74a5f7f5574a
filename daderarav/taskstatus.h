// What a download task tells about itself, as one value: the control API
// writes it in the forms its replies take.
#pragma once

#include <cstdint>
#include <vector>

struct source_status {
  uint32_t ip = 0;  // network order
  uint16_t port = 0;
  uint8_t type = 0;  // PEER_HTTP_SOURCE, or a peer's nat type
  int32_t dspeed = 0;
  int32_t uspeed = 0;
  uint64_t dbytes = 0;
  uint64_t ubytes = 0;
};

struct task_status {
  int32_t state = 0;       // the public state, see public_state
  int32_t task_state = 0;  // the task's own state, see task_state
  int32_t dspeed = 0;      // bytes per second over the last period
  int32_t uspeed = 0;
  int64_t file_size = 0;
  int64_t finished_size = 0;
  int32_t err_code = 0;  // see task_error
  int32_t srcpeer = 0;   // HTTP sources running
  // Filled only when asked for: the running sources, and the known ones
  // not running (of these only address, port and type).
  std::vector<source_status> sources;
  std::vector<source_status> known;
};
