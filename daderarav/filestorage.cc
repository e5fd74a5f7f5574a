#include "daderarav/filestorage.h"

#include <fcntl.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

#include "common/logger.h"
#include "common/md5.h"
#include "common/platform.h"

namespace {

constexpr int open_flags_existing = UV_FS_O_RDWR;
constexpr int open_flags_create = UV_FS_O_RDWR | UV_FS_O_CREAT;
constexpr int create_mode = 0600;

int64_t read_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return static_cast<int64_t>(v);
}

void write_le64(uint8_t* p, int64_t value) {
  uint64_t v = static_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Both checks wait until each file has an outcome; false while waiting.
bool combine_parts(file_part_state mask_part, file_part_state store_part, bool* ready) {
  auto settled = [](file_part_state p) { return p == file_ready || p == file_failed; };
  if (!settled(mask_part) || !settled(store_part)) return false;
  *ready = mask_part == file_ready && store_part == file_ready;
  return true;
}

}  // namespace

mask_layout layout_for(int64_t file_size) {
  mask_layout l;
  if (file_size <= 0) return l;
  int64_t n = (file_size - 1) / block_size + 1;
  int64_t len = (n - 1) / 8 + 1;
  int64_t image = mask_header_size + len + block_digest_size * n;
  if (image > INT32_MAX) return l;
  l.n_blocks = static_cast<int32_t>(n);
  l.bitmap_len = static_cast<int32_t>(len);
  l.image_size = static_cast<int32_t>(image);
  return l;
}

void preset_bitmap_tail(uint8_t* bitmap, int32_t n_blocks) {
  if (n_blocks > 0 && n_blocks % 8 != 0) bitmap[(n_blocks - 1) / 8] |= high_bits_mask[n_blocks % 8];
}

void init_mask_image(uint8_t* image, int64_t file_size) {
  mask_layout l = layout_for(file_size);
  std::memset(image, 0, l.image_size);
  if (l.image_size == 0) return;
  write_le64(image + mask_file_size_offset, file_size);
  preset_bitmap_tail(mask_bitmap(image), l.n_blocks);
}

int64_t mask_file_size(const uint8_t* image) {
  return read_le64(image + mask_file_size_offset);
}

int64_t mask_finished_size(const uint8_t* image) {
  return read_le64(image + mask_finished_offset);
}

void set_mask_finished_size(uint8_t* image, int64_t finished) {
  write_le64(image + mask_finished_offset, finished);
}

void stamp_mask_checksum(uint8_t* image, int32_t image_size) {
  md5_digest(image + md5_digest_size, image_size - md5_digest_size, image + mask_checksum_offset);
}

bool mask_checksum_ok(const uint8_t* image, int32_t image_size) {
  if (image_size < mask_header_size) return false;
  uint8_t sum[md5_digest_size];
  md5_digest(image + md5_digest_size, image_size - md5_digest_size, sum);
  return std::memcmp(sum, image + mask_checksum_offset, md5_digest_size) == 0;
}

bool mask_claims_consistent(const uint8_t* image, int64_t file_size) {
  mask_layout l = layout_for(file_size);
  if (l.image_size == 0) return false;
  const uint8_t* bitmap = mask_bitmap(image);
  int64_t claimed = 0;
  for (int32_t i = 0; i < l.n_blocks; ++i) {
    if (bitmap_test(bitmap, static_cast<uint32_t>(i))) {
      claimed += block_length(file_size, static_cast<uint32_t>(i));
    }
  }
  for (int32_t i = l.n_blocks; i < l.bitmap_len * 8; ++i) {
    if (!bitmap_test(bitmap, static_cast<uint32_t>(i))) return false;
  }
  return mask_finished_size(image) == claimed;
}

// ------------------------------------------------------------ the two files

storage_file::storage_file(uv_loop_t* loop, storage_file_sink* file_sink)
    : ev_file(loop, nullptr), sink(file_sink) {
  cb = this;
}

file_part_state storage_file::part() const {
  return state == ev_file::opening ? file_opening : part_state;
}

bool store_file::async() {
  if (flushing()) return true;
  if (!ev_file::async()) return false;
  set_flushing(true);
  return true;
}

// -------------------------------------------------------------- the storage

