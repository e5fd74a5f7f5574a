/*
 * Implements the block buffers and the per-block fetch state. Buffer memory comes from a
 * mutex-guarded pool of page memory, reused while any buffer lives. A buffer's state moves between
 * idle, reading, ready and downloading, and its waiters hear when a read completes. file_block
 * tracks which chunks have arrived in a bitmap, counts their bytes and records the peer holding
 * it. The digest, key and scrambling helpers all work over the units that for_each_scrambled_unit
 * yields.
 */
#include "daderarav/fileblock.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "common/logger.h"
#include "common/md5.h"
#include "common/pagememory.h"
#include "common/platform.h"
#include "daderarav/sourcehost.h"

// Indexed by a chunk-map byte that is not 0xff; first_missing_offset adds the entry to 8 times
// that byte's index.
const int8_t lowest_clear_bit[256] = {
    0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0, 4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0, 5,
    0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0, 4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0, 6,
    0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0, 4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0, 5,
    0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0, 4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0, 7,
    0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0, 4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0, 5,
    0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0, 4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0, 6,
    0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0, 4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0, 5,
    0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0, 4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0, -1,
};

const int8_t lowest_set_bit[256] = {
    -1, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0, 4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    5,  0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0, 4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    6,  0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0, 4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    5,  0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0, 4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    7,  0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0, 4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    5,  0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0, 4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    6,  0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0, 4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    5,  0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0, 4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
};

const uint8_t high_bits_mask[8] = {0xff, 0xfe, 0xfc, 0xf8, 0xf0, 0xe0, 0xc0, 0x80};

// Example: in a file of 2.5 blocks, index 2 gets half a block and index 3 gets 0; the 64-bit
// product keeps large indexes from overflowing.
int32_t block_length(int64_t file_size, uint32_t index) {
  int64_t start = static_cast<int64_t>(index) * block_size;
  if (start >= file_size) return 0;
  int64_t left = file_size - start;
  return left < block_size ? static_cast<int32_t>(left) : block_size;
}

namespace {

std::mutex pool_lock;
std::vector<void*> pool_spare;  // freed buffers' memory, each sizeof(file_block_buffer)
// Buffers handed out and not yet deleted, spares excluded; when it reaches 0 the spares are
// returned.
int64_t pool_live = 0;          // buffers in use

}  // namespace

// Page memory is aligned to a page, which is at least direct_io_align.
void* file_block_buffer::operator new(std::size_t size, std::align_val_t /*align*/) {
  {
    std::lock_guard<std::mutex> hold(pool_lock);
    // Counted before allocating and taken back if page memory fails.
    ++pool_live;
    if (size == sizeof(file_block_buffer) && !pool_spare.empty()) {
      void* memory = pool_spare.back();
      pool_spare.pop_back();
      return memory;
    }
  }
  void* memory = page_memory_get(size);
  if (memory == nullptr) {
    std::lock_guard<std::mutex> hold(pool_lock);
    --pool_live;
    throw std::bad_alloc();
  }
  return memory;
}

void file_block_buffer::operator delete(void* memory, std::size_t size,
                                        std::align_val_t /*align*/) {
  if (memory == nullptr) return;
  std::vector<void*> drop;
  {
    std::lock_guard<std::mutex> hold(pool_lock);
    --pool_live;
    // A freed buffer is kept as a spare only while others live and fewer than spare_limit are
    // kept; otherwise it goes back to page memory.
    if (size == sizeof(file_block_buffer) && pool_live > 0 &&
        pool_spare.size() < static_cast<size_t>(spare_limit)) {
      pool_spare.push_back(memory);
      return;
    }
    if (pool_live == 0) drop.swap(pool_spare);  // the last buffer went: all of it goes
  }
  // Page memory is returned after the lock is dropped, including any spares swapped out above.
  page_memory_put(memory, size);
  for (void* m : drop) page_memory_put(m, sizeof(file_block_buffer));
}

bool file_block_buffer::set_length(int32_t n) {
  // Lengths outside 1..block_size leave the buffer unchanged. Example: n = 2 * chunk_size + 1
  // gives 3 chunks with a 1-byte last chunk; n = 2 * chunk_size gives 2 full chunks.
  if (n <= 0 || n > block_size) return false;
  length = n;
  chunk_count = static_cast<uint16_t>((n - 1) / chunk_size + 1);
  last_chunk = static_cast<uint16_t>(n % chunk_size == 0 ? chunk_size : n % chunk_size);
  return true;
}

void file_block_buffer::notify_waiters() {
  waiters.begin();
  while (file_blockbuf_ref* ref = waiters.next()) ref->on_block_ready(this);
}

bool file_block_buffer::begin_read() {
  if (state != idle) return false;
  state = reading;
  return true;
}

void file_block_buffer::end_read(bool ok, const uint8_t* block_digest_bytes) {
  // A failed read returns to idle so a later begin_read can try again; the digest is copied only
  // on success.
  if (!ok) {
    state = idle;
    return;
  }
  std::memcpy(digest, block_digest_bytes, block_digest_size);
  state = ready;
}

void file_block_buffer::abandon_download() {
  if (state == downloading) state = idle;
}

