// The two files of one download: the store file (the file's bytes at their
// final offsets, plain) and the mask file (which blocks are complete in the
// store file, their digests, the finished size), so that a download resumes
// after a stop or a crash.
//
// Mask file, all integers little-endian, N blocks, L = (N - 1) / 8 + 1:
//   0   16  MD5 of bytes 16..end
//   16   8  file size
//   24   8  finished size (sum of the lengths of the done blocks)
//   32 128  zero
//   160  L  done bitmap, least significant bit first; bits past N - 1 set
//   160+L 16N  block digests (scrambled form), zero where not done
//
// The invariant the storage keeps: the mask file never claims a block whose
// bytes are not in the store file. A block enters the working mask only when
// its write completed; a flush cycle snapshots the working mask, flushes the
// store file, and only after that flush succeeded writes the snapshot to the
// mask file and flushes it.
//
// Ownership: the file worker owns the storage and the mask image; the
// storage owns both files, the working mask and the snapshot. Block buffers
// handed to read_buffer/write_buffer stay the worker's and must live until
// their completion. The worker calls close() before deleting the storage.
// Every report to file_storage_event is the last thing the storage does in
// that turn, so the sink may close and delete the storage from inside it.
// Threading: the owner's loop thread only.
#pragma once

#include <uv.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/evfile.h"
#include "daderarav/fileblock.h"

constexpr int32_t mask_checksum_offset = 0;
constexpr int32_t mask_file_size_offset = 16;
constexpr int32_t mask_finished_offset = 24;
constexpr int32_t mask_header_size = 160;  // the done bitmap starts here
constexpr int64_t flush_after_ms = 300000;
constexpr int32_t flush_after_blocks = 24;

struct mask_layout {
  int32_t n_blocks = 0;    // N
  int32_t bitmap_len = 0;  // L
  int32_t image_size = 0;  // 160 + L + 16N
};

// All zero when the size is not positive or the image would not fit in 32
// bits.
mask_layout layout_for(int64_t file_size);
// A fresh image for a file of file_size bytes: zero, the file size field
// written and the bits past the last block preset. `image` holds
// layout_for(file_size).image_size bytes.
void init_mask_image(uint8_t* image, int64_t file_size);
// Sets the bits after bit n_blocks - 1 in the bitmap's last byte.
void preset_bitmap_tail(uint8_t* bitmap, int32_t n_blocks);

int64_t mask_file_size(const uint8_t* image);
int64_t mask_finished_size(const uint8_t* image);
void set_mask_finished_size(uint8_t* image, int64_t finished);
inline uint8_t* mask_bitmap(uint8_t* image) {
  return image + mask_header_size;
}
inline const uint8_t* mask_bitmap(const uint8_t* image) {
  return image + mask_header_size;
}
inline uint8_t* mask_digest(uint8_t* image, const mask_layout& layout, uint32_t index) {
  return image + mask_header_size + layout.bitmap_len +
         static_cast<int64_t>(block_digest_size) * index;
}
// Writes the MD5 of bytes 16..end into bytes 0..15.
void stamp_mask_checksum(uint8_t* image, int32_t image_size);
bool mask_checksum_ok(const uint8_t* image, int32_t image_size);
// What a mask image claims agrees with itself: the bits past the last block
// are set and the finished size is the sum of the lengths of the blocks
// marked done. A mask file whose checksum is right but whose claims are not
// (hand-made, or written by another program) must not make a task finished
// or let it ask for blocks past the end.
bool mask_claims_consistent(const uint8_t* image, int64_t file_size);

// What the storage needs from its owner (the file worker). The mask image is
// the owner's: the storage fills it from the mask file at open, and has the
// owner clear it when the files are created.
class file_storage_owner {
 public:
  virtual ~file_storage_owner() = default;
  virtual const char* storage_id_text() const = 0;  // 40 lower-case hex characters
  virtual int64_t storage_file_size() const = 0;
  virtual const std::string& storage_store_path() const = 0;
  virtual const std::string& storage_mask_path() const = 0;
  virtual uint8_t* storage_mask_image() = 0;
  virtual int32_t storage_mask_image_size() const = 0;
  // Back to init_mask_image's state.
  virtual void clear_mask_image() = 0;
  virtual uv_loop_t* storage_loop() const = 0;
};

class file_block_buffer;

