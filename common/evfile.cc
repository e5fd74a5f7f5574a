#include "common/evfile.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/logger.h"

namespace {

// The open keeps its own copy of the path: libuv's copy is released when the
// request is cleaned for the size query, and both outcomes log the path.
struct evfile_open_req : evfile_req_base {
  std::string path;
};

evfile_req_base* request_of(uv_fs_t* req) {
  return static_cast<evfile_req_base*>(req->data);
}

}  // namespace

evfile_req_base::evfile_req_base() {
  // A zeroed request is safe to clean even when libuv refused it before
  // filling anything in.
  std::memset(&req, 0, sizeof(req));
  req.data = this;
  node.item = this;
}

evfile_req_base::~evfile_req_base() {
  uv_fs_req_cleanup(&req);
  if (closer != nullptr && --closer->pending == 0) {
    ev_file::close_descriptor(closer->loop, closer->fd);
    delete closer;
  }
}

ev_file::ev_file(uv_loop_t* loop, ev_file_cb* cb) : loop(loop), cb(cb) {}

ev_file::~ev_file() {
  close();
}

bool ev_file::open(std::string path, int flags, int mode, bool stat_after) {
  // A second descriptor would silently replace the first one.
  if (fd >= 0 || state == opening) {
    LOG_WARN << "file busy:" << path << end;
    return false;
  }
  auto* r = new evfile_open_req;
  r->path = std::move(path);
  r->owner = this;
  stat_after_open = stat_after ? 1 : 0;
  if (stat_after) size = 0;  // learned again; a failed query must not leave an old length
  requests.add_tail(&r->node);
  if (uv_fs_open(loop, &r->req, r->path.c_str(), flags, mode, deal_open_cb) < 0) {
    requests.remove(&r->node);
    delete r;
    return false;
  }
  state = opening;
  return true;
}

void ev_file::close() {
  // Queued writes never reached a worker thread: nothing will complete them,
  // so their memory is released here as a completion would.
  for (evfile_rw_req* q : write_queue) {
    requests.remove(&q->node);
    if (!q->owned && orphan_release != nullptr && q->tag != nullptr) orphan_release(q->tag);
    delete q;
  }
  write_queue.clear();
  write_running = nullptr;
  evfile_deferred_close* deferred = nullptr;
  if (fd >= 0) deferred = new evfile_deferred_close{loop, fd, 0};
  while (evfile_req_base* r = requests.pop_head()) {
    r->owner = nullptr;
    auto* rw = dynamic_cast<evfile_rw_req*>(r);
    if (rw != nullptr && !rw->owned) rw->release_tag = orphan_release;
    if (deferred != nullptr) {
      r->closer = deferred;
      ++deferred->pending;
    }
    uv_cancel(reinterpret_cast<uv_req_t*>(&r->req));
  }
  if (deferred != nullptr) {
    if (deferred->pending == 0) {
      close_descriptor(loop, fd);
      delete deferred;
    }
    fd = -1;
  }
  // Also after a close while opening: the detached open never reports, so the
  // file must not keep claiming to be opening.
  state = closed;
}

bool ev_file::truncate(int64_t length) {
  auto* r = new evfile_req_base;
  r->owner = this;
  requests.add_tail(&r->node);
  if (uv_fs_ftruncate(loop, &r->req, fd, length, deal_truncate_cb) < 0) {
    requests.remove(&r->node);
    delete r;
    return false;
  }
  return true;
}

bool ev_file::read(const uv_buf_t* buffers, unsigned count, int64_t offset, int64_t /*length*/,
                   void* tag) {
  return submit_rw(true, buffers, count, offset, tag, nullptr);
}

bool ev_file::write(const uv_buf_t* buffers, unsigned count, int64_t offset, void* tag) {
  return submit_rw(false, buffers, count, offset, tag, nullptr);
}

bool ev_file::read_owned(std::unique_ptr<uint8_t[]> data, uint32_t length, int64_t offset) {
  uint8_t* bytes = data.get();
  uv_buf_t b = uv_buf_init(reinterpret_cast<char*>(bytes), length);
  return submit_rw(true, &b, 1, offset, bytes, std::move(data));
}

