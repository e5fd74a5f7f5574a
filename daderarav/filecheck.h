// The whole-file check of a download: the SHA-1 of the store file, computed
// on libuv's worker threads so that reading and hashing never holds the loop.
// The block digest covers 16 bytes of every 4096 and comes from the same
// source as the data; only this check proves that the stored file is the one
// the link names. A check hashes one byte range, continuing a running digest,
// so that the task can hash the stored prefix of the file while the rest is
// still downloading and is left with only the tail at the end.
//
// Ownership: a check owns itself from start() until its completion has been
// reported on the loop thread, then deletes itself. The sink (the file
// worker) must outlive the check or detach() it first; a detached check ends
// its work silently. The file is opened by path, read-only, on the worker
// thread; the range must be written and stay unchanged while the check runs.
#pragma once

#include <uv.h>

#include <cstdint>
#include <string>

#include "common/sha1.h"

class file_check_event {
 public:
  virtual ~file_check_event() = default;
  // ok false: the range could not be read whole. digest: the running digest
  // given to start(), continued over the range; the sink may take it.
  // elapsed_ms: reading and hashing. May delete the sink.
  virtual void on_file_checked(bool ok, sha1* digest, int64_t elapsed_ms) = 0;
};

class file_check {
 public:
  // Queues hashing bytes [from, to) of the file at `path` into `digest`;
  // null when libuv refused the work (nothing is reported then).
  static file_check* start(uv_loop_t* loop, const std::string& path, int64_t from, int64_t to,
                           const sha1& digest, file_check_event* sink);
  file_check(const file_check&) = delete;
  file_check& operator=(const file_check&) = delete;

  // The sink goes away: nothing is reported.
  void detach() { sink = nullptr; }

 private:
  file_check() = default;
  ~file_check() = default;
  static void run(uv_work_t* req);
  static void done(uv_work_t* req, int status);

  uv_work_t work{};
  std::string path;
  int64_t from = 0;
  int64_t to = 0;
  file_check_event* sink = nullptr;
  // Written on the worker thread, read after done().
  sha1 digest;
  bool ok = false;
  int64_t elapsed_ms = 0;
};
