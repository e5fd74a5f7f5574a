// Blocks, chunks and the memory that carries a block through the agent.
//
// A download is cut into blocks and chunks as protocol/blockformat.h says. `file_block` is a
// block being downloaded: which chunks have arrived. `file_block_buffer` is a
// block's bytes in memory; the same buffer travels from the source through
// verification to the store file and to the readers waiting on it.
// `file_blockbuf_ref` is a reader waiting for a buffer.
//
// Ownership: the file worker owns every block and buffer (a block only
// points at its buffer, which lives in the worker's buffer table). A
// buffer's waiters are not owned; each leaves through the worker.
//
// Block data travels between agents "scrambled": the 16 bytes at every
// page_step inside a block are AES-128 encrypted under the per-file content
// key. Digests are always taken over the scrambled form; the store file
// holds the plain form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "common/aes.h"
#include "common/linklist.h"
#include "protocol/blockformat.h"

constexpr int32_t id_text_length = 40;  // the file id as lower-case hex
// Address, offset and length alignment that direct disk transfers need on
// every device this runs on (logical blocks of up to 4 KiB).
constexpr int32_t direct_io_align = 4096;

// Bitmap scans, a byte at a time, everywhere in the program (chunk maps,
// done and requested bitmaps, peers' bitmaps). Bits count from the least
// significant one.
extern const int8_t lowest_clear_bit[256];  // -1 for 0xff
extern const int8_t lowest_set_bit[256];    // -1 for 0x00
// high_bits_mask[r] has bits r..7 set (0xff << r): fills the unused tail of a
// bitmap's last byte.
extern const uint8_t high_bits_mask[8];

class file_block_buffer;
class peer;

// Something waiting for a buffer's data. Registered in the buffer's waiters
// by the worker; leaves by releasing the buffer through the worker.
class file_blockbuf_ref {
 public:
  file_blockbuf_ref() { node.item = this; }
  file_blockbuf_ref(const file_blockbuf_ref&) = delete;
  file_blockbuf_ref& operator=(const file_blockbuf_ref&) = delete;
  virtual ~file_blockbuf_ref() = default;
  virtual void on_block_ready(file_block_buffer* /*buffer*/) {}

  list_node node;  // in one buffer's waiters
};

class file_block_buffer {
 public:
  enum buffer_state : int32_t {
    idle = 1,         // allocated, no valid data
    reading = 2,      // a read from the store file is in flight
    downloading = 3,  // assigned to a source; chunks arriving
    writing = 4,      // verified and plain; the store write is in flight
    ready = 5,        // the whole block is in data
  };

  file_block_buffer() { node.item = this; }
  file_block_buffer(const file_block_buffer&) = delete;
  file_block_buffer& operator=(const file_block_buffer&) = delete;

  // Buffers come from a small pool of memory that buffers freed before:
  // fresh memory for every block would cost a page fault and a cleared page
  // for every 4 KiB received. The pool keeps at most spare_limit buffers
  // and gives them all back once no buffer is in use (an idle agent holds
  // none). Behind the pool each buffer is page memory of its own
  // (common/pagememory.h): from the C heap, buffers freed between the
  // agent's small long-lived objects stayed resident, and an agent that
  // had started a few dozen files held tens of megabytes it no longer used.
  // Any thread.
  static void* operator new(std::size_t size, std::align_val_t align);
  static void operator delete(void* memory, std::size_t size, std::align_val_t align);
  static constexpr int spare_limit = 32;

  // Sets length, chunk_count and last_chunk; false (nothing changed) unless
  // 0 < n <= block_size.
  bool set_length(int32_t n);
  // data holds the whole verified block in plain form.
  bool is_ready() const { return state == writing || state == ready; }
  // Calls on_block_ready on each waiter in order. A waiter may leave the
  // list from its callback; it must not free the buffer there.
  void notify_waiters();

  // The moves of `state`, made by the task as the transfers start and end:
  //   idle --begin_read--> reading --end_read(ok)--> ready
  //                        reading --end_read(failed)--> idle
  //   begin_download --> downloading --abandon_download--> idle
  //   begin_write --> writing --end_write (done or failed)--> ready
  // False (nothing changed) unless the buffer is idle.
  bool begin_read();
  // The read ended; ok: `block_digest_bytes` (the mask image's copy) goes
  // with the bytes. Failed, no transfer holds the buffer any more.
  void end_read(bool ok, const uint8_t* block_digest_bytes);
  void begin_download() { state = downloading; }
  // Its block was dropped before it finished.
  void abandon_download();
  void begin_write() { state = writing; }
  void end_write() { state = ready; }
  // A transfer holds the buffer: it may not be freed.
  bool in_transfer() const { return state == reading || state == downloading || state == writing; }
  // The store file reads or writes it: the storage releases it.
  bool in_file_io() const { return state == reading || state == writing; }

