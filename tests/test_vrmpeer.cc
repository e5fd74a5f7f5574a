// Peer sessions on their own: two vrm_peers of two stand-in tasks exchange
// datagrams in memory, so that every rule (connection method, window,
// chunk checks, session ids) shows in the exact datagrams one side sends
// and the exact bytes the other side stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "common/platform.h"
#include "common/sha1.h"
#include "daderarav/fileblock.h"
#include "daderarav/vrmpeer.h"
#include "protocol/vrmpacket.h"
#include "tests/loop_runner.h"

namespace {

const uint32_t ip_a = 0x0100000a;  // 10.0.0.1 in network order
const uint32_t ip_b = 0x0200000a;  // 10.0.0.2
const uint16_t port_a = 21000;
const uint16_t port_b = 22000;

struct sent_datagram {
  std::unique_ptr<vrm_packet> packet;
  uint32_t ip;
  uint16_t port;
};

// The worker service as a peer session sees it: ids, the session map, the
// own NAT class, and a socket that only records.
class fake_net : public session_host {
 public:
  uint64_t next_session_id() override { return next_id++; }
  void register_session(session* s) override { sessions[s->session_id] = s; }
  void unregister_session(session* s) override {
    auto it = sessions.find(s->session_id);
    if (it != sessions.end() && it->second == s) sessions.erase(it);
  }
  session* find_session(uint64_t id) override {
    auto it = sessions.find(id);
    return it == sessions.end() ? nullptr : it->second;
  }
  uint8_t get_nat_type() const override { return nat; }
  uint16_t mapped_port() const override { return mapped; }
  void send_datagram(vrm_packet* packet, uint32_t ip, uint16_t port) override {
    out.push_back(sent_datagram{std::unique_ptr<vrm_packet>(packet), ip, port});
  }
  int count(uint8_t type) const {
    int n = 0;
    for (const sent_datagram& d : out) n += d.packet->type() == type ? 1 : 0;
    return n;
  }

  uint64_t next_id = 100;
  std::map<uint64_t, session*> sessions;
  uint8_t nat = PEER_FULL_CONE;
  uint16_t mapped = 0;
  std::vector<sent_datagram> out;
};

// A task of `blocks` blocks of pseudo-random content; `seed` holds them all.
class fake_task : public source_host {
 public:
  fake_task(uv_loop_t* loop, int64_t size, bool seed, uint64_t tracker_id)
      : loop_(loop), size_(size), sid(tracker_id) {
    content.resize(static_cast<size_t>(size));
    uint32_t x = 12345;
    for (uint8_t& b : content) {
      x = x * 1103515245u + 12345u;
      b = static_cast<uint8_t>(x >> 16);
    }
    memset(id_, 0x5a, sizeof id_);
    strcpy(id_hex_, "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a");
    make_content_key(id_hex_, &key_);
    n_ = static_cast<int32_t>((size - 1) / block_size + 1);
    len_ = (n_ - 1) / 8 + 1;
    done.assign(static_cast<size_t>(len_), 0);
    requested.assign(static_cast<size_t>(len_), 0);
    if (n_ % 8 != 0) done[static_cast<size_t>(len_ - 1)] = high_bits_mask[n_ % 8];
    requested.back() = done.back();
    if (seed) {
      for (int32_t i = 0; i < n_; ++i) bitmap_set(done.data(), static_cast<uint32_t>(i));
    }
  }
  ~fake_task() override {
    for (file_block* b : blocks) {
      delete b->buffer;
      delete b;
    }
  }

