#include "daderarav/fileworker.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/httpconn.h"
#include "common/logger.h"
#include "common/netutil.h"
#include "common/platform.h"
#include "common/textutil.h"
#include "daderarav/httppeer.h"
#include "daderarav/replies.h"
#include "daderarav/vrmpeer.h"
#include "daderarav/budget.h"
#include "protocol/vrmpacket.h"

namespace {

const unsigned timer_task_tick = 1;
// Work deferred to a later turn, so that it never runs with a source's or a
// stream's callback on the stack (both may end in deleting the task).
const uint16_t task_msg_resume_sources = 2001;
const uint16_t task_msg_stop = 2002;
const uint16_t task_msg_tick = 2003;
const uint16_t task_msg_reclaim = 2004;
const int32_t task_tick_ms = 100;
const int64_t speed_period_ms = 1000;

}  // namespace

file_worker::file_worker(task_host* service, const uint8_t* file_id_bytes,
                         const std::string& given_id, int64_t file_bytes)
    : service_base(service->host_looper()),
      given_id_hex(given_id),
      size(file_bytes),
      owner_service(service),
      tracker_cl(service->tracker_client_host(), this),
      server(this, timer_loop, file_bytes),
      claims(server.table(), &roster, file_bytes),
      roster(this),
      verifier(this, &roster, timer_loop, file_bytes, id_hex) {
  task_link.item = this;
  tracker_cl.owner_task = this;
  memcpy(id, file_id_bytes, sizeof id);
  bytes_to_hex(id, sizeof id, id_hex);
  memset(&key, 0, sizeof key);
}

file_worker::~file_worker() {
  // do_stop released everything; this covers a task destroyed without it.
  close_storage();
  free_mask();
}

// ---------------------------------------------------------------------------
// State changes.

void file_worker::set_state(task_state next) {
  if (!check_task_move(task_st, next, id_hex)) return;
  task_st = next;
}

void file_worker::end_with_error(task_error code) {
  err_code = code;
  LOG_WARN << error_text(code) << end;
  // A failed flush must not try another one on the way out.
  if (code == err_flush) {
    do_stop();
  } else {
    stop();
  }
}

void file_worker::end_with_error_later(task_error code) {
  err_code = code;
  LOG_WARN << error_text(code) << end;
  post(task_msg_stop);
}

// ---------------------------------------------------------------------------
// Mask image.

void file_worker::alloc_mask() {
  if (!mask.alloc(size)) return;
  claims.reset(mask.layout().n_blocks);
  clear_mask();
}

void file_worker::clear_mask() {
  finished = false;  // the files are new: nothing is stored yet
  if (!mask.exists()) return;
  roster.reset_blocks(mask.layout().n_blocks);
  verifier.reset(mask.layout().n_blocks);
  mask.init(size);
  // The requested bitmap carries the same preset tail bits as the done one.
  claims.request_done(mask.bitmap(), mask.layout().bitmap_len);
}

void file_worker::free_mask() {
  roster.reset_blocks(0);
  verifier.clear();
  claims.clear();
  mask.free();
}

// ---------------------------------------------------------------------------
// Commands.

void file_worker::start(const std::string& store_path, const std::string& mask_path, bool download) {
  if (task_st == task_stopping) {
    LOG_DEBUG << "is stopping" << end;
    return;
  }
  make_content_key(id_hex, &key);
  store = store_path;
  mask_file_path = mask_path;
  alloc_mask();
  downloading = download;
  if (download) {
    if (task_st == task_stopped) {
      err_code = err_none;
      open_storage();
    } else if (task_st == task_tick) {
      err_code = err_none;
      open_storage();
      tracker_cl.set_downloading(true);
    } else if (task_st == task_running) {
      tracker_cl.set_downloading(true);
      connect_peers();
    }
    return;
  }
  tracker_cl.set_downloading(false);
  if (task_st == task_stopped) {
    err_code = err_none;
    start_tracker();
    set_state(task_tick);
    // Open the files once to learn what they hold, so that a complete file
    // reports finished instead of idle; the task drops back to idle after.
    open_storage();
  } else if (task_st == task_running) {
    err_code = err_none;
    change2_tick();
  }
}

