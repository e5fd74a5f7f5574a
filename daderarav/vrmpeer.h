// One other agent sharing a task's file, reached over UDP through the worker
// service's peer socket: a download source (peer) whose link (peer_link) is
// the session the worker's dispatch finds by id. Once the link is open it
// tells the remote which blocks this agent holds and learns the remote's,
// fetches one block at a time in chunks, and serves the remote's block
// requests from the task's buffers with a self-tuning send window.
//
// Ownership: the task creates it (for a tracker's record, or through
// accept_peer for an inbound request) and deletes it through remove_peer,
// which calls stop() first. It owns its link, which is in the worker's
// session map from start (or adoption) to stop. The block being fetched
// belongs to the peer until it is handed back; the buffer being served is
// the task's, held as a waiter. Every datagram is a heap packet handed to
// the socket.
// Loop thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "daderarav/fileblock.h"
#include "daderarav/peerlink.h"
#include "daderarav/session.h"
#include "daderarav/sourcehost.h"
#include "protocol/vrmpacket.h"

const int32_t initial_send_window = 60;
const int32_t min_send_window = 5;
const int64_t vrm_block_nodata_ms = 5000;  // the block being fetched counts as refused
const int64_t vrm_map_quiet_ms = 2000;     // sent nothing for this long: keep-alive is due sooner
const int64_t vrm_map_resend_quiet_ms = 2900;
const int64_t vrm_map_resend_ms = 8000;
const int64_t vrm_idle_ms = 10000;  // neither fetching nor serving
const int64_t vrm_stop_source_idle_ms = 5000;
const int64_t vrm_request_gap_ms = 200;
const int64_t vrm_request_gap_after_data_ms = 500;
const int32_t vrm_serve_idle_rounds = 10;
// A map that gained blocks goes out again at most this often, so that the
// remote can ask for them before the keep-alive would tell it.
const int64_t vrm_map_news_ms = 300;

// The serving side's send window for one requester: how many chunks go out
// per request, tuned by how many of the last ones arrived.
struct send_window {
  int32_t size = initial_send_window;
  int32_t phase = 1;               // 1 to 3: the pass of the current request
  int32_t sent = 0;                // chunks sent since the last request
  int32_t missing_at_request = 0;  // chunks the last request asked for

  // A request follows chunks sent under the last one, of which `delivered`
  // arrived: a low ratio shrinks the window, a full one lets a window that
  // was used up grow.
  void adjust(int32_t delivered);
  // A new request asking for missing_now chunks.
  void begin(int32_t missing_now);
  // How many chunks may have gone out in all once the next pass is done: a
  // third of the window on the first pass, two thirds on the second, all
  // of it on the third and later. Advances the phase.
  int32_t next_cap();
};

// Clear bits among the chunk map's 192.
int32_t count_missing(const uint8_t map[chunk_map_size]);
// The lowest chunk the map lacks, marked present in the map; -1 when none.
// Bits at or past chunk_count count as present.
int32_t take_missing_chunk(uint8_t map[chunk_map_size], int32_t chunk_count);

class vrm_peer : public peer, public peer_link_owner, public file_blockbuf_ref {
 public:
  vrm_peer(source_host* task, session_host* net, peer_info* record);
  ~vrm_peer() override;

  // peer
  bool start() override;
  void stop() override;
  void stop_source() override;
  void on_tick(int64_t now) override;
  session* peer_session() override { return &link; }
  const uint8_t* have_map() const override { return link.connected() ? remote_map : nullptr; }
  void cancel_block(file_block* block) override;

  // An inbound connection request made this peer: it takes the requester's
  // id and joins the session map; the request itself is delivered next.
  void adopt(uint64_t id) { link.adopt(id); }
  // The worker's dispatch: a datagram for this session. The source address
  // must be the remote's; the port is not compared (the dispatch found the
  // session by id, or by address and port for a connection request).
  void on_packet(vrm_packet* packet, uint32_t ip, uint16_t port) override;
  void on_link_lost() override;

  vrm_peer_state state_now() const { return link.state_now(); }
  const send_window& window() const { return win; }

  // file_blockbuf_ref: the buffer being served became readable.
  void on_block_ready(file_block_buffer* buffer) override;

 private:
  void deal_connect_rsp(vrm_packet* packet, uint16_t port);  // may delete this

  // The maps.
  void send_map(uint32_t from);
  bool take_map_piece(vrm_packet* packet);
  bool map_changed() const;

  // Fetching.
  void start_request();
  void send_request(int64_t now);
  void deal_block_data(vrm_packet* packet);
  void deal_refuse(vrm_packet* packet);
  void give_back_block(bool refused);

  // Serving.
  void deal_block_req(vrm_packet* packet);
  void serve(bool may_release);
  void release_served();
  void send_chunk(int32_t chunk);

  peer_link link;

  uint8_t* remote_map = nullptr;  // bitmap_len() bytes once known
  std::vector<uint8_t> map_sent;   // the own map as last sent
  int64_t last_map_send;
  int64_t last_activity;  // fetching or serving, or the link opening

  file_block* current = nullptr;
  int64_t last_data = 0;
  int64_t last_request = 0;
  bool data_arrived = false;
  bool asked_none = false;  // the last ask for a block got none (logged once)

  file_block_buffer* served = nullptr;  // a waiter of it while set
  uint32_t served_index = 0;
  uint8_t serve_map[chunk_map_size] = {};
  send_window win;
  int32_t idle_rounds = 0;
};
