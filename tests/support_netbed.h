// Network namespaces for tests, built by lab/netbed: an "internet" bridge
// (198.51.100.1 and .2), flat hosts on it and homes behind NAT gateways.
// One object is one bed with a prefix no other bed uses; the destructor
// kills every process in its namespaces and deletes them, and the
// constructor first removes beds whose test process died. Needs root (the
// suite runs as root inside `unshare -n`).
#pragma once

#include <functional>
#include <string>
#include <vector>

class net_bed {
 public:
  net_bed();
  net_bed(const net_bed&) = delete;
  net_bed& operator=(const net_bed&) = delete;
  ~net_bed();  // down

  // Each returns false and keeps netbed's message in error() on failure.
  bool up();
  bool host(const std::string& name, const std::string& addr);
  // kind: none|full|restricted|port|symmetric. With upnp the gateway runs
  // miniupnpd; igd_v1 makes it describe itself as version 1.
  bool home(int n, const std::string& kind, bool upnp = false, bool igd_v1 = false);
  bool loss(const std::string& name, int percent);
  // What the host sends leaves at most at kbit kbit/s (0: no limit).
  bool rate(const std::string& name, int kbit);
  void down();

  // The namespace of a host ("a", "h1", "gw1", "pub").
  std::string ns(const std::string& name) const { return prefix_ + name; }
  // argv that runs `argv` inside the host's namespace, for child_process.
  std::vector<std::string> in(const std::string& name, const std::vector<std::string>& argv) const;
  // Runs argv in the host's namespace to its end; returns the exit code
  // (-1: could not run) and, when asked, standard output and error together.
  int run(const std::string& name, const std::vector<std::string>& argv,
          std::string* output = nullptr) const;
  // A file in the bed's state directory (e.g. "gw1-miniupnpd.log").
  std::string state_file(const std::string& name) const;

  const std::string& prefix() const { return prefix_; }
  const std::string& error() const { return error_; }

 private:
  bool netbed(const std::vector<std::string>& args);

  std::string prefix_;
  std::string error_;
  bool is_up_ = false;
};

// Runs fn in a child process that has entered namespace ns; returns fn's
// result (0-255), -1 when the child could not enter or died. For short
// socket work inside a bed without a helper program.
int run_in_netns(const std::string& ns, const std::function<int()>& fn);

// The ip program (iproute2).
std::string ip_program();
// Path of the bed script in the source tree.
std::string netbed_script();
// Runs argv (argv[0] a path or a name on PATH) to its end with NETBED_OWNER
// set to this process; exit code, -1 when it could not start.
int run_program(const std::vector<std::string>& argv, std::string* output = nullptr);
