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
#include "daderarav/streamconn.h"
#include "daderarav/vrmworker.h"
#include "protocol/vrmpacket.h"

namespace {

const unsigned timer_task_tick = 1;
// Work deferred to a later turn, so that it never runs with a source's or a
// stream's callback on the stack (both may end in deleting the task).
const uint16_t task_msg_resume_sources = 2001;
const uint16_t task_msg_stop = 2002;
const uint16_t task_msg_tick = 2003;
const int32_t task_tick_ms = 100;
const int64_t speed_period_ms = 1000;
const int stat_text_size = 1000;
const int query_body_size = 512;
const int query_object_size = 400;

uint32_t speed_of(uint32_t bytes, int64_t elapsed) {
  return static_cast<uint32_t>(static_cast<uint64_t>(bytes) * 1000 / static_cast<uint64_t>(elapsed));
}

}  // namespace

file_worker::file_worker(vrmworker* service, const uint8_t* file_id_bytes,
                         const std::string& given_id, int64_t file_bytes)
    : service_base(service),
      given_id_hex(given_id),
      size(file_bytes),
      owner_service(service),
      tracker_cl(service, this) {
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
// Mask image.

void file_worker::alloc_mask() {
  if (mask != nullptr) return;
  layout = layout_for(size);
  mask = new uint8_t[layout.image_size];
  requested = new uint8_t[layout.bitmap_len];
  clear_mask();
}

void file_worker::clear_mask() {
  finished = false;  // the files are new: nothing is stored yet
  if (mask == nullptr) return;
  init_mask_image(mask, size);
  // The requested bitmap carries the same preset tail bits as the done one.
  memcpy(requested, mask_bitmap(mask), static_cast<size_t>(layout.bitmap_len));
}

void file_worker::free_mask() {
  delete[] mask;
  delete[] requested;
  mask = nullptr;
  requested = nullptr;
}

int64_t file_worker::finished_size() const {
  return mask != nullptr ? mask_finished_size(mask) : 0;
}

bool file_worker::is_done(uint32_t index) const {
  return mask != nullptr && index < static_cast<uint32_t>(layout.n_blocks) &&
         bitmap_test(mask_bitmap(mask), index);
}

bool file_worker::is_requested(uint32_t index) const {
  return (requested[index / 8] & (1u << (index % 8))) != 0;
}

void file_worker::set_requested(uint32_t index, bool on) {
  if (on) {
    requested[index / 8] |= static_cast<uint8_t>(1u << (index % 8));
  } else {
    requested[index / 8] &= static_cast<uint8_t>(~(1u << (index % 8)));
  }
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
    task_st = task_tick;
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
      if (storage != nullptr && (storage->has_unsynced() || storage->syncing)) {
        task_st = task_stopping;
        if (!storage->sync()) do_stop();
        return;
      }
      break;
    default:
      break;
  }
  task_st = task_stopping;
  do_stop();
}

void file_worker::stop_now() {
  if (task_st == task_stopped) {
    owner_service->remove_task(this);
    return;
  }
  task_st = task_stopping;
  do_stop();
}

void file_worker::open_storage() {
  task_st = task_opening_files;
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
      stop();
      return;
    }
    clear_mask();
    task_st = task_wait_info;
    start_tracker();
    return;
  }
  finished = finished_size() >= size;
  if (finished) downloading = false;
  LOG_DEBUG << "open ok:" << id_hex << end;
  task_st = task_running;
  memcpy(requested, mask_bitmap(mask), static_cast<size_t>(layout.bitmap_len));
  start_tracker();
  if (!downloading) {
    // Readers that opened the files take their buffers before the task
    // considers going idle again; otherwise it would close them at once.
    wake_streams();
    change2_tick();
  } else {
    connect_peers();
  }
}

void file_worker::wake_streams() {
  streams.begin();
  while (stream_conn* stream = streams.next()) stream->wake();
}

