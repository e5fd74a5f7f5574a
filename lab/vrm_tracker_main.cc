// vrm-tracker: the tracker agents log in to, for tests and the demo.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/logger.h"
#include "common/platform.h"
#include "lab/exitsignals.h"
#include "lab/labargs.h"
#include "lab/vrmtracker.h"

namespace {

// A printf format with one %u for the default UDP port. The HTTP default of 5000 is written into
// the text, so it must be changed here by hand if the default changes.
const char* const usage_text =
    "usage: vrm-tracker [options]\n"
    "\n"
    "A tracker for daderarav agents. Agents log in over UDP with an encrypted\n"
    "login record, keep their login with heartbeats and receive the list of the\n"
    "other agents registered for the same file, plus the HTTP sources given\n"
    "here. The HTTP side answers GET /rt/vrmroute?fileid=<40 hex>&sid=<id>&stage=0|1\n"
    "with the same framed replies. Connect requests relayed through the tracker\n"
    "reach the target agent with the requester's address as seen here.\n"
    "Runs until SIGINT or SIGTERM, then exits with 0.\n"
    "\n"
    "options:\n"
    "  --udp-port N     UDP port for logins, heartbeats and relays (default %u;\n"
    "                   0 picks a free port, logged at start)\n"
    "  --http-port N    HTTP port of /rt/vrmroute (default 5000; 0 picks a free port)\n"
    "  --bind IP        local address for both ports (default: all addresses)\n"
    "  --file ID:SIZE   a file agents may log in for: 40 hex characters of its\n"
    "                   SHA-1 and its size in bytes (repeatable)\n"
    "  --hash-file PATH a file agents may log in for, by hashing PATH (repeatable)\n"
    "  --source IP:PORT an HTTP source listed to every agent with nat type 1\n"
    "                   (repeatable)\n"
    "  --hb-gap N       heartbeat gap in seconds sent to agents, 1..255 (default 30;\n"
    "                   agents never send UDP heartbeats more often than every 5 s)\n"
    "  --expire N       forget an agent after N seconds without a heartbeat\n"
    "                   (default: three heartbeat gaps, at least 15)\n"
    "  --no-relay       drop relayed connect requests instead of passing them on\n"
    "  --list-self      name every agent in its own lists too\n"
    "  --invent-sources N  append N made-up HTTP sources (127.0.0.2, fresh ports)\n"
    "                   to every peer list, as a tracker flooding its agents\n"
    "  --dead-sources N put N made-up HTTP sources (127.0.0.2, ports 1024 up)\n"
    "                   first in every peer list, the same ones each time\n"
    "  --sources-after S  leave the --source entries out of the lists sent in\n"
    "                   the first S seconds after start\n"
    "  --quiet          log nothing on standard output\n"
    "  --help           this text\n"
    "\n"
    "Logins for files not given with --file or --hash-file are refused. Every\n"
    "malformed or unauthenticated datagram is dropped with one log line.\n";

const char* const program = "vrm-tracker";

}  // namespace

