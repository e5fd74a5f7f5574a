// Agents behind real Linux NATs built with lab/netbed: the tracker and the
// probe server stand in the bed's "internet", each agent runs on a host
// behind its home's gateway, and the tests read what the agents log and
// answer, as a user of two home machines would see it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/platform.h"
#include "tests/support_lab.h"
#include "tests/support_swarm.h"

namespace {

const int public_downloading = 1;
const int public_finished = 2;

std::string home_host(int home) { return "h" + std::to_string(home); }

// The address the tracker sees for the host of a home.
std::string wan_of(int home, const std::string& kind) {
  return kind == "none" ? "192.168." + std::to_string(home) + ".2"
                        : "198.51.100." + std::to_string(10 + home);
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The number after `marker` where it first occurs, 0 when it does not.
int64_t number_after(const std::string& text, const std::string& marker) {
  size_t at = text.find(marker);
  return at == std::string::npos ? 0 : strtoll(text.c_str() + at + marker.size(), nullptr, 10);
}

// A bed of homes with one agent each.
struct home_bed {
  home_bed() : bed(dir.path()) {}

  bool add_home(int home, const std::string& kind, bool upnp) {
    if (!bed.bed.home(home, kind, upnp)) return false;
    agents[home] = std::make_unique<bed_agent>(bed.bed, home_host(home), dir.path());
    return true;
  }
  bed_agent& agent(int home) { return *agents.at(home); }

  temp_dir dir;
  swarm_bed bed;
  std::map<int, std::unique_ptr<bed_agent>> agents;
};

}  // namespace

// Each home kind against the probe server in the internet: the agent names
// its own NAT, and an agent on a routed address knows it is behind none.
TEST(nat_homes, every_agent_classifies_its_own_nat) {
  struct row {
    const char* kind;
    const char* seen;  // the agent's line
  };
  const row rows[] = {
      {"full", "nat type: PEER_FULL_CONE behind nat:1"},
      {"restricted", "nat type: PEER_RESTRICTED_CONE behind nat:1"},
      {"port", "nat type: PEER_PORT_RESTRICTED_CONE behind nat:1"},
      {"symmetric", "nat type: PEER_SYMMETIC behind nat:1"},
      {"none", "nat type: PEER_FULL_CONE behind nat:0"},
  };
  home_bed lab;
  ASSERT_TRUE(lab.bed.up()) << lab.bed.bed.error() << lab.bed.stun.out();
  int home = 1;
  for (const row& r : rows) ASSERT_TRUE(lab.add_home(home++, r.kind, false)) << lab.bed.bed.error();
  for (home = 1; home <= 5; ++home) ASSERT_TRUE(lab.agent(home).start()) << home;
  home = 1;
  for (const row& r : rows) {
    child_process& a = lab.agent(home++).proc();
    // A run decides within 2 s of the agent's start; a run without answers
    // (a loaded machine) is followed by another 5 s later.
    EXPECT_TRUE(a.wait_output(r.seen, 9000)) << r.kind << ":\n" << a.out();
    EXPECT_EQ(a.out().find("nat type: ", a.out().find("nat type: ") + 1), std::string::npos)
        << r.kind << ": one class, named once";
  }
}

namespace {

// A seed in one home serving a complete file (dl=0) and a downloader in
// another, on a file of their own, so that several pairs share one bed;
// optionally a second seed of the same file in a third home.
struct home_pair {
  home_pair(const char* seed, const char* dl, bool done, const char* how,
            const char* second_seed = "")
      : seed_kind(seed), dl_kind(dl), expect_done(done), expect_method(how),
        second_seed_kind(second_seed) {}