// Results of the storage, implemented by the file worker. Read and write
// results are the byte count or a negative libuv error; anything other than
// the buffer's length is a failure.
class file_storage_event {
 public:
  virtual ~file_storage_event() = default;
  virtual void on_filestorage_open(bool /*ok*/) {}
  virtual void on_filestorage_create(bool /*ok*/) {}
  virtual void on_filestorage_readed(file_block_buffer* /*buffer*/, int64_t /*offset*/,
                                     int64_t /*result*/) {}
  virtual void on_filestorage_writed(file_block_buffer* /*buffer*/, int64_t /*offset*/,
                                     int64_t /*result*/) {}
  virtual void on_filestorage_synced(bool /*ok*/) {}
};

// One file's part in opening or creating, as the storage's combining checks
// see it.
enum file_part_state : int32_t {
  file_closed = 0,
  file_opening = 1,
  file_failed = 2,
  file_ready = 3,
  file_creating = 4,
};

class storage_file;

// Where the files of the pair report: the storage that holds them. Every
// completion names the file it comes from.
class storage_file_sink {
 public:
  virtual ~storage_file_sink() = default;
  virtual void on_part_open(storage_file* file, int result) = 0;
  virtual void on_part_readed(storage_file* file, void* tag, int64_t offset, int64_t result) = 0;
  virtual void on_part_writed(storage_file* file, void* tag, int64_t result) = 0;
  virtual void on_part_truncated(storage_file* file, int result) = 0;
  virtual void on_part_asynced(storage_file* file, int result) = 0;
};

// One file of the pair: an ev_file that hands each of its completions to the
// storage, with what the storage's checks keep of it. The storage drives it
// and alone sets its part and its flush mark.
class storage_file : public ev_file, public ev_file_cb {
 public:
  storage_file(uv_loop_t* loop, storage_file_sink* sink);

  // opening while the ev_file opens; otherwise the part last set.
  file_part_state part() const;
  file_part_state stored_part() const { return part_state; }
  void set_part(file_part_state p) { part_state = p; }
  // The file's own flush is in flight (for the mask file, from the
  // snapshot's write on).
  bool flushing() const { return flush_running; }
  void set_flushing(bool on) { flush_running = on; }

  void on_file_open(int result) override { sink->on_part_open(this, result); }
  void on_file_readed(void* tag, int64_t offset, int64_t result) override {
    sink->on_part_readed(this, tag, offset, result);
  }
  void on_file_writed(void* tag, int64_t /*offset*/, int64_t result) override {
    sink->on_part_writed(this, tag, result);
  }
  void on_file_truncated(int result) override { sink->on_part_truncated(this, result); }
  void on_file_asynced(int result) override { sink->on_part_asynced(this, result); }

 private:
  storage_file_sink* sink;  // not owned
  file_part_state part_state = file_closed;
  bool flush_running = false;
};

// The mask file. Its flush is a write of the snapshot followed, once the
// write completed, by the file's flush.
class mask_file : public storage_file {
 public:
  using storage_file::storage_file;
  bool absent = false;  // the last open found no file at the mask path
};

// The store file. A flush asked for while one runs is not asked again.
class store_file : public storage_file {
 public:
  using storage_file::storage_file;
  // True when already running.
  bool async() override;
};

// A second descriptor of the store file, opened to bypass the page cache:
// whole blocks go from their aligned buffers straight to the disk, so the
// kernel neither copies a downloaded file into memory nor writes it back
// later, and the store file's flush has little left to do. Its write
// completions count as the store file's. Where the file system refuses such
// a descriptor, every write takes the store file's own.
class direct_file : public storage_file {
 public:
  using storage_file::storage_file;
};

class file_storage : private storage_file_sink {
 public:
  enum storage_state : int32_t {
    storage_idle = 0,
    storage_opening = 1,
    storage_failed = 2,
    storage_creating = 3,
    storage_ready = 5,
  };

  // Both files live on worker->storage_loop().
  explicit file_storage(file_storage_owner* worker);
  file_storage(const file_storage&) = delete;
  file_storage& operator=(const file_storage&) = delete;
  // Closes. A buffer whose read or write is still in flight then belongs to
  // that transfer and is deleted when it completes; its owner only unlinks it.
  ~file_storage() override;

  void set_event(file_storage_event* sink) { event = sink; }

