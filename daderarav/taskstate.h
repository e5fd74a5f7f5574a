// The states of a download task, the moves between them and the task's
// error codes. The task makes every move through one set_state, which asks
// check_task_move first:
//
//   stopped --start(download)------------------------------> opening_files
//   stopped --start(serve only)--> tick --(files opened once to learn
//                                          whether they are complete)--> opening_files
//   tick --start(download), a reader's get_block_buffer----> opening_files
//   opening_files --files open------------------------------> running
//   opening_files --open failed while downloading-----------> wait_info
//   opening_files --open failed while serving only----------> tick
//   wait_info --tracker confirms the size-------------------> creating_files
//   creating_files --files created--------------------------> running
//   wait_info, running --not downloading and nothing left
//                        in flight (change2_tick)-----------> tick
//   any but stopped --stop, stop_now, storage failure-------> stopping
//   stopping --final flush done or skipped (do_stop)--------> stopped, and the
//                                                              service deletes the task
//
// Beside the state the task keeps two flags that the table does not cover,
// because they change within a state and outlive it:
// - downloading: the user wants data fetched (start with download, until
//   pause, or until the file is finished). In opening_files … running it
//   reports the public state "downloading"; with it false a running task
//   only serves and goes idle once nothing is in flight.
// - finished: the whole file is stored and its SHA-1 is the link's (or the
//   opened files say so). It reports "finished" in every state but stopped
//   and stopping, and clears when the files are made anew.
#pragma once

#include <cstdint>

enum task_state : int32_t {
  task_stopped = 0,
  task_tick = 1,
  task_opening_files = 2,
  task_wait_info = 3,
  task_creating_files = 4,
  task_running = 5,
  task_stopping = 6,
};
constexpr int task_state_count = 7;

// Why a task ended or idles in error (reported as its error code).
enum task_error : int32_t {
  err_none = 0,
  err_flush = -1000,
  err_write = -1001,
  err_read = -1002,
  err_create = -1003,
  // The stored file's SHA-1 is not the link's although every block
  // verified: a source sent wrong bytes its block digests do not cover.
  err_file_check = -1004,
};
// The log text of an error ("" for err_none).
const char* error_text(task_error code);

// Whether the table above has the move.
bool task_move_allowed(task_state from, task_state to);
// The check before a move: a move the table lacks is a fault of the task's
// code. A debug build logs it and aborts; a release build logs
// "bad task move:" and returns false, and the task stays where it is.
bool check_task_move(task_state from, task_state to, const char* id_text);
