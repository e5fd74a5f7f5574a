// The whole-file check of a download: the SHA-1 of the store file, computed
// on libuv's worker threads so that reading and hashing the whole file never
// holds the loop. The block digest covers 16 bytes of every 4096 and comes
// from the same source as the data; only this check proves that the stored
// file is the one the link names.
//
// Ownership: a check owns itself from start() until its completion has been
// reported on the loop thread, then deletes itself. The sink (the file
// worker) must outlive the check or detach() it first; a detached check ends
// its work silently. The file is opened by path, read-only, on the worker
// thread.
#pragma once

#include <uv.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/md5.h"

using block_sum = std::array<uint8_t, md5_digest_size>;

class file_check_event {
 public:
  virtual ~file_check_event() = default;
  // ok false: the file could not be read whole. sha1_hex: 40 lower-case hex
  // characters. block_sums: the MD5 of each block's bytes when asked for
  // (empty otherwise); the sink may take them. elapsed_ms: reading and
  // hashing. May delete the sink.
  virtual void on_file_checked(bool ok, const std::string& sha1_hex,
                               std::vector<block_sum>* block_sums, int64_t elapsed_ms) = 0;
};

class file_check {
 public:
  // Queues the check of the first `size` bytes of the file at `path`; null
  // when libuv refused the work (nothing is reported then).
  static file_check* start(uv_loop_t* loop, const std::string& path, int64_t size,
                           bool with_block_sums, file_check_event* sink);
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
  int64_t size = 0;
  bool with_sums = false;
  file_check_event* sink = nullptr;
  // Results, written on the worker thread, read after done().
  bool ok = false;
  std::string sha1_hex;
  std::vector<block_sum> sums;
  int64_t elapsed_ms = 0;
};
