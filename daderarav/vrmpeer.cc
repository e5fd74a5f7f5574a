/*
 * Runs one remote agent's side of the protocol over its peer_link: on_packet routes each datagram
 * by type once the link accepts it, and on_tick, the task's periodic call, drives time-outs, map
 * resends, fetching and serving. Fetching holds one file_block in current, asks for its missing
 * chunks and copies arriving chunks in until the block is complete, then asks the worker for the
 * next. Serving holds one task buffer in served, copies the requester's chunk map into serve_map
 * and sends chunks from it in up to three passes capped by send_window, whose size is retuned at
 * each new request. Several paths end in worker->remove_peer, which deletes the object, so nothing
 * of it is touched after those calls.
 */
#include "daderarav/vrmpeer.h"

#include <cstring>

#include "common/logger.h"
#include "common/netutil.h"
#include "common/platform.h"

// ---------------------------------------------------------------------------
// The send window.

void send_window::adjust(int32_t delivered) {
  // Four or fewer chunks sent under the last request say too little to tune on, so the window is
  // left as it is.
  if (sent <= 4) return;
  // Percentage of the last send that arrived; 57 delivered of 60 sent gives 95.
  int32_t ratio = delivered * 100 / sent;
  LOG_DEBUG << "ratio: " << ratio << " " << size << " " << sent << end;
  if (ratio < 96) {
    // Example: size 60 and ratio 80 shrink the window by 4 to 56; it never drops below
    // min_send_window.
    size -= (100 - ratio) / 5;
    if (size < min_send_window) size = min_send_window;
    LOG_DEBUG << "last_send_chunk_cnt:" << sent << end;
  } else if (size == sent) {
    // Only a window that was fully used grows: ratio 98 adds 2, and a ratio above 100 adds the
    // fixed 4.
    size += ratio <= 100 ? ratio - 96 : 4;
    LOG_DEBUG << "last_send_chunk_cnt:" << sent << end;
  }
}

void send_window::begin(int32_t missing_now) {
  // A new request starts again at the first pass with nothing sent under it yet.
  phase = 1;
  sent = 0;
  missing_at_request = missing_now;
}

int32_t send_window::next_cap() {
  // Example with size 60: caps 20, 40, then 60 on every pass after the second.
  int32_t cap = phase * size / 3;
  if (phase < 3) ++phase;
  return cap;
}

int32_t count_missing(const uint8_t map[chunk_map_size]) {
  int32_t n = 0;
  for (int32_t i = 0; i < chunk_map_size; ++i) {
    // Complements the byte so missing chunks are set bits, then drops the lowest set bit each
    // round; 0xF0 becomes 0x0F and counts 4.
    for (uint8_t b = static_cast<uint8_t>(~map[i]); b != 0; b &= static_cast<uint8_t>(b - 1)) ++n;
  }
  return n;
}

