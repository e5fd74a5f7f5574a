/*
 * Hashes one byte range of a file off the loop thread, continuing a running digest. start() copies
 * the range and digest into a self-owned check and queues run() on libuv's pool. run() reads
 * [from, to) in pieces into page memory, feeds each into the digest and records ok and the elapsed
 * time. done() then reports to the sink on the loop thread, unless detach() cleared it, and
 * deletes the check.
 */
#include "daderarav/filecheck.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/pagememory.h"
#include "common/platform.h"

namespace {

// Piece size: a 2.5 MiB range is read as 1, 1 and 0.5 MiB.
const int64_t read_size = 1 << 20;

bool read_fully(int fd, uint8_t* buf, size_t len, int64_t offset) {
  size_t got = 0;
  // pread may return fewer bytes than asked, so it loops; EINTR is retried, while an error or a
  // zero return ends it with false.
  while (got < len) {
    ssize_t n = pread(fd, buf + got, len - got, static_cast<off_t>(offset + static_cast<int64_t>(got)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

file_check* file_check::start(uv_loop_t* loop, const std::string& path, int64_t from, int64_t to,
                              const sha1& digest, file_check_event* sink) {
  file_check* check = new file_check;
  check->path = path;
  check->from = from;
  check->to = to;
  check->digest = digest;
  check->sink = sink;
  check->work.data = check;
  // When queueing is refused, done() never runs, so the check is deleted here.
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
  // Returning early leaves ok false, and done() still reports it.
  if (fd < 0) return;
  // A check runs on a pool thread, where a heap buffer of this size would
  // stay resident in that thread's arena after the check.
  auto put = [](uint8_t* memory) { page_memory_put(memory, static_cast<size_t>(read_size)); };
  std::unique_ptr<uint8_t, decltype(put)> buf(
      static_cast<uint8_t*>(page_memory_get(static_cast<size_t>(read_size))), put);
  if (!buf) {
    close(fd);
    return;
  }
  bool ok = true;
  // Stops at the first failed read, leaving the digest over only the pieces already read.
  for (int64_t at = check->from; at < check->to && ok; at += read_size) {
    int64_t n = check->to - at < read_size ? check->to - at : read_size;
    ok = read_fully(fd, buf.get(), static_cast<size_t>(n), at);
    if (ok) check->digest.update(buf.get(), static_cast<size_t>(n));
  }
  close(fd);
  check->ok = ok;
  check->elapsed_ms = now_ms() - started;
}

void file_check::done(uv_work_t* req, int /*status*/) {
  file_check* check = static_cast<file_check*>(req->data);
  file_check_event* sink = check->sink;
  check->sink = nullptr;
  if (sink != nullptr) sink->on_file_checked(check->ok, &check->digest, check->elapsed_ms);
  delete check;
}
