// Storage: asynchronous files, block buffers, and the store and mask files,
// including a writer killed at random points.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/evfile.h"
#include "common/logger.h"
#include "common/md5.h"
#include "common/platform.h"
#include "daderarav/fileblock.h"
#include "daderarav/filestorage.h"

// The crash test's parent copies this environment into the child it starts, adding its own two
// variables.
extern char** environ;

namespace {

// Serves as the storage id and as the input to the content key and block digests; the expected log
// lines are built from it too.
const char test_id[] = "00112233445566778899aabbccddeeff00112233";

// Makes a unique directory under /tmp and removes it with everything inside when destroyed. If
// mkdtemp fails, path stays empty, and the fixtures and the crash test assert on that before using
// it.
struct temp_dir {
  temp_dir() {
    // Must be a writable array because mkdtemp replaces the trailing XXXXXX in place.
    char pattern[] = "/tmp/daderarav-storage-XXXXXX";
    const char* made = mkdtemp(pattern);
    path = made != nullptr ? made : "";
  }
  ~temp_dir() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing if removal fails. A directory
    // that was never made is skipped.
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

// Reads the whole file into memory. A file that cannot be opened gives an empty vector, and
// claimed_in turns that into no claims because the length is wrong.
std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

// Truncates before writing, so a damaged mask put back this way has exactly the given length, even
// when that is shorter than before.
void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Returns -1 when stat fails, so tests can tell a missing file (-1) from an empty one (0).
int64_t file_length(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Counts this process's open descriptors. The result is only compared with a baseline taken the
// same way, so the listing's own descriptor cancels out.
int open_descriptors() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Deterministic block contents, different for every block and seed.
void fill_content(uint8_t* p, int32_t len, uint32_t index, uint32_t seed) {
  // The starting state mixes in the index and the seed, so both blocks and seeds produce different
  // streams. The same pair always gives back the same bytes, which lets check_left_files rebuild
  // what was stored.
  uint32_t x = (index + 1) * 2654435761u ^ seed ^ 0x9e3779b9u;
  for (int32_t i = 0; i < len; ++i) {
    // Each byte is the low byte of the state after one more xorshift step.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    p[i] = static_cast<uint8_t>(x);
  }
}

// The digest a block of plain bytes carries: taken over its scrambled form.
void digest_of_plain(const uint8_t* plain, int32_t len, uint32_t index, const aes_key* key,
                     uint8_t out[16]) {
  // Works on a private copy so the caller's plain bytes stay untouched. It repeats
  // verified_block's order: scramble, then digest. This gives the digest a mask should hold for
  // those plain bytes, computed without the harness's image.
  auto b = std::make_unique<file_block_buffer>();
  b->index = index;
  b->set_length(len);
  std::memcpy(b->data, plain, len);
  scramble_block(b.get(), key);
  block_digest(b.get(), test_id, out);
}

// Drives a file_storage on a bare loop of the test thread and plays the file
// worker's part: it owns the mask image and marks a block in it before the
// block's write is submitted, as the worker does once a block is verified.
class storage_harness : public file_storage_owner, public file_storage_event {
 public:
  // Members are initialised in declaration order: size, then layout, then image. layout_for has
  // run by the time image is sized to layout.image_size.
  storage_harness(const std::string& dir, int64_t file_size)
      : store_path(dir + "/data.bin"),
        mask_path(dir + "/data.mask"),
        size(file_size),
        layout(layout_for(file_size)),
        image(layout.image_size) {
    uv_loop_init(&loop);
    // Starts the image in the fresh, nothing-claimed state. After an open, the tests expect it to
    // hold what the mask file recorded.
    init_mask_image(image.data(), size);
    make_content_key(test_id, &key);
  }

  // The storage is closed and the loop drained first. uv_loop_close fails while handles or
  // requests remain, so the EXPECT catches anything left running.
  ~storage_harness() override {
    drop_storage();
    EXPECT_EQ(uv_loop_close(&loop), 0);
  }

  // The storage is reset before the loop runs. Completions of cancelled requests therefore arrive
  // after the file_storage object is gone, which a_transfer_in_flight_at_close_owns_its_buffer
  // depends on.
  void drop_storage() {
    if (storage) storage->close();
    storage.reset();
    uv_run(&loop, UV_RUN_DEFAULT);  // lets the closes and cancelled requests finish
  }

  // Runs one loop iteration at a time until the condition holds or the loop has nothing alive. It
  // returns the condition's final value, so an idle loop gives false instead of hanging.
  bool run_until(const std::function<bool()>& done) {
    while (!done() && uv_loop_alive(&loop)) uv_run(&loop, UV_RUN_ONCE);
    return done();
  }

  // The storage queries these to learn its id, size and paths. It gets the mask image by pointer,
  // so it sees the same bytes that verified_block edits.
  const char* storage_id_text() const override { return test_id; }
  int64_t storage_file_size() const override { return size; }
  const std::string& storage_store_path() const override { return store_path; }
  const std::string& storage_mask_path() const override { return mask_path; }
  uint8_t* storage_mask_image() override { return image.data(); }
  int32_t storage_mask_image_size() const override { return static_cast<int32_t>(image.size()); }
  // Resets the shared image to the fresh state, as the worker does before it recreates the files.
  void clear_mask_image() override { init_mask_image(image.data(), size); }
  // loop is mutable so that this const query can hand out a non-const pointer.
  uv_loop_t* storage_loop() const override { return &loop; }

  // Results are kept as 1 or 0. The value -1 means "not reported yet" and is what open_files and
  // create_files wait on.
  void on_filestorage_open(bool ok) override { open_result = ok ? 1 : 0; }
  void on_filestorage_create(bool ok) override { create_result = ok ? 1 : 0; }
  // Records the block index with the byte count or negative libuv error. The tests compare that
  // count against block_length.
  void on_filestorage_readed(file_block_buffer* b, int64_t /*offset*/, int64_t result) override {
    reads.push_back({b->index, result});
  }
  void on_filestorage_writed(file_block_buffer* b, int64_t /*offset*/, int64_t result) override {
    writes.push_back({b->index, result});
  }
  void on_filestorage_synced(bool ok) override { synced.push_back(ok); }

  // Every call drops the previous storage and builds a new one. A reopen therefore always starts
  // from a fresh file_storage that writes into the same harness image.
  bool open_files() {
    drop_storage();
    storage = std::make_unique<file_storage>(this);
    storage->set_event(this);
    open_result = -1;
    storage->open();
    run_until([&] { return open_result != -1; });
    return open_result == 1;
  }

  // Reuses the storage made by open_files, so open_files must have run first; otherwise storage is
  // null.
  bool create_files() {
    create_result = -1;
    storage->create();
    run_until([&] { return create_result != -1; });
    return create_result == 1;
  }

  // Opens, or creates and writes the first mask file.
  bool ready_files() { return open_files() || (create_files() && flush()); }

  // Waits for the result of the cycle sync() started or joined.
  bool flush() {
    // Only a report that arrives after this count counts as the result of this cycle.
    size_t before = synced.size();
    // When sync refuses to start, no report will come, so the wait is skipped.
    if (!storage->sync()) return false;
    run_until([&] { return synced.size() > before; });
    // Success needs both a new report and a true value in the latest one.
    return synced.size() > before && synced.back();
  }

  // Builds a block the way the worker has it after verification. The digest is taken over the
  // scrambled bytes, then the data is unscrambled, so plain content is written. The block's bit is
  // set and its digest stored in the image before the write is submitted.
  file_block_buffer* verified_block(uint32_t index, uint32_t seed) {
    // The map keeps one buffer per index. Assigning here replaces, and frees, any earlier buffer
    // for the same index.
    auto& slot = buffers[index];
    slot = std::make_unique<file_block_buffer>();
    file_block_buffer* b = slot.get();
    b->index = index;
    b->set_length(block_length(size, index));
    fill_content(b->data, b->length, index, seed);
    scramble_block(b, &key);
    block_digest(b, test_id, b->digest);
    unscramble_block(b, &key);
    uint8_t* bitmap = mask_bitmap(image.data());
    // The finished size grows only the first time a block is marked, so writing a block again does
    // not count it twice. For a file of 5 blocks plus 3000 bytes, blocks 0, 2 and 5 add up to 2 *
    // block_size + 3000.
    if (!bitmap_test(bitmap, index)) {
      bitmap_set(bitmap, index);
      set_mask_finished_size(image.data(), mask_finished_size(image.data()) + b->length);
    }
    std::memcpy(mask_digest(image.data(), layout, index), b->digest, block_digest_size);
    b->state = file_block_buffer::writing;
    return b;
  }

  // The default seed is 0, and check_left_files and the reopen test regenerate content with seed
  // 0.
  bool submit_write(uint32_t index, uint32_t seed = 0) {
    return storage->write_buffer(verified_block(index, seed));
  }

  // Submits every block, then waits for exactly that many new completions. The result is false if
  // any submission is refused, if the loop idles early, or if any completion since the call is not
  // the block's full length.
  bool write_blocks(const std::vector<uint32_t>& indexes, uint32_t seed = 0) {
    size_t before = writes.size();
    for (uint32_t i : indexes) {
      if (!submit_write(i, seed)) return false;
    }
    run_until([&] { return writes.size() == before + indexes.size(); });
    for (size_t k = before; k < writes.size(); ++k) {
      if (writes[k].second != block_length(size, writes[k].first)) return false;
    }
    return writes.size() == before + indexes.size();
  }

  // Lists the blocks whose bit is set, looking only at the first n_blocks bits. Preset padding
  // bits past the last block are never reported. An image of the wrong length, including an empty
  // read of a missing file, gives an empty list.
  std::vector<uint32_t> claimed_in(const std::vector<uint8_t>& mask) const {
    std::vector<uint32_t> out;
    if (static_cast<int32_t>(mask.size()) != layout.image_size) return out;
    for (int32_t i = 0; i < layout.n_blocks; ++i) {
      if (bitmap_test(mask_bitmap(mask.data()), i)) out.push_back(i);
    }
    return out;
  }
  // Reads the mask file on disk rather than the in-memory image, so it shows what a crash at that
  // moment would leave behind.
  std::vector<uint32_t> claimed_on_disk() const { return claimed_in(read_file(mask_path)); }

  mutable uv_loop_t loop;
  std::string store_path;
  std::string mask_path;
  int64_t size;
  mask_layout layout;
  std::vector<uint8_t> image;
  aes_key key;
  std::unique_ptr<file_storage> storage;
  // Owns the buffers that verified_block hands to the storage, keyed by block index.
  std::map<uint32_t, std::unique_ptr<file_block_buffer>> buffers;
  int open_result = -1;
  int create_result = -1;
  // Completion logs in arrival order, as index and result pairs. flush and write_blocks wait on
  // their sizes.
  std::vector<std::pair<uint32_t, int64_t>> reads;
  std::vector<std::pair<uint32_t, int64_t>> writes;
  std::vector<bool> synced;
};

// Counts each callback and keeps its last result. The open, truncate and flush results start at 1,
// so a reported 0 stands out from no report.
struct file_probe : ev_file_cb {
  void on_file_open(int result) override {
    ++opens;
    open_result = result;
  }
  void on_file_readed(void* /*tag*/, int64_t /*offset*/, int64_t result) override {
    ++reads;
    read_result = result;
  }
  void on_file_writed(void* /*tag*/, int64_t /*offset*/, int64_t result) override {
    ++writes;
    write_result = result;
  }
  void on_file_truncated(int result) override {
    ++truncates;
    truncate_result = result;
  }
  void on_file_asynced(int result) override {
    ++flushes;
    flush_result = result;
  }
  int opens = 0, reads = 0, writes = 0, truncates = 0, flushes = 0;
  int open_result = 1, truncate_result = 1, flush_result = 1;
  int64_t read_result = 0, write_result = 0;
};

// Each test gets a fresh loop and directory. TearDown drains the loop and expects it to close
// cleanly, so a test that leaves a request or handle behind fails there.
class ev_file_test : public ::testing::Test {
 protected:
  void SetUp() override {
    uv_loop_init(&loop);
    ASSERT_FALSE(dir.path.empty());
  }
  void TearDown() override {
    uv_run(&loop, UV_RUN_DEFAULT);
    EXPECT_EQ(uv_loop_close(&loop), 0);
  }
  bool run_until(const std::function<bool()>& done) {
    while (!done() && uv_loop_alive(&loop)) uv_run(&loop, UV_RUN_ONCE);
    return done();
  }
  // Writes a file of the given length filled with 0x5a bytes and returns its path.
  std::string make_file(const std::string& name, size_t length) {
    std::string path = dir.path + "/" + name;
    write_file(path, std::vector<uint8_t>(length, 0x5a));
    return path;
  }

  uv_loop_t loop;
  temp_dir dir;
};

}  // namespace

// ------------------------------------------------------------------ ev_file

TEST_F(ev_file_test, open_with_size_query_reports_the_length_first) {
  struct row {
    size_t length;
  };
  // The empty file checks that a reported size of 0 replaces the stale 77 instead of being
  // skipped.
  for (const row& r : {row{0}, row{5000}}) {
    std::string path = make_file("sized" + std::to_string(r.length), r.length);
    file_probe probe;
    ev_file f(&loop, &probe);
    f.size = 77;  // stale from an earlier use
    ASSERT_TRUE(f.open(path, UV_FS_O_RDWR, 0, true));
    // open has returned but no callback has run yet, so the open is asynchronous.
    EXPECT_EQ(f.state, ev_file::opening);
    ASSERT_TRUE(run_until([&] { return probe.opens == 1; }));
    EXPECT_EQ(probe.open_result, 0);
    EXPECT_EQ(f.size, static_cast<int64_t>(r.length)) << r.length;
    EXPECT_EQ(f.state, ev_file::opened);
    EXPECT_GE(f.fd, 0);
    // Once the open and the size query have both finished, no request remains queued.
    EXPECT_EQ(f.requests.count(), 0);
  }
  // A missing path is still accepted by open(). The failure arrives later through the callback as
  // UV_ENOENT, and the state becomes failed.
  file_probe probe;
  ev_file missing(&loop, &probe);
  ASSERT_TRUE(missing.open(dir.path + "/absent", UV_FS_O_RDWR, 0, true));
  ASSERT_TRUE(run_until([&] { return probe.opens == 1; }));
  EXPECT_EQ(probe.open_result, UV_ENOENT);
  EXPECT_EQ(missing.state, ev_file::failed);
  EXPECT_TRUE(log_capture_contains("open file error:" + dir.path + "/absent"));
}

TEST_F(ev_file_test, transfers_report_their_results) {
  // Writes 5 bytes at offset 10 of an empty file, which grows it to 15. Truncating to 12 then cuts
  // it back, and file_length checks that.
  std::string path = make_file("rw", 0);
  file_probe probe;
  ev_file f(&loop, &probe);
  ASSERT_TRUE(f.open(path, UV_FS_O_RDWR, 0, false));
  ASSERT_TRUE(run_until([&] { return probe.opens == 1; }));
  char text[] = "hello";
  uv_buf_t out = uv_buf_init(text, 5);
  ASSERT_TRUE(f.write(&out, 1, 10, nullptr));
  ASSERT_TRUE(run_until([&] { return probe.writes == 1; }));
  EXPECT_EQ(probe.write_result, 5);
  char back[8] = {};
  uv_buf_t in = uv_buf_init(back, 5);
  ASSERT_TRUE(f.read(&in, 1, 10, 5, nullptr));
  ASSERT_TRUE(run_until([&] { return probe.reads == 1; }));
  EXPECT_EQ(probe.read_result, 5);
  EXPECT_STREQ(back, "hello");
  // The truncate and the flush are submitted back to back without waiting in between, and both
  // must report 0.
  ASSERT_TRUE(f.truncate(12));
  ASSERT_TRUE(f.async());
  ASSERT_TRUE(run_until([&] { return probe.truncates == 1 && probe.flushes == 1; }));
  EXPECT_EQ(probe.truncate_result, 0);
  EXPECT_EQ(probe.flush_result, 0);
  EXPECT_EQ(file_length(path), 12);

  // Without a callback target the work is still done.
  ev_file silent(&loop, nullptr);
  // With no callback object, completion can only be seen through state and the request count.
  ASSERT_TRUE(silent.open(path, UV_FS_O_RDWR, 0, false));
  ASSERT_TRUE(run_until([&] { return silent.state == ev_file::opened; }));
  ASSERT_TRUE(silent.write(&out, 1, 0, nullptr));
  ASSERT_TRUE(run_until([&] { return silent.requests.count() == 0; }));
  EXPECT_EQ(read_file(path)[0], 'h');
}

TEST_F(ev_file_test, close_drops_the_completions_in_flight) {
  // 4 MiB, so the reads are likely still running when close is called.
  const size_t length = 4 << 20;
  std::string path = make_file("big", length);
  int baseline = open_descriptors();
  file_probe probe;
  {
    ev_file f(&loop, &probe);
    ASSERT_TRUE(f.open(path, UV_FS_O_RDONLY, 0, false));
    ASSERT_TRUE(run_until([&] { return probe.opens == 1; }));
    std::vector<uint8_t> lent(length);
    uv_buf_t b = uv_buf_init(reinterpret_cast<char*>(lent.data()), static_cast<unsigned>(length));
    // One read goes into memory the test lends. The other uses a buffer handed over to the ev_file
    // through the unique_ptr.
    ASSERT_TRUE(f.read(&b, 1, 0, length, nullptr));
    ASSERT_TRUE(f.read_owned(std::unique_ptr<uint8_t[]>(new uint8_t[length]), length, 0));
    EXPECT_EQ(f.requests.count(), 2);
    f.close();
    // close clears the request list, the descriptor and the state at once, without waiting for the
    // reads.
    EXPECT_EQ(f.requests.count(), 0);
    EXPECT_EQ(f.fd, -1);
    EXPECT_EQ(f.state, ev_file::closed);
    uv_run(&loop, UV_RUN_DEFAULT);  // the lent memory must outlive the read
  }
  // Neither read reports, even though the loop was drained after the close.
  EXPECT_EQ(probe.reads, 0);
  EXPECT_EQ(open_descriptors(), baseline);

  // Closing while the open is in flight: whether libuv cancels the open or
  // it completes, no report arrives and no descriptor stays behind.
  for (int i = 0; i < 20; ++i) {
    ev_file f(&loop, &probe);
    // Alternates between opens with and without the size query. Every fourth iteration drains the
    // loop, so closes meet both idle loops and loops with earlier requests pending.
    ASSERT_TRUE(f.open(path, UV_FS_O_RDONLY, 0, i % 2 == 0));
    f.close();
    EXPECT_EQ(f.state, ev_file::closed);
    if (i % 4 == 0) uv_run(&loop, UV_RUN_DEFAULT);
  }
  uv_run(&loop, UV_RUN_DEFAULT);
  // Still the single report from the first part; none of the twenty closed opens adds one.
  EXPECT_EQ(probe.opens, 1);
  EXPECT_EQ(open_descriptors(), baseline);
}

TEST_F(ev_file_test, refuses_what_it_cannot_submit) {
  std::string path = make_file("refuse", 10);
  file_probe probe;
  ev_file f(&loop, &probe);
  // An ev_file that is closed, opening or failed refuses a flush, as do the checks below.
  EXPECT_FALSE(f.async());  // closed
  ASSERT_TRUE(f.open(path, UV_FS_O_RDWR, 0, false));
  EXPECT_FALSE(f.async());                             // opening
  EXPECT_FALSE(f.open(path, UV_FS_O_RDWR, 0, false));  // one descriptor at a time
  ASSERT_TRUE(run_until([&] { return probe.opens == 1; }));
  char byte = 0;
  uv_buf_t b = uv_buf_init(&byte, 1);
  // A zero buffer count and a null buffer list are both rejected before anything is queued, so the
  // request count stays 0.
  EXPECT_FALSE(f.read(&b, 0, 0, 1, nullptr));  // no buffers: libuv refuses at once
  EXPECT_FALSE(f.write(nullptr, 0, 0, nullptr));
  EXPECT_EQ(f.requests.count(), 0);
  f.close();

  ev_file failed(&loop, &probe);
  ASSERT_TRUE(failed.open(dir.path + "/absent", UV_FS_O_RDWR, 0, false));
  ASSERT_TRUE(run_until([&] { return probe.opens == 2; }));
  EXPECT_EQ(failed.state, ev_file::failed);
  EXPECT_FALSE(failed.async());
  uv_run(&loop, UV_RUN_DEFAULT);
  // None of the refused submissions reported anything, even after the loop ran dry.
  EXPECT_EQ(probe.reads + probe.writes + probe.flushes, 0);
}

// ---------------------------------------------------------------- fileblock

TEST(fileblock, bit_tables_match_a_bit_scan) {
  // A scan from bit 7 down to bit 0 leaves each variable at the lowest matching bit, or -1 if
  // there is none. For v = 6 (binary 110), the lowest clear bit is 0 and the lowest set bit is 1.
  // For 0 there is no set bit, and for 255 there is no clear bit.
  for (int v = 0; v < 256; ++v) {
    int clear = -1, set = -1;
    for (int bit = 7; bit >= 0; --bit) {
      if ((v >> bit & 1) == 0)
        clear = bit;
      else
        set = bit;
    }
    EXPECT_EQ(lowest_clear_bit[v], clear) << v;
    EXPECT_EQ(lowest_set_bit[v], set) << v;
  }
  // The mask keeps bit r and above, cut to a byte. For r = 3 that is 0xf8.
  for (int r = 0; r < 8; ++r) EXPECT_EQ(high_bits_mask[r], static_cast<uint8_t>(0xff << r)) << r;
}

// Each row is a file size; its last block, its mask layout and the chunk map
// of its last block after reset_mask follow from it. Bytes of the chunk map
// before `partial_at` are 0, the byte there is `partial`, all later ones 0xff.
TEST(fileblock, block_format_table) {
  // Worked rows follow. At 4100 bytes there are three chunks, the last 1348 long, so the first two
  // cover 2752. At 262144 bytes there are 191 chunks: 23 zero bytes are 184 chunks, and 0x80
  // leaves 7 more bits clear. At 4112 bytes a second 16-byte unit fits at page_step, which it does
  // not at 4100.
  struct row {
    int64_t file_size;
    int32_t n_blocks, bitmap_len, image_size;
    uint8_t bitmap_tail;  // preset bits of the bitmap's last byte
    int32_t last_length, chunk_count, last_chunk;
    int32_t partial_at;
    uint8_t partial;
    int32_t units;  // sampled and scrambled 16-byte units of the last block
  };
  // The bitmap tails preset the bits past the last block: 0xfe for one block, 0x00 for eight, and
  // 0xfc for ten over two bytes. image_size grows by 112 from one block to eight, which is 7 * 16.
  const row rows[] = {
      {100, 1, 1, 177, 0xfe, 100, 1, 100, 0, 0xfe, 1},
      {4100, 1, 1, 177, 0xfe, 4100, 3, 1348, 0, 0xf8, 1},
      {4112, 1, 1, 177, 0xfe, 4112, 3, 1360, 0, 0xf8, 2},
      {11008, 1, 1, 177, 0xfe, 11008, 8, 1376, 1, 0xff, 3},
      {262144, 1, 1, 177, 0xfe, 262144, 191, 704, 23, 0x80, 64},
      {2097152, 8, 1, 289, 0x00, 262144, 191, 704, 23, 0x80, 64},
      {9 * 262144 + 11008, 10, 2, 322, 0xfc, 11008, 8, 1376, 1, 0xff, 3},
  };
  aes_key key;
  make_content_key(test_id, &key);
  auto plain = std::make_unique<file_block_buffer>();
  auto scrambled = std::make_unique<file_block_buffer>();
  for (const row& r : rows) {
    SCOPED_TRACE(r.file_size);
    mask_layout l = layout_for(r.file_size);
    EXPECT_EQ(l.n_blocks, r.n_blocks);
    EXPECT_EQ(l.bitmap_len, r.bitmap_len);
    EXPECT_EQ(l.image_size, r.image_size);
    // The image is pre-filled with 0xee, so init_mask_image must itself write every header and
    // bitmap byte that is checked.
    std::vector<uint8_t> image(l.image_size, 0xee);
    init_mask_image(image.data(), r.file_size);
    EXPECT_EQ(mask_file_size(image.data()), r.file_size);
    EXPECT_EQ(mask_finished_size(image.data()), 0);
    EXPECT_EQ(image[mask_header_size + l.bitmap_len - 1], r.bitmap_tail);
    // Every bitmap byte except the last is zero.
    for (int32_t i = 0; i < l.bitmap_len - 1; ++i) EXPECT_EQ(image[mask_header_size + i], 0);

    uint32_t last = static_cast<uint32_t>(r.n_blocks - 1);
    ASSERT_EQ(block_length(r.file_size, last), r.last_length);
    // One index past the last block has length 0.
    EXPECT_EQ(block_length(r.file_size, last + 1), 0);
    file_block block;
    block.index = last;
    block.start = static_cast<int64_t>(last) * block_size;
    std::unique_ptr<file_block_buffer> owned(block.alloc_buffer());
    EXPECT_EQ(owned->index, last);
    ASSERT_TRUE(owned->set_length(r.last_length));
    EXPECT_EQ(owned->chunk_count, r.chunk_count);
    EXPECT_EQ(owned->last_chunk, r.last_chunk);
    // The chunk map is filled with junk and received set to 99, so reset_mask has to overwrite
    // both.
    std::memset(block.chunk_map, 0x5a, chunk_map_size);
    block.received = 99;
    block.reset_mask();
    EXPECT_EQ(block.received, 0);
    for (int32_t i = 0; i < chunk_map_size; ++i) {
      uint8_t want = i < r.partial_at ? 0 : i == r.partial_at ? r.partial : 0xff;
      EXPECT_EQ(block.chunk_map[i], want) << "byte " << i;
    }
    // With nothing received, the first missing byte is the block's start. Marking chunks 0 to 2
    // moves it three chunks in. That is only checked when a fourth chunk exists to be missing.
    EXPECT_EQ(block.first_missing_offset(), block.start);
    if (r.chunk_count > 3) {
      block.chunk_map[0] |= 0x07;
      EXPECT_EQ(block.first_missing_offset(), block.start + 3 * chunk_size);
    }
    std::memset(block.chunk_map, 0xff, chunk_map_size);
    // A chunk map with every bit set has no missing offset, which is reported as -1.
    EXPECT_EQ(block.first_missing_offset(), -1);

    // Scrambling touches exactly the sampled units and round-trips.
    plain->index = last;
    plain->set_length(r.last_length);
    fill_content(plain->data, r.last_length, last, 1);
    scrambled->index = last;
    scrambled->set_length(r.last_length);
    std::memcpy(scrambled->data, plain->data, r.last_length);
    scramble_block(scrambled.get(), &key);
    int32_t changed_units = 0;
    // Bytes outside a unit, and bytes of a last unit that would run past the block's end, must
    // match the plain copy. Each unit that does fit is counted once, at its first byte, if it
    // changed.
    for (int32_t o = 0; o < r.last_length; ++o) {
      if (o % page_step >= scramble_unit_size ||
          o - o % page_step + scramble_unit_size > r.last_length) {
        ASSERT_EQ(plain->data[o], scrambled->data[o]) << "offset " << o;
      } else if (o % page_step == 0 &&
                 std::memcmp(plain->data + o, scrambled->data + o, scramble_unit_size) != 0) {
        ++changed_units;
      }
    }
    EXPECT_EQ(changed_units, r.units);
    unscramble_block(scrambled.get(), &key);
    EXPECT_EQ(std::memcmp(plain->data, scrambled->data, r.last_length), 0);

    // The digest covers the id, the index and the sampled units only.
    uint8_t base[16], other[16];
    block_digest(plain.get(), test_id, base);
    auto sampled = [&](int32_t o) {
      return o % page_step < scramble_unit_size &&
             o - o % page_step + scramble_unit_size <= r.last_length;
    };
    // The probes are the byte just after the first unit, the first byte of the page past the last
    // unit, and the last byte. Probes outside the block or inside a unit are skipped. Flipping the
    // rest must leave the digest unchanged.
    for (int32_t o : {scramble_unit_size, r.units * page_step, r.last_length - 1}) {
      if (o >= r.last_length || sampled(o)) continue;
      plain->data[o] ^= 1;
      block_digest(plain.get(), test_id, other);
      EXPECT_EQ(std::memcmp(base, other, 16), 0) << "offset " << o;
      plain->data[o] ^= 1;
    }
    // Flipping the last byte of the last sampled unit must change the digest, and so must a
    // different block index.
    plain->data[(r.units - 1) * page_step + 15] ^= 1;
    block_digest(plain.get(), test_id, other);
    EXPECT_NE(std::memcmp(base, other, 16), 0);
    plain->data[(r.units - 1) * page_step + 15] ^= 1;
    plain->index = last + 1;
    block_digest(plain.get(), test_id, other);
    EXPECT_NE(std::memcmp(base, other, 16), 0);
  }
}

TEST(fileblock, content_key_is_the_md5_of_id_salt_id) {
  // The expected key is built by hand: MD5 over the id, the salt and the id again, used as an
  // AES-128 key.
  std::string text = std::string(test_id) + "qx" + test_id;
  uint8_t raw[16];
  md5_digest(text.data(), text.size(), raw);
  aes_key expected, key;
  aes_set_key(raw, &expected, 128);
  make_content_key(test_id, &key);
  // The keys are compared by encrypting the same block with both, instead of comparing the key
  // structures.
  uint8_t in[16] = {1, 2, 3}, a[16], b[16];
  aes_encrypt_block(in, a, &expected, 128);
  aes_encrypt_block(in, b, &key, 128);
  EXPECT_EQ(std::memcmp(a, b, 16), 0);
}

TEST(fileblock, waiters_hear_once_and_may_leave_from_the_callback) {
  struct waiter : file_blockbuf_ref {
    void on_block_ready(file_block_buffer* b) override {
      ++calls;
      // The first waiter unlinks itself while it is being notified. Every waiter must still be
      // called exactly once, and two must remain listed.
      if (leave) b->waiters.remove(&node);
    }
    int calls = 0;
    bool leave = false;
  };
  auto b = std::make_unique<file_block_buffer>();
  waiter w[3];
  w[0].leave = true;
  for (waiter& x : w) b->waiters.add_tail(&x.node);
  b->notify_waiters();
  for (waiter& x : w) EXPECT_EQ(x.calls, 1);
  EXPECT_EQ(b->waiters.count(), 2);
  // Ready is checked by the enum's numeric values: 1 to 3 are not ready, and 4 and 5 are.
  for (int s : {1, 2, 3}) {
    b->state = static_cast<file_block_buffer::buffer_state>(s);
    EXPECT_FALSE(b->is_ready()) << s;
  }
  for (int s : {4, 5}) {
    b->state = static_cast<file_block_buffer::buffer_state>(s);
    EXPECT_TRUE(b->is_ready()) << s;
  }
  // A length must be between 1 and block_size.
  EXPECT_FALSE(b->set_length(0));
  EXPECT_FALSE(b->set_length(block_size + 1));
  // The waiters are destroyed before b, so their nodes are unlinked first to keep b's list from
  // pointing at dead objects.
  b->waiters.clear();
}

// Whether the page holding p is mapped in this process.
bool page_mapped(const void* p) {
  // mincore needs a page-aligned address, so p is rounded down to its page start. The call fails
  // for an unmapped range, so success means the page is mapped.
  uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  unsigned char resident = 0;
  return mincore(reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) & ~(page - 1)),
                 static_cast<size_t>(page), &resident) == 0;
}

