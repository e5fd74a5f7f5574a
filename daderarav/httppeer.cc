/*
 * Fetches one task's blocks from an HTTP source in batches of up to four consecutive blocks. start
 * builds the base URL, and start_request asks the task for a batch, derives one byte range and
 * adds a fresh access token. The body callbacks then alternate: readalloc points each read into
 * the current block's digest and then into its buffer, and on_body_read counts the bytes, marks
 * the chunks and hands each completed block to the task. The timer drives the phase: connect
 * timeout, no-data check or retry; on_err retries after a delay or removes the source.
 */
#include "daderarav/httppeer.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/httphead.h"
#include "common/logger.h"
#include "common/md5.h"
#include "common/netutil.h"

namespace {
const char* const token_prefix = "#^*";
}  // namespace

// k is the MD5 hex of the 16-byte MD5 of prefix plus clock digits, followed by the id text; a
// clock of 1700 yields "&t=1700&k=" and 32 hex characters.
std::string http_source_token(int64_t server_clock, const char* id_text) {
  char t[32];
  snprintf(t, sizeof t, "%" PRId64, server_clock);
  std::string token = std::string(token_prefix) + t;
  uint8_t d[16];
  md5_digest(token.data(), token.size(), d);
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, d, sizeof d);
  md5_update(&ctx, id_text, strlen(id_text));
  char k[33];
  md5_hex(&ctx, k);
  return std::string("&t=") + t + "&k=" + k;
}

http_peer::http_peer(source_host* task, peer_info* record)
    : peer(task, record), evtimer_lite(task->host_loop()) {
  counts_as_http = true;
}

http_peer::~http_peer() {
  kill();
  drop_request(false);
}

bool http_peer::start() {
  char text[1024];
  snprintf(text, sizeof text, "http://%s:%d/?id=%s&vrm=1", ip_ntoa(&info->ip),
           static_cast<int>(info->port), worker->id_text());
  url = text;
  start_request();
  return true;
}

// The field is cleared before release, so a callback during release sees no request; reusable lets
// the pool keep the connection for the next batch.
void http_peer::drop_request(bool reusable) {
  if (request == nullptr) return;
  http_request* req = request;
  request = nullptr;
  http_request_pool* pool = http_request_pool::instance();
  if (pool != nullptr) {
    pool->release(req, reusable);
  } else {
    delete req;
  }
}

void http_peer::stop() {
  kill();
  drop_request(false);
  // The whole slot array, empty slots included, goes back to the task.
  worker->return_blocks(blocks, http_batch_blocks);
  for (file_block*& b : blocks) b = nullptr;
  count = 0;
  cur = 0;
  offset = -1;
  length = 0;
}

void http_peer::stop_source() {
  worker->remove_peer(this);  // deletes this
}

void http_peer::on_tick(int64_t /*now*/) {
  hold_or_resume();
}

void http_peer::on_resume() {
  hold_or_resume();
}

// The range is closed so that the source stops sending bytes nobody needs;
// the other blocks of the batch go back with the chunks they have, and a new
// request starts from the timer.
void http_peer::cancel_block(file_block* block) {
  bool mine = false;
  for (file_block*& b : blocks) {
    if (b == block) {
      b = nullptr;
      mine = true;
    }
  }
  if (!mine) return;
  stop();
  held = false;
  got_data = false;
  if (attempts > 0) --attempts;  // a cancelled request did not fail
  // The retry phase makes the next timer call start_request, so the remaining blocks are asked for
  // again in a new request.
  phase = phase_retry_wait;
  set(1, true);
}

// The task decides; a held request is not blamed by the no-data check.
void http_peer::hold_or_resume() {
  if (request == nullptr) return;
  held = !worker->may_receive();
  if (held) {
    request->pause();
  } else {
    request->resume();
  }
}

void http_peer::start_request() {
  LOG_DEBUG << "start_request" << end;
  // Every start counts as an attempt; only a finished request resets the count.
  ++attempts;
  phase = phase_connecting;
  // A retry keeps the unfinished blocks of the batch and resumes them; a new batch is taken only
  // after all of them arrived.
  if (count == 0) {
    for (file_block*& b : blocks) b = nullptr;
    cur = 0;
    worker->get_http_blocks(this, blocks, &count, http_batch_blocks);
    if (count == 0) {
      LOG_DEBUG << "no blocks, maybe finished" << end;
      worker->remove_peer(this);  // deletes this
      return;
    }
  }
  offset = -1;
  length = 0;
  // The range runs from the first block's first missing byte through every later block. With
  // 1000-byte blocks at 0, 1000, 2000 and 3000 and the first missing from 400, offset is 400 and
  // length is 600+3000=3600.
  for (int i = 0; i < http_batch_blocks; ++i) {
    file_block* block = blocks[i];
    if (block == nullptr) continue;
    if (offset == -1) {
      cur = i;
      offset = block->first_missing_offset();
      if (offset != -1) length = static_cast<int32_t>(block->buffer->length - (offset - block->start));
    } else {
      length += block->buffer->length;
    }
  }
  std::string full = url + http_source_token(worker->server_clock_now(), worker->id_text());
  http_request_pool* pool = http_request_pool::instance();
  request = pool != nullptr ? pool->acquire(full.c_str()) : nullptr;
  if (request == nullptr || !request->get(full.c_str(), offset, length)) {
    LOG_WARN << "start get error" << end;
    LOG_WARN << "start request err" << end;
    on_err();
    return;
  }
  // The response puts each block's digest before its bytes, so reading starts in digest mode.
  in_digest = true;
  digest_got = 0;
  request->set_callback(this);
  if (!request->start()) {
    LOG_WARN << "start request error" << end;
    LOG_WARN << "start request err" << end;
    on_err();
    return;
  }
  set(http_connect_timeout_ms, true);
}