int32_t take_missing_chunk(uint8_t map[chunk_map_size], int32_t chunk_count) {
  for (int32_t byte = 0; byte < chunk_map_size; ++byte) {
    // A negative entry means the byte has no clear bit, so the scan moves to the next byte.
    int bit = lowest_clear_bit[map[byte]];
    if (bit < 0) continue;
    // Marks the chunk taken so the next call returns the one after it; a byte 0x07 yields chunk 3
    // and becomes 0x0F.
    map[byte] = static_cast<uint8_t>(map[byte] | (1u << bit));
    int32_t chunk = byte * 8 + bit;
    if (chunk >= chunk_count) {
      // Past the block's last chunk every bit counts as present.
      for (int32_t rest = byte; rest < chunk_map_size; ++rest) map[rest] = 0xff;
      return -1;
    }
    return chunk;
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Life.

vrm_peer::vrm_peer(source_host* task, session_host* net, peer_info* record)
    : peer(task, record), link(this, task, net, record) {
  // Both clocks start at creation, so the idle removal and the map resend count from now.
  int64_t now = now_ms();
  last_map_send = now;
  last_activity = now;
}

vrm_peer::~vrm_peer() {
  // Allocated with new[] by take_map_piece once the first piece arrived.
  delete[] remote_map;
}

bool vrm_peer::start() {
  return link.start();
}

void vrm_peer::stop() {
  // The fetched block goes back unrefused so another peer may take it, and the served buffer loses
  // this waiter before the link stops.
  give_back_block(false);
  release_served();
  link.stop();
}

void vrm_peer::stop_source() {
  give_back_block(false);
  // While still serving the remote the peer stays; it is removed only after
  // vrm_stop_source_idle_ms without activity.
  if (served != nullptr) return;
  if (now_ms() - last_activity >= vrm_stop_source_idle_ms) worker->remove_peer(this);  // deletes this
}

void vrm_peer::on_link_lost() {
  worker->remove_peer(this);  // deletes this
}

// ---------------------------------------------------------------------------
// Datagrams.

void vrm_peer::on_packet(vrm_packet* packet, uint32_t ip, uint16_t port) {
  // Anything the link does not accept from this address is dropped before its type is looked at.
  if (!link.heard(packet, ip, port)) return;
  int32_t carried = 0;
  switch (packet->type()) {
    case msg_peer_connect:
    case msg_relay_connect:
      if (!link.deal_connection(packet, ip, port, &carried)) return;
      last_activity = now_ms();
      // A negative carried value sends no map; otherwise the own map goes out from that byte
      // offset.
      if (carried >= 0) send_map(static_cast<uint32_t>(carried));
      return;
    case msg_peer_connect_rsp:
      deal_connect_rsp(packet, port);
      return;
    case msg_have_map:
      if (!link.connected()) return;
      // Only a piece that was stored can make a block fetchable, so only then is a request tried.
      if (take_map_piece(packet)) start_request();
      return;
    case msg_block_req:
      if (link.connected()) deal_block_req(packet);
      return;
    case msg_block_data:
      if (link.connected()) deal_block_data(packet);
      return;
    case msg_block_refuse:
      if (link.connected()) deal_refuse(packet);
      return;
    default:
      return;
  }
}

void vrm_peer::deal_connect_rsp(vrm_packet* packet, uint16_t port) {
  switch (link.deal_connect_rsp(packet, port)) {
    case reply_duplicate:
      duplicate = true;
      // The flag is set before removal, and nothing follows because remove_peer deletes this.
      worker->remove_peer(this);  // deletes this
      return;
    case reply_opened:
      last_activity = now_ms();
      // The reply carries the remote's first map piece; ours goes out whole in answer.
      take_map_piece(packet);
      send_map(0);
      break;
    case reply_later:
      take_map_piece(packet);
      break;
    case reply_ignored:
      break;
  }
  // Any reply short of a duplicate may have opened the link or added map bytes, so fetching is
  // tried.
  if (link.connected()) start_request();
}

// ---------------------------------------------------------------------------
// The maps.

void vrm_peer::send_map(uint32_t from) {
  const uint8_t* map = worker->done_bitmap();
  // Without a map of its own the task cannot tell what it holds; nothing is sent and last_map_send
  // is not updated.
  if (map == nullptr) return;
  uint32_t len = static_cast<uint32_t>(worker->bitmap_len());
  // The whole map is recorded even when sending starts past byte 0, since map_changed compares the
  // full length.
  map_sent.assign(map, map + len);
  while (from < len) {
    vrm_packet* p = new vrm_packet;
    // build_have_map returns how many map bytes it fitted, so a long map is split over several
    // datagrams; zero or less ends the loop and frees the unsent packet.
    int n = build_have_map(p, worker->tracker_session_id(), from, map + from,
                           static_cast<int>(len - from));
    if (n <= 0) {
      delete p;
      break;
    }
    link.send(p);
    from += static_cast<uint32_t>(n);
  }
  last_map_send = now_ms();
}

bool vrm_peer::map_changed() const {
  const uint8_t* map = worker->done_bitmap();
  if (map == nullptr) return false;
  size_t len = static_cast<size_t>(worker->bitmap_len());
  // The sizes are compared first so memcmp never reads beyond map_sent.
  return map_sent.size() != len || memcmp(map_sent.data(), map, len) != 0;
}

bool vrm_peer::take_map_piece(vrm_packet* packet) {
  map_piece piece;
  // The piece must be the packet's last content.
  if (!parse_map_piece(packet, &piece) || packet->remaining() != 0) return false;
  uint32_t len = static_cast<uint32_t>(worker->bitmap_len());
  // Written as length > len - offset so offset plus length cannot overflow; with len 100, offset
  // 90 and length 20 the piece is rejected.
  if (len == 0 || piece.offset > len || piece.length > len - piece.offset) return false;
  if (remote_map == nullptr) {
    // Zeroed at the first piece, so bytes not yet heard count as blocks the remote lacks.
    remote_map = new uint8_t[len];
    memset(remote_map, 0, len);
  }
  memcpy(remote_map + piece.offset, piece.bytes, piece.length);
  return true;
}

// ---------------------------------------------------------------------------
// Fetching.

void vrm_peer::start_request() {
  // One block at a time, and only once the remote's map is known and the task may still receive.
  if (current != nullptr || remote_map == nullptr || !worker->is_downloading() ||
      !worker->may_receive()) {
    return;
  }
  current = worker->get_peer_block(this, remote_map);
  if (current == nullptr) {
    if (!asked_none) LOG_DEBUG << "no block reqed" << end;
    asked_none = true;
    return;
  }
  asked_none = false;
  // last_data starts at the request so the no-data time-out on the tick counts from here.
  last_data = now_ms();
  send_request(last_data);
}

void vrm_peer::send_request(int64_t now) {
  if (current == nullptr || !worker->may_receive()) return;
  // After data arrived the request waits 500 ms rather than 200 ms, giving the remote's window
  // time to drain before it is asked again.
  int64_t gap = data_arrived ? vrm_request_gap_after_data_ms : vrm_request_gap_ms;
  if (now - last_request < gap) return;
  vrm_packet* p = new vrm_packet;
  // The request carries the block's chunk map so the remote sends only what is still missing.
  if (!build_block_req(p, worker->tracker_session_id(), current->index, current->chunk_map)) {
    delete p;
    return;
  }
  link.send(p);
  last_request = now;
  data_arrived = false;
}

void vrm_peer::deal_block_data(vrm_packet* packet) {
  block_data_msg msg;
  // Chunks of any other block, such as one just cancelled, are dropped.
  if (!parse_block_data(packet, &msg) || current == nullptr || msg.block != current->index) return;
  file_block_buffer* buffer = current->buffer;
  int32_t last = buffer->chunk_count - 1;
  if (msg.chunk > last) return;
  // The last chunk must carry exactly last_chunk bytes, every other one chunk_size.
  if (msg.length != (msg.chunk == last ? buffer->last_chunk : chunk_size)) return;
  if (msg.trailer != nullptr) memcpy(buffer->digest, msg.trailer, block_digest_size);
  // Set before the duplicate check, so repeated chunks also hold back the next request.
  data_arrived = true;
  if (bitmap_test(current->chunk_map, msg.chunk)) return;
  memcpy(buffer->data + static_cast<int32_t>(msg.chunk) * chunk_size, msg.data, msg.length);
  current->mark_chunk(msg.chunk);
  last_data = now_ms();
  worker->count_received(this, msg.length);
  if (!current->is_complete()) return;
  // current is cleared before on_block_finished so the worker sees this peer free, then the next
  // block is asked for.
  file_block* done = current;
  current = nullptr;
  worker->on_block_finished(this, done);
  start_request();
}

void vrm_peer::deal_refuse(vrm_packet* packet) {
  uint32_t index = 0;
  if (!parse_block_refuse(packet, &index) || current == nullptr || index != current->index) return;
  give_back_block(true);
  start_request();
}

// The remote may still send chunks of it under its window; they no longer
// match the block being fetched and are dropped. The next block is asked for
// on the next tick.
void vrm_peer::cancel_block(file_block* block) {
  if (current == block) current = nullptr;
}

// refused: the remote does not have it after all, as far as we ask again.
void vrm_peer::give_back_block(bool refused) {
  if (current == nullptr) return;
  // Clearing the remote's bit keeps get_peer_block from choosing this block from this peer until a
  // later map sets it again.
  if (refused && remote_map != nullptr) bitmap_clear(remote_map, current->index);
  file_block* block = current;
  current = nullptr;
  // current is cleared before the worker gets the block back.
  worker->return_block(block);
}

// ---------------------------------------------------------------------------
// Serving.

void vrm_peer::deal_block_req(vrm_packet* packet) {
  block_req_msg msg;
  if (!parse_block_req(packet, &msg) || packet->remaining() != 0) return;
  if (msg.block >= static_cast<uint32_t>(worker->block_count())) return;
  // How many chunks the requester still lacks, kept for the next request's delivery count.
  int32_t missing = count_missing(msg.chunk_map);
  bool same = served != nullptr && served_index == msg.block;
  if (served != nullptr) {
    // Same block: delivered is how far the lack shrank, 40 before and 10 now giving 30; another
    // block counts every chunk sent as delivered.
    int32_t delivered = same ? win.missing_at_request - missing : win.sent;
    if (!same) release_served();
    win.adjust(delivered);
  }
  win.begin(missing);
  memcpy(serve_map, msg.chunk_map, chunk_map_size);
  last_activity = now_ms();
  if (same) {
    // The buffer is already held; sending resumes from the new map.
    serve(true);
    return;
  }
  idle_rounds = 0;
  const uint8_t* done = worker->done_bitmap();
  // A task reopening its files cannot tell yet what it holds: no refusal,
  // the requester asks again.
  if (done == nullptr) return;
  // A block this agent does not hold is refused, which makes the requester give it back and clear
  // its bit.
  if (!bitmap_test(done, msg.block)) {
    vrm_packet* p = new vrm_packet;
    if (build_block_refuse(p, worker->tracker_session_id(), msg.block)) {
      link.send(p);
    } else {
      delete p;
    }
    return;
  }
  // Registers this peer as a waiter; if the buffer is not readable yet, on_block_ready starts the
  // sending.
  served = worker->get_block_buffer(msg.block, this);
  if (served == nullptr) return;  // the files are opening; the next request asks again
  served_index = msg.block;
  serve(true);
}

void vrm_peer::on_block_ready(file_block_buffer* buffer) {
  // Inside the buffer's waiter walk: the buffer must not be given back here.
  if (buffer == served) serve(false);
}

void vrm_peer::serve(bool may_release) {
  // Nothing goes out before the buffer is readable.
  if (served == nullptr || !served->is_ready()) return;
  int32_t cap = win.next_cap();
  int32_t before = win.sent;
  // Sends until this pass's cap or until the worker's upload budget says no; with size 60 the
  // first pass sends at most 20.
  while (win.sent < cap && worker->may_send()) {
    int32_t chunk = take_missing_chunk(serve_map, served->chunk_count);
    if (chunk < 0) break;
    send_chunk(chunk);
    ++win.sent;
  }
  if (win.sent > before) {
    idle_rounds = 0;
    return;
  }
  // Only after more than vrm_serve_idle_rounds passes without a chunk, and never from
  // on_block_ready, is the buffer let go; the requester's next request takes it again.
  if (++idle_rounds > vrm_serve_idle_rounds && may_release) {
    release_served();
    idle_rounds = 0;
  }
}

void vrm_peer::send_chunk(int32_t chunk) {
  bool last = chunk == served->chunk_count - 1;
  // Same length rule as deal_block_data; the block digest rides only on the last chunk.
  uint16_t length = static_cast<uint16_t>(last ? served->last_chunk : chunk_size);
  vrm_packet* p = new vrm_packet;
  if (!build_block_data(p, worker->tracker_session_id(), served_index, static_cast<uint16_t>(chunk),
                        length, last ? served->digest : nullptr,
                        served->data + chunk * chunk_size, &worker->content_key())) {
    delete p;
    // A packet that could not be built is neither sent nor counted.
    return;
  }
  link.send(p);
  worker->count_sent(this, length);
}

void vrm_peer::release_served() {
  if (served == nullptr) return;
  file_block_buffer* buffer = served;
  // served is cleared before the worker takes the waiter off.
  served = nullptr;
  worker->release_block_buffer(buffer, this);
}

// ---------------------------------------------------------------------------
// The task's 100 ms tick.

void vrm_peer::on_tick(int64_t now) {
  // Until the link is open nothing else runs on the tick.
  switch (link.check(now)) {
    case link_waiting:
      return;
    case link_lost:
      worker->remove_peer(this);  // deletes this
      return;
    case link_live:
      break;
  }
  // A block without a new chunk for vrm_block_nodata_ms is given back as refused.
  if (current != nullptr && now - last_data > vrm_block_nodata_ms) give_back_block(true);
  int64_t map_age = now - last_map_send;
  // After vrm_map_quiet_ms with nothing sent, the map doubles as keep-alive every 2900 ms,
  // otherwise every 8000 ms; in between, a changed map goes out at most every 300 ms.
  if (now - link.last_sent() >= vrm_map_quiet_ms ? map_age >= vrm_map_resend_quiet_ms
                                                 : map_age >= vrm_map_resend_ms) {
    send_map(0);
  } else if (map_age >= vrm_map_news_ms && map_changed()) {
    send_map(0);
  }
  if (current == nullptr) start_request();
  // Repeats the request for the current block once its gap has passed.
  send_request(now);
  serve(true);
  // Fetching or serving keeps the peer alive; vrm_idle_ms with neither removes it.
  if (current != nullptr || served != nullptr) {
    last_activity = now;
  } else if (now - last_activity >= vrm_idle_ms) {
    LOG_DEBUG << "peer idle:" << ip_ntoa(&info->ip) << ":" << link.target_port_now() << end;
    worker->remove_peer(this);  // deletes this
  }
}
