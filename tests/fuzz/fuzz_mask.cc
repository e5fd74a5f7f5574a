// The mask file is input too: whatever lies on disk beside a store file is
// read back by the storage when a task starts. Each input is a mask file for
// a file whose size the input's first bytes choose; the real storage opens
// it with its store file from a scratch folder on the loop, exactly as a
// task does at start.
//
// Input: u32 LE file size (1 .. 64 MiB), one flag byte, then the mask bytes.
//   flag bit 0: stamp a valid checksum over the bytes (reaches the checks
//               behind it); bit 1: pad or cut the bytes to the expected
//               image size; bit 2: the store file has a wrong size.
//
// When the open succeeds, what the mask claims must be believable: its file
// size is the task's, the bits past the last block are set, and the finished
// size is the sum of the lengths of the blocks whose bits are set.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "daderarav/fileblock.h"
#include "daderarav/filestorage.h"
#include "tests/fuzz/fuzz_driver.h"

eventlooper* fuzz_make_looper() { return new fuzz_looper; }

namespace {

const int64_t max_file_size = 64 << 20;

class mask_owner : public file_storage_owner, public file_storage_event {
 public:
  const char* storage_id_text() const override { return "00112233445566778899aabbccddeeff00112233"; }
  int64_t storage_file_size() const override { return size; }
  const std::string& storage_store_path() const override { return store_path; }
  const std::string& storage_mask_path() const override { return mask_path; }
  uint8_t* storage_mask_image() override { return image.data(); }
  int32_t storage_mask_image_size() const override { return static_cast<int32_t>(image.size()); }
  void clear_mask_image() override { init_mask_image(image.data(), size); }
  uv_loop_t* storage_loop() const override { return fuzz_looper_now()->get_loop(); }
  void on_filestorage_open(bool ok) override {
    opened = true;
    open_ok = ok;
  }

  int64_t size = 0;
  std::string store_path;
  std::string mask_path;
  std::vector<uint8_t> image;
  bool opened = false;
  bool open_ok = false;
};

std::string scratch_dir() {
  static std::string dir;
  if (dir.empty()) {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/fuzz_mask.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) fuzz_fail("no scratch folder");
    dir = buf.data();
  }
  return dir;
}

void write_file(const std::string& path, const uint8_t* data, size_t len, int64_t size) {
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  if (fd < 0) fuzz_fail("scratch file");
  if (len > 0 && write(fd, data, len) != static_cast<ssize_t>(len)) fuzz_fail("scratch write");
  if (size >= 0 && ftruncate(fd, size) != 0) fuzz_fail("scratch truncate");
  ::close(fd);
}

void check_claims(const uint8_t* image, int64_t size) {
  mask_layout l = layout_for(size);
  if (mask_file_size(image) != size) fuzz_fail("opened mask names another file size");
  const uint8_t* bitmap = mask_bitmap(image);
  int64_t claimed = 0;
  for (int32_t i = 0; i < l.n_blocks; ++i) {
    if (!bitmap_test(bitmap, static_cast<uint32_t>(i))) continue;
    int64_t start = static_cast<int64_t>(i) * block_size;
    claimed += size - start < block_size ? size - start : block_size;
  }
  for (int32_t i = l.n_blocks; i < l.bitmap_len * 8; ++i) {
    if (!bitmap_test(bitmap, static_cast<uint32_t>(i))) fuzz_fail("opened mask lacks its tail bits");
  }
  if (mask_finished_size(image) != claimed) {
    fuzz_fail("opened mask's finished size is not the sum of its claimed blocks");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  uint32_t raw = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                 static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
  uint8_t flags = data[4];
  mask_owner owner;
  owner.size = 1 + static_cast<int64_t>(raw % max_file_size);
  mask_layout l = layout_for(owner.size);
  owner.image.assign(static_cast<size_t>(l.image_size), 0);
  init_mask_image(owner.image.data(), owner.size);
  std::string dir = scratch_dir();
  owner.store_path = dir + "/store";
  owner.mask_path = dir + "/mask";

  std::vector<uint8_t> bytes(data + 5, data + size);
  if (flags & 2) bytes.resize(static_cast<size_t>(l.image_size), 0);
  if ((flags & 1) && bytes.size() > 16) {
    stamp_mask_checksum(bytes.data(), static_cast<int32_t>(bytes.size()));
  }
  write_file(owner.mask_path, bytes.data(), bytes.size(), -1);
  write_file(owner.store_path, nullptr, 0, (flags & 4) ? owner.size / 2 : owner.size);

  file_storage* storage = new file_storage(&owner);
  storage->set_event(&owner);
  storage->open();
  fuzz_run_until([&] { return owner.opened; }, 1000, "mask open");
  if (owner.open_ok) {
    if (storage->current_state() != file_storage::storage_ready) fuzz_fail("open ok but storage not ready");
    check_claims(owner.image.data(), owner.size);
  }
  storage->close();
  delete storage;
  // Completions still queued for the closed files run before the next input.
  uv_run(fuzz_looper_now()->get_loop(), UV_RUN_NOWAIT);
  return 0;
}
