// The alive checker against a fake front-end on loopback, all on one loop.
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <cstring>
#include <functional>
#include <vector>

#include "common/eventlooper.h"
#include "common/logger.h"
#include "common/md5.h"
#include "common/platform.h"
#include "common/udpsocket.h"
#include "daderarav/alivechecker.h"

namespace {

const int32_t safety_ms = 8000;  // no test may hang
const unsigned timer_safety = 1;
const unsigned timer_finish = 2;

struct probe_seen {
  int64_t at;
  uint32_t token;
  uint16_t from_port;
};

// A front-end in the checker's port range. It reports every probe that comes
// from the checker under test and answers what `answer` returns; datagrams
// from anybody else (another test's checker) are dropped.
class fake_front_end : public socket_event {
 public:
  explicit fake_front_end(eventlooper* loop) : sock(loop) {}

  // First free port of the range on 127.0.0.1, `skip` excluded; 0 if none.
  uint16_t open(uint16_t skip = 0) {
    for (uint32_t p = alive_first_port; p <= alive_last_port; ++p) {
      if (p == skip) continue;
      if (sock.open("127.0.0.1", static_cast<uint16_t>(p), false)) {
        sock.event = this;
        sock.recv_start();
        port = static_cast<uint16_t>(p);
        return port;
      }
    }
    return 0;
  }

  // Sends `len` bytes of `data` back to the checker.
  void reply(const uint8_t* data, int len) {
    udp_packet* packet = new udp_packet;
    memcpy(packet->data, data, static_cast<size_t>(len));
    packet->len = len;
    if (sock.send(packet, htonl(INADDR_LOOPBACK), checker_port, nullptr) != 0) delete packet;
  }

  void on_sock_alloc(size_t, uv_buf_t& out) override {
    out = uv_buf_init(reinterpret_cast<char*>(buffer), sizeof buffer);
  }
  void on_sock_read(const uv_buf_t& buf, int nread, const sockaddr_in* from) override {
    if (nread != alive_probe_size || from == nullptr || ntohs(from->sin_port) != checker_port) {
      return;
    }
    const uint8_t* data = reinterpret_cast<const uint8_t*>(buf.base);
    uint32_t token = static_cast<uint32_t>(data[2]) | (static_cast<uint32_t>(data[3]) << 8) |
                     (static_cast<uint32_t>(data[4]) << 16) | (static_cast<uint32_t>(data[5]) << 24);
    seen.push_back({now_ms(), token, port});
    if (on_probe) on_probe(this, data);
  }
  using socket_event::on_sock_read;

  udp_evsocket sock;
  uint16_t port = 0;
  uint16_t checker_port = 0;
  uint8_t buffer[2048];
  std::vector<probe_seen> seen;
  std::function<void(fake_front_end*, const uint8_t*)> on_probe;
};

struct message_seen {
  int type;
  int64_t at;
};

// The worker's stand-in: owns the checker and the front-ends, records the
// messages the checker posts, and stops after `run_ms` or when a test says so.
class checker_host : public eventlooper {
 public:
  bool on_init() override {
    checker = new alive_checker(this);
    front = new fake_front_end(this);
    front->open();
    if (with_silent) {
      silent = new fake_front_end(this);
      silent->open(front->port);
    }
    front->on_probe = [this](fake_front_end* fe, const uint8_t* probe) {
      if (answer) answer(this, fe, probe);
    };
    set_timer(timer_safety, safety_ms, false);
    if (run_ms > 0) set_timer(timer_finish, run_ms, false);
    started = checker->start();
    front->checker_port = checker->local_port();
    if (silent != nullptr) silent->checker_port = checker->local_port();
    return true;
  }
  void on_uninit() override {
    // What the tests look at afterwards; the objects need the loop to close.
    live = checker->is_live();
    fe_port = checker->front_end_port();
    front_port = front->port;
    front_seen = front->seen;
    if (silent != nullptr) {
      silent_port = silent->port;
      silent_seen = silent->seen;
    }
    delete checker;
    delete front;
    delete silent;
    checker = nullptr;
    front = nullptr;
    silent = nullptr;
  }
  void on_event(_looper_msg* msg) override {
    messages.push_back({msg->type, now_ms()});
    if (at_message) at_message(this, msg->type);
  }
  void on_timer(unsigned id) override {
    if (id == timer_safety) timed_out = true;
    post(msg_exit);
  }