// Buffers come and go between small objects that live on, as a task's do.
// Once no buffer is in use their memory must be the system's again: an
// agent that had started a few dozen files kept tens of megabytes of freed
// buffers. A larger block freed first (a whole-file check's read buffer did
// it) teaches glibc's allocator to serve buffers from its heap, and the
// second round runs after buffers were freed once.
TEST(fileblock, freed_buffers_go_back_to_the_system) {
  // Filled before freeing so its pages really were in use.
  std::unique_ptr<uint8_t[]> larger(new uint8_t[4 * block_size]);
  std::memset(larger.get(), 1, 4 * block_size);
  larger.reset();
  std::vector<std::unique_ptr<char[]>> lingering;
  for (int round = 0; round < 2; ++round) {
    std::vector<std::unique_ptr<file_block_buffer>> held;
    std::vector<const uint8_t*> first, last;
    for (int i = 0; i < 4; ++i) {
      held.push_back(std::make_unique<file_block_buffer>());
      std::memset(held.back()->data, 0x5a, block_size);
      first.push_back(held.back()->data);
      last.push_back(held.back()->data + block_size - 1);
      // Small allocations made between the buffers stay alive across both rounds, as a task's
      // objects would.
      lingering.push_back(std::make_unique<char[]>(64));
    }
    held.pop_back();  // others in use: it waits in the pool for the next block
    // With three buffers still held, the freed fourth keeps its page mapped.
    EXPECT_TRUE(page_mapped(first[3])) << round;
    held.clear();
    for (size_t i = 0; i < first.size(); ++i) {
      // Once every buffer is freed, both the first and last page of each must be unmapped, in both
      // rounds.
      EXPECT_FALSE(page_mapped(first[i])) << round << " " << i;
      EXPECT_FALSE(page_mapped(last[i])) << round << " " << i;
    }
  }
}