void file_worker::pause() {
  LOG_DEBUG << "pause:" << id_hex << end;
  if (task_st < task_opening_files || task_st > task_running) return;
  downloading = false;
  change2_tick();
}

void file_worker::stop() {
  LOG_DEBUG << "stop:" << id_hex << end;
  switch (task_st) {
    case task_stopped:
      owner_service->remove_task(this);
      return;
    case task_stopping:
      return;
    case task_running:
      if (storage != nullptr && (storage->has_unsynced() || storage->is_syncing())) {
        set_state(task_stopping);
        if (!storage->sync()) do_stop();
        return;
      }
      break;
    default:
      break;
  }
  set_state(task_stopping);
  do_stop();
}

void file_worker::stop_now() {
  if (task_st == task_stopped) {
    owner_service->remove_task(this);
    return;
  }
  set_state(task_stopping);
  do_stop();
}

void file_worker::open_storage() {
  set_state(task_opening_files);
  if (storage == nullptr) storage = new file_storage(this);
  storage->set_event(this);
  storage->open();
}

void file_worker::close_storage() {
  if (storage == nullptr) return;
  storage->close();
  delete storage;
  storage = nullptr;
}

bool file_worker::sync_storage() { return storage != nullptr && storage->sync(); }

void file_worker::start_tracker() {
  if (tracker_cl.is_active()) {
    tracker_cl.set_downloading(downloading);
    return;
  }
  std::string host, url;
  owner_service->tracker_settings(host, url);
  tracker_cl.configure(host, url);
  tracker_cl.start(downloading && !finished);
  set_timer(timer_task_tick, task_tick_ms, true);
}

// ---------------------------------------------------------------------------
// Storage results.

void file_worker::on_filestorage_open(bool ok) {
  if (!ok) {
    LOG_WARN << "open file error:" << id_hex << "@" << store << end;
    if (!downloading) {
      // Serving only: the files are missing or damaged, so there is nothing
      // to serve yet; the task stays, idle and known to the tracker, until a
      // download starts.
      clear_mask();
      close_storage();
      set_state(task_tick);
      return;
    }
    if (storage->store_without_mask()) {
      refuse_foreign_store();
      return;
    }
    clear_mask();
    set_state(task_wait_info);
    start_tracker();
    return;
  }
  finished = finished_size() >= size;
  if (finished) downloading = false;
  LOG_DEBUG << "open ok:" << id_hex << end;
  set_state(task_running);
  claims.request_done(mask.bitmap(), mask.layout().bitmap_len);
  verifier.load(mask.bitmap());
  start_tracker();
  if (!downloading) {
    // Readers that opened the files take their buffers before the task
    // considers going idle again; otherwise it would close them at once.
    server.wake_streams();
    change2_tick();
  } else {
    connect_peers();
  }
}

// The store path names a file with data and no mask file beside it: a file
// of the user's, not one a download made, and a create would cut it to the
// download's length and write over it. The task ends with the create error
// and stays listed, so that "stat" reports why.
void file_worker::refuse_foreign_store() {
  err_code = err_create;
  LOG_ERROR << "store file exists without a mask file:" << id_hex << "@" << store << end;
  LOG_ERROR << error_text(err_create) << id_hex << "@" << store << end;
  do_stop(true);
}

void file_worker::on_filestorage_create(bool ok) {
  if (!ok) {
    // The file layer may refuse inside create(), which a tracker reply
    // calls: the task ends a turn later, not under the tracker client.
    err_code = err_create;
    LOG_ERROR << error_text(err_create) << id_hex << "@" << store << end;
    post(task_msg_stop);
    return;
  }
  clear_mask();
  set_state(task_running);
  LOG_DEBUG << "create ok:" << id_hex << end;
  if (!downloading) {
    change2_tick();
    return;
  }
  sync_storage();  // writes the fresh mask file
  connect_peers();
}

void file_worker::on_filestorage_readed(file_block_buffer* buffer, int64_t /*offset*/,
                                        int64_t result) {
  bool ok = result == static_cast<int64_t>(buffer->length);
  server.on_read(buffer, ok, ok ? mask.digest(buffer->index) : nullptr);
  if (!ok) end_with_error(err_read);
}