file_storage::file_storage(file_storage_owner* owner)
    : store(owner->storage_loop(), this),
      mask(owner->storage_loop(), this),
      direct(owner->storage_loop(), this),
      worker(owner) {
  // A block transfer still in flight when the files close owns its buffer:
  // the worker thread may still copy into or out of it.
  store.orphan_release = [](void* tag) { delete static_cast<file_block_buffer*>(tag); };
  direct.orphan_release = store.orphan_release;
}

file_storage::~file_storage() {
  close();
}

// Completions, by file.

void file_storage::on_part_open(storage_file* file, int result) {
  if (file == &mask) {
    mask_opened(result);
  } else if (file == &store) {
    store_opened(result);
  } else if (result < 0) {
    LOG_DEBUG << "direct writes off:" << id() << " " << result << end;
    direct.close();
  }
}

void file_storage::on_part_readed(storage_file* file, void* tag, int64_t offset, int64_t result) {
  if (file == &mask) {
    mask_readed(static_cast<const uint8_t*>(tag), result);
  } else if (file == &store && event != nullptr) {
    event->on_filestorage_readed(static_cast<file_block_buffer*>(tag), offset, result);
  }
}

void file_storage::on_part_writed(storage_file* file, void* tag, int64_t result) {
  if (file == &mask) {
    mask_writed(result);
  } else {
    // The direct descriptor's writes are the store file's.
    store_writed(static_cast<file_block_buffer*>(tag), result);
  }
}

void file_storage::on_part_truncated(storage_file* file, int result) {
  if (file == &mask) {
    mask_truncated(result);
  } else if (file == &store) {
    store_truncated(result);
  }
}

void file_storage::on_part_asynced(storage_file* file, int result) {
  if (file == &direct || !file->flushing()) return;
  file->set_flushing(false);
  bool from_store = file == &store;
  if (result != 0) {
    LOG_WARN << (from_store ? "store flush err:" : "mask flush err:") << id() << " " << result
             << end;
  }
  check_file_asynced(from_store, result == 0);
}

// Opening and creating.

void file_storage::mask_opened(int result) {
  if (mask.stored_part() == file_creating) {
    mask.set_part(result < 0 ? file_failed : file_ready);
    LOG_DEBUG << "mask created:" << id() << end;
    if (mask.stored_part() == file_ready) worker->clear_mask_image();
    check_file_created();
    return;
  }
  mask.absent = result == UV_ENOENT;
  if (result == 0 && mask.size > mask_header_size) {
    int32_t expected = layout.image_size;
    if (mask.size != expected) {
      LOG_ERROR << "mask file size err:" << mask.size << " " << expected << end;
      mask.set_part(file_failed);
      check_file_opened();
      return;
    }
    worker->clear_mask_image();
    // The read lands in memory it owns and is copied into the image on
    // completion: a stop during the read may free the image.
    if (!mask.read_owned(std::unique_ptr<uint8_t[]>(new uint8_t[expected]),
                         static_cast<uint32_t>(expected), 0)) {
      LOG_ERROR << id() << " read err:" << expected << end;
      mask.set_part(file_failed);
      check_file_opened();
    }
    return;
  }
  LOG_ERROR << "file:" << id() << " " << result << " file_size:" << mask.size << end;
  mask.set_part(file_failed);
  check_file_opened();
}

void file_storage::mask_readed(const uint8_t* image, int64_t result) {
  if (state != storage_opening) return;
  int32_t n = layout.image_size;
  int64_t file_size = worker->storage_file_size();
  mask.set_part(file_failed);
  if (result != n) {
    LOG_ERROR << id() << " read err:" << result << end;
  } else if (!mask_checksum_ok(image, n)) {
    LOG_WARN << "checksum err:" << id() << " " << file_size << end;
  } else if (mask_file_size(image) == 0) {
    // an unfinished create; nothing worth a line
  } else if (mask_file_size(image) != file_size) {
    LOG_ERROR << "bad file size:" << id() << " file size:" << mask_file_size(image) << end;
  } else if (mask_finished_size(image) > file_size || mask_finished_size(image) < 0) {
    LOG_WARN << "finish size err:" << id() << " " << file_size << " " << mask_finished_size(image)
             << end;
  } else if (!mask_claims_consistent(image, file_size)) {
    LOG_WARN << "mask claims err:" << id() << " " << file_size << " " << mask_finished_size(image)
             << end;
  } else if (worker->storage_mask_image_size() != n || worker->storage_mask_image() == nullptr) {
    LOG_ERROR << "mask image size err:" << id() << " " << worker->storage_mask_image_size() << end;
  } else {
    std::memcpy(worker->storage_mask_image(), image, n);
    LOG_DEBUG << id() << " file size:" << file_size << end;
    mask.set_part(file_ready);
  }
  check_file_opened();
}