void file_worker::on_filestorage_create(bool ok) {
  if (!ok) {
    err_code = err_create;
    LOG_ERROR << "create file err:" << id_hex << "@" << store << end;
    stop();
    return;
  }
  clear_mask();
  task_st = task_running;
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
  if (result != static_cast<int64_t>(buffer->length)) {
    buffer->state = file_block_buffer::idle;  // no transfer holds it any more
    err_code = err_read;
    LOG_WARN << "read file error" << end;
    stop();
    return;
  }
  memcpy(buffer->digest, mask_digest(mask, layout, buffer->index), block_digest_size);
  buffer->state = file_block_buffer::ready;
  buffer->notify_waiters();
  try_free_buffer(buffer);
}

void file_worker::on_filestorage_writed(file_block_buffer* buffer, int64_t /*offset*/,
                                        int64_t result) {
  // Sources paused on the backlog resume in a later turn, when no storage
  // callback is on the stack.
  if (writes_in_flight-- == max_writes_in_flight) post(task_msg_resume_sources);
  if (result != static_cast<int64_t>(buffer->length)) {
    buffer->state = file_block_buffer::ready;  // no transfer holds it any more
    err_code = err_write;
    LOG_WARN << "write file error" << end;
    stop();
    return;
  }
  buffer->state = file_block_buffer::ready;
  if (storage->is_complete()) sync_storage();
  try_free_buffer(buffer);
}

void file_worker::on_filestorage_synced(bool ok) {
  if (!ok) {
    LOG_WARN << "sync error" << end;
    err_code = err_flush;
    do_stop();
    return;
  }
  if (task_st == task_stopping) {
    if (!storage->has_unsynced()) {
      do_stop();
    } else if (!storage->sync()) {
      LOG_WARN << "sync error" << end;
      err_code = err_flush;
      do_stop();
    }
    return;
  }
  if (!downloading) {
    change2_tick();
    return;
  }
  if (!storage->is_complete()) return;
  if (!storage->has_unsynced()) {
    LOG_INFO << "download finished:" << id_hex << end;
    finished = true;
    downloading = false;
    tracker_cl.set_downloading(false);
    change2_tick();
    return;
  }
  if (!storage->sync()) {
    LOG_WARN << "sync error" << end;
    err_code = err_flush;
    do_stop();
  }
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
  peer_record record;
  while (reply->remaining() >= peer_record::wire_size && record.read(reply)) {
    peer_info* info = find_peer_info(record.ip, record.port);
    if (info == nullptr) {
      LOG_DEBUG << "new peer:" << ip_ntoa(&record.ip) << ":" << record.port
                << " t:" << static_cast<int32_t>(record.nat_type) << end;
      info = new peer_info;
      info->ip = record.ip;
      info->port = record.port;
      peer_table.insert(record.port, &info->table_node);
      free_peers.add_head(&info->list_node_);
    }
    info->type = record.nat_type;
    info->second_port = record.second_port;
  }
  if (task_st == task_wait_info) {
    task_st = task_creating_files;
    storage->create();
    return;
  }
  connect_peers();
}

peer_info* file_worker::find_peer_info(uint32_t ip, uint16_t port) {
  return peer_table.find(port, [ip, port](peer_info* p) { return p->ip == ip && p->port == port; });
}

void file_worker::connect_peers() {
  if (!downloading || finished || task_st != task_running) return;
  int64_t now = now_ms();
  free_peers.begin();
  while (peer_info* info = free_peers.next()) {
    if (info->retry_at > now) continue;
    // Peers reached over UDP are not served by this build; they wait in the
    // free list for a build that speaks to them.
    if (info->type != peer_type_http) continue;
    if (srcpeer >= max_http_sources) continue;
    ++srcpeer;
    peer* source = new http_peer(this, info);
    free_peers.remove(&info->list_node_);
    active_peers.add_tail(&info->list_node_);
    info->source = source;
    if (!source->start()) remove_peer(source);
  }
}