void file_worker::on_filestorage_writed(file_block_buffer* buffer, int64_t /*offset*/,
                                        int64_t result) {
  // Sources paused on the backlog resume in a later turn, when no storage
  // callback is on the stack.
  if (writes_in_flight-- == max_writes_in_flight) post(task_msg_resume_sources);
  buffer->end_write();  // done or failed, no transfer holds it any more
  if (result != static_cast<int64_t>(buffer->length)) {
    end_with_error(err_write);
    return;
  }
  verifier.mark_stored(buffer->index, true);
  verifier.offer_buffer(buffer);  // hashed from memory, not read back, if it holds it
  if (storage->is_complete()) sync_storage();
  verifier.advance();
  server.try_free(buffer);
}

void file_worker::on_filestorage_synced(bool ok) {
  if (!ok) {
    end_with_error(err_flush);
    return;
  }
  if (task_st == task_stopping) {
    if (!storage->has_unsynced()) {
      do_stop();
    } else if (!storage->sync()) {
      end_with_error(err_flush);
    }
    return;
  }
  if (!downloading) {
    change2_tick();
    return;
  }
  if (!storage->is_complete()) return;
  if (!storage->has_unsynced()) {
    // Every block is stored and claimed; the file is finished only once its
    // SHA-1 is the link's.
    verifier.all_claimed();
    return;
  }
  if (!storage->sync()) end_with_error(err_flush);
}

// ---------------------------------------------------------------------------
// The whole-file check's results.

void file_worker::on_verify_read_failed(bool later) {
  if (later) {
    end_with_error_later(err_read);
  } else {
    end_with_error(err_read);
  }
}

void file_worker::on_hash_backlog_drained() {
  post(task_msg_resume_sources);  // a verifier call may be on the stack
}

void file_worker::on_file_verified(uint8_t bad_supplier) {
  if (bad_supplier != 0) {
    // It stays distrusted and is never started again for this task.
    LOG_WARN << "bad source:" << roster.origin_text(bad_supplier) << end;
    err_code = err_none;
  }
  LOG_INFO << "download finished:" << id_hex << end;
  finished = true;
  downloading = false;
  tracker_cl.set_downloading(false);
  change2_tick();
}

void file_worker::on_file_refuted(const std::string& sha1_hex) {
  err_code = err_file_check;
  LOG_ERROR << error_text(err_file_check) << id_hex << " sha1:" << sha1_hex
            << " sources:" << roster.supplier_list(verifier.block_origins()) << end;
}

void file_worker::fetch_again(uint8_t supplier, int32_t blocks) {
  LOG_WARN << "fetching again:" << id_hex << " blocks:" << blocks
           << " not from:" << roster.origin_text(supplier) << end;
  if (!sync_storage()) {
    end_with_error(err_flush);
    return;
  }
  connect_peers();
}

void file_worker::give_up() {
  downloading = false;
  tracker_cl.set_downloading(false);
  change2_tick();  // flushes the mask that no longer claims them, then idles
}

void file_worker::unclaim_block(uint32_t index) {
  int32_t length = block_length(size, index);
  if (!mask.unclaim(index, length)) return;
  claims.set_requested(index, false);
  verifier.forget_block(index);
  storage->unclaim_block(index, length);
}

// ---------------------------------------------------------------------------
// Tracker replies and sources.

void file_worker::deal_file_and_peer_info(vrm_packet* reply, bool has_size) {
  if (task_st == task_stopped || task_st == task_tick) return;
  if (has_size) {
    uint64_t reported = 0;
    if (!reply->read_u64(reported)) {
      LOG_WARN << "no file size" << end;
      return;
    }
    if (static_cast<int64_t>(reported) != size) {
      LOG_WARN << "bad file size:" << static_cast<int64_t>(reported) << " " << size << end;
      return;
    }
    LOG_DEBUG << "get file size:" << id_hex << " " << size << end;
  }
  roster.take_listing(reply, id_hex);
  if (task_st == task_wait_info) {
    set_state(task_creating_files);
    storage->create();
    return;
  }
  connect_peers();
}