  bool get_http_blocks(peer*, file_block**, int* count_out, int) override {
    *count_out = 0;
    return false;
  }
  file_block* get_peer_block(peer*, const uint8_t* bitmap) override {
    for (file_block* b : returned) {
      if (bitmap_test(bitmap, b->index)) {
        returned.erase(std::find(returned.begin(), returned.end(), b));
        return b;
      }
    }
    for (int32_t i = 0; i < n_; ++i) {
      uint32_t u = static_cast<uint32_t>(i);
      if (!bitmap_test(bitmap, u) || bitmap_test(requested.data(), u)) continue;
      bitmap_set(requested.data(), u);
      file_block* b = new file_block;
      b->index = u;
      b->start = static_cast<int64_t>(i) * block_size;
      b->alloc_buffer();
      b->buffer->set_length(block_length(size_, u));
      b->reset_mask();
      blocks.push_back(b);
      return b;
    }
    return nullptr;
  }
  void return_blocks(file_block** b, int n) override {
    for (int i = 0; i < n; ++i) {
      if (b[i] != nullptr) return_block(b[i]);
    }
  }
  void return_block(file_block* b) override {
    ++returns;
    returned.push_back(b);
  }
  void on_block_finished(peer*, file_block* b) override {
    file_block_buffer* buf = b->buffer;
    uint8_t d[16];
    block_digest(buf, id_hex_, d);
    if (memcmp(d, buf->digest, 16) != 0) {
      ++bad_blocks;
      b->reset_mask();
      return_block(b);
      return;
    }
    unscramble_block(buf, &key_);
    if (memcmp(buf->data, content.data() + b->start, static_cast<size_t>(buf->length)) == 0) {
      bitmap_set(done.data(), b->index);
      ++stored;
    } else {
      ++wrong_bytes;
    }
  }
  bool may_receive() const override { return true; }
  void count_received(peer* source, uint32_t n) override {
    source->dbytes += n;
    received += n;
  }
  bool may_send() const override { return true; }
  void count_sent(peer* source, uint32_t n) override {
    source->ubytes += n;
    sent += n;
  }
  file_block_buffer* get_block_buffer(uint32_t index, file_blockbuf_ref* ref) override {
    if (!bitmap_test(done.data(), index)) return nullptr;
    file_block_buffer* buf = new file_block_buffer;
    buf->index = index;
    buf->set_length(block_length(size_, index));
    memcpy(buf->data, content.data() + static_cast<int64_t>(index) * block_size,
           static_cast<size_t>(buf->length));
    scramble_block(buf, &key_);
    block_digest(buf, id_hex_, buf->digest);
    unscramble_block(buf, &key_);
    if (corrupt_trailer) buf->digest[0] ^= 1;
    buf->state = file_block_buffer::ready;
    buf->waiters.add_tail(&ref->node);
    ++buffers_out;
    return buf;
  }
  void release_block_buffer(file_block_buffer* buf, file_blockbuf_ref* ref) override {
    buf->waiters.remove(&ref->node);
    --buffers_out;
    delete buf;
  }
  void remove_peer(peer* source) override {
    source->stop();
    ++removed;
  }
  const uint8_t* file_id() const override { return id_; }
  const char* id_text() const override { return id_hex_; }
  int64_t file_size() const override { return size_; }
  int32_t block_count() const override { return n_; }
  int32_t bitmap_len() const override { return len_; }
  const uint8_t* done_bitmap() const override { return reopening ? nullptr : done.data(); }
  const aes_key& content_key() const override { return key_; }
  bool is_downloading() const override { return true; }
  uv_loop_t* host_loop() const override { return loop_; }
  int64_t server_clock_now() const override { return 0; }
  uint64_t tracker_session_id() const override { return sid; }
  void forward_to_tracker(vrm_packet* p) override {
    ++forwarded;
    delete p;
  }

