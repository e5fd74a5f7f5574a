// The NAT probe client against the lab probe server (build/bin/vrm-stun) and
// against a scripted server on the test's own loop; the worker's handling of
// its results; the agent reporting its class to the lab tracker.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "common/netutil.h"
#include "common/platform.h"
#include "common/udpsocket.h"
#include "daderarav/stunclient.h"
#include "daderarav/vrmworker.h"
#include "protocol/vrmpacket.h"
#include "tests/loop_runner.h"
#include "tests/support_lab.h"
#include "tests/support_process.h"
#include "tests/support_worker.h"

namespace {

const uint32_t loopback = htonl(INADDR_LOOPBACK);

// --- the lab probe server as a process -------------------------------------

struct stun_process {
  // --port 0 unless the extra words give one.
  bool start(const std::vector<std::string>& extra, bool free_port = true) {
    std::vector<std::string> argv = {bin_path("vrm-stun")};
    if (free_port) argv.insert(argv.end(), {"--port", "0"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!proc.start(argv) || !proc.wait_output("listening on ", 10000)) return false;
    std::string out = proc.out();
    port = static_cast<uint16_t>(atoi(out.c_str() + out.find("listening on ") + 13));
    return port != 0;
  }
  std::string server(const std::string& host = "127.0.0.1") const {
    return host + ":" + std::to_string(port);
  }

  child_process proc;
  uint16_t port = 0;
};

// --- a loop that counts what the client tells its owner --------------------

class probe_looper : public test_looper {
 public:
  using test_looper::test_looper;
  void on_event(_looper_msg* msg) override {
    if (msg->type == msg_nat_ready) ++ready_count;
  }
  int ready_count = 0;
};

probe_looper& as_probe(test_looper& loop) {
  return static_cast<probe_looper&>(loop);
}

// --- a scripted probe server on the test's loop ----------------------------

struct probe_seen {
  uint8_t kind;
  uint64_t id;
  uint32_t transaction;
  bool at_second;
};

// Listens on 127.0.0.1 ports P and P + 1 and records every probe; it answers
// only what the test sends through reply().
class scripted_server {
 public:
  explicit scripted_server(eventlooper* loop)
      : first(loop, this, false), second(loop, this, true), stranger(loop) {}

  bool open() {
    for (int i = 0; i < 64; ++i) {
      if (!first.open("127.0.0.1", 0, false)) return false;
      port = first.local_port();
      if (port != 65535 && second.open("127.0.0.1", static_cast<uint16_t>(port + 1), false)) {
        first.recv_start();
        second.recv_start();
        // Another local address: replies from outside the server.
        return stranger.open("127.0.0.3", 0, false);
      }
      first.close();
    }
    return false;
  }
  std::string server() const { return "127.0.0.1:" + std::to_string(port); }

  // Sends raw bytes to the client from P, P + 1 or the stranger's address.
  enum source { from_first, from_second, from_stranger };
  void reply(source from, const std::string& bytes, uint16_t client_port) {
    udp_evsocket* via = from == from_first    ? static_cast<udp_evsocket*>(&first)
                        : from == from_second ? static_cast<udp_evsocket*>(&second)
                                              : &stranger;
    udp_packet* p = new udp_packet;
    memcpy(p->data, bytes.data(), bytes.size());
    p->len = static_cast<int>(bytes.size());
    if (via->send(p, loopback, client_port, nullptr) != 0) delete p;
  }

  std::vector<probe_seen> probes;
  uint16_t port = 0;

 private:
  class listener : public udp_evsocket {
   public:
    listener(eventlooper* loop, scripted_server* s, bool at_second)
        : udp_evsocket(loop), server(s), second(at_second) {}
    void on_alloc(size_t, uv_buf_t& out) override {
      out = uv_buf_init(buffer.data, vrm_packet::max_datagram);
    }
    void on_read(const uv_buf_t&, int nread, const sockaddr_in*) override {
      stun_msg m;
      if (nread > 0 && buffer.begin_read(nread) && buffer.type() == msg_stun &&
          parse_stun(&buffer, &m)) {
        server->probes.push_back({m.kind, buffer.session_id(), m.transaction, second});
      }
    }

   private:
    scripted_server* server;
    bool second;
    vrm_packet buffer;
  };

  listener first;
  listener second;
  udp_evsocket stranger;
};

// A probe message as bytes; `cut` drops body bytes from the end (the header
// still states the true length unless `fix_length`), `extra` appends bytes.
std::string stun_bytes(uint8_t kind, uint32_t ip, uint16_t port, uint64_t id = 0,
                       uint32_t transaction = 0, uint8_t type = msg_stun) {
  vrm_packet p;
  stun_msg m;
  m.kind = kind;
  m.transaction = transaction;
  m.ip = ip;
  m.port = port;
  build_stun(&p, id, m);
  p.set_type(type);
  return std::string(p.data, static_cast<size_t>(p.len));
}

// The ids of the run in progress, as the server saw them in its latest
// probes at P (probe A) and at P + 1 (probe B).
struct run_ids {
  uint64_t a = 0;
  uint32_t a_transaction = 0;
  uint64_t b = 0;
  uint32_t b_transaction = 0;