void file_worker::connect_peers() {
  if (!downloading || finished || task_st != task_running) return;
  roster.connect();
}

peer* file_worker::roster_new_source(peer_info* info, bool http) {
  if (http) return new http_peer(this, info);
  return new vrm_peer(this, owner_service->peer_session_host(), info);
}

bool file_worker::roster_is_own_agent(uint32_t ip, uint16_t port) const {
  return owner_service->is_own_endpoint(ip, port);
}

void file_worker::roster_entry_forgotten() {
  if (task_st != task_stopping) post(task_msg_tick);
}

vrm_peer* file_worker::accept_peer(uint32_t ip, uint16_t port, uint8_t type) {
  if (task_st == task_stopped || task_st == task_stopping || !mask.exists()) return nullptr;
  peer_info* info = roster.accept(ip, port, type);
  if (info == nullptr) return nullptr;
  if (task_st == task_tick) open_storage();
  vrm_peer* source = new vrm_peer(this, owner_service->peer_session_host(), info);
  roster.activate(info, source);
  return source;
}

// ---------------------------------------------------------------------------
// What sources count and ask.

bool file_worker::may_receive() const {
  return owner_service->agent_budget().may_receive() && !write_backlog_full() &&
         !verifier.hash_backlog_full();
}

void file_worker::count_received(peer* source, uint32_t bytes) {
  source->progress_at = now_ms();  // not stalling: see drop_blamed_and_stalled
  source->period_down += bytes;
  source->dbytes += bytes;
  period_down += bytes;
  owner_service->agent_budget().count_received(bytes);
}

bool file_worker::may_send() const {
  return owner_service->agent_budget().may_send();
}

void file_worker::count_sent(peer* source, uint32_t bytes) {
  source->period_up += bytes;
  source->ubytes += bytes;
  period_up += bytes;
  owner_service->agent_budget().count_sent(bytes);
  owner_service->add_upload(static_cast<int32_t>(bytes));
}

// ---------------------------------------------------------------------------
// Blocks.

void file_worker::return_blocks(file_block** blocks, int n) {
  for (int i = 0; i < n; ++i) {
    if (blocks[i] != nullptr) return_block(blocks[i]);
  }
}

// What block choice sees of the task now, for an ask of `source`.
int file_worker::ask_scheduler(peer* source, const uint8_t* map, int max, sched_pick* picks) {
  choice_view view;
  view.done = mask.bitmap();
  view.receiving = may_receive();
  view.stream_blocks = server.stream_blocks();
  view.download_rate = dspeed;
  view.upload_rate = uspeed;
  return claims.ask(source, map, max, picks, view);
}

// Streams that read ahead of the download get their next blocks first.
void file_worker::make_way_for_streams() {
  if (server.stream_count() == 0 || !downloading || task_st != task_running || !mask.exists()) return;
  claims.make_way(server.stream_blocks(), mask.bitmap());
}

bool file_worker::get_http_blocks(peer* source, file_block** blocks, int* count_out, int max) {
  *count_out = 0;
  if (source != nullptr) source->found_nothing = true;
  if (task_st != task_running || max <= 0 || !mask.exists()) return false;
  sched_pick picks[http_run_blocks];
  int n = ask_scheduler(source, nullptr, max < http_run_blocks ? max : http_run_blocks, picks);
  for (int k = 0; k < n; ++k) blocks[(*count_out)++] = claims.claim(picks[k].index, source);
  if (*count_out == 0) return false;
  if (source != nullptr) source->found_nothing = false;
  return true;
}

file_block* file_worker::get_peer_block(peer* source, const uint8_t* peer_bitmap) {
  if (source != nullptr) source->found_nothing = true;
  if (task_st != task_running || peer_bitmap == nullptr || !mask.exists()) return nullptr;
  if (source == nullptr) return nullptr;
  sched_pick pick;
  if (ask_scheduler(source, peer_bitmap, 1, &pick) == 0) return nullptr;
  source->found_nothing = false;
  return claims.claim(pick.index, source);
}

