// What a download source — an HTTP source (http_peer) or a peer session
// (vrm_peer) — sees of the task it works for. The task implements
// source_host; a source holds it as a raw pointer, since the task creates,
// owns and deletes every source and outlives it.
//
// Block ownership: a file_block handed out by get_http_blocks or
// get_peer_block belongs to the source until it gives it back, exactly once,
// through return_block(s) (unfinished; the chunks it holds are kept for the
// next taker) or on_block_finished (complete). The block's buffer stays the
// task's throughout; the source only writes the block's bytes into it and
// marks them with file_block::mark_chunk/mark_received.
//
// Re-entry: remove_peer deletes the source it is given. Apart from it, no
// call here deletes the source or the task, and none calls back into the
// calling source; work that could (a failed disk write, going idle) runs a
// loop turn later. A source calls remove_peer as the last thing it does.
//
// Loop thread only.
#pragma once

#include <uv.h>

#include <cstdint>

#include "common/aes.h"
#include "common/linklist.h"
#include "daderarav/scheduler.h"

class file_block;
class file_block_buffer;
class file_blockbuf_ref;
class peer;
class session;
class vrm_packet;

// One known source of a task, kept in the task's peer table. The task owns
// it; a live source points at it and the record back at the source.
struct peer_info {
  peer_info() {
    table_node.item = this;
    list_node_.item = this;
  }
  peer_info(const peer_info&) = delete;
  peer_info& operator=(const peer_info&) = delete;

  uint32_t ip = 0;  // network order, as received
  uint16_t port = 0;
  uint8_t type = 0;  // PEER_HTTP_SOURCE, or a peer's nat type
  uint16_t second_port = 0;
  peer* source = nullptr;
  list_node table_node;
  list_node list_node_;  // on the free or the active list
  int64_t retry_at = 0;
  int32_t fails = 0;
  // The task's own judgement of the source.
  bool proven = false;      // a block from it verified
  bool distrusted = false;  // its bytes disagreed with the file's SHA-1: never started again
  bool own_agent = false;   // this agent itself, as a tracker listed it: never started
  uint8_t origin = 0;       // its number in the task's list of block suppliers; 0 none yet
};

class source_host {
 public:
  virtual ~source_host() = default;

  // ---- Blocks.
  // Up to `max` consecutive blocks for one ranged request, into blocks[0..];
  // the count goes to count_out. False (count 0) when none is left for this
  // source: the source should leave rather than stay idle.
  virtual bool get_http_blocks(peer* source, file_block** blocks, int* count_out, int max) = 0;
  // The lowest wanted block that a peer holding `peer_bitmap` (one bit per
  // block, bitmap_len() bytes) can serve, or null.
  virtual file_block* get_peer_block(peer* source, const uint8_t* peer_bitmap) = 0;
  // Unfinished blocks back; null entries are skipped.
  virtual void return_blocks(file_block** blocks, int n) = 0;
  virtual void return_block(file_block* block) = 0;
  // Every byte of the block is in its buffer (file_block::is_complete): the
  // task verifies it, blames `source` when it is bad, and stores it.
  virtual void on_block_finished(peer* source, file_block* block) = 0;

  // ---- Flow. The budgets and the disk backlog are the task's and the
  // worker service's business; a source only asks and reports.
  // May data be received now? False asks the source to pause its transfer
  // until peer::on_resume or a later tick finds it true again.
  virtual bool may_receive() const = 0;
  // Block bytes that just arrived from `source` (counted in its period and
  // total, the task's and the service's meters and the download window).
  virtual void count_received(peer* source, uint32_t bytes) = 0;
  // The upload side, for sources that also serve (peer sessions).
  virtual bool may_send() const = 0;
  virtual void count_sent(peer* source, uint32_t bytes) = 0;