  // Opens both existing files and checks the mask; on_filestorage_open
  // follows (ok = both usable and consistent with the owner's file size; the
  // mask image then holds the mask file). Only from storage_idle.
  void open();
  // Creates or empties the mask file and creates the store file at the
  // file's size; on_filestorage_create follows, ok only when both files
  // got their lengths (a failed truncate fails the create). From
  // storage_idle or storage_failed. The new mask file is empty until the
  // first sync().
  void create();
  // Closes both files; requests in flight are dropped unreported. The
  // storage may be opened again.
  void close();
  // The last open found a store file with data in it and no mask file at
  // all: a file the storage did not make (a create leaves a mask file beside
  // its store file from the start). create() refuses to replace it.
  bool store_without_mask() const;

  // The buffer's length bytes at its block's offset, with the buffer as tag.
  // Only when ready and for a buffer that matches a block of the file;
  // false means nothing was submitted and nothing will be reported.
  [[nodiscard]] bool read_buffer(file_block_buffer* buffer);
  [[nodiscard]] bool write_buffer(file_block_buffer* buffer);

  // Starts a flush cycle; true when one is running or was started, and
  // on_filestorage_synced follows exactly once per started cycle.
  [[nodiscard]] bool sync();
  // Block `index` (of `length` bytes) is no longer trusted: the working
  // mask stops claiming it, and the next flush cycle writes a mask file
  // that does not claim it either. Nothing when it is not claimed.
  void unclaim_block(uint32_t index, int32_t length);
  bool is_complete() const;
  bool has_unsynced() const;
  // A flush cycle is running (sync() started it; on_filestorage_synced has
  // not reported it yet).
  bool is_syncing() const { return syncing; }
  // Blocks whose write completed and that no finished cycle has claimed.
  int32_t unsynced_blocks() const { return unsynced; }
  // now_ms() when the oldest of them completed its write.
  int64_t unsynced_since() const { return unsynced_at; }
  // The store file's own flush, the first step of a cycle, is in flight.
  bool store_flush_running() const { return store.flushing(); }
  storage_state current_state() const { return state; }
  // The store file's descriptor for reading, while ready; -1 otherwise.
  int32_t store_descriptor() const { return state == storage_ready ? store.fd : -1; }

  // The files themselves; tests reach their ev_file parts to inject faults.
  store_file store;
  mask_file mask;
  direct_file direct;  // opened after the store file; closed with it

 private:
  // storage_file_sink: completions of the three files.
  void on_part_open(storage_file* file, int result) override;
  void on_part_readed(storage_file* file, void* tag, int64_t offset, int64_t result) override;
  void on_part_writed(storage_file* file, void* tag, int64_t result) override;
  void on_part_truncated(storage_file* file, int result) override;
  void on_part_asynced(storage_file* file, int result) override;

  // Opening and creating.
  void mask_opened(int result);
  void mask_readed(const uint8_t* image, int64_t result);
  void mask_truncated(int result);
  void store_opened(int result);
  void store_truncated(int result);
  void check_file_opened();
  void check_file_created();
  bool make_working_mask();
  void create_mask();
  void create_store();
  // The direct descriptor, once the store file exists.
  void open_direct();

  // Blocks and the flush cycle.
  bool transfer_allowed(const file_block_buffer* buffer) const;
  void store_writed(file_block_buffer* buffer, int64_t result);
  // Stamps the snapshot's checksum and writes it; the flush follows the
  // write's completion. True when already running.
  bool flush_mask();
  void mask_writed(int64_t result);
  void check_file_asynced(bool from_store, bool ok);

  const char* id() const { return worker->storage_id_text(); }

  file_storage_owner* worker;           // not owned
  file_storage_event* event = nullptr;  // not owned
  storage_state state = storage_idle;
  bool syncing = false;
  int32_t sync_count = 0;    // unsynced when the running cycle took its snapshot
  int64_t sync_started = 0;  // now_ms() when it did
  mask_layout layout;        // of the owner's file size, taken by open() and create()
  std::unique_ptr<uint8_t[]> working;   // the working mask: blocks whose write completed
  std::unique_ptr<uint8_t[]> snapshot;  // taken by sync(); handed to the mask write
  int32_t unsynced = 0;                 // blocks marked since the last completed cycle
  int64_t unsynced_at = 0;              // now_ms() when the first of them was marked
};