void file_worker::on_block_finished(peer* source, file_block* block) {
  uint8_t digest[block_digest_size];
  block_digest(block->buffer, id_hex, digest);
  block->release_hold();
  if (memcmp(digest, block->buffer->digest, sizeof digest) == 0) {
    store_block(source, block);
    return;
  }
  // A source to blame leaves on the next turn: its callback is on the stack.
  if (roster.bad_block(source, block->index, block->mixed)) post(task_msg_reclaim);
  if (block->second_copy) {
    claims.drop_second_copy(block);  // the first copy goes on
    return;
  }
  block->start_over();
  return_block(block);
}

void file_worker::store_block(peer* source, file_block* block) {
  claims.keep(block);
  file_block_buffer* buffer = block->buffer;
  unscramble_block(buffer, &key);
  uint32_t index = block->index;
  roster.clear_avoid(index);
  if (source != nullptr) {
    source->info->proven = true;
    verifier.note_origin(index, roster.origin_of(source->info));
  }
  mask.mark_done(index, buffer->length, buffer->digest);
  delete block;
  buffer->begin_write();
  ++writes_in_flight;
  if (!storage->write_buffer(buffer)) {
    --writes_in_flight;
    buffer->end_write();
    end_with_error_later(err_write);  // a source's callback is on the stack
    return;
  }
  buffer->notify_waiters();
  server.wake_streams();  // a reader waiting for this block need not wait for its tick
}

// ---------------------------------------------------------------------------
// Serving.

bool file_worker::may_serve(uint32_t index) {
  // The done bitmap's preset tail bits would make a block past the end look
  // done; such an index is refused.
  if (!mask.exists() || index >= static_cast<uint32_t>(mask.layout().n_blocks)) return false;
  if (task_st == task_tick) {
    open_storage();
    return false;
  }
  return task_st == task_running && mask.is_done(index);
}

int32_t file_worker::store_file_for(uint32_t index) {
  if (task_st != task_running || storage == nullptr || !mask.is_done(index)) return -1;
  return storage->store_descriptor();
}

bool file_worker::read_stored(file_block_buffer* buffer) {
  if (storage->read_buffer(buffer)) return true;
  end_with_error_later(err_read);  // a consumer's call is on the stack
  return false;
}

void file_worker::on_readers_gone() {
  if (!downloading) post(task_msg_tick);
}

// ---------------------------------------------------------------------------
// Going idle and ending.

void file_worker::change2_tick() {
  if (in_tick) return;
  LOG_DEBUG << "state:" << task_st << end;
  if (downloading || task_st == task_stopping || task_st == task_tick) return;
  in_tick = true;
  tracker_cl.set_downloading(false);
  roster.stop_sources();
  claims.drop_pending();
  roster.delete_free_entries();
  if (task_st == task_wait_info || task_st == task_running) {
    bool more = false;
    // An idle task drops its partial hash; a later download hashes again.
    verifier.reset_hash();
    if (storage != nullptr && storage->is_syncing()) {
      more = true;
    } else if (storage != nullptr && storage->has_unsynced()) {
      more = true;
      if (!storage->sync()) {
        in_tick = false;
        end_with_error(err_flush);
        return;
      }
    } else if (server.buffer_count() > 0 || roster.active().count() > 0 ||
               server.stream_count() > 0) {
      // Readers keep the files open rather than reopen them for every block.
      more = true;
    }
    if (!more) {
      close_storage();
      set_state(task_tick);
      LOG_DEBUG << "change 2 tick state" << end;
    }
  }
  in_tick = false;
}

void file_worker::do_stop(bool keep_listed) {
  LOG_DEBUG << "do stop" << end;
  verifier.reset_hash();
  // Also when a failed flush ends a running task: nothing below may start
  // new work (change2_tick, syncs) while the task is torn down.
  set_state(task_stopping);
  tracker_cl.stop();
  server.abort_streams();
  roster.remove_all();
  roster.delete_free_entries();
  // The buffers leave the table before the files close: closing releases the
  // buffers of writes still queued at once, and the table must not hold them
  // then.
  server.drop_buffers();
  close_storage();
  claims.delete_pending();
  kill_timer(timer_task_tick);
  free_mask();
  if (keep_listed) {
    set_state(task_stopped);  // a later start opens the files again
    return;
  }
  size = 0;
  set_state(task_stopped);
  owner_service->remove_task(this);
}