// ------------------------------------------------------------- file_storage

TEST(file_storage, created_files_come_back_on_reopen) {
  temp_dir dir;
  // Six blocks, the last only 3000 bytes long.
  const int64_t size = 5 * static_cast<int64_t>(block_size) + 3000;
  {
    storage_harness h(dir.path, size);
    EXPECT_FALSE(h.open_files());  // nothing there yet
    EXPECT_TRUE(log_capture_contains("file store open err:" + std::string(test_id)));
    ASSERT_TRUE(h.create_files());
    EXPECT_EQ(file_length(h.store_path), size);
    // The create gives the store its full length, but the mask file stays empty until the first
    // flush writes it.
    EXPECT_EQ(file_length(h.mask_path), 0);
    ASSERT_TRUE(h.flush());
    EXPECT_EQ(file_length(h.mask_path), h.layout.image_size);
    ASSERT_TRUE(h.write_blocks({0, 2, 5}));
    // Written blocks count as unsynced until a flush cycle records them in the mask file. Three of
    // six blocks do not make the file complete.
    EXPECT_TRUE(h.storage->has_unsynced());
    ASSERT_TRUE(h.flush());
    EXPECT_FALSE(h.storage->has_unsynced());
    EXPECT_FALSE(h.storage->is_complete());
  }
  std::vector<uint8_t> recorded;
  {
    storage_harness h(dir.path, size);
    ASSERT_TRUE(h.open_files());
    EXPECT_TRUE(log_capture_contains("file store open ok:" + std::string(test_id)));
    EXPECT_EQ(h.claimed_in(h.image), (std::vector<uint32_t>{0, 2, 5}));
    EXPECT_EQ(mask_finished_size(h.image.data()), 2 * static_cast<int64_t>(block_size) + 3000);
    // With six blocks, bits 6 and 7 of the first bitmap byte are padding and must come back set.
    EXPECT_EQ(h.image[mask_header_size] & 0xc0, 0xc0);  // bits past block 5 preset
    for (uint32_t i : {0u, 2u, 5u}) {
      std::vector<uint8_t> plain(block_length(size, i));
      fill_content(plain.data(), static_cast<int32_t>(plain.size()), i, 0);
      uint8_t want[16];
      digest_of_plain(plain.data(), static_cast<int32_t>(plain.size()), i, &h.key, want);
      EXPECT_EQ(std::memcmp(mask_digest(h.image.data(), h.layout, i), want, 16), 0) << i;
    }
    uint8_t zero[16] = {};
    // Block 1 was never written, so its digest slot is still all zero.
    EXPECT_EQ(std::memcmp(mask_digest(h.image.data(), h.layout, 1), zero, 16), 0);

    // A stored block reads back through the storage.
    auto b = std::make_unique<file_block_buffer>();
    b->index = 5;
    b->set_length(block_length(size, 5));
    ASSERT_TRUE(h.storage->read_buffer(b.get()));
    ASSERT_TRUE(h.run_until([&] { return h.reads.size() == 1; }));
    // The last block is short, so the read returns its 3000 bytes.
    EXPECT_EQ(h.reads[0].second, 3000);
    std::vector<uint8_t> want(3000);
    fill_content(want.data(), 3000, 5, 0);
    EXPECT_EQ(std::memcmp(b->data, want.data(), 3000), 0);

    ASSERT_TRUE(h.write_blocks({1, 3, 4}));
    // Writing the remaining blocks completes the file before any flush.
    EXPECT_TRUE(h.storage->is_complete());
    ASSERT_TRUE(h.flush());
  }
  {
    // A mask whose finished size equals the file size opens complete.
    storage_harness h(dir.path, size);
    ASSERT_TRUE(h.open_files());
    EXPECT_TRUE(h.storage->is_complete());
    EXPECT_EQ(mask_finished_size(h.image.data()), size);
    EXPECT_EQ(h.claimed_in(h.image).size(), 6u);
  }
}

