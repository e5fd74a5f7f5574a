// What a stream connection (a local player reading the file while it
// downloads) sees of its task. The task's block server (blockserver.h)
// implements stream_host, creates each stream, keeps it in its stream list
// and deletes it in remove_stream.
//
// How a stream learns that data is there — three paths, each for one case:
//   1. The buffer's waiter list: get_block_buffer registers the stream as a
//      waiter of the buffer it returns; when that buffer's data becomes
//      usable (a read from the store file completed, or the block was just
//      verified while the stream waited on it) the stream's on_block_ready
//      runs.
//   2. The task's broadcast, stream_conn::wake: when the files have opened
//      or a block was verified, every stream that holds no buffer (its last
//      get_block_buffer returned null because the block was missing) asks
//      again at once. This is what moves a stream waiting for a block that
//      was not yet being fetched: a verify reaches it through the broadcast,
//      not through a waiter list it was never on.
//   3. The stream's own timer: every tick a stream without a buffer asks
//      again, so a missed wake-up costs at most one tick; it is also the
//      send timeout.
//
// Buffers: a buffer returned by get_block_buffer stays registered to the
// waiter (and alive) until release_block_buffer with the same waiter; its
// data is usable while buffer->is_ready(). The waiter must not free or
// modify the buffer.
//
// Re-entry: none of these calls deletes the stream or calls back into it,
// except remove_stream, which deletes the stream and is the last thing a
// stream does. (get_block_buffer of an idle task opens its files; a failed
// open leaves the task idle and the stream asks again on its next tick.)
// Loop thread only.
#pragma once

#include <uv.h>

#include <cstdint>

class file_block_buffer;
class file_blockbuf_ref;
class stream_conn;

class stream_host {
 public:
  virtual ~stream_host() = default;
  // The buffer holding block `index` with `ref` registered as its waiter, or
  // null when the block is not stored (yet) or the files are not open.
  virtual file_block_buffer* get_block_buffer(uint32_t index, file_blockbuf_ref* ref) = 0;
  virtual void release_block_buffer(file_block_buffer* buffer, file_blockbuf_ref* ref) = 0;
  // The store file's descriptor when block `index` lies complete in that
  // file and no buffer holds it (none is being written, read or served), so
  // that the stream can send it straight from the file; otherwise -1 and the
  // stream takes a buffer. The descriptor may close once the loop turns:
  // it is asked for again before every send.
  virtual int32_t stored_block_file(uint32_t /*index*/) { return -1; }
  // Unlinks and deletes the stream.
  virtual void remove_stream(stream_conn* stream) = 0;
  virtual int64_t file_size() const = 0;
  virtual uv_loop_t* host_loop() const = 0;
};