void file_worker::remove_peer(peer* source) {
  peer_info* info = source->info;
  active_peers.remove(&info->list_node_);
  info->source = nullptr;
  if (source->counts_as_http) --srcpeer;
  source->stop();
  delete source;
  ++info->fails;
  if (info->fails < max_peer_fails && downloading) {
    info->retry_at = now_ms() + info->fails * peer_retry_step_ms;
    free_peers.add_tail(&info->list_node_);
    return;
  }
  peer_table.remove(info->port, &info->table_node);
  delete info;
  if (!downloading && task_st != task_stopping) post(task_msg_tick);
}

void file_worker::delete_free_entries() {
  while (peer_info* info = free_peers.pop_head()) {
    peer_table.remove(info->port, &info->table_node);
    delete info;
  }
}

// ---------------------------------------------------------------------------
// Blocks.

file_block* file_worker::find_block(uint32_t index) {
  return block_table.find(index, [index](file_block* b) { return b->index == index; });
}

file_block_buffer* file_worker::find_buffer(uint32_t index) {
  return buffer_table.find(index, [index](file_block_buffer* b) { return b->index == index; });
}

file_block* file_worker::take_block(uint32_t index) {
  file_block* block = find_block(index);
  if (block != nullptr) {
    block_table.remove(index, &block->table_node);
    pending.remove(&block->pending_node);
    return block;
  }
  block = new file_block;
  block->index = index;
  block->start = static_cast<int64_t>(index) * block_size;
  block->alloc_buffer();
  block->buffer->set_length(block_length(size, index));
  block->buffer->state = file_block_buffer::downloading;
  block->reset_mask();
  buffer_table.insert(index, &block->buffer->node);
  return block;
}

void file_worker::return_block(file_block* block) {
  block_table.insert(block->index, &block->table_node);
  list_node* pos = pending.head_node();
  while (pos != nullptr && static_cast<file_block*>(pos->item)->index < block->index) pos = pos->next;
  pending.insert_before(pos, &block->pending_node);
}

void file_worker::return_blocks(file_block** blocks, int n) {
  for (int i = 0; i < n; ++i) {
    if (blocks[i] != nullptr) return_block(blocks[i]);
  }
}

bool file_worker::get_http_blocks(file_block** blocks, int* count_out, int max) {
  *count_out = 0;
  if (task_st != task_running || max <= 0) return false;
  file_block* first = pending.first();
  if (first != nullptr) {
    uint32_t index = first->index;
    blocks[(*count_out)++] = take_block(index);
    // Continue only inside the aligned group of four the first block is in.
    while (*count_out < max && index % 4 != 3) {
      file_block* next = pending.first();
      if (next == nullptr || next->index != index + 1) break;
      index = next->index;
      blocks[(*count_out)++] = take_block(index);
    }
    return true;
  }
  int32_t n = layout.n_blocks;
  int32_t start = -1;
  for (int32_t byte = 0; byte < layout.bitmap_len && start < 0; ++byte) {
    int bit = lowest_clear_bit[requested[byte]];
    if (bit >= 0) start = byte * 8 + bit;
  }
  if (start < 0 || start >= n) return false;
  for (int32_t index = start; index < n && *count_out < max; ++index) {
    if (is_requested(static_cast<uint32_t>(index))) break;
    set_requested(static_cast<uint32_t>(index), true);
    blocks[(*count_out)++] = take_block(static_cast<uint32_t>(index));
  }
  return *count_out > 0;
}

file_block* file_worker::get_peer_block(const uint8_t* peer_bitmap) {
  if (task_st != task_running || peer_bitmap == nullptr) return nullptr;
  pending.begin();
  while (file_block* block = pending.next()) {
    if ((peer_bitmap[block->index / 8] & (1u << (block->index % 8))) != 0) {
      return take_block(block->index);
    }
  }
  for (int32_t byte = 0; byte < layout.bitmap_len; ++byte) {
    uint8_t wanted = static_cast<uint8_t>(peer_bitmap[byte] & ~requested[byte]);
    int bit = lowest_set_bit[wanted];
    if (bit < 0) continue;
    uint32_t index = static_cast<uint32_t>(byte * 8 + bit);
    if (index >= static_cast<uint32_t>(layout.n_blocks)) return nullptr;
    set_requested(index, true);
    return take_block(index);
  }
  return nullptr;
}