  uv_loop_t* loop_;
  int64_t size_;
  uint64_t sid;
  std::vector<uint8_t> content;
  uint8_t id_[20];
  char id_hex_[41];
  aes_key key_;
  int32_t n_ = 0;
  int32_t len_ = 0;
  std::vector<uint8_t> done;
  bool reopening = false;  // the files are being opened again
  std::vector<uint8_t> requested;
  std::vector<file_block*> blocks;
  std::vector<file_block*> returned;
  bool corrupt_trailer = false;
  int returns = 0, bad_blocks = 0, stored = 0, wrong_bytes = 0, removed = 0, forwarded = 0;
  int buffers_out = 0;
  uint64_t received = 0, sent = 0;
};

// Delivers what one side sent to the other by the worker's dispatch rules:
// a connect request reaches the session under its header id or becomes the
// inbound peer; a connect reply goes by its connect id; the rest by the
// header id.
struct wire {
  // Moves every datagram of `from` (sent by the agent at from_ip) into `to`.
  // Returns the number delivered to a session.
  int pass(fake_net& from, uint32_t from_ip, uint16_t from_port, fake_net& to,
           std::unique_ptr<vrm_peer>* inbound, fake_task* to_task, peer_info* inbound_info,
           int drop_type = -1) {
    int delivered = 0;
    std::vector<sent_datagram> batch;
    batch.swap(from.out);
    for (sent_datagram& d : batch) {
      if (d.packet->type() == drop_type) continue;
      vrm_packet in;
      memcpy(in.data, d.packet->data, static_cast<size_t>(d.packet->len));
      if (!in.begin_read(d.packet->len)) continue;
      uint64_t id = in.session_id();
      if (in.type() == msg_peer_connect_rsp) {
        if (!in.read_u64(id)) continue;
        in.rewind();
      }
      session* s = to.find_session(id);
      if (s == nullptr && in.type() == msg_peer_connect && inbound != nullptr && !*inbound) {
        inbound->reset(new vrm_peer(to_task, &to, inbound_info));
        (*inbound)->adopt(id);
        s = (*inbound)->peer_session();
      } else if (s == nullptr && in.type() == msg_peer_connect && inbound != nullptr) {
        s = (*inbound)->peer_session();  // the live session for that address
      }
      if (s == nullptr) continue;
      s->on_packet(&in, from_ip, from_port);
      ++delivered;
    }
    return delivered;
  }
};

// A downloader A (outgoing peer to B) and a seed B (inbound peer for A).
struct pair_fixture {
  explicit pair_fixture(uv_loop_t* loop, int64_t size = 3 * block_size + 5000)
      : a(loop, size, false, 0x8000000000000001ull), b(loop, size, true, 0x8000000000000002ull) {
    info_b.ip = ip_b;
    info_b.port = port_b;
    info_b.type = PEER_FULL_CONE;
    info_a.ip = ip_a;
    info_a.port = port_a;
    info_a.type = PEER_SYMMETIC;
    pa.reset(new vrm_peer(&a, &net_a, &info_b));
  }
  ~pair_fixture() {
    if (pa) pa->stop();
    if (pb) pb->stop();
  }
  // One round trip of whatever is queued on both sides.
  void exchange(int drop_type = -1) {
    w.pass(net_a, ip_a, port_a, net_b, &pb, &b, &info_a, drop_type);
    w.pass(net_b, ip_b, port_b, net_a, nullptr, &a, nullptr, drop_type);
  }
  // Exchanges and ticks both sides until `done` holds or `ms` pass.
  template <typename F>
  void drive(test_looper& l, int64_t ms, F done) {
    int64_t deadline = now_ms() + ms;
    while (!done() && now_ms() < deadline) {
      exchange();
      l.run_for(20);
      pa->on_tick(now_ms());
      pb->on_tick(now_ms());
    }
  }
  bool connect() {
    if (!pa->start()) return false;
    exchange();
    return pa->state_now() == vrm_connected && pb && pb->state_now() == vrm_connected;
  }

  fake_task a, b;
  fake_net net_a, net_b;
  peer_info info_a, info_b;
  std::unique_ptr<vrm_peer> pa, pb;
  wire w;
};

}  // namespace

// ---------------------------------------------------------------------------
// The connection method by NAT pair.

