#include "daderarav/blockserver.h"

#include "common/logger.h"
#include "daderarav/streamconn.h"

block_server::block_server(block_server_owner* task, uv_loop_t* task_loop, int64_t file_size)
    : owner(task), loop(task_loop), size(file_size) {}

file_block_buffer* block_server::find(uint32_t index) {
  return buffer_table.find(index, [index](file_block_buffer* b) { return b->index == index; });
}

file_block_buffer* block_server::get_block_buffer(uint32_t index, file_blockbuf_ref* ref) {
  if (!owner->may_serve(index)) return nullptr;
  file_block_buffer* buffer = find(index);
  if (buffer == nullptr) {
    buffer = new file_block_buffer;
    buffer->index = index;
    buffer->set_length(block_length(size, index));
    buffer_table.insert(index, &buffer->node);
    if (!buffer->begin_read()) {
      LOG_WARN << "bad block buffer state" << end;
    } else if (!owner->read_stored(buffer)) {
      buffer->end_read(false, nullptr);
    }
  }
  buffer->waiters.add_tail(&ref->node);
  return buffer;
}

void block_server::release_block_buffer(file_block_buffer* buffer, file_blockbuf_ref* ref) {
  buffer->waiters.remove(&ref->node);
  try_free(buffer);
}

int32_t block_server::stored_block_file(uint32_t index) {
  int32_t fd = owner->store_file_for(index);
  // A done block with a buffer may still be on its way to the disk.
  if (fd < 0 || find(index) != nullptr) return -1;
  return fd;
}

void block_server::remove_stream(stream_conn* stream) {
  streams.remove(&stream->worker_link);
  delete stream;
  // The files stayed open for the reader; an idle task may close them now.
  if (streams.count() == 0) owner->on_readers_gone();
}

void block_server::on_read(file_block_buffer* buffer, bool ok, const uint8_t* block_digest_bytes) {
  buffer->end_read(ok, block_digest_bytes);
  if (!ok) return;
  buffer->notify_waiters();
  try_free(buffer);
}

bool block_server::holds(const file_block_buffer* buffer) {
  // A block fetched again may have a second buffer under the same index.
  uint32_t index = buffer->index;
  return buffer_table.find(index, [buffer](file_block_buffer* b) { return b == buffer; }) != nullptr;
}

void block_server::try_free(file_block_buffer* buffer) {
  if (buffer->waiters.count() > 0 || buffer->in_transfer() || buffer->hash_hold) return;
  buffer_table.remove(buffer->index, &buffer->node);
  delete buffer;
  owner->on_readers_gone();
}

void block_server::release_hashed(file_block_buffer* buffer) {
  buffer->hash_hold = false;
  if (!holds(buffer)) {
    delete buffer;  // dropped while the hash ran
    return;
  }
  try_free(buffer);
}

void block_server::drop_buffers() {
  buffer_table.begin();
  while (file_block_buffer* buffer = buffer_table.next()) {
    buffer_table.remove(buffer->index, &buffer->node);
    buffer->waiters.clear();
    // A transfer in flight or queued: the storage releases its buffer when it
    // closes or when the transfer ends.
    if (buffer->in_file_io()) continue;
    // Read on a worker thread: the hash frees it when it is done.
    if (buffer->hash_hold) continue;
    delete buffer;
  }
}

void block_server::open_stream(http_conn* conn, uint64_t start, uint64_t length) {
  stream_conn* stream = new stream_conn(this, conn, start, length);
  streams.add_tail(&stream->worker_link);
  stream->start();
}

void block_server::wake_streams() {
  streams.begin();
  while (stream_conn* stream = streams.next()) stream->wake();
}

void block_server::abort_streams() {
  while (stream_conn* stream = streams.first()) stream->abort();
}

std::vector<uint32_t> block_server::stream_blocks() const {
  std::vector<uint32_t> blocks;
  for (list_node* at = streams.head_node(); at != nullptr; at = at->next) {
    stream_conn* stream = static_cast<stream_conn*>(at->item);
    uint64_t pos = stream->read_position();
    if (stream->bytes_left() == 0 || pos >= static_cast<uint64_t>(size)) continue;
    blocks.push_back(static_cast<uint32_t>(pos / block_size));
  }
  return blocks;
}
