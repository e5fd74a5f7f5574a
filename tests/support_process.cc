/*
 * Runs programs as child processes whose standard output and error are captured in files under a
 * per-child temporary directory, and wraps them in deadline-bounded helpers: polling the capture
 * files for text, reaping the exit status and sending signals. Loopback helpers pick a port, open
 * client sockets with timeouts and make a single HTTP request, reading until the declared body is
 * complete or the deadline passes. control_get signs a request with control_auth's t and k pair,
 * taken from the wall clock, before passing it to http_exchange. File helpers read, write and hash
 * whole files, and link_for builds a link from a file's name, size and SHA-1.
 */
#include "tests/support_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "common/platform.h"
#include "common/sha1.h"
#include "protocol/controlauth.h"
#include "protocol/tarvolink.h"

// Kills and reaps a child not yet seen to exit, so it does not stay a zombie, then removes both
// capture files before the directory, since rmdir only removes an empty directory.
child_process::~child_process() {
  if (pid > 0 && !exited) {
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
  }
  if (!dir.empty()) {
    std::remove((dir + "/out").c_str());
    std::remove((dir + "/err").c_str());
    rmdir(dir.c_str());
  }
}

bool child_process::start(const std::vector<std::string>& argv, int out_fd) {
  // A child_process may start a new child after the last one exited.
  exited = false;
  code = -1;
  // mkdtemp rewrites the six X characters in place, so the template must be a writable array and
  // not a string literal.
  char tmpl[] = "/tmp/daderarav-child-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  dir = tmpl;
  std::string out_path = dir + "/out", err_path = dir + "/err";
  // The parent records pid and returns true at once, without waiting for execv, so a bad program
  // path shows up only as exit code 127 from wait_exit.
  pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // In the child: with no descriptor from the caller, output goes to DIR/out, which out() reads;
    // with one, out() finds no file and returns an empty string.
    if (out_fd < 0) out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    // Standard input is /dev/null, so a child that reads input sees end of file instead of sharing
    // the test's input.
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    // A signal mask is kept across execv, so a mask inherited from the test process is cleared
    // here to let SIGTERM and SIGINT reach the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> args;
    // execv needs a null-terminated char* array; the pointers stay valid because argv outlives the
    // call, and argv[0] serves both as the path and as the program's own name.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // _exit, not exit, so the child does not run the parent's atexit handlers or flush its copied
    // stdio buffers; 127 marks an exec failure.
    _exit(127);
  }
  return true;
}

std::string child_process::out() const { return read_file(dir + "/out"); }
std::string child_process::err() const { return read_file(dir + "/err"); }

// Rereads the whole output file every 20 ms. One last check after the loop catches text written
// during the final sleep, and a timeout of zero or less does only that check.
bool child_process::wait_output(const std::string& text, int timeout_ms) const {
  int64_t deadline = now_ms() + timeout_ms;
  while (now_ms() < deadline) {
    if (out().find(text) != std::string::npos) return true;
    sleep_us(20000);
  }
  return out().find(text) != std::string::npos;
}

// Polls with WNOHANG every 10 ms. Once the child is reaped, the result is cached in exited and
// code, because a second waitpid on the same pid would fail. Death by a signal is reported as 128
// plus its number, so SIGKILL (9) gives 137.
bool child_process::wait_exit(int timeout_ms) {
  if (exited) return true;
  int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      exited = true;
      code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    // The deadline is checked after waitpid, so a timeout of 0 still polls once; running() relies
    // on this.
    if (now_ms() > deadline) return false;
    sleep_us(10000);
  }
}

void child_process::send_signal(int sig) {
  if (pid > 0 && !exited) kill(pid, sig);
}

// wait_exit(0) reaps a child that has already exited, so calling running() can set exit_code().
bool child_process::running() { return pid > 0 && !wait_exit(0); }

std::string bin_path(const std::string& name) { return std::string(DADERARAV_BIN_DIR) + "/" + name; }

// If mkdtemp fails, dir stays empty and the destructor does nothing.
temp_dir::temp_dir() {
  char tmpl[] = "/tmp/daderarav-test-XXXXXX";
  if (mkdtemp(tmpl) != nullptr) dir = tmpl;
}

