// A task's block buffers and its readers. The buffer table holds every
// block buffer of the task by index: buffers being fetched (block_claims
// puts them there), being written to the store file, and read back for
// readers. Readers are the task's stream connections (local players, which
// the server creates, keeps and deletes) and its peer sessions (through the
// task's source_host calls, which come here). A verified block is lent from
// its buffer while one is in memory, else read back from the store file
// into a new buffer; a buffer without waiters and without a transfer in
// flight is freed.
//
// Ownership: the server owns the buffer table's buffers, except those the
// storage holds for a transfer after drop_buffers (it frees them), and
// every stream in its list. The task owns the server as a member.
//
// Re-entry: as stream_host says. Calls into the owner never delete the task
// or a stream: what could (a failed read, going idle) the owner defers a
// loop turn. Loop thread only.
#pragma once

#include <uv.h>

#include <cstdint>
#include <vector>

#include "common/linklist.h"
#include "daderarav/fileblock.h"
#include "daderarav/streamhost.h"

class http_conn;

class block_server_owner {
 public:
  virtual ~block_server_owner() = default;
  // Block `index` is stored and verified and the files are open: it may be
  // lent. An idle task opens its files here and answers false.
  virtual bool may_serve(uint32_t index) = 0;
  // Starts reading the buffer's block from the store file; false (the task
  // then ends a turn later) when the read could not start.
  virtual bool read_stored(file_block_buffer* buffer) = 0;
  // The store file's descriptor when block `index` lies complete in it,
  // else -1 (see stream_host::stored_block_file).
  virtual int32_t store_file_for(uint32_t index) = 0;
  // A buffer was freed or the last stream left: an idle task may close its
  // files, a loop turn later.
  virtual void on_readers_gone() = 0;
};

class block_server : public stream_host {
 public:
  block_server(block_server_owner* owner, uv_loop_t* loop, int64_t file_size);
  block_server(const block_server&) = delete;
  block_server& operator=(const block_server&) = delete;
  // The task has dropped the buffers and streams before (do_stop).
  ~block_server() override = default;

  // ---- stream_host, also what peer sessions borrow through the task.
  file_block_buffer* get_block_buffer(uint32_t index, file_blockbuf_ref* ref) override;
  void release_block_buffer(file_block_buffer* buffer, file_blockbuf_ref* ref) override;
  int32_t stored_block_file(uint32_t index) override;
  void remove_stream(stream_conn* stream) override;
  int64_t file_size() const override { return size; }
  uv_loop_t* host_loop() const override { return loop; }

  // ---- Buffers.
  hash_list<file_block_buffer>* table() { return &buffer_table; }
  int32_t buffer_count() const { return buffer_table.count(); }
  // A read of the store file completed; ok: the bytes are there and
  // `block_digest_bytes` is the block's digest. Waiters hear of it.
  void on_read(file_block_buffer* buffer, bool ok, const uint8_t* block_digest_bytes);
  // Frees the buffer unless a waiter, a transfer or the whole-file hash
  // holds it.
  void try_free(file_block_buffer* buffer);
  // The whole-file hash gives a buffer back: freed unless something else
  // holds it; one that drop_buffers left to the hash is freed at once.
  void release_hashed(file_block_buffer* buffer);
  // The task ends: every buffer leaves the table; those the storage reads or
  // writes stay for it to release, those the whole-file hash holds for it to
  // give back, the others are freed.
  void drop_buffers();

  // ---- Streams.
  // A stream for the request, from `start` for `length` bytes (0: to the
  // end), started at once.
  void open_stream(http_conn* conn, uint64_t start, uint64_t length);
  // Each stream without a buffer asks again now.
  void wake_streams();
  void abort_streams();
  int32_t stream_count() const { return streams.count(); }
  // The block each stream that still reads needs next.
  std::vector<uint32_t> stream_blocks() const;

 private:
  file_block_buffer* find(uint32_t index);
  bool holds(const file_block_buffer* buffer);

  block_server_owner* owner;
  uv_loop_t* loop;
  int64_t size;
  hash_list<file_block_buffer> buffer_table{1024};
  linklist<stream_conn> streams;
};