bool ev_file::write_owned(std::unique_ptr<uint8_t[]> data, uint32_t length, int64_t offset) {
  uint8_t* bytes = data.get();
  uv_buf_t b = uv_buf_init(reinterpret_cast<char*>(bytes), length);
  return submit_rw(false, &b, 1, offset, bytes, std::move(data));
}

bool ev_file::async() {
  if (state != opened) return false;
  auto* r = new evfile_req_base;
  r->owner = this;
  requests.add_tail(&r->node);
  if (uv_fs_fsync(loop, &r->req, fd, deal_fsync_cb) < 0) {
    requests.remove(&r->node);
    delete r;
    return false;
  }
  return true;
}

bool ev_file::submit_rw(bool is_read, const uv_buf_t* buffers, unsigned count, int64_t offset,
                        void* tag, std::unique_ptr<uint8_t[]> owned) {
  auto* r = new evfile_rw_req;
  r->owner = this;
  r->tag = tag;
  r->offset = offset;
  r->owned = std::move(owned);
  if (!is_read) {
    r->buffers.assign(buffers, buffers + count);
    for (unsigned i = 0; i < count; ++i) r->length += buffers[i].len;
  }
  requests.add_tail(&r->node);
  if (!is_read && write_running != nullptr) {
    write_queue.push_back(r);
    return true;
  }
  int rc = is_read ? uv_fs_read(loop, &r->req, fd, buffers, count, offset, deal_read_cb)
                   : uv_fs_write(loop, &r->req, fd, r->buffers.data(), count, offset, deal_write_cb);
  if (rc < 0) {
    requests.remove(&r->node);
    delete r;
    return false;
  }
  if (!is_read) write_running = r;
  return true;
}

void ev_file::start_queued_write(std::vector<evfile_rw_req*>* refused) {
  evfile_rw_req* first = write_queue.front();
  write_queue.pop_front();
  std::vector<uv_buf_t> bufs(first->buffers);
  evfile_rw_req* last = first;
  size_t count = 1;
  uint64_t bytes = first->length;
  while (count < max_batch_writes) {
    int64_t end = last->offset + static_cast<int64_t>(last->length);
    auto next = std::find_if(write_queue.begin(), write_queue.end(),
                             [end](const evfile_rw_req* q) { return q->offset == end; });
    if (next == write_queue.end() || bytes + (*next)->length > max_batch_bytes) break;
    last->batch_next = *next;
    last = *next;
    write_queue.erase(next);
    bufs.insert(bufs.end(), last->buffers.begin(), last->buffers.end());
    bytes += last->length;
    ++count;
  }
  int rc = uv_fs_write(loop, &first->req, fd, bufs.data(), static_cast<unsigned>(bufs.size()),
                       first->offset, deal_write_cb);
  if (rc == 0) {
    write_running = first;
    return;
  }
  for (evfile_rw_req* m = first; m != nullptr; m = m->batch_next) {
    m->result = rc;
    refused->push_back(m);
  }
}

bool ev_file::close_descriptor(uv_loop_t* loop, int32_t descriptor) {
  auto* r = new evfile_req_base;
  if (uv_fs_close(loop, &r->req, descriptor, deal_close_cb) < 0) {
    delete r;
    return false;
  }
  return true;
}

// Detaches a completed request from its file; null when close() got there
// first. Completion handlers free the request before reporting and touch
// nothing afterwards: the callee may delete the file.
ev_file* ev_file::take_owner(evfile_req_base* request) {
  ev_file* f = request->owner;
  if (f != nullptr) f->requests.remove(&request->node);
  request->owner = nullptr;
  return f;
}

void ev_file::deal_open_cb(uv_fs_t* req) {
  auto* r = static_cast<evfile_open_req*>(request_of(req));
  ev_file* f = r->owner;
  int64_t result = req->result;
  if (f == nullptr) {
    // Closed while opening: the caller no longer expects this descriptor.
    if (result >= 0) close_descriptor(req->loop, static_cast<int32_t>(result));
    delete r;
    return;
  }
  if (result < 0) {
    take_owner(r);
    LOG_WARN << "open file error:" << r->path << end;
    f->state = failed;
    delete r;
    if (f->cb != nullptr) f->cb->on_file_open(static_cast<int>(result));
    return;
  }
  f->fd = static_cast<int32_t>(result);
  if (f->stat_after_open != 0) {
    // The same request, still on the file's list, asks for the size.
    uv_fs_req_cleanup(req);
    int rc = uv_fs_fstat(f->loop, req, f->fd, deal_fstat_cb);
    if (rc == 0) return;
    take_owner(r);
    LOG_WARN << "fstat file error" << ' ' << r->path << end;
    f->state = failed;
    delete r;
    if (f->cb != nullptr) f->cb->on_file_open(rc);
    return;
  }
  take_owner(r);
  f->state = opened;
  delete r;
  if (f->cb != nullptr) f->cb->on_file_open(0);
}

