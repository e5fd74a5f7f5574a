/*
 * Sets up the test bed's files and processes. media_file writes seeded pseudo-random content and
 * derives its SHA-1 and link. bed_agent runs daderarav through bed.in for one host and calls its
 * control API from a child process that enters that host's namespace. swarm_bed brings up the bed,
 * the vrm-stun probe server and a tracker for one file in the pub namespace. Each start helper
 * polls until the process prints a ready line or, for agents, until the files action answers 200,
 * so bed_agent::start must succeed before ctl and the task helpers get answers.
 */
#include "tests/support_swarm.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <cstring>
#include <random>

#include "common/platform.h"
#include "tests/support_lab.h"

// The generator seed mixes the size in with seed. Only whole 8-byte words are filled, so any tail
// of size mod 8 bytes stays zero: for 20 bytes, words are written at 0 and 8, and bytes 16 to 19
// are zero.
bool media_file::make(const std::string& file_path, int64_t bytes, uint64_t seed) {
  path = file_path;
  size = bytes;
  data.assign(static_cast<size_t>(bytes), '\0');
  std::mt19937_64 gen(seed * 7919u + static_cast<uint64_t>(bytes));
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    uint64_t v = gen();
    memcpy(&data[i], &v, 8);
  }
  write_file(path, data);
  id = sha1_of_file(path);
  link = link_for(path);
  return id.size() == 40;
}

bed_agent::bed_agent(const net_bed& owner_bed, const std::string& host_name,
                     const std::string& files_dir)
    : host(host_name), bed(owner_bed), dir(files_dir), name(host_name) {}

bed_agent::bed_agent(const net_bed& owner_bed, const std::string& host_name,
                     const std::string& files_dir, const std::string& agent_name,
                     uint16_t control_port)
    : host(host_name), bed(owner_bed), dir(files_dir), name(agent_name), control(control_port) {}

// Sends SIGKILL without waiting: the process member's destructor runs after this body and reaps
// the child.
bed_agent::~bed_agent() {
  if (process.id() > 0) process.send_signal(SIGKILL);
}

bool bed_agent::start(const std::vector<std::string>& extra) {
  // -b gets the wall clock in milliseconds.
  std::string ref = std::to_string(static_cast<int64_t>(time(nullptr)) * 1000);
  std::vector<std::string> argv = {bin_path("daderarav"), "-b", ref, "-t", bed_tracker_udp,
                                   "-s", bed_pub_ip, "-f", bed_tracker_http};
  // -o is passed only for a port other than the default, so an agent on the default port is
  // started without it.
  if (control != bed_control_port) {
    argv.push_back("-o");
    argv.push_back(std::to_string(control));
  }
  argv.insert(argv.end(), extra.begin(), extra.end());
  if (!process.start(bed.in(host, argv))) return false;
  // Readiness means the files action answers 200, polled every 25 ms for up to 10 s. On a timeout
  // the process keeps running until the destructor kills it.
  int64_t deadline = now_ms() + 10000;
  while (now_ms() < deadline) {
    if (ctl("files").status == 200) return true;
    sleep_us(25000);
  }
  return false;
}

bool bed_agent::wait_classified(int timeout_ms) {
  return process.wait_output("nat type: ", timeout_ms);
}

// Waits up to 15 s for a graceful exit; a child still alive after that is left to the destructor's
// SIGKILL.
void bed_agent::stop() {
  if (process.id() <= 0) return;
  process.send_signal(SIGTERM);
  process.wait_exit(15000);
}

// The control port listens inside the host's namespace: the request is
// made by a child that entered it, and the reply comes back over a pipe.
http_reply bed_agent::ctl(const std::string& action, const std::string& query) {
  // The pipe is made before the namespace child so that it inherits both ends. The child closes
  // the read end, writes the status, a newline and the body, and returns 1 on a short write.
  int fds[2];
  http_reply reply;
  if (pipe(fds) != 0) return reply;
  int code = run_in_netns(bed.ns(host), [&] {
    close(fds[0]);
    http_reply r = control_get(control, action, query);
    std::string text = std::to_string(r.status) + "\n" + r.body;
    ssize_t w = write(fds[1], text.data(), text.size());
    close(fds[1]);
    return w == static_cast<ssize_t>(text.size()) ? 0 : 1;
  });
  // The parent must close its own write end before reading, or read would never see end of file.
  close(fds[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  // A nonzero result from run_in_netns, or text with no newline, leaves status 0, as in
  // http_exchange's no-reply case. atoi stops at the newline, so "200\n[]" gives status 200 and
  // body "[]".
  if (code != 0) return reply;
  size_t eol = text.find('\n');
  if (eol == std::string::npos) return reply;
  reply.status = atoi(text.c_str());
  reply.body = text.substr(eol + 1);
  return reply;
}

// Each value is url_encoded so that the link's and the paths' reserved characters survive in the
// query; dl=1 is added only when download is true.
http_reply bed_agent::start_task(const media_file& m, bool download) {
  return ctl("start", "url=" + url_encode(m.link) + "&store=" + url_encode(store_path()) +
                          "&mask=" + url_encode(mask_path()) + (download ? "&dl=1" : ""));
}

// finished_size and state come from the same reply, so both describe the same moment.
int bed_agent::state(const media_file& m, int64_t* finished) {
  http_reply r = ctl("stat", "fileid=" + m.id);
  if (r.status != 200) return -1;
  if (finished != nullptr) *finished = json_number(r.body, "finished_size");
  return static_cast<int>(json_number(r.body, "state"));
}

// Polls every 100 ms; a missing answer, -1, just counts as not yet.
bool bed_agent::wait_state(const media_file& m, int wanted, int timeout_ms) {
  int64_t deadline = now_ms() + timeout_ms;
  while (now_ms() < deadline) {
    if (state(m) == wanted) return true;
    sleep_us(100000);
  }
  return false;
}

// A missing store reads as empty, so its hash is that of empty content.
bool bed_agent::store_is(const media_file& m) const {
  return sha1_of_file(store_path()) == m.id;
}

bool bed_agent::seed_files(const media_file& m) const {
  return write_complete_pair(m.data, m.id, store_path(), mask_path());
}

bool swarm_bed::up() {
  if (!bed.up()) return false;
  // up succeeds only once the probe server has printed its listening line, within 10 s.
  if (!stun.start(bed.in("pub", {bin_path("vrm-stun"), "--bind", bed_pub_ip, "--second-ip",
                                 bed_pub_second_ip}))) {
    return false;
  }
  return stun.wait_output("listening on ", 10000);
}

bool swarm_bed::start_tracker(const media_file& m, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {bin_path("vrm-tracker"), "--bind", bed_pub_ip, "--file",
                                   m.id + ":" + std::to_string(m.size), "--hb-gap", "5"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // Assigning a new child_process destroys the previous one, if any, which kills and reaps it.
  tracker = std::make_unique<child_process>();
  return tracker->start(bed.in("pub", argv)) && tracker->wait_output("tracker udp port:", 10000);
}

void swarm_bed::stop_tracker() {
  if (!tracker) return;
  tracker->send_signal(SIGKILL);
  tracker->wait_exit(5000);
}

// Pads agents with null slots so that agent i lands at index i - 1, whatever order the hosts are
// added in.
bool swarm_bed::add_agent(int i) {
  if (!bed.host(host_name(i), host_ip(i))) return false;
  while (static_cast<int>(agents.size()) < i) agents.push_back(nullptr);
  agents[static_cast<size_t>(i - 1)] = std::make_unique<bed_agent>(bed, host_name(i), dir);
  return true;
}