int main(int argc, char** argv) {
  // Starts at 1, so no value equals getopt_long's 0 return for flag-style entries or the '?' it
  // returns for unknown options.
  enum {
    opt_udp = 1,
    opt_http,
    opt_bind,
    opt_file,
    opt_hash,
    opt_source,
    opt_gap,
    opt_expire,
    opt_quiet,
    opt_no_relay,
    opt_list_self,
    opt_invent,
    opt_dead,
    opt_after,
    opt_help
  };
  const option longs[] = {
      {"udp-port", required_argument, nullptr, opt_udp},
      {"http-port", required_argument, nullptr, opt_http},
      {"bind", required_argument, nullptr, opt_bind},
      {"file", required_argument, nullptr, opt_file},
      {"hash-file", required_argument, nullptr, opt_hash},
      {"source", required_argument, nullptr, opt_source},
      {"hb-gap", required_argument, nullptr, opt_gap},
      {"expire", required_argument, nullptr, opt_expire},
      {"quiet", no_argument, nullptr, opt_quiet},
      {"no-relay", no_argument, nullptr, opt_no_relay},
      {"list-self", no_argument, nullptr, opt_list_self},
      {"invent-sources", required_argument, nullptr, opt_invent},
      {"dead-sources", required_argument, nullptr, opt_dead},
      {"sources-after", required_argument, nullptr, opt_after},
      {"help", no_argument, nullptr, opt_help},
      {nullptr, 0, nullptr, 0},
  };
  // Starts from the tracker's own defaults; every option below overrides one field or, for --file,
  // --hash-file and --source, appends one entry, so repeating them adds more.
  tracker_config config;
  int quiet = 0;
  int opt;
  while ((opt = getopt_long(argc, argv, "", longs, nullptr)) != -1) {
    long value = 0;
    switch (opt) {
      case opt_udp:
        // 0 asks for any free port; the port chosen is logged when the tracker starts.
        if (!parse_int(optarg, 0, 65535, &value)) return usage_error(program, "udp port", optarg);
        config.udp_port = static_cast<uint16_t>(value);
        break;
      case opt_http:
        if (!parse_int(optarg, 0, 65535, &value)) return usage_error(program, "http port", optarg);
        config.http_port = static_cast<uint16_t>(value);
        break;
      case opt_bind:
        // Passed on without checking here, unlike vrm-stun's --bind; a bad address shows up only
        // when the tracker binds.
        config.bind_ip = optarg;
        break;
      // Braces give the local entry its own scope, which a case label needs when it declares a
      // variable.
      case opt_file: {
        tracker_config::file_entry f;
        // Expects the ID:SIZE form of the usage text; a malformed entry ends the program with a
        // usage error before anything starts.
        if (!parse_file_arg(optarg, &f)) return usage_error(program, "file", optarg);
        config.files.push_back(f);
        break;
      }
      case opt_hash: {
        tracker_config::file_entry f;
        // The file is read and hashed during option parsing, so a large file delays the start, and
        // an unreadable one is a usage error.
        if (!hash_file_arg(optarg, &f)) return usage_error(program, "hash file", optarg);
        config.files.push_back(f);
        break;
      }
      case opt_source: {
        peer_record r;
        // Each source is parsed into a peer record once here and is listed to agents as given.
        if (!parse_source_arg(optarg, &r)) return usage_error(program, "source", optarg);
        config.sources.push_back(r);
        break;
      }
      case opt_gap:
        // 1..255, the range the usage text gives for the gap sent to agents.
        if (!parse_int(optarg, 1, 255, &value)) return usage_error(program, "hb gap", optarg);
        config.hb_gap = value;
        break;
      case opt_expire:
        // When left out, the tracker derives the expiry from the gap: three gaps, at least 15
        // seconds.
        if (!parse_int(optarg, 1, 86400, &value)) return usage_error(program, "expire", optarg);
        config.expire_s = value;
        break;
      case opt_quiet:
        quiet = 1;
        break;
      case opt_list_self:
        config.list_self = true;
        break;
      case opt_invent:
        // Capped at 150 invented sources.
        if (!parse_int(optarg, 0, 150, &value))
          return usage_error(program, "invented sources", optarg);
        config.invented_sources = value;
        break;
      case opt_dead:
        // Up to 1000 dead sources, which the usage text places at ports from 1024 upward.
        if (!parse_int(optarg, 0, 1000, &value)) return usage_error(program, "dead sources", optarg);
        config.dead_sources = static_cast<int>(value);
        break;
      case opt_after:
        // Up to an hour; 0 lists the sources from the start.
        if (!parse_int(optarg, 0, 3600, &value))
          return usage_error(program, "sources after", optarg);
        config.sources_after_s = static_cast<int>(value);
        break;
      case opt_no_relay:
        config.relay = false;
        break;
      case opt_help:
        std::printf(usage_text, static_cast<unsigned>(tracker_default_udp_port));
        return 0;
      default:
        std::fprintf(stderr, usage_text, static_cast<unsigned>(tracker_default_udp_port));
        return 2;
    }
  }
  // Positional arguments are refused, like bad option values.
  if (optind < argc) return usage_error(program, "argument", argv[optind]);

  // Taken before any tracker work starts; the returned set is what run_until_exit_signal waits on.
  sigset_t waited = block_exit_signals();

  seed_random();
  start_logger("", quiet);
  set_all_levels(1);  // what the tracker does, without the runtime's debug lines

  vrm_tracker tracker(config);
  run_until_exit_signal(tracker, waited);
  // Both listeners must have ports after the run; if either failed to open, the exit status is 1.
  bool started = tracker.udp_port() != 0 && tracker.http_port() != 0;
  stop_logger();
  return started ? 0 : 1;
}
