// One file driven from the loop thread without ever blocking it. Every
// operation becomes a libuv file-system request that runs on libuv's worker
// threads; its completion comes back on the loop thread through ev_file_cb.
//
// Ownership: the caller owns the ev_file; the file owns every request it
// submitted until that request completes. close() detaches the requests in
// flight (their completions are then dropped, and an open that still
// succeeds has its new descriptor closed). A detached read or write may
// still be touching its memory on a worker thread, so memory handed to
// read()/write() must outlive the completion or the loop's last turn; the
// *_owned variants hand the memory to the request instead.
//
// Writes of one file reach the disk one at a time: a write submitted while
// another is running waits in the file's queue, and when the disk is free
// the queued writes that continue one another go down as one vectored
// write. Several threads writing one file at once would only queue on the
// file's lock in the kernel; one writer with more bytes per call does the
// same work with fewer wake-ups.
//
// Threading: all calls and all completions on the loop thread; no locks.
// Requests of one file may complete in any order.
#pragma once

#include <uv.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/linklist.h"

class ev_file;

// Receives the completions of one ev_file. read/write/truncate/flush errors
// arrive only here, as negative libuv error codes; the file layer does not
// log them.
class ev_file_cb {
 public:
  virtual ~ev_file_cb() = default;
  virtual void on_file_open(int result) = 0;
  virtual void on_file_readed(void* /*tag*/, int64_t /*offset*/, int64_t /*result*/) {}
  virtual void on_file_writed(void* /*tag*/, int64_t /*offset*/, int64_t /*result*/) {}
  virtual void on_file_truncated(int result) = 0;
  virtual void on_file_asynced(int result) = 0;
};

// One pending operation; heap-allocated per call and freed by the file layer
// after its completion, whether or not that completion was delivered.
// A descriptor whose file was closed while requests on it were still running
// on worker threads: it is closed when the last of them completes, so its
// number cannot be reused under a transfer that is still writing.
struct evfile_deferred_close {
  uv_loop_t* loop;
  int32_t fd;
  int32_t pending;
};

struct evfile_req_base {
  evfile_req_base();
  evfile_req_base(const evfile_req_base&) = delete;
  evfile_req_base& operator=(const evfile_req_base&) = delete;
  virtual ~evfile_req_base();  // releases libuv's per-request memory

  uv_fs_t req;
  ev_file* owner = nullptr;  // null once close() detached the request
  list_node node;
  evfile_deferred_close* closer = nullptr;  // set by close() on a detached request
};

struct evfile_rw_req : evfile_req_base {
  void* tag = nullptr;  // the caller's, handed back in the completion
  int64_t offset = 0;
  std::unique_ptr<uint8_t[]> owned;  // memory handed over by read_owned/write_owned
  // Set by close(): the transfer still uses the tag's memory, so the
  // completion releases the tag instead of reporting it.
  void (*release_tag)(void* tag) = nullptr;

  // Writes only. The caller's buffers, kept while the write waits its turn.
  std::vector<uv_buf_t> buffers;
  uint64_t length = 0;  // bytes of all buffers
  // The writes that continue this one and went down with it in the same
  // call, in file order; the first of a batch owns the libuv request.
  evfile_rw_req* batch_next = nullptr;
  int64_t result = 0;  // this write's share of the batch's result
};

class ev_file {
 public:
  enum file_state : int32_t { closed = 0, opening = 1, opened = 2, failed = 3 };

  // cb may be null: operations still run and their completions are dropped.
  ev_file(uv_loop_t* loop, ev_file_cb* cb);
  ev_file(const ev_file&) = delete;
  ev_file& operator=(const ev_file&) = delete;
  // Closes (see close()) so that no late completion can reach a dead file
  // and no descriptor is left behind.
  virtual ~ev_file();

  // Every submitting call returns true when libuv accepted the request
  // (exactly one completion follows) and false when it was refused at once
  // (the request is already freed; nothing follows).

  // flags and mode are the open(2) flags and permission bits. With
  // stat_after_open the size query runs before on_file_open(0), so `size`
  // holds the file's length by then.
  virtual bool open(std::string path, int flags, int mode, bool stat_after_open);
  // What close() hands to each read or write still in flight: with it set,
  // the transfer's memory (its tag) is released when the transfer completes,
  // since the owner may no longer free it while a worker thread uses it.
  void (*orphan_release)(void* tag) = nullptr;

  // Detaches and cancels every request in flight and closes the descriptor.
  // Nothing is reported; the file may be opened again.
  virtual void close();
  virtual bool truncate(int64_t length);
  // libuv copies the buffer array, so it may live on the caller's stack; the
  // bytes it points at may not. `length` is the expected count and unused.
  virtual bool read(const uv_buf_t* buffers, unsigned count, int64_t offset, int64_t length,
                    void* tag);
  virtual bool write(const uv_buf_t* buffers, unsigned count, int64_t offset, void* tag);
  // Flush to disk; only when `state` is opened, otherwise false at once.
  virtual bool async();

  // Like read/write, but the request owns `data` and frees it after its
  // completion, delivered or not: a close() in between cannot leave a worker
  // thread touching freed memory. The completion's tag is `data` itself, so
  // the reader copies out what it needs inside on_file_readed.
  bool read_owned(std::unique_ptr<uint8_t[]> data, uint32_t length, int64_t offset);
  bool write_owned(std::unique_ptr<uint8_t[]> data, uint32_t length, int64_t offset);

  int64_t size = 0;  // from the size query, or set by the owner before a create
  int32_t fd = -1;
  uint8_t stat_after_open = 0;
  uv_loop_t* loop;  // not owned
  ev_file_cb* cb;   // not owned; may be null
  int32_t state = closed;
  linklist<evfile_req_base> requests;  // submitted and not yet completed

  // The most writes and bytes one vectored write carries.
  static constexpr size_t max_batch_writes = 64;
  static constexpr uint64_t max_batch_bytes = 16u << 20;

 private:
  bool submit_rw(bool is_read, const uv_buf_t* buffers, unsigned count, int64_t offset, void* tag,
                 std::unique_ptr<uint8_t[]> owned);
  // Sends the oldest queued write down with the queued writes that continue
  // it. Writes libuv refused are added to `refused` with the error as their
  // result: they were accepted earlier, so each still gets its completion.
  void start_queued_write(std::vector<evfile_rw_req*>* refused);
  static void report_write(evfile_rw_req* request);

  std::deque<evfile_rw_req*> write_queue;  // accepted, waiting for the running write
  evfile_rw_req* write_running = nullptr;  // first of the batch on a worker thread
  friend struct evfile_req_base;
  static bool close_descriptor(uv_loop_t* loop, int32_t descriptor);
  static ev_file* take_owner(evfile_req_base* request);
  static void deal_open_cb(uv_fs_t* req);
  static void deal_fstat_cb(uv_fs_t* req);
  static void deal_read_cb(uv_fs_t* req);
  static void deal_write_cb(uv_fs_t* req);
  static void deal_truncate_cb(uv_fs_t* req);
  static void deal_fsync_cb(uv_fs_t* req);
  static void deal_close_cb(uv_fs_t* req);
};