TEST(vrm_peer_connect, method_by_nat_pair) {
  // Remote port 3000, its gateway port 4000 (or none), own gateway port 5000 (or none).
  struct row {
    uint8_t own, remote;
    bool ports_known;  // both gateway ports present
    bool ok, relay, own_port;
    uint16_t target;
  };
  std::vector<row> rows;
  for (uint8_t own = 10; own <= 13; ++own) {
    for (uint8_t remote : {10, 11, 12, 13, 99}) {
      bool needs = (own == 12 && remote == 13) || (own == 13 && (remote == 12 || remote == 13));
      bool relay = remote != 10;
      for (bool known : {true, false}) {
        if (needs) {
          rows.push_back({own, remote, known, known, relay, known, static_cast<uint16_t>(known ? 4000 : 3000)});
        } else {
          rows.push_back({own, remote, known, true, relay, false, 3000});
        }
      }
    }
  }
  // Own classes the probe never gives: no connection at all.
  for (uint8_t own : {0, 9, 14}) rows.push_back({own, 10, true, false, false, false, 3000});
  ASSERT_EQ(rows.size(), 43u);

  run_on_loop([&](test_looper& l) {
    for (const row& r : rows) {
      std::string what = "own " + std::to_string(r.own) + " remote " + std::to_string(r.remote) +
                         (r.ports_known ? " ports" : " no ports");
      connect_method m = choose_connect(r.own, r.remote, 3000, r.ports_known ? 4000 : 0,
                                        r.ports_known ? 5000 : 0);
      EXPECT_EQ(m.ok, r.ok) << what;
      if (r.ok) {
        EXPECT_EQ(m.relay, r.relay) << what;
        EXPECT_EQ(m.own_port, r.own_port) << what;
        EXPECT_EQ(m.target_port, r.target) << what;
      }

      // The same through a real start: the datagrams it sends.
      fake_task task(l.get_loop(), block_size, false, 7);
      fake_net net;
      net.nat = r.own;
      net.mapped = r.ports_known ? 5000 : 0;
      peer_info info;
      info.ip = ip_b;
      info.port = 3000;
      info.second_port = r.ports_known ? 4000 : 0;
      info.type = r.remote;
      vrm_peer p(&task, &net, &info);
      EXPECT_EQ(p.start(), r.ok) << what;
      if (!r.ok) {
        EXPECT_TRUE(net.out.empty()) << what;
        EXPECT_TRUE(net.sessions.empty()) << what;
        EXPECT_EQ(task.forwarded, 0) << what;
        continue;
      }
      EXPECT_EQ(task.forwarded, r.relay ? 1 : 0) << what;
      ASSERT_EQ(net.out.size(), 1u) << what;
      vrm_packet in;
      memcpy(in.data, net.out[0].packet->data, static_cast<size_t>(net.out[0].packet->len));
      ASSERT_TRUE(in.begin_read(net.out[0].packet->len));
      connect_msg msg;
      ASSERT_TRUE(parse_connect(&in, &msg)) << what;
      EXPECT_EQ(net.out[0].port, r.target) << what;
      EXPECT_EQ(msg.has_reply_port, r.own_port) << what;
      if (r.own_port) {
        EXPECT_EQ(msg.reply_port, 5000) << what;
      }
      EXPECT_EQ(in.session_id(), 7u) << what << ": the tracker session id";
      EXPECT_EQ(net.sessions.size(), 1u) << what;
      p.stop();
      EXPECT_TRUE(net.sessions.empty()) << what;
    }
  });
}

// Six attempts 400 ms apart, then the task is asked to drop the peer.
TEST(vrm_peer_connect, gives_up_after_six_attempts) {
  run_on_loop([](test_looper& l) {
    fake_task task(l.get_loop(), block_size, false, 7);
    fake_net net;
    peer_info info;
    info.ip = ip_b;
    info.port = 3000;
    info.type = PEER_FULL_CONE;
    vrm_peer p(&task, &net, &info);
    ASSERT_TRUE(p.start());
    EXPECT_TRUE(l.run_until([&] { return task.removed > 0; }, 4000));
    EXPECT_EQ(net.count(msg_peer_connect), vrm_connect_attempts);
    EXPECT_TRUE(net.sessions.empty());
  });
}