temp_dir::~temp_dir() {
  if (dir.empty()) return;
  // The path comes from mkdtemp and contains no quote character, so single quotes keep it one
  // shell word.
  std::string cmd = "rm -rf '" + dir + "'";
  if (system(cmd.c_str()) != 0) {
  }
}

// Binding to port 0 makes the kernel choose an unused port, read back with getsockname. The socket
// is closed before returning, so another process may take the port before the caller binds it.
uint16_t free_tcp_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// The timeouts are set before connect, so they apply to every later blocking recv and send on the
// returned descriptor.
int connect_loopback(uint16_t port, int timeout_s) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval tv{timeout_s, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Loops because send may accept fewer bytes than asked. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE that would kill the test, and a zero return also counts as
// failure so the loop cannot spin.
bool send_all(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

// On any failure the reply keeps its defaults, with status 0 and empty head and body.
http_reply http_exchange(uint16_t port, const std::string& method, const std::string& target,
                         const std::string& extra_headers, const std::string& body,
                         int timeout_ms) {
  http_reply reply;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return reply;
  }
  // Each line of extra_headers must end in CRLF, because it is joined as is; only POST gets a
  // Content-Length header.
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers;
  if (method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  // The whole request must go out in one send; a short write counts as failure.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return reply;
  }
  std::string data;
  int64_t deadline = now_ms() + timeout_ms;
  char buf[65536];
  for (;;) {
    // The remaining time is recomputed on each round, so poll never waits past the overall
    // deadline.
    int left = static_cast<int>(deadline - now_ms());
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
    size_t head_end = data.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      // Stop once the declared body is complete; the server may keep the
      // connection open.
      const char* cl = strcasestr(data.c_str(), "\r\ncontent-length:");
      if (cl != nullptr && cl < data.c_str() + head_end) {
        // 17 is the length of "\r\ncontent-length:", so strtoull starts right after the colon and
        // skips the blanks before the number. The match must lie before the blank line, so text in
        // the body is ignored. Example: "Content-Length: 2" followed by 2 body bytes ends the
        // loop. Without the header, reading goes on until the peer closes or the deadline passes.
        size_t want = static_cast<size_t>(strtoull(cl + 17, nullptr, 10));
        if (data.size() - head_end - 4 >= want) break;
      }
    }
  }
  close(fd);
  size_t head_end = data.find("\r\n\r\n");
  if (head_end == std::string::npos) return reply;
  reply.head = data.substr(0, head_end + 4);
  reply.body = data.substr(head_end + 4);
  // The status is the three digits at offset 9, after "HTTP/1.1 ", and the size check ensures they
  // are there; "HTTP/1.1 404 Not Found" gives 404.
  if (reply.head.compare(0, 5, "HTTP/") == 0 && reply.head.size() > 12) {
    reply.status = atoi(reply.head.c_str() + 9);
  }
  return reply;
}

// Builds the query pair a control request carries: t, the front-end time in seconds, and k,
// control_digest of t.
std::string control_auth(int64_t t) {
  return "t=" + std::to_string(t) + "&k=" + control_digest(t);
}

http_reply control_get(uint16_t port, const std::string& action, const std::string& query,
                       int64_t time_offset_s) {
  // time_offset_s shifts the signing time so tests can probe the agent's time window; the
  // signature pair always comes last in the query.
  int64_t t = static_cast<int64_t>(time(nullptr)) + time_offset_s;
  std::string target = "/" + action + "?" + (query.empty() ? "" : query + "&") + control_auth(t);
  return http_exchange(port, "GET", target);
}

// A missing or unreadable file gives an empty string, which callers cannot tell apart from an
// empty file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string sha1_of_file(const std::string& path) {
  sha1 digest;
  digest.update(read_file(path));
  return digest.final();
}

// The name is everything after the last slash, or the whole path when it has none, because npos +
// 1 wraps around to 0.
std::string link_for(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  return format_tarvo_link(name, static_cast<int64_t>(read_file(path).size()), sha1_of_file(path));
}

std::string url_encode(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Letters, digits, "-_.~" and "/" pass through; every other byte becomes %XX in uppercase hex,
    // so ':' (0x3A) becomes "%3A".
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}