  // A reply of the kind with the ids of the probe it answers.
  std::string reply(uint8_t kind, uint32_t ip = 0, uint16_t port = 0) const {
    bool second = kind == stun_reply_second_port;
    return stun_bytes(kind, ip, port, second ? b : a, second ? b_transaction : a_transaction);
  }
};

run_ids latest_ids(const scripted_server& server) {
  run_ids ids;
  bool have_a = false, have_b = false;
  for (auto p = server.probes.rbegin(); p != server.probes.rend(); ++p) {
    if (p->at_second && !have_b) {
      ids.b = p->id;
      ids.b_transaction = p->transaction;
      have_b = true;
    } else if (!p->at_second && !have_a) {
      ids.a = p->id;
      ids.a_transaction = p->transaction;
      have_a = true;
    }
  }
  return ids;
}

std::string with_body_len(std::string bytes, uint16_t body_len) {
  bytes[11] = static_cast<char>(body_len & 0xFF);
  bytes[12] = static_cast<char>(body_len >> 8);
  return bytes;
}

int open_descriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

int loop_handles(uv_loop_t* loop) {
  int n = 0;
  uv_walk(
      loop, [](uv_handle_t*, void* arg) { ++*static_cast<int*>(arg); }, &n);
  return n;
}

// Turns the loop briefly so that sends complete and replies arrive.
void settle(test_looper& loop, int ms = 40) {
  loop.run_for(ms);
}

// The retry steps of a run without waiting for them: four steps decide.
void drive_retries(test_looper& loop, stun_client& client) {
  for (int i = 0; i <= stun_retries && client.probing(); ++i) {
    client.on_timer(stun_timer_retry);
    settle(loop, 20);
  }
}

}  // namespace

// ---------------------------------------------------------------------------

TEST(stun_client, configure_reads_host_and_port_and_starts_symmetric_behind_a_nat) {
  struct row {
    const char* text;
    const char* host;
    uint16_t port;
  };
  const row rows[] = {
      {"127.0.0.1", "127.0.0.1", 25293},     {"probe.example:3478", "probe.example", 3478},
      {"10.0.0.1:", "10.0.0.1", 25293},      {"10.0.0.1:abc", "10.0.0.1", 25293},
      {"10.0.0.1:70000", "10.0.0.1", 25293}, {"host:25300/x", "host", 25300},
  };
  run_on_loop([&](test_looper& loop) {
    for (const row& r : rows) {
      stun_client client(&loop);
      client.configure(r.text);
      EXPECT_EQ(client.server_host(), r.host) << r.text;
      EXPECT_EQ(client.server_port(), r.port) << r.text;
      EXPECT_EQ(client.nat_type(), PEER_SYMMETIC) << r.text;
      EXPECT_TRUE(client.behind_nat()) << r.text;
    }
  });
}

// Every class from the lab server on loopback, all rows at once on one loop,
// each timed from its start.
TEST(stun_client, classifies_every_kind_of_nat_against_the_lab_server) {
  struct row {
    const char* name;
    std::vector<std::string> server_args;
    uint8_t type;
    bool at_once;  // all four replies: decided on the first probes
  };
  const std::vector<row> rows = {
      {"all kinds", {"--second-ip", "127.0.0.2"}, PEER_FULL_CONE, true},
      {"kind 6 left out",
       {"--second-ip", "127.0.0.2", "--no-kind", "6"},
       PEER_RESTRICTED_CONE,
       false},
      {"kinds 5 and 6 left out",
       {"--second-ip", "127.0.0.2", "--no-kind", "5", "--no-kind", "6"},
       PEER_PORT_RESTRICTED_CONE,
       false},
      {"no second address", {}, PEER_RESTRICTED_CONE, false},
      {"other port at P + 1",
       {"--second-ip", "127.0.0.2", "--mapped-port-shift", "1"},
       PEER_SYMMETIC,
       true},
      {"other port at P + 1, nothing else",
       {"--no-kind", "5", "--mapped-port-shift", "-7"},
       PEER_SYMMETIC,
       false},
  };
  std::vector<std::unique_ptr<stun_process>> servers;
  for (const row& r : rows) {
    servers.push_back(std::make_unique<stun_process>());
    ASSERT_TRUE(servers.back()->start(r.server_args)) << r.name << servers.back()->proc.err();
  }
  take_log_capture();
  probe_looper looper([&](test_looper& loop) {
    std::vector<std::unique_ptr<stun_client>> clients;
    std::vector<int64_t> started, decided(rows.size(), -1);
    for (size_t i = 0; i < rows.size(); ++i) {
      clients.push_back(std::make_unique<stun_client>(&loop));
      clients[i]->configure(servers[i]->server());
      started.push_back(now_ms());
      ASSERT_TRUE(clients[i]->start());
    }
    bool all = loop.run_until(
        [&] {
          bool done = true;
          for (size_t i = 0; i < rows.size(); ++i) {
            if (decided[i] < 0 && clients[i]->runs_decided() > 0) decided[i] = now_ms();
            done = done && decided[i] >= 0;
          }
          return done;
        },
        4000);
    ASSERT_TRUE(all);
    for (size_t i = 0; i < rows.size(); ++i) {
      const row& r = rows[i];
      const stun_client& c = *clients[i];
      int64_t took = decided[i] - started[i];
      EXPECT_EQ(c.nat_type(), r.type) << r.name;
      EXPECT_EQ(c.next_run_ms(), stun_next_after_success_ms) << r.name;
      EXPECT_FALSE(c.probing()) << r.name;
      if (r.at_once) {
        EXPECT_LT(took, stun_retry_ms) << r.name;
        EXPECT_EQ(c.probes_sent(), 2u) << r.name << ": a decision without any resend";
      } else {
        // Four tries each of the probe still missing a reply, 500 ms apart.
        EXPECT_GE(took, 3 * stun_retry_ms + stun_retry_ms - 100) << r.name;
        EXPECT_EQ(c.probes_sent(), 5u) << r.name << ": kind 0 four times, kind 2 once";
      }
    }
    // Behind a NAT as far as loopback can tell (no outward address here).
    EXPECT_TRUE(clients[0]->behind_nat());
    EXPECT_GE(as_probe(loop).ready_count, static_cast<int>(rows.size()));
    for (auto& c : clients) c->stop();
  });
  looper.run();
  EXPECT_TRUE(log_capture_contains("stun type: PEER_FULL_CONE"));
  EXPECT_TRUE(log_capture_contains("stun type: PEER_RESTRICTED_CONE"));
  EXPECT_TRUE(log_capture_contains("stun type: PEER_PORT_RESTRICTED_CONE"));
  EXPECT_TRUE(log_capture_contains("stun type: PEER_SYMMETIC"));
  EXPECT_TRUE(log_capture_contains("nat type: PEER_FULL_CONE behind nat:1"));
}

// A run without kind 1 or kind 3 keeps what the last run decided, still tells
// the worker, and tries again in 5 s. The retry steps are driven.
TEST(stun_client, a_run_missing_kind_1_or_3_keeps_the_class_and_still_tells_the_worker) {
  struct row {
    const char* name;
    std::vector<std::string> server_args;
    int kind1_replies;  // basic replies that reach the client in the failed run
  };
  const std::vector<row> rows = {
      {"kind 1 left out", {"--no-kind", "1"}, 0},
      {"kind 3 left out", {"--no-kind", "3"}, 1},
      {"kinds 1 and 3 left out", {"--no-kind", "1", "--no-kind", "3"}, 0},
  };
  stun_process full;
  ASSERT_TRUE(full.start({"--second-ip", "127.0.0.2"}));
  for (const row& r : rows) {
    stun_process failing;
    std::vector<std::string> args = {"--second-ip", "127.0.0.2"};
    args.insert(args.end(), r.server_args.begin(), r.server_args.end());
    ASSERT_TRUE(failing.start(args)) << r.name;
    take_log_capture();
    probe_looper looper([&](test_looper& loop) {
      probe_looper& counts = as_probe(loop);
      stun_client client(&loop);
      client.configure(full.server());
      ASSERT_TRUE(client.start());
      ASSERT_TRUE(loop.run_until([&] { return client.runs_decided() == 1; }, 3000)) << r.name;
      ASSERT_EQ(client.nat_type(), PEER_FULL_CONE);
      settle(loop);
      counts.ready_count = 0;

      client.configure(failing.server());
      client.on_timer(stun_timer_next_run);
      settle(loop);
      drive_retries(loop, client);
      ASSERT_EQ(client.runs_decided(), 2u) << r.name;
      settle(loop);
      EXPECT_EQ(client.nat_type(), PEER_FULL_CONE) << r.name;
      EXPECT_EQ(client.next_run_ms(), stun_next_after_failure_ms) << r.name;
      EXPECT_EQ(counts.ready_count, 1 + r.kind1_replies) << r.name;
      EXPECT_FALSE(client.probing()) << r.name;
    });
    looper.run();
    EXPECT_TRUE(log_capture_contains("network err, schedule next!")) << r.name;
  }
}

// What is not a reply to this run's probes changes nothing: wrong type, ids,
// framing, short bodies, unknown kinds, replies after the decision. A
// duplicate of a good reply decides nothing new.
TEST(stun_client, ignores_replies_that_are_not_answers_to_its_probes) {
  take_log_capture();
  probe_looper looper([&](test_looper& loop) {
    probe_looper& counts = as_probe(loop);
    scripted_server server(&loop);
    ASSERT_TRUE(server.open());
    stun_client client(&loop);
    client.configure(server.server());
    ASSERT_TRUE(client.start());
    ASSERT_TRUE(loop.run_until([&] { return server.probes.size() >= 2; }, 2000));
    for (const probe_seen& p : server.probes) EXPECT_EQ(p.kind, p.at_second ? 2 : 0);
    run_ids ids = latest_ids(server);
    uint16_t to = client.local_port();
    uint32_t other_ip = ip_aton("192.0.2.9");
    std::string kind6 = ids.reply(6);
    std::string long_body = kind6 + "xyz";
    struct bad {
      const char* name;
      std::string bytes;
      scripted_server::source from;
    };
    const std::vector<bad> bads = {
        {"wrong type", stun_bytes(6, 0, 0, ids.a, ids.a_transaction, msg_tracker_logout),
         scripted_server::from_first},
        {"unknown type", stun_bytes(5, 0, 0, ids.a, ids.a_transaction, 99),
         scripted_server::from_first},
        {"wrong probe id", stun_bytes(6, 0, 0, ids.a + 1, ids.a_transaction),
         scripted_server::from_first},
        {"wrong transaction", stun_bytes(5, 0, 0, ids.a, ids.a_transaction + 1),
         scripted_server::from_first},
        {"kind 1 with probe B's ids", stun_bytes(1, other_ip, 999, ids.b, ids.b_transaction),
         scripted_server::from_first},
        {"kind 3 with probe A's ids", stun_bytes(3, other_ip, 998, ids.a, ids.a_transaction),
         scripted_server::from_second},
        {"short body", with_body_len(kind6.substr(0, 23), 10), scripted_server::from_first},
        {"body shorter than stated", kind6.substr(0, 23), scripted_server::from_first},
        {"body longer than stated", long_body, scripted_server::from_first},
        {"header only", with_body_len(kind6.substr(0, 13), 0), scripted_server::from_first},
        {"twelve bytes", kind6.substr(0, 12), scripted_server::from_first},
        {"unknown kind", ids.reply(4), scripted_server::from_first},
        {"a probe echoed", ids.reply(0), scripted_server::from_first},
        {"from another address, wrong ids", stun_bytes(6, 0, 0, 9, 9),
         scripted_server::from_stranger},
        {"oversized", std::string(1452, '\x10'), scripted_server::from_first},
    };
    for (const bad& b : bads) server.reply(b.from, b.bytes, to);
    settle(loop);
    EXPECT_EQ(client.runs_decided(), 0u);
    EXPECT_EQ(counts.ready_count, 0);

    // The good replies, each twice; with no kind 5 or 6 accepted the run
    // decides on its retries.
    uint32_t mapped = loopback;
    for (int twice = 0; twice < 2; ++twice) {
      server.reply(scripted_server::from_first, ids.reply(1, mapped, to), to);
      server.reply(scripted_server::from_second, ids.reply(3, mapped, to), to);
    }
    settle(loop);
    EXPECT_EQ(counts.ready_count, 2);
    drive_retries(loop, client);
    ASSERT_EQ(client.runs_decided(), 1u);
    EXPECT_EQ(client.nat_type(), PEER_PORT_RESTRICTED_CONE);

    // Late: after the decision nothing is read, not even a good reply.
    server.reply(scripted_server::from_first, ids.reply(1, other_ip, 1), to);
    server.reply(scripted_server::from_stranger, ids.reply(6), to);
    server.reply(scripted_server::from_first, ids.reply(5), to);
    settle(loop);
    EXPECT_EQ(client.nat_type(), PEER_PORT_RESTRICTED_CONE);
    EXPECT_EQ(client.runs_decided(), 1u);
    EXPECT_EQ(counts.ready_count, 2);
    EXPECT_EQ(client.next_run_ms(), stun_next_after_success_ms);

    // Replies with the right ids count wherever they come from: kind 6 is
    // sent from another address by design. The second and third runs decide
    // the same class; only a change is logged for the user.
    for (uint32_t run = 2; run <= 3; ++run) {
      client.on_timer(stun_timer_next_run);
      settle(loop);
      ids = latest_ids(server);
      server.reply(scripted_server::from_first, ids.reply(1, mapped, to), to);
      server.reply(scripted_server::from_second, ids.reply(3, mapped, to), to);
      server.reply(scripted_server::from_first, ids.reply(5), to);
      server.reply(scripted_server::from_stranger, ids.reply(6), to);
      settle(loop);
      EXPECT_EQ(client.runs_decided(), run) << "all four kinds decide at once";
      EXPECT_EQ(client.nat_type(), PEER_FULL_CONE);
    }
    client.stop();
  });
  looper.run();
  std::vector<std::string> lines = take_log_capture();
  std::vector<std::string> info;
  for (const std::string& line : lines) {
    if (line.find("nat type: ") != std::string::npos) info.push_back(line);
  }
  ASSERT_EQ(info.size(), 2u);
  EXPECT_NE(info[0].find("INFO"), std::string::npos) << info[0];
  EXPECT_NE(info[0].find("nat type: PEER_PORT_RESTRICTED_CONE"), std::string::npos) << info[0];
  EXPECT_NE(info[1].find("nat type: PEER_FULL_CONE"), std::string::npos) << info[1];
}

// Each run asks with ids of its own, never zero, and takes only replies that
// carry them: a reply the previous run provoked that arrives late, and a
// made-up reply with empty ids, would each give the wrong class here.
TEST(stun_client, a_late_reply_of_the_previous_run_and_a_forged_one_are_ignored) {
  probe_looper looper([&](test_looper& loop) {
    probe_looper& counts = as_probe(loop);
    scripted_server server(&loop);
    ASSERT_TRUE(server.open());
    stun_client client(&loop);
    client.configure(server.server());
    ASSERT_TRUE(client.start());
    uint16_t to = client.local_port();
    uint32_t mapped = loopback;
    uint32_t elsewhere = ip_aton("192.0.2.9");

    ASSERT_TRUE(loop.run_until([&] { return server.probes.size() >= 2; }, 2000));
    run_ids first = latest_ids(server);
    server.reply(scripted_server::from_first, first.reply(1, mapped, to), to);
    server.reply(scripted_server::from_second, first.reply(3, mapped, to), to);
    settle(loop);
    drive_retries(loop, client);
    ASSERT_EQ(client.nat_type(), PEER_PORT_RESTRICTED_CONE);

    size_t before = server.probes.size();
    client.on_timer(stun_timer_next_run);
    ASSERT_TRUE(loop.run_until([&] { return server.probes.size() >= before + 2; }, 2000));
    run_ids second = latest_ids(server);
    for (uint64_t id : {second.a, second.b}) {
      EXPECT_NE(id, 0u);
      EXPECT_NE(id, first.a);
      EXPECT_NE(id, first.b);
    }
    EXPECT_NE(second.a, second.b);
    EXPECT_NE(second.a_transaction, 0u);
    EXPECT_NE(second.b_transaction, 0u);
    EXPECT_NE(second.a_transaction, first.a_transaction);

    int ready = counts.ready_count;
    run_ids forged;  // all zero
    for (const run_ids* stale : {&first, &forged}) {
      server.reply(scripted_server::from_first, stale->reply(1, elsewhere, 4000), to);
      server.reply(scripted_server::from_second, stale->reply(3, elsewhere, 4001), to);
      server.reply(scripted_server::from_first, stale->reply(5), to);
      server.reply(scripted_server::from_stranger, stale->reply(6), to);
    }
    settle(loop);
    EXPECT_EQ(client.runs_decided(), 1u);
    EXPECT_EQ(counts.ready_count, ready);
    EXPECT_EQ(client.observed_ip(), mapped);

    // This run's own answers still decide it.
    server.reply(scripted_server::from_first, second.reply(1, mapped, to), to);
    server.reply(scripted_server::from_second, second.reply(3, mapped, to), to);
    server.reply(scripted_server::from_first, second.reply(5), to);
    settle(loop);
    drive_retries(loop, client);
    EXPECT_EQ(client.runs_decided(), 2u);
    EXPECT_EQ(client.nat_type(), PEER_RESTRICTED_CONE);
    client.stop();
  });
  looper.run();
}

// A server that never answers: every run fails after its four tries, the
// class stays, the next run comes 5 s later, and nothing piles up.
TEST(stun_client, a_silent_server_fails_every_run_and_nothing_grows) {
  probe_looper looper([&](test_looper& loop) {
    probe_looper& counts = as_probe(loop);
    scripted_server server(&loop);
    ASSERT_TRUE(server.open());
    stun_client client(&loop);
    client.configure(server.server());
    ASSERT_TRUE(client.start());
    uint16_t to = client.local_port();
    // The first run is answered: port-restricted.
    ASSERT_TRUE(loop.run_until([&] { return server.probes.size() >= 2; }, 2000));
    run_ids ids = latest_ids(server);
    server.reply(scripted_server::from_first, ids.reply(1, loopback, to), to);
    server.reply(scripted_server::from_second, ids.reply(3, loopback, to), to);
    settle(loop);
    drive_retries(loop, client);
    ASSERT_EQ(client.nat_type(), PEER_PORT_RESTRICTED_CONE);

    // One silent run in real time.
    take_log_capture();
    counts.ready_count = 0;
    uint32_t sent_before = client.probes_sent();
    int64_t began = now_ms();
    client.on_timer(stun_timer_next_run);
    ASSERT_TRUE(loop.run_until([&] { return client.runs_decided() == 2; }, 4000));
    int64_t took = now_ms() - began;
    EXPECT_GE(took, 4 * stun_retry_ms - 100);
    EXPECT_LT(took, 4 * stun_retry_ms + 1000);
    EXPECT_EQ(client.probes_sent() - sent_before, 8u) << "each probe four times";
    EXPECT_EQ(client.nat_type(), PEER_PORT_RESTRICTED_CONE);
    EXPECT_EQ(client.next_run_ms(), stun_next_after_failure_ms);
    EXPECT_TRUE(client.has_timer(stun_timer_next_run));
    EXPECT_FALSE(client.has_timer(stun_timer_retry));
    settle(loop);
    EXPECT_EQ(counts.ready_count, 1);
    EXPECT_TRUE(log_capture_contains("network err, schedule next!"));

    // Many more, driven: the same descriptors and loop handles throughout.
    settle(loop);
    int fds = open_descriptors();
    int handles = loop_handles(loop.get_loop());
    const int runs = 200;
    for (int i = 0; i < runs; ++i) {
      client.on_timer(stun_timer_next_run);
      for (int step = 0; step <= stun_retries; ++step) client.on_timer(stun_timer_retry);
      if (i % 20 == 0) settle(loop, 5);
    }
    settle(loop);
    EXPECT_EQ(client.runs_decided(), 2u + runs);
    EXPECT_EQ(client.nat_type(), PEER_PORT_RESTRICTED_CONE);
    EXPECT_EQ(client.next_run_ms(), stun_next_after_failure_ms);
    EXPECT_EQ(counts.ready_count, 1 + runs);
    EXPECT_EQ(open_descriptors(), fds);
    EXPECT_EQ(loop_handles(loop.get_loop()), handles);
    client.stop();
  });
  looper.run();
}

// A name that does not resolve: nothing is sent; the time-out 5 s after the
// lookup began schedules the next run 5 s later, so one lookup about every
// ten seconds. Timers are driven. A name that resolves is probed.
TEST(stun_client, a_name_is_looked_up_before_each_run_and_a_bad_one_sends_nothing) {
  take_log_capture();
  run_on_loop([&](test_looper& loop) {
    stun_client client(&loop);
    client.configure("no-such-probe-server.invalid");
    ASSERT_TRUE(client.start());
    EXPECT_EQ(client.lookups_started(), 1u);
    EXPECT_TRUE(client.has_timer(stun_timer_lookup));
    for (uint32_t lookup = 1; lookup <= 3; ++lookup) {
      // The failure normally comes at once here; a resolver that hangs is
      // ended by the time-out, as in the program.
      if (!loop.run_until([&] { return !client.resolving(); }, 3000)) {
        client.on_timer(stun_timer_lookup);
      } else {
        EXPECT_EQ(client.next_run_ms(), stun_next_after_failure_ms);
        ASSERT_TRUE(client.has_timer(stun_timer_lookup)) << "an answer leaves the time-out armed";
        client.on_timer(stun_timer_lookup);
      }
      EXPECT_FALSE(client.has_timer(stun_timer_lookup));
      EXPECT_TRUE(client.has_timer(stun_timer_next_run));
      EXPECT_EQ(client.next_run_ms(), stun_next_after_failure_ms);
      EXPECT_EQ(client.lookups_started(), lookup);
      client.on_timer(stun_timer_next_run);
      EXPECT_EQ(client.lookups_started(), lookup + 1);
    }
    EXPECT_EQ(client.probes_sent(), 0u);
    EXPECT_EQ(client.runs_decided(), 0u);
    EXPECT_EQ(client.nat_type(), PEER_SYMMETIC);
    client.stop();
    EXPECT_FALSE(client.resolving());

    // Digits and dots that are no address would send to 0.0.0.0, this
    // machine: a failed lookup instead, without a lookup.
    stun_client odd(&loop);
    odd.configure("1.2.3");
    ASSERT_TRUE(odd.start());
    EXPECT_EQ(odd.lookups_started(), 0u);
    EXPECT_EQ(odd.probes_sent(), 0u);
    EXPECT_EQ(odd.next_run_ms(), stun_next_after_failure_ms);
    odd.stop();
  });

  stun_process server;
  ASSERT_TRUE(server.start({"--second-ip", "127.0.0.2"}));
  run_on_loop([&](test_looper& loop) {
    stun_client client(&loop);
    client.configure(server.server("localhost"));
    ASSERT_TRUE(client.start());
    ASSERT_TRUE(loop.run_until([&] { return client.runs_decided() == 1; }, 5000));
    EXPECT_EQ(client.nat_type(), PEER_FULL_CONE);
    EXPECT_TRUE(client.has_timer(stun_timer_lookup)) << "a name is looked up again in 10 s";
    client.on_timer(stun_timer_lookup);
    EXPECT_EQ(client.next_run_ms(), stun_next_after_failure_ms);
    client.stop();
  });
  EXPECT_TRUE(log_capture_contains("dns ok:127.0.0.1"));
}

// ---------------------------------------------------------------------------
// The worker: behind-NAT flag and msg_nat_ready, in a namespace of the test's
// own whose outward address is 10.77.0.2 (a default route over loopback).

namespace {

class nat_worker : public closure_worker {
 public:
  void on_event(_looper_msg* msg) override {
    if (msg->type == msg_nat_ready) {
      readies.push_back(stun() != nullptr && stun()->behind_nat());
    }
    closure_worker::on_event(msg);
  }
  std::vector<bool> readies;  // behind-NAT flag seen with each msg_nat_ready
};

}  // namespace

TEST(stun_worker, maps_only_on_the_first_result_behind_a_nat) {
  nat_worker worker;
  stun_process server;
  std::promise<std::string> ready_promise;
  std::thread loop_thread([&] {
    // Only this thread enters the new namespace; what it starts inherits it.
    std::string problem;
    if (unshare(CLONE_NEWNET) != 0) {
      problem = std::string("unshare: ") + strerror(errno);
    } else if (system("ip link set lo up && ip addr add 10.77.0.2/32 dev lo && "
                      "ip route add default dev lo") != 0) {
      problem = "ip set-up failed";
    } else if (local_ip() != ip_aton("10.77.0.2")) {
      problem = "outward address is not 10.77.0.2";
    } else if (!server.start({"--second-ip", "127.0.0.2"})) {
      problem = "vrm-stun did not start";
    }
    ready_promise.set_value(problem);
    if (!problem.empty()) return;
    worker.set_control_port(0);
    worker.set_stun_host(server.server("10.77.0.2"));
    worker.run();
  });
  std::string problem = ready_promise.get_future().get();
  if (!problem.empty()) {
    loop_thread.join();
    FAIL() << problem;
  }
  // Ends the worker's loop however the test body ends.
  struct loop_stopper {
    nat_worker& worker;
    std::thread& thread;
    ~loop_stopper() {
      if (!thread.joinable()) return;
      worker.post(msg_need_exit);
      thread.join();
    }
  } stopper{worker, loop_thread};
  auto on_loop = [&](const std::function<void()>& fn) { worker.on_loop(fn); };
  auto wait_decided = [&](uint32_t runs) {
    int64_t deadline = now_ms() + 5000;
    for (;;) {
      bool done = false;
      on_loop([&] { done = worker.stun()->runs_decided() >= runs; });
      if (done || now_ms() > deadline) return done;
      sleep_us(20000);
    }
  };
  auto rerun_against = [&](const std::string& server_text) {
    on_loop([&] {
      worker.stun()->configure(server_text);
      worker.stun()->on_timer(stun_timer_next_run);
    });
  };
  int64_t deadline = now_ms() + 5000;
  while (worker.state() != looper_running && now_ms() < deadline) sleep_us(1000);

  // The server on the agent's own outward address: no NAT, no mapping.
  ASSERT_TRUE(wait_decided(1));
  sleep_us(50000);
  std::vector<bool> seen;
  bool requested = true;
  bool behind = true;
  on_loop([&] {
    seen = worker.readies;
    requested = worker.port_mapping_requested();
    behind = worker.stun()->behind_nat();
  });
  EXPECT_FALSE(behind);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), false);
  EXPECT_FALSE(requested);
  size_t before = seen.size();

  // Through another address the mapped one differs: behind a NAT, mapped.
  rerun_against(server.server("127.0.0.1"));
  ASSERT_TRUE(wait_decided(2));
  sleep_us(50000);
  on_loop([&] {
    seen = worker.readies;
    requested = worker.port_mapping_requested();
    behind = worker.stun()->behind_nat();
  });
  EXPECT_TRUE(behind);
  ASSERT_GT(seen.size(), before);
  EXPECT_EQ(seen.back(), true);
  EXPECT_TRUE(requested);
  before = seen.size();

  // Back on the outward address: the message still comes, nothing more.
  rerun_against(server.server("10.77.0.2"));
  ASSERT_TRUE(wait_decided(3));
  sleep_us(50000);
  on_loop([&] {
    seen = worker.readies;
    requested = worker.port_mapping_requested();
  });
  ASSERT_GT(seen.size(), before);
  EXPECT_EQ(seen.back(), false);
  EXPECT_TRUE(requested);
  uint8_t type = 0;
  on_loop([&] { type = worker.get_nat_type(); });
  EXPECT_EQ(type, PEER_FULL_CONE);

  worker.post(msg_need_exit);
  loop_thread.join();
  EXPECT_EQ(worker.stun(), nullptr) << "the worker destroys the probe client when it stops";
}

