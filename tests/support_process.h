// Process-level test support: start the real programs, read what they print,
// talk to the agent's control API as a front-end would.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// A child process whose standard output and error go to files in a temporary
// directory, so that a test can read them at any time.
class child_process {
 public:
  child_process() = default;
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;
  ~child_process();  // kills (SIGKILL) a child still running

  // out_fd >= 0: the child's standard output goes there instead (a pipe,
  // say); out() is then empty.
  bool start(const std::vector<std::string>& argv, int out_fd = -1);
  std::string out() const;
  std::string err() const;
  // Waits until the output holds the text; false at the deadline.
  bool wait_output(const std::string& text, int timeout_ms) const;
  // Waits for the exit; false at the deadline. exit_code() is then valid.
  bool wait_exit(int timeout_ms);
  void send_signal(int sig);
  bool running();
  int exit_code() const { return code; }
  pid_t id() const { return pid; }

 private:
  pid_t pid = -1;
  int code = -1;
  bool exited = false;
  std::string dir;
};

// Path of a program built into the tree's bin directory.
std::string bin_path(const std::string& name);

// A fresh temporary directory, removed with its files by the destructor.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  const std::string& path() const { return dir; }
  std::string file(const std::string& name) const { return dir + "/" + name; }

 private:
  std::string dir;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t free_tcp_port();

// A blocking TCP client connected to 127.0.0.1:port whose reads and writes
// give up after timeout_s seconds; -1 when the connect fails.
int connect_loopback(uint16_t port, int timeout_s);
// Writes all of text (no SIGPIPE); false when the peer stops taking it.
bool send_all(int fd, const std::string& text);

struct http_reply {
  int status = 0;  // 0: no reply
  std::string head;
  std::string body;
};

// One blocking HTTP exchange with 127.0.0.1:port (Connection: close).
http_reply http_exchange(uint16_t port, const std::string& method, const std::string& target,
                         const std::string& extra_headers = "", const std::string& body = "",
                         int timeout_ms = 5000);

// t and k for a control request made at the given front-end time.
std::string control_auth(int64_t t);
// GET /<action>?<query>&t=..&k=.. signed with the wall clock.
http_reply control_get(uint16_t port, const std::string& action, const std::string& query = "",
                       int64_t time_offset_s = 0);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
std::string sha1_of_file(const std::string& path);
// The link of the file at `path`, named by its last component.
std::string link_for(const std::string& path);
std::string url_encode(const std::string& text);
