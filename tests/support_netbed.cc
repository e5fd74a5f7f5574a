/*
 * Runs helper programs and the netbed script to their end, collecting their combined output
 * through a pipe, and runs code inside a namespace in a forked child. Each net_bed builds its
 * names from a per-process prefix and sweeps stale beds when it is made. is_up_ keeps down a no-op
 * until up has been tried, so a destructor after an explicit down does nothing more.
 */
#include "tests/support_netbed.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// Counts beds made in this process; its value picks the prefix letter.
std::atomic<int> bed_count{0};

}  // namespace

std::string netbed_script() {
  return std::string(DADERARAV_SOURCE_DIR) + "/lab/netbed";
}

int run_program(const std::vector<std::string>& argv, std::string* output) {
  if (argv.empty()) return -1;
  int fds[2];
  // The duplicated descriptors 1 and 2 lose O_CLOEXEC in the child, while the original pipe ends
  // close on exec.
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  // Read before fork, since in the child getpid would give the child's own pid.
  std::string owner = std::to_string(getpid());
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    setenv("NETBED_OWNER", owner.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // 127 marks a program that could not be started.
    _exit(127);
  }
  // The parent must drop its write end, or read would never return end of file, because the parent
  // would still hold a writer.
  close(fds[1]);
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output != nullptr) *output = text;
  // A child killed by a signal reports 128 plus the signal number, as shells do.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int run_in_netns(const std::string& ns, const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(255);
    // _exit: the child must not run the parent's exit handlers (leak checks,
    // gtest) a second time.
    _exit(fn() & 0xff);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // 255 is kept for a failed namespace entry, so fn returning 255 also reads as -1.
  return WIFEXITED(status) && WEXITSTATUS(status) != 255 ? WEXITSTATUS(status) : -1;
}

std::string ip_program() {
  return access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
}

net_bed::net_bed() {
  // Short, so that every namespace name stays readable; the pid keeps
  // parallel test programs apart, the counter beds within one program.
  prefix_ = "nb" + std::to_string(getpid()) + static_cast<char>('a' + bed_count++ % 26) + "-";
  run_program({netbed_script(), "sweep"});
}

net_bed::~net_bed() {
  down();
}

bool net_bed::netbed(const std::vector<std::string>& args) {
  std::vector<std::string> argv{netbed_script()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  int code = run_program(argv, &out);
  if (code == 0) return true;
  error_ = "netbed";
  for (const std::string& a : args) error_ += " " + a;
  error_ += ": exit " + std::to_string(code) + ": " + out;
  return false;
}

bool net_bed::up() {
  is_up_ = true;  // a half-built bed still needs its down
  return netbed({"up", prefix_});
}

bool net_bed::host(const std::string& name, const std::string& addr) {
  return netbed({"host", prefix_, name, addr});
}

bool net_bed::home(int n, const std::string& kind, bool upnp, bool igd_v1) {
  std::vector<std::string> args{"home", prefix_, std::to_string(n), kind};
  if (upnp) args.push_back(igd_v1 ? "upnp-igd1" : "upnp");
  return netbed(args);
}

bool net_bed::loss(const std::string& name, int percent) {
  return netbed({"loss", prefix_, name, std::to_string(percent)});
}

bool net_bed::rate(const std::string& name, int kbit) {
  return netbed({"rate", prefix_, name, std::to_string(kbit)});
}

void net_bed::down() {
  // Clearing the flag first makes a second down, such as the destructor's after an explicit call,
  // do nothing.
  if (!is_up_) return;
  is_up_ = false;
  netbed({"down", prefix_});
}

std::vector<std::string> net_bed::in(const std::string& name,
                                     const std::vector<std::string>& argv) const {
  std::vector<std::string> full{ip_program(), "netns", "exec", ns(name)};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

int net_bed::run(const std::string& name, const std::vector<std::string>& argv,
                 std::string* output) const {
  return run_program(in(name, argv), output);
}

std::string net_bed::state_file(const std::string& name) const {
  const char* root = getenv("NETBED_RUN");
  // NETBED_RUN, when set, replaces the default state root.
  return std::string(root != nullptr ? root : "/run/netbed") + "/" + prefix_ + "/" + name;
}
