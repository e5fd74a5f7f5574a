#include "daderarav/fileworker.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "common/httpconn.h"
#include "common/logger.h"
#include "common/netutil.h"
#include "common/platform.h"
#include "common/textutil.h"
#include "daderarav/httppeer.h"
#include "daderarav/replies.h"
#include "daderarav/streamconn.h"
#include "daderarav/vrmpeer.h"
#include "daderarav/vrmworker.h"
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

// A move into s, as a bit of task_moves.
constexpr uint32_t to(task_state s) {
  return 1u << s;
}
constexpr uint32_t to_stopping = to(task_stopping);
// The moves set_state allows, by the state they leave (the sketch above the
// enum in the header).
constexpr uint32_t task_moves[task_state_count] = {
    /* stopped */ to(task_tick) | to(task_opening_files),
    /* tick */ to(task_opening_files) | to_stopping,
    /* opening_files */ to(task_running) | to(task_wait_info) | to(task_tick) | to_stopping,
    /* wait_info */ to(task_creating_files) | to(task_tick) | to_stopping,
    /* creating_files */ to(task_running) | to_stopping,
    /* running */ to(task_tick) | to_stopping,
    /* stopping */ to_stopping | to(task_stopped),
};

const char* error_text(task_error code) {
  switch (code) {
    case err_flush:
      return "sync error";
    case err_write:
      return "write file error";
    case err_read:
      return "read file error";
    case err_create:
      return "create file err:";
    case err_file_check:
      return "file check err:";
    case err_none:
      break;
  }
  return "";
}

// Ties in block choice are broken at random so that agents starting together
// fetch different blocks: the seed differs per agent and per task.
uint64_t choice_seed(const void* task) {
  std::random_device device;
  uint64_t seed = (static_cast<uint64_t>(device()) << 32) ^ device();
  return seed ^ static_cast<uint64_t>(now_ms()) ^ reinterpret_cast<uintptr_t>(task);
}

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
      tracker_cl(service, this),
      sched(choice_seed(this)) {
  task_link.item = this;
  tracker_cl.owner_task = this;
  memcpy(id, file_id_bytes, sizeof id);
  bytes_to_hex(id, sizeof id, id_hex);
  memset(&key, 0, sizeof key);
}

file_worker::~file_worker() {
  if (check != nullptr) check->detach();
  // do_stop released everything; this covers a task destroyed without it.
  close_storage();
  free_mask();
}

// ---------------------------------------------------------------------------
// State changes.

void file_worker::set_state(task_state next) {
  if ((task_moves[task_st] & to(next)) == 0) {
    LOG_ERROR << "bad task move:" << id_hex << " " << task_st << " " << next << end;
  }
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
  if (mask != nullptr) return;
  layout = layout_for(size);
  mask = new uint8_t[layout.image_size];
  requested = new uint8_t[layout.bitmap_len];
  first_copy.assign(static_cast<size_t>(layout.n_blocks), nullptr);
  second_copy.assign(static_cast<size_t>(layout.n_blocks), nullptr);
  clear_mask();
}

void file_worker::clear_mask() {
  finished = false;  // the files are new: nothing is stored yet
  if (mask == nullptr) return;
  size_t n = static_cast<size_t>(layout.n_blocks);
  block_origin.assign(n, 0);
  avoid_origin.assign(n, 0);
  avoided = 0;
  suspect = 0;
  suspects_tried.clear();
  stored.assign(n, 0);
  stored_prefix = 0;
  verdict_due = false;
  hash_ms = 0;
  reset_hash();
  init_mask_image(mask, size);
  // The requested bitmap carries the same preset tail bits as the done one.
  memcpy(requested, mask_bitmap(mask), static_cast<size_t>(layout.bitmap_len));
}

void file_worker::free_mask() {
  block_origin.clear();
  avoid_origin.clear();
  avoided = 0;
  stored.clear();
  stored_prefix = 0;
  first_copy.clear();
  second_copy.clear();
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
  return bitmap_test(requested, index);
}