  std::vector<int> types() const {
    std::vector<int> out;
    for (const message_seen& m : messages) out.push_back(m.type);
    return out;
  }

  // Replies with the probe and notes when and which token was answered.
  void echo(fake_front_end* fe, const uint8_t* probe) {
    fe->reply(probe, alive_probe_size);
    last_answer_at = now_ms();
    answered_token = fe->seen.back().token;
    ++answers;
  }

  int32_t run_ms = 0;  // 0: the test stops the loop itself
  bool with_silent = false;
  bool started = false;
  bool timed_out = false;
  alive_checker* checker = nullptr;
  fake_front_end* front = nullptr;
  fake_front_end* silent = nullptr;
  std::vector<message_seen> messages;
  std::function<void(checker_host*, fake_front_end*, const uint8_t*)> answer;
  std::function<void(checker_host*, int)> at_message;
  int64_t last_answer_at = 0;
  uint32_t answered_token = 0;
  int answers = 0;

  // Snapshot taken in on_uninit.
  bool live = false;
  uint16_t fe_port = 0;
  uint16_t front_port = 0;
  uint16_t silent_port = 0;
  std::vector<probe_seen> front_seen;
  std::vector<probe_seen> silent_seen;
};

// Probes the front-end saw with `token` after `since`.
int probes_after(const std::vector<probe_seen>& seen, int64_t since, uint32_t token) {
  int n = 0;
  for (const probe_seen& p : seen) n += p.at > since && p.token == token;
  return n;
}

}  // namespace