// ---------------------------------------------------------------------------
// Programs: the lab server itself, and the agent next to the lab tracker.

TEST(lab_stun_server, help_listening_line_bad_datagrams_and_sigterm) {
  child_process help;
  ASSERT_TRUE(help.start({bin_path("vrm-stun"), "--help"}));
  ASSERT_TRUE(help.wait_exit(10000));
  EXPECT_EQ(help.exit_code(), 0);
  EXPECT_NE(help.out().find("--no-kind"), std::string::npos);
  EXPECT_NE(help.out().find("--mapped-port-shift"), std::string::npos);
  EXPECT_NE(help.out().find("--second-ip"), std::string::npos);

  const std::vector<std::vector<std::string>> refused = {
      {"--no-kind", "2"}, {"--port", "65535"}, {"--second-ip", "nowhere"}, {"--bogus"}, {"extra"}};
  for (const auto& args : refused) {
    child_process p;
    std::vector<std::string> argv = {bin_path("vrm-stun")};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_TRUE(p.start(argv));
    ASSERT_TRUE(p.wait_exit(10000));
    EXPECT_EQ(p.exit_code(), 2) << args[0];
  }

  stun_process server;
  ASSERT_TRUE(server.start({"--second-ip", "127.0.0.2"}));
  EXPECT_NE(server.proc.out().find("listening on " + std::to_string(server.port) + " " +
                                   std::to_string(server.port + 1)),
            std::string::npos);
  run_on_loop([&](test_looper& loop) {
    udp_evsocket sock(&loop);
    ASSERT_TRUE(sock.open("127.0.0.1", 0, false));
    auto send = [&](const std::string& bytes, uint16_t port) {
      udp_packet* p = new udp_packet;
      memcpy(p->data, bytes.data(), bytes.size());
      p->len = static_cast<int>(bytes.size());
      if (sock.send(p, loopback, port, nullptr) != 0) delete p;
    };
    send("garbage", server.port);
    send(stun_bytes(2, 0, 0), server.port);                             // kind 2 belongs at P + 1
    send(stun_bytes(0, 0, 0), static_cast<uint16_t>(server.port + 1));  // kind 0 at P
    send(stun_bytes(0, 0, 0).substr(0, 20), server.port);               // cut
    send(stun_bytes(0, 0, 0, 0, 0, msg_tracker_logout), server.port);
    loop.run_for(50);
    sock.close();
  });
  EXPECT_TRUE(server.proc.wait_output("drop kind:0 at second port", 5000)) << server.proc.out();
  std::string out = server.proc.out();
  EXPECT_NE(out.find("drop kind:2 at first port"), std::string::npos);
  size_t malformed = 0;
  for (size_t at = out.find("drop malformed"); at != std::string::npos;
       at = out.find("drop malformed", at + 1)) {
    ++malformed;
  }
  EXPECT_EQ(malformed, 3u);
  EXPECT_EQ(out.find("answered"), std::string::npos);

  child_process busy;
  ASSERT_TRUE(busy.start({bin_path("vrm-stun"), "--port", std::to_string(server.port)}));
  ASSERT_TRUE(busy.wait_exit(10000));
  EXPECT_EQ(busy.exit_code(), 1);
  EXPECT_NE(busy.out().find("probe ports in use:"), std::string::npos) << busy.out();

  server.proc.send_signal(SIGTERM);
  ASSERT_TRUE(server.proc.wait_exit(10000));
  EXPECT_EQ(server.proc.exit_code(), 0);
  EXPECT_NE(server.proc.out().find("probe server stopped"), std::string::npos);
}

