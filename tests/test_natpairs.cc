// Agents behind real Linux NATs built with lab/netbed: the tracker and the
// probe server stand in the bed's "internet", each agent runs on a host
// behind its home's gateway, and the tests read what the agents log and
// answer, as a user of two home machines would see it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/platform.h"
#include "tests/support_lab.h"
#include "tests/support_netbed.h"
#include "tests/support_process.h"

namespace {

const char* const pub_ip = "198.51.100.1";
const char* const pub_second_ip = "198.51.100.2";
const char* const tracker_udp = "198.51.100.1:25288";
const char* const tracker_http = "http://198.51.100.1:5000/rt/vrmroute";
const uint16_t control_port = 6714;

// The bed, its services in the "internet" and one agent per home.
class nat_lab {
 public:
  bool up() {
    if (!bed.up()) return false;
    if (!stun.start(bed.in("pub", {bin_path("vrm-stun"), "--bind", pub_ip, "--second-ip",
                                   pub_second_ip}))) {
      return false;
    }
    return stun.wait_output("listening on ", 10000);
  }

  // The tracker for one file; extra words go to its command line.
  bool start_tracker(const std::string& file_arg, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {bin_path("vrm-tracker"), "--bind", pub_ip, "--file",
                                     file_arg, "--hb-gap", "5"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return tracker.start(bed.in("pub", argv)) && tracker.wait_output("tracker udp port:", 10000);
  }

  bool start_agent(int home) {
    auto agent = std::make_unique<child_process>();
    std::string ref = std::to_string(static_cast<int64_t>(time(nullptr)) * 1000);
    if (!agent->start(bed.in(host(home), {bin_path("daderarav"), "-b", ref, "-t", tracker_udp,
                                          "-s", pub_ip, "-f", tracker_http}))) {
      return false;
    }
    agents[home] = std::move(agent);
    int64_t deadline = now_ms() + 10000;
    while (now_ms() < deadline) {
      if (ctl(home, "files").status == 200) return true;
      sleep_us(25000);
    }
    return false;
  }

  child_process& agent(int home) { return *agents.at(home); }

  // One control request to the agent of a home, made from inside its
  // namespace (the control port listens on the host's own loopback).
  http_reply ctl(int home, const std::string& action, const std::string& query = "") {
    int fds[2];
    http_reply reply;
    if (pipe(fds) != 0) return reply;
    int code = run_in_netns(bed.ns(host(home)), [&] {
      close(fds[0]);
      http_reply r = control_get(control_port, action, query);
      std::string text = std::to_string(r.status) + "\n" + r.body;
      ssize_t w = write(fds[1], text.data(), text.size());
      close(fds[1]);
      return w == static_cast<ssize_t>(text.size()) ? 0 : 1;
    });
    close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    if (code != 0) return reply;
    size_t eol = text.find('\n');
    if (eol == std::string::npos) return reply;
    reply.status = atoi(text.c_str());
    reply.body = text.substr(eol + 1);
    return reply;
  }

  static std::string host(int home) { return "h" + std::to_string(home); }

  net_bed bed;
  child_process stun;
  child_process tracker;
  std::map<int, std::unique_ptr<child_process>> agents;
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
  nat_lab lab;
  ASSERT_TRUE(lab.up()) << lab.bed.error() << lab.stun.out();
  int home = 1;
  for (const row& r : rows) ASSERT_TRUE(lab.bed.home(home++, r.kind)) << lab.bed.error();
  for (home = 1; home <= 5; ++home) ASSERT_TRUE(lab.start_agent(home)) << home;
  home = 1;
  for (const row& r : rows) {
    child_process& a = lab.agent(home++);
    // A run decides within 2 s of the agent's start.
    EXPECT_TRUE(a.wait_output(r.seen, 4000)) << r.kind << ":\n" << a.out();
    EXPECT_EQ(a.out().find("nat type: ", a.out().find("nat type: ") + 1), std::string::npos)
        << r.kind << ": one class, named once";
  }
}

namespace {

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

// The number after `marker` in the first line that holds it, 0 when none.
int64_t number_after(const std::string& text, const std::string& marker) {
  size_t at = text.find(marker);
  return at == std::string::npos ? 0 : strtoll(text.c_str() + at + marker.size(), nullptr, 10);
}

// A seed in one home serving a complete file (dl=0) and a downloader in
// another, on a file of their own, so that several pairs share one bed.
struct home_pair {
  home_pair(const char* seed, const char* dl, bool done, const char* how,
            const char* second_seed = "")
      : seed_kind(seed), dl_kind(dl), expect_done(done), expect_method(how),
        second_seed_kind(second_seed) {}