  std::string seed_kind, dl_kind;
  bool expect_done;
  const char* expect_method;  // as pair_lab::method names it
  std::string second_seed_kind;
  int seed_home = 0, dl_home = 0, second_seed_home = 0;
  media_file media;
};

class pair_lab : public home_bed {
 public:
  // Homes, one file per pair, the tracker (extra words to its command
  // line) and an agent in every home, each classified (and, on gateways
  // with miniupnpd, holding a mapped port).
  bool build(std::vector<home_pair>& pairs, bool upnp, std::vector<std::string> tracker_extra,
             int64_t file_size) {
    if (!bed.up()) return fail("bed: " + bed.bed.error() + bed.stun.out());
    int home = 1;
    for (home_pair& p : pairs) {
      p.seed_home = home++;
      p.dl_home = home++;
      if (!add_home(p.seed_home, p.seed_kind, upnp) || !add_home(p.dl_home, p.dl_kind, upnp)) {
        return fail(bed.bed.error());
      }
      if (!p.second_seed_kind.empty()) {
        p.second_seed_home = home++;
        if (!add_home(p.second_seed_home, p.second_seed_kind, upnp)) return fail(bed.bed.error());
      }
      if (!p.media.make(dir.file("pair" + std::to_string(p.seed_home)), file_size,
                        static_cast<uint64_t>(p.seed_home))) {
        return fail("media");
      }
      if (&p != &pairs[0]) {
        tracker_extra.push_back("--file");
        tracker_extra.push_back(p.media.id + ":" + std::to_string(file_size));
      }
    }
    if (!bed.start_tracker(pairs[0].media, tracker_extra)) return fail("tracker");
    for (auto& entry : agents) {
      if (!entry.second->start()) return fail("agent " + entry.second->host);
    }
    for (auto& entry : agents) {
      child_process& a = entry.second->proc();
      if (!a.wait_output("nat type: ", 9000)) return fail("no class:\n" + a.out());
      if (upnp && a.out().find("behind nat:1") != std::string::npos &&
          !a.wait_output("port mapped:", 10000)) {
        return fail("no mapping:\n" + a.out());
      }
    }
    return true;
  }

  // Seeds first, each logged in at the tracker, then the downloaders.
  bool start_pairs(const std::vector<home_pair>& pairs) {
    for (const home_pair& p : pairs) {
      if (!start_seed(p, p.seed_home, p.seed_kind)) return false;
      if (p.second_seed_home != 0 && !start_seed(p, p.second_seed_home, p.second_seed_kind)) {
        return false;
      }
    }
    for (const home_pair& p : pairs) {
      if (agent(p.dl_home).start_task(p.media, true).status != 200) return fail("download start");
    }
    return true;
  }

  // How the downloader reached the seed, from its own connect lines, the
  // seed's mapped port and the tracker's relays for it.
  std::string method(const home_pair& p) {
    const std::string dl = agent(p.dl_home).proc().out();
    const std::string seed = wan_of(p.seed_home, p.seed_kind) + ":";
    if (dl.find("start connect2 " + seed) == std::string::npos) return "none started";
    if (dl.find("can connect2 " + seed) == std::string::npos) return "refused";
    if (dl.find("connected ok:" + seed) == std::string::npos) return "no answer";
    int64_t target = number_after(dl, "send vrm connect 2:" + seed);
    int64_t mapped = number_after(agent(p.seed_home).proc().out(), "port mapped:");
    if (mapped != 0 && target == mapped) return "gateway port";
    return relayed_from(wan_of(p.dl_home, p.dl_kind)) ? "relayed" : "direct";
  }

  std::string logs(const home_pair& p) {
    return "seed:\n" + agent(p.seed_home).proc().out() + "\ndownloader:\n" +
           agent(p.dl_home).proc().out() + "\ntracker:\n" + bed.tracker->out();
  }

  std::string error;

 private:
  bool fail(const std::string& what) {
    error = what;
    return false;
  }

  bool start_seed(const home_pair& p, int home, const std::string& kind) {
    if (!agent(home).seed_files(p.media) || agent(home).start_task(p.media, false).status != 200) {
      return fail("seed start");
    }
    if (!bed.tracker->wait_output(" from " + wan_of(home, kind) + ":", 8000)) {
      return fail("seed login:\n" + bed.tracker->out());
    }
    return true;
  }

