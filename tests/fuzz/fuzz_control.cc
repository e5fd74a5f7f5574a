// The agent's own front doors: its control API (authentication, every
// action's parameter checks, the link parser behind "start", the Range of a
// "file" request) and its peer socket. The harness is the agent's worker
// itself, started as the program starts it, on a loopback control port,
// inside the scratch folder it was started in, which it makes its root, so
// that paths named by an input cannot reach any other file.
//
// Input: an HTTP request sent on a fresh control connection; each "@A" in
// it becomes a valid "t=..&k=.." pair for now (the fuzzer cannot sign).
// An input that starts with "U:" is instead one datagram to the peer socket.
//
// One finished task is always present (a 600001-byte file with a mask that
// claims every block), so "file" requests stream real bytes. Checks: every
// reply is a status line or nothing; a 206 reply's Content-Range lies inside
// the file and its length agrees; streamed bytes equal the file's bytes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <dirent.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/platform.h"
#include "daderarav/fileblock.h"
#include "daderarav/filestorage.h"
#include "daderarav/vrmworker.h"
#include "lab/ctlclient.h"
#include "protocol/tarvolink.h"
#include "tests/fuzz/fuzz_driver.h"

namespace {

const int64_t file_size = 600001;
const char root_marker[] = "fuzz-control-root";
const char file_id_text[] = "0123456789abcdef0123456789abcdef01234567";

uint8_t file_byte(int64_t i) { return static_cast<uint8_t>((i * 7 + i / 251) & 0xff); }

void write_whole(const char* path, const uint8_t* data, size_t len) {
  int fd = ::open(path, O_CREAT | O_TRUNC | O_WRONLY, 0600);
  if (fd < 0 || write(fd, data, len) != static_cast<ssize_t>(len)) fuzz_fail("scratch write");
  ::close(fd);
}

// The store file and a mask that claims all of it, made with the storage's
// own layout functions.
void make_finished_file(const std::string& dir) {
  std::vector<uint8_t> bytes(static_cast<size_t>(file_size));
  for (int64_t i = 0; i < file_size; ++i) bytes[static_cast<size_t>(i)] = file_byte(i);
  write_whole((dir + "/data").c_str(), bytes.data(), bytes.size());
  mask_layout l = layout_for(file_size);
  std::vector<uint8_t> image(static_cast<size_t>(l.image_size));
  init_mask_image(image.data(), file_size);
  for (int32_t i = 0; i < l.n_blocks; ++i) bitmap_set(mask_bitmap(image.data()), static_cast<uint32_t>(i));
  set_mask_finished_size(image.data(), file_size);
  stamp_mask_checksum(image.data(), l.image_size);
  write_whole((dir + "/data.mask").c_str(), image.data(), image.size());
}

std::string fixed_link() {
  return format_tarvo_link("data", file_size, file_id_text);
}

class control_looper : public vrmworker {
 public:
  bool on_init() override {
    // The scratch root is the working folder, marked as such by whoever
    // prepared it (scripts/fuzz): the fuzzer's corpus and crash paths are
    // given relative to it, so they still resolve after the chroot.
    if (access(root_marker, F_OK) != 0) {
      fprintf(stderr, "fuzz_control runs only in a folder holding %s (see scripts/fuzz)\n",
              root_marker);
      return false;
    }
    if (!vrmworker::on_init()) return false;
    make_finished_file(".");
    if (chroot(".") != 0 || chdir("/") != 0) {
      fprintf(stderr, "fuzz_control must run as root or in a user namespace (unshare -r): chroot\n");
      return false;
    }
    fuzz_enter(this);
  }
};

control_looper* the_worker = nullptr;
int udp_fd = -1;

uint8_t fixed_id[20];

void ensure_fixed_task() {
  if (the_worker->find_task(fixed_id) != nullptr) return;
  if (!the_worker->start_task(fixed_link(), "/data", "/data.mask", false)) fuzz_fail("fixed task");
  fuzz_settle(nullptr, 5, 1000, "fixed task opens");
}

// Leaves only the fixed files in the scratch root.
void wipe_scratch() {
  DIR* d = opendir("/");
  if (d == nullptr) return;
  std::vector<std::string> gone;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == ".." || n == "data" || n == "data.mask" || n == root_marker) continue;
    if (e->d_type == DT_DIR) continue;  // the corpus and crash folders
    gone.push_back("/" + n);
  }
  closedir(d);
  for (const std::string& p : gone) unlink(p.c_str());
}