TEST(file_storage, rejected_files_fail_the_open_and_are_recreated) {
  const int64_t size = 2 * static_cast<int64_t>(block_size) + 500;
  const mask_layout l = layout_for(size);
  const std::string id = test_id;
  // damage edits the saved mask bytes, the store length and whether each file exists. line is the
  // log text the failed open must produce.
  struct row {
    const char* name;
    std::function<void(std::vector<uint8_t>& mask, int64_t& store_size, bool& has_mask,
                       bool& has_store)>
        damage;
    std::string line;  // "" = opens
    // A store file with data and no mask file at all is not a download's:
    // the create refuses to replace it.
    bool recreated = true;
  };
  // Recomputes the checksum after an edit, so the open gets past the checksum check and fails on
  // the later check the row aims at.
  auto restamp = [&](std::vector<uint8_t>& m) { stamp_mask_checksum(m.data(), l.image_size); };
  const row rows[] = {
      {"intact", [](auto&, auto&, auto&, auto&) {}, ""},
      {"mask missing", [](auto&, auto&, bool& has_mask, auto&) { has_mask = false; },
       "file:" + id + " " + std::to_string(UV_ENOENT) + " file_size:0", false},
      {"mask empty", [](std::vector<uint8_t>& m, auto&, auto&, auto&) { m.clear(); },
       "file:" + id + " 0 file_size:0"},
      {"mask of 160 bytes", [](std::vector<uint8_t>& m, auto&, auto&, auto&) { m.resize(160); },
       "file:" + id + " 0 file_size:160"},
      {"mask too long",
       [](std::vector<uint8_t>& m, auto&, auto&, auto&) { m.resize(m.size() + 16); },
       "mask file size err:" + std::to_string(l.image_size + 16) + " " +
           std::to_string(l.image_size)},
      {"bad checksum",
       [](std::vector<uint8_t>& m, auto&, auto&, auto&) { m[mask_header_size + 5] ^= 1; },
       "checksum err:" + id + " " + std::to_string(size)},
      {"zero file size",
       [&](std::vector<uint8_t>& m, auto&, auto&, auto&) {
         // Clears the 8-byte file size field.
         std::memset(m.data() + mask_file_size_offset, 0, 8);
         restamp(m);
       },
       "file store open err:" + id},
      {"other file size",
       [&](std::vector<uint8_t>& m, auto&, auto&, auto&) {
         uint8_t* image = m.data();
         int64_t other = size + 1;
         // Writes size + 1 into the field one byte at a time, lowest byte first.
         for (int i = 0; i < 8; ++i)
           image[mask_file_size_offset + i] = static_cast<uint8_t>(other >> (8 * i));
         restamp(m);
       },
       "bad file size:" + id + " file size:" + std::to_string(size + 1)},
      {"finished above file size",
       [&](std::vector<uint8_t>& m, auto&, auto&, auto&) {
         set_mask_finished_size(m.data(), size + 1);
         restamp(m);
       },
       "finish size err:" + id + " " + std::to_string(size) + " " + std::to_string(size + 1)},
      // Claims that disagree with themselves behind a right checksum: a task
      // would call itself finished, or look for blocks past the end.
      {"finished is not the claimed blocks' sum",
       [&](std::vector<uint8_t>& m, auto&, auto&, auto&) {
         set_mask_finished_size(m.data(), size);
         restamp(m);
       },
       "mask claims err:" + id + " " + std::to_string(size) + " " + std::to_string(size)},
      {"tail bits cleared",
       [&](std::vector<uint8_t>& m, auto&, auto&, auto&) {
         // With three blocks only bits 0 to 2 are real. Clearing the preset bits above them must
         // be rejected.
         mask_bitmap(m.data())[l.bitmap_len - 1] &= 0x07;
         restamp(m);
       },
       "mask claims err:" + id + " " + std::to_string(size) + " " +
           std::to_string(block_size)},
      {"store length differs", [](auto&, int64_t& store_size, auto&, auto&) { store_size -= 1; },
       "store file size err:" + id},
      {"store missing", [](auto&, auto&, auto&, bool& has_store) { has_store = false; },
       id + " open store file err "},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row starts from a fresh directory.
    temp_dir dir;
    std::vector<uint8_t> mask;
    {
      // A valid pair with block 0 stored is the starting point of every row.
      storage_harness h(dir.path, size);
      ASSERT_TRUE(h.ready_files());
      ASSERT_TRUE(h.write_blocks({0}));
      ASSERT_TRUE(h.flush());
      mask = read_file(h.mask_path);
    }
    int64_t store_size = size;
    bool has_mask = true, has_store = true;
    // Applies the damage to the saved copy, then writes the files back, removing the ones a row
    // drops.
    r.damage(mask, store_size, has_mask, has_store);
    std::string mask_path = dir.path + "/data.mask", store_path = dir.path + "/data.bin";
    if (has_mask) {
      write_file(mask_path, mask);
    } else {
      std::remove(mask_path.c_str());
    }
    if (has_store) {
      // Sets the store to the row's length: the file size, or one byte less.
      ASSERT_EQ(::truncate(store_path.c_str(), store_size), 0);
    } else {
      std::remove(store_path.c_str());
    }

    storage_harness h(dir.path, size);
    take_log_capture();
    bool opened = h.open_files();
    if (r.line.empty()) {
      EXPECT_TRUE(opened);
      EXPECT_EQ(h.claimed_in(h.image), std::vector<uint32_t>{0});
      continue;
    }
    EXPECT_FALSE(opened);
    EXPECT_TRUE(log_capture_contains(r.line)) << r.line;
    EXPECT_TRUE(log_capture_contains("file store open err:" + id));
    // After any rejection the storage is in the failed state. It reports a store without a mask
    // only for the row whose mask file was removed.
    EXPECT_EQ(h.storage->current_state(), file_storage::storage_failed);
    EXPECT_EQ(h.storage->store_without_mask(), !r.recreated);
    // The worker clears its image and recreates both files.
    h.clear_mask_image();
    if (!r.recreated) {
      const std::vector<uint8_t> before = read_file(h.store_path);
      // The create must refuse to replace that store. Its bytes stay unchanged and no mask file
      // appears.
      EXPECT_FALSE(h.create_files());
      EXPECT_TRUE(log_capture_contains("store file exists without a mask file:" + id));
      EXPECT_EQ(read_file(h.store_path), before);
      EXPECT_EQ(file_length(h.mask_path), -1);
      continue;
    }
    ASSERT_TRUE(h.create_files());
    EXPECT_EQ(file_length(h.store_path), size);
    ASSERT_TRUE(h.flush());
    EXPECT_EQ(file_length(h.mask_path), l.image_size);
    // A recreated pair claims nothing until blocks are written again, and it must reopen.
    EXPECT_TRUE(h.claimed_on_disk().empty());
    ASSERT_TRUE(h.open_files());
  }
}

