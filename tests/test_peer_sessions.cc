// Peer sessions as the agent's worker dispatches them: a worker in process
// serves or fetches one file, and scripted remotes on loopback sockets speak
// the peer messages to it. All remotes share one address (127.0.0.1), each
// on a port of its own, as agents behind one NAT do.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/platform.h"
#include "daderarav/fileblock.h"
#include "daderarav/fileworker.h"
#include "protocol/vrmpacket.h"
#include "tests/support_lab.h"
#include "tests/support_process.h"
#include "tests/support_worker.h"

namespace {

const uint32_t loopback = htonl(INADDR_LOOPBACK);
const int64_t file_bytes = 4 * int64_t(block_size) + 777;

std::unique_ptr<vrm_packet> readable(const char* bytes, int len) {
  std::unique_ptr<vrm_packet> p(new vrm_packet);
  memcpy(p->data, bytes, static_cast<size_t>(len));
  if (!p->begin_read(len)) return nullptr;
  return p;
}

// Another agent, scripted: one UDP socket on 127.0.0.1 and its tracker id.
struct remote {
  explicit remote(uint64_t tracker_id) : sid(tracker_id) {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = loopback;
    socklen_t n = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  ~remote() { close(fd); }
  void send(const vrm_packet& p, uint16_t to) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = loopback;
    a.sin_port = htons(to);
    sendto(fd, p.data, static_cast<size_t>(p.len), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // Every framed datagram that arrives within ms.
  std::vector<std::unique_ptr<vrm_packet>> take(int ms) const {
    std::vector<std::unique_ptr<vrm_packet>> got;
    int64_t deadline = now_ms() + ms;
    for (int64_t left = ms; left >= 0; left = deadline - now_ms()) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buf[2048];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      std::unique_ptr<vrm_packet> packet = readable(buf, static_cast<int>(n));
      if (packet) got.push_back(std::move(packet));
    }
    return got;
  }

  int fd = -1;
  uint16_t port = 0;
  uint64_t sid;
};

// The agent's worker with one task for a file of five blocks: a seed that
// holds it, or a downloader with no files that learns the size and its
// sources from a tracker reply the test hands it.
struct agent_bench {
  explicit agent_bench(bool seed) {
    data.resize(static_cast<size_t>(file_bytes));
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 9));
    write_file(dir.file("media.bin"), data);
    id = sha1_of_file(dir.file("media.bin"));
    for (int i = 0; i < 20; ++i) file_id[i] = static_cast<uint8_t>(std::stoi(id.substr(2 * i, 2), nullptr, 16));
    if (seed) write_complete_pair(data, id, dir.file("s.bin"), dir.file("s.mask"));
    worker.set_control_port(0);
    worker.set_reference_time(static_cast<int64_t>(time(nullptr)) * 1000);
    worker.set_tracker("127.0.0.1:1", "http://127.0.0.1:1/rt/vrmroute");
    loop = std::thread([this] { worker.run(); });
    while (worker.state() != looper_running) sleep_us(1000);
    worker.on_loop([&] {
      worker.start_task(link_for(dir.file("media.bin")), dir.file("s.bin"), dir.file("s.mask"), !seed);
      udp_port = worker.peer_port();
      control = static_cast<uint16_t>(worker.control_port_number());
    });
  }
  ~agent_bench() {
    worker.post(msg_need_exit);
    loop.join();
  }
  // The tracker's answer to the login: the size and these peers (flat, so
  // the agent connects to them directly).
  void list_peers(const std::vector<const remote*>& peers) {
    vrm_packet out;
    out.reset(msg_tracker_login_rsp, 1);
    out.put_u64(static_cast<uint64_t>(file_bytes));
    for (const remote* r : peers) {
      peer_record rec;
      rec.ip = loopback;
      rec.port = r->port;
      rec.nat_type = PEER_FULL_CONE;
      rec.write(&out);
    }
    std::unique_ptr<vrm_packet> in = readable(out.data, out.len);
    ASSERT_TRUE(in);
    // The files are missing: the task waits for the size once it found
    // that (or runs, told before).
    task_state st = task_stopped;
    for (int64_t end = now_ms() + 5000;
         st != task_wait_info && st != task_running && now_ms() < end; sleep_us(10000)) {
      worker.on_loop([&] { st = worker.find_task(file_id)->state(); });
    }
    ASSERT_TRUE(st == task_wait_info || st == task_running) << st;
    worker.on_loop([&] { worker.find_task(file_id)->deal_file_and_peer_info(in.get(), true); });
  }
  // Live sources at r's port in the task's "peer" reply.
  int sessions_listed(const remote& r) {
    std::string body = control_get(control, "peer", "fileid=" + id).body;
    body = body.substr(0, body.find("\"freepeers\""));
    std::string addr = "\"127.0.0.1:" + std::to_string(r.port) + "\"";
    int n = 0;
    for (size_t at = body.find(addr); at != std::string::npos; at = body.find(addr, at + 1)) ++n;
    return n;
  }

