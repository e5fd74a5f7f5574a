// One download task: one file, identified by the SHA-1 of its link, with a
// known size. The task keeps its state (taskstate.h), its storage and mask
// image (maskimage.h), its tracker client and the walk of a finished block
// from its source through the block digest to the store file; it measures
// speeds and reports its status. The rest is done in rooms it owns as
// members, each with its contract in its header:
// - source_roster (sourceroster.h): the known sources, which of them run,
//   trust and blame;
// - block_claims (blockclaims.h): the requested blocks, who fetches which
//   copy, the pending list, and asking block_scheduler (scheduler.h);
// - block_server (blockserver.h): the block buffers and the readers they
//   are lent to, stream connections and peer sessions;
// - file_verifier (fileverifier.h): the whole-file SHA-1 and the recovery
//   after a wrong one.
// Budgets are the worker service's (budget.h); the task asks and counts for
// its sources. The worker service owns the task through its task table; a
// task that has stopped asks the service to remove it, which deletes it.
// Everything runs on the service's loop thread.
#pragma once

#include <uv.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/aes.h"
#include "common/eventlooper.h"
#include "common/linklist.h"
#include "daderarav/blockclaims.h"
#include "daderarav/blockserver.h"
#include "daderarav/fileblock.h"
#include "daderarav/fileverifier.h"
#include "daderarav/filestorage.h"
#include "daderarav/maskimage.h"
#include "daderarav/scheduler.h"
#include "daderarav/sourcehost.h"
#include "daderarav/sourceroster.h"
#include "daderarav/taskstate.h"
#include "daderarav/taskhost.h"
#include "daderarav/taskstatus.h"
#include "daderarav/trackerclient.h"

class http_conn;
class vrm_packet;
class vrm_peer;

enum public_state : int32_t {
  public_idle = 0,
  public_downloading = 1,
  public_finished = 2,
  public_stopping = 3,
  public_error = 4,
};

// Verified blocks waiting for the disk are held in memory; past this many the
// sources pause, so a disk slower than the network does not fill the memory.
const int32_t max_writes_in_flight = 32;
// Verified blocks written to the store file are claimed by the mask file at
// the latest this long after the oldest of them was written, also when the
// sources stall and no further write completes.
const int64_t unsaved_flush_ms = 3000;

