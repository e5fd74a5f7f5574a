// daderarav-ui: the front-end with a page. It starts the agent beside it,
// serves the page on 127.0.0.1 and prints its URL; SIGINT or SIGTERM stop
// the agent and then the front-end.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/logger.h"
#include "ui/uiserver.h"

namespace {

// The %u is filled with control_default_port by both calls in main that print this text.
const char usage[] =
    "Usage: daderarav-ui [options] [-- agent options]\n"
    "  --port N           port of the page on 127.0.0.1 (default 8714, 0 = any free port)\n"
    "  --control-port N   the agent's control port (default %u)\n"
    "  --agent PATH       the agent program (default: daderarav beside this program)\n"
    "  --agent-log FILE   append the agent's output to FILE (default: dropped)\n"
    "  --page DIR         the page's files (default: installed beside this program)\n"
    "  --tracker HOST:PORT, --http-tracker URL, --stun HOST\n"
    "                     handed to the agent as -t, -f and -s\n"
    "Words after \"--\" are handed to the agent as they are.\n";

// The whole text must be a decimal number in 0..65535. "80x", "" and "-1" all fail.
bool read_port(const char* text, uint16_t* out) {
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > 65535) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

// False with a message on stderr; *help set for --help.
bool parse(int argc, char** argv, ui_options* o, bool* help) {
  // Every option except "--" and the help flags takes the next word as its value. An unknown word
  // at the very end therefore gets the "needs a value" message.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      // Words after "--" are appended after any -t, -f and -s pairs from earlier options, in the
      // order given.
      for (++i; i < argc; ++i) o->agent_args.push_back(argv[i]);
      break;
    }
    if (a == "--help" || a == "-h") {
      *help = true;
      return true;
    }
    if (i + 1 >= argc) {
      fprintf(stderr, "daderarav-ui: %s needs a value (or is unknown)\n", a.c_str());
      return false;
    }
    const char* v = argv[++i];
    if (a == "--port" || a == "--control-port") {
      uint16_t port = 0;
      // 0 is allowed for the page port, meaning any free port, but not for the control port the
      // agent is told to use.
      if (!read_port(v, &port) || (a == "--control-port" && port == 0)) {
        fprintf(stderr, "daderarav-ui: bad port for %s: %s\n", a.c_str(), v);
        return false;
      }
      (a == "--port" ? o->page_port : o->control_port) = port;
    } else if (a == "--agent") {
      o->agent_path = v;
    } else if (a == "--agent-log") {
      o->agent_log = v;
    } else if (a == "--page") {
      o->page_dir = v;
    } else if (a == "--tracker") {
      // --tracker, --http-tracker and --stun may repeat; each use appends another flag and value
      // pair.
      o->agent_args.insert(o->agent_args.end(), {"-t", v});
    } else if (a == "--http-tracker") {
      o->agent_args.insert(o->agent_args.end(), {"-f", v});
    } else if (a == "--stun") {
      o->agent_args.insert(o->agent_args.end(), {"-s", v});
    } else {
      fprintf(stderr, "daderarav-ui: unknown option: %s\n", a.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // With SIGPIPE ignored, writing to a page connection the browser has closed returns an error
  // instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  ui_options o;
  bool help = false;
  if (!parse(argc, argv, &o, &help)) {
    // The exit codes are 2 for bad usage, 0 after help and 1 when the server fails.
    fprintf(stderr, usage, static_cast<unsigned>(control_default_port));
    return 2;
  }
  if (help) {
    printf(usage, static_cast<unsigned>(control_default_port));
    return 0;
  }
  start_logger("", 0);
  set_all_levels(2);
  int code = 0;
  {
    // The server lives in its own scope, so its destructor runs before stop_logger.
    ui_server ui(o);
    if (!ui.run() || ui.failed()) code = 1;
  }
  stop_logger();
  return code;
}