// Lowers this process's file size limit for its lifetime; a write or
// truncate past it fails with EFBIG instead of killing the process.
struct file_size_limit {
  // SIGXFSZ is ignored before the limit is lowered, so going past the limit returns EFBIG instead
  // of killing the process. The destructor restores both the limit and the old handler.
  explicit file_size_limit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved);
    old_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved;
    lowered.rlim_cur = bytes;
    ok = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~file_size_limit() {
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);
  }
  rlimit saved{};
  sighandler_t old_handler;
  bool ok = false;
};

TEST(file_storage, a_failed_truncate_fails_the_create) {
  const std::string id = test_id;
  {
    // The store file cannot get its length. Large and sparse, so that the
    // limit stays far above anything else this process may write.
    const int64_t size = int64_t{16} << 30;
    temp_dir dir;
    storage_harness h(dir.path, size);
    EXPECT_FALSE(h.open_files());
    {
      // The 8 GiB limit is half the 16 GiB length, so the store's truncate fails with UV_EFBIG and
      // the file stays at length 0.
      file_size_limit limit(rlim_t{8} << 30);
      ASSERT_TRUE(limit.ok);
      EXPECT_FALSE(h.create_files());
    }
    EXPECT_TRUE(log_capture_contains("truncate error! " + id + " " + std::to_string(UV_EFBIG)));
    EXPECT_EQ(h.storage->current_state(), file_storage::storage_failed);
    EXPECT_EQ(file_length(h.store_path), 0);
  }
  {
    // The old mask file cannot be emptied: it would go on claiming block 0
    // of a store file whose length the create is about to change.
    const int64_t size = 3 * static_cast<int64_t>(block_size);
    temp_dir dir;
    {
      storage_harness h(dir.path, size);
      ASSERT_TRUE(h.ready_files());
      ASSERT_TRUE(h.write_blocks({0}));
      ASSERT_TRUE(h.flush());
    }
    // A store one byte short makes the open fail, so the create below has to run.
    ASSERT_EQ(::truncate((dir.path + "/data.bin").c_str(), size - 1), 0);
    storage_harness h(dir.path, size);
    EXPECT_FALSE(h.open_files());
    h.clear_mask_image();
    int32_t mask_fd = h.storage->mask.fd;
    // A descriptor of -1 makes the mask's truncate fail. The real descriptor is put back
    // afterwards so the close still closes it.
    h.storage->mask.fd = -1;
    EXPECT_FALSE(h.create_files());
    h.storage->mask.fd = mask_fd;
    EXPECT_TRUE(log_capture_contains("truncate error:" + id));
    EXPECT_EQ(h.storage->current_state(), file_storage::storage_failed);
  }
}