// Calls marked "may delete this" can end the task: the worker service then
// deletes it before the call returns, and the caller must not touch the
// task (or anything the task owned: its sources, streams, buffers) after.
class file_worker : public service_base,
                    public file_storage_event,
                    public file_storage_owner,
                    public roster_owner,
                    public verifier_owner,
                    public tracker_owner,
                    public block_server_owner,
                    public source_host {
 public:
  // id: the 20 raw bytes; given_id: the 40 characters as the link carried them.
  file_worker(task_host* service, const uint8_t* id, const std::string& given_id, int64_t size);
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
  session* live_session_for(uint32_t ip, uint16_t port) { return roster.live_session_for(ip, port); }
  // The address and port the task's tracker client sends to.
  bool is_tracker_endpoint(uint32_t ip, uint16_t port) const {
    return ip != 0 && ip == tracker_cl.tracker_ip_now() && port == tracker_cl.tracker_port_now();
  }
  int32_t public_state_now() const;
  task_state state() const { return task_st; }
  int64_t finished_size() const { return mask.finished_size(); }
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
  void return_block(file_block* block) override { claims.give_back(block); }
  void on_block_finished(peer* source, file_block* block) override;
  bool may_receive() const override;
  void count_received(peer* source, uint32_t bytes) override;
  bool may_send() const override;
  void count_sent(peer* source, uint32_t bytes) override;
  void remove_peer(peer* source) override { roster.remove(source); }
  int64_t file_size() const override { return size; }
  int32_t block_count() const override { return mask.layout().n_blocks; }
  int32_t bitmap_len() const override { return mask.layout().bitmap_len; }
  // None while the files are being opened: the image is cleared until the
  // mask file's copy arrives.
  const uint8_t* done_bitmap() const override {
    return mask.exists() && task_st != task_opening_files ? mask.bitmap() : nullptr;
  }
  const aes_key& content_key() const override { return key; }
  bool is_downloading() const override { return downloading; }
  uv_loop_t* host_loop() const override { return timer_loop; }
  int64_t server_clock_now() const override { return tracker_cl.server_clock_now(); }
  uint64_t tracker_session_id() const override { return tracker_cl.session_id; }
  void forward_to_tracker(vrm_packet* packet) override { tracker_cl.forward(packet); }

  // ---- Serving peer sessions: the block server's (blockserver.h).
  file_block_buffer* get_block_buffer(uint32_t index, file_blockbuf_ref* ref) override {
    return server.get_block_buffer(index, ref);
  }
  void release_block_buffer(file_block_buffer* buffer, file_blockbuf_ref* ref) override {
    server.release_block_buffer(buffer, ref);
  }

  // ---- block_server_owner
  bool may_serve(uint32_t index) override;
  bool read_stored(file_block_buffer* buffer) override;
  int32_t store_file_for(uint32_t index) override;
  void on_readers_gone() override;

  // ---- file_storage_owner
  const char* storage_id_text() const override { return id_hex; }
  int64_t storage_file_size() const override { return size; }
  const std::string& storage_store_path() const override { return store; }
  const std::string& storage_mask_path() const override { return mask_file_path; }
  uint8_t* storage_mask_image() override { return mask.bytes(); }
  int32_t storage_mask_image_size() const override { return mask.layout().image_size; }
  void clear_mask_image() override { clear_mask(); }
  uv_loop_t* storage_loop() const override { return timer_loop; }

  // ---- file_storage_event. Each may delete this, except a failed create,
  // which ends the task a turn later (it may be reported inside create()).
  void on_filestorage_open(bool ok) override;
  void on_filestorage_create(bool ok) override;
  void on_filestorage_readed(file_block_buffer* buffer, int64_t offset, int64_t result) override;
  void on_filestorage_writed(file_block_buffer* buffer, int64_t offset, int64_t result) override;
  void on_filestorage_synced(bool ok) override;

  // ---- roster_owner
  bool roster_downloading() const override { return downloading; }
  bool roster_finished() const override { return finished; }
  bool roster_has_work() const override { return claims.has_unassigned(); }
  peer* roster_new_source(peer_info* info, bool http) override;
  void roster_entry_forgotten() override;
  bool roster_is_own_agent(uint32_t ip, uint16_t port) const override;

  // ---- verifier_owner. Those marked so in fileverifier.h may delete this.
  bool verifier_may_read() const override { return task_st == task_running; }
  const std::string& verifier_store_path() const override { return store; }
  void on_verify_read_failed(bool later) override;
  void on_file_verified(uint8_t bad_supplier) override;
  void on_file_refuted(const std::string& sha1_hex) override;
  void unclaim_block(uint32_t index) override;
  void fetch_again(uint8_t supplier, int32_t blocks) override;
  void give_up() override;
  void release_hashed(file_block_buffer* buffer) override { server.release_hashed(buffer); }
  void on_hash_backlog_drained() override;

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
  void change2_tick();  // may delete this
  // Deletes this, unless keep_listed: the task then stays in the table,
  // stopped, and reports its error until it is stopped or started again.
  void do_stop(bool keep_listed = false);
  void refuse_foreign_store();  // ends the task and keeps it listed
  void close_storage();
  bool sync_storage();
  void flush_unsaved(int64_t now);

  // Blocks.
  bool write_backlog_full() const { return writes_in_flight >= max_writes_in_flight; }
  int ask_scheduler(peer* source, const uint8_t* map, int max, sched_pick* picks);
  void make_way_for_streams();
  void drop_blamed_and_stalled();
  // A verified block goes to the store file. May end the task a turn later.
  void store_block(peer* source, file_block* block);

  uint8_t id[20];
  char id_hex[41];
  std::string given_id_hex;
  int64_t size;
  // downloading and finished live beside task_st; taskstate.h says how.
  bool downloading = false;
  aes_key key;
  uint32_t period_up = 0;
  uint32_t period_down = 0;
  int64_t last_speed_update = 0;
  task_host* owner_service;
  tracker_client tracker_cl;
  task_state task_st = task_stopped;
  std::string store;
  std::string mask_file_path;
  file_storage* storage = nullptr;

  mask_image mask;
  // The rooms; the server is first, the claims keep buffers in its table.
  block_server server;
  block_claims claims;
  source_roster roster;
  file_verifier verifier;

  task_error err_code = err_none;
  int32_t writes_in_flight = 0;
  int32_t dspeed = 0;
  int32_t uspeed = 0;
  bool finished = false;
  bool in_tick = false;
};
