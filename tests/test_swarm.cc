// Agents sharing a file with each other over UDP, each on its own host of a
// bed of network namespaces, with the tracker and the probe server in the
// bed's "internet". The tests read what a front-end would: states, the
// "peer" and "speed" replies, the stored files and the agents' log lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/platform.h"
#include "tests/support_lab.h"
#include "tests/support_swarm.h"

namespace {

const int public_finished = 2;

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
    return bed.agent(i).start(extra) && bed.agent(i).start_task(media, true).status == 200;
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

}  // namespace

// One seed started with dl=0 and three downloaders: all three finish with
// the right file, the "peer" replies list the others as UDP peers with
// their NAT class and the bytes that went each way, the seed's upload meter
// counts, and the downloaders serve each other too.
TEST(swarm, three_downloaders_finish_from_one_seed_and_each_other) {
  swarm_fixture f;
  ASSERT_TRUE(f.up(3, 3 * 1024 * 1024 + 12345)) << f.why();
  // Downloaders take the lowest blocks first; one that started earlier holds
  // blocks the later ones still want.
  ASSERT_TRUE(f.start_downloader(2)) << f.why();
  ASSERT_TRUE(f.wait_holding(2, f.media.size / 3, 30000)) << f.why();
  ASSERT_TRUE(f.start_downloader(3)) << f.why();
  ASSERT_TRUE(f.start_downloader(4)) << f.why();
  for (int i = 2; i <= 4; ++i) {
    EXPECT_TRUE(f.bed.agent(i).wait_state(f.media, public_finished, 60000)) << i << f.why();
    EXPECT_TRUE(f.bed.agent(i).store_is(f.media)) << i;
  }
  http_reply seed_peers = f.bed.agent(1).ctl("peer", "fileid=" + f.media.id);
  std::vector<peer_entry> list = peers_of(seed_peers.body);
  int64_t seed_up = 0;
  for (const peer_entry& e : list) {
    EXPECT_EQ(e.ptype, 10) << seed_peers.body;
    seed_up += e.ubytes;
  }
  EXPECT_GE(list.size(), 1u) << seed_peers.body;
  EXPECT_GT(seed_up, 0) << seed_peers.body;
  int64_t mutual = 0;
  for (int i = 2; i <= 4; ++i) {
    http_reply r = f.bed.agent(i).ctl("peer", "fileid=" + f.media.id);
    for (const peer_entry& e : peers_of(r.body)) mutual += e.ubytes;
    std::cout << f.bed.agent(i).host << " " << r.body << "\n";
  }
  std::cout << "seed " << seed_peers.body << "\n" << f.bed.agent(1).ctl("speed").body << "\n";
  EXPECT_GT(mutual, 0) << "downloaders served each other";
  write_file("/tmp/x/a2.log", f.bed.agent(2).proc().out());
  write_file("/tmp/x/a3.log", f.bed.agent(3).proc().out());
  write_file("/tmp/x/a1.log", f.bed.agent(1).proc().out());
}
