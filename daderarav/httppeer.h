// Downloads blocks of one task from one HTTP source: a server addressed by
// the file id that asks for an access token and answers a byte range with
// each block's digest in front of that block's bytes. Up to four consecutive
// blocks go in one request; a block resumes at its first missing chunk; the
// body lands straight in the block buffers. Three failed attempts in a row
// end the source; one, while it has never delivered a byte. Requests come from the process-wide pool, so a kept-alive
// connection to the same server serves the next batch.
#pragma once

#include <cstdint>
#include <string>

#include "common/evtimer.h"
#include "common/httprequest.h"
#include "daderarav/fileblock.h"
#include "daderarav/sourcehost.h"

enum http_peer_phase : int32_t {
  phase_idle = 0,
  phase_connecting = 1,
  phase_receiving = 2,
  phase_retry_wait = 3,
};

const int http_batch_blocks = 4;
const int32_t http_connect_timeout_ms = 15000;
const int32_t http_nodata_check_ms = 3000;
const int32_t http_retry_delay_ms = 300;
const int http_max_attempts = 3;  // failed attempts in a row that end the source
// Receive buffers lent to the request. Larger than the 4096 bytes the request
// would suggest: each read is one wake-up, and at loopback speeds 4 KiB reads
// cost more CPU than the transfer; the budget check still runs on every read.
const int http_recv_chunk = 65536;

// The access token suffix for a request: "&t=<t>&k=<k>".
std::string http_source_token(int64_t server_clock, const char* id_text);

class http_peer : public peer, public http_callback, public evtimer_lite {
 public:
  http_peer(source_host* task, peer_info* record);
  ~http_peer() override;

  bool start() override;
  void stop() override;
  void stop_source() override;
  void on_tick(int64_t now) override;
  void on_resume() override;
  void cancel_block(file_block* block) override;

  bool on_http_status(http_request* req, int what) override;
  void on_body_readalloc(int suggested, uv_buf_t& out) override;
  bool on_body_read(int len) override;
  void on_timer() override;

 private:
  void start_request();
  bool on_request_finish();
  void on_err();
  void drop_request(bool reusable);
  file_block* current_block() const { return cur < http_batch_blocks ? blocks[cur] : nullptr; }
  void advance_to_next_block();
  void hold_or_resume();

  http_request* request = nullptr;
  std::string url;
  file_block* blocks[http_batch_blocks] = {nullptr, nullptr, nullptr, nullptr};
  int count = 0;
  int cur = 0;
  int64_t offset = -1;
  int32_t length = 0;
  http_peer_phase phase = phase_idle;
  int32_t attempts = 0;
  bool got_data = false;
  bool held = false;  // paused by us (budget or write backlog), not silent
  bool in_digest = false;
  int32_t digest_got = 0;
};
