// Answers one "file" request of a local player: a 200 or 206 head, then the
// file block by block as soon as each block is on disk, waiting as long as
// needed for blocks still downloading, and giving up when the player stops
// reading. Blocks that lie in the store file go from the file to the socket
// inside the kernel; a block still in memory (being written, or read for
// another reader) is sent from its buffer. The task owns the stream (its stream
// list) and deletes it through remove_stream when the stream has ended;
// how a stream learns that a block is there is written in streamhost.h.
#pragma once

#include <cstdint>

#include "common/evtimer.h"
#include "common/httpconn.h"
#include "common/linklist.h"
#include "daderarav/fileblock.h"
#include "daderarav/streamhost.h"

const int32_t stream_send_timeout_ticks = 15;

class stream_conn : public file_blockbuf_ref, public http_conn_event, public evtimer_lite {
 public:
  stream_conn(stream_host* task, http_conn* connection, uint64_t start, uint64_t length);
  ~stream_conn() override;

  void start();
  // The task's broadcast (its files opened, a block was verified): a stream
  // without a buffer asks again now instead of at its next tick. May
  // delete this.
  void wake();
  void end(bool reason);  // deletes this
  void abort();           // deletes this

  // The next byte the player will get, and how many it still wants.
  uint64_t read_position() const { return pos; }
  uint64_t bytes_left() const { return left; }

  void on_block_ready(file_block_buffer* buffer) override;
  void on_conn_write(http_conn* connection, int tag) override;
  void on_conn_close(http_conn* connection) override;
  void on_timer() override;

  // The check interval: 2000 ms, so a player that stops reading is dropped
  // after about 32 s. Tests lower it instead of waiting.
  static int32_t tick_ms;

  list_node worker_link;

 private:
  void fetch();
  bool send_stored();
  void advise_ahead(int32_t fd);
  void send_chunk();
  void read_ahead();
  void drop_ahead();
  void finish(bool reason, bool now);

  // Holds the next block while the current one is being sent, so that its
  // read from disk overlaps the send. It only keeps the buffer alive.
  struct ahead_ref : file_blockbuf_ref {};

  http_conn* conn;
  stream_host* worker;
  file_block_buffer* buf = nullptr;
  ahead_ref ahead_waiter;
  file_block_buffer* ahead = nullptr;
  uint64_t pos;
  uint64_t left;
  int32_t ticks = 0;
  bool head_in_flight = false;  // the codec takes one write at a time
  bool chunk_in_flight = false;  // a buffer's bytes or a stored range
  uint64_t advised_to = 0;       // the file up to here was advised to be read
};

// The most blocks one send from the store file spans; the socket takes what
// fits anyway, this only bounds the look-up.
const uint32_t stream_stored_run_blocks = 16;