void file_worker::on_block_finished(file_block* block) {
  file_block_buffer* buffer = block->buffer;
  uint8_t digest[16];
  block_digest(buffer, id_hex, digest);
  if (memcmp(digest, buffer->digest, sizeof digest) != 0) {
    LOG_WARN << "bad block checksum" << end;
    block->reset_mask();
    return_block(block);
    return;
  }
  unscramble_block(buffer, &key);
  uint32_t index = block->index;
  if (!is_done(index)) {
    bitmap_set(mask_bitmap(mask), index);
    set_mask_finished_size(mask, finished_size() + buffer->length);
  }
  delete block;
  memcpy(mask_digest(mask, layout, index), buffer->digest, block_digest_size);
  buffer->state = file_block_buffer::writing;
  ++writes_in_flight;
  if (!storage->write_buffer(buffer)) {
    --writes_in_flight;
    buffer->state = file_block_buffer::ready;
    err_code = err_write;
    LOG_WARN << "write file error" << end;
    post(task_msg_stop);  // a source's callback is on the stack
    return;
  }
  buffer->notify_waiters();
  wake_streams();  // a reader waiting for this block need not wait for its tick
}

// ---------------------------------------------------------------------------
// Serving.

file_block_buffer* file_worker::get_block_buffer(uint32_t index, file_blockbuf_ref* ref) {
  // The done bitmap's preset tail bits would make a block past the end look
  // done; such an index is refused.
  if (mask == nullptr || index >= static_cast<uint32_t>(layout.n_blocks)) return nullptr;
  if (task_st == task_tick) {
    open_storage();
    return nullptr;
  }
  if (task_st != task_running || !is_done(index)) return nullptr;
  file_block_buffer* buffer = find_buffer(index);
  if (buffer == nullptr) {
    buffer = new file_block_buffer;
    buffer->index = index;
    buffer->set_length(block_length(size, index));
    buffer_table.insert(index, &buffer->node);
    read_block(buffer);
  }
  buffer->waiters.add_tail(&ref->node);
  return buffer;
}

void file_worker::read_block(file_block_buffer* buffer) {
  if (buffer->state != file_block_buffer::idle) {
    LOG_WARN << "bad block buffer state" << end;
    return;
  }
  buffer->state = file_block_buffer::reading;
  if (!storage->read_buffer(buffer)) {
    buffer->state = file_block_buffer::idle;
    err_code = err_read;
    LOG_WARN << "read file error" << end;
    post(task_msg_stop);  // a consumer's call is on the stack
  }
}

void file_worker::release_block_buffer(file_block_buffer* buffer, file_blockbuf_ref* ref) {
  buffer->waiters.remove(&ref->node);
  try_free_buffer(buffer);
}

void file_worker::try_free_buffer(file_block_buffer* buffer) {
  if (buffer->waiters.count() > 0) return;
  if (buffer->state == file_block_buffer::reading ||
      buffer->state == file_block_buffer::downloading ||
      buffer->state == file_block_buffer::writing) {
    return;
  }
  buffer_table.remove(buffer->index, &buffer->node);
  delete buffer;
  if (!downloading) post(task_msg_tick);
}

void file_worker::remove_stream(stream_conn* stream) {
  streams.remove(&stream->worker_link);
  delete stream;
  // The files stayed open for the reader; an idle task may close them now.
  if (!downloading && streams.count() == 0) post(task_msg_tick);
}

// ---------------------------------------------------------------------------
// Going idle and ending.

void file_worker::drop_pending_blocks() {
  while (file_block* block = pending.pop_head()) {
    block_table.remove(block->index, &block->table_node);
    set_requested(block->index, false);
    file_block_buffer* buffer = block->buffer;
    delete block;
    if (buffer->state == file_block_buffer::downloading) buffer->state = file_block_buffer::idle;
    if (buffer->waiters.count() == 0) {
      buffer_table.remove(buffer->index, &buffer->node);
      delete buffer;
    }
  }
}