// The agent started with -s 127.0.0.1 next to the lab tracker: the lab
// server on the default ports classifies it within 3 s, and its login and
// heartbeat carry the class.
TEST(stun_agent, logins_and_heartbeats_carry_the_classified_type) {
  stun_process server;
  ASSERT_TRUE(server.start({"--second-ip", "127.0.0.2"}, false)) << server.proc.err();
  ASSERT_EQ(server.port, default_stun_port);
  lab_network net;
  ASSERT_TRUE(net.make_media(600000));
  ASSERT_TRUE(net.start_tracker());
  int64_t began = now_ms();
  ASSERT_TRUE(net.start_agent({"-s", "127.0.0.1"}));
  ASSERT_TRUE(net.agent->wait_output("nat type: PEER_FULL_CONE", 3000)) << net.agent->out();
  EXPECT_LT(now_ms() - began, 3000);
  ASSERT_EQ(net.start_download(true).status, 200);
  ASSERT_TRUE(net.tracker.wait_output("login sid:", 5000)) << net.tracker.out();
  std::string out = net.tracker.out();
  size_t login = out.find("login sid:");
  std::string login_line = out.substr(login, out.find('\n', login) - login);
  EXPECT_NE(login_line.find(" nat:10 "), std::string::npos) << login_line;
  EXPECT_LT(now_ms() - began, 3000 + 2000);
  // The lab tracker's gap is 5 s.
  ASSERT_TRUE(net.tracker.wait_output("heartbeat sid:", 8000)) << net.tracker.out();
  out = net.tracker.out();
  size_t hb = out.find("heartbeat sid:");
  std::string hb_line = out.substr(hb, out.find('\n', hb) - hb);
  EXPECT_NE(hb_line.find(" nat:10"), std::string::npos) << hb_line;
  net.stop_agent();
  EXPECT_EQ(net.agent->exit_code(), 0);
}
