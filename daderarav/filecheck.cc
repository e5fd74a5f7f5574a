#include "daderarav/filecheck.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/platform.h"
#include "common/sha1.h"
#include "protocol/blockformat.h"

namespace {

// Whole blocks per read, so that block sums never straddle two reads.
const int64_t read_size = 4 * static_cast<int64_t>(block_size);

bool read_fully(int fd, uint8_t* buf, size_t len, int64_t offset) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = pread(fd, buf + got, len - got, static_cast<off_t>(offset + static_cast<int64_t>(got)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

file_check* file_check::start(uv_loop_t* loop, const std::string& path, int64_t size,
                              bool with_block_sums, file_check_event* sink) {
  file_check* check = new file_check;
  check->path = path;
  check->size = size;
  check->with_sums = with_block_sums;
  check->sink = sink;
  check->work.data = check;
  if (uv_queue_work(loop, &check->work, &file_check::run, &file_check::done) != 0) {
    delete check;
    return nullptr;
  }
  return check;
}

void file_check::run(uv_work_t* req) {
  file_check* check = static_cast<file_check*>(req->data);
  int64_t started = now_ms();
  int fd = open(check->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[static_cast<size_t>(read_size)]);
  sha1 digest;
  bool ok = true;
  for (int64_t at = 0; at < check->size && ok; at += read_size) {
    int64_t n = check->size - at < read_size ? check->size - at : read_size;
    ok = read_fully(fd, buf.get(), static_cast<size_t>(n), at);
    if (!ok) break;
    digest.update(buf.get(), static_cast<size_t>(n));
    for (int64_t b = 0; check->with_sums && b < n; b += block_size) {
      int64_t len = n - b < block_size ? n - b : block_size;
      block_sum sum;
      md5_digest(buf.get() + b, static_cast<size_t>(len), sum.data());
      check->sums.push_back(sum);
    }
  }
  close(fd);
  check->ok = ok;
  check->sha1_hex = digest.final();
  check->elapsed_ms = now_ms() - started;
}

void file_check::done(uv_work_t* req, int /*status*/) {
  file_check* check = static_cast<file_check*>(req->data);
  file_check_event* sink = check->sink;
  check->sink = nullptr;
  if (sink != nullptr) sink->on_file_checked(check->ok, check->sha1_hex, &check->sums, check->elapsed_ms);
  delete check;
}