// Behind a symmetric NAT the remote is reachable only where its datagrams
// come from: a request that came straight decides where the answers go,
// its relayed copy (which names the port the tracker saw) does not move it,
// and a reply from a new port moves the requester's target there, unless
// that target is the remote's gateway-mapped port.
TEST(vrm_peer_connect, answers_go_where_the_remote_is_reachable) {
  run_on_loop([](test_looper& l) {
    // The answering side: B, inbound peer of A.
    pair_fixture f(l.get_loop());
    f.pb.reset(new vrm_peer(&f.b, &f.net_b, &f.info_a));
    f.pb->adopt(f.a.tracker_session_id());
    auto deliver = [&](bool relayed, uint64_t connect_id, uint16_t source_port) {
      vrm_packet p;
      relay_target target;
      target.ip = ip_a;
      target.port = port_a;  // as the tracker saw A
      target.nat_type = PEER_SYMMETIC;
      if (relayed) {
        build_relay_connect(&p, f.a.tracker_session_id(), f.a.file_id(), target, connect_id,
                            false, 0);
      } else {
        build_peer_connect(&p, f.a.tracker_session_id(), f.a.file_id(), connect_id, false, 0);
      }
      vrm_packet in;
      memcpy(in.data, p.data, static_cast<size_t>(p.len));
      ASSERT_TRUE(in.begin_read(p.len));
      f.net_b.out.clear();
      f.pb->peer_session()->on_packet(&in, ip_a, relayed ? port_a : source_port);
    };
    const uint16_t opened = port_a + 7;  // A's NAT's port toward B
    struct step {
      int after_ms;  // since the step before
      bool relayed;
      uint64_t connect_id;
      uint16_t answered_at;  // 0: not answered (a repeat too soon)
    };
    const step steps[] = {
        {0, true, 41, port_a},      // first contact through the tracker
        {0, false, 41, opened},     // the same attempt straight from A
        {0, true, 41, 0},           // its relayed copy, at once
        {vrm_rehandshake_gap_ms + 20, true, 41, opened},  // and later
        {0, false, 43, 0},          // a straight repeat from the same port, at once
        {vrm_rehandshake_gap_ms + 20, true, 42, port_a},  // a new attempt
    };
    for (const step& s : steps) {
      if (s.after_ms > 0) l.run_for(s.after_ms);
      deliver(s.relayed, s.connect_id, opened);
      std::string what = std::string(s.relayed ? "relayed " : "straight ") +
                         std::to_string(s.connect_id);
      if (s.answered_at == 0) {
        EXPECT_TRUE(f.net_b.out.empty()) << what;
      } else {
        ASSERT_FALSE(f.net_b.out.empty()) << what;
        EXPECT_EQ(f.net_b.out.front().port, s.answered_at) << what;
      }
    }
  });
  for (bool mapped : {false, true}) {
    run_on_loop([&](test_looper& l) {
      // The requesting side: A, a reply from a port of B's NAT.
      pair_fixture f(l.get_loop());
      f.info_b.type = PEER_SYMMETIC;
      f.info_b.second_port = mapped ? 4000 : 0;
      f.net_a.nat = mapped ? PEER_SYMMETIC : PEER_FULL_CONE;
      f.net_a.mapped = mapped ? 5000 : 0;
      ASSERT_TRUE(f.pa->start());
      f.w.pass(f.net_a, ip_a, port_a, f.net_b, &f.pb, &f.b, &f.info_a);
      ASSERT_TRUE(f.pb);
      f.w.pass(f.net_b, ip_b, port_b + 9, f.net_a, nullptr, &f.a, nullptr);
      ASSERT_EQ(f.pa->state_now(), vrm_connected);
      ASSERT_FALSE(f.net_a.out.empty());
      EXPECT_EQ(f.net_a.out.back().port, mapped ? 4000 : port_b + 9) << "mapped " << mapped;
    });
  }
}

// ---------------------------------------------------------------------------
// The send window.

TEST(vrm_peer_window, ratio_rule) {
  struct row {
    int32_t window, sent, delivered, after;
  };
  const row rows[] = {
      {50, 50, 45, 48},   // ratio 90: shrinks by 2
      {5, 50, 0, 5},      // ratio 0: never below 5
      {60, 60, 60, 64},   // all arrived and the window was used up: grows by 4
      {60, 60, 58, 60},   // ratio 96: no change
      {60, 60, 59, 62},   // ratio 98: grows by 2
      {60, 40, 40, 60},   // the window was not used up: no growth
      {60, 4, 0, 60},     // four or fewer sent: no judgement
      {60, 20, 30, 60},   // more arrived than sent (ratio 150) but not used up
      {20, 20, 30, 24},   // used up and ratio above 100: grows by 4
      {60, 50, -10, 36},  // chunks the requester lost again (ratio -20): shrinks by 24
  };
  for (const row& r : rows) {
    send_window w;
    w.size = r.window;
    w.sent = r.sent;
    w.adjust(r.delivered);
    EXPECT_EQ(w.size, r.after) << r.window << " " << r.sent << " " << r.delivered;
  }
}

TEST(vrm_peer_window, chunk_scan_takes_lowest_missing_and_never_past_the_block) {
  uint8_t map[chunk_map_size];
  memset(map, 0xff, sizeof map);
  bitmap_clear(map, 3);
  bitmap_clear(map, 100);
  bitmap_clear(map, 191);  // past a full block's 191 chunks: never sent
  EXPECT_EQ(count_missing(map), 3);
  EXPECT_EQ(take_missing_chunk(map, chunks_per_block), 3);
  EXPECT_EQ(take_missing_chunk(map, chunks_per_block), 100);
  EXPECT_EQ(take_missing_chunk(map, chunks_per_block), -1);
  EXPECT_EQ(take_missing_chunk(map, chunks_per_block), -1);
  // A short last block of 5 chunks: a map with only its chunks missing.
  memset(map, 0, sizeof map);
  EXPECT_EQ(take_missing_chunk(map, 5), 0);
  for (int k = 1; k < 5; ++k) EXPECT_EQ(take_missing_chunk(map, 5), k);
  EXPECT_EQ(take_missing_chunk(map, 5), -1);
}