void file_storage::mask_truncated(int result) {
  if (mask.stored_part() != file_creating) return;
  if (result != 0) {
    // The old mask file is still there, whole: it may claim blocks of a
    // store file that the create is about to cut or extend.
    LOG_ERROR << "truncate error:" << id() << " " << result << end;
    mask.set_part(file_failed);
    check_file_created();
    return;
  }
  mask.set_part(file_ready);
  LOG_DEBUG << "truncate mask file ok:" << id() << end;
  // The image may still hold what the rejected mask file said.
  worker->clear_mask_image();
  check_file_created();
}

void file_storage::store_opened(int result) {
  if (result >= 0) open_direct();
  if (store.stored_part() == file_creating) {
    if (result < 0) {
      store.set_part(file_failed);
      LOG_WARN << "file create err" << ' ' << id() << " " << result << end;
      check_file_created();
      return;
    }
    // Sets the final length; the data arrives later at its offsets.
    if (!store.truncate(store.size)) store_truncated(UV_EBADF);
    return;
  }
  if (result < 0) {
    LOG_DEBUG << id() << " open store file err " << result << end;
    store.set_part(file_failed);
  } else {
    LOG_DEBUG << id() << " open store file ok:" << store.size << end;
    store.set_part(file_ready);
  }
  check_file_opened();
}

void file_storage::store_truncated(int result) {
  if (store.stored_part() != file_creating) return;
  if (result != 0) {
    // A store file of the wrong length takes block writes all the same: the
    // blocks would be claimed in a file that can never be reopened (its
    // length disagrees with the mask) or never be whole (a longer file keeps
    // its old tail).
    LOG_ERROR << "truncate error! " << id() << " " << result << end;
    store.set_part(file_failed);
  } else {
    LOG_DEBUG << id() << " create store file ok:" << store.size << end;
    store.set_part(file_ready);
  }
  check_file_created();
}

void file_storage::open() {
  if (state != storage_idle) {
    LOG_WARN << "bad file state:" << id() << " state:" << state << end;
    return;
  }
  LOG_DEBUG << "start open file:" << id() << end;
  layout = layout_for(worker->storage_file_size());
  state = storage_opening;
  mask.set_part(file_closed);
  store.set_part(file_closed);
  mask.absent = false;
  bool mask_sent = mask.open(worker->storage_mask_path(), open_flags_existing, 0, true);
  if (!mask_sent) mask.set_part(file_failed);
  bool store_sent = store.open(worker->storage_store_path(), open_flags_existing, 0, true);
  if (!store_sent) store.set_part(file_failed);
  if (!mask_sent || !store_sent) check_file_opened();
}

void file_storage::create() {
  if (state != storage_idle && state != storage_failed) {
    LOG_WARN << "bad file state:" << id() << " state:" << state << end;
    return;
  }
  if (store_without_mask()) {
    // Someone's file at the store path, not a download's: never replaced.
    LOG_ERROR << "store file exists without a mask file:" << id() << "@"
              << worker->storage_store_path() << end;
    state = storage_failed;
    if (event != nullptr) event->on_filestorage_create(false);
    return;
  }
  layout = layout_for(worker->storage_file_size());
  state = storage_creating;
  // Both parts are creating before either starts, so that a refusal of the
  // first cannot combine with what the second said at open.
  mask.set_part(file_creating);
  store.set_part(file_creating);
  create_mask();
  create_store();
}

void file_storage::create_mask() {
  LOG_DEBUG << "create mask file:" << id() << " " << worker->storage_mask_path() << end;
  if (mask.state == ev_file::opened) {
    if (!mask.truncate(0)) mask_truncated(UV_EBADF);
    return;
  }
  mask.close();
  // Truncating on open too: an old, longer mask file must not keep a tail
  // behind the first snapshot.
  if (!mask.open(worker->storage_mask_path(), open_flags_create | UV_FS_O_TRUNC, create_mode,
                 false)) {
    mask.set_part(file_failed);
    LOG_DEBUG << "open file error:" << id() << end;
    check_file_created();
  }
}