TEST(file_storage, a_failed_transfer_is_reported_never_success) {
  temp_dir dir;
  const int64_t size = 3 * static_cast<int64_t>(block_size);
  storage_harness h(dir.path, size);
  ASSERT_TRUE(h.ready_files());

  // Buffers that do not match a block of this file are refused outright.
  auto stray = std::make_unique<file_block_buffer>();
  stray->index = 3;
  stray->set_length(block_size);
  // Index 3 is past the last of three blocks, and 100 bytes is not block 1's length, so both
  // buffers are refused before anything is queued.
  EXPECT_FALSE(h.storage->write_buffer(stray.get()));
  stray->index = 1;
  stray->set_length(100);
  EXPECT_FALSE(h.storage->read_buffer(stray.get()));
  EXPECT_TRUE(log_capture_contains("bad block buffer:" + std::string(test_id)));

  int32_t fd = h.storage->store.fd;
  int32_t direct_fd = h.storage->direct.fd;
  h.storage->store.fd = -1;  // every transfer now fails in the worker thread
  h.storage->direct.fd = -1;
  // verified_block sets block 1's bit in the harness image before this write fails.
  ASSERT_TRUE(h.submit_write(1));
  auto b = std::make_unique<file_block_buffer>();
  b->index = 2;
  b->set_length(block_size);
  ASSERT_TRUE(h.storage->read_buffer(b.get()));
  ASSERT_TRUE(h.run_until([&] { return h.writes.size() == 1 && h.reads.size() == 1; }));
  h.storage->store.fd = fd;
  h.storage->direct.fd = direct_fd;
  EXPECT_EQ(h.writes[0].second, UV_EBADF);
  EXPECT_EQ(h.reads[0].second, UV_EBADF);
  // A failed write adds no unsynced block. The test expects the following flush to put no claim on
  // disk, not even block 1's bit from the image.
  EXPECT_FALSE(h.storage->has_unsynced());
  ASSERT_TRUE(h.flush());
  EXPECT_TRUE(h.claimed_on_disk().empty());
}