// The served side of a real session: a request with all 191 chunks missing
// and window 60 gives passes of 20, 40 and 60 chunks in all, then nothing
// until the next request.
TEST(vrm_peer_window, passes_of_a_third_two_thirds_and_all) {
  run_on_loop([](test_looper& l) {
    pair_fixture f(l.get_loop());
    ASSERT_TRUE(f.connect());
    f.net_a.out.clear();
    f.net_b.out.clear();
    uint8_t all_missing[chunk_map_size] = {};
    all_missing[chunk_map_size - 1] = 0x80;  // chunk 191 does not exist
    vrm_packet req;
    ASSERT_TRUE(build_block_req(&req, f.a.sid, 0, all_missing));
    vrm_packet in;
    memcpy(in.data, req.data, static_cast<size_t>(req.len));
    ASSERT_TRUE(in.begin_read(req.len));
    f.pb->on_packet(&in, ip_a, port_a);
    std::vector<int> totals;
    totals.push_back(f.net_b.count(msg_block_data));
    for (int tick = 0; tick < 4; ++tick) {
      f.pb->on_tick(now_ms());
      totals.push_back(f.net_b.count(msg_block_data));
    }
    EXPECT_EQ(totals, (std::vector<int>{20, 40, 60, 60, 60}));
    EXPECT_EQ(f.b.sent, 60u * chunk_size);
    EXPECT_EQ(f.pb->ubytes, 60u * chunk_size);
  });
}

// ---------------------------------------------------------------------------
// Sessions end to end.

TEST(vrm_peer_session, fetches_every_block_with_ids_of_the_tracker) {
  run_on_loop([](test_looper& l) {
    pair_fixture f(l.get_loop(), block_size + 5000);  // a full block and a short one
    ASSERT_TRUE(f.connect());
    // Each side now finds the other under the other's tracker id.
    EXPECT_EQ(f.net_a.find_session(f.b.sid), f.pa->peer_session());
    EXPECT_EQ(f.net_b.find_session(f.a.sid), f.pb->peer_session());
    f.drive(l, 10000, [&] { return f.a.stored >= f.a.block_count(); });
    EXPECT_EQ(f.a.stored, f.a.block_count());
    EXPECT_EQ(f.a.wrong_bytes, 0);
    EXPECT_EQ(f.a.bad_blocks, 0);
    EXPECT_EQ(f.a.received, static_cast<uint64_t>(f.a.file_size()));
    EXPECT_GE(f.b.sent, static_cast<uint64_t>(f.a.file_size()));
  });
}

// Another copy of the block being fetched verified first: the session lets
// go of it without giving it back, drops the chunks of it still arriving
// and asks for the next block.
TEST(vrm_peer_session, a_cancelled_block_is_let_go_and_the_next_one_follows) {
  run_on_loop([](test_looper& l) {
    pair_fixture f(l.get_loop(), 2 * block_size);
    ASSERT_TRUE(f.connect());  // A has asked for block 0
    f.exchange();              // and chunks of it are on their way
    ASSERT_EQ(f.a.blocks.size(), 1u);
    file_block* cancelled = f.a.blocks[0];
    bitmap_set(f.a.done.data(), cancelled->index);  // as the winning copy left it
    f.pa->cancel_block(cancelled);
    f.drive(l, 10000, [&] { return f.a.stored >= 1; });
    EXPECT_EQ(f.a.stored, 1);
    EXPECT_EQ(f.a.blocks.size(), 2u);
    EXPECT_EQ(f.a.blocks.back()->index, 1u);
    EXPECT_EQ(f.a.returns, 0);
    EXPECT_EQ(f.a.bad_blocks, 0);
    EXPECT_EQ(f.a.wrong_bytes, 0);
  });
}