void file_storage::create_store() {
  LOG_DEBUG << "create store file:" << id() << " " << worker->storage_store_path() << end;
  store.size = worker->storage_file_size();
  if (store.state == ev_file::opened) {
    if (!store.truncate(store.size)) store_truncated(UV_EBADF);
    return;
  }
  store.close();
  if (!store.open(worker->storage_store_path(), open_flags_create, create_mode, false)) {
    store.set_part(file_failed);
    LOG_ERROR << "open file error:" << id() << end;
    check_file_created();
  }
}

void file_storage::open_direct() {
#ifdef O_DIRECT
  direct.close();
  if (!direct.open(worker->storage_store_path(), UV_FS_O_RDWR | O_DIRECT, 0, false)) {
    LOG_DEBUG << "direct writes off:" << id() << end;
  }
#endif
}

void file_storage::close() {
  direct.close();
  store.close();
  mask.close();
  state = storage_idle;
  syncing = false;
  sync_count = 0;
  store.set_flushing(false);
  mask.set_flushing(false);
  store.set_part(file_closed);
  mask.set_part(file_closed);
}

bool file_storage::store_without_mask() const {
  return mask.absent && store.state == ev_file::opened && store.size > 0;
}

bool file_storage::make_working_mask() {
  if (layout.image_size == 0 || worker->storage_mask_image() == nullptr ||
      worker->storage_mask_image_size() != layout.image_size) {
    LOG_ERROR << "mask image size err:" << id() << " " << worker->storage_mask_image_size() << end;
    return false;
  }
  working.reset(new uint8_t[layout.image_size]);
  std::memcpy(working.get(), worker->storage_mask_image(), layout.image_size);
  // Everything the image claims is on disk: the mask file said so, or the
  // files were just created.
  unsynced = 0;
  return true;
}

void file_storage::check_file_opened() {
  if (state != storage_opening) return;
  bool ready = false;
  if (!combine_parts(mask.part(), store.part(), &ready)) return;
  if (ready) {
    int64_t recorded = mask_file_size(worker->storage_mask_image());
    if (store.size != recorded) {
      LOG_ERROR << "store file size err:" << id() << " " << store.size << " " << recorded << end;
      ready = false;
    }
  }
  if (ready) ready = make_working_mask();
  if (ready) {
    state = storage_ready;
    LOG_DEBUG << "file store open ok:" << id() << end;
  } else {
    state = storage_failed;
    LOG_DEBUG << "file store open err:" << id() << end;
  }
  if (event != nullptr) event->on_filestorage_open(ready);
}

void file_storage::check_file_created() {
  if (state != storage_creating) return;
  LOG_DEBUG << "mstate:" << mask.part() << " sstate:" << store.part() << end;
  bool ready = false;
  if (!combine_parts(mask.part(), store.part(), &ready)) return;
  if (ready) ready = make_working_mask();
  state = ready ? storage_ready : storage_failed;
  if (event != nullptr) event->on_filestorage_create(ready);
}

// Blocks and the flush cycle.

bool file_storage::transfer_allowed(const file_block_buffer* buffer) const {
  if (state != storage_ready || buffer == nullptr) {
    LOG_WARN << "bad file state:" << id() << " state:" << state << end;
    return false;
  }
  if (buffer->index >= static_cast<uint32_t>(layout.n_blocks) ||
      buffer->length != block_length(worker->storage_file_size(), buffer->index)) {
    LOG_ERROR << "bad block buffer:" << id() << " " << buffer->index << " " << buffer->length
              << end;
    return false;
  }
  return true;
}

bool file_storage::read_buffer(file_block_buffer* buffer) {
  if (!transfer_allowed(buffer)) return false;
  uv_buf_t b =
      uv_buf_init(reinterpret_cast<char*>(buffer->data), static_cast<unsigned>(buffer->length));
  return store.read(&b, 1, static_cast<int64_t>(buffer->index) * block_size, buffer->length,
                    buffer);
}

bool file_storage::write_buffer(file_block_buffer* buffer) {
  if (!transfer_allowed(buffer)) return false;
  uv_buf_t b =
      uv_buf_init(reinterpret_cast<char*>(buffer->data), static_cast<unsigned>(buffer->length));
  int64_t offset = static_cast<int64_t>(buffer->index) * block_size;
  // Block offsets are aligned; a short last block, or an unaligned buffer,
  // goes through the page cache.
  bool aligned = buffer->length % direct_io_align == 0 &&
                 reinterpret_cast<uintptr_t>(buffer->data) % direct_io_align == 0;
  if (aligned && direct.state == ev_file::opened) return direct.write(&b, 1, offset, buffer);
  return store.write(&b, 1, offset, buffer);
}

