// The tracker client against the real lab tracker (build/bin/vrm-tracker) on
// loopback, on a small stand-in for the worker service; its retry and restart
// paths driven tick by tick; and the lab tracker's handling of bad input.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/aes.h"
#include "common/eventlooper.h"
#include "common/logger.h"
#include "common/netutil.h"
#include "common/platform.h"
#include "common/textutil.h"
#include "common/udpsocket.h"
#include "daderarav/trackerclient.h"
#include "protocol/trackerauth.h"
#include "protocol/trackerkey.h"
#include "protocol/vrmpacket.h"
#include "tests/support_closure.h"
#include "tests/support_process.h"

namespace {

// Ids the tracker assigns have this bit set, while ids from fake_host::next_session_id have it
// clear; the tests tell local ids from assigned ones by this bit alone.
const uint64_t top_bit = 1ull << 63;
const char* const file_a_hex = "00112233445566778899aabbccddeeff00112233";
// Passed to the tracker together with the id by file_arg, so the size in a login reply can be
// compared with this value.
const uint64_t file_a_size = 5000000;

// --- the owner the file worker will be: it records what it receives --------

struct received_reply {
  bool has_size = false;
  uint64_t file_size = 0;
  std::vector<peer_record> peers;
};

// Stands in for the file worker. Each reply the client hands on is turned into one received_reply
// holding the size, present only when the client says the reply carries one, and the peer list.
class record_owner : public tracker_owner {
 public:
  explicit record_owner(const char* hex) : text(hex) { hex_to_bytes(hex, id, 40); }
  void deal_file_and_peer_info(vrm_packet* reply, bool has_size) override {
    received_reply r;
    r.has_size = has_size;
    // If a size is announced but cannot be read, the reply is dropped without a record, so
    // reply_count does not grow.
    if (has_size && !reply->read_u64(r.file_size)) return;
    // Peer records are read until read_next_peer fails, so a reply with no peers still yields a
    // record with an empty list.
    peer_record p;
    while (read_next_peer(reply, &p)) r.peers.push_back(p);
    replies.push_back(r);
  }
  const uint8_t* file_id() const override { return id; }
  const char* id_text() const override { return text.c_str(); }

  // Filled on the loop thread; the test thread reaches it only through agent_harness::read or
  // wait_for, which run their code on the loop.
  std::vector<received_reply> replies;  // loop thread only

 private:
  uint8_t id[20];
  std::string text;
};

// --- the worker service as the client sees it, on a thread of its own ------

// A loop with one UDP socket on loopback, ids, the session map and the
// settings a login reads. Datagrams go to the session registered under their
// header id, as the worker service's dispatch hands tracker replies on. It
// keeps the relayed connects that reach it, as the test reads them.
class fake_host : public eventlooper, public tracker_host, public socket_event {
 public:
  // The request key comes from make_tracker_request_key, which is also how the tests build the
  // keys they seal login records with.
  fake_host() { make_tracker_request_key(key); }

  // Binding port 0 on loopback lets the system pick a free port; `port` keeps it so the tests can
  // match it against the peers the tracker lists.
  bool on_init() override {
    sock = new udp_evsocket(this);
    if (!sock->open("127.0.0.1", 0, false)) return false;
    port = sock->local_port();
    sock->event = this;
    sock->recv_start();
    return true;
  }
  void on_uninit() override {
    delete sock;
    sock = nullptr;
  }
  // Closures posted by on_loop arrive here and run on the loop thread.
  void on_event(_looper_msg* msg) override { run_posted_closure(msg); }
  void on_loop(const std::function<void()>& fn) { run_on_looper(this, fn); }

  eventlooper* host_looper() override { return this; }
  udp_evsocket* peer_socket() override { return sock; }
  // The high word is a random value with its top bit masked off and the low word a counter that
  // starts at a random value. For example, rand32() returning 0xFFFFFFFF gives a high word of
  // 0x7FFFFFFF, so a local id never carries top_bit.
  uint64_t next_session_id() override {
    return (static_cast<uint64_t>(rand32() & 0x7FFFFFFFu) << 32) + counter++;
  }
  void register_session(session* s) override { sessions[s->session_id] = s; }
  // An entry is erased only if it still points at this session, so unregistering cannot remove
  // another session that is now filed under the same id.
  void unregister_session(session* s) override {
    auto it = sessions.find(s->session_id);
    if (it != sessions.end() && it->second == s) sessions.erase(it);
  }
  session* find_session(uint64_t id) {
    auto it = sessions.find(id);
    return it == sessions.end() ? nullptr : it->second;
  }
  // Every agent built on this host reports a symmetric NAT, which is the type the tracker is
  // expected to list it with.
  uint8_t get_nat_type() const override { return PEER_SYMMETIC; }
  uint16_t mapped_port() const override { return 0; }
  // Both login fields are left empty strings.
  void login_settings(char* user_out, char* password_out) const override {
    user_out[0] = 0;
    password_out[0] = 0;
  }
  const uint8_t* tracker_request_key() const override { return key; }

  // Every datagram is read into the single packet `in`, with its length capped at one datagram.
  void on_sock_alloc(size_t /*suggested*/, uv_buf_t& out) override {
    out = uv_buf_init(in.data, vrm_packet::max_datagram);
  }
  void on_sock_read(const uv_buf_t& buf, int nread, const sockaddr_in* from) override {
    // Relayed connects are copied raw before any framing check so the test can parse them itself;
    // the lock is needed because the test thread reads `relays` while the loop thread appends to
    // it.
    if (nread > 0 && static_cast<uint8_t>(buf.base[0]) == msg_relay_connect) {
      std::lock_guard<std::mutex> g(relay_lock);
      relays.emplace_back(buf.base, buf.base + nread);
    }
    // Empty or badly framed datagrams are dropped. The rest go to the session filed under the
    // header's session id, and an unknown id is ignored.
    if (nread < 1 || from == nullptr || !in.begin_read(nread)) return;
    session* s = find_session(in.session_id());
    if (s != nullptr) s->on_packet(&in, from->sin_addr.s_addr, ntohs(from->sin_port));
  }
  using socket_event::on_sock_read;

