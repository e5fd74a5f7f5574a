// The gateway client against miniupnpd on a home gateway of the network bed,
// under both descriptions the daemon offers (version 1 and version 2): the
// agent maps its peer port, removes only its own stale mappings, tells the
// tracker, and datagrams from the internet reach it through the mapping; a
// taken external port moves the mapping to the next one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/platform.h"
#include "protocol/tarvolink.h"
#include "tests/support_netbed.h"
#include "tests/support_process.h"

namespace {

const char* const gateway_desc = "http://192.168.1.1:5000/rootDesc.xml";
const char* const tracker_addr = "198.51.100.1";
const char* const home_wan = "198.51.100.11";

struct mapping {
  std::string protocol;
  int external = 0;
  std::string client;
  int internal = 0;
  std::string description;
};

// The gateway's table as `upnpc -l` prints it, e.g.
// " 0 UDP 41000->192.168.1.2:40000 'vrm-upnpc' '' 604798".
std::vector<mapping> list_mappings(const net_bed& bed) {
  std::string out;
  bed.run("h1", {"upnpc", "-i", "-u", gateway_desc, "-l"}, &out);
  std::vector<mapping> list;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    int index, external, internal;
    char protocol[8], client[32], description[64];
    if (sscanf(line.c_str(), " %d %7s %d->%31[0-9.]:%d '%63[^']'", &index, protocol, &external,
               client, &internal, description) == 6) {
      list.push_back({protocol, external, client, internal, description});
    }
  }
  return list;
}

const mapping* find_mapping(const std::vector<mapping>& list, int external) {
  for (const mapping& m : list) {
    if (m.external == external) return &m;
  }
  return nullptr;
}

// Adds a UDP mapping from namespace `from` (h1 or gw1) with upnpc.
bool add_mapping(const net_bed& bed, const std::string& from, const std::string& client,
                 int internal, int external, const std::string& description) {
  std::string out;
  int code = bed.run(from, {"upnpc", "-i", "-u", gateway_desc, "-e", description, "-a", client,
                            std::to_string(internal), std::to_string(external), "UDP"},
                     &out);
  return code == 0 && out.find("is redirected to internal") != std::string::npos;
}