  temp_dir dir;
  std::string data, id;
  uint8_t file_id[20];
  closure_worker worker;
  std::thread loop;
  uint16_t udp_port = 0, control = 0;
};

void send_connect(const remote& r, const agent_bench& a, uint64_t connect_id) {
  vrm_packet p;
  build_peer_connect(&p, r.sid, a.file_id, connect_id, false, 0);
  r.send(p, a.udp_port);
}

// A map that claims every block, in a connect reply or a map piece.
void send_whole_map(const remote& r, const agent_bench& a, uint8_t type, uint64_t connect_id) {
  uint8_t map[1] = {0xff};
  vrm_packet p;
  if (type == msg_peer_connect_rsp) {
    build_peer_connect_rsp(&p, r.sid, connect_id, map, 1);
  } else {
    build_have_map(&p, r.sid, 0, map, 1);
  }
  r.send(p, a.udp_port);
}

// The first datagram of `type` that reaches r within ms (null: none).
std::unique_ptr<vrm_packet> await(const remote& r, uint8_t type, int ms) {
  int64_t deadline = now_ms() + ms;
  while (now_ms() < deadline) {
    for (auto& p : r.take(100)) {
      if (p->type() == type) return std::move(p);
    }
  }
  return nullptr;
}

}  // namespace

// Two agents behind one address download from the agent at once, one
// connecting while the other is served: each keeps its own session, both
// get chunks throughout, and each only of the block it asked for.
TEST(peer_sessions, two_agents_behind_one_address_are_served_side_by_side) {
  agent_bench seed(true);
  remote r1(0x1111), r2(0x2222);
  send_connect(r1, seed, 41);
  ASSERT_TRUE(await(r1, msg_peer_connect_rsp, 3000));
  send_connect(r2, seed, 42);
  ASSERT_TRUE(await(r2, msg_peer_connect_rsp, 3000));
  EXPECT_EQ(seed.sessions_listed(r1), 1);
  EXPECT_EQ(seed.sessions_listed(r2), 1);

  uint8_t all_missing[chunk_map_size] = {};
  vrm_packet ask1, ask2;
  build_block_req(&ask1, r1.sid, 1, all_missing);
  build_block_req(&ask2, r2.sid, 2, all_missing);
  // Four rounds of half a second: both are asked for and get chunks in each.
  for (int round = 0; round < 4; ++round) {
    int chunks[2] = {0, 0};
    int64_t end = now_ms() + 500;
    while (now_ms() < end) {
      r1.send(ask1, seed.udp_port);
      r2.send(ask2, seed.udp_port);
      for (int k = 0; k < 2; ++k) {
        for (auto& p : (k == 0 ? r1 : r2).take(50)) {
          block_data_msg m;
          if (p->type() != msg_block_data || !parse_block_data(p.get(), &m)) continue;
          EXPECT_EQ(m.block, k == 0 ? 1u : 2u) << "a chunk for the other agent";
          ++chunks[k];
        }
      }
    }
    EXPECT_GT(chunks[0], 0) << "round " << round << ": the first agent went silent";
    EXPECT_GT(chunks[1], 0) << "round " << round << ": the second agent went silent";
  }
}

