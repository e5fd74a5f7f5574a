/*
 * Runs one hashing step through libuv's work queue. start copies the buffer list, their lengths
 * and the running digest into a heap step. run continues the digest on a worker thread and times
 * it. done, back on the loop thread, hands the digest and buffers to the sink, or frees the
 * buffers when the step was detached, and then deletes the step.
 */
#include "daderarav/memoryhash.h"

#include "common/platform.h"
#include "daderarav/fileblock.h"

memory_hash* memory_hash::start(uv_loop_t* loop, const std::vector<file_block_buffer*>& buffers,
                                const sha1& digest, memory_hash_event* sink) {
  memory_hash* step = new memory_hash;
  step->buffers = buffers;
  for (file_block_buffer* buffer : buffers) step->lengths.push_back(buffer->length);
  step->digest = digest;
  step->sink = sink;
  step->work.data = step;
  // On refusal the step is deleted without touching the buffers, so the caller keeps them.
  if (uv_queue_work(loop, &step->work, &memory_hash::run, &memory_hash::done) != 0) {
    delete step;
    return nullptr;
  }
  return step;
}

void memory_hash::run(uv_work_t* req) {
  memory_hash* step = static_cast<memory_hash*>(req->data);
  int64_t started = now_ms();
  for (size_t k = 0; k < step->buffers.size(); ++k) {
    step->digest.update(step->buffers[k]->data, static_cast<size_t>(step->lengths[k]));
  }
  step->elapsed_ms = now_ms() - started;
}

void memory_hash::done(uv_work_t* req, int /*status*/) {
  memory_hash* step = static_cast<memory_hash*>(req->data);
  memory_hash_event* sink = step->sink;
  step->sink = nullptr;
  if (sink != nullptr) {
    sink->on_memory_hashed(&step->digest, &step->buffers, step->elapsed_ms);
  } else {
    for (file_block_buffer* buffer : step->buffers) delete buffer;
  }
  delete step;
}
