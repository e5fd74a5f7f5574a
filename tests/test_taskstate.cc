// The download task's table of moves, and what an illegal move does.
#include <gtest/gtest.h>

#include "daderarav/taskstate.h"

// Each row is checked against task_move_allowed, and the stream output names the pair that
// disagrees. The allowed rows are the moves a download makes; the refused rows cover skipping the
// file-opening states and leaving a state other than through stopping.
TEST(task_moves, the_table_holds_the_moves_of_a_download_and_no_others) {
  struct row {
    task_state from, to;
    bool allowed;
  };
  const row rows[] = {
      {task_stopped, task_opening_files, true},   {task_stopped, task_tick, true},
      {task_tick, task_opening_files, true},      {task_opening_files, task_running, true},
      {task_opening_files, task_wait_info, true}, {task_opening_files, task_tick, true},
      {task_wait_info, task_creating_files, true}, {task_creating_files, task_running, true},
      {task_wait_info, task_tick, true},          {task_running, task_tick, true},
      {task_running, task_stopping, true},        {task_stopping, task_stopping, true},
      {task_stopping, task_stopped, true},
      // Files are opened, and a task leaves only through stopping.
      {task_stopped, task_running, false},        {task_tick, task_running, false},
      {task_running, task_stopped, false},        {task_stopped, task_stopping, false},
      {task_creating_files, task_tick, false},    {task_running, task_opening_files, false},
      {task_stopping, task_running, false},
  };
  for (const row& r : rows) {
    EXPECT_EQ(task_move_allowed(r.from, r.to), r.allowed) << r.from << "->" << r.to;
  }
  // A target equal to task_state_count, one past the last state, is refused as well.
  EXPECT_FALSE(task_move_allowed(task_running, static_cast<task_state>(task_state_count)));
}

#ifndef NDEBUG
TEST(task_moves_death, an_illegal_move_aborts_a_debug_build) {
  // The threadsafe style re-runs the test binary for the dying child, which keeps the death check
  // sound in a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The abort message carries the id text followed by both states as numbers: 0 for task_stopped
  // and 5 for task_running.
  EXPECT_DEATH(check_task_move(task_stopped, task_running, "0123"), "bad task move:0123 0 5");
  EXPECT_TRUE(check_task_move(task_stopped, task_opening_files, "0123"));
}
#else
TEST(task_moves_death, an_illegal_move_aborts_a_debug_build) {
  GTEST_SKIP() << "a release build logs the move and refuses it";
}

TEST(task_moves, a_release_build_refuses_an_illegal_move) {
  // Without the debug abort, the same illegal move returns false while a legal one still returns
  // true.
  EXPECT_FALSE(check_task_move(task_stopped, task_running, "0123"));
  EXPECT_TRUE(check_task_move(task_stopped, task_opening_files, "0123"));
}
#endif
