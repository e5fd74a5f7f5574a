/*
 * Starts real programs as child processes and drives them. make_media writes the file, and each
 * source serves it. The tracker is given the file's id, size and every source port known so far.
 * The agent is given the tracker's UDP and HTTP ports, so the calls must come in that order. Ports
 * that the programs pick themselves are read back from their output, and the agent is then
 * controlled over HTTP on its control port through ctl and stat.
 */
#include "tests/support_lab.h"

#include <signal.h>

#include <cstdlib>
#include <ctime>
#include <cstring>
#include <random>

#include "common/platform.h"
#include "lab/seedpair.h"

namespace {

// Returns 0 when the marker is missing or no digits follow it, since atoi yields 0 there; callers
// treat 0 as failure.
uint16_t port_after(const std::string& out, const std::string& marker) {
  size_t at = out.find(marker);
  if (at == std::string::npos) return 0;
  return static_cast<uint16_t>(atoi(out.c_str() + at + marker.size()));
}

}  // namespace

// A plain text search that takes the first "key": with no space before the value, so {"state":3}
// gives 3. Returns -1 when the key is absent.
int64_t json_number(const std::string& json, const std::string& key) {
  std::string quoted = "\"" + key + "\":";
  size_t at = json.find(quoted);
  if (at == std::string::npos) return -1;
  return strtoll(json.c_str() + at + quoted.size(), nullptr, 10);
}

lab_network::~lab_network() {
  // Only signals, without waiting. The agent is killed outright.
  if (agent) agent->send_signal(SIGKILL);
  for (auto& s : sources) s->send_signal(SIGTERM);
  tracker.send_signal(SIGTERM);
}

bool lab_network::make_media(int64_t bytes, const std::string& name) {
  media_path = dir.file(name);
  std::string data(static_cast<size_t>(bytes), '\0');
  // Seeded from the size, so equal sizes give equal content. A tail shorter than 8 bytes stays
  // zero: 20 bytes get 16 random bytes and 4 zeros.
  std::mt19937_64 gen(static_cast<uint64_t>(bytes) * 7919u);
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    uint64_t v = gen();
    memcpy(&data[i], &v, 8);
  }
  write_file(media_path, data);
  size = bytes;
  id = sha1_of_file(media_path);
  link = link_for(media_path);
  store_path = dir.file("store.bin");
  mask_path = dir.file("store.mask");
  return true;
}

bool lab_network::start_source(const std::vector<std::string>& extra) {
  auto source = std::make_unique<child_process>();
  // Port 0 lets the source pick its own port, which is then read from its output.
  std::vector<std::string> argv = {bin_path("vrm-source"), "--port", "0", "--file", media_path};
  argv.insert(argv.end(), extra.begin(), extra.end());
  if (!source->start(argv) || !source->wait_output("listening on ", 60000)) return false;
  source_ports.push_back(port_after(source->out(), "listening on "));
  sources.push_back(std::move(source));
  // The source is kept even when its port could not be read, so the destructor still stops it.
  return source_ports.back() != 0;
}

bool lab_network::start_tracker(const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {bin_path("vrm-tracker"), "--udp-port", "0", "--http-port", "0",
                                   "--file", id + ":" + std::to_string(size), "--hb-gap", "5"};
  for (uint16_t p : source_ports) {
    argv.push_back("--source");
    argv.push_back("127.0.0.1:" + std::to_string(p));
  }
  argv.insert(argv.end(), extra.begin(), extra.end());
  if (!tracker.start(argv) || !tracker.wait_output("tracker udp port:", 10000)) return false;
  std::string out = tracker.out();
  tracker_udp = port_after(out, "tracker udp port:");
  tracker_http = port_after(out, " http port:");
  return tracker_udp != 0 && tracker_http != 0;
}

bool lab_network::start_agent(const std::vector<std::string>& extra) {
  agent = std::make_unique<child_process>();
  control = free_tcp_port();
  std::vector<std::string> argv = {
      bin_path("daderarav"), "-o", std::to_string(control), "-b",
      std::to_string(static_cast<int64_t>(time(nullptr)) * 1000), "-t",
      "127.0.0.1:" + std::to_string(tracker_udp), "-f",
      "http://127.0.0.1:" + std::to_string(tracker_http) + "/rt/vrmroute"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // The prefix goes in front, so its first word becomes the program that is run.
  argv.insert(argv.begin(), agent_prefix.begin(), agent_prefix.end());
  if (!agent->start(argv)) return false;
  // Polls the control port for up to 400 × 25 ms, about 10 s, until "files" answers 200.
  for (int i = 0; i < 400; ++i) {
    if (control_get(control, "files").status == 200) return true;
    sleep_us(25000);
  }
  return false;
}

void lab_network::stop_agent() {
  if (!agent) return;
  agent->send_signal(SIGTERM);
  agent->wait_exit(15000);
}

void lab_network::kill_agent() {
  if (!agent) return;
  agent->send_signal(SIGKILL);
  agent->wait_exit(5000);
}

int64_t lab_network::stop_source(size_t i) {
  if (i >= sources.size()) return -1;
  sources[i]->send_signal(SIGTERM);
  if (!sources[i]->wait_exit(10000)) return -1;
  std::string out = sources[i]->out();
  size_t at = out.rfind("data requests:");
  if (at == std::string::npos) return -1;
  // 14 is the length of "data requests:"; rfind takes the last such line.
  return strtoll(out.c_str() + at + 14, nullptr, 10);
}

http_reply lab_network::ctl(const std::string& action, const std::string& query) {
  return control_get(control, action, query);
}

http_reply lab_network::start_download(bool dl, const std::string& link_text) {
  const std::string& l = link_text.empty() ? link : link_text;
  return ctl("start", "url=" + url_encode(l) + "&store=" + url_encode(store_path) +
                          "&mask=" + url_encode(mask_path) + (dl ? "&dl=1" : ""));
}

http_reply lab_network::stat() { return ctl("stat", "fileid=" + id); }

int lab_network::state_now(int64_t* finished) {
  http_reply r = stat();
  if (r.status != 200) return -1;
  if (finished != nullptr) *finished = json_number(r.body, "finished_size");
  return static_cast<int>(json_number(r.body, "state"));
}

bool lab_network::wait_state(int state, int timeout_ms) {
  int64_t deadline = now_ms() + timeout_ms;
  while (now_ms() < deadline) {
    if (state_now() == state) return true;
    sleep_us(50000);
  }
  return false;
}

bool write_complete_pair(const std::string& data, const std::string& id_text,
                         const std::string& store_path, const std::string& mask_path) {
  return write_seed_pair(data, id_text, store_path, mask_path);
}