void file_worker::change2_tick() {
  if (in_tick) return;
  LOG_DEBUG << "state:" << task_st << end;
  if (downloading || task_st == task_stopping || task_st == task_tick) return;
  in_tick = true;
  tracker_cl.set_downloading(false);
  active_peers.begin();
  while (peer_info* info = active_peers.next()) info->source->stop_source();
  drop_pending_blocks();
  delete_free_entries();
  if (task_st == task_wait_info || task_st == task_running) {
    bool more = false;
    if (storage != nullptr && storage->syncing) {
      more = true;
    } else if (storage != nullptr && storage->has_unsynced()) {
      more = true;
      if (!storage->sync()) {
        err_code = err_flush;
        in_tick = false;
        stop();
        return;
      }
    } else if (buffer_table.count() > 0 || active_peers.count() > 0 || streams.count() > 0) {
      // Readers keep the files open rather than reopen them for every block.
      more = true;
    }
    if (!more) {
      close_storage();
      task_st = task_tick;
      LOG_DEBUG << "change 2 tick state" << end;
    }
  }
  in_tick = false;
}

void file_worker::do_stop() {
  LOG_DEBUG << "do stop" << end;
  // Also when a failed flush ends a running task: nothing below may start
  // new work (change2_tick, syncs) while the task is torn down.
  task_st = task_stopping;
  tracker_cl.stop();
  while (stream_conn* stream = streams.first()) stream->abort();
  while (peer_info* info = active_peers.first()) remove_peer(info->source);
  delete_free_entries();
  close_storage();
  while (file_block* block = pending.pop_head()) {
    block_table.remove(block->index, &block->table_node);
    delete block;
  }
  buffer_table.begin();
  while (file_block_buffer* buffer = buffer_table.next()) {
    buffer_table.remove(buffer->index, &buffer->node);
    buffer->waiters.clear();
    // A transfer still in flight owns its buffer now (the storage closed).
    if (buffer->state == file_block_buffer::reading ||
        buffer->state == file_block_buffer::writing) {
      continue;
    }
    delete buffer;
  }
  kill_timer(timer_task_tick);
  free_mask();
  size = 0;
  task_st = task_stopped;
  owner_service->remove_task(this);
}