// A trailer that does not match costs the block: it is checked as bad and
// handed back, nothing wrong is stored.
// A seed whose files are being opened again does not know yet what it
// holds: a request then gets no refusal (which would make the downloader
// write the block off for this seed), and the repeated request is served.
TEST(vrm_peer_session, a_seed_reopening_its_files_refuses_nothing) {
  run_on_loop([](test_looper& l) {
    pair_fixture f(l.get_loop(), block_size);
    ASSERT_TRUE(f.connect());  // A knows B's map and has asked for the block
    f.b.reopening = true;
    f.drive(l, 1000, [] { return false; });
    EXPECT_EQ(f.a.returns, 0);
    f.b.reopening = false;
    f.drive(l, 5000, [&] { return f.a.stored >= 1; });
    EXPECT_EQ(f.a.stored, 1);
    EXPECT_EQ(f.a.returns, 0);
  });
}

// The first answer came while the seed's files were opening, without a
// map; the answer to the request's next copy carries it, and the
// downloader asks for a block at once instead of waiting for the map's
// next round.
TEST(vrm_peer_session, a_later_answer_brings_the_map) {
  run_on_loop([](test_looper& l) {
    pair_fixture f(l.get_loop(), block_size);
    f.b.reopening = true;
    ASSERT_TRUE(f.connect());
    EXPECT_EQ(f.net_a.count(msg_block_req), 0);
    f.b.reopening = false;
    l.run_for(vrm_rehandshake_gap_ms + 20);
    vrm_packet p, in;
    build_peer_connect(&p, f.a.tracker_session_id(), f.a.file_id(), f.pa->peer_session()->session_id,
                       false, 0);
    memcpy(in.data, p.data, static_cast<size_t>(p.len));
    ASSERT_TRUE(in.begin_read(p.len));
    f.pb->peer_session()->on_packet(&in, ip_a, port_a);
    f.w.pass(f.net_b, ip_b, port_b, f.net_a, nullptr, &f.a, nullptr);
    EXPECT_EQ(f.net_a.count(msg_block_req), 1);
  });
}

TEST(vrm_peer_session, wrong_trailer_costs_only_the_block) {
  run_on_loop([](test_looper& l) {
    pair_fixture f(l.get_loop(), block_size);
    f.b.corrupt_trailer = true;
    ASSERT_TRUE(f.connect());
    f.drive(l, 3000, [&] { return f.a.bad_blocks != 0; });
    EXPECT_GE(f.a.bad_blocks, 1);
    EXPECT_EQ(f.a.stored, 0);
    EXPECT_EQ(f.a.wrong_bytes, 0);
  });
}

