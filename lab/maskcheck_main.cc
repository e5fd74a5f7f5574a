// maskcheck STORE MASK SIZE SOURCE: checks a download's files as a crash left
// them, with the storage's own layout and checksum code. The mask must be
// absent (or empty: created, never flushed) or verify: right image size,
// checksum, file size, claims consistent (tail bits set, finished size the
// sum of the claimed blocks' lengths); and every block it claims must equal
// the source file byte for byte.
// Prints one line: "absent", or "ok claimed=<blocks> finished=<bytes>", or
// "bad <reason>". Exit 0 for absent or ok, 2 for a mask that does not
// verify, 3 for a claimed block whose bytes differ, 1 for usage errors.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "daderarav/fileblock.h"
#include "daderarav/filestorage.h"

namespace {

bool read_all(const char* path, std::vector<uint8_t>* out, bool* absent) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *absent = errno == ENOENT;
    return false;
  }
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool read_range(std::ifstream& in, int64_t offset, int32_t len, std::vector<char>* out) {
  out->resize(static_cast<size_t>(len));
  in.clear();
  in.seekg(offset);
  in.read(out->data(), len);
  return in.gcount() == len;
}

int bad(const char* reason, int code) {
  printf("bad %s\n", reason);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: maskcheck STORE MASK SIZE SOURCE\n");
    return 1;
  }
  const char* store_path = argv[1];
  int64_t size = strtoll(argv[3], nullptr, 10);
  mask_layout l = layout_for(size);
  if (l.image_size == 0) {
    fprintf(stderr, "maskcheck: bad size %s\n", argv[3]);
    return 1;
  }
  std::vector<uint8_t> image;
  bool absent = false;
  if (!read_all(argv[2], &image, &absent)) {
    if (absent) {
      printf("absent\n");
      return 0;
    }
    return bad("mask unreadable", 2);
  }
  if (image.empty()) {
    printf("absent\n");
    return 0;
  }
  if (static_cast<int64_t>(image.size()) != l.image_size) return bad("mask size", 2);
  if (!mask_checksum_ok(image.data(), l.image_size)) return bad("mask checksum", 2);
  if (mask_file_size(image.data()) == 0) {
    printf("absent\n");  // a create that never finished: nothing claimed
    return 0;
  }
  if (mask_file_size(image.data()) != size) return bad("mask file size", 2);
  if (!mask_claims_consistent(image.data(), size)) return bad("mask claims", 2);
  std::ifstream store(store_path, std::ios::binary);
  std::ifstream source(argv[4], std::ios::binary);
  if (!source) return bad("source unreadable", 1);
  int32_t claimed = 0;
  std::vector<char> a, b;
  for (int32_t i = 0; i < l.n_blocks; ++i) {
    if (!bitmap_test(mask_bitmap(image.data()), static_cast<uint32_t>(i))) continue;
    ++claimed;
    int32_t len = block_length(size, static_cast<uint32_t>(i));
    int64_t at = static_cast<int64_t>(i) * block_size;
    if (!store || !read_range(store, at, len, &a) || !read_range(source, at, len, &b) ||
        memcmp(a.data(), b.data(), static_cast<size_t>(len)) != 0) {
      printf("bad claimed block %d differs from the source\n", i);
      return 3;
    }
  }
  printf("ok claimed=%d finished=%" PRId64 "\n", claimed, mask_finished_size(image.data()));
  return 0;
}