bool http_peer::on_http_status(http_request* req, int what) {
  switch (what) {
    case http_what_failed:
      LOG_WARN << "http err" << end;
      on_err();
      return false;
    case http_what_closed:
      LOG_WARN << "remote closed" << end;
      on_err();
      return false;
    case http_what_head:
      // Only a partial-content answer matches the requested range.
      if (req->status_code() != http_status_partial) {
        LOG_WARN << "bad response code:" << req->status_code() << end;
        on_err();
        return false;
      }
      set(http_nodata_check_ms, true);
      phase = phase_receiving;
      got_data = false;
      return true;
    case http_what_finished:
      return on_request_finish();
    default:
      return true;
  }
}

void http_peer::on_body_readalloc(int /*suggested*/, uv_buf_t& out) {
  file_block* block = current_block();
  if (block == nullptr) return;
  file_block_buffer* buffer = block->buffer;
  if (in_digest) {
    // The read fills only what is left of the digest, so block bytes never land in it.
    out = uv_buf_init(reinterpret_cast<char*>(buffer->digest) + digest_got,
                      static_cast<unsigned>(block_digest_size - digest_got));
    return;
  }
  // A block at 1000 of length 1000 with offset 1400 leaves room 600; room is capped at the receive
  // chunk.
  int64_t room = buffer->length + block->start - offset;
  if (room <= 0) {
    LOG_DEBUG << "bad size" << end;
    return;
  }
  if (room > http_recv_chunk) room = http_recv_chunk;
  out = uv_buf_init(reinterpret_cast<char*>(buffer->data) + (offset - block->start),
                    static_cast<unsigned>(room));
}

bool http_peer::on_body_read(int n) {
  got_data = true;
  if (in_digest) {
    digest_got += n;
    if (digest_got >= block_digest_size) in_digest = false;
    return true;
  }
  file_block* block = current_block();
  if (block == nullptr || n <= 0) return true;
  worker->count_received(this, static_cast<uint32_t>(n));
  // The budget is checked on every read; held spares the stalled request from the no-data check.
  if (!worker->may_receive() && request != nullptr) {
    held = true;
    request->pause();
  }

  int64_t old_offset = offset;
  offset += n;
  block->mark_received(old_offset, offset);
  // The block is complete: its slot empties, the next bytes are the next block's digest, and the
  // task takes the block.
  if (offset >= block->start + block->buffer->length) {
    LOG_DEBUG << "block geted:" << block->index << end;
    blocks[cur] = nullptr;
    --count;
    ++cur;
    in_digest = true;
    digest_got = 0;
    worker->on_block_finished(this, block);
  }
  return true;
}

bool http_peer::on_request_finish() {
  // A response that ends while a block is still current delivered less than was asked.
  if (current_block() != nullptr) {
    LOG_WARN << "block err" << end;
    on_err();
    return false;
  }
  // A complete response counts as success: the connection may be reused and the next batch starts
  // at once.
  drop_request(true);
  held = false;
  attempts = 0;
  cur = 0;
  offset = -1;
  length = 0;
  got_data = false;
  start_request();
  return true;
}

void http_peer::on_err() {
  LOG_DEBUG << "http error!:" << worker->id_text() << end;
  drop_request(false);
  held = false;
  phase = phase_retry_wait;
  // A source that never delivered (a closed port, an address that does not
  // answer) gives its slot and its blocks back at its first failure rather
  // than hold them through two more attempts; the task tries it again later,
  // after the sources it has not tried yet.
  bool never_delivered = dbytes == 0 && !info->proven;
  // Three failed attempts in a row, or one from a source that has never delivered, end the source.
  if (attempts >= http_max_attempts || never_delivered) {
    attempts = 0;
    worker->remove_peer(this);  // deletes this
    return;
  }
  offset = -1;
  length = 0;
  got_data = false;
  set(http_retry_delay_ms, true);
}

void http_peer::on_timer() {
  switch (phase) {
    case phase_connecting:
      LOG_DEBUG << "connect timeout" << end;
      on_err();
      break;
    case phase_receiving:
      // got_data is cleared at every check, so each period needs fresh bytes unless the request is
      // held.
      if (got_data || held) {
        got_data = false;
      } else {
        LOG_DEBUG << "nodata timeout" << end;
        on_err();
      }
      break;
    case phase_retry_wait:
      start_request();
      break;
    default:
      break;
  }
}