  // Set in on_init on the loop thread; the harness constructor waits until that thread is running,
  // and the test reads the value afterwards.
  uint16_t port = 0;  // the socket's, set before the loop runs
  std::mutex relay_lock;
  std::vector<std::vector<uint8_t>> relays;

 private:
  udp_evsocket* sock = nullptr;
  uint8_t key[16];
  uint32_t counter = rand32();
  std::map<uint64_t, session*> sessions;  // loop thread only
  vrm_packet in;
};

// Runs a fake_host loop on a thread of its own and creates the tracker client on that loop, so all
// client calls in the tests go through on_loop.
class agent_harness {
 public:
  explicit agent_harness(const char* file_hex = file_a_hex) : owner(file_hex) {
    thread = std::thread([this] { host.run(); });
    // The wait for the loop to start is bounded at 5 s.
    int64_t deadline = now_ms() + 5000;
    while (host.state() != looper_running && now_ms() < deadline) sleep_us(1000);
    // on_init has run once a closure comes back.
    on_loop([this] { client = new tracker_client(&host, &owner); });
  }
  // The client is deleted on the loop, while its host still runs. Only then is the loop told to
  // exit and the thread joined.
  ~agent_harness() {
    on_loop([this] {
      delete client;
      client = nullptr;
    });
    host.post(msg_exit);
    thread.join();
  }

  void on_loop(const std::function<void()>& fn) { host.on_loop(fn); }

  template <class T>
  T read(const std::function<T()>& fn) {
    // `value` is written by fn on the loop thread and returned on the test thread, so loop-owned
    // state is never read directly.
    T value{};
    on_loop([&] { value = fn(); });
    return value;
  }

  // Polls a condition on the loop; every wait is bounded.
  bool wait_for(const std::function<bool()>& cond, int timeout_ms) {
    int64_t deadline = now_ms() + timeout_ms;
    // The deadline is checked only after a failed poll, so cond runs at least once even with a
    // timeout of 0. Polls are 10 ms apart.
    for (;;) {
      if (read<bool>(cond)) return true;
      if (now_ms() > deadline) return false;
      sleep_us(10000);
    }
  }

  size_t reply_count() {
    return read<size_t>([this] { return owner.replies.size(); });
  }
  uint64_t sid() {
    return read<uint64_t>([this] { return client->session_id; });
  }
  int32_t udp_state() {
    return read<int32_t>([this] { return client->udp_state_now(); });
  }

  fake_host host;
  record_owner owner;
  tracker_client* client = nullptr;

