// A small network of real programs for end-to-end tests: HTTP sources, a
// tracker and the agent, all on loopback, each with its own output.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support_process.h"

class lab_network {
 public:
  lab_network() = default;
  ~lab_network();

  // Writes a file of pseudo-random bytes and remembers its link.
  bool make_media(int64_t size, const std::string& name = "media.bin");
  // Each call starts one vrm-source serving the media; extra options add faults.
  bool start_source(const std::vector<std::string>& extra = {});
  bool start_tracker(const std::vector<std::string>& extra = {});
  bool start_agent(const std::vector<std::string>& extra = {});
  void stop_agent();  // SIGTERM and wait
  void kill_agent();  // SIGKILL
  // SIGTERM to source i and its count of data requests, as it logs on exit;
  // -1 when it did not say.
  int64_t stop_source(size_t i);

  http_reply ctl(const std::string& action, const std::string& query = "");
  // "start" with the media's link and the store/mask paths of this network.
  http_reply start_download(bool dl, const std::string& link_text = "");
  http_reply stat();
  // Public state and finished size from a "stat" reply; -1 when unreadable.
  int state_now(int64_t* finished = nullptr);
  bool wait_state(int state, int timeout_ms);

  temp_dir dir;
  std::string media_path;
  std::string id;
  int64_t size = 0;
  std::string link;
  std::string store_path;
  std::string mask_path;
  std::vector<std::unique_ptr<child_process>> sources;
  std::vector<uint16_t> source_ports;
  child_process tracker;
  uint16_t tracker_udp = 0;
  uint16_t tracker_http = 0;
  std::unique_ptr<child_process> agent;
  uint16_t control = 0;
  // Words run before the agent's own, e.g. a shell that sets a limit.
  std::vector<std::string> agent_prefix;
};

int64_t json_number(const std::string& json, const std::string& key);

// Writes the store and mask files of a complete download of `data`, as the
// agent leaves them, so a task started on them serves at once.
bool write_complete_pair(const std::string& data, const std::string& id_text,
                         const std::string& store_path, const std::string& mask_path);