void file_worker::set_requested(uint32_t index, bool on) {
  if (on) {
    bitmap_set(requested, index);
  } else {
    bitmap_clear(requested, index);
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
  memcpy(requested, mask_bitmap(mask), static_cast<size_t>(layout.bitmap_len));
  reset_hash();
  verdict_due = false;
  hash_ms = 0;
  stored_prefix = 0;
  for (uint32_t index = 0; index < stored.size(); ++index) stored[index] = is_done(index) ? 1 : 0;
  while (stored_prefix < layout.n_blocks && stored[static_cast<size_t>(stored_prefix)] != 0) {
    ++stored_prefix;
  }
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

void file_worker::wake_streams() {
  streams.begin();
  while (stream_conn* stream = streams.next()) stream->wake();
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
  if (result != static_cast<int64_t>(buffer->length)) {
    buffer->state = file_block_buffer::idle;  // no transfer holds it any more
    end_with_error(err_read);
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
    end_with_error(err_write);
    return;
  }
  buffer->state = file_block_buffer::ready;
  mark_stored(buffer->index, true);
  if (storage->is_complete()) sync_storage();
  advance_hash();
  try_free_buffer(buffer);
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
    if (!verdict_due) {
      verdict_due = true;
      verdict_asked_at = now_ms();
    }
    if (hashed_to == size && check == nullptr) {
      verdict();
    } else {
      advance_hash();
    }
    return;
  }
  if (!storage->sync()) end_with_error(err_flush);
}

// ---------------------------------------------------------------------------
// The whole-file check.

// The stored prefix of the file is hashed in steps of this many bytes while
// the download goes on, so that the end waits only for the tail.
const int64_t hash_step_bytes = 32 << 20;

void file_worker::reset_hash() {
  if (check != nullptr) {
    check->detach();
    check = nullptr;
  }
  hash_state.reset();
  hashed_to = 0;
  hashing_to = 0;
}

void file_worker::mark_stored(uint32_t index, bool on) {
  if (index >= stored.size()) return;
  stored[index] = on ? 1 : 0;
  if (!on) {
    if (static_cast<int32_t>(index) < stored_prefix) {
      // Bytes already hashed may change.
      stored_prefix = static_cast<int32_t>(index);
      reset_hash();
    }
    return;
  }
  while (stored_prefix < layout.n_blocks && stored[static_cast<size_t>(stored_prefix)] != 0) {
    ++stored_prefix;
  }
}

void file_worker::advance_hash() {
  if (check != nullptr || task_st != task_running) return;
  int64_t prefix = static_cast<int64_t>(stored_prefix) * block_size;
  if (prefix > size) prefix = size;
  if (prefix <= hashed_to) return;
  if (prefix < size && prefix - hashed_to < hash_step_bytes) return;
  hashing_to = prefix;
  check = file_check::start(timer_loop, store, hashed_to, prefix, hash_state, this);
  if (check == nullptr) end_with_error_later(err_read);
}

void file_worker::on_file_checked(bool ok, sha1* digest, int64_t elapsed_ms) {
  check = nullptr;
  if (task_st != task_running) return;  // stopping: the result no longer matters
  if (!ok) {
    end_with_error(err_read);
    return;
  }
  hash_state = *digest;
  hashed_to = hashing_to;
  hash_ms += elapsed_ms;
  if (verdict_due && hashed_to == size) {
    verdict();
    return;
  }
  advance_hash();
}

// Every block is stored and claimed and the whole file hashed: the file is
// finished only if its SHA-1 is the link's.
void file_worker::verdict() {
  verdict_due = false;
  sha1 copy = hash_state;
  std::string sha1_hex = copy.final();
  if (sha1_hex == id_hex) {
    LOG_INFO << "file check ok:" << id_hex << " ms:" << now_ms() - verdict_asked_at
             << " total:" << hash_ms << end;
    finish_download();
    return;
  }
  err_code = err_file_check;
  LOG_ERROR << error_text(err_file_check) << id_hex << " sha1:" << sha1_hex
            << " sources:" << supplier_list() << end;
  if (suspect != 0) {
    // Its blocks came again from others and the file is still wrong: its
    // bytes were not the fault.
    trust_again(suspect);
    suspect = 0;
  }
  if (!suspect_next()) give_up_file();
}

void file_worker::finish_download() {
  if (suspect != 0) {
    // Without the suspect's bytes the file is right: they were wrong. It
    // stays distrusted and is never started again for this task.
    LOG_WARN << "bad source:" << origin_text(suspect) << end;
    suspect = 0;
    suspects_tried.clear();
    err_code = err_none;
  }
  LOG_INFO << "download finished:" << id_hex << end;
  finished = true;
  downloading = false;
  tracker_cl.set_downloading(false);
  change2_tick();
}

// Suppliers of this run, with their block counts, for the error line.
std::string file_worker::supplier_list() const {
  std::vector<int32_t> counts(origins.size(), 0);
  for (uint8_t origin : block_origin) {
    if (origin != 0 && origin < counts.size()) ++counts[origin];
  }
  std::string text;
  for (size_t origin = 1; origin < counts.size(); ++origin) {
    if (counts[origin] == 0) continue;
    if (!text.empty()) text += ",";
    text += origin_text(static_cast<uint8_t>(origin)) + "(" + std::to_string(counts[origin]) + ")";
  }
  int32_t unknown = 0;
  for (uint8_t origin : block_origin) unknown += origin == 0 ? 1 : 0;
  if (unknown > 0) text += (text.empty() ? "" : ",") + std::string("earlier(") + std::to_string(unknown) + ")";
  return text;
}

// A source other than the supplier `origin` that could fetch its blocks.
bool file_worker::has_source_besides(uint8_t origin) const {
  for (list_node* at = active_peers.head_node(); at != nullptr; at = at->next) {
    const peer_info* info = static_cast<const peer_info*>(at->item);
    if (info->origin != origin && !info->distrusted) return true;
  }
  for (list_node* at = free_peers.head_node(); at != nullptr; at = at->next) {
    const peer_info* info = static_cast<const peer_info*>(at->item);
    if (startable(info) && info->origin != origin) return true;
  }
  return false;
}

// The block digests cannot tell which supplier sent wrong bytes, the file's
// SHA-1 can: one supplier at a time is distrusted, the blocks it supplied
// are fetched again from the others, and the file is checked again. False
// when no supplier is left to suspect (each was tried, or no other source
// could replace its blocks).
bool file_worker::suspect_next() {
  std::vector<int32_t> counts(origins.size(), 0);
  for (uint8_t origin : block_origin) {
    if (origin != 0 && origin < counts.size()) ++counts[origin];
  }
  suspects_tried.resize(origins.size(), 0);
  for (size_t origin = 1; origin < counts.size(); ++origin) {
    uint8_t candidate = static_cast<uint8_t>(origin);
    if (counts[origin] == 0 || suspects_tried[origin] != 0) continue;
    if (!has_source_besides(candidate)) continue;
    suspects_tried[origin] = 1;
    suspect = candidate;
    peer_info* info = find_peer_info(origins[origin].ip, origins[origin].port);
    if (info != nullptr) {
      info->distrusted = true;
      if (info->source != nullptr) remove_peer(info->source);
    }
    for (uint32_t index = 0; index < block_origin.size(); ++index) {
      if (block_origin[index] == candidate) unclaim(index);
    }
    LOG_WARN << "fetching again:" << id_hex << " blocks:" << counts[origin]
             << " not from:" << origin_text(candidate) << end;
    if (!sync_storage()) {
      end_with_error(err_flush);
      return true;
    }
    connect_peers();
    return true;
  }
  return false;
}

void file_worker::trust_again(uint8_t origin) {
  if (origin == 0 || origin >= origins.size()) return;
  peer_info* info = find_peer_info(origins[origin].ip, origins[origin].port);
  if (info != nullptr) info->distrusted = false;
}

// No supplier is left to suspect: the blocks of this run are given up so
// that a later start downloads them again, and the task idles with the error.
void file_worker::give_up_file() {
  bool any = false;
  for (uint32_t index = 0; index < block_origin.size(); ++index) {
    if (block_origin[index] == 0) continue;
    unclaim(index);
    any = true;
  }
  if (!any) {
    // Every block came from earlier runs: none is more suspect than another.
    for (uint32_t index = 0; index < static_cast<uint32_t>(layout.n_blocks); ++index) unclaim(index);
  }
  suspects_tried.clear();
  downloading = false;
  tracker_cl.set_downloading(false);
  change2_tick();  // flushes the mask that no longer claims them, then idles
}

void file_worker::unclaim(uint32_t index) {
  if (!is_done(index)) return;
  int32_t length = block_length(size, index);
  bitmap_clear(mask_bitmap(mask), index);
  set_mask_finished_size(mask, finished_size() - length);
  memset(mask_digest(mask, layout, index), 0, block_digest_size);
  set_requested(index, false);
  block_origin[index] = 0;
  mark_stored(index, false);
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
  peer_record record;
  int32_t replaced = 0, dropped = 0;
  while (reply->remaining() >= peer_record::wire_size && record.read(reply)) {
    // The tracker may list this agent's own login (an HTTP poll under an
    // id the UDP login has since replaced): nothing to connect to.
    if (record.nat_type != PEER_HTTP_SOURCE &&
        owner_service->is_own_endpoint(record.ip, record.port)) {
      continue;
    }
    peer_info* info = find_peer_info(record.ip, record.port);
    if (info == nullptr) {
      if (peer_table.count() >= max_known_peers) {
        if (!make_room_for_peer()) {
          ++dropped;
          continue;
        }
        ++replaced;
      } else {
        LOG_DEBUG << "new peer:" << ip_ntoa(&record.ip) << ":" << record.port
                  << " t:" << static_cast<int32_t>(record.nat_type) << end;
      }
      info = new peer_info;
      info->ip = record.ip;
      info->port = record.port;
      peer_table.insert(record.port, &info->table_node);
      // In the tracker's order, which lists its own sources first.
      free_peers.add_tail(&info->list_node_);
    }
    info->type = record.nat_type;
    info->second_port = record.second_port;
  }
  if (replaced > 0 || dropped > 0) {
    LOG_DEBUG << "peer table full:" << id_hex << " replaced " << replaced << " dropped " << dropped
              << end;
  }
  if (task_st == task_wait_info) {
    set_state(task_creating_files);
    storage->create();
    return;
  }
  connect_peers();
}

// Frees a table entry for a newly listed source: the idle entry that failed
// longest ago (nearest the free list's head; failed entries go to its tail),
// unless its blocks verified before. Entries that never failed are kept: a
// source that works is not pushed out by a flood of listed addresses. False
// when no entry may go; the new one is dropped then.
bool file_worker::make_room_for_peer() {
  for (list_node* at = free_peers.head_node(); at != nullptr; at = at->next) {
    peer_info* info = static_cast<peer_info*>(at->item);
    if (info->proven || info->fails == 0) continue;
    free_peers.remove(&info->list_node_);
    peer_table.remove(info->port, &info->table_node);
    delete info;
    return true;
  }
  return false;
}

peer_info* file_worker::find_peer_info(uint32_t ip, uint16_t port) {
  return peer_table.find(port, [ip, port](peer_info* p) { return p->ip == ip && p->port == port; });
}

// Which turn a free entry gets in connect_peers: sources whose blocks
// verified, then sources that never failed (a source listed late is not
// queued behind every listed one that keeps failing), then the rest.
int file_worker::start_pass(const peer_info* info) {
  if (info->proven) return 0;
  return info->fails == 0 ? 1 : 2;
}

void file_worker::connect_peers() {
  if (!downloading || finished || task_st != task_running) return;
  int64_t now = now_ms();
  // Sources that failed before are started one a call (a call a tick, at
  // the least): a list of dead addresses is retried at a pace the log can
  // carry, and leaves the slots free for sources that come later.
  bool retried_one = false;
  for (int pass = 0; pass < start_passes; ++pass) {
    free_peers.begin();
    while (peer_info* info = free_peers.next()) {
      if (info->retry_at > now || start_pass(info) != pass || !startable(info)) continue;
      if (pass == start_passes - 1 && retried_one) return;
      bool http = info->type == PEER_HTTP_SOURCE;
      if (http && srcpeer >= max_http_sources) continue;
      // Started with nothing to hand out, a source would only leave again,
      // and the next one after it, down the whole list.
      if (!has_unassigned_blocks()) return;
      peer* source = nullptr;
      if (http) {
        ++srcpeer;
        source = new http_peer(this, info);
      } else {
        source = new vrm_peer(this, owner_service, info);
      }
      if (pass == start_passes - 1) retried_one = true;
      free_peers.remove(&info->list_node_);
      activate(info, source);
      if (!source->start()) remove_peer(source);
    }
  }
}

void file_worker::activate(peer_info* info, peer* source) {
  active_peers.add_tail(&info->list_node_);
  info->source = source;
}

// Sessions are kept per address and port: agents behind one address (a
// home, a carrier's NAT) each have their own. A request from a port that
// no session talks with joins a session at that address only while it is
// still connecting: both sides connecting at once, or a NAT that gave the
// remote another port toward this agent than toward the tracker. A
// connected session is never handed to another port; that is another agent.
session* file_worker::live_session_for(uint32_t ip, uint16_t port) {
  session* joinable = nullptr;
  for (list_node* at = active_peers.head_node(); at != nullptr; at = at->next) {
    peer_info* info = static_cast<peer_info*>(at->item);
    session* s = info->ip == ip ? info->source->peer_session() : nullptr;
    if (s == nullptr) continue;
    if (s->talks_with(port)) return s;
    if (joinable == nullptr && s->connecting()) joinable = s;
  }
  return joinable;
}

int32_t file_worker::sessions_at(uint32_t ip) const {
  int32_t n = 0;
  for (const list_node* at = active_peers.head_node(); at != nullptr; at = at->next) {
    const peer_info* info = static_cast<const peer_info*>(at->item);
    if (info->ip == ip && info->source->peer_session() != nullptr) ++n;
  }
  return n;
}

vrm_peer* file_worker::accept_peer(uint32_t ip, uint16_t port, uint8_t type) {
  if (task_st == task_stopped || task_st == task_stopping || mask == nullptr) return nullptr;
  // Each request from a new port of one address would make a session that
  // answers with the whole map: a flood from many ports stays bounded.
  if (sessions_at(ip) >= max_sessions_per_address) return nullptr;
  peer_info* info = find_peer_info(ip, port);
  if (info != nullptr && (info->source != nullptr || info->own_agent)) return nullptr;
  if (info == nullptr) {
    if (peer_table.count() >= max_known_peers && !make_room_for_peer()) return nullptr;
    info = new peer_info;
    info->ip = ip;
    info->port = port;
    info->type = type;
    peer_table.insert(port, &info->table_node);
  } else {
    free_peers.remove(&info->list_node_);
  }
  if (task_st == task_tick) open_storage();
  vrm_peer* source = new vrm_peer(this, owner_service, info);
  activate(info, source);
  return source;
}

void file_worker::remove_peer(peer* source) {
  peer_info* info = source->info;
  // Leaving because nothing was left to hand out is not failing: the blocks
  // that remain are with other sources, which may yet give them back.
  bool idle = source->found_nothing && source->blocks_held == 0 && !source->blamed &&
              !source->reclaimed;
  bool duplicate = source->duplicate;  // another session serves its remote
  active_peers.remove(&info->list_node_);
  info->source = nullptr;
  if (source->counts_as_http) --srcpeer;
  source->stop();
  delete source;
  if (idle && !duplicate && downloading && !finished) {
    info->retry_at = now_ms() + idle_retry_ms;
    free_peers.add_tail(&info->list_node_);
    return;
  }
  ++info->fails;
  if (info->fails < max_peer_fails && downloading && !duplicate) {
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
// What sources count and ask.

bool file_worker::may_receive() const {
  return owner_service->dl_window_bytes < owner_service->download_budget && !write_backlog_full();
}

void file_worker::count_received(peer* source, uint32_t bytes) {
  source->progress_at = now_ms();  // not stalling: see drop_blamed_and_stalled
  source->period_down += bytes;
  source->dbytes += bytes;
  period_down += bytes;
  owner_service->download_bytes += bytes;
  owner_service->dl_window_bytes += bytes;
}

bool file_worker::may_send() const {
  return owner_service->upload_slot_bytes < owner_service->upload_budget;
}

void file_worker::count_sent(peer* source, uint32_t bytes) {
  source->period_up += bytes;
  source->ubytes += bytes;
  period_up += bytes;
  owner_service->upload_bytes += bytes;
  owner_service->upload_slot_bytes += static_cast<int32_t>(bytes);
  owner_service->add_upload(static_cast<int32_t>(bytes));
}

int64_t file_worker::server_clock_now() const {
  return tracker_cl.server_clock_now();
}

uint64_t file_worker::tracker_session_id() const {
  return tracker_cl.session_id;
}

void file_worker::forward_to_tracker(vrm_packet* packet) {
  tracker_cl.forward(packet);
}

// ---------------------------------------------------------------------------
// Blocks.

file_block* file_worker::find_block(uint32_t index) {
  return block_table.find(index, [index](file_block* b) { return b->index == index; });
}

file_block_buffer* file_worker::find_buffer(uint32_t index) {
  return buffer_table.find(index, [index](file_block_buffer* b) { return b->index == index; });
}

file_block* file_worker::take_block(uint32_t index, peer* source) {
  file_block* block = find_block(index);
  if (block != nullptr) {
    block_table.remove(index, &block->table_node);
    pending.remove(&block->pending_node);
    // Chunks already in it came from an earlier holder.
    if (block->received > 0) block->mixed = true;
  } else {
    block = new file_block;
    block->index = index;
    block->start = static_cast<int64_t>(index) * block_size;
    block->alloc_buffer();
    block->buffer->set_length(block_length(size, index));
    block->buffer->state = file_block_buffer::downloading;
    block->reset_mask();
    buffer_table.insert(index, &block->buffer->node);
    if (index < first_copy.size()) first_copy[index] = block;
  }
  block->holder = source;
  if (source != nullptr && source->blocks_held++ == 0) source->progress_at = now_ms();
  return block;
}

void file_worker::release_hold(file_block* block) {
  if (block->holder == nullptr) return;
  --block->holder->blocks_held;
  block->holder = nullptr;
}

void file_worker::return_block(file_block* block) {
  peer* holder = block->holder;
  if (holder != nullptr && (holder->blamed || holder->reclaimed)) {
    // Not again to the source that spoiled or sat on it, while another can.
    set_avoid(block->index, origin_of(holder->info));
    if (holder->blamed) {
      // Its bytes are not trusted: the next taker starts the block afresh.
      block->reset_mask();
      block->mixed = false;
    }
  }
  release_hold(block);
  if (block->second_copy) {
    // Its chunks are not kept: the first copy goes on.
    drop_second_copy(block);
    return;
  }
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

// A source the task has no reason to distrust, and not this agent itself.
bool file_worker::startable(const peer_info* info) const {
  return !info->distrusted && !info->own_agent;
}

// Sources besides `source` that could take a block now or soon.
int32_t file_worker::other_sources(const peer* source) const {
  int32_t n = 0;
  for (list_node* at = active_peers.head_node(); at != nullptr; at = at->next) {
    const peer_info* info = static_cast<const peer_info*>(at->item);
    if (info->source != source) ++n;
  }
  for (list_node* at = free_peers.head_node(); at != nullptr; at = at->next) {
    if (startable(static_cast<const peer_info*>(at->item))) ++n;
  }
  return n;
}

bool file_worker::avoided_for(uint32_t index, const peer* source) const {
  if (avoided == 0 || source == nullptr || index >= avoid_origin.size()) return false;
  uint8_t bad = avoid_origin[index];
  return bad != 0 && bad == source->info->origin && other_sources(source) > 0;
}

void file_worker::set_avoid(uint32_t index, uint8_t origin) {
  if (origin == 0 || index >= avoid_origin.size()) return;
  if (avoid_origin[index] == 0) ++avoided;
  avoid_origin[index] = origin;
}

void file_worker::clear_avoid(uint32_t index) {
  if (index >= avoid_origin.size() || avoid_origin[index] == 0) return;
  avoid_origin[index] = 0;
  --avoided;
}

// The lowest block at or after `from` that no source holds and that is not
// stored, skipping those `source` must not take; -1 when none.
int32_t file_worker::next_unrequested(int32_t from, const peer* source) const {
  int32_t n = layout.n_blocks;
  for (int32_t index = from; index < n;) {
    int32_t byte = index / 8;
    uint8_t taken = static_cast<uint8_t>(requested[byte] | ((1u << (index % 8)) - 1));
    int bit = lowest_clear_bit[taken];
    if (bit < 0) {
      index = (byte + 1) * 8;
      continue;
    }
    index = byte * 8 + bit;
    if (index >= n) return -1;
    if (!avoided_for(static_cast<uint32_t>(index), source)) return index;
    ++index;
  }
  return -1;
}

bool file_worker::has_unassigned_blocks() const {
  return pending.count() > 0 || next_unrequested(0, nullptr) >= 0;
}

// What block choice sees of the task now, for an ask of `source`.
int file_worker::ask_scheduler(peer* source, const uint8_t* map, int max, sched_pick* picks) {
  int64_t now = now_ms();
  bool receiving = may_receive();
  sched_state state;
  state.n_blocks = layout.n_blocks;
  state.done = mask_bitmap(mask);
  state.requested = requested;
  auto refresh = [this, now, receiving](peer* p) {
    p->choice.kind = p->counts_as_http ? source_kind::http : source_kind::peer;
    p->choice.map = p->have_map();
    p->choice.rate = p->dspeed;
    if (p->counts_as_http) {
      // An HTTP source leaves when nothing suits it and starts again
      // unmeasured: its rate from before stands in until it has one.
      uint8_t origin = origin_of(p->info);
      if (origin != 0) {
        if (http_rates.size() <= origin) http_rates.resize(origin + 1u, 0);
        if (p->dspeed > 0) {
          http_rates[origin] = p->dspeed;
        } else {
          p->choice.rate = http_rates[origin];
        }
      }
    }
    // Paused by the budget or the disk, a source is not starving.
    p->choice.starved = receiving && p->blocks_held > 0 && now - p->progress_at > reclaim_after_ms;
  };
  for (list_node* at = active_peers.head_node(); at != nullptr; at = at->next) {
    peer* p = static_cast<peer_info*>(at->item)->source;
    refresh(p);
    state.sources.push_back(&p->choice);
  }
  sched_source anonymous;
  const sched_source* asker = &anonymous;
  if (source != nullptr) {
    refresh(source);
    if (map != nullptr) source->choice.map = map;
    asker = &source->choice;
  }
  holds.assign(static_cast<size_t>(layout.n_blocks), sched_hold{});
  for (size_t index = 0; index < first_copy.size() && index < holds.size(); ++index) {
    if (file_block* first = first_copy[index]) {
      holds[index].first = first->holder != nullptr ? &first->holder->choice : nullptr;
      holds[index].pending = first->holder == nullptr;
    }
    if (file_block* copy = second_copy[index]) {
      holds[index].second = copy->holder != nullptr ? &copy->holder->choice : nullptr;
    }
  }
  state.holds = holds.data();
  for (list_node* at = streams.head_node(); at != nullptr; at = at->next) {
    stream_conn* stream = static_cast<stream_conn*>(at->item);
    uint64_t pos = stream->read_position();
    if (stream->bytes_left() == 0 || pos >= static_cast<uint64_t>(size)) continue;
    state.stream_blocks.push_back(static_cast<uint32_t>(pos / block_size));
  }
  state.download_rate = dspeed;
  state.upload_rate = uspeed;
  if (avoided > 0) state.refused = [this, source](uint32_t index) { return avoided_for(index, source); };
  return sched.choose(state, *asker, max, picks);
}

// The block object the pick stands for, now held by `source`: the first
// copy (new, or pending), or a second copy beside one that another source
// holds.
file_block* file_worker::claim(const sched_pick& pick, peer* source) {
  uint32_t index = pick.index;
  file_block* first = first_copy[index];
  if (first == nullptr) {
    set_requested(index, true);
    return take_block(index, source);
  }
  if (first->holder == nullptr) return take_block(index, source);
  file_block* copy = new file_block;
  copy->index = index;
  copy->start = static_cast<int64_t>(index) * block_size;
  copy->alloc_buffer();
  copy->buffer->set_length(block_length(size, index));
  copy->buffer->state = file_block_buffer::downloading;
  copy->reset_mask();
  copy->second_copy = true;
  copy->holder = source;
  if (source != nullptr && source->blocks_held++ == 0) source->progress_at = now_ms();
  second_copy[index] = copy;
  LOG_DEBUG << "second copy:" << index << end;
  return copy;
}

// A second copy nobody fetches any more; its holder has let go of it.
void file_worker::drop_second_copy(file_block* copy) {
  if (copy->index < second_copy.size() && second_copy[copy->index] == copy) {
    second_copy[copy->index] = nullptr;
  }
  delete copy->buffer;
  delete copy;
}

// The other copy of a block that just verified: its holder stops fetching
// it. Pending, it leaves the pending list.
void file_worker::cancel_copy(file_block* block) {
  if (block->holder != nullptr) {
    peer* holder = block->holder;
    release_hold(block);
    holder->cancel_block(block);
  } else if (!block->second_copy) {
    block_table.remove(block->index, &block->table_node);
    pending.remove(&block->pending_node);
  }
}

// `winner` verified: it becomes the block's only copy and its buffer the
// one in the buffer table; the other copy, if any, is cancelled and freed.
void file_worker::keep_copy(file_block* winner) {
  uint32_t index = winner->index;
  if (index >= first_copy.size()) return;
  file_block* first = first_copy[index];
  file_block* copy = second_copy[index];
  first_copy[index] = nullptr;
  second_copy[index] = nullptr;
  if (winner->second_copy) {
    if (first != nullptr) {
      cancel_copy(first);
      // A block being fetched has no readers: its buffer has no waiters.
      buffer_table.remove(index, &first->buffer->node);
      delete first->buffer;
      delete first;
    }
    buffer_table.insert(index, &winner->buffer->node);
    winner->second_copy = false;
    LOG_DEBUG << "second copy won:" << index << end;
  } else if (copy != nullptr) {
    cancel_copy(copy);
    delete copy->buffer;
    delete copy;
  }
}

// A player that jumped ahead needs blocks nobody fetches, while an HTTP
// source may be busy for seconds with a range elsewhere. When the block a
// stream needs next (or the one after) is unclaimed, one HTTP source that
// holds no block a stream needs soon closes its range; its blocks go back
// with their chunks and its next request asks block choice, which puts the
// playback window first. Sessions fetch one block at a time and come to the
// window with their next ask anyway.
void file_worker::make_way_for_streams() {
  if (streams.count() == 0 || !downloading || task_st != task_running || mask == nullptr) return;
  // Block choice may still send the source elsewhere (a faster source can
  // give the block): a range is closed at most once per period.
  int64_t now = now_ms();
  if (now - made_way_at < make_way_gap_ms) return;
  std::vector<uint32_t> soon, wanted;
  for (list_node* at = streams.head_node(); at != nullptr; at = at->next) {
    stream_conn* stream = static_cast<stream_conn*>(at->item);
    if (stream->bytes_left() == 0 || stream->read_position() >= static_cast<uint64_t>(size)) continue;
    uint32_t from = static_cast<uint32_t>(stream->read_position() / block_size);
    for (uint32_t index = from; index < from + static_cast<uint32_t>(window_min_blocks) &&
                                index < static_cast<uint32_t>(layout.n_blocks);
         ++index) {
      soon.push_back(index);
      if (is_done(index)) continue;
      file_block* first = first_copy[index];
      if (first == nullptr || first->holder == nullptr) wanted.push_back(index);
    }
  }
  if (wanted.empty()) return;
  peer* busy = nullptr;
  for (list_node* at = active_peers.head_node(); at != nullptr && busy == nullptr; at = at->next) {
    peer* source = static_cast<peer_info*>(at->item)->source;
    if (!source->counts_as_http || source->blocks_held == 0) continue;
    for (uint32_t index : wanted) {
      if (!avoided_for(index, source)) busy = source;
    }
  }
  if (busy == nullptr) return;
  file_block* held = nullptr;
  for (size_t index = 0; index < first_copy.size(); ++index) {
    file_block* block = first_copy[index];
    if (block != nullptr && block->holder == busy) {
      for (uint32_t s : soon) {
        if (s == index) return;  // it fetches what a stream needs
      }
      if (held == nullptr) held = block;
    }
    block = second_copy[index];
    if (block != nullptr && block->holder == busy) return;  // relieving a slow holder
  }
  if (held == nullptr) return;
  LOG_DEBUG << "make way for a stream:" << held->index << end;
  made_way_at = now;
  release_hold(held);
  busy->cancel_block(held);  // gives back the rest of its batch
  return_block(held);
}

bool file_worker::get_http_blocks(peer* source, file_block** blocks, int* count_out, int max) {
  *count_out = 0;
  if (source != nullptr) source->found_nothing = true;
  if (task_st != task_running || max <= 0 || mask == nullptr) return false;
  sched_pick picks[http_run_blocks];
  int n = ask_scheduler(source, nullptr, max < http_run_blocks ? max : http_run_blocks, picks);
  for (int k = 0; k < n; ++k) blocks[(*count_out)++] = claim(picks[k], source);
  if (*count_out == 0) return false;
  if (source != nullptr) source->found_nothing = false;
  return true;
}

file_block* file_worker::get_peer_block(peer* source, const uint8_t* peer_bitmap) {
  if (source != nullptr) source->found_nothing = true;
  if (task_st != task_running || peer_bitmap == nullptr || mask == nullptr) return nullptr;
  if (source == nullptr) return nullptr;
  sched_pick pick;
  if (ask_scheduler(source, peer_bitmap, 1, &pick) == 0) return nullptr;
  source->found_nothing = false;
  return claim(pick, source);
}

void file_worker::warn_bad_block() {
  int64_t now = now_ms();
  if (now - warn_window_start >= bad_block_warn_window_ms) {
    if (warns_suppressed > 0) {
      LOG_WARN << "bad block checksum: " << warns_suppressed << " more in the last "
               << (now - warn_window_start) / 1000 << " s" << end;
    }
    warn_window_start = now;
    warns_in_window = 0;
    warns_suppressed = 0;
  }
  if (warns_in_window < bad_block_warn_burst) {
    ++warns_in_window;
    LOG_WARN << "bad block checksum" << end;
  } else {
    ++warns_suppressed;
  }
}

void file_worker::on_block_finished(peer* source, file_block* block) {
  file_block_buffer* buffer = block->buffer;
  uint8_t digest[16];
  block_digest(buffer, id_hex, digest);
  release_hold(block);
  if (memcmp(digest, buffer->digest, sizeof digest) != 0) {
    warn_bad_block();
    // A block that holds only this source's chunks blames it; it leaves on
    // the next turn (its callback is on the stack) and does not get this
    // block again while another source can take it.
    if (source != nullptr && !block->mixed) {
      source->blamed = true;
      set_avoid(block->index, origin_of(source->info));
      post(task_msg_reclaim);
    }
    if (block->second_copy) {
      drop_second_copy(block);  // the first copy goes on
      return;
    }
    block->reset_mask();
    block->mixed = false;
    return_block(block);
    return;
  }
  keep_copy(block);
  unscramble_block(buffer, &key);
  uint32_t index = block->index;
  clear_avoid(index);
  if (source != nullptr) {
    source->info->proven = true;
    if (index < block_origin.size()) block_origin[index] = origin_of(source->info);
  }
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
    end_with_error_later(err_write);  // a source's callback is on the stack
    return;
  }
  buffer->notify_waiters();
  wake_streams();  // a reader waiting for this block need not wait for its tick
}

// Sources that spoiled a block leave now; in the end game, so does a source
// that sits on blocks without data while another source could fetch them.
void file_worker::drop_blamed_and_stalled() {
  if (task_st != task_running) return;
  int64_t now = now_ms();
  bool end_game = downloading && !has_unassigned_blocks() && may_receive();
  active_peers.begin();
  while (peer_info* info = active_peers.next()) {
    peer* source = info->source;
    bool stalled = end_game && source->blocks_held > 0 &&
                   now - source->progress_at > reclaim_after_ms && other_sources(source) > 0;
    if (!source->blamed && !stalled) continue;
    if (stalled) {
      LOG_DEBUG << "reclaim blocks from:" << ip_ntoa(&info->ip) << ":" << info->port << end;
      source->reclaimed = true;
    }
    remove_peer(source);  // the iteration tolerates removing the current entry
  }
}

// ---------------------------------------------------------------------------
// Block suppliers.

uint8_t file_worker::origin_of(peer_info* info) {
  if (info == nullptr) return 0;
  if (info->origin != 0) return info->origin;
  if (origins.empty()) origins.push_back(origin_addr{0, 0});
  for (size_t i = 1; i < origins.size(); ++i) {
    if (origins[i].ip == info->ip && origins[i].port == info->port) {
      info->origin = static_cast<uint8_t>(i);
      return info->origin;
    }
  }
  if (origins.size() > UINT8_MAX) return 0;  // untracked beyond 255 suppliers
  origins.push_back(origin_addr{info->ip, info->port});
  info->origin = static_cast<uint8_t>(origins.size() - 1);
  return info->origin;
}

std::string file_worker::origin_text(uint8_t origin) const {
  if (origin == 0 || origin >= origins.size()) return "?";
  uint32_t ip = origins[origin].ip;
  return std::string(ip_ntoa(&ip)) + ":" + std::to_string(origins[origin].port);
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

int32_t file_worker::stored_block_file(uint32_t index) {
  // A done block with a buffer may still be on its way to the disk.
  if (task_st != task_running || storage == nullptr || !is_done(index)) return -1;
  if (find_buffer(index) != nullptr) return -1;
  return storage->store_descriptor();
}

void file_worker::read_block(file_block_buffer* buffer) {
  if (buffer->state != file_block_buffer::idle) {
    LOG_WARN << "bad block buffer state" << end;
    return;
  }
  buffer->state = file_block_buffer::reading;
  if (!storage->read_buffer(buffer)) {
    buffer->state = file_block_buffer::idle;
    end_with_error_later(err_read);  // a consumer's call is on the stack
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
    if (block->index < first_copy.size()) first_copy[block->index] = nullptr;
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
    // An idle task drops its partial hash; a later download hashes again.
    reset_hash();
    if (storage != nullptr && storage->is_syncing()) {
      more = true;
    } else if (storage != nullptr && storage->has_unsynced()) {
      more = true;
      if (!storage->sync()) {
        in_tick = false;
        end_with_error(err_flush);
        return;
      }
    } else if (buffer_table.count() > 0 || active_peers.count() > 0 || streams.count() > 0) {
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
  if (check != nullptr) {
    check->detach();
    check = nullptr;
  }
  // Also when a failed flush ends a running task: nothing below may start
  // new work (change2_tick, syncs) while the task is torn down.
  set_state(task_stopping);
  tracker_cl.stop();
  while (stream_conn* stream = streams.first()) stream->abort();
  while (peer_info* info = active_peers.first()) remove_peer(info->source);
  delete_free_entries();
  // The buffers leave the table before the files close: closing releases the
  // buffers of writes still queued at once, and the table must not hold them
  // then.
  buffer_table.begin();
  while (file_block_buffer* buffer = buffer_table.next()) {
    buffer_table.remove(buffer->index, &buffer->node);
    buffer->waiters.clear();
    // A transfer in flight or queued: the storage releases its buffer when it
    // closes or when the transfer ends.
    if (buffer->state == file_block_buffer::reading ||
        buffer->state == file_block_buffer::writing) {
      continue;
    }
    delete buffer;
  }
  close_storage();
  while (file_block* block = pending.pop_head()) {
    block_table.remove(block->index, &block->table_node);
    if (block->index < first_copy.size()) first_copy[block->index] = nullptr;
    delete block;
  }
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
      active_peers.begin();
      while (peer_info* info = active_peers.next()) info->source->on_resume();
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
  if (!may_receive()) {
    // Paused by the budget or the disk, a source is not stalling.
    active_peers.begin();
    while (peer_info* info = active_peers.next()) {
      if (info->source->blocks_held > 0) info->source->progress_at = now;
    }
  }
  drop_blamed_and_stalled();
  make_way_for_streams();
  // Sources that failed are retried once their delay ran out, not only when
  // the tracker speaks next.
  if (free_peers.count() > 0) connect_peers();
  flush_unsaved(now);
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
  st.srcpeer = srcpeer;
  if (!with_sources) return st;
  for (const list_node* n = active_peers.head_node(); n != nullptr; n = n->next) {
    const peer_info* info = static_cast<const peer_info*>(n->item);
    const peer* source = info->source;
    st.sources.push_back({info->ip, info->port, info->type, source->dspeed, source->uspeed,
                          source->dbytes, source->ubytes});
  }
  for (const list_node* n = free_peers.head_node(); n != nullptr; n = n->next) {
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
  stream_conn* stream = new stream_conn(this, conn, static_cast<uint64_t>(start),
                                        static_cast<uint64_t>(len));
  streams.add_tail(&stream->worker_link);
  stream->start();
}