 private:
  std::thread thread;
};

// --- the lab tracker as a process ------------------------------------------

class tracker_process {
 public:
  // Both ports are requested as 0 so the tracker picks free ones. `started` is set only if the
  // "tracker udp port:" line appears within 10 s and yields both port numbers.
  explicit tracker_process(std::vector<std::string> extra) {
    std::vector<std::string> argv = {bin_path("vrm-tracker"), "--udp-port", "0", "--http-port",
                                     "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    started = proc.start(argv) && proc.wait_output("tracker udp port:", 10000);
    if (!started) return;
    std::string out = proc.out();
    size_t at = out.find("tracker udp port:");
    unsigned u = 0, h = 0;
    // sscanf must fill both fields; a line that gives only the UDP port leaves `started` false.
    started = std::sscanf(out.c_str() + at, "tracker udp port:%u http port:%u", &u, &h) == 2;
    udp_port = static_cast<uint16_t>(u);
    http_port = static_cast<uint16_t>(h);
  }

  std::string udp_text() const { return "127.0.0.1:" + std::to_string(udp_port); }
  std::string http_base() const {
    return "http://127.0.0.1:" + std::to_string(http_port) + "/rt/vrmroute";
  }
  // Counts every occurrence, including overlapping ones, in all the tracker output so far.
  int count(const std::string& text) const {
    std::string out = proc.out();
    int n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }

  child_process proc;
  bool started = false;
  uint16_t udp_port = 0;
  uint16_t http_port = 0;
};

// For example "00112233445566778899aabbccddeeff00112233:5000000", which is the id and the size
// joined by a colon.
std::string file_arg() {
  return std::string(file_a_hex) + ":" + std::to_string(file_a_size);
}

// A line counts once however often it holds the text.
int count_lines(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (const std::string& l : lines) n += l.find(text) != std::string::npos;
  return n;
}

// A peer matches only when its address, port and NAT type all agree.
bool has_peer(const std::vector<peer_record>& peers, const char* ip, uint16_t port, uint8_t nat) {
  for (const peer_record& p : peers) {
    if (p.ip == ip_aton(ip) && p.port == port && p.nat_type == nat) return true;
  }
  return false;
}

// A UDP socket of the test itself: a silent tracker, or a raw sender.
class raw_udp {
 public:
  // Bound to an ephemeral loopback port. The 200 ms receive timeout makes recv return once nothing
  // more arrives, which ends the drain loops in the tests.
  raw_udp() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~raw_udp() { close(fd); }
  void send_to(uint16_t to_port, const void* data, size_t len) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to_port);
    sendto(fd, data, len, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  int fd;
  uint16_t port = 0;
};

}  // namespace

// ---------------------------------------------------------------------------

TEST(tracker_records, login_record_and_heartbeat_open_only_under_their_keys) {
  // `other` differs from `key` in one bit of the first byte, which is enough for opening under it
  // to fail.
  uint8_t key_bytes[16];
  make_tracker_request_key(key_bytes);
  aes_key key, other;
  aes_set_key(key_bytes, &key, 128);
  key_bytes[0] ^= 1;
  aes_set_key(key_bytes, &other, 128);

  login_record rec;
  hex_to_bytes(file_a_hex, rec.file_id, 40);
  rec.nonce[0] = 0x1111222233334444ull;
  rec.nonce[1] = 2;
  // The nonces include the all-ones value, so the full 64-bit range has to survive sealing.
  rec.nonce[2] = 0xFFFFFFFFFFFFFFFFull;
  rec.key_index = 2;
  std::snprintf(rec.user, sizeof rec.user, "%s", "user-0123456789");  // 15 characters
  // The password fills its whole field with no terminator. Opening returns it cut to 39 characters
  // plus a terminator, as the check below shows.
  std::memset(rec.password, 'p', sizeof rec.password);                // no terminator given
  uint8_t sealed[128];
  seal_login_record(rec, &key, sealed);

  login_record back;
  ASSERT_TRUE(open_login_record(sealed, &key, &back));
  EXPECT_EQ(0, std::memcmp(back.file_id, rec.file_id, 20));
  EXPECT_EQ(back.nonce[0], rec.nonce[0]);
  EXPECT_EQ(back.nonce[2], rec.nonce[2]);
  EXPECT_EQ(back.key_index, 2u);
  EXPECT_STREQ(back.user, "user-0123456789");
  EXPECT_EQ(std::string(back.password), std::string(39, 'p'));  // cut to the field
  EXPECT_FALSE(open_login_record(sealed, &other, &back));

  // A heartbeat record is 16 bytes and carries only the clock value; it too opens only under the
  // key it was sealed with.
  uint8_t hb[16];
  uint64_t clock = 0;
  seal_heartbeat_record(123456789, &key, hb);
  EXPECT_TRUE(open_heartbeat_record(hb, &key, &clock));
  EXPECT_EQ(clock, 123456789u);
  EXPECT_FALSE(open_heartbeat_record(hb, &other, &clock));

  // Both sides derive one login key from the chosen nonce and the server's.
  uint8_t server_nonce[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  uint8_t k1[16], k2[16];
  // The same two nonces give the same key on both sides, while a different client nonce gives a
  // different key.
  make_tracker_login_key(rec.nonce[2], server_nonce, k1);
  make_tracker_login_key(rec.nonce[2], server_nonce, k2);
  EXPECT_EQ(0, std::memcmp(k1, k2, 16));
  make_tracker_login_key(rec.nonce[1], server_nonce, k2);
  EXPECT_NE(0, std::memcmp(k1, k2, 16));
}

TEST(tracker_client_live, logs_in_lists_peers_heartbeats_at_the_gap_and_logs_out) {
  tracker_process tracker({"--file", file_arg(), "--source", "127.0.0.1:8080", "--hb-gap", "2"});
  ASSERT_TRUE(tracker.started) << tracker.proc.out() << tracker.proc.err();
  agent_harness agent;
  uint64_t local_id = 0;
  agent.on_loop([&] {
    agent.client->configure(tracker.udp_text(), tracker.http_base());
    agent.client->start(false);
    // Read right after start, before any reply, so this is the locally made id.
    local_id = agent.client->session_id;
  });
  EXPECT_EQ(local_id & top_bit, 0u);
  ASSERT_TRUE(agent.wait_for([&] { return !agent.owner.replies.empty(); }, 10000));
  int64_t login_at = now_ms();

  uint64_t sid = agent.sid();
  // After login the client holds the id the tracker assigned.
  EXPECT_NE(sid & top_bit, 0u);
  EXPECT_EQ(agent.udp_state(), tracker_logged_in);
  // The gap the tracker asked for was 2, but the client uses 5.
  EXPECT_EQ(agent.read<int>([&] { return agent.client->hb_gap_now(); }), 5);
  // The session map holds the client under the assigned id only.
  EXPECT_TRUE(agent.read<bool>([&] {
    // The client moved its registration from the local id to the assigned one.
    return agent.host.find_session(sid) == agent.client &&
           agent.host.find_session(local_id) == nullptr;
  }));
  received_reply login = agent.read<received_reply>([&] { return agent.owner.replies[0]; });
  EXPECT_TRUE(login.has_size);
  EXPECT_EQ(login.file_size, file_a_size);
  // The only file holder is the HTTP source, listed with the PEER_HTTP_SOURCE type.
  ASSERT_EQ(login.peers.size(), 1u);
  EXPECT_TRUE(has_peer(login.peers, "127.0.0.1", 8080, PEER_HTTP_SOURCE));

  // A gap of 2 from the tracker is raised to 5 s between heartbeats.
  ASSERT_TRUE(agent.wait_for([&] { return agent.owner.replies.size() >= 2; }, 9000));
  // A window of 4–7 s around the 5 s gap leaves room for scheduling delays on a loaded machine.
  int64_t first_hb = now_ms() - login_at;
  EXPECT_GE(first_hb, 4000);
  EXPECT_LE(first_hb, 7000);
  received_reply hb = agent.read<received_reply>([&] { return agent.owner.replies[1]; });
  // Heartbeat replies carry peers but no file size.
  EXPECT_FALSE(hb.has_size);
  EXPECT_TRUE(has_peer(hb.peers, "127.0.0.1", 8080, PEER_HTTP_SOURCE));
  EXPECT_TRUE(tracker.proc.wait_output("heartbeat sid:" + std::to_string(sid), 5000));

  // stop sends a logout for the assigned id, returns the UDP side to idle and removes the session
  // from the map.
  agent.on_loop([&] { agent.client->stop(); });
  EXPECT_TRUE(tracker.proc.wait_output("logout sid:" + std::to_string(sid), 5000));
  EXPECT_EQ(agent.udp_state(), tracker_idle);
  EXPECT_TRUE(agent.read<bool>([&] { return agent.host.find_session(sid) == nullptr; }));

  // A SIGTERM shuts the tracker down with exit code 0.
  tracker.proc.send_signal(SIGTERM);
  ASSERT_TRUE(tracker.proc.wait_exit(5000));
  EXPECT_EQ(tracker.proc.exit_code(), 0);
}

TEST(tracker_client_live, http_tracker_goes_from_stage_0_to_stage_1) {
  tracker_process tracker({"--file", file_arg(), "--hb-gap", "2"});
  ASSERT_TRUE(tracker.started);
  agent_harness agent;
  std::string stage0;
  // Drains the log capture so the counts below include only lines from this point on.
  take_log_capture();
  agent.on_loop([&] {
    agent.client->configure(tracker.udp_text(), tracker.http_base());
    agent.client->start(true);
    char sid[24];
    std::snprintf(sid, sizeof sid, "%" PRIu64, agent.client->session_id);
    // Built with the id held right after start, which is the one the stage-0 request is expected
    // to use.
    stage0 = tracker.http_base() + "?fileid=" + file_a_hex + "&sid=" + sid + "&stage=0";
  });
  ASSERT_TRUE(agent.wait_for(
      [&] {
        // Stage 1 is reached after the stage-0 reply; the request must also be finished before the
        // log lines are read.
        return agent.client->http_state_now() == htracker_stage1 && !agent.client->http_busy();
      },
      10000));
  // Unlike the UDP gap, the HTTP gap keeps the tracker's value of 2.
  EXPECT_EQ(agent.read<int>([&] { return agent.client->http_gap_now(); }), 2);
  ASSERT_TRUE(
      agent.wait_for([&] { return agent.client->udp_state_now() == tracker_logged_in; }, 10000));

  // Two ticks of 2 s at gap 2; driven here instead of waited for.
  std::string stage1;
  size_t before = agent.reply_count();
  agent.on_loop([&] {
    char sid[24];
    std::snprintf(sid, sizeof sid, "%" PRIu64, agent.client->session_id);
    // Built from the id held at this point, after the UDP side has logged in.
    stage1 = tracker.http_base() + "?fileid=" + file_a_hex + "&sid=" + sid + "&stage=1";
    // The real timer is killed first so it cannot add a poll of its own; with only the two driven
    // ticks, exactly one stage-1 request is expected.
    agent.client->kill_timer(timer_tracker_http);
    agent.client->on_timer(timer_tracker_http);
    agent.client->on_timer(timer_tracker_http);
  });
  ASSERT_TRUE(agent.wait_for([&] { return !agent.client->http_busy(); }, 10000));
  std::vector<std::string> lines = take_log_capture();
  EXPECT_EQ(count_lines(lines, "htracker:" + stage0), 1);
  EXPECT_EQ(count_lines(lines, "htracker:" + stage1), 1);
  EXPECT_EQ(count_lines(lines, "htracker logined, hbgap:2"), 1);
  EXPECT_EQ(count_lines(lines, "htracker ok"), 1);
  // The poll reply reached the owner like a UDP reply would.
  EXPECT_GT(agent.reply_count(), before);
  // The tracker logs on a writer thread of its own, so its line may land
  // after the reply has already reached the agent.
  EXPECT_TRUE(tracker.proc.wait_output("http poll sid:", 5000));
  // The tracker saw exactly one poll.
  EXPECT_EQ(tracker.count("http poll sid:"), 1);

  // No longer downloading: the HTTP side stops.
  agent.on_loop([&] { agent.client->set_downloading(false); });
  // set_downloading(false) turns the HTTP side off at once.
  EXPECT_EQ(agent.read<int32_t>([&] { return agent.client->http_state_now(); }), htracker_off);
}

TEST(tracker_client_live, two_agents_see_each_other_and_relay_through_the_tracker) {
  // A heartbeat gap of 1 keeps a's next heartbeat, which brings it the list with b, within the
  // wait.
  tracker_process tracker({"--file", file_arg(), "--hb-gap", "1"});
  ASSERT_TRUE(tracker.started);
  agent_harness a, b;
  a.on_loop([&] {
    a.client->configure(tracker.udp_text(), tracker.http_base());
    a.client->start(false);
  });
  // a is logged in before b starts, so b's login reply already lists a.
  ASSERT_TRUE(a.wait_for([&] { return a.client->udp_state_now() == tracker_logged_in; }, 10000));
  b.on_loop([&] {
    b.client->configure(tracker.udp_text(), tracker.http_base());
    b.client->start(false);
  });
  ASSERT_TRUE(b.wait_for([&] { return !b.owner.replies.empty(); }, 10000));
  uint16_t a_port = a.host.port, b_port = b.host.port;
  received_reply b_login = b.read<received_reply>([&] { return b.owner.replies[0]; });
  // a appears with the symmetric type its fake_host reports.
  EXPECT_TRUE(has_peer(b_login.peers, "127.0.0.1", a_port, PEER_SYMMETIC));
  // a learns of b with its next heartbeat.
  ASSERT_TRUE(a.wait_for(
      [&] {
        for (const received_reply& r : a.owner.replies) {
          if (has_peer(r.peers, "127.0.0.1", b_port, PEER_SYMMETIC)) return true;
        }
        return false;
      },
      9000));

  // a asks the tracker to pass a connect request to b.
  uint8_t file_id[20];
  // The 40 hex characters become the 20-byte file id.
  hex_to_bytes(file_a_hex, file_id, 40);
  relay_target to;
  to.ip = ip_aton("127.0.0.1");
  to.port = b_port;
  // The NAT type sent here is 0. The checks below show the tracker fills in the requester's own
  // address and type instead.
  to.nat_type = 0;
  uint64_t a_sid = a.sid();
  a.on_loop([&] {
    vrm_packet* p = new vrm_packet;
    // 0xC0FFEE is the connect id, and 31000 is the reply port the request asks for; both must
    // reach b unchanged.
    build_relay_connect(p, a_sid, file_id, to, 0xC0FFEE, true, 31000);
    EXPECT_TRUE(a.client->forward(p));
  });
  int64_t deadline = now_ms() + 5000;
  std::vector<uint8_t> got;
  // b's host records relays on its loop thread, so they are read under relay_lock, for at most 5
  // s.
  while (got.empty() && now_ms() < deadline) {
    {
      std::lock_guard<std::mutex> g(b.host.relay_lock);
      if (!b.host.relays.empty()) got = b.host.relays[0];
    }
    sleep_us(10000);
  }
  ASSERT_FALSE(got.empty()) << tracker.proc.out();
  vrm_packet in;
  std::memcpy(in.data, got.data(), got.size());
  ASSERT_TRUE(in.begin_read(static_cast<int>(got.size())));
  connect_msg m;
  ASSERT_TRUE(parse_connect(&in, &m));
  // The header keeps a's session id, so b can tell which session the request belongs to.
  EXPECT_EQ(in.session_id(), a_sid);
  EXPECT_EQ(0, std::memcmp(m.file_id, file_id, 20));
  EXPECT_EQ(m.target.ip, ip_aton("127.0.0.1"));
  EXPECT_EQ(m.target.port, a_port);  // the requester, as the tracker sees it
  EXPECT_EQ(m.target.nat_type, PEER_SYMMETIC);
  EXPECT_EQ(m.connect_id, 0xC0FFEEu);
  EXPECT_TRUE(m.has_reply_port);
  EXPECT_EQ(m.reply_port, 31000);
}

// With the UDP timer killed, each on_timer call below is one tick. Since all 106 ticks run in one
// closure, any reply has to wait until they are done.
TEST(tracker_client_driven, silent_tracker_logins_follow_the_retry_table_then_restart) {
  raw_udp silent;
  agent_harness agent;
  std::vector<int> send_ticks;
  int sends_at_start = 0;
  bool restarted_at_106 = false;
  uint64_t first_id = 0, second_id = 0;
  int32_t state_after = -1;
  bool second_registered = false, first_registered = true;
  int sends_after_restart = 0;
  take_log_capture();
  agent.on_loop([&] {
    agent.client->configure("127.0.0.1:" + std::to_string(silent.port), "");
    agent.client->start(false);
    first_id = agent.client->session_id;
    agent.client->kill_timer(timer_tracker_udp);
    // start itself sends the first login, before any tick.
    sends_at_start = count_lines(take_log_capture(), "send2 tracker: ");
    for (int tick = 1; tick <= 106; ++tick) {
      agent.client->on_timer(timer_tracker_udp);
      std::vector<std::string> lines = take_log_capture();
      if (count_lines(lines, "send2 tracker: ") > 0) send_ticks.push_back(tick);
      if (tick == 106) {
        restarted_at_106 =
            count_lines(lines, "try next") == 1 && agent.client->udp_state_now() == tracker_idle;
      }
    }
    // After the restart the first id is no longer in the session map.
    first_registered = agent.host.find_session(first_id) != nullptr;
    agent.client->kill_timer(timer_tracker_udp);
    // With the timer killed again, this one tick stands for the end of the restart delay and
    // starts a new login.
    agent.client->on_timer(timer_tracker_udp);  // the restart delay ran out
    second_id = agent.client->session_id;
    state_after = agent.client->udp_state_now();
    second_registered = agent.host.find_session(second_id) == agent.client;
    sends_after_restart = count_lines(take_log_capture(), "send2 tracker: ");
  });
  EXPECT_EQ(sends_at_start, 1);
  // The gaps between sends grow from 2 ticks up to 10. After the send at tick 96, the next due
  // point, tick 106, gives up and restarts instead of sending.
  EXPECT_EQ(send_ticks,
            (std::vector<int>{1, 3, 5, 8, 11, 15, 19, 24, 30, 36, 43, 50, 58, 66, 76, 86, 96}));
  EXPECT_TRUE(restarted_at_106);
  EXPECT_FALSE(first_registered);
  EXPECT_NE(second_id, first_id);
  // The new id is local again, since the top bit is clear.
  EXPECT_EQ(second_id & top_bit, 0u);
  EXPECT_EQ(state_after, tracker_logging_in);
  EXPECT_TRUE(second_registered);
  EXPECT_EQ(sends_after_restart, 1);

  // The 18 logins really left the socket.
  int received = 0;
  uint8_t buf[1500];
  while (recv(silent.fd, buf, sizeof buf, 0) > 0) received += buf[0] == msg_tracker_login;
  // The count covers the login sent at start, the 17 driven resends and the one after the restart;
  // no other login datagrams are counted.
  EXPECT_EQ(received, 19);
}

TEST(tracker_client_driven, five_unanswered_heartbeats_restart_and_a_reply_resets_the_count) {
  tracker_process tracker({"--file", file_arg(), "--hb-gap", "2"});
  ASSERT_TRUE(tracker.started);
  agent_harness agent;
  agent.on_loop([&] {
    agent.client->configure(tracker.udp_text(), "");
    agent.client->start(false);
  });
  // The real heartbeat timer stops in the loop turn that sees the login, so
  // only driven ticks count from here.
  ASSERT_TRUE(agent.wait_for(
      [&] {
        // The real timer is killed in the same loop turn that first sees the login, so it cannot
        // fire a heartbeat of its own.
        if (agent.client->udp_state_now() != tracker_logged_in) return false;
        agent.client->kill_timer(timer_tracker_udp);
        return true;
      },
      10000));
  uint64_t sid = agent.sid();

  // Answered: the heartbeat at tick 5 is answered, so the next one is due
  // 5 ticks after the answer, not one tick later.
  std::vector<int> first_ticks;
  take_log_capture();
  agent.on_loop([&] {
    // Five driven ticks bring only one heartbeat, on the fifth, because the gap is raised to 5.
    for (int tick = 1; tick <= 5; ++tick) {
      agent.client->on_timer(timer_tracker_udp);
      if (count_lines(take_log_capture(), "send2 tracker hb: ") > 0) first_ticks.push_back(tick);
    }
  });
  EXPECT_EQ(first_ticks, (std::vector<int>{5}));
  // replies[1] is the answer to that heartbeat. Waiting for it lets the unanswered count start
  // again from zero.
  ASSERT_TRUE(agent.wait_for([&] { return agent.owner.replies.size() >= 2; }, 5000));

  // Unanswered: ticks run back to back, so no reply can come in between.
  std::vector<int> ticks;
  bool restarted = false;
  agent.on_loop([&] {
    // Once the next heartbeat is due, each tick without an answer sends again. After five
    // unanswered sends, the tenth tick restarts the login.
    for (int tick = 1; tick <= 10; ++tick) {
      agent.client->on_timer(timer_tracker_udp);
      std::vector<std::string> lines = take_log_capture();
      if (count_lines(lines, "send2 tracker hb: ") > 0) ticks.push_back(tick);
      if (count_lines(lines, "try next") > 0) {
        restarted = tick == 10 && agent.client->udp_state_now() == tracker_idle;
      }
    }
  });
  EXPECT_EQ(ticks, (std::vector<int>{5, 6, 7, 8, 9}));
  EXPECT_TRUE(restarted);
  // The restart also removed the assigned id from the session map.
  EXPECT_TRUE(agent.read<bool>([&] { return agent.host.find_session(sid) == nullptr; }));
  // The tracker did receive the heartbeats; they were unanswered only because no loop turn ran
  // between the ticks.
  EXPECT_TRUE(tracker.proc.wait_output("heartbeat sid:" + std::to_string(sid), 5000));
}

TEST(tracker_client_driven, replies_not_from_the_tracker_or_short_change_nothing) {
  raw_udp silent;
  agent_harness agent;
  struct row {
    const char* name;
    uint8_t type;
    int body;
    bool from_tracker;
    bool no_auth_line;
  };
  // Of these rows, only a login reply from the tracker's own address and port reaches the step
  // that logs "no auth rsp". The others are dropped without that line, and none changes the state,
  // the id or the replies.
  const row rows[] = {
      {"28-byte login reply", msg_tracker_login_rsp, 28, true, true},
      {"login reply from another port", msg_tracker_login_rsp, 45, false, false},
      {"peers while logging in", msg_tracker_peers, 9, true, false},
      {"other type", msg_have_map, 40, true, false},
  };
  agent.on_loop([&] {
    agent.client->configure("127.0.0.1:" + std::to_string(silent.port), "");
    agent.client->start(false);
    agent.client->kill_timer(timer_tracker_udp);
  });
  uint64_t sid = agent.sid();
  for (const row& r : rows) {
    take_log_capture();
    agent.on_loop([&] {
      vrm_packet p;
      // The body is filled with 0x42 bytes of the row's length, then copied into a fresh packet
      // and opened with begin_read, as a received datagram would be.
      p.reset(r.type, sid);
      std::memset(p.add_buf(r.body), 0x42, r.body);
      vrm_packet in;
      std::memcpy(in.data, p.data, p.len);
      EXPECT_TRUE(in.begin_read(p.len));
      agent.client->on_packet(
          &in, ip_aton("127.0.0.1"),
          r.from_tracker ? silent.port : static_cast<uint16_t>(silent.port + 1));
    });
    std::vector<std::string> lines = take_log_capture();
    EXPECT_EQ(count_lines(lines, "no auth rsp"), r.no_auth_line ? 1 : 0) << r.name;
    EXPECT_EQ(agent.udp_state(), tracker_logging_in) << r.name;
    EXPECT_EQ(agent.sid(), sid) << r.name;
    EXPECT_EQ(agent.reply_count(), 0u) << r.name;
  }
}

namespace {

// Answers one HTTP request on 127.0.0.1 with a canned response.
class canned_http {
 public:
  // Serves exactly one connection. It reads until the blank line that ends the header, sends the
  // reply, shuts down its write side and drains until the client closes. The 5 s receive timeouts,
  // on accept as well, let the thread end and the destructor's join return even if no client
  // comes.
  explicit canned_http(const std::string& response) : reply(response) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    listen(fd, 1);
    server = std::thread([this] {
      timeval tv{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string head;
      char buf[2048];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      request = head;
      send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      shutdown(c, SHUT_WR);
      while (recv(c, buf, sizeof buf, 0) > 0) {
      }
      close(c);
    });
  }
  ~canned_http() {
    server.join();
    close(fd);
  }
  int fd;
  uint16_t port = 0;
  std::string reply;
  std::string request;
  std::thread server;
};

// The length is passed apart from the body, so the header states the length a row chooses. The
// reason text is always "OK", whatever the status.
std::string http_response(int status, const std::string& body, long length) {
  return "HTTP/1.1 " + std::to_string(status) + " OK\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n" + body;
}

std::string peers_packet() {
  vrm_packet p;
  peer_record r;
  r.ip = ip_aton("127.0.0.1");
  r.port = 9000;
  r.nat_type = PEER_HTTP_SOURCE;
  build_tracker_peers(&p, 1, &r, 1);
  return std::string(p.data, p.len);
}

}  // namespace

// Only a 200 reply whose body is exactly one framed packet of at most 1500 bytes reaches the
// owner. Even that one leaves the HTTP side at stage 0, because a peers packet is not a login
// reply.
TEST(tracker_client_driven, http_replies_that_are_not_one_framed_packet_are_ignored) {
  std::string good = peers_packet();
  std::string unframed = good + "x";  // one byte more than the header says
  struct row {
    const char* name;
    std::string response;
    bool delivered;
  };
  const row rows[] = {
      {"status 404", http_response(404, good, static_cast<long>(good.size())), false},
      {"length 0", http_response(200, "", 0), false},
      {"length 1501", http_response(200, std::string(1501, 'a'), 1501), false},
      {"not framed", http_response(200, unframed, static_cast<long>(unframed.size())), false},
      {"short header", http_response(200, std::string("\x0b\x00\x00", 3), 3), false},
      {"one peers packet", http_response(200, good, static_cast<long>(good.size())), true},
  };
  agent_harness agent;
  for (const row& r : rows) {
    canned_http server(r.response);
    size_t before = agent.reply_count();
    agent.on_loop([&] {
      // An empty UDP address keeps the UDP side idle, so any reply counted comes from the HTTP
      // side.
      agent.client->configure("",
                              "http://127.0.0.1:" + std::to_string(server.port) + "/rt/vrmroute");
      agent.client->set_downloading(true);  // the HTTP side only: the UDP side stays idle
    });
    ASSERT_TRUE(agent.wait_for([&] { return !agent.client->http_busy(); }, 10000)) << r.name;
    EXPECT_EQ(agent.reply_count() - before, r.delivered ? 1u : 0u) << r.name;
    EXPECT_EQ(agent.read<int32_t>([&] { return agent.client->http_state_now(); }), htracker_stage0)
        << r.name;
    // Turning downloading off between rows makes the next row's request start again from stage 0.
    agent.on_loop([&] { agent.client->set_downloading(false); });
  }
}

TEST(lab_tracker, drops_bad_datagrams_with_one_line_each_and_keeps_serving) {
  tracker_process tracker({"--file", file_arg()});
  ASSERT_TRUE(tracker.started);
  raw_udp raw;
  uint8_t key_bytes[16];
  make_tracker_request_key(key_bytes);
  aes_key request_key, wrong_key;
  aes_set_key(key_bytes, &request_key, 128);
  // One flipped bit gives a key the tracker does not hold, so the record sealed with it cannot be
  // opened.
  key_bytes[5] ^= 0x80;
  aes_set_key(key_bytes, &wrong_key, 128);
  login_record rec;
  hex_to_bytes(file_a_hex, rec.file_id, 40);
  uint8_t good_record[128], bad_record[128];
  seal_login_record(rec, &request_key, good_record);
  seal_login_record(rec, &wrong_key, bad_record);
  login_record unknown = rec;
  // Sealed under the right key but with a file id the tracker was not given.
  unknown.file_id[0] ^= 1;
  uint8_t unknown_record[128];
  seal_login_record(unknown, &request_key, unknown_record);
  uint8_t hb[16] = {0};
  relay_target to;

  std::vector<std::vector<uint8_t>> bad;
  // Copies the packet's bytes as they stand, so later edits to `p` do not change entries already
  // added.
  auto add = [&](const vrm_packet& p) { bad.emplace_back(p.bytes(), p.bytes() + p.len); };
  bad.push_back({1, 2, 3, 4, 5});  // shorter than a header
  vrm_packet p;
  build_tracker_logout(&p, 7);
  p.len += 1;  // one byte more than body_len says
  add(p);
  p.reset(99, 7);  // unknown type
  add(p);
  build_tracker_login(&p, 7, false, bad_record, PEER_FULL_CONE, 0);  // wrong key
  add(p);
  build_tracker_login(&p, 7, false, unknown_record, PEER_FULL_CONE, 0);  // unknown file
  add(p);
  build_tracker_login(&p, 7, false, good_record, PEER_FULL_CONE, 0);
  p.len -= 2;  // body too short for its fields, header consistent
  // The 16-bit little-endian length at byte 11 is lowered by the same 2 bytes, so only the body's
  // fields fall short.
  put_le16(p.bytes() + 11, static_cast<uint16_t>(p.body_len() - 2));
  add(p);
  build_tracker_heartbeat(&p, 7, false, PEER_FULL_CONE, 0, hb);  // never logged in
  add(p);
  build_tracker_logout(&p, 7);  // never logged in
  add(p);
  build_relay_connect(&p, 7, rec.file_id, to, 1, false, 0);  // never logged in
  add(p);
  build_tracker_peers(&p, 7, nullptr, 0);  // a type the tracker never receives
  add(p);
  for (const std::vector<uint8_t>& d : bad) raw.send_to(tracker.udp_port, d.data(), d.size());
  int64_t deadline = now_ms() + 5000;
  // Each datagram is expected to log exactly one "drop " line; the wait ends when all have been
  // logged or after 5 s.
  while (tracker.count("drop ") < static_cast<int>(bad.size()) && now_ms() < deadline) {
    sleep_us(20000);
  }
  EXPECT_EQ(tracker.count("drop "), static_cast<int>(bad.size())) << tracker.proc.out();

  // Still serving: a well-formed login is answered.
  build_tracker_login(&p, 7, false, good_record, PEER_FULL_CONE, 0);
  raw.send_to(tracker.udp_port, p.bytes(), static_cast<size_t>(p.len));
  uint8_t buf[1500];
  ssize_t n = -1;
  // Up to 25 receives of 200 ms each, about 5 s in all.
  for (int i = 0; i < 25 && n <= 0; ++i) n = recv(raw.fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  vrm_packet in;
  std::memcpy(in.data, buf, static_cast<size_t>(n));
  ASSERT_TRUE(in.begin_read(static_cast<int>(n)));
  EXPECT_EQ(in.type(), msg_tracker_login_rsp);
  EXPECT_EQ(in.session_id(), 7u);  // found under the id the agent sent

  // HTTP: a bad query, an unknown file and another path get no packet.
  http_reply r = http_exchange(tracker.http_port, "GET", "/rt/vrmroute?fileid=zz&sid=1&stage=0");
  // A file id that is not hex gives 400; a well-formed but unknown id, or another path, gives 404.
  EXPECT_EQ(r.status, 400);
  r = http_exchange(tracker.http_port, "GET",
                    std::string("/rt/vrmroute?fileid=") + std::string(40, 'e') + "&sid=1&stage=1");
  EXPECT_EQ(r.status, 404);
  r = http_exchange(tracker.http_port, "GET", "/rt/other?fileid=1");
  EXPECT_EQ(r.status, 404);
  r = http_exchange(tracker.http_port, "GET",
                    std::string("/rt/vrmroute?fileid=") + file_a_hex + "&sid=5&stage=0");
  // An HTTP stage-0 poll for a known file returns a login reply as the body, under the id given in
  // the query.
  ASSERT_EQ(r.status, 200);
  vrm_packet login;
  std::memcpy(login.data, r.body.data(), r.body.size());
  ASSERT_TRUE(login.begin_read(static_cast<int>(r.body.size())));
  EXPECT_EQ(login.type(), msg_tracker_login_rsp);
  EXPECT_EQ(login.session_id(), 5u);

  EXPECT_TRUE(tracker.proc.running());
  // SIGINT also ends the tracker with exit code 0.
  tracker.proc.send_signal(SIGINT);
  ASSERT_TRUE(tracker.proc.wait_exit(5000));
  EXPECT_EQ(tracker.proc.exit_code(), 0);
}

TEST(tracker_client_driven, http_login_adopts_an_id_only_over_a_local_one) {
  raw_udp silent;
  agent_harness agent;
  // Builds a 200 HTTP response that carries a login reply with the given assigned id, a gap of 2
  // and file_a's size.
  auto login_response = [](uint64_t assigned) {
    login_reply rep;
    rep.session_id = assigned;
    rep.server_clock = 1000;
    rep.hb_gap = 2;
    uint8_t plain[tracker_login_reply_size];
    seal_login_reply(rep, nullptr, plain);
    vrm_packet p;
    build_tracker_login_rsp(&p, 1, plain, file_a_size, nullptr, 0);
    return http_response(200, std::string(p.data, p.len), p.len);
  };
  // Both ids have top_bit set, so the client treats each as one the tracker assigned.
  const uint64_t first = top_bit | 0x1234567890ull;
  const uint64_t second = top_bit | 0x0987654321ull;
  uint64_t local_id = 0;
  {
    canned_http server(login_response(first));
    agent.on_loop([&] {
      agent.client->configure("127.0.0.1:" + std::to_string(silent.port),
                              "http://127.0.0.1:" + std::to_string(server.port) + "/rt/vrmroute");
      agent.client->start(true);  // UDP logs in toward a silent tracker, registered
      local_id = agent.client->session_id;
    });
    // Leaving the block joins the server thread; the one canned request has been answered by then.
    ASSERT_TRUE(
        agent.wait_for([&] { return agent.client->http_state_now() == htracker_stage1; }, 10000));
  }
  // The HTTP login replaced the local id, and the session map moved with it.
  EXPECT_EQ(agent.sid(), first);
  EXPECT_TRUE(agent.read<bool>([&] {
    return agent.host.find_session(first) == agent.client &&
           agent.host.find_session(local_id) == nullptr;
  }));
  EXPECT_EQ(agent.read<int>([&] { return agent.client->http_gap_now(); }), 2);
  // Exactly one reply, the login reply with its size, reached the owner.
  ASSERT_EQ(agent.reply_count(), 1u);
  EXPECT_TRUE(agent.read<bool>([&] { return agent.owner.replies[0].has_size; }));

  // Back to stage 0 with an assigned id already held: a new id is not taken.
  {
    // Turning downloading off and on restarts the HTTP side at stage 0 against a new server that
    // offers another assigned id.
    canned_http server(login_response(second));
    agent.on_loop([&] {
      agent.client->set_downloading(false);
      agent.client->configure("127.0.0.1:" + std::to_string(silent.port),
                              "http://127.0.0.1:" + std::to_string(server.port) + "/rt/vrmroute");
      agent.client->set_downloading(true);
    });
    ASSERT_TRUE(
        agent.wait_for([&] { return agent.client->http_state_now() == htracker_stage1; }, 10000));
  }
  // The second login reply is still delivered, since the count rises to 2, but the id already held
  // is kept because it is an assigned one.
  EXPECT_EQ(agent.sid(), first);
  EXPECT_EQ(agent.reply_count(), 2u);
}

TEST(lab_tracker, knows_hashed_files_and_forgets_silent_agents) {
  temp_dir dir;
  std::string path = dir.file("media.bin");
  write_file(path, std::string(300000, 'm'));
  // The tracker knows the file by the SHA-1 of its contents, given here as hex.
  std::string hex = sha1_of_file(path);
  tracker_process tracker({"--hash-file", path, "--expire", "1"});
  ASSERT_TRUE(tracker.started);

  http_reply r =
      http_exchange(tracker.http_port, "GET", "/rt/vrmroute?fileid=" + hex + "&sid=9&stage=0");
  ASSERT_EQ(r.status, 200);
  vrm_packet reply;
  std::memcpy(reply.data, r.body.data(), r.body.size());
  ASSERT_TRUE(reply.begin_read(static_cast<int>(r.body.size())));
  const uint8_t* fixed = nullptr;
  uint64_t size = 0;
  // The fixed part of the login reply comes first; the file size follows it.
  ASSERT_TRUE(parse_login_reply(&reply, &fixed));
  ASSERT_TRUE(reply.read_u64(size));
  EXPECT_EQ(size, 300000u);
  login_reply plain;
  open_login_reply(fixed, nullptr, &plain);
  EXPECT_NE(plain.session_id & top_bit, 0u);  // a local id is replaced by an assigned one

  // An agent that logs in and then stays silent is forgotten.
  uint8_t key_bytes[16];
  // The login is sealed under the request key for the hashed file's id.
  make_tracker_request_key(key_bytes);
  aes_key key;
  aes_set_key(key_bytes, &key, 128);
  login_record rec;
  hex_to_bytes(hex.c_str(), rec.file_id, 40);
  uint8_t sealed[128];
  seal_login_record(rec, &key, sealed);
  vrm_packet login;
  build_tracker_login(&login, 3, true, sealed, PEER_FULL_CONE, 0);
  raw_udp raw;
  raw.send_to(tracker.udp_port, login.bytes(), static_cast<size_t>(login.len));
  EXPECT_TRUE(tracker.proc.wait_output("login sid:", 5000));
  // With --expire 1, an agent that sends nothing after its login is dropped within the 5 s wait.
  EXPECT_TRUE(tracker.proc.wait_output("expired sid:", 5000)) << tracker.proc.out();
}