void file_storage::store_writed(file_block_buffer* buffer, int64_t result) {
  LOG_DEBUG << id() << " store writed:" << buffer->index << " rst:" << result << end;
  uint8_t* image = worker->storage_mask_image();
  if (result == buffer->length && working && image != nullptr) {
    std::memcpy(mask_digest(working.get(), layout, buffer->index),
                mask_digest(image, layout, buffer->index), block_digest_size);
    uint8_t* bitmap = mask_bitmap(working.get());
    if (!bitmap_test(bitmap, buffer->index)) {
      bitmap_set(bitmap, buffer->index);
      set_mask_finished_size(working.get(), mask_finished_size(working.get()) + buffer->length);
      ++unsynced;
      // The age of the oldest unsynced block drives the time trigger.
      if (unsynced == 1) unsynced_at = now_ms();
    }
  }
  if (unsynced >= flush_after_blocks ||
      (unsynced > 0 && now_ms() - unsynced_at > flush_after_ms)) {
    // A cycle that cannot start leaves the blocks counted; the next write
    // completion or the worker's own sync() tries again.
    if (!sync()) LOG_ERROR << "sync start err:" << id() << end;
  }
  if (event != nullptr) event->on_filestorage_writed(buffer, 0, result);
}

bool file_storage::sync() {
  if (syncing) return true;
  if (state != storage_ready || !working) return false;
  if (!store.async()) return false;
  // Taken after the store flush was submitted: every block in it completed
  // its write before the flush began.
  if (!snapshot) snapshot.reset(new uint8_t[layout.image_size]);
  std::memcpy(snapshot.get(), working.get(), layout.image_size);
  sync_count = unsynced;
  sync_started = now_ms();
  syncing = true;
  return true;
}

bool file_storage::flush_mask() {
  if (mask.flushing()) return true;
  std::unique_ptr<uint8_t[]> snap = std::move(snapshot);
  if (!snap) return false;
  int32_t n = layout.image_size;
  stamp_mask_checksum(snap.get(), n);
  mask.set_flushing(true);
  // The write owns the snapshot: a close during the write cannot free it
  // under the worker thread. sync() takes a fresh one next cycle.
  if (!mask.write_owned(std::move(snap), static_cast<uint32_t>(n), 0)) {
    mask.set_flushing(false);
    LOG_ERROR << "store mask err:" << id() << end;
    return false;
  }
  return true;
}

void file_storage::mask_writed(int64_t result) {
  if (!mask.flushing()) return;
  // The flush is chained on the write: submitted together, the flush could
  // finish first and report a mask that is not yet written.
  if (result == layout.image_size) {
    if (mask.async()) return;
    LOG_ERROR << "store mask err:" << id() << end;
  } else {
    LOG_WARN << "mask write err:" << id() << " " << result << end;
  }
  mask.set_flushing(false);
  check_file_asynced(false, false);
}

void file_storage::check_file_asynced(bool from_store, bool ok) {
  if (!syncing) return;
  if (from_store) {
    if (ok && flush_mask()) return;
    syncing = false;
    sync_count = 0;
    if (event != nullptr) event->on_filestorage_synced(false);
    return;
  }
  syncing = false;
  if (ok) {
    // Blocks marked after the snapshot stay counted for the next cycle; the
    // oldest of them is younger than the snapshot.
    unsynced -= sync_count;
    sync_count = 0;
    if (unsynced > 0) unsynced_at = sync_started;
    LOG_DEBUG << "sync ok:" << id() << end;
  } else {
    sync_count = 0;
  }
  if (event != nullptr) event->on_filestorage_synced(ok);
}

void file_storage::unclaim_block(uint32_t index, int32_t length) {
  if (!working || index >= static_cast<uint32_t>(layout.n_blocks)) return;
  uint8_t* bitmap = mask_bitmap(working.get());
  if (!bitmap_test(bitmap, index)) return;
  bitmap_clear(bitmap, index);
  set_mask_finished_size(working.get(), mask_finished_size(working.get()) - length);
  std::memset(mask_digest(working.get(), layout, index), 0, block_digest_size);
  if (++unsynced == 1) unsynced_at = now_ms();
}

bool file_storage::is_complete() const {
  return working && mask_finished_size(working.get()) >= mask_file_size(working.get());
}

bool file_storage::has_unsynced() const {
  return unsynced > 0;
}
