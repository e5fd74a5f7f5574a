// Agents sharing a file with each other over UDP, each on its own host of a
// bed of network namespaces, with the tracker and the probe server in the
// bed's "internet". The tests read what a front-end would: states, the
// "peer" and "speed" replies, the stored files and the agents' log lines.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/platform.h"
#include "daderarav/fileworker.h"
#include "protocol/blockformat.h"
#include "protocol/vrmpacket.h"
#include "tests/support_lab.h"
#include "tests/support_swarm.h"

namespace {

// Peer entries of a "peer" reply: (addr, ptype, dbytes, ubytes) per entry.
struct peer_entry {
  std::string addr;
  int64_t ptype, dbytes, ubytes;
};
std::vector<peer_entry> peers_of(const std::string& json) {
  std::vector<peer_entry> list;
  size_t end = json.find("\"freepeers\"");
  for (size_t at = json.find("{\"addr\":\""); at != std::string::npos && at < end;
       at = json.find("{\"addr\":\"", at + 1)) {
    size_t close = json.find('}', at);
    std::string obj = json.substr(at, close - at + 1);
    size_t a = obj.find(":\"") + 2;
    list.push_back(peer_entry{obj.substr(a, obj.find('"', a) - a), json_number(obj, "ptype"),
                              json_number(obj, "dbytes"), json_number(obj, "ubytes")});
  }
  return list;
}

// A seed holding the whole file and `downloaders` agents that have none of
// it, all known to one tracker; no HTTP source anywhere.
struct swarm_fixture {
  bool up(int downloaders, int64_t size, const std::vector<std::string>& tracker_extra = {}) {
    if (!bed.up() || !media.make(dir.file("media.bin"), size)) return false;
    if (!bed.start_tracker(media, tracker_extra)) return false;
    for (int i = 1; i <= downloaders + 1; ++i) {
      if (!bed.add_agent(i)) return false;
    }
    if (!bed.agent(1).seed_files(media) || !bed.agent(1).start()) return false;
    if (bed.agent(1).start_task(media, false).status != 200) return false;
    return true;
  }
  bool start_downloader(int i, const std::vector<std::string>& extra = {}) {
    return bed.agent(i).start(extra) && bed.agent(i).wait_classified() &&
           bed.agent(i).start_task(media, true).status == 200;
  }
  // Agent i holds at least `bytes` of the file.
  bool wait_holding(int i, int64_t bytes, int timeout_ms) {
    int64_t deadline = now_ms() + timeout_ms;
    while (now_ms() < deadline) {
      int64_t held = 0;
      if (bed.agent(i).state(media, &held) >= 0 && held >= bytes) return true;
      sleep_us(100000);
    }
    return false;
  }
  std::string why() {
    std::string text = bed.bed.error();
    for (auto& a : bed.agents) {
      if (a) text += "\n--- " + a->host + ":\n" + a->proc().out().substr(0, 20000);
    }
    return text;
  }

  temp_dir dir;
  swarm_bed bed{dir.path()};
  media_file media;
};

// What the agents' "peer" replies showed while the download ran, per agent
// and peer address: the largest byte counts seen (a session idle after the
// end leaves the list), and the seed's largest "speed" upload figure.
struct swarm_watch {
  std::map<int, std::map<std::string, peer_entry>> seen;
  int64_t seed_upspeed = 0;

