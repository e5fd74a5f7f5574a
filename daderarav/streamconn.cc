#include "daderarav/streamconn.h"

#include <fcntl.h>
#include <sys/uio.h>

#include <cinttypes>
#include <cstdio>

#include "common/httphead.h"
#include "common/logger.h"

int32_t stream_conn::tick_ms = 2000;

stream_conn::stream_conn(stream_host* task, http_conn* connection, uint64_t start_at,
                         uint64_t length)
    : evtimer_lite(task->host_loop()), conn(connection), worker(task), pos(start_at), left(length) {
  worker_link.item = this;
}

stream_conn::~stream_conn() { kill(); }

void stream_conn::start() {
  set(tick_ms, true);
  uint64_t size = static_cast<uint64_t>(worker->file_size());
  if (pos != 0 || left != 0) {
    uint64_t last = left != 0 ? pos + left - 1 : size - 1;
    char range[96];
    snprintf(range, sizeof range, "bytes %" PRIu64 "-%" PRIu64 "/%" PRIu64, pos, last, size);
    conn->set_status(http_status_partial);
    conn->add_header("Accept-Ranges", "bytes");
    conn->add_header("Content-Range", range);
  } else {
    conn->set_status(http_status_ok);
    conn->add_header("Accept-Ranges", "bytes");
  }
  if (left == 0) left = pos < size ? size - pos : 0;
  conn->set_event(this);
  conn->set_content_length(left);
  if (conn->send(nullptr, 0) == http_send_refused) {
    end(false);
    return;
  }
  head_in_flight = true;
}

void stream_conn::wake() {
  if (buf == nullptr && !head_in_flight) fetch();
}

void stream_conn::fetch() {
  if (left == 0 || buf != nullptr || chunk_in_flight || head_in_flight) return;
  if (send_stored()) return;
  uint32_t index = static_cast<uint32_t>(pos / block_size);
  buf = worker->get_block_buffer(index, this);
  drop_ahead();  // the stream itself holds it now, if it was this block
  if (buf == nullptr) return;  // the timer asks again
  if (buf->is_ready()) send_chunk();
}

// Sends from the store file when the block at pos lies there, together with
// the stored blocks that follow it; true when it sent or ended the stream.
bool stream_conn::send_stored() {
  uint32_t index = static_cast<uint32_t>(pos / block_size);
  int32_t fd = worker->stored_block_file(index);
  if (fd < 0) return false;
  drop_ahead();  // not needed: the kernel reads the file itself
  uint64_t run_end = static_cast<uint64_t>(index) * block_size;
  for (uint32_t i = index; i < index + stream_stored_run_blocks; ++i) {
    if (i != index && worker->stored_block_file(i) != fd) break;
    run_end += static_cast<uint64_t>(block_length(worker->file_size(), i));
    if (run_end - pos >= left) break;
  }
  uint64_t n = run_end - pos;
  if (n > left) n = left;
  int64_t sent = 0;
  int rc = conn->send_file(fd, static_cast<int64_t>(pos), static_cast<int64_t>(n), &sent);
  if (rc == http_send_refused) {
    end(false);
    return true;
  }
  if (rc == http_send_busy) return true;  // the write in flight calls back
  pos += static_cast<uint64_t>(sent);
  left -= static_cast<uint64_t>(sent);
  ticks = 0;
  chunk_in_flight = true;
  advise_ahead(fd);
  return true;
}

// Blocks written past the page cache are not in memory: their reading
// starts ahead of the sends rather than inside one, on the loop thread.
// Each range is advised once, two runs ahead and again once the sends are
// within a run of its end: the advice looks up every page it covers, which
// costs much of what the send itself does when the file is cached and the
// advice is repeated for every send.
void stream_conn::advise_ahead(int32_t fd) {
  uint64_t run = static_cast<uint64_t>(stream_stored_run_blocks) * block_size;
  uint64_t end = pos + left;
  if (left == 0 || advised_to >= end || advised_to > pos + run) return;
  uint64_t from = advised_to > pos ? advised_to : pos;
  uint64_t to = pos + 2 * run < end ? pos + 2 * run : end;
  advised_to = to;
  // A range whose last byte is in memory is taken to be there whole (a
  // file is written and read front to back): the advice would only look
  // its pages up.
  char byte;
  iovec probe{&byte, 1};
  if (preadv2(fd, &probe, 1, static_cast<off_t>(to - 1), RWF_NOWAIT) == 1) return;
  posix_fadvise(fd, static_cast<off_t>(from), static_cast<off_t>(to - from), POSIX_FADV_WILLNEED);
}

void stream_conn::send_chunk() {
  if (buf == nullptr || chunk_in_flight || head_in_flight || !buf->is_ready()) return;
  uint64_t block_start = static_cast<uint64_t>(buf->index) * block_size;
  uint64_t n = static_cast<uint64_t>(buf->length) + block_start - pos;
  if (n > left) n = left;
  int rc = conn->send(reinterpret_cast<const char*>(buf->data) + (pos - block_start),
                      static_cast<int>(n));
  if (rc == http_send_refused) {
    end(false);
    return;
  }
  if (rc == http_send_busy) return;  // this chunk was not taken
  pos += n;
  left -= n;
  ticks = 0;
  chunk_in_flight = true;
  read_ahead();
}

void stream_conn::read_ahead() {
  if (left == 0 || ahead != nullptr) return;
  ahead = worker->get_block_buffer(static_cast<uint32_t>(pos / block_size), &ahead_waiter);
}

void stream_conn::drop_ahead() {
  if (ahead == nullptr) return;
  file_block_buffer* held = ahead;
  ahead = nullptr;
  worker->release_block_buffer(held, &ahead_waiter);
}

void stream_conn::on_block_ready(file_block_buffer* buffer) {
  if (buffer == buf) send_chunk();
}

void stream_conn::on_conn_write(http_conn* /*connection*/, int /*tag*/) {
  if (head_in_flight) {
    head_in_flight = false;
  } else {
    chunk_in_flight = false;
    if (buf != nullptr) {
      file_block_buffer* done = buf;
      buf = nullptr;
      worker->release_block_buffer(done, this);
    }
  }
  if (left == 0) {
    // Nothing (more) to send: also the case of a range starting at the end.
    end(true);
    return;
  }
  ticks = 0;
  fetch();
}

void stream_conn::on_conn_close(http_conn* /*connection*/) { end(false); }

void stream_conn::on_timer() {
  if (buf == nullptr && chunk_in_flight) {
    // A range from the store file the player does not take.
    if (++ticks > stream_send_timeout_ticks) {
      LOG_ERROR << "http send timeout" << ::end;
      abort();
    }
    return;
  }
  if (buf == nullptr) {
    if (!head_in_flight) fetch();
    return;
  }
  if (!buf->is_ready()) return;  // still downloading: wait without limit
  if (++ticks > stream_send_timeout_ticks) {
    LOG_ERROR << "http send timeout" << ::end;
    abort();
  }
}

void stream_conn::finish(bool reason, bool now) {
  kill();
  if (conn != nullptr) {
    http_conn* c = conn;
    conn = nullptr;
    c->set_event(nullptr);
    if (now) {
      c->close_now();
    } else {
      c->close(reason);
    }
  }
  if (buf != nullptr) {
    file_block_buffer* held = buf;
    buf = nullptr;
    worker->release_block_buffer(held, this);
  }
  drop_ahead();
  worker->remove_stream(this);
}

void stream_conn::end(bool reason) { finish(reason, false); }

void stream_conn::abort() { finish(false, true); }