  // Whether the tracker passed on a connect request of the agent at ip
  // ("relay sid:N IP:PORT to ...").
  bool relayed_from(const std::string& ip) {
    const std::string t = bed.tracker->out();
    const std::string marker = "relay sid:";
    for (size_t at = t.find(marker); at != std::string::npos; at = t.find(marker, at + 1)) {
      size_t from = t.find(' ', at + marker.size());
      if (from != std::string::npos && t.compare(from + 1, ip.size() + 1, ip + ":") == 0) {
        return true;
      }
    }
    return false;
  }
};

// Two blocks, the second short: enough to cross the path both ways, small
// enough for the send window's slow first rounds.
const int64_t pair_file_size = 300000;

// Runs the pairs side by side in one bed and checks each against its row.
void check_pairs(std::vector<home_pair> pairs, bool upnp) {
  pair_lab lab;
  ASSERT_TRUE(lab.build(pairs, upnp, {}, pair_file_size)) << lab.error;
  ASSERT_TRUE(lab.start_pairs(pairs)) << lab.error;
  for (const home_pair& p : pairs) {
    std::string name = p.seed_kind + " seed, " + p.dl_kind + " downloader";
    bed_agent& dl = lab.agent(p.dl_home);
    if (p.expect_done) {
      EXPECT_TRUE(dl.wait_state(p.media, public_finished, 20000)) << name << "\n" << lab.logs(p);
      EXPECT_TRUE(dl.store_is(p.media)) << name;
    } else {
      // The downloader refuses at once and keeps the task waiting for a
      // source.
      sleep_us(1000000);
      EXPECT_EQ(dl.state(p.media), public_downloading) << name;
    }
    EXPECT_EQ(lab.method(p), p.expect_method) << name << "\n" << lab.logs(p);
  }
}

}  // namespace

// Gateways without port mapping: a full cone seed is reached directly, the
// others through a relayed connect, a symmetric side included as long as
// the other side's NAT lets datagrams from a new port in (the answers go
// where the symmetric side's datagrams came from); a port-restricted
// downloader and a symmetric seed have no way to meet and do not try.
TEST(nat_pairs, homes_meet_directly_or_through_the_relay) {
  check_pairs({{"full", "symmetric", true, "direct"},
               {"port", "port", true, "relayed"},
               {"symmetric", "restricted", true, "relayed"},
               {"restricted", "symmetric", true, "relayed"},
               {"symmetric", "port", false, "refused"}},
              false);
}

// With miniupnpd on every gateway, the pairs a symmetric NAT keeps apart
// meet on the gateways' mapped ports.
TEST(nat_pairs, symmetric_homes_meet_on_mapped_gateway_ports) {
  check_pairs({{"symmetric", "port", true, "gateway port"},
               {"port", "symmetric", true, "gateway port"},
               {"symmetric", "symmetric", true, "gateway port"}},
              true);
}

// A tracker that does not relay: a downloader behind a port-restricted NAT
// cannot reach a seed behind another one. It tries six times, drops the
// seed and goes on with the full cone seed it reaches directly.
TEST(nat_pairs, without_the_relay_a_filtered_seed_is_dropped_after_six_attempts) {
  std::vector<home_pair> pairs = {{"port", "port", true, "no answer", "full"}};
  pair_lab lab;
  // Long enough to be still downloading when the filtered seed is dropped.
  ASSERT_TRUE(lab.build(pairs, false, {"--no-relay"}, 1 << 20)) << lab.error;
  ASSERT_TRUE(lab.start_pairs(pairs)) << lab.error;
  const home_pair& p = pairs[0];
  bed_agent& dl = lab.agent(p.dl_home);
  const std::string filtered = wan_of(p.seed_home, p.seed_kind) + ":";
  const std::string attempt = "send vrm connect 2:" + filtered;
  ASSERT_TRUE(dl.proc().wait_output("start connect2 " + filtered, 5000)) << dl.proc().out();
  int64_t deadline = now_ms() + 6000;
  std::string peers;
  for (;;) {
    peers = dl.ctl("peer", "fileid=" + p.media.id).body;
    size_t listed = peers.find("\"" + filtered);
    size_t free_list = peers.find("\"freepeers\"");
    if (count_of(dl.proc().out(), attempt) >= 6 && listed != std::string::npos &&
        listed > free_list) {
      break;
    }
    ASSERT_LT(now_ms(), deadline) << peers << "\n" << lab.logs(p);
    sleep_us(50000);
  }
  // Dropped after its sixth attempt, while the task still downloads.
  std::string out = dl.proc().out();
  size_t again = out.find("start connect2 " + filtered, out.find("start connect2 " + filtered) + 1);
  EXPECT_EQ(count_of(out.substr(0, again), attempt), 6) << out;
  EXPECT_EQ(dl.state(p.media), public_downloading) << peers;
  // Every relayed connect stopped at the tracker (the first may come under
  // an id the tracker has not assigned yet, while the login settles).
  const std::string tracker = lab.bed.tracker->out();
  EXPECT_GE(count_of(tracker, "drop relay switched off"), 1) << tracker;
  EXPECT_GE(count_of(tracker, "drop relay"), 6) << tracker;
  EXPECT_EQ(count_of(tracker, "relay sid:"), 0) << tracker;
  ASSERT_TRUE(dl.wait_state(p.media, public_finished, 30000)) << lab.logs(p);
  EXPECT_TRUE(dl.store_is(p.media));
}