TEST(file_storage, the_mask_write_waits_for_the_store_flush) {
  temp_dir dir;
  storage_harness h(dir.path, 4 * static_cast<int64_t>(block_size));
  ASSERT_TRUE(h.ready_files());
  ASSERT_TRUE(h.write_blocks({0, 1}));
  const std::vector<uint8_t> before = read_file(h.mask_path);
  size_t reports = h.synced.size();
  ASSERT_TRUE(h.storage->sync());
  // The cycle starts with the store flush alone; nothing is queued on the mask file yet.
  EXPECT_EQ(h.storage->store.requests.count(), 1);
  EXPECT_EQ(h.storage->mask.requests.count(), 0);
  // A second sync during the cycle queues nothing new.
  EXPECT_TRUE(h.storage->sync());  // joins the running cycle
  EXPECT_EQ(h.storage->store.requests.count(), 1);
  EXPECT_EQ(h.storage->mask.requests.count(), 0);

  bool saw_mask_request = false;
  while (h.synced.size() == reports && uv_loop_alive(&h.loop)) {
    uv_run(&h.loop, UV_RUN_ONCE);
    if (h.storage->store_flush_running()) {
      // As long as the store flush is running, the mask file keeps its old bytes.
      EXPECT_EQ(read_file(h.mask_path), before);
    }
    if (h.storage->mask.requests.count() > 0) {
      saw_mask_request = true;
      // Any mask request must come only after the store flush has finished.
      EXPECT_FALSE(h.storage->store_flush_running());
      EXPECT_EQ(h.storage->store.requests.count(), 0);
      EXPECT_EQ(h.storage->mask.requests.count(), 1);  // the write, then the flush
    }
  }
  EXPECT_TRUE(saw_mask_request);
  ASSERT_EQ(h.synced.size(), reports + 1);
  EXPECT_TRUE(h.synced.back());
  EXPECT_EQ(h.claimed_on_disk(), (std::vector<uint32_t>{0, 1}));
  EXPECT_FALSE(h.storage->has_unsynced());
  EXPECT_TRUE(log_capture_contains("sync ok:" + std::string(test_id)));
}

TEST(file_storage, a_failed_flush_step_keeps_the_blocks_unsynced) {
  temp_dir dir;
  storage_harness h(dir.path, 4 * static_cast<int64_t>(block_size));
  ASSERT_TRUE(h.ready_files());
  ASSERT_TRUE(h.write_blocks({2}));
  const std::vector<uint8_t> before = read_file(h.mask_path);

  // The store flush fails: the mask file is not touched.
  int32_t store_fd = h.storage->store.fd;
  h.storage->store.fd = -1;
  // A store flush that fails leaves the mask file untouched. Its block stays unsynced, and no
  // cycle is left running.
  EXPECT_FALSE(h.flush());
  h.storage->store.fd = store_fd;
  EXPECT_EQ(read_file(h.mask_path), before);
  EXPECT_EQ(h.storage->unsynced_blocks(), 1);
  EXPECT_FALSE(h.storage->is_syncing());

  // The mask write fails (a descriptor that cannot write; flushing it would
  // succeed): still a failed flush.
  int32_t mask_fd = h.storage->mask.fd;
  // The descriptor is readable but not writable, so only the mask write fails.
  int read_only = ::open(h.mask_path.c_str(), O_RDONLY);
  ASSERT_GE(read_only, 0);
  h.storage->mask.fd = read_only;
  EXPECT_FALSE(h.flush());
  h.storage->mask.fd = mask_fd;
  ::close(read_only);
  EXPECT_TRUE(log_capture_contains("mask write err:" + std::string(test_id)));
  EXPECT_EQ(read_file(h.mask_path), before);
  EXPECT_EQ(h.storage->unsynced_blocks(), 1);
  EXPECT_TRUE(h.storage->has_unsynced());

  // With the real descriptors back, the next cycle records the block.
  ASSERT_TRUE(h.flush());
  EXPECT_EQ(h.claimed_on_disk(), std::vector<uint32_t>{2});
  EXPECT_FALSE(h.storage->has_unsynced());
}

TEST(file_storage, blocks_written_after_the_snapshot_wait_for_the_next_cycle) {
  temp_dir dir;
  storage_harness h(dir.path, 4 * static_cast<int64_t>(block_size));
  ASSERT_TRUE(h.ready_files());
  ASSERT_TRUE(h.write_blocks({0, 1}));
  size_t reports = h.synced.size();
  ASSERT_TRUE(h.storage->sync());
  // Block 3 is submitted after the cycle took its snapshot. Whenever its write completes, this
  // cycle must not claim it.
  ASSERT_TRUE(h.submit_write(3));  // completes before or after the cycle
  ASSERT_TRUE(h.run_until([&] { return h.synced.size() > reports && h.writes.size() == 3; }));
  EXPECT_TRUE(h.synced.back());
  EXPECT_EQ(h.storage->unsynced_blocks(), 1);
  EXPECT_EQ(h.claimed_on_disk(), (std::vector<uint32_t>{0, 1}));
  ASSERT_TRUE(h.flush());
  EXPECT_EQ(h.claimed_on_disk(), (std::vector<uint32_t>{0, 1, 3}));
  EXPECT_FALSE(h.storage->has_unsynced());
}

TEST(file_storage, the_twenty_fourth_new_block_starts_a_flush) {
  temp_dir dir;
  // The file is exactly flush_after_blocks blocks long, so the block that triggers the flush is
  // also the last one.
  storage_harness h(dir.path, static_cast<int64_t>(flush_after_blocks) * block_size);
  ASSERT_TRUE(h.ready_files());
  size_t reports = h.synced.size();
  std::vector<uint32_t> first;
  for (uint32_t i = 0; i + 1 < static_cast<uint32_t>(flush_after_blocks); ++i) first.push_back(i);
  ASSERT_TRUE(h.write_blocks(first));
  // Runs the loop until nothing is alive, to prove that one block short of the threshold starts no
  // cycle.
  h.run_until([] { return false; });  // nothing else may be pending
  EXPECT_EQ(h.synced.size(), reports);
  ASSERT_TRUE(h.write_blocks({static_cast<uint32_t>(flush_after_blocks - 1)}));
  // The threshold block starts a cycle without any sync() call from the test.
  ASSERT_TRUE(h.run_until([&] { return h.synced.size() > reports; }));
  EXPECT_TRUE(h.synced.back());
  EXPECT_EQ(h.claimed_on_disk().size(), static_cast<size_t>(flush_after_blocks));
  EXPECT_TRUE(h.storage->is_complete());
}

// ------------------------------------------------------------- crash safety