// One datagram from the internet's first address to the home's WAN port.
bool send_from_internet(const net_bed& bed, int port) {
  return run_in_netns(bed.ns("pub"), [port] {
           int fd = socket(AF_INET, SOCK_DGRAM, 0);
           sockaddr_in to;
           memset(&to, 0, sizeof to);
           to.sin_family = AF_INET;
           to.sin_port = htons(static_cast<uint16_t>(port));
           inet_pton(AF_INET, home_wan, &to.sin_addr);
           ssize_t n = sendto(fd, "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
           close(fd);
           return n == 5 ? 0 : 1;
         }) == 0;
}

// Datagrams that entered h1 for a local UDP port, counted by a rule set up
// with watch_port.
bool watch_port(const net_bed& bed, int port) {
  std::string rules = "add table inet watch { chain input { type filter hook input priority 0; "
                      "udp dport " + std::to_string(port) + " counter; }; }";
  return bed.run("h1", {"nft", rules}) == 0;
}

int watched_packets(const net_bed& bed) {
  std::string out;
  bed.run("h1", {"nft", "list", "table", "inet", "watch"}, &out);
  size_t at = out.find("counter packets ");
  return at == std::string::npos ? -1 : atoi(out.c_str() + at + 16);
}

bool wait_for(const std::function<bool()>& done, int timeout_ms) {
  int64_t deadline = now_ms() + timeout_ms;
  while (!done()) {
    if (now_ms() > deadline) return false;
    sleep_us(50000);
  }
  return true;
}

class upnp_gateway : public ::testing::TestWithParam<bool> {};

TEST_P(upnp_gateway, agent_maps_its_peer_port_cleans_its_stale_mappings_and_tells_the_tracker) {
  const bool igd_v1 = GetParam();
  net_bed bed;
  ASSERT_TRUE(bed.up()) << bed.error();
  ASSERT_TRUE(bed.home(1, "port", true, igd_v1)) << bed.error();
  std::string desc;
  ASSERT_EQ(bed.run("h1", {"curl", "-s", gateway_desc}, &desc), 0);
  EXPECT_NE(desc.find(igd_v1 ? "WANIPConnection:1" : "WANIPConnection:2"), std::string::npos);

  // Left by an earlier run: one of ours, one of another program, and one of
  // ours for another address.
  ASSERT_TRUE(add_mapping(bed, "h1", "192.168.1.2", 30000, 30001, "vrm-upnpc"));
  ASSERT_TRUE(add_mapping(bed, "h1", "192.168.1.2", 30002, 30003, "other"));
  ASSERT_TRUE(add_mapping(bed, "gw1", "192.168.1.1", 30004, 30005, "vrm-upnpc"));

  const std::string id = "0123456789abcdef0123456789abcdef01234567";
  const int64_t size = 1048576;
  child_process tracker;
  ASSERT_TRUE(tracker.start(bed.in("pub", {bin_path("vrm-tracker"), "--bind", tracker_addr,
                                           "--file", id + ":" + std::to_string(size), "--hb-gap",
                                           "1"})));
  ASSERT_TRUE(tracker.wait_output("tracker udp port:", 5000)) << tracker.err();
  // The agent asks for a mapping once its probe has found the NAT.
  child_process probe;
  ASSERT_TRUE(probe.start(bed.in("pub", {bin_path("vrm-stun"), "--bind", tracker_addr,
                                         "--second-ip", "198.51.100.2"})));
  ASSERT_TRUE(probe.wait_output("listening on", 5000)) << probe.err();

  child_process agent;
  ASSERT_TRUE(agent.start(bed.in(
      "h1", {bin_path("daderarav"), "-o", "6714", "-b",
             std::to_string(static_cast<int64_t>(time(nullptr)) * 1000), "-t", tracker_addr, "-f",
             std::string("http://") + tracker_addr + ":5000/rt/vrmroute", "-s", tracker_addr})));
  ASSERT_TRUE(agent.wait_output("port mapped:", 8000)) << agent.out();

  // Exactly one mapping of ours: the peer socket's port, at the port above it.
  std::vector<mapping> list;
  ASSERT_TRUE(wait_for([&] {
    list = list_mappings(bed);
    return find_mapping(list, 30001) == nullptr;
  }, 3000));
  const mapping* ours = nullptr;
  for (const mapping& m : list) {
    if (m.description == "vrm-upnpc" && m.client == "192.168.1.2") {
      EXPECT_EQ(ours, nullptr) << "a second mapping of ours: " << m.external;
      ours = &m;
    }
  }
  ASSERT_NE(ours, nullptr);
  EXPECT_EQ(ours->protocol, "UDP");
  EXPECT_GE(ours->internal, 20000);
  EXPECT_LE(ours->internal, 24999);
  EXPECT_EQ(ours->external, ours->internal + 1);
  ASSERT_NE(find_mapping(list, 30003), nullptr);
  EXPECT_EQ(find_mapping(list, 30003)->description, "other");
  ASSERT_NE(find_mapping(list, 30005), nullptr);
  EXPECT_EQ(find_mapping(list, 30005)->client, "192.168.1.1");
  const int internal = ours->internal, external = ours->external;
  std::string sockets;
  bed.run("h1", {"ss", "-uanp"}, &sockets);
  EXPECT_NE(sockets.find(":" + std::to_string(internal) + " "), std::string::npos) << sockets;

  // From the internet, through the mapping, to the agent's peer port.
  ASSERT_TRUE(watch_port(bed, internal));
  ASSERT_TRUE(send_from_internet(bed, external));
  EXPECT_TRUE(wait_for([&] { return watched_packets(bed) == 1; }, 2000)) << watched_packets(bed);

  // A task logs in with the mapped port and keeps telling it in heartbeats.
  temp_dir dir;
  std::string link = format_tarvo_link("film.bin", size, id);
  std::string out;
  ASSERT_EQ(bed.run("h1", {bin_path("daderarav-ctl"), "start", link, dir.file("film.bin"),
                           dir.file("film.mask"), "--dl"},
                    &out),
            0)
      << out;
  std::string mapped_text = " mapped:" + std::to_string(external);
  // The mapping starts at the probe's first answer, so the login may still
  // come before the class is known; heartbeats tell both.
  EXPECT_TRUE(tracker.wait_output(mapped_text + " peers:", 5000)) << tracker.out();
  EXPECT_TRUE(wait_for([&] {
    const std::string t = tracker.out();
    size_t hb = t.find("heartbeat sid:");
    return hb != std::string::npos && t.find("nat:12" + mapped_text, hb) != std::string::npos;
  }, 8000)) << tracker.out();
}

INSTANTIATE_TEST_SUITE_P(igd, upnp_gateway, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return std::string(p.param ? "version1" : "version2");
                         });

