// One download task: one file, identified by the SHA-1 of its link, with a
// known size. It owns its storage, its tracker client, its sources and their
// peer records, the blocks being downloaded, the block buffers being served
// and the stream connections reading the file. It decides which block goes
// to which source, verifies and stores finished blocks, measures speeds and
// reports its status. The worker service owns the task through its
// task table; a task that has stopped asks the service to remove it, which
// deletes it. Everything runs on the service's loop thread.
#pragma once

#include <uv.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/aes.h"
#include "common/eventlooper.h"
#include "common/linklist.h"
#include "daderarav/fileblock.h"
#include "daderarav/filecheck.h"
#include "daderarav/filestorage.h"
#include "daderarav/scheduler.h"
#include "daderarav/sourcehost.h"
#include "daderarav/streamhost.h"
#include "daderarav/taskstatus.h"
#include "daderarav/trackerclient.h"

class http_conn;
class stream_conn;
class vrm_packet;
class vrm_peer;
class vrmworker;

// The task's states. Every change goes through set_state, which holds the
// allowed moves as a table:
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

enum public_state : int32_t {
  public_idle = 0,
  public_downloading = 1,
  public_finished = 2,
  public_stopping = 3,
  public_error = 4,
};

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

const int max_http_sources = 3;
const int max_peer_fails = 10;
const int64_t peer_retry_step_ms = 500;
// Verified blocks waiting for the disk are held in memory; past this many the
// sources pause, so a disk slower than the network does not fill the memory.
const int32_t max_writes_in_flight = 32;
// Known sources per task, HTTP sources and peers together. A tracker may list
// any number; past this an idle entry that failed makes room, never a running
// source, one whose blocks verified or one not tried yet; with none such the
// newly listed source is dropped.
const int32_t max_known_peers = 200;
// Peer sessions with one remote address: agents behind one NAT each have
// their own, and a flood of requests from many ports stays bounded.
const int32_t max_sessions_per_address = 8;
// An HTTP source busy elsewhere closes its range for a stream's next block
// at most this often.
const int64_t make_way_gap_ms = 1000;
// A source holding blocks that brought no data for this long gives them back
// when nothing else is left to fetch and another source could take them.
const int64_t reclaim_after_ms = 1000;
// A source that left because nothing was left to hand out is started again
// after this long; it is not counted as failing.
const int64_t idle_retry_ms = 200;
// Verified blocks written to the store file are claimed by the mask file at
// the latest this long after the oldest of them was written, also when the
// sources stall and no further write completes.
const int64_t unsaved_flush_ms = 3000;
// "bad block checksum" lines: this many per window, then a count.
const int32_t bad_block_warn_burst = 5;
const int64_t bad_block_warn_window_ms = 10000;