  void sample(swarm_fixture& f, const std::vector<int>& agents) {
    int64_t up = json_number(f.bed.agent(1).ctl("speed").body, "upspeed");
    if (up > seed_upspeed) seed_upspeed = up;
    for (int i : agents) {
      for (const peer_entry& e : peers_of(f.bed.agent(i).ctl("peer", "fileid=" + f.media.id).body)) {
        peer_entry& kept = seen[i][e.addr];
        kept.addr = e.addr;
        kept.ptype = e.ptype;
        if (e.dbytes > kept.dbytes) kept.dbytes = e.dbytes;
        if (e.ubytes > kept.ubytes) kept.ubytes = e.ubytes;
      }
    }
  }
};

// Every downloader in `hosts` reaches finished; with a watch, the agents'
// replies are sampled meanwhile.
bool wait_all_finished(swarm_fixture& f, const std::vector<int>& hosts, int timeout_ms,
                       swarm_watch* watch = nullptr, const std::vector<int>& watched = {}) {
  int64_t deadline = now_ms() + timeout_ms;
  while (now_ms() < deadline) {
    if (watch != nullptr) watch->sample(f, watched);
    bool all = true;
    for (int i : hosts) all = all && f.bed.agent(i).state(f.media) == public_finished;
    if (all) return true;
    sleep_us(200000);
  }
  return false;
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

// One seed started with dl=0 and three downloaders: all three finish with
// the right file, the "peer" replies list the others as UDP peers with
// their NAT class and the bytes that went each way, the seed's upload meter
// counts, and the downloaders serve each other too.
TEST(swarm, three_downloaders_finish_from_one_seed_and_each_other) {
  swarm_fixture f;
  ASSERT_TRUE(f.up(3, 2 * 1024 * 1024 + 12345)) << f.why();
  // Downloaders take the lowest blocks first; one that started earlier holds
  // blocks the later ones still want.
  ASSERT_TRUE(f.start_downloader(2)) << f.why();
  ASSERT_TRUE(f.wait_holding(2, f.media.size / 3, 30000)) << f.why();
  ASSERT_TRUE(f.start_downloader(3)) << f.why();
  ASSERT_TRUE(f.start_downloader(4)) << f.why();
  swarm_watch watch;
  ASSERT_TRUE(wait_all_finished(f, {2, 3, 4}, 60000, &watch, {1, 2, 3, 4})) << f.why();
  watch.sample(f, {1, 2, 3, 4});
  for (int i = 2; i <= 4; ++i) EXPECT_TRUE(f.bed.agent(i).store_is(f.media)) << i;
  EXPECT_GT(watch.seed_upspeed, 0) << "the seed's \"speed\" upload figure";

  const std::map<std::string, peer_entry>& seed_view = watch.seen[1];
  int64_t seed_up = 0;
  for (const auto& kv : seed_view) {
    const peer_entry& e = kv.second;
    EXPECT_EQ(e.ptype, 10) << e.addr;  // flat hosts: full cone, no NAT
    EXPECT_EQ(e.dbytes, 0) << e.addr;
    seed_up += e.ubytes;
  }
  EXPECT_EQ(seed_view.size(), 3u) << "the seed served all three";
  EXPECT_GT(seed_up, 0);
  int64_t mutual = 0;
  for (int i = 2; i <= 4; ++i) {
    for (const auto& kv : watch.seen[i]) {
      if (kv.first.rfind(swarm_bed::host_ip(1) + ":", 0) != 0) mutual += kv.second.ubytes;
    }
  }
  EXPECT_GT(mutual, 0) << "downloaders served each other";
}

// The same swarm with 5 % of the datagrams each agent receives dropped.
TEST(swarm, finishes_with_five_percent_loss) {
  swarm_fixture f;
  ASSERT_TRUE(f.up(3, 1024 * 1024 + 777)) << f.why();
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(f.bed.bed.loss(swarm_bed::host_name(i), 5)) << f.why();
  for (int i = 2; i <= 4; ++i) ASSERT_TRUE(f.start_downloader(i)) << f.why();
  ASSERT_TRUE(wait_all_finished(f, {2, 3, 4}, 90000)) << f.why();
  for (int i = 2; i <= 4; ++i) EXPECT_TRUE(f.bed.agent(i).store_is(f.media)) << i;
}

// A slow HTTP source and a peer at once: blocks come from both.
TEST(swarm, http_source_and_peer_at_once) {
  swarm_fixture f;
  const char* source_ip = "198.51.100.40";
  ASSERT_TRUE(f.bed.up() && f.media.make(f.dir.file("media.bin"), 2 * 1024 * 1024 + 99));
  ASSERT_TRUE(f.bed.bed.host("s1", source_ip)) << f.why();
  ASSERT_TRUE(f.bed.bed.rate("s1", 1600)) << f.why();  // about 200 KB/s
  child_process source;
  ASSERT_TRUE(source.start(f.bed.bed.in("s1", {bin_path("vrm-source"), "--bind", source_ip,
                                              "--port", "8080", "--file", f.media.path})));
  ASSERT_TRUE(source.wait_output("listening on ", 10000)) << source.out();
  ASSERT_TRUE(f.bed.start_tracker(f.media, {"--source", std::string(source_ip) + ":8080"}));
  ASSERT_TRUE(f.bed.add_agent(1) && f.bed.add_agent(2)) << f.why();
  ASSERT_TRUE(f.bed.agent(1).seed_files(f.media) && f.bed.agent(1).start());
  ASSERT_EQ(f.bed.agent(1).start_task(f.media, false).status, 200);
  ASSERT_TRUE(f.start_downloader(2)) << f.why();
  // The HTTP source leaves the "peer" list when the download ends: its
  // bytes are read while it runs.
  int64_t from_source = 0;
  int64_t deadline = now_ms() + 60000;
  while (now_ms() < deadline && f.bed.agent(2).state(f.media) != public_finished) {
    for (const peer_entry& e : peers_of(f.bed.agent(2).ctl("peer", "fileid=" + f.media.id).body)) {
      if (e.ptype == 1 && e.dbytes > from_source) from_source = e.dbytes;
    }
    sleep_us(100000);
  }
  ASSERT_EQ(f.bed.agent(2).state(f.media), public_finished) << f.why();
  EXPECT_TRUE(f.bed.agent(2).store_is(f.media));
  EXPECT_GT(from_source, 0);
  int64_t from_seed = 0;
  for (const peer_entry& e : peers_of(f.bed.agent(1).ctl("peer", "fileid=" + f.media.id).body)) {
    from_seed += e.ubytes;
  }
  EXPECT_GT(from_seed, 0);
  EXPECT_LT(from_seed, f.media.size) << "the HTTP source supplied the rest";
}

// A peer whose stored blocks are damaged where the block digest looks:
// "bad block checksum", the block comes again from the other seed, and
// the file ends right.
TEST(swarm, corrupted_chunks_cost_only_their_block) {
  swarm_fixture f;
  ASSERT_TRUE(f.up(1, 2 * 1024 * 1024 + 4321)) << f.why();
  ASSERT_TRUE(f.bed.add_agent(3)) << f.why();
  ASSERT_TRUE(f.bed.agent(3).seed_files(f.media));
  // Every block of the second seed has one byte flipped in its first
  // scrambled unit; its mask still claims the right digests.
  std::string bad = f.media.data;
  for (size_t at = 0; at < bad.size(); at += block_size) bad[at] = static_cast<char>(bad[at] ^ 0x55);
  write_file(f.bed.agent(3).store_path(), bad);
  ASSERT_TRUE(f.bed.agent(3).start());
  ASSERT_EQ(f.bed.agent(3).start_task(f.media, false).status, 200);
  ASSERT_TRUE(f.start_downloader(2)) << f.why();
  ASSERT_TRUE(wait_all_finished(f, {2}, 60000)) << f.why();
  EXPECT_TRUE(f.bed.agent(2).store_is(f.media));
  EXPECT_GE(count_of(f.bed.agent(2).proc().out(), "bad block checksum"), 1) << f.why();
}

// The tracker restarts and forgets every login: both agents log in again
// under new ids, and the session between them heals with one fresh
// handshake instead of dying; the download goes on and ends right.
TEST(swarm, sessions_heal_when_the_tracker_id_changes) {
  swarm_fixture f;
  ASSERT_TRUE(f.up(1, 2 * 1024 * 1024 + 55)) << f.why();
  // The seed sends about 60 KB/s, so the download outlasts the re-login
  // also on a loaded machine (at 120 KB/s it once ended first).
  ASSERT_EQ(f.bed.agent(1).ctl("setting", "upspeed=480&dlspeed=0").status, 200);
  ASSERT_TRUE(f.start_downloader(2)) << f.why();
  ASSERT_TRUE(f.wait_holding(2, block_size, 20000)) << f.why();
  f.bed.stop_tracker();
  ASSERT_TRUE(f.bed.start_tracker(f.media)) << f.why();
  // Both agents log in again. Whichever of them notices its new id first
  // heals the session; the other one's id is then current at both ends.
  int64_t heal_deadline = now_ms() + 20000;
  auto healers = [&] {
    return count_of(f.bed.agent(1).proc().out(), "heal session") +
           count_of(f.bed.agent(2).proc().out(), "heal session");
  };
  while (healers() == 0 && now_ms() < heal_deadline) usleep(50 * 1000);
  ASSERT_GE(healers(), 1) << f.why();
  ASSERT_TRUE(wait_all_finished(f, {2}, 60000)) << f.why();
  EXPECT_TRUE(f.bed.agent(2).store_is(f.media));
  std::string out = f.bed.agent(2).proc().out();
  std::string seed_out = f.bed.agent(1).proc().out();
  EXPECT_GE(count_of(out, "tracker logined"), 2) << out;
  EXPECT_EQ(count_of(out, "bad block checksum"), 0);
  EXPECT_EQ(count_of(out, "peer silent"), 0) << "the session healed instead of timing out";
  // One session from start to end: one connect, no reconnect.
  EXPECT_EQ(count_of(out, "connected ok:") + count_of(out, "new vrm peer from:"), 1) << out;
  EXPECT_GE(count_of(out, "session healed:") + count_of(seed_out, "session healed:"), 1) << out;
}

// What a stranger on the network may send a seed: connect requests from
// hundreds of ports of one address, relayed connects that did not come
// from the tracker, chunks and requests of sessions that do not exist and
// datagrams that are not framed. The seed keeps a few sessions at most for
// the stranger's address, stores nothing, and a downloader that comes next
// finishes.
// The tracker also lists every agent to itself: that costs nothing.
TEST(swarm, strangers_and_own_listings_cost_nothing) {
  swarm_fixture f;
  ASSERT_TRUE(f.up(1, 1024 * 1024 + 3, {"--list-self"})) << f.why();
  const char* stranger_ip = "198.51.100.50";
  ASSERT_TRUE(f.bed.bed.host("x", stranger_ip)) << f.why();
  std::string seed_addr = swarm_bed::host_ip(1) + ":";
  ASSERT_TRUE(f.bed.tracker->wait_output("from " + seed_addr, 10000)) << f.bed.tracker->out();
  std::string tout = f.bed.tracker->out();
  uint16_t seed_port = static_cast<uint16_t>(
      atoi(tout.c_str() + tout.find("from " + seed_addr) + 5 + seed_addr.size()));
  ASSERT_NE(seed_port, 0);
  uint8_t file_id[20];
  for (int i = 0; i < 20; ++i) file_id[i] = static_cast<uint8_t>(std::stoi(f.media.id.substr(2 * i, 2), nullptr, 16));

  int code = run_in_netns(f.bed.bed.ns("x"), [&] {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(seed_port);
    inet_pton(AF_INET, swarm_bed::host_ip(1).c_str(), &to.sin_addr);
    std::mt19937 gen(7);
    std::vector<int> socks;
    for (int i = 0; i < 300; ++i) {
      int s = socket(AF_INET, SOCK_DGRAM, 0);
      if (s < 0) break;
      socks.push_back(s);
      vrm_packet p;
      switch (i % 5) {
        case 0:
        case 1:
          build_peer_connect(&p, gen(), file_id, gen(), false, 0);
          break;
        case 2: {
          relay_target t;
          t.ip = inet_addr(swarm_bed::host_ip(2).c_str());
          t.port = 20000;
          t.nat_type = 10;
          build_relay_connect(&p, gen(), file_id, t, gen(), false, 0);
          break;
        }
        case 3: {
          uint8_t chunk[chunk_size] = {};
          aes_key key{};
          build_block_data(&p, gen(), 0, static_cast<uint16_t>(gen() % 200), chunk_size, nullptr,
                           chunk, &key);
          break;
        }
        default:
          for (int b = 0; b < 40; ++b) p.data[b] = static_cast<char>(gen());
          p.len = static_cast<int>(gen() % 40);
          break;
      }
      sendto(s, p.data, static_cast<size_t>(p.len), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    sleep_us(300000);
    for (int s : socks) close(s);
    return 0;
  });
  ASSERT_EQ(code, 0);
  std::string seed_view = f.bed.agent(1).ctl("peer", "fileid=" + f.media.id).body;
  EXPECT_LE(count_of(seed_view, stranger_ip), max_sessions_per_address) << seed_view;
  EXPECT_EQ(count_of(seed_view, swarm_bed::host_ip(2)), 0) << "no relay from a stranger: " << seed_view;

  ASSERT_TRUE(f.start_downloader(2)) << f.why();
  ASSERT_TRUE(wait_all_finished(f, {2}, 60000)) << f.why();
  EXPECT_TRUE(f.bed.agent(2).store_is(f.media));
  EXPECT_TRUE(f.bed.agent(1).store_is(f.media));
  for (int i = 1; i <= 2; ++i) {
    std::string own = swarm_bed::host_ip(i) + ":";
    std::string view = f.bed.agent(i).ctl("peer", "fileid=" + f.media.id).body;
    EXPECT_EQ(count_of(view, own), 0) << i << ": " << view;
    EXPECT_EQ(count_of(f.bed.agent(i).proc().out(), "start connect2 " + own), 0) << i;
  }
}

// A seed behind a restricted-cone NAT filters the downloader's direct
// connects until it has sent to the downloader itself: the relayed connect
// through the tracker makes it answer, and the session opens through the
// NAT.
TEST(swarm, a_seed_behind_a_filtering_nat_is_reached_through_the_relay) {
  swarm_fixture f;
  ASSERT_TRUE(f.bed.up() && f.media.make(f.dir.file("media.bin"), 1024 * 1024 + 11));
  ASSERT_TRUE(f.bed.start_tracker(f.media)) << f.why();
  ASSERT_TRUE(f.bed.bed.home(1, "restricted")) << f.why();
  bed_agent seed(f.bed.bed, "h1", f.dir.path());
  ASSERT_TRUE(seed.seed_files(f.media) && seed.start() && seed.wait_classified());
  ASSERT_TRUE(seed.proc().out().find("nat type: PEER_RESTRICTED_CONE") != std::string::npos)
      << seed.proc().out();
  ASSERT_EQ(seed.start_task(f.media, false).status, 200);
  ASSERT_TRUE(f.bed.add_agent(2)) << f.why();
  ASSERT_TRUE(f.start_downloader(2)) << f.why();
  ASSERT_TRUE(f.bed.agent(2).wait_state(f.media, public_finished, 60000)) << f.why() << seed.proc().out();
  EXPECT_TRUE(f.bed.agent(2).store_is(f.media));
  EXPECT_GE(count_of(f.bed.tracker->out(), "relay sid:"), 1) << f.bed.tracker->out();
  std::string view = f.bed.agent(2).ctl("peer", "fileid=" + f.media.id).body;
  EXPECT_NE(view.find("\"ptype\":11"), std::string::npos) << view;
}

// Two agents behind one address (one host, two ports) download from one
// seed at once: the seed keeps a session for each side by side, neither
// goes silent, each keeps its one session with the seed, and both end
// with the right file.
TEST(swarm, two_agents_behind_one_address_download_side_by_side) {
  swarm_fixture f;
  ASSERT_TRUE(f.up(1, 1024 * 1024 + 333)) << f.why();
  // About 120 KB/s from the seed: the two downloads overlap for seconds.
  ASSERT_EQ(f.bed.agent(1).ctl("setting", "upspeed=960&dlspeed=0").status, 200);
  bed_agent twin(f.bed.bed, swarm_bed::host_name(2), f.dir.path(), "a2twin", bed_control_port + 1);
  ASSERT_TRUE(f.start_downloader(2)) << f.why();
  ASSERT_TRUE(twin.start() && twin.wait_classified()) << twin.proc().out();
  ASSERT_EQ(twin.start_task(f.media, true).status, 200);
  const std::string shared = swarm_bed::host_ip(2) + ":";
  size_t side_by_side = 0;
  int64_t deadline = now_ms() + 60000;
  while (now_ms() < deadline && (f.bed.agent(2).state(f.media) != public_finished ||
                                 twin.state(f.media) != public_finished)) {
    std::set<std::string> served;
    for (const peer_entry& e : peers_of(f.bed.agent(1).ctl("peer", "fileid=" + f.media.id).body)) {
      if (e.addr.rfind(shared, 0) == 0) served.insert(e.addr);
    }
    side_by_side = std::max(side_by_side, served.size());
    sleep_us(200000);
  }
  ASSERT_EQ(f.bed.agent(2).state(f.media), public_finished) << f.why() << twin.proc().out();
  ASSERT_EQ(twin.state(f.media), public_finished) << f.why() << twin.proc().out();
  EXPECT_TRUE(f.bed.agent(2).store_is(f.media));
  EXPECT_TRUE(twin.store_is(f.media));
  EXPECT_EQ(side_by_side, 2u) << "the seed served both agents at once";
  const std::string seed = swarm_bed::host_ip(1) + ":";
  for (bed_agent* a : {&f.bed.agent(2), &twin}) {
    std::string out = a->proc().out();
    EXPECT_EQ(count_of(out, "peer silent"), 0) << a->host;
    EXPECT_EQ(count_of(out, "connected ok:" + seed) + count_of(out, "new vrm peer from:" + seed), 1)
        << "one session with the seed from start to end: " << out;
  }
}

// Two seeds behind one address: the downloader takes blocks from both,
// and neither goes silent.
TEST(swarm, two_seeds_behind_one_address_are_both_used) {
  swarm_fixture f;
  ASSERT_TRUE(f.up(1, 2 * 1024 * 1024 + 77)) << f.why();
  bed_agent twin(f.bed.bed, swarm_bed::host_name(1), f.dir.path(), "a1twin", bed_control_port + 1);
  ASSERT_TRUE(twin.seed_files(f.media) && twin.start()) << twin.proc().out();
  ASSERT_EQ(twin.start_task(f.media, false).status, 200);
  // About 120 KB/s from each: one alone would take twice as long.
  for (bed_agent* seed : {&f.bed.agent(1), &twin}) {
    ASSERT_EQ(seed->ctl("setting", "upspeed=960&dlspeed=0").status, 200);
  }
  ASSERT_TRUE(f.start_downloader(2)) << f.why();
  swarm_watch watch;
  ASSERT_TRUE(wait_all_finished(f, {2}, 60000, &watch, {2})) << f.why() << twin.proc().out();
  EXPECT_TRUE(f.bed.agent(2).store_is(f.media));
  int used = 0;
  for (const auto& kv : watch.seen[2]) {
    if (kv.first.rfind(swarm_bed::host_ip(1) + ":", 0) == 0 && kv.second.dbytes > 0) ++used;
  }
  EXPECT_EQ(used, 2) << "blocks from both seeds";
  EXPECT_EQ(count_of(f.bed.agent(2).proc().out(), "peer silent"), 0);
}

namespace {

// Bytes the host's interfaces sent, loopback aside (its /proc/net/dev).
int64_t bytes_sent_by(const net_bed& bed, const std::string& host) {
  std::string table;
  if (bed.run(host, {"cat", "/proc/net/dev"}, &table) != 0) return -1;
  int64_t total = 0;
  size_t at = 0;
  while ((at = table.find(':', at)) != std::string::npos) {
    size_t line = table.rfind('\n', at);
    std::string name = table.substr(line == std::string::npos ? 0 : line + 1, at - line - 1);
    name.erase(0, name.find_first_not_of(' '));
    const char* p = table.c_str() + at + 1;
    char* next = nullptr;
    int64_t fields[9] = {};
    for (int64_t& f : fields) {
      f = strtoll(p, &next, 10);
      p = next;
    }
    if (name != "lo") total += fields[8];  // the ninth number: bytes sent
    at = table.find('\n', at);
    if (at == std::string::npos) break;
  }
  return total;
}

}  // namespace

// Four agents start together on a file that one throttled HTTP source and
// nobody else has: they take different blocks from the source and the rest
// from each other, so the source sends little more than one copy, and every
// copy is right.
TEST(swarm, a_crowd_that_starts_together_costs_the_source_about_one_copy) {
  swarm_fixture f;
  const char* source_ip = "198.51.100.40";
  ASSERT_TRUE(f.bed.up() && f.media.make(f.dir.file("media.bin"), 16 * 1024 * 1024 + 77));
  ASSERT_TRUE(f.bed.bed.host("s1", source_ip)) << f.why();
  ASSERT_TRUE(f.bed.bed.rate("s1", 8000)) << f.why();  // about 1 MB/s
  child_process source;
  ASSERT_TRUE(source.start(f.bed.bed.in("s1", {bin_path("vrm-source"), "--bind", source_ip,
                                              "--port", "8080", "--file", f.media.path})));
  ASSERT_TRUE(source.wait_output("listening on ", 10000)) << source.out();
  ASSERT_TRUE(f.bed.start_tracker(f.media, {"--source", std::string(source_ip) + ":8080"}));
  const std::vector<int> crowd = {1, 2, 3, 4};
  for (int i : crowd) {
    ASSERT_TRUE(f.bed.add_agent(i) && f.bed.agent(i).start()) << f.why();
  }
  for (int i : crowd) ASSERT_TRUE(f.bed.agent(i).wait_classified()) << f.why();
  int64_t sent_before = bytes_sent_by(f.bed.bed, "s1");
  ASSERT_GE(sent_before, 0);
  for (int i : crowd) ASSERT_EQ(f.bed.agent(i).start_task(f.media, true).status, 200);
  ASSERT_TRUE(wait_all_finished(f, crowd, 90000)) << f.why();
  for (int i : crowd) EXPECT_TRUE(f.bed.agent(i).store_is(f.media)) << i;
  double copies = static_cast<double>(bytes_sent_by(f.bed.bed, "s1") - sent_before) /
                  static_cast<double>(f.media.size);
  EXPECT_LE(copies, 1.5) << f.why();
  RecordProperty("source_copies", std::to_string(copies));
  printf("source copies: %.2f\n", copies);
}