// The buffer must exist and have its length before reset_mask, which logs and does nothing
// otherwise.
void file_block::init_fetch(uint32_t block_index, int64_t file_size) {
  index = block_index;
  start = static_cast<int64_t>(block_index) * block_size;
  alloc_buffer();
  buffer->set_length(block_length(file_size, block_index));
  buffer->begin_download();
  reset_mask();
}

void file_block::hold(peer* source) {
  holder = source;
  // Only the first block a source holds restarts its progress clock.
  if (source != nullptr && source->blocks_held++ == 0) source->progress_at = now_ms();
}

void file_block::take_over(peer* source) {
  // Bytes already received from an earlier holder mark the block mixed; start_over clears it.
  if (received > 0) mixed = true;
  hold(source);
}

void file_block::release_hold() {
  if (holder == nullptr) return;
  --holder->blocks_held;
  holder = nullptr;
}

void file_block::start_over() {
  reset_mask();
  mixed = false;
}

file_block_buffer* file_block::alloc_buffer() {
  buffer = new file_block_buffer;
  buffer->index = index;
  return buffer;
}

void file_block::reset_mask() {
  if (buffer == nullptr) {
    LOG_ERROR << "buffer is null" << end;
    return;
  }
  if (buffer->chunk_count == 0) {
    LOG_ERROR << "buffer length not set:" << index << end;
    return;
  }
  // All chunks become missing; whole bytes past n / 8 are then filled with 0xff so the scan skips
  // them.
  received = 0;
  std::memset(chunk_map, 0, sizeof(chunk_map));
  int32_t n = buffer->chunk_count;
  chunk_map[n / 8] |= high_bits_mask[n % 8];
  for (int32_t i = n / 8 + 1; i < chunk_map_size; ++i) chunk_map[i] = 0xff;
}

int64_t file_block::first_missing_offset() const {
  // Stops at the first byte not 0xff and returns that chunk's file offset, or -1 when every chunk
  // is marked.
  for (int32_t i = 0; i < chunk_map_size; ++i) {
    if (chunk_map[i] == 0xff) continue;
    int64_t chunk = 8 * i + lowest_clear_bit[chunk_map[i]];
    return start + chunk * chunk_size;
  }
  return -1;
}

bool file_block::mark_chunk(int32_t k) {
  if (buffer == nullptr || k < 0 || k >= buffer->chunk_count) return false;
  // An already marked chunk is refused, so received counts each chunk once.
  if (bitmap_test(chunk_map, static_cast<uint32_t>(k))) return false;
  bitmap_set(chunk_map, static_cast<uint32_t>(k));
  received += k == buffer->chunk_count - 1 ? buffer->last_chunk : chunk_size;
  return true;
}

void file_block::mark_received(int64_t from, int64_t to) {
  if (buffer == nullptr) return;
  // Marks from the chunk holding from up to, not including, the chunk holding to. Example: from =
  // start, to = start + 2 * chunk_size + 5 marks chunks 0 and 1.
  int32_t first = static_cast<int32_t>((from - start) / chunk_size);
  int32_t last = static_cast<int32_t>((to - start) / chunk_size);
  // Reaching the block's end marks through the last chunk, which may be short.
  if (to >= start + buffer->length) last = buffer->chunk_count;
  for (int32_t k = first; k < last; ++k) mark_chunk(k);
}

void block_digest(const file_block_buffer* buffer, const char* id_text,
                  uint8_t digest[block_digest_size]) {
  // Covers the id text, the block index as four little-endian bytes and each scrambled unit, so
  // the same data under another index or id gives another digest.
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, id_text, id_text_length);
  uint8_t index_bytes[4];
  for (int i = 0; i < 4; ++i) index_bytes[i] = static_cast<uint8_t>(buffer->index >> (8 * i));
  md5_update(&ctx, index_bytes, sizeof(index_bytes));
  for_each_scrambled_unit(0, buffer->length, [&](int32_t o) {
    md5_update(&ctx, buffer->data + o, scramble_unit_size);
  });
  md5_final(&ctx, digest);
}

void make_content_key(const char* id_text, aes_key* key) {
  static const char salt[] = "qx";
  // The MD5 of id text, salt and id text again is the 128-bit key, so one id always gives the same
  // key.
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, id_text, id_text_length);
  md5_update(&ctx, salt, sizeof(salt) - 1);
  md5_update(&ctx, id_text, id_text_length);
  uint8_t key_bytes[md5_digest_size];
  md5_final(&ctx, key_bytes);
  aes_set_key(key_bytes, key, 128);
}

// The cipher does not promise that input and output may overlap, so each
// unit goes through a 16-byte copy.
void scramble_block(file_block_buffer* buffer, const aes_key* key) {
  uint8_t plain[scramble_unit_size];
  // Only the units yielded over the buffer's length change; other bytes stay as they are.
  for_each_scrambled_unit(0, buffer->length, [&](int32_t o) {
    std::memcpy(plain, buffer->data + o, scramble_unit_size);
    aes_encrypt_block(plain, buffer->data + o, key, 128);
  });
}

void unscramble_block(file_block_buffer* buffer, const aes_key* key) {
  // Undoes scramble_block with the same key over the same units.
  uint8_t scrambled[scramble_unit_size];
  for_each_scrambled_unit(0, buffer->length, [&](int32_t o) {
    std::memcpy(scrambled, buffer->data + o, scramble_unit_size);
    aes_decrypt_block(scrambled, buffer->data + o, key, 128);
  });
}