  // ---- Serving, for peer sessions: as stream_host's buffer calls.
  virtual file_block_buffer* get_block_buffer(uint32_t index, file_blockbuf_ref* ref) = 0;
  virtual void release_block_buffer(file_block_buffer* buffer, file_blockbuf_ref* ref) = 0;

  // ---- Drop me. Stops and deletes `source` (peer::stop runs first and
  // gives its blocks back); the task decides whether and when its address
  // is tried again.
  virtual void remove_peer(peer* source) = 0;

  // ---- What a source reads of the file and the task.
  virtual const uint8_t* file_id() const = 0;  // 20 bytes
  virtual const char* id_text() const = 0;     // 40 lower-case hex characters
  virtual int64_t file_size() const = 0;
  virtual int32_t block_count() const = 0;
  virtual int32_t bitmap_len() const = 0;
  // One bit per block, set = stored and verified; null before the files open
  // and while they are opened again.
  virtual const uint8_t* done_bitmap() const = 0;
  virtual const aes_key& content_key() const = 0;
  virtual bool is_downloading() const = 0;
  virtual uv_loop_t* host_loop() const = 0;
  // The tracker's clock now, in milliseconds (HTTP source tokens).
  virtual int64_t server_clock_now() const = 0;
  // The tracker client's session id and its relay (peer sessions).
  virtual uint64_t tracker_session_id() const = 0;
  virtual void forward_to_tracker(vrm_packet* packet) = 0;
};

// A download source of a task. The task creates it, calls start(), calls
// on_tick every 100 ms while it runs, and deletes it through remove_peer,
// which calls stop() first.
class peer {
 public:
  peer(source_host* task, peer_info* record) : info(record), worker(task) { link.item = this; }
  peer(const peer&) = delete;
  peer& operator=(const peer&) = delete;
  virtual ~peer() = default;
  // False: nothing could be started; the task removes the source at once.
  virtual bool start() = 0;
  // Cancel all work and give every block back. Must not call remove_peer.
  virtual void stop() = 0;
  // The task no longer downloads: give back the block being fetched and
  // leave through remove_peer, unless the source still has other work.
  // May delete this.
  virtual void stop_source() = 0;
  // Every 100 ms. May delete this (through remove_peer).
  virtual void on_tick(int64_t /*now*/) {}
  // may_receive() may have turned true (the task's write backlog drained).
  // Called from a loop turn of its own. May delete this.
  virtual void on_resume() {}
  // The session the worker's dispatch delivers to (peer sessions), or null.
  virtual session* peer_session() { return nullptr; }
  // The remote's map of blocks (peer sessions, once it arrived), or null.
  virtual const uint8_t* have_map() const { return nullptr; }
  // Another copy of `block` verified first: the source forgets the block
  // without giving it back (the task deletes it) and stops fetching it. Must
  // not call back into the task except to give back other blocks it holds,
  // and must not delete itself; its next request starts from a timer or tick.
  virtual void cancel_block(file_block* /*block*/) {}

  list_node link;
  peer_info* info;
  source_host* worker;
  int32_t dspeed = 0;
  int32_t uspeed = 0;
  uint32_t period_down = 0;
  uint32_t period_up = 0;
  uint64_t dbytes = 0;
  uint64_t ubytes = 0;
  // Counted in the task's HTTP source count; fixed at creation, because a
  // tracker reply may rewrite the record's type while the source runs.
  bool counts_as_http = false;
  // Set by a peer session that found its remote served by another session
  // of the task: the record is forgotten, not retried.
  bool duplicate = false;

  // Kept by the task, never by the source.
  int32_t blocks_held = 0;     // handed out and not yet given back
  int64_t progress_at = 0;     // now_ms() of its last data, or of its first block
  bool found_nothing = false;  // its last ask for blocks got none
  bool blamed = false;         // it delivered a block that failed verification
  bool reclaimed = false;      // it held blocks without data while another source waited
  sched_source choice;         // what block choice knows of it, refreshed before each ask
};