TEST(alive_checker, probe_layout_is_tag_token_and_token_digest) {
  uint8_t probe[alive_probe_size];
  build_alive_probe(0x11223344u, probe);
  const uint8_t head[] = {0xC9, 0x12, 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(memcmp(probe, head, sizeof head), 0);
  uint8_t digest[16];
  md5_digest(head + 2, 4, digest);
  EXPECT_EQ(memcmp(probe + 6, digest, sizeof digest), 0);
}

TEST(alive_checker, an_echoing_front_end_stays_live_and_alone_is_probed) {
  checker_host host;
  host.with_silent = true;
  host.run_ms = 1500;
  host.answer = [](checker_host* h, fake_front_end* fe, const uint8_t* probe) { h->echo(fe, probe); };
  host.run();
  ASSERT_TRUE(host.started);
  ASSERT_NE(host.front_port, 0);
  ASSERT_NE(host.silent_port, 0);
  EXPECT_FALSE(host.timed_out);
  EXPECT_EQ(host.types(), std::vector<int>{msg_alive_live});
  EXPECT_TRUE(host.live);
  EXPECT_EQ(host.fe_port, host.front_port);
  // Every tick probes once: the sweep of the range at start, then one probe
  // per 300 ms to the answering port only.
  EXPECT_GE(host.front_seen.size(), 5u);
  EXPECT_EQ(host.silent_seen.size(), 1u);
  EXPECT_TRUE(log_capture_contains("real port:" + std::to_string(host.front_port)));
}

TEST(alive_checker, silence_is_a_death_on_the_fourth_tick_and_old_answers_are_refused) {
  checker_host host;
  uint8_t old_probe[alive_probe_size];
  int64_t died_at = 0;
  int64_t last_good_at = 0;
  uint32_t old_token = 0;
  bool replayed = false;
  host.answer = [&](checker_host* h, fake_front_end* fe, const uint8_t* probe) {
    if (died_at == 0) {
      // Answers two ticks, then falls silent.
      if (h->answers < 2) {
        memcpy(old_probe, probe, sizeof old_probe);
        h->echo(fe, probe);
      }
      return;
    }
    // After the death: an answer to the old token first, then a real one.
    if (!replayed) {
      replayed = true;
      fe->reply(old_probe, alive_probe_size);
    }
    h->echo(fe, probe);
  };
  host.at_message = [&](checker_host* h, int type) {
    if (type == msg_alive_died) {
      died_at = now_ms();
      last_good_at = h->last_answer_at;
      old_token = h->answered_token;
    }
    if (type == msg_alive_live && died_at != 0) h->post(msg_exit);
  };
  take_log_capture();
  host.run();
  ASSERT_TRUE(host.started);
  ASSERT_NE(host.front_port, 0);
  EXPECT_FALSE(host.timed_out);
  // Live again after the death, once a probe with the new token is answered.
  EXPECT_EQ(host.types(), (std::vector<int>{msg_alive_live, msg_alive_died, msg_alive_live}));
  ASSERT_NE(died_at, 0);
  // Three unanswered ticks, and the fourth declares the death. The slack
  // above 1200 ms is scheduling latency of a loaded machine.
  EXPECT_EQ(probes_after(host.front_seen, last_good_at, old_token), 3);
  EXPECT_GE(died_at - last_good_at, 900);
  EXPECT_LE(died_at - last_good_at, 1300);
  EXPECT_TRUE(log_capture_contains("alive died idx:4"));
  // The death draws a new token; the replayed old answer counts for nothing.
  EXPECT_EQ(probes_after(host.front_seen, died_at, old_token), 0);
  EXPECT_NE(host.answered_token, old_token);
  EXPECT_TRUE(log_capture_contains("bad session"));
}

TEST(alive_checker, a_wrong_digest_is_ignored_silently_and_does_not_count_as_an_answer) {
  checker_host host;
  int64_t died_at = 0;
  int bad_replies = 0;
  host.answer = [&](checker_host* h, fake_front_end* fe, const uint8_t* probe) {
    if (h->answers == 0) {
      h->echo(fe, probe);
      return;
    }
    uint8_t forged[alive_probe_size];
    memcpy(forged, probe, sizeof forged);
    forged[alive_probe_size - 1] ^= 0x5A;
    fe->reply(forged, alive_probe_size);
    ++bad_replies;
  };
  host.at_message = [&](checker_host* h, int type) {
    if (type == msg_alive_died) {
      died_at = now_ms();
      h->post(msg_exit);
    }
  };
  take_log_capture();
  host.run();
  ASSERT_TRUE(host.started);
  EXPECT_FALSE(host.timed_out);
  EXPECT_EQ(host.types(), (std::vector<int>{msg_alive_live, msg_alive_died}));
  EXPECT_GE(bad_replies, 3);
  EXPECT_GE(died_at - host.last_answer_at, 900);
  EXPECT_LE(died_at - host.last_answer_at, 1300);
  for (const char* line : {"bad size:", "bad tag", "bad session"}) {
    EXPECT_FALSE(log_capture_contains(line)) << line;
  }
}

TEST(alive_checker, malformed_answers_are_logged_and_never_make_it_live) {
  struct row {
    const char* log_line;
    int len;
    int flip_offset;  // byte changed in the echoed probe, -1 for none
  };
  const row rows[] = {
      {"bad size:23", 23, -1},
      {"bad size:21", 21, -1},
      {"bad tag", alive_probe_size, 0},
  };
  checker_host host;
  host.run_ms = 1400;  // five ticks: misses pile up, but never live, so no death
  host.answer = [&](checker_host* h, fake_front_end* fe, const uint8_t* probe) {
    ++h->answers;
    for (const row& r : rows) {
      uint8_t out[alive_probe_size + 1] = {0};
      memcpy(out, probe, alive_probe_size);
      if (r.flip_offset >= 0) out[r.flip_offset] ^= 0x01;
      fe->reply(out, r.len);
    }
    // Another session's token with a digest that matches it.
    uint32_t token = static_cast<uint32_t>(probe[2]) | (static_cast<uint32_t>(probe[3]) << 8) |
                     (static_cast<uint32_t>(probe[4]) << 16) |
                     (static_cast<uint32_t>(probe[5]) << 24);
    uint8_t foreign[alive_probe_size];
    build_alive_probe(token + 1, foreign);
    fe->reply(foreign, alive_probe_size);
  };
  take_log_capture();
  host.run();
  ASSERT_TRUE(host.started);
  EXPECT_FALSE(host.timed_out);
  EXPECT_GE(host.answers, 4);
  EXPECT_TRUE(host.messages.empty());
  EXPECT_FALSE(host.live);
  for (const row& r : rows) EXPECT_TRUE(log_capture_contains(r.log_line)) << r.log_line;
  EXPECT_TRUE(log_capture_contains("bad session"));
}