  std::string seed_kind, dl_kind;
  bool expect_done;
  const char* expect_method;  // as method() names it
  // A second seed of the same file in a home of its own, when not empty.
  std::string second_seed_kind;
  int seed_home = 0, dl_home = 0, second_seed_home = 0;
  std::string id, link, data, dl_store, dl_mask;
};

class pair_lab : public nat_lab {
 public:
  // Homes, one file per pair, the tracker (extra words to its command
  // line) and an agent in every home, each classified (and, on gateways
  // with miniupnpd, holding a mapped port).
  bool build(std::vector<home_pair>& pairs, bool upnp, const std::vector<std::string>& tracker_extra,
             int64_t file_size) {
    if (!up()) return fail("bed: " + bed.error() + stun.out());
    int home = 1;
    std::vector<std::string> files;
    for (home_pair& p : pairs) {
      p.seed_home = home++;
      p.dl_home = home++;
      if (!bed.home(p.seed_home, p.seed_kind, upnp) || !bed.home(p.dl_home, p.dl_kind, upnp)) {
        return fail(bed.error());
      }
      if (!p.second_seed_kind.empty()) {
        p.second_seed_home = home++;
        if (!bed.home(p.second_seed_home, p.second_seed_kind, upnp)) return fail(bed.error());
      }
      std::string name = "pair" + std::to_string(p.seed_home) + ".bin";
      p.data = random_bytes(file_size, p.seed_home);
      write_file(dir.file(name), p.data);
      p.link = link_for(dir.file(name));
      p.id = sha1_of_file(dir.file(name));
      for (int h : {p.seed_home, p.second_seed_home}) {
        if (h != 0 && !write_complete_pair(p.data, p.id, seed_store(h), seed_mask(h))) {
          return fail("seed files");
        }
      }
      p.dl_store = dir.file(name + ".dl");
      p.dl_mask = dir.file(name + ".dl.mask");
      files.push_back("--file");
      files.push_back(p.id + ":" + std::to_string(file_size));
    }
    files.insert(files.end(), tracker_extra.begin(), tracker_extra.end());
    std::vector<std::string> first(files.begin() + 2, files.end());
    if (!start_tracker(files[1], first)) return fail("tracker: " + tracker.out());
    for (int h = 1; h < home; ++h) {
      if (!start_agent(h)) return fail("agent " + std::to_string(h));
    }
    for (int h = 1; h < home; ++h) {
      if (!agent(h).wait_output("nat type: ", 6000)) return fail("no class:\n" + agent(h).out());
      if (upnp && agent(h).out().find("behind nat:1") != std::string::npos &&
          !agent(h).wait_output("port mapped:", 10000)) {
        return fail("no mapping:\n" + agent(h).out());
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
      if (ctl(p.dl_home, "start", task_query(p.link, p.dl_store, p.dl_mask, true)).status != 200) {
        return fail("download start");
      }
    }
    return true;
  }

  // Public state of the downloader's task (-1 unreadable).
  int state_of(const home_pair& p) {
    return static_cast<int>(json_number(ctl(p.dl_home, "stat", "fileid=" + p.id).body, "state"));
  }

  bool wait_finished(const home_pair& p, int timeout_ms) {
    int64_t deadline = now_ms() + timeout_ms;
    while (now_ms() < deadline) {
      if (state_of(p) == 2) return true;
      sleep_us(100000);
    }
    return false;
  }

  // How the downloader reached the seed, from its own connect lines, the
  // seed's mapped port and the tracker's relays for it.
  std::string method(const home_pair& p) {
    const std::string dl = agent(p.dl_home).out();
    if (dl.find("start connect2 ") == std::string::npos) return "none started";
    if (dl.find("can connect2 ") == std::string::npos) return "refused";
    if (dl.find("connected ok:") == std::string::npos) return "no answer";
    int64_t target = number_after(dl, "send vrm connect 2:" + wan_of(p.seed_home, p.seed_kind) + ":");
    int64_t mapped = number_after(agent(p.seed_home).out(), "port mapped:");
    if (mapped != 0 && target == mapped) return "gateway port";
    return relayed_from(wan_of(p.dl_home, p.dl_kind)) ? "relayed" : "direct";
  }

  std::string logs(const home_pair& p) {
    return "seed:\n" + agent(p.seed_home).out() + "\ndownloader:\n" + agent(p.dl_home).out() +
           "\ntracker:\n" + tracker.out();
  }

  std::string error;
  temp_dir dir;

 private:
  bool fail(const std::string& what) {
    error = what;
    return false;
  }
  // Whether the tracker passed on a connect request of the agent at ip.
  bool relayed_from(const std::string& ip) {
    const std::string t = tracker.out();
    for (size_t at = t.find("relay sid:"); at != std::string::npos; at = t.find("relay sid:", at + 1)) {
      size_t eol = t.find('\n', at);
      size_t from = t.find(' ', at);
      if (from != std::string::npos && from < eol && t.compare(from + 1, ip.size() + 1, ip + ":") == 0) {
        return true;
      }
    }
    return false;
  }
  bool start_seed(const home_pair& p, int home, const std::string& kind) {
    if (ctl(home, "start", task_query(p.link, seed_store(home), seed_mask(home), false)).status !=
        200) {
      return fail("seed start");
    }
    if (!tracker.wait_output(" from " + wan_of(home, kind), 8000)) {
      return fail("seed login:\n" + tracker.out());
    }
    return true;
  }
  std::string seed_store(int home) { return dir.file("seed" + std::to_string(home)); }
  std::string seed_mask(int home) { return dir.file("seed" + std::to_string(home) + ".mask"); }
  static std::string task_query(const std::string& link, const std::string& store,
                                const std::string& mask, bool dl) {
    return "url=" + url_encode(link) + "&store=" + url_encode(store) + "&mask=" + url_encode(mask) +
           (dl ? "&dl=1" : "");
  }
  static std::string random_bytes(int64_t size, int seed) {
    std::string data(static_cast<size_t>(size), '\0');
    uint32_t x = 2463534242u + static_cast<uint32_t>(seed);
    for (char& c : data) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    return data;
  }
};

const int64_t pair_file_size = 1 << 20;

// Runs the pairs side by side in one bed and checks each against its row.
void check_pairs(std::vector<home_pair> pairs, bool upnp) {
  pair_lab lab;
  ASSERT_TRUE(lab.build(pairs, upnp, {}, pair_file_size)) << lab.error;
  ASSERT_TRUE(lab.start_pairs(pairs)) << lab.error;
  for (const home_pair& p : pairs) {
    std::string name = p.seed_kind + " seed, " + p.dl_kind + " downloader";
    if (p.expect_done) {
      EXPECT_TRUE(lab.wait_finished(p, 20000)) << name << "\n" << lab.logs(p);
      EXPECT_EQ(sha1_of_file(p.dl_store), p.id) << name;
    } else {
      // Nothing to wait for: the downloader refuses at once and keeps the
      // task waiting for a source.
      sleep_us(1000000);
      EXPECT_EQ(lab.state_of(p), 1) << name;
    }
    EXPECT_EQ(lab.method(p), p.expect_method) << name << "\n" << lab.logs(p);
  }
}

}  // namespace

// Gateways without port mapping: a full cone seed is reached directly, the
// others through a relayed connect, a symmetric side included as long as
// the other side's NAT lets the reply from a new port in; a port-restricted
// downloader and a symmetric seed have no way to meet and do not try.
TEST(nat_pairs, homes_meet_directly_or_through_the_relay) {
  check_pairs({{"full", "symmetric", true, "direct"},
               {"port", "port", true, "relayed"},
               {"symmetric", "restricted", true, "relayed"},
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
  ASSERT_TRUE(lab.build(pairs, false, {"--no-relay"}, 4 << 20)) << lab.error;
  ASSERT_TRUE(lab.start_pairs(pairs)) << lab.error;
  const home_pair& p = pairs[0];
  child_process& dl = lab.agent(p.dl_home);
  const std::string filtered = wan_of(p.seed_home, p.seed_kind) + ":";
  const std::string attempt = "send vrm connect 2:" + filtered;
  ASSERT_TRUE(dl.wait_output("start connect2 " + filtered, 5000)) << dl.out();
  int64_t deadline = now_ms() + 6000;
  std::string peers;
  for (;;) {
    peers = lab.ctl(p.dl_home, "peer", "fileid=" + p.id).body;
    size_t listed = peers.find("\"" + filtered);
    size_t free_list = peers.find("\"freepeers\"");
    if (count_of(dl.out(), attempt) >= 6 && listed != std::string::npos && listed > free_list) break;
    ASSERT_LT(now_ms(), deadline) << peers << "\n" << lab.logs(p);
    sleep_us(50000);
  }
  // Dropped after its sixth attempt, while the task still downloads.
  std::string before_retry = dl.out();
  size_t again = before_retry.find("start connect2 " + filtered,
                                   before_retry.find("start connect2 " + filtered) + 1);
  EXPECT_EQ(count_of(before_retry.substr(0, again), attempt), 6) << before_retry;
  EXPECT_EQ(lab.state_of(p), 1) << peers;
  EXPECT_GE(count_of(lab.tracker.out(), "drop relay switched off"), 6) << lab.tracker.out();
  ASSERT_TRUE(lab.wait_finished(p, 30000)) << lab.logs(p);
  EXPECT_EQ(sha1_of_file(p.dl_store), p.id);
}