void ev_file::deal_fstat_cb(uv_fs_t* req) {
  auto* r = static_cast<evfile_open_req*>(request_of(req));
  ev_file* f = take_owner(r);
  int64_t result = req->result;
  if (f == nullptr) {
    delete r;  // the descriptor went with close()
    return;
  }
  if (result < 0) {
    // The descriptor stays held until close().
    LOG_WARN << "fstat file error" << ' ' << r->path << end;
    f->state = failed;
  } else {
    f->size = static_cast<int64_t>(req->statbuf.st_size);
    f->state = opened;
  }
  delete r;
  if (f->cb != nullptr) f->cb->on_file_open(result < 0 ? static_cast<int>(result) : 0);
}

void ev_file::deal_read_cb(uv_fs_t* req) {
  auto* r = static_cast<evfile_rw_req*>(request_of(req));
  ev_file* f = take_owner(r);
  // Owned memory is the tag and must outlive the callback, so this request
  // is freed after it.
  if (f != nullptr && f->cb != nullptr) f->cb->on_file_readed(r->tag, r->offset, req->result);
  if (f == nullptr && r->release_tag != nullptr && r->tag != nullptr) r->release_tag(r->tag);
  delete r;
}

// One write's completion; the request is freed. The callee may close or
// delete the file, which detaches the writes not yet reported.
void ev_file::report_write(evfile_rw_req* request) {
  ev_file* f = take_owner(request);
  if (f != nullptr && f->cb != nullptr) {
    f->cb->on_file_writed(request->tag, request->offset, request->result);
  }
  if (f == nullptr && request->release_tag != nullptr && request->tag != nullptr) {
    request->release_tag(request->tag);
  }
  delete request;
}

void ev_file::deal_write_cb(uv_fs_t* req) {
  auto* first = static_cast<evfile_rw_req*>(request_of(req));
  // Each write of the batch gets its share: the bytes that reached the file
  // in its range, or the error. After a short write (the disk refused part
  // way) the write it stopped in reports a short count and those after it 0.
  int64_t left = req->result;
  for (evfile_rw_req* m = first; m != nullptr; m = m->batch_next) {
    if (req->result < 0) {
      m->result = req->result;
      continue;
    }
    m->result = std::min<int64_t>(left, static_cast<int64_t>(m->length));
    left -= m->result;
  }
  // The next batch starts before anything is reported: the disk keeps busy
  // while the loop thread deals with these results.
  std::vector<evfile_rw_req*> refused;
  ev_file* f = first->owner;
  if (f != nullptr && f->write_running == first) {
    f->write_running = nullptr;
    if (!f->write_queue.empty()) f->start_queued_write(&refused);
  }
  for (evfile_rw_req* m = first; m != nullptr;) {
    evfile_rw_req* next = m->batch_next;
    report_write(m);
    m = next;
  }
  for (evfile_rw_req* m : refused) report_write(m);
}

void ev_file::deal_truncate_cb(uv_fs_t* req) {
  evfile_req_base* r = request_of(req);
  ev_file* f = take_owner(r);
  int result = static_cast<int>(req->result);
  delete r;
  if (f != nullptr && f->cb != nullptr) f->cb->on_file_truncated(result);
}

void ev_file::deal_fsync_cb(uv_fs_t* req) {
  evfile_req_base* r = request_of(req);
  ev_file* f = take_owner(r);
  int result = static_cast<int>(req->result);
  delete r;
  if (f != nullptr && f->cb != nullptr) f->cb->on_file_asynced(result);
}

void ev_file::deal_close_cb(uv_fs_t* req) {
  delete request_of(req);
}