// The time trigger of the flush: blocks written but not yet claimed by the
// mask file are claimed within unsaved_flush_ms even when no further write
// completes (the storage's own triggers run only on write completions).
void file_worker::flush_unsaved(int64_t now) {
  if (task_st != task_running || storage == nullptr || !storage->has_unsynced() ||
      storage->is_syncing()) {
    return;
  }
  if (now - storage->unsynced_since() < unsaved_flush_ms) return;
  if (!storage->sync()) LOG_ERROR << "sync start err:" << id_hex << end;
}

void file_worker::on_event(_looper_msg* msg) {
  switch (msg->type) {
    case task_msg_resume_sources:
      roster.resume_all();
      break;
    case task_msg_stop:
      stop();
      break;
    case task_msg_tick:
      if (!downloading) change2_tick();
      break;
    case task_msg_reclaim:
      drop_blamed_and_stalled();
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// Speeds.

void file_worker::on_timer(unsigned timer_id) {
  if (timer_id != timer_task_tick) return;
  int64_t now = now_ms();
  bool update = false;
  int64_t elapsed = 0;
  if (last_speed_update == 0) {
    last_speed_update = now;
  } else {
    elapsed = now - last_speed_update;
    update = elapsed >= speed_period_ms;
  }
  if (update) roster.update_speeds(elapsed);
  roster.tick(now);
  if (!may_receive()) roster.hold_stall_clocks(now);
  drop_blamed_and_stalled();
  make_way_for_streams();
  // Sources that failed are retried once their delay ran out, not only when
  // the tracker speaks next.
  if (roster.free_entries().count() > 0) connect_peers();
  flush_unsaved(now);
  if (update) {
    dspeed = static_cast<int32_t>(speed_of(period_down, elapsed));
    uspeed = static_cast<int32_t>(speed_of(period_up, elapsed));
    period_down = 0;
    period_up = 0;
    last_speed_update = now;
  }
}

void file_worker::drop_blamed_and_stalled() {
  if (task_st != task_running) return;
  bool end_game = downloading && !claims.has_unassigned() && may_receive();
  roster.drop_blamed_and_stalled(end_game, now_ms());
}

// ---------------------------------------------------------------------------
// Reports.

int32_t file_worker::public_state_now() const {
  switch (task_st) {
    case task_stopped:
      return err_code != err_none ? public_error : public_idle;
    case task_tick:
      // A file whose SHA-1 check failed idles in error until started again.
      if (err_code != err_none) return public_error;
      return finished ? public_finished : public_idle;
    case task_stopping:
      return public_stopping;
    default:
      if (finished) return public_finished;
      return downloading ? public_downloading : public_idle;
  }
}

task_status file_worker::status(bool with_sources) const {
  task_status st;
  st.state = public_state_now();
  st.task_state = task_st;
  st.dspeed = dspeed;
  st.uspeed = uspeed;
  st.file_size = size;
  st.finished_size = finished_size();
  st.err_code = err_code;
  st.srcpeer = roster.http_sources();
  if (!with_sources) return st;
  for (const list_node* n = roster.active().head_node(); n != nullptr; n = n->next) {
    const peer_info* info = static_cast<const peer_info*>(n->item);
    const peer* source = info->source;
    st.sources.push_back({info->ip, info->port, info->type, source->dspeed, source->uspeed,
                          source->dbytes, source->ubytes});
  }
  for (const list_node* n = roster.free_entries().head_node(); n != nullptr; n = n->next) {
    const peer_info* info = static_cast<const peer_info*>(n->item);
    source_status known;
    known.ip = info->ip;
    known.port = info->port;
    known.type = info->type;
    st.known.push_back(known);
  }
  return st;
}

void file_worker::deal_stream_request(http_conn* conn) {
  if (task_st == task_stopping) {
    answer_empty(conn, 502);
    return;
  }
  int64_t start = 0, len = 0;
  if (conn->get_range(size, &start, &len) == range_kind::beyond) {
    answer_empty(conn, 400);
    return;
  }
  server.open_stream(conn, static_cast<uint64_t>(start), static_cast<uint64_t>(len));
}
