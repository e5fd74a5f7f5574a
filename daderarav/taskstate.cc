#include "daderarav/taskstate.h"

#include <cstdio>
#include <cstdlib>

#include "common/logger.h"

namespace {

// A move into s, as a bit of task_moves.
constexpr uint32_t to(task_state s) {
  return 1u << s;
}
constexpr uint32_t to_stopping = to(task_stopping);
// The moves allowed, by the state they leave.
constexpr uint32_t task_moves[task_state_count] = {
    /* stopped */ to(task_tick) | to(task_opening_files),
    /* tick */ to(task_opening_files) | to_stopping,
    /* opening_files */ to(task_running) | to(task_wait_info) | to(task_tick) | to_stopping,
    /* wait_info */ to(task_creating_files) | to(task_tick) | to_stopping,
    /* creating_files */ to(task_running) | to_stopping,
    /* running */ to(task_tick) | to_stopping,
    /* stopping */ to_stopping | to(task_stopped),
};

bool in_range(task_state s) {
  return s >= 0 && s < task_state_count;
}

}  // namespace

bool task_move_allowed(task_state from, task_state next) {
  return in_range(from) && in_range(next) && (task_moves[from] & to(next)) != 0;
}

bool check_task_move(task_state from, task_state next, const char* id_text) {
  if (task_move_allowed(from, next)) return true;
  LOG_ERROR << "bad task move:" << id_text << " " << from << " " << next << end;
#ifndef NDEBUG
  // The logger prints from its own thread, which the abort would outrun.
  fprintf(stderr, "bad task move:%s %d %d\n", id_text, static_cast<int>(from),
          static_cast<int>(next));
  abort();
#else
  return false;
#endif
}

const char* error_text(task_error code) {
  switch (code) {
    case err_flush:
      return "sync error";
    case err_write:
      return "write file error";
    case err_read:
      return "read file error";
    case err_create:
      return "create file err:";
    case err_file_check:
      return "file check err:";
    case err_none:
      break;
  }
  return "";
}