// Datagrams that do not fit the session are ignored: nothing is stored,
// nothing is served, nothing is given back, and the session goes on.
TEST(vrm_peer_session, ignores_what_does_not_fit) {
  run_on_loop([](test_looper& l) {
    pair_fixture f(l.get_loop(), block_size + 5000);  // block 1 has 4 chunks, the last of 5000 - 3 * 1376
    ASSERT_TRUE(f.connect());
    f.exchange();  // A's first request reaches B; B's first chunks are queued
    f.net_b.out.clear();
    const uint32_t ip_c = 0x0300000a;
    uint8_t chunk[chunk_size] = {};
    uint8_t all_missing[chunk_map_size] = {};
    uint8_t map_bytes[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    struct row {
      const char* what;
      bool to_a;        // delivered to the downloader A, else to the seed B
      uint32_t from;    // source address
      std::function<void(vrm_packet*)> build;
    };
    const uint64_t sid_a = f.a.sid, sid_b = f.b.sid;
    std::vector<row> rows = {
        {"chunk from another address", true, ip_c,
         [&](vrm_packet* p) { build_block_data_head(p, sid_b, 0, 0, chunk_size, nullptr); p->put_bytes(chunk, chunk_size); }},
        {"chunk index past the block", true, ip_b,
         [&](vrm_packet* p) { build_block_data_head(p, sid_b, 0, 191, chunk_size, nullptr); p->put_bytes(chunk, chunk_size); }},
        {"chunk of a block not being fetched", true, ip_b,
         [&](vrm_packet* p) { build_block_data_head(p, sid_b, 1, 0, chunk_size, nullptr); p->put_bytes(chunk, chunk_size); }},
        {"short length for a full chunk", true, ip_b,
         [&](vrm_packet* p) { build_block_data_head(p, sid_b, 0, 3, 704, nullptr); p->put_bytes(chunk, 704); }},
        {"full length for the last chunk", true, ip_b,
         [&](vrm_packet* p) { build_block_data_head(p, sid_b, 0, 190, chunk_size, nullptr); p->put_bytes(chunk, chunk_size); }},
        {"length past the datagram", true, ip_b,
         [&](vrm_packet* p) { build_block_data_head(p, sid_b, 0, 0, chunk_size, nullptr); p->put_bytes(chunk, 100); }},
        {"map piece past the map", true, ip_b,
         [&](vrm_packet* p) { build_have_map(p, sid_b, 1, map_bytes, 8); }},
        {"map piece at a huge offset", true, ip_b,
         [&](vrm_packet* p) { build_have_map(p, sid_b, 0xfffffff0u, map_bytes, 8); }},
        {"refusal of a block not requested", true, ip_b,
         [&](vrm_packet* p) { build_block_refuse(p, sid_b, 1); }},
        {"request past the file", false, ip_a,
         [&](vrm_packet* p) { build_block_req(p, sid_a, 2, all_missing); }},
        {"request at the largest index", false, ip_a,
         [&](vrm_packet* p) { build_block_req(p, sid_a, 0xffffffffu, all_missing); }},
        {"request from another address", false, ip_c,
         [&](vrm_packet* p) { build_block_req(p, sid_a, 0, all_missing); }},
        {"unknown type", false, ip_a, [&](vrm_packet* p) { p->reset(77, sid_a); p->put_u32(0); }},
    };
    for (const row& r : rows) {
      vrm_packet out;
      r.build(&out);
      vrm_packet in;
      memcpy(in.data, out.data, static_cast<size_t>(out.len));
      if (!in.begin_read(out.len)) continue;  // framing alone rejects it
      uint64_t received = f.a.received, sent = f.b.sent;
      int returns = f.a.returns, buffers = f.b.buffers_out;
      size_t b_out = f.net_b.out.size();
      (r.to_a ? f.pa : f.pb)->on_packet(&in, r.from, r.to_a ? port_b : port_a);
      EXPECT_EQ(f.a.received, received) << r.what;
      EXPECT_EQ(f.a.returns, returns) << r.what;
      EXPECT_EQ(f.b.sent, sent) << r.what;
      EXPECT_EQ(f.b.buffers_out, buffers) << r.what;
      EXPECT_EQ(f.net_b.out.size(), b_out) << r.what;
      EXPECT_EQ(f.pa->state_now(), vrm_connected) << r.what;
    }
    // The session still works: A's block arrives whole and right.
    f.drive(l, 10000, [&] { return f.a.stored >= f.a.block_count(); });
    EXPECT_EQ(f.a.stored, f.a.block_count());
    EXPECT_EQ(f.a.wrong_bytes, 0);
  });
}

// A peer made for a connection request whose body turns out unreadable
// never connects; it does not stay in the session map for ever.
TEST(vrm_peer_session, an_unreadable_request_leaves_no_session) {
  run_on_loop([](test_looper& l) {
    fake_task task(l.get_loop(), block_size, true, 7);
    fake_net net;
    peer_info info;
    info.ip = ip_a;
    info.port = port_a;
    info.type = PEER_SYMMETIC;
    vrm_peer p(&task, &net, &info);
    p.adopt(555);
    vrm_packet out;
    ASSERT_TRUE(build_peer_connect(&out, 555, task.file_id(), 9, false, 0));
    out.len -= 4;  // the connect id cut short
    out.bytes()[11] = static_cast<uint8_t>(out.len - vrm_packet::header_size);
    vrm_packet in;
    memcpy(in.data, out.data, static_cast<size_t>(out.len));
    ASSERT_TRUE(in.begin_read(out.len));
    p.on_packet(&in, ip_a, port_a);
    EXPECT_EQ(p.state_now(), vrm_new);
    EXPECT_TRUE(net.out.empty());
    p.on_tick(now_ms() + 1000);
    EXPECT_EQ(task.removed, 0);
    p.on_tick(now_ms() + vrm_connect_interval_ms * vrm_connect_attempts + 100);
    EXPECT_EQ(task.removed, 1);
    EXPECT_TRUE(net.sessions.empty());
  });
}