namespace {

// When this variable is set, the test binary acts as the crash writer instead of the parent.
const char crash_dir_env[] = "DADERARAV_STORAGE_CRASH_DIR";
// Carries the number of the pipe's write end. pipe() gives descriptors without close-on-exec, so
// the number is still valid after execve.
const char crash_fd_env[] = "DADERARAV_STORAGE_CRASH_FD";
const char crash_test_name[] = "storage_crash.a_killed_writer_never_leaves_a_false_claim";
// 21 blocks, the last 7777 bytes long.
const int64_t crash_file_size = 20 * static_cast<int64_t>(block_size) + 7777;

// The child's side: resume the download, write every missing block with a
// few in flight, flush every three blocks, tell the parent when writing
// starts. The parent kills it somewhere along the way.
void run_crash_writer(const std::string& dir, int ready_fd) {
  // Reopens what earlier writers left, or creates the pair if the open fails. The image then holds
  // the claims read from disk, so only missing blocks are written.
  storage_harness h(dir, crash_file_size);
  ASSERT_TRUE(h.ready_files());
  char ready = 'r';
  // Sent once the files are ready, so the parent's kill delay is measured from the start of
  // writing.
  ASSERT_EQ(::write(ready_fd, &ready, 1), 1);
  ::close(ready_fd);
  const size_t max_in_flight = 3;
  size_t submitted = 0, flushed_at = 0;
  for (int32_t next = 0;;) {
    // submitted minus completed writes is the number in flight. The inner loop tops it up to three
    // while blocks remain.
    while (submitted - h.writes.size() < max_in_flight && next < h.layout.n_blocks) {
      if (!bitmap_test(mask_bitmap(h.image.data()), next)) {
        ASSERT_TRUE(h.submit_write(next));
        ++submitted;
      }
      ++next;
    }
    // The inner loop stops only at three in flight or past the last block. Equal counts here mean
    // every block was submitted and every write has finished.
    if (submitted == h.writes.size()) break;
    uv_run(&h.loop, UV_RUN_ONCE);
    if (h.writes.size() >= flushed_at + 3) {
      flushed_at = h.writes.size();
      // A sync while a cycle runs joins it rather than queuing another.
      ASSERT_TRUE(h.storage->sync());
    }
  }
  for (const auto& w : h.writes) ASSERT_EQ(w.second, block_length(crash_file_size, w.first));
  while (h.storage->has_unsynced() || h.storage->is_syncing()) ASSERT_TRUE(h.flush());
  EXPECT_TRUE(h.storage->is_complete());
}

pid_t spawn_crash_writer(const std::string& dir, int* ready_fd) {
  int p[2];
  if (pipe(p) != 0) return -1;
  // Built before fork: the child only execs.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(std::string(crash_dir_env) + "=" + dir);
  env.push_back(std::string(crash_fd_env) + "=" + std::to_string(p[1]));
  std::vector<char*> envp;
  for (std::string& s : env) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  std::string filter = std::string("--gtest_filter=") + crash_test_name;
  char exe[] = "/proc/self/exe";
  // Runs this same test binary again, filtered to the crash test, so the child takes the writer
  // branch.
  char* argv[] = {exe, &filter[0], nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    ::close(p[0]);
    int quiet = ::open("/dev/null", O_WRONLY);
    // The child's stdout goes to /dev/null, keeping its test output out of the parent's.
    if (quiet >= 0) dup2(quiet, 1);
    execve(exe, argv, envp.data());
    // Reached only if execve fails; _exit avoids running the parent's copied exit handlers.
    _exit(127);
  }
  ::close(p[1]);
  *ready_fd = p[0];
  return pid;
}

// Waits for the child's status, killing it once the deadline passes.
int reap(pid_t pid, int64_t deadline_ms) {
  int status = 0;
  for (;;) {
    // Polls without blocking every 2 ms. After the deadline it sends SIGKILL on each pass until
    // the child is reaped. A waitpid error gives -1.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return -1;
    if (now_ms() > deadline_ms) kill(pid, SIGKILL);
    usleep(2000);
  }
}

// Reopens what a writer left behind. Returns the number of claimed blocks;
// every claim must hold on disk.
int check_left_files(const std::string& dir) {
  storage_harness h(dir, crash_file_size);
  if (!h.open_files()) {
    // Only a create that never reached its first flush may leave an
    // unusable pair, and then the mask file is empty.
    EXPECT_LE(file_length(h.mask_path), 0);
    return 0;
  }
  std::ifstream store(h.store_path, std::ios::binary);
  std::vector<uint8_t> plain(block_size), want(block_size);
  int claimed = 0;
  int64_t finished = 0;
  for (int32_t i = 0; i < h.layout.n_blocks; ++i) {
    if (!bitmap_test(mask_bitmap(h.image.data()), i)) continue;
    int32_t len = block_length(crash_file_size, i);
    // Reads each claimed block from its offset in the store. Its digest must match the mask, and
    // its bytes must match seed 0's content.
    store.seekg(static_cast<int64_t>(i) * block_size);
    store.read(reinterpret_cast<char*>(plain.data()), len);
    EXPECT_EQ(store.gcount(), len) << "block " << i;
    uint8_t digest[16];
    digest_of_plain(plain.data(), len, i, &h.key, digest);
    EXPECT_EQ(std::memcmp(digest, mask_digest(h.image.data(), h.layout, i), 16), 0)
        << "block " << i;
    fill_content(want.data(), len, i, 0);
    EXPECT_EQ(std::memcmp(plain.data(), want.data(), len), 0) << "block " << i;
    finished += len;
    ++claimed;
  }
  // The recorded finished size must equal the sum of the claimed blocks' lengths.
  EXPECT_EQ(mask_finished_size(h.image.data()), finished);
  return claimed;
}

}  // namespace

TEST(storage_crash, a_killed_writer_never_leaves_a_false_claim) {
  if (const char* child_dir = getenv(crash_dir_env)) {
    const char* fd = getenv(crash_fd_env);
    run_crash_writer(child_dir, fd != nullptr ? atoi(fd) : -1);
    return;
  }
  temp_dir dir;
  ASSERT_FALSE(dir.path.empty());
  // Kill delays in milliseconds after the ready byte. Each run resumes the same directory, so
  // later runs continue from what earlier ones left.
  const int delays_ms[] = {0, 5, 12, 20, 28, 36, 44, 52, 60, 70, 85};
  int last_claimed = 0;
  for (int delay : delays_ms) {
    SCOPED_TRACE(delay);
    int ready_fd = -1;
    pid_t pid = spawn_crash_writer(dir.path, &ready_fd);
    ASSERT_GT(pid, 0);
    pollfd p{ready_fd, POLLIN, 0};
    char c = 0;
    // Waits up to ten seconds for the ready byte. A child that never sent it must have exited
    // cleanly.
    bool started = poll(&p, 1, 10000) == 1 && ::read(ready_fd, &c, 1) == 1;
    ::close(ready_fd);
    if (started) usleep(delay * 1000);
    kill(pid, SIGKILL);
    int status = reap(pid, now_ms() + 10000);
    ASSERT_TRUE(started || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << "writer failed, status " << status;
    int claimed = check_left_files(dir.path);
    // Claims only grow from run to run: a kill must never take back a claim made earlier.
    EXPECT_GE(claimed, last_claimed);  // claims are never taken back
    last_claimed = claimed;
  }
  // Left alone, the writer finishes the file.
  int ready_fd = -1;
  pid_t pid = spawn_crash_writer(dir.path, &ready_fd);
  ASSERT_GT(pid, 0);
  // The child's one ready byte fits in the pipe buffer, so leaving the read end unread does not
  // block it.
  int status = reap(pid, now_ms() + 30000);
  ::close(ready_fd);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // Left alone, the writer must claim all 21 blocks.
  EXPECT_EQ(check_left_files(dir.path), layout_for(crash_file_size).n_blocks);
}

TEST(file_storage, a_transfer_in_flight_at_close_owns_its_buffer) {
  temp_dir dir;
  const int64_t size = 4 * static_cast<int64_t>(block_size);
  storage_harness h(dir.path, size);
  ASSERT_TRUE(h.ready_files());
  // Released, not freed, by the owner: the transfers delete them. A leak or
  // a use after free here is what the sanitizers report.
  for (uint32_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(h.submit_write(i));
    h.buffers[i].release();
  }
  // Allocated here and never deleted by the test; the read transfer frees it.
  auto* reading = new file_block_buffer;
  reading->index = 0;
  reading->set_length(block_size);
  ASSERT_TRUE(h.storage->read_buffer(reading));
  // The loop has not run since the submissions, so all five transfers are still in flight at the
  // close, and none of them may report.
  h.drop_storage();
  EXPECT_TRUE(h.writes.empty());
  EXPECT_TRUE(h.reads.empty());
}
