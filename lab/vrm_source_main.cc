// vrm-source: serves files by their SHA-1 id the way the agent's HTTP peers
// expect a source to (see lab/vrmsource.h). Prints one "serving" line per
// file, then "listening on <port>", and runs until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "lab/vrmsource.h"

namespace {

// Exit statuses: 2 for a bad command line, 1 when no file could be served or listening failed, and
// 0 otherwise.
const int exit_usage = 2;
const int exit_failed = 1;
const int log_level_info = 1;

void usage(FILE* out) {
  fprintf(out,
          "usage: vrm-source [options] (--dir PATH | --file PATH ...)\n"
          "  --port N             listening port (default %u, 0 = any free port)\n"
          "  --bind ADDR          local address to listen on (default: all)\n"
          "  --dir PATH           serve every regular file directly in PATH\n"
          "  --file PATH          serve this file (repeatable)\n"
          "  --fault 200          answer 200 with the plain bytes instead of 206\n"
          "  --corrupt-block N    flip one byte of block N the first time it is served\n"
          "  --close-mid-body [once|always]\n"
          "                       close the connection after half of the first (or every)\n"
          "                       response body\n"
          "  --stall-after-head   send the response head, then nothing\n"
          "  --stall-mid-body     send half of every response body, then nothing\n"
          "  --never-answer       read data requests and never answer them\n"
          "  --bad-digest         send a wrong digest for every block\n"
          "  --shift-data         send every block's bytes one byte early\n"
          "  --flip-unsampled     flip a byte the block digest does not cover in every block\n"
          "  --help               this text\n"
          "Prints \"serving <id> <size> <path>\" per file and \"listening on <port>\";\n"
          "runs until SIGINT or SIGTERM.\n",
          unsigned(vrm_source_default_port));
}

// Rejects null or empty text, trailing characters and values outside [low, high]. strtoll clamps
// an overflow to LLONG_MAX, which is then rejected by the range check.
bool parse_number(const char* text, int64_t low, int64_t high, int64_t* out) {
  if (text == nullptr || *text == '\0') return false;
  char* stop = nullptr;
  long long v = strtoll(text, &stop, 10);
  if (*stop != '\0' || v < low || v > high) return false;
  *out = v;
  return true;
}

// What parse_args fills in. The options go straight to vrm_source; dirs and files are loaded in
// command-line order, dirs first.
struct command_line {
  vrm_source_options options;
  std::vector<std::string> dirs;
  std::vector<std::string> files;
  bool help = false;
};

// Accepts "--name value" and "--name=value". False with a message on stderr.
bool parse_args(int argc, char** argv, command_line* cl) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string name = arg, inline_value;
    bool has_inline = false;
    size_t eq = arg.find('=');
    // Only "--" options are split at '='; "-h=x" stays whole and is reported as unknown. A flag
    // that takes no value ignores any "=value".
    if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      inline_value = arg.substr(eq + 1);
      has_inline = true;
    }
    // Takes the inline value if there is one, or else the next argument, advancing i past it so
    // the loop does not read it again as an option.
    auto value = [&](std::string* out) {
      if (has_inline) {
        *out = inline_value;
        return true;
      }
      if (i + 1 >= argc) {
        fprintf(stderr, "vrm-source: %s needs a value\n", name.c_str());
        return false;
      }
      *out = argv[++i];
      return true;
    };
    std::string v;
    int64_t n = 0;
    // --help does not end parsing, so a later bad option still fails, and main checks for errors
    // before it checks for help.
    if (name == "--help" || name == "-h") {
      cl->help = true;
    } else if (name == "--port") {
      if (!value(&v)) return false;
      // Port 0 is allowed and passed on; vrm_source then listens on any free port.
      if (!parse_number(v.c_str(), 0, 65535, &n)) {
        fprintf(stderr, "vrm-source: bad port: %s\n", v.c_str());
        return false;
      }
      cl->options.port = uint16_t(n);
    } else if (name == "--bind") {
      if (!value(&v)) return false;
      cl->options.bind_ip = v;
    } else if (name == "--dir") {
      if (!value(&v)) return false;
      cl->dirs.push_back(v);
    } else if (name == "--file") {
      if (!value(&v)) return false;
      cl->files.push_back(v);
    } else if (name == "--fault") {
      if (!value(&v)) return false;
      if (v != "200") {
        fprintf(stderr, "vrm-source: unsupported fault: %s (only 200)\n", v.c_str());
        return false;
      }
      cl->options.fault_status = 200;
    } else if (name == "--corrupt-block") {
      if (!value(&v)) return false;
      // The whole uint32 range is accepted; main reads the value as a 64-bit signed number, so any
      // index in that range fits.
      if (!parse_number(v.c_str(), 0, UINT32_MAX, &n)) {
        fprintf(stderr, "vrm-source: bad block index: %s\n", v.c_str());
        return false;
      }
      cl->options.corrupt_block = n;
    } else if (name == "--close-mid-body") {
      // The mode is optional: a following "once" or "always" is taken as it.
      if (has_inline) {
        v = inline_value;
      } else if (i + 1 < argc &&
                 (strcmp(argv[i + 1], "once") == 0 || strcmp(argv[i + 1], "always") == 0)) {
        v = argv[++i];
      } else {
        v = "once";
      }
      if (v == "once") {
        cl->options.close_mid_body = close_mid_body_once;
      } else if (v == "always") {
        cl->options.close_mid_body = close_mid_body_always;
      } else {
        fprintf(stderr, "vrm-source: bad --close-mid-body mode: %s\n", v.c_str());
        return false;
      }
    } else if (name == "--stall-after-head") {
      cl->options.stall_after_head = true;
    } else if (name == "--stall-mid-body") {
      cl->options.stall_mid_body = true;
    } else if (name == "--never-answer") {
      cl->options.never_answer = true;
    } else if (name == "--bad-digest") {
      cl->options.bad_digest = true;
    } else if (name == "--shift-data") {
      cl->options.shift_data = true;
    } else if (name == "--flip-unsampled") {
      cl->options.flip_unsampled = true;
    } else {
      fprintf(stderr, "vrm-source: unknown option: %s\n", arg.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread starts, so that only the waiter below ever
  // takes them; a peer that resets must not kill the server through a write.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Without this, a write to a socket the peer has reset would raise SIGPIPE and end the process.
  signal(SIGPIPE, SIG_IGN);

  command_line cl;
  // Errors are checked before help, so "--help --bogus" prints the usage to stderr and exits 2.
  if (!parse_args(argc, argv, &cl)) {
    usage(stderr);
    return exit_usage;
  }
  if (cl.help) {
    usage(stdout);
    return 0;
  }
  if (cl.dirs.empty() && cl.files.empty()) {
    fprintf(stderr, "vrm-source: nothing to serve\n");
    usage(stderr);
    return exit_usage;
  }

  start_logger("", 0);
  set_all_levels(log_level_info);
  int rc = exit_failed;
  {
    vrm_source source(cl.options);
    bool loaded = true;
    // && stops loading after the first failure, so a bad dir skips every later dir and file and rc
    // stays exit_failed.
    for (const std::string& d : cl.dirs) loaded = loaded && source.add_dir(d);
    for (const std::string& f : cl.files) loaded = loaded && source.add_file(f);
    // Every file loaded, but none found (for example an empty dir): reported here, and the exit
    // status stays 1.
    if (loaded && source.files().empty()) fprintf(stderr, "vrm-source: no files to serve\n");
    if (loaded && !source.files().empty()) {
      for (const auto& f : source.files()) {
        printf("serving %s %lld %s\n", f->id_text, static_cast<long long>(f->size),
               f->path.c_str());
      }
      fflush(stdout);
      // Tells the main thread whether the waiter has already taken a signal, so it knows whether
      // to send one itself.
      std::atomic<bool> signalled{false};
      // The thread inherits the blocked mask from main, so sigwait is the only place these signals
      // are taken.
      std::thread waiter([&] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        signalled = true;
        source.request_stop();
      });
      // Blocks until the source's loop ends, after request_stop or after a failed start.
      source.run();
      // The loop also ends when listening fails; the waiter is then woken
      // by a signal of our own, which it takes like any other.
      if (!signalled) pthread_kill(waiter.native_handle(), SIGTERM);
      waiter.join();
      // The port is nonzero only once on_init bound and listened, so a failed listen keeps exit
      // status 1 even after a clean join.
      if (source.port() != 0) rc = 0;
    }
  }
  stop_logger();
  return rc;
}