void file_worker::on_event(_looper_msg* msg) {
  switch (msg->type) {
    case task_msg_resume_sources:
      active_peers.begin();
      while (peer_info* info = active_peers.next()) info->source->on_resume();
      break;
    case task_msg_stop:
      stop();
      break;
    case task_msg_tick:
      if (!downloading) change2_tick();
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
  active_peers.begin();
  while (peer_info* info = active_peers.next()) {
    peer* source = info->source;
    if (update) {
      source->dspeed = static_cast<int32_t>(speed_of(source->period_down, elapsed));
      source->uspeed = static_cast<int32_t>(speed_of(source->period_up, elapsed));
      source->period_down = 0;
      source->period_up = 0;
    }
  }
  // on_tick may remove the source; the iteration tolerates removing the
  // element it just returned.
  active_peers.begin();
  while (peer_info* info = active_peers.next()) info->source->on_tick(now);
  // Sources that failed are retried once their delay ran out, not only when
  // the tracker speaks next.
  if (free_peers.count() > 0) connect_peers();
  if (update) {
    dspeed = static_cast<int32_t>(speed_of(period_down, elapsed));
    uspeed = static_cast<int32_t>(speed_of(period_up, elapsed));
    period_down = 0;
    period_up = 0;
    last_speed_update = now;
  }
}

// ---------------------------------------------------------------------------
// Reports.

int32_t file_worker::public_state_now() const {
  switch (task_st) {
    case task_stopped:
      return err_code != err_none ? public_error : public_idle;
    case task_tick:
      return finished ? public_finished : public_idle;
    case task_stopping:
      return public_stopping;
    default:
      if (finished) return public_finished;
      return downloading ? public_downloading : public_idle;
  }
}

void file_worker::write_stat(std::string& text) {
  char line[stat_text_size];
  snprintf(line, sizeof line,
           "{\"id\":\"%s\", \"state\":%d, \"downSpeed\":%d, \"upSpeed\":%d, \"fileSize\":%" PRId64
           ",\"finishedSize\":%" PRId64 ",\"errCode\": %d}",
           id_hex, public_state_now(), dspeed, uspeed, size, finished_size(), err_code);
  text += line;
}

void file_worker::write_file_stat(std::string& text) {
  char line[stat_text_size];
  snprintf(line, sizeof line,
           "{\"state\":%d, \"dspeed\":%d, \"uspeed\":%d, \"file_size\":%" PRId64
           ",\"finished_size\":%" PRId64 ",\"err_code\": %d}",
           public_state_now(), dspeed, uspeed, size, finished_size(), err_code);
  text += line;
}

void file_worker::deal_query_file(http_conn* conn) {
  std::string object;
  write_file_stat(object);
  if (object.size() > static_cast<size_t>(query_object_size)) object.resize(query_object_size);
  std::string body = wrap_callback(conn, object);
  if (body.size() >= static_cast<size_t>(query_body_size)) body.resize(query_body_size - 1);
  answer_body(conn, body);
}

void file_worker::deal_query_peer(http_conn* conn) {
  LOG_DEBUG << "=========" << end;
  std::string json = "{\"state\":" + std::to_string(task_st) + ",\"dspeed\":" +
                     std::to_string(dspeed) + ",\"uspeed\":" + std::to_string(uspeed) +
                     ",\"srcpeer\":" + std::to_string(srcpeer) + ",\"peers\":[";
  bool first = true;
  for (list_node* n = active_peers.head_node(); n != nullptr; n = n->next) {
    peer_info* info = static_cast<peer_info*>(n->item);
    peer* source = info->source;
    if (!first) json += ",";
    first = false;
    json += std::string("{\"addr\":\"") + ip_ntoa(&info->ip) + ":" + std::to_string(info->port) +
            "\",\"ptype\":" + std::to_string(info->type) + ",\"dspeed\":" +
            std::to_string(source->dspeed) + ",\"dbytes\":" + std::to_string(source->dbytes) +
            ",\"uspeed\":" + std::to_string(source->uspeed) + ",\"ubytes\":" +
            std::to_string(source->ubytes) + "}";
  }
  json += "],\"freepeers\":[";
  first = true;
  for (list_node* n = free_peers.head_node(); n != nullptr; n = n->next) {
    peer_info* info = static_cast<peer_info*>(n->item);
    if (!first) json += ",";
    first = false;
    json += std::string("{\"addr\":\"") + ip_ntoa(&info->ip) + ":" + std::to_string(info->port) +
            "\",\"ptype\":" + std::to_string(info->type) + "}";
  }
  json += "]}";
  std::string body = wrap_callback(conn, json);
  LOG_DEBUG << body << end;
  answer_body(conn, body);
}

void file_worker::deal_stream_request(http_conn* conn) {
  if (task_st == task_stopping) {
    answer_empty(conn, 502);
    return;
  }
  int64_t start = 0, len = 0;
  if (!conn->get_range(&start, &len)) {
    start = 0;
    len = 0;
  }
  // start + length may not exceed the file; written so that a range near
  // the 64-bit limit cannot wrap past the check. An open range that starts
  // at the file's end holds no byte: it has no last byte to announce.
  if (start < 0 || len < 0 || start >= size || len > size - start) {
    answer_empty(conn, 400);
    return;
  }
  stream_conn* stream = new stream_conn(this, conn, static_cast<uint64_t>(start),
                                        static_cast<uint64_t>(len));
  streams.add_tail(&stream->worker_link);
  stream->start();
}