// A downloader listed two seeds at one address asks both for blocks, and
// not for the same ones.
TEST(peer_sessions, two_seeds_behind_one_address_are_both_used) {
  agent_bench agent(false);
  remote s1(0x3333), s2(0x4444);
  agent.list_peers({&s1, &s2});
  uint32_t asked[2];
  int k = 0;
  for (const remote* s : {&s1, &s2}) {
    std::unique_ptr<vrm_packet> req = await(*s, msg_peer_connect, 5000);
    ASSERT_TRUE(req) << "seed " << k + 1 << " was not asked to connect";
    connect_msg c;
    ASSERT_TRUE(parse_connect(req.get(), &c));
    send_whole_map(*s, agent, msg_peer_connect_rsp, c.connect_id);
    std::unique_ptr<vrm_packet> ask = await(*s, msg_block_req, 3000);
    ASSERT_TRUE(ask) << "seed " << k + 1 << " was not asked for a block";
    block_req_msg m;
    ASSERT_TRUE(parse_block_req(ask.get(), &m));
    asked[k++] = m.block;
  }
  EXPECT_NE(asked[0], asked[1]);
}

// The agent and a listed remote connect to each other at once. The
// remote's request meets the agent's own attempt in one session, also when
// it comes from another port than the listed one (its NAT gave it another):
// one session, and the agent's block requests go where the remote spoke from.
TEST(peer_sessions, agents_connecting_at_once_meet_in_one_session) {
  for (bool other_port : {false, true}) {
    SCOPED_TRACE(other_port ? "from another port" : "from the listed port");
    agent_bench agent(false);
    remote listed(0x5555);
    remote moved(0x5555);  // the same agent, its datagrams from another port
    const remote& speaker = other_port ? moved : listed;
    agent.list_peers({&listed});
    ASSERT_TRUE(await(listed, msg_peer_connect, 5000)) << "the agent did not connect";
    send_connect(speaker, agent, 77);
    std::unique_ptr<vrm_packet> rsp = await(speaker, msg_peer_connect_rsp, 3000);
    ASSERT_TRUE(rsp);
    uint64_t connect_id = 0;
    ASSERT_TRUE(parse_connect_rsp_id(rsp.get(), &connect_id));
    EXPECT_EQ(connect_id, 77u);
    EXPECT_EQ(agent.sessions_listed(listed), 1);
    EXPECT_EQ(agent.sessions_listed(moved), 0);
    send_whole_map(speaker, agent, msg_have_map, 0);
    EXPECT_TRUE(await(speaker, msg_block_req, 3000));

    // Connected now: another agent at the address gets a session of its
    // own, and the agent's requests still go to the one it met.
    remote other(0x6666);
    send_connect(other, agent, 78);
    EXPECT_TRUE(await(other, msg_peer_connect_rsp, 3000));
    EXPECT_EQ(agent.sessions_listed(other), 1);
    speaker.take(100);
    EXPECT_TRUE(await(speaker, msg_block_req, 3000));
  }
}

// A remote behind a NAT that gives each destination a port of its own
// connected in from one port and is then listed under another. The agent
// tries the listed port; the answer shows the remote it already serves,
// and the attempt ends there: no second session, no further connects.
TEST(peer_sessions, a_remote_served_already_is_not_connected_again_under_its_listed_port) {
  agent_bench agent(false);
  remote listed(0x7777);
  remote moved(0x7777);
  agent.list_peers({});
  send_connect(moved, agent, 91);
  ASSERT_TRUE(await(moved, msg_peer_connect_rsp, 3000));
  agent.list_peers({&listed});
  int tried = 0;
  int64_t end = now_ms() + 3000;
  while (now_ms() < end) {
    for (auto& p : listed.take(100)) {
      connect_msg c;
      if (p->type() == msg_peer_connect && parse_connect(p.get(), &c)) {
        send_whole_map(listed, agent, msg_peer_connect_rsp, c.connect_id);
        ++tried;
      }
    }
  }
  EXPECT_GE(tried, 1);
  int later = 0;
  for (auto& p : listed.take(1500)) later += p->type() == msg_peer_connect ? 1 : 0;
  EXPECT_EQ(later, 0);
  EXPECT_EQ(agent.sessions_listed(listed), 0);
  EXPECT_EQ(agent.sessions_listed(moved), 1);
  send_whole_map(moved, agent, msg_have_map, 0);
  EXPECT_TRUE(await(moved, msg_block_req, 3000)) << "the session it has goes on";
}