std::string header_value(const std::string& head, const char* name) {
  std::string lower_head = head;
  for (char& c : lower_head) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  std::string key = std::string("\r\n") + name + ":";
  for (char& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  size_t at = lower_head.find(key);
  if (at == std::string::npos) return "";
  size_t v = at + key.size();
  while (v < head.size() && head[v] == ' ') ++v;
  size_t e = head.find("\r\n", v);
  return head.substr(v, e == std::string::npos ? std::string::npos : e - v);
}

// A streamed reply: its range inside the file, its bytes the file's.
void check_stream_reply(const std::string& reply) {
  size_t head_end = reply.find("\r\n\r\n");
  if (head_end == std::string::npos) return;
  std::string head = reply.substr(0, head_end);
  int status = atoi(head.c_str() + 9);
  std::string range = header_value(head, "Content-Range");
  if (range.empty()) {
    // A whole-file stream: 200, the file's length, the file's bytes.
    if (header_value(head, "Accept-Ranges").empty()) return;  // not a stream
    if (status != 200) fuzz_fail("a stream without a range is not 200");
    if (atoll(header_value(head, "Content-Length").c_str()) != file_size) {
      fuzz_fail("whole-file stream with another length");
    }
    std::string body = reply.substr(head_end + 4);
    if (static_cast<int64_t>(body.size()) > file_size) fuzz_fail("stream past the file");
    for (size_t i = 0; i < body.size(); ++i) {
      if (static_cast<uint8_t>(body[i]) != file_byte(static_cast<int64_t>(i))) {
        fuzz_fail("streamed byte differs from the file");
      }
    }
    return;
  }
  int64_t first = -1, last = -1, total = -1;
  if (sscanf(range.c_str(), "bytes %" SCNd64 "-%" SCNd64 "/%" SCNd64, &first, &last, &total) != 3) {
    fuzz_fail("unreadable Content-Range");
  }
  if (status != 206) fuzz_fail("Content-Range without 206");
  if (total != file_size || first < 0 || last < first || last >= file_size) {
    fprintf(stderr, "range %s\n", range.c_str());
    fuzz_fail("streamed range outside the file");
  }
  std::string length = header_value(head, "Content-Length");
  if (length.empty() || atoll(length.c_str()) != last - first + 1) {
    fuzz_fail("Content-Length disagrees with Content-Range");
  }
  std::string body = reply.substr(head_end + 4);
  if (static_cast<int64_t>(body.size()) > last - first + 1) fuzz_fail("stream past its range");
  for (size_t i = 0; i < body.size(); ++i) {
    if (static_cast<uint8_t>(body[i]) != file_byte(first + static_cast<int64_t>(i))) {
      fuzz_fail("streamed byte differs from the file");
    }
  }
}

void send_datagram(const uint8_t* data, size_t size) {
  if (udp_fd < 0) udp_fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(the_worker->peer_port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(udp_fd, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  fuzz_settle(nullptr, 1, 1000, "datagram");
}

}  // namespace

// The leak checker reads /proc, which the chroot hides; the test suite's
// leak checks cover these code paths instead.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

eventlooper* fuzz_make_looper() {
  the_worker = new control_looper;
  the_worker->set_control_port(0);
  the_worker->set_reference_time(now_seconds() * 1000);
  return the_worker;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool first = true;
  if (first) {
    first = false;
    for (int i = 0; i < 20; ++i) {
      unsigned v = 0;
      sscanf(file_id_text + 2 * i, "%2x", &v);
      fixed_id[i] = static_cast<uint8_t>(v);
    }
  }
  ensure_fixed_task();
  static long inputs = 0;
  if (getenv("FUZZ_CONTROL_FDS") != nullptr && ++inputs % 200 == 0) {
    int open_fds = 0;
    for (int fd = 0; fd < 65536; ++fd) open_fds += fcntl(fd, F_GETFD) != -1;
    fprintf(stderr, "after %ld inputs: %d descriptors open\n", inputs, open_fds);
  }
  if (size >= 2 && data[0] == 'U' && data[1] == ':') {
    send_datagram(data + 2, size - 2);
    return 0;
  }
  std::string request(reinterpret_cast<const char*>(data), size);
  int64_t t = now_seconds();
  std::string auth = "t=" + std::to_string(t) + "&k=" + ctl_sign(t);
  for (size_t at = request.find("@A"); at != std::string::npos; at = request.find("@A", at)) {
    request.replace(at, 2, auth);
    at += auth.size();
  }
  fuzz_client client;
  if (!client.connect_to(static_cast<uint16_t>(the_worker->control_port_number()))) {
    int open_fds = 0;
    for (int fd = 0; fd < 65536; ++fd) open_fds += fcntl(fd, F_GETFD) != -1;
    fprintf(stderr, "control connect: %s, %d descriptors open\n", strerror(errno), open_fds);
    fuzz_fail("control connect");
  }
  client.send_all(request, true);
  fuzz_settle([&] { return client.pump(); }, 3, 1000, "control exchange");
  client.pump();
  const std::string& reply = client.received();
  if (!reply.empty() && reply.compare(0, 9, "HTTP/1.1 ") != 0) fuzz_fail("reply is no status line");
  check_stream_reply(reply);
  client.close();
  fuzz_settle(nullptr, 1, 1000, "client gone");
  if (request.find("start") != std::string::npos || request.find("stop") != std::string::npos) {
    the_worker->stop_all_task();
    fuzz_settle(nullptr, 3, 1000, "tasks stop");
    wipe_scratch();
  }
  return 0;
}
