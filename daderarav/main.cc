// The program entry: platform start, signal handling, options, logger, then
// the worker's loop on the main thread until it ends.
#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/logger.h"
#include "common/platform.h"
#include "daderarav/vrmworker.h"

namespace {

const int program_version = 1017;
const char* const option_string = "t:s:u:p:o:l:i:c:b:f:k:r:hav";
const char* const usage_line =
    "Usage: vrmclient -t tracker -s stunserver -u userid -p passwd -f http_tracekr -o (output "
    "port)\r\n"
    "       -l (output port address: 127.0.0.1 by default; 0.0.0.0 lets every host that "
    "reaches this one drive the agent)\r\n";

struct text_setting {
  char letter;
  const char* what;
  size_t longest;  // characters the field that keeps the value holds
  std::string value;
};

// Each limit is what the value's field holds without its terminator: the
// login's user id and password fields of 31 and 63 bytes, the report uid's
// of 33 (a 32-character MD5 text), the host and URL buffers.
struct settings {
  text_setting stun{'s', "STUN server host", 126, "127.0.0.1"};
  text_setting tracker{'t', "tracker host", 126, "127.0.0.1"};
  text_setting user{'u', "user id", 30, "5170209"};
  text_setting password{'p', "password", 62, "5830172"};
  text_setting http_tracker{'f', "HTTP tracker URL", 254, "http://127.0.0.1:5000/rt/vrmroute"};
  text_setting report_uid{'k', "report uid", 32, ""};
  int control_port = 0;
  std::string control_address = "127.0.0.1";
  int instance = 0;
  int64_t reference_time = 0;
  bool alive = false;
};

// The worker pointer the signal thread posts to; cleared before the worker
// is destroyed so that no post reaches a freed mailbox.
std::mutex worker_lock;
vrmworker* running_worker = nullptr;
bool exit_requested_early = false;
bool signal_thread_done = false;

void* signal_thread_main(void*) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    std::lock_guard<std::mutex> g(worker_lock);
    if (sig == SIGUSR1) {
      if (signal_thread_done) return nullptr;
      continue;
    }
    if (running_worker != nullptr) {
      running_worker->post(msg_need_exit);
    } else {
      exit_requested_early = true;  // handed over once the worker exists
    }
  }
}

void platform_init() {
  now_ms();
  seed_random();
  // A player or peer that resets its connection must not end the program, and
  // a file size limit must show as a failed write, not kill it.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

// Returns false (after a message) when a value does not fit its setting.
bool take_text(text_setting& s, const char* value, const char* program) {
  if (strlen(value) > s.longest) {
    fprintf(stderr, "%s: the %s given with -%c is longer than %zu characters\n", program, s.what,
            s.letter, s.longest);
    return false;
  }
  s.value = value;
  return true;
}

enum parse_result { parse_run, parse_exit_ok, parse_refused };

// A POSIX short-option parser: stops at the first non-option word and at
// "--"; unknown letters and missing arguments are reported and skipped.
parse_result parse_options(int argc, char** argv, settings& cfg) {
  const char* program = argv[0];
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    if (word[0] != '-' || word[1] == '\0') break;
    if (strcmp(word, "--") == 0) break;
    for (int j = 1; word[j] != '\0'; ++j) {
      char letter = word[j];
      const char* spec = strchr(option_string, letter);
      if (letter == ':' || spec == nullptr) {
        fprintf(stderr, "%s: unknown option -- %c\n", program, letter);
        continue;
      }
      const char* value = nullptr;
      if (spec[1] == ':') {
        if (word[j + 1] != '\0') {
          value = word + j + 1;
        } else if (i + 1 < argc) {
          value = argv[++i];
        } else {
          fprintf(stderr, "%s: option requires an argument -- %c\n", program, letter);
          break;
        }
      }
      bool ok = true;
      switch (letter) {
        case 't': ok = take_text(cfg.tracker, value, program); break;
        case 's': ok = take_text(cfg.stun, value, program); break;
        case 'u': ok = take_text(cfg.user, value, program); break;
        case 'p': ok = take_text(cfg.password, value, program); break;
        case 'f': ok = take_text(cfg.http_tracker, value, program); break;
        case 'k': ok = take_text(cfg.report_uid, value, program); break;
        case 'o':
          cfg.control_port = atoi(value);
          if (cfg.control_port > 65535) {
            fprintf(stderr, "%s: the control port given with -o is above 65535\n", program);
            ok = false;
          }
          break;
        case 'l': {
          in_addr parsed;
          if (inet_pton(AF_INET, value, &parsed) != 1) {
            fprintf(stderr, "%s: the address given with -l is not an IPv4 address\n", program);
            ok = false;
          } else {
            cfg.control_address = value;
          }
          break;
        }
        case 'i': cfg.instance = atoi(value); break;
        case 'b': cfg.reference_time = strtoll(value, nullptr, 10); break;
        case 'a': cfg.alive = true; break;
        case 'h':
          printf("%s", usage_line);
          return parse_exit_ok;
        case 'v':
          printf("v%dv", program_version);
          return parse_exit_ok;
        default: break;  // -c and -r are accepted and have no effect
      }
      if (!ok) {
        printf("%s", usage_line);
        return parse_refused;
      }
      if (value != nullptr) break;  // the argument used the rest of the word
    }
  }
  return parse_run;
}

const char* missing_setting(const settings& cfg) {
  if (cfg.tracker.value.empty()) return "no tracker server";
  if (cfg.stun.value.empty()) return "no stun server";
  if (cfg.user.value.empty()) return "no user_id";
  if (cfg.password.value.empty()) return "no passwd";
  return nullptr;
}

void run_worker(const settings& cfg) {
  vrmworker* worker = new vrmworker;
  if (cfg.control_port > 0) worker->set_control_port(cfg.control_port);
  worker->set_control_address(cfg.control_address);
  worker->set_tracker(cfg.tracker.value, cfg.http_tracker.value);
  worker->set_stun_host(cfg.stun.value);
  worker->set_instance(cfg.instance);
  worker->set_login(cfg.user.value, cfg.password.value);
  worker->set_reference_time(cfg.reference_time);
  worker->set_report_uid(cfg.report_uid.value);
  if (cfg.alive) worker->enable_alive_check();
  {
    std::lock_guard<std::mutex> g(worker_lock);
    running_worker = worker;
    if (exit_requested_early) worker->post(msg_need_exit);
  }
  worker->run();
  {
    std::lock_guard<std::mutex> g(worker_lock);
    running_worker = nullptr;
  }
  delete worker;
}

}  // namespace

int main(int argc, char** argv) {
  platform_init();

  // Termination signals are taken by one thread of our own, so that the
  // handling code may lock and allocate like any other thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  pthread_t signal_thread;
  if (pthread_create(&signal_thread, nullptr, signal_thread_main, nullptr) != 0) {
    printf("platform init err!\r\n");
    return -1;
  }

  settings cfg;
  parse_result parsed = parse_options(argc, argv, cfg);
  int exit_code = parsed == parse_refused ? 1 : 0;
  if (parsed == parse_run) {
    start_logger("", 0);
    set_all_levels(0);
    const char* missing = missing_setting(cfg);
    if (missing != nullptr) {
      LOG_ERROR << missing << end;
      printf("%s", usage_line);
    } else {
      run_worker(cfg);
    }
    stop_logger();
  }
  fflush(stdout);

  {
    std::lock_guard<std::mutex> g(worker_lock);
    signal_thread_done = true;
  }
  pthread_kill(signal_thread, SIGUSR1);
  pthread_join(signal_thread, nullptr);
  return exit_code;
}
