// Agents in the namespaces of a net_bed, driven as a front-end would: each
// agent runs in one host's namespace, its control API is called from inside
// that namespace, and the tests read its answers, its output and the files
// it stored. swarm_bed adds the services of the bed's "internet" (the
// tracker and the probe server in the pub namespace) and flat hosts on the
// bridge, one address per agent; beds with homes behind NATs use bed_agent
// the same way on their home hosts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/controlauth.h"
#include "tests/support_netbed.h"
#include "tests/support_process.h"

// The bed's "internet" services, as netbed's pub namespace holds them.
const char* const bed_pub_ip = "198.51.100.1";
const char* const bed_pub_second_ip = "198.51.100.2";
const char* const bed_tracker_udp = "198.51.100.1:25288";
const char* const bed_tracker_http = "http://198.51.100.1:5000/rt/vrmroute";
const uint16_t bed_control_port = control_default_port;

// A file of pseudo-random bytes and the link that names it.
struct media_file {
  bool make(const std::string& file_path, int64_t bytes, uint64_t seed = 1);
  std::string path;
  std::string data;
  std::string id;  // 40 hex characters
  std::string link;
  int64_t size = 0;
};

class bed_agent {
 public:
  bed_agent(const net_bed& bed, const std::string& host, const std::string& dir);
  // A further agent on the same host (the same address): its own control
  // port, and files named after `name` instead of the host.
  bed_agent(const net_bed& bed, const std::string& host, const std::string& dir,
            const std::string& name, uint16_t control_port);
  ~bed_agent();  // SIGKILL if still running

  // Starts daderarav in the host's namespace against the bed's tracker and
  // probe server, with `extra` options appended; waits for its control API.
  bool start(const std::vector<std::string>& extra = {});
  void stop();  // SIGTERM and wait
  // The agent's probe has classified its network (until then it counts as
  // symmetric, and pairs that need gateway ports cannot connect).
  bool wait_classified(int timeout_ms = 9000);
  child_process& proc() { return process; }

  http_reply ctl(const std::string& action, const std::string& query = "");
  // Files of this agent: DIR/NAME.store and DIR/NAME.mask (NAME: the host's).
  std::string store_path() const { return dir + "/" + name + ".store"; }
  std::string mask_path() const { return dir + "/" + name + ".mask"; }
  http_reply start_task(const media_file& m, bool download);
  // Public state ("stat"); -1 when there is no answer.
  int state(const media_file& m, int64_t* finished = nullptr);
  bool wait_state(const media_file& m, int wanted, int timeout_ms);
  // The stored file is the media, byte for byte (its SHA-1 is the link's).
  bool store_is(const media_file& m) const;
  // Writes a complete store and mask pair of the media, as a finished
  // download leaves them, so that the agent serves at once.
  bool seed_files(const media_file& m) const;

  const std::string host;

 private:
  const net_bed& bed;
  std::string dir;
  std::string name;
  uint16_t control = bed_control_port;
  child_process process;
};

// A bed with the tracker and the probe server in its "internet" and flat
// hosts on the bridge: host i (from 1) is "aI" at 198.51.100.(20 + I).
class swarm_bed {
 public:
  explicit swarm_bed(const std::string& dir) : dir(dir) {}
  bool up();
  // The tracker for one file; extra words go to its command line. A
  // tracker started again forgets every login (agents log in anew).
  bool start_tracker(const media_file& m, const std::vector<std::string>& extra = {});
  void stop_tracker();
  // Adds flat host aI (and its agent object, not yet started).
  bool add_agent(int i);
  bed_agent& agent(int i) { return *agents.at(static_cast<size_t>(i - 1)); }
  static std::string host_name(int i) { return "a" + std::to_string(i); }
  static std::string host_ip(int i) { return "198.51.100." + std::to_string(20 + i); }

  net_bed bed;
  child_process stun;
  std::unique_ptr<child_process> tracker;  // a new one per start_tracker
  std::vector<std::unique_ptr<bed_agent>> agents;

 private:
  std::string dir;
};
