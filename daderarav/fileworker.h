// One download task: one file, identified by the SHA-1 of its link, with a
// known size. It owns its storage, its tracker client, its sources and their
// peer records, the blocks being downloaded, the block buffers being served
// and the stream connections reading the file. It decides which block goes
// to which source, verifies and stores finished blocks, measures speeds and
// reports its status as JSON. The worker service owns the task through its
// task table; a task that has stopped asks the service to remove it, which
// deletes it. Everything runs on the service's loop thread.
#pragma once

#include <cstdint>
#include <string>

#include "common/aes.h"
#include "common/eventlooper.h"
#include "common/linklist.h"
#include "daderarav/fileblock.h"
#include "daderarav/filestorage.h"
#include "daderarav/trackerclient.h"

class file_worker;
class http_conn;
class peer;
class stream_conn;
class vrm_packet;
class vrmworker;

enum task_state : int32_t {
  task_stopped = 0,
  task_tick = 1,
  task_opening_files = 2,
  task_wait_info = 3,
  task_creating_files = 4,
  task_running = 5,
  task_stopping = 6,
};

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
};

const uint8_t peer_type_http = 1;
const int max_http_sources = 3;
const int max_peer_fails = 10;
const int64_t peer_retry_step_ms = 500;
// Verified blocks waiting for the disk are held in memory; past this many the
// sources pause, so a disk slower than the network does not fill the memory.
const int32_t max_writes_in_flight = 32;

// One known source.
struct peer_info {
  peer_info() {
    table_node.item = this;
    list_node_.item = this;
  }
  uint32_t ip = 0;  // network order, as received
  uint16_t port = 0;
  uint8_t type = 0;  // 1: HTTP source; otherwise a peer's nat type
  uint16_t second_port = 0;
  peer* source = nullptr;
  list_node table_node;
  list_node list_node_;  // on the free or the active list
  int64_t retry_at = 0;
  int32_t fails = 0;
};

// A download source of a task (HTTP source or peer). The task creates it,
// calls start(), and deletes it through remove_peer, which calls stop() first.
class peer {
 public:
  peer(file_worker* task, peer_info* record) : info(record), worker(task) { link.item = this; }
  peer(const peer&) = delete;
  peer& operator=(const peer&) = delete;
  virtual ~peer() = default;
  virtual bool start() = 0;
  virtual void stop() = 0;         // cancel all work and give blocks back
  virtual void stop_source() = 0;  // the task no longer downloads
  virtual void on_tick(int64_t /*now*/) {}
  // The task can take data again (its write backlog drained).
  virtual void on_resume() {}

  list_node link;
  peer_info* info;
  file_worker* worker;
  int32_t dspeed = 0;
  int32_t uspeed = 0;
  uint32_t period_down = 0;
  uint32_t period_up = 0;
  uint64_t dbytes = 0;
  uint64_t ubytes = 0;
  // Counted in the task's HTTP source count; fixed at creation, because a
  // tracker reply may rewrite the record's type while the source runs.
  bool counts_as_http = false;
};

class file_worker : public service_base,
                    public file_storage_event,
                    public file_storage_owner,
                    public tracker_owner {
 public:
  // id: the 20 raw bytes; given_id: the 40 characters as the link carried them.
  file_worker(vrmworker* service, const uint8_t* id, const std::string& given_id, int64_t size);
  ~file_worker() override;

  void start(const std::string& store_path, const std::string& mask_path, bool download);
  void pause();
  void stop();
  void stop_now();  // service shutdown: no final flush

  void write_stat(std::string& text);
  void write_file_stat(std::string& text);
  void deal_query_file(http_conn* conn);
  void deal_query_peer(http_conn* conn);
  void deal_stream_request(http_conn* conn);
  int32_t public_state_now() const;

  // tracker_owner
  void deal_file_and_peer_info(vrm_packet* reply, bool has_size) override;
  const uint8_t* file_id() const override { return id; }
  const char* id_text() const override { return id_hex; }

  // For sources and consumers.
  bool get_http_blocks(file_block** blocks, int* count_out, int max);
  file_block* get_peer_block(const uint8_t* peer_bitmap);
  void return_blocks(file_block** blocks, int n);
  void return_block(file_block* block);
  void on_block_finished(file_block* block);
  void remove_peer(peer* source);
  file_block_buffer* get_block_buffer(uint32_t index, file_blockbuf_ref* ref);
  void release_block_buffer(file_block_buffer* buffer, file_blockbuf_ref* ref);
  void remove_stream(stream_conn* stream);
  void add_download(uint32_t bytes) { period_down += bytes; }
  bool write_backlog_full() const { return writes_in_flight >= max_writes_in_flight; }
  void add_upload_bytes(uint32_t bytes) { period_up += bytes; }

  vrmworker* service() const { return owner_service; }
  tracker_client& tracker() { return tracker_cl; }
  const aes_key& content_key() const { return key; }
  const uint8_t* done_bitmap() const { return mask != nullptr ? mask + mask_header_size : nullptr; }
  int32_t bitmap_len() const { return layout.bitmap_len; }
  int32_t block_count() const { return layout.n_blocks; }
  bool is_downloading() const { return downloading; }
  int32_t state() const { return task_st; }
  int64_t finished_size() const;
  const std::string& given_id_text() const { return given_id_hex; }

  int64_t file_size() const { return size; }

  // file_storage_owner
  const char* storage_id_text() const override { return id_hex; }
  int64_t storage_file_size() const override { return size; }
  const std::string& storage_store_path() const override { return store; }
  const std::string& storage_mask_path() const override { return mask_file_path; }
  uint8_t* storage_mask_image() override { return mask; }
  int32_t storage_mask_image_size() const override { return layout.image_size; }
  void clear_mask_image() override { clear_mask(); }
  uv_loop_t* storage_loop() const override { return timer_loop; }

  // file_storage_event
  void on_filestorage_open(bool ok) override;
  void on_filestorage_create(bool ok) override;
  void on_filestorage_readed(file_block_buffer* buffer, int64_t offset, int64_t result) override;
  void on_filestorage_writed(file_block_buffer* buffer, int64_t offset, int64_t result) override;
  void on_filestorage_synced(bool ok) override;

  void on_timer(unsigned id) override;
  void on_event(_looper_msg* msg) override;

  list_node task_link;  // in the service's task table

 private:
  void alloc_mask();
  void clear_mask();
  void free_mask();
  void open_storage();
  void start_tracker();
  void connect_peers();
  void wake_streams();
  void change2_tick();
  void do_stop();
  void close_storage();
  bool sync_storage();
  void update_speeds();

  file_block* take_block(uint32_t index);
  file_block* find_block(uint32_t index);
  file_block_buffer* find_buffer(uint32_t index);
  void drop_pending_blocks();
  void delete_free_entries();
  void read_block(file_block_buffer* buffer);
  void try_free_buffer(file_block_buffer* buffer);
  peer_info* find_peer_info(uint32_t ip, uint16_t port);
  bool is_requested(uint32_t index) const;
  void set_requested(uint32_t index, bool on);
  bool is_done(uint32_t index) const;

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
  int32_t task_st = task_stopped;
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
  hash_list<file_block_buffer> buffer_table{1024};

  int32_t err_code = err_none;
  int32_t writes_in_flight = 0;
  linklist<stream_conn> streams;
  int32_t dspeed = 0;
  int32_t uspeed = 0;
  bool finished = false;
  bool in_tick = false;
};
