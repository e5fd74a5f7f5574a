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
