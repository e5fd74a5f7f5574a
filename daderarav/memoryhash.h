// One step of the whole-file SHA-1 taken from block buffers still in memory:
// blocks that arrive in order need not be read back from the store file. A
// step hashes the plain bytes of consecutive blocks, continuing a running
// digest, on one of libuv's worker threads, so that the loop thread goes on
// receiving while the other core hashes.
//
// Ownership: a step owns itself from start() until its completion has been
// reported on the loop thread, then deletes itself. It does not own the
// buffers while its sink is attached: their holder (the verifier) marks them
// hash_hold so that nobody frees, reuses or changes them, and gets them back
// in on_memory_hashed. A detached step (its sink went away with the task)
// owns its buffers, which the task dropped from its table, and frees them
// once the worker thread is done with them.
#pragma once

#include <uv.h>

#include <cstdint>
#include <vector>

#include "common/sha1.h"

class file_block_buffer;

class memory_hash_event {
 public:
  virtual ~memory_hash_event() = default;
  // digest: the running digest given to start(), continued over every
  // buffer's bytes in order; the sink may take it. buffers: those given to
  // start(), handed back to the sink. elapsed_ms: hashing. May delete the
  // sink.
  virtual void on_memory_hashed(sha1* digest, std::vector<file_block_buffer*>* buffers,
                                int64_t elapsed_ms) = 0;
};

class memory_hash {
 public:
  // Queues hashing the first `length` bytes of each buffer's data in order
  // into `digest`; null when libuv refused the work (nothing is reported
  // then, the caller keeps the buffers).
  static memory_hash* start(uv_loop_t* loop, const std::vector<file_block_buffer*>& buffers,
                            const sha1& digest, memory_hash_event* sink);
  memory_hash(const memory_hash&) = delete;
  memory_hash& operator=(const memory_hash&) = delete;

  // The sink goes away: nothing is reported, the step frees its buffers.
  void detach() { sink = nullptr; }

 private:
  memory_hash() = default;
  ~memory_hash() = default;
  static void run(uv_work_t* req);
  static void done(uv_work_t* req, int status);

  uv_work_t work{};
  std::vector<file_block_buffer*> buffers;
  // Taken on the loop thread at start: the worker thread reads nothing of a
  // buffer but its data.
  std::vector<int32_t> lengths;
  memory_hash_event* sink = nullptr;
  // Written on the worker thread, read after done().
  sha1 digest;
  int64_t elapsed_ms = 0;
};