// Calls marked "may delete this" can end the task: the worker service then
// deletes it before the call returns, and the caller must not touch the
// task (or anything the task owned: its sources, streams, buffers) after.
class file_worker : public service_base,
                    public file_storage_event,
                    public file_check_event,
                    public file_storage_owner,
                    public tracker_owner,
                    public source_host,
                    public stream_host {
 public:
  // id: the 20 raw bytes; given_id: the 40 characters as the link carried them.
  file_worker(vrmworker* service, const uint8_t* id, const std::string& given_id, int64_t size);
  ~file_worker() override;

  // ---- Commands of the worker service and the control API.
  // (Re)starts the task on these files; download false serves only. May
  // delete this (files refused at once by the file layer).
  void start(const std::string& store_path, const std::string& mask_path, bool download);
  // Stops downloading; the task goes idle once nothing is in flight. May
  // delete this (a flush that cannot start ends the task).
  void pause();
  // Ends the task after a final flush of unsaved blocks. May delete this.
  void stop();
  // Service shutdown: ends the task without a final flush. May delete this.
  void stop_now();

  // The task as the control API shows it; with_sources fills its lists.
  task_status status(bool with_sources) const;
  // Creates a stream_conn for the request (or answers 400/502 at once).
  void deal_stream_request(http_conn* conn);

  // ---- Inbound peer sessions (the worker's dispatch).
  // A peer for a remote that asked to connect, or null when a source with
  // that address and port runs already, the address has its fill of
  // sessions or the table has no room. An idle task opens its files for it.
  vrm_peer* accept_peer(uint32_t ip, uint16_t port, uint8_t type);
  // The session a connection request from ip:port that came under an
  // unknown id belongs to: the one that talks with that port, else one at
  // that address that is still connecting; null for a new session.
  session* live_session_for(uint32_t ip, uint16_t port);
  // The address and port the task's tracker client sends to.
  bool is_tracker_endpoint(uint32_t ip, uint16_t port) const {
    return ip != 0 && ip == tracker_cl.tracker_ip_now() && port == tracker_cl.tracker_port_now();
  }
  int32_t public_state_now() const;
  task_state state() const { return task_st; }
  int64_t finished_size() const;
  const std::string& given_id_text() const { return given_id_hex; }

  // ---- tracker_owner. Ignored while stopped or idle. Never deletes this:
  // the tracker client calling it is a member of the task.
  void deal_file_and_peer_info(vrm_packet* reply, bool has_size) override;
  const uint8_t* file_id() const override { return id; }
  const char* id_text() const override { return id_hex; }

  // ---- source_host (see sourcehost.h for the contracts).
  bool get_http_blocks(peer* source, file_block** blocks, int* count_out, int max) override;
  file_block* get_peer_block(peer* source, const uint8_t* peer_bitmap) override;
  void return_blocks(file_block** blocks, int n) override;
  void return_block(file_block* block) override;
  void on_block_finished(peer* source, file_block* block) override;
  bool may_receive() const override;
  void count_received(peer* source, uint32_t bytes) override;
  bool may_send() const override;
  void count_sent(peer* source, uint32_t bytes) override;
  void remove_peer(peer* source) override;
  int64_t file_size() const override { return size; }
  int32_t block_count() const override { return layout.n_blocks; }
  int32_t bitmap_len() const override { return layout.bitmap_len; }
  // None while the files are being opened: the image is cleared until the
  // mask file's copy arrives.
  const uint8_t* done_bitmap() const override {
    return mask != nullptr && task_st != task_opening_files ? mask_bitmap(mask) : nullptr;
  }
  const aes_key& content_key() const override { return key; }
  bool is_downloading() const override { return downloading; }
  uv_loop_t* host_loop() const override { return timer_loop; }
  int64_t server_clock_now() const override;
  uint64_t tracker_session_id() const override;
  void forward_to_tracker(vrm_packet* packet) override;

  // ---- stream_host (see streamhost.h), also used by peer sessions to serve.
  file_block_buffer* get_block_buffer(uint32_t index, file_blockbuf_ref* ref) override;
  void release_block_buffer(file_block_buffer* buffer, file_blockbuf_ref* ref) override;
  void remove_stream(stream_conn* stream) override;
  int32_t stored_block_file(uint32_t index) override;

  // ---- file_storage_owner
  const char* storage_id_text() const override { return id_hex; }
  int64_t storage_file_size() const override { return size; }
  const std::string& storage_store_path() const override { return store; }
  const std::string& storage_mask_path() const override { return mask_file_path; }
  uint8_t* storage_mask_image() override { return mask; }
  int32_t storage_mask_image_size() const override { return layout.image_size; }
  void clear_mask_image() override { clear_mask(); }
  uv_loop_t* storage_loop() const override { return timer_loop; }

  // ---- file_storage_event. Each may delete this, except a failed create,
  // which ends the task a turn later (it may be reported inside create()).
  void on_filestorage_open(bool ok) override;
  void on_filestorage_create(bool ok) override;
  void on_filestorage_readed(file_block_buffer* buffer, int64_t offset, int64_t result) override;
  void on_filestorage_writed(file_block_buffer* buffer, int64_t offset, int64_t result) override;
  void on_filestorage_synced(bool ok) override;

  // ---- file_check_event. May delete this.
  void on_file_checked(bool ok, sha1* digest, int64_t elapsed_ms) override;

  // ---- service_base: the 100 ms tick and deferred work. May delete this.
  void on_timer(unsigned id) override;
  void on_event(_looper_msg* msg) override;

  list_node task_link;  // in the service's task table

 private:
  // The one writer of task_st.
  void set_state(task_state next);
  // A storage failure: logs, records `code` for "stat" and ends the task.
  // May delete this.
  void end_with_error(task_error code);
  // The same from inside a source's or a consumer's call: the end runs a
  // loop turn later.
  void end_with_error_later(task_error code);

  void alloc_mask();
  void clear_mask();
  void free_mask();
  void open_storage();
  void start_tracker();
  void connect_peers();
  static const int start_passes = 3;
  static int start_pass(const peer_info* info);
  void wake_streams();
  void change2_tick();  // may delete this
  // Deletes this, unless keep_listed: the task then stays in the table,
  // stopped, and reports its error until it is stopped or started again.
  void do_stop(bool keep_listed = false);
  void refuse_foreign_store();  // ends the task and keeps it listed
  void close_storage();
  bool sync_storage();
  void update_speeds();

  file_block* take_block(uint32_t index, peer* source);
  file_block* find_block(uint32_t index);
  file_block_buffer* find_buffer(uint32_t index);
  void drop_pending_blocks();
  void delete_free_entries();
  void read_block(file_block_buffer* buffer);
  void try_free_buffer(file_block_buffer* buffer);
  bool write_backlog_full() const { return writes_in_flight >= max_writes_in_flight; }
  peer_info* find_peer_info(uint32_t ip, uint16_t port);
  int32_t sessions_at(uint32_t ip) const;
  void activate(peer_info* info, peer* source);
  bool is_requested(uint32_t index) const;
  void set_requested(uint32_t index, bool on);
  bool is_done(uint32_t index) const;

  // Sources: who may take what.
  bool startable(const peer_info* info) const;
  int32_t other_sources(const peer* source) const;
  bool avoided_for(uint32_t index, const peer* source) const;
  void set_avoid(uint32_t index, uint8_t origin);
  void clear_avoid(uint32_t index);
  int32_t next_unrequested(int32_t from, const peer* source) const;
  bool has_unassigned_blocks() const;
  int ask_scheduler(peer* source, const uint8_t* map, int max, sched_pick* picks);
  file_block* claim(const sched_pick& pick, peer* source);
  void drop_second_copy(file_block* copy);
  void cancel_copy(file_block* block);
  void keep_copy(file_block* winner);
  void make_way_for_streams();
  void release_hold(file_block* block);
  void drop_blamed_and_stalled();
  void warn_bad_block();
  bool make_room_for_peer();
  uint8_t origin_of(peer_info* info);
  std::string origin_text(uint8_t origin) const;

  // The whole-file check and its recovery.
  void reset_hash();
  void mark_stored(uint32_t index, bool on);
  void advance_hash();
  void verdict();
  void finish_download();
  bool suspect_next();
  void trust_again(uint8_t origin);
  bool has_source_besides(uint8_t origin) const;
  void give_up_file();
  void unclaim(uint32_t index);
  std::string supplier_list() const;
  void flush_unsaved(int64_t now);

  uint8_t id[20];
  char id_hex[41];
  std::string given_id_hex;
  int64_t size;
  bool downloading = false;
  aes_key key;
  uint32_t period_up = 0;
  uint32_t period_down = 0;
  int64_t last_speed_update = 0;
  vrmworker* owner_service;
  tracker_client tracker_cl;
  task_state task_st = task_stopped;
  std::string store;
  std::string mask_file_path;
  file_storage* storage = nullptr;

  uint8_t* mask = nullptr;  // the mask image
  mask_layout layout;
  uint8_t* requested = nullptr;

  hash_list<peer_info> peer_table{1024};
  linklist<peer_info> free_peers;
  linklist<peer_info> active_peers;
  int32_t srcpeer = 0;

  hash_list<file_block> block_table{1024};
  linklist<file_block> pending;
  // Per block being fetched: its first copy (held, or pending), and the
  // second copy a faster source fetches meanwhile (null none).
  std::vector<file_block*> first_copy;
  std::vector<file_block*> second_copy;
  block_scheduler sched;
  std::vector<sched_hold> holds;  // filled for each ask
  std::vector<int32_t> http_rates;  // per supplier: an HTTP source's last measured rate
  int64_t made_way_at = 0;          // the last range closed for a stream
  hash_list<file_block_buffer> buffer_table{1024};

  task_error err_code = err_none;
  int32_t writes_in_flight = 0;
  linklist<stream_conn> streams;
  int32_t dspeed = 0;
  int32_t uspeed = 0;
  bool finished = false;
  bool in_tick = false;

  // Per block (N entries once the mask exists): which supplier delivered
  // it in this run (an index into origins, 0 unknown), and which supplier
  // must not get it again while another can.
  struct origin_addr {
    uint32_t ip;
    uint16_t port;
  };
  std::vector<origin_addr> origins;  // [0] unused
  std::vector<uint8_t> block_origin;
  std::vector<uint8_t> avoid_origin;
  int32_t avoided = 0;
  // The whole-file SHA-1, computed as the stored prefix of the file grows:
  // which blocks' bytes are in the store file, how many lead without a gap,
  // the digest of bytes [0, hashed_to), the running check (owned by
  // itself) that extends it to hashing_to, and whether every block is stored
  // and claimed so that the verdict is due once the hash reaches the end.
  std::vector<uint8_t> stored;
  int32_t stored_prefix = 0;
  sha1 hash_state;
  int64_t hashed_to = 0;
  int64_t hashing_to = 0;
  file_check* check = nullptr;
  bool verdict_due = false;
  int64_t verdict_asked_at = 0;
  int64_t hash_ms = 0;  // worker-thread time spent hashing for this file
  // After a failed whole-file check: the supplier whose blocks are being
  // fetched again from others (0 none), and those already suspected in vain.
  uint8_t suspect = 0;
  std::vector<uint8_t> suspects_tried;

  int64_t warn_window_start = 0;
  int32_t warns_in_window = 0;
  int32_t warns_suppressed = 0;
};