// On a symmetric gateway, with the port above the internal one taken by
// another client, the mapping lands on the next port and still lets
// datagrams in.
TEST(upnp_gateway_ports, a_taken_external_port_moves_the_mapping_to_the_next) {
  net_bed bed;
  ASSERT_TRUE(bed.up()) << bed.error();
  ASSERT_TRUE(bed.home(1, "symmetric", true)) << bed.error();
  ASSERT_TRUE(add_mapping(bed, "gw1", "192.168.1.1", 30001, 30001, "other"));
  child_process mapper;
  ASSERT_TRUE(mapper.start(bed.in("h1", {bin_path("upnp-map"), "--port", "30000", "--seconds", "30"})));
  ASSERT_TRUE(mapper.wait_output("mapped ", 9000)) << mapper.out();
  EXPECT_NE(mapper.out().find("mapped 30002\n"), std::string::npos) << mapper.out();
  std::vector<mapping> list = list_mappings(bed);
  const mapping* m = find_mapping(list, 30002);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->client, "192.168.1.2");
  EXPECT_EQ(m->internal, 30000);
  ASSERT_TRUE(send_from_internet(bed, 30002));
  EXPECT_TRUE(mapper.wait_output("got 5 bytes from 198.51.100.1:", 2000)) << mapper.out();
}

// An earlier run's mapping on the very port now tried is taken over by the
// new mapping, and the cleanup must not delete it afterwards.
TEST(upnp_gateway_ports, a_stale_mapping_on_the_tried_port_is_kept_as_the_new_one) {
  net_bed bed;
  ASSERT_TRUE(bed.up()) << bed.error();
  ASSERT_TRUE(bed.home(1, "port", true)) << bed.error();
  ASSERT_TRUE(add_mapping(bed, "h1", "192.168.1.2", 31000, 30001, "vrm-upnpc"));
  ASSERT_TRUE(add_mapping(bed, "h1", "192.168.1.2", 31002, 30003, "vrm-upnpc"));
  child_process mapper;
  ASSERT_TRUE(mapper.start(bed.in("h1", {bin_path("upnp-map"), "--port", "30000", "--seconds", "30"})));
  ASSERT_TRUE(mapper.wait_output("mapped 30001\n", 5000)) << mapper.out();
  std::vector<mapping> list;
  ASSERT_TRUE(wait_for([&] {
    list = list_mappings(bed);
    return find_mapping(list, 30003) == nullptr;
  }, 3000));
  const mapping* m = find_mapping(list, 30001);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->internal, 30000);
  ASSERT_TRUE(send_from_internet(bed, 30001));
  EXPECT_TRUE(mapper.wait_output("got 5 bytes from 198.51.100.1:", 2000)) << mapper.out();
}

// Two agents on one host behind one gateway: the second one's clean-up
// deletes what an earlier run left (an internal port nobody holds, or its own
// port) and leaves the first one's live mapping, whose port is held.
TEST(upnp_gateway_ports, the_clean_up_leaves_the_live_mapping_of_another_agent_on_the_host) {
  net_bed bed;
  ASSERT_TRUE(bed.up()) << bed.error();
  ASSERT_TRUE(bed.home(1, "port", true)) << bed.error();
  child_process first;
  ASSERT_TRUE(first.start(bed.in("h1", {bin_path("upnp-map"), "--port", "30000", "--seconds", "30"})));
  ASSERT_TRUE(first.wait_output("mapped 30001\n", 8000)) << first.out();

  ASSERT_TRUE(add_mapping(bed, "h1", "192.168.1.2", 31000, 31001, "vrm-upnpc"));
  ASSERT_TRUE(add_mapping(bed, "h1", "192.168.1.2", 30100, 31101, "vrm-upnpc"));
  child_process second;
  ASSERT_TRUE(second.start(bed.in("h1", {bin_path("upnp-map"), "--port", "30100", "--seconds", "30"})));
  ASSERT_TRUE(second.wait_output("mapped 30101\n", 8000)) << second.out();
  std::vector<mapping> list;
  EXPECT_TRUE(wait_for([&] {
    list = list_mappings(bed);
    return find_mapping(list, 31001) == nullptr && find_mapping(list, 31101) == nullptr;
  }, 5000)) << "the earlier run's mappings stay";
  const mapping* live = find_mapping(list, 30001);
  ASSERT_NE(live, nullptr) << "the first agent's mapping was deleted";
  EXPECT_EQ(live->internal, 30000);
  ASSERT_NE(find_mapping(list, 30101), nullptr);
  ASSERT_TRUE(send_from_internet(bed, 30001));
  EXPECT_TRUE(first.wait_output("got 5 bytes from 198.51.100.1:", 2000)) << first.out();
}

}  // namespace