  // Aligned for the store file's direct writes, which move the bytes from
  // here to the disk without a copy (the address must suit the device).
  alignas(direct_io_align) uint8_t data[block_size];
  uint8_t digest[block_digest_size] = {};  // of the scrambled form
  uint32_t index = 0;
  list_node node;  // in the worker's buffer table
  int32_t length = 0;
  uint16_t chunk_count = 0;
  uint16_t last_chunk = 0;
  buffer_state state = idle;
  linklist<file_blockbuf_ref> waiters;
  // The whole-file hash holds the ready buffer: it reads data from a worker
  // thread or will soon, so it is neither freed nor reused until given back
  // (file_verifier).
  bool hash_hold = false;
};

class file_block {
 public:
  file_block() {
    table_node.item = this;
    pending_node.item = this;
  }
  file_block(const file_block&) = delete;
  file_block& operator=(const file_block&) = delete;

  // A new buffer for this block (index set, length not). It is stored in
  // `buffer` and returned; the caller takes ownership, including of any
  // buffer the block pointed at before.
  file_block_buffer* alloc_buffer();
  // Forgets every chunk received and presets the bits of chunks the block
  // does not have, so that the first clear bit is the first missing chunk.
  void reset_mask();
  // File offset of the first missing chunk, or -1 when none is missing.
  int64_t first_missing_offset() const;
  // Marks chunk k present and counts its bytes; false when it already was
  // or the block has no chunk k. The buffer's length must be set.
  bool mark_chunk(int32_t k);
  // Bytes [from, to) of the file (from inside this block) have arrived in
  // order: marks every chunk they complete — a chunk whose last byte is
  // still missing stays clear, the block's last chunk counts once `to`
  // reaches the block's end.
  void mark_received(int64_t from, int64_t to);
  // Every byte of the block is in its buffer.
  bool is_complete() const { return buffer != nullptr && received >= buffer->length; }

  // The task's side. A new block to fetch: index, start and a new buffer of
  // the block's length in a file of file_size bytes, downloading, no chunk
  // received. The caller owns the buffer, as with alloc_buffer.
  void init_fetch(uint32_t block_index, int64_t file_size);
  // Held by `source` from now (not null), counted in its blocks_held; a
  // source's first block starts its stall clock.
  void hold(peer* source);
  // A pending block handed to `source`: chunks already in it came from an
  // earlier holder.
  void take_over(peer* source);
  // No source holds it any more (pending, finished or dropped).
  void release_hold();
  // Its chunks are not trusted: the next taker starts it afresh.
  void start_over();
  // Fetched beside the first copy that a slower source holds.
  void become_second() { second_copy = true; }
  // The second copy verified first and is the block's only copy now.
  void become_first() { second_copy = false; }

  uint32_t index = 0;
  list_node table_node;    // in the worker's block table
  list_node pending_node;  // in the worker's pending list
  int32_t received = 0;
  int64_t start = 0;  // index * block_size
  uint8_t chunk_map[chunk_map_size] = {};
  file_block_buffer* buffer = nullptr;  // not owned
  // The task's bookkeeping: the source holding the block now (null while
  // pending), whether chunks from more than one source are in it, and
  // whether it is a second copy.
  peer* holder = nullptr;
  bool mixed = false;
  // An extra copy fetched by a second source while the holder of the first
  // one is slow: it has a buffer of its own, outside the task's buffer table,
  // and is never pending; the first of the two to verify is kept.
  bool second_copy = false;
};

// Length of block `index` of a file of file_size bytes; 0 past the end.
int32_t block_length(int64_t file_size, uint32_t index);

inline bool bitmap_test(const uint8_t* bitmap, uint32_t i) {
  return (bitmap[i / 8] >> (i % 8) & 1) != 0;
}
inline void bitmap_set(uint8_t* bitmap, uint32_t i) {
  bitmap[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
}
inline void bitmap_clear(uint8_t* bitmap, uint32_t i) {
  bitmap[i / 8] &= static_cast<uint8_t>(~(1u << (i % 8)));
}

// The block digest: MD5 of the id text (id_text_length characters), the
// block index (4 bytes, least significant first) and the 16-byte unit at
// every page_step offset that has more than 15 bytes left in the block.
// Only those units are protected by it.
void block_digest(const file_block_buffer* buffer, const char* id_text,
                  uint8_t digest[block_digest_size]);

// The per-file AES-128 key: MD5 of id text + "qx" + id text.
void make_content_key(const char* id_text, aes_key* key);

// Encrypt (scramble) or decrypt (unscramble) the sampled units in place.
void scramble_block(file_block_buffer* buffer, const aes_key* key);
void unscramble_block(file_block_buffer* buffer, const aes_key* key);
