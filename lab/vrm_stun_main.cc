// vrm-stun: the probe server agents classify their NAT against, for tests
// and the demo (see lab/vrmstun.h). Prints "listening on <P> <P+1>" and runs
// until SIGINT or SIGTERM.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/logger.h"
#include "common/netutil.h"
#include "common/platform.h"
#include "lab/exitsignals.h"
#include "lab/labargs.h"
#include "lab/vrmstun.h"

namespace {

// A printf format: %u receives default_stun_port, so it is printed with printf and never with
// fputs.
const char* const usage_text =
    "usage: vrm-stun [options]\n"
    "\n"
    "A probe server for daderarav agents. It listens on UDP ports P and P + 1.\n"
    "A basic probe at P is answered with the sender's address and port as seen\n"
    "there (kind 1), with a reply sent from a third port (kind 5) and, given\n"
    "--second-ip, with a reply sent from that second address (kind 6). A probe at\n"
    "P + 1 is answered with the sender's address and port as seen there (kind 3).\n"
    "Prints \"listening on <P> <P+1>\" once both ports are open and runs until\n"
    "SIGINT or SIGTERM, then exits with 0.\n"
    "\n"
    "options:\n"
    "  --port N             P (default %u; 0 picks a free pair of ports)\n"
    "  --bind IP            local address of P, P + 1 and the third port\n"
    "                       (default: all addresses)\n"
    "  --second-ip IP       local address kind 6 is sent from (for loopback tests,\n"
    "                       another 127.x address); without it no kind 6 is sent\n"
    "  --no-kind K          never send reply kind K: 1, 3, 5 or 6 (repeatable)\n"
    "  --mapped-port-shift N\n"
    "                       report the port seen at P + 1 plus N (-65535..65535),\n"
    "                       as a NAT that maps every destination apart would\n"
    "  --quiet              log nothing on standard output\n"
    "  --help               this text\n"
    "\n"
    "Every datagram that is not a well-formed probe of the kind its port expects\n"
    "(kind 0 at P, kind 2 at P + 1) is dropped with one log line.\n";

const char* const program = "vrm-stun";

bool valid_ip(const char* text) {
  return is_ip_text(text) && ip_aton(text) != 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Values start at 1, so they clash neither with getopt_long's 0 for flag-style entries nor with
  // the '?' it returns for unknown options.
  enum { opt_port = 1, opt_bind, opt_second, opt_no_kind, opt_shift, opt_quiet, opt_help };
  const option longs[] = {
      {"port", required_argument, nullptr, opt_port},
      {"bind", required_argument, nullptr, opt_bind},
      {"second-ip", required_argument, nullptr, opt_second},
      {"no-kind", required_argument, nullptr, opt_no_kind},
      {"mapped-port-shift", required_argument, nullptr, opt_shift},
      {"quiet", no_argument, nullptr, opt_quiet},
      {"help", no_argument, nullptr, opt_help},
      {nullptr, 0, nullptr, 0},
  };
  stun_server_config config;
  int quiet = 0;
  int opt;
  while ((opt = getopt_long(argc, argv, "", longs, nullptr)) != -1) {
    long value = 0;
    switch (opt) {
      case opt_port:
        // At most 65534, because the server also listens on P + 1 and that port must still fit in
        // 16 bits.
        if (!parse_int(optarg, 0, 65534, &value)) return usage_error(program, "port", optarg);
        config.port = static_cast<uint16_t>(value);
        break;
      case opt_bind:
        if (!valid_ip(optarg)) return usage_error(program, "bind address", optarg);
        config.bind_ip = optarg;
        break;
      case opt_second:
        if (!valid_ip(optarg)) return usage_error(program, "second address", optarg);
        config.second_ip = optarg;
        break;
      case opt_no_kind:
        // The range check lets 2 and 4 through; they then fall to the default case below and are
        // refused, so only 1, 3, 5 and 6 are accepted.
        if (!parse_int(optarg, 1, 6, &value)) return usage_error(program, "kind", optarg);
        switch (value) {
          case 1:
            config.answer_basic = false;
            break;
          case 3:
            config.answer_second_port = false;
            break;
          case 5:
            config.answer_other_port = false;
            break;
          case 6:
            config.answer_other_addr = false;
            break;
          default:
            return usage_error(program, "kind", optarg);
        }
        break;
      case opt_shift:
        // Negative shifts are allowed, so the reported port can be lower than the one seen.
        if (!parse_int(optarg, -65535, 65535, &value)) return usage_error(program, "shift", optarg);
        config.mapped_port_shift = static_cast<int32_t>(value);
        break;
      case opt_quiet:
        quiet = 1;
        break;
      case opt_help:
        // Help goes to stdout with status 0; an unknown option prints the same text to stderr with
        // status 2.
        std::printf(usage_text, static_cast<unsigned>(default_stun_port));
        return 0;
      default:
        std::fprintf(stderr, usage_text, static_cast<unsigned>(default_stun_port));
        return 2;
    }
  }
  // Positional arguments are refused and reported through usage_error, like bad option values.
  if (optind < argc) return usage_error(program, "argument", argv[optind]);

  // Taken before the logger and the server start; the returned set is what run_until_exit_signal
  // is given to wait on.
  sigset_t waited = block_exit_signals();

  start_logger("", quiet);
  // Level 1 hides the debug lines that level 0 would show.
  set_all_levels(1);  // what the server does, without the runtime's debug lines

  vrm_stun server(config);
  run_until_exit_signal(server, waited);
  // A nonzero port after the run means both ports were opened; 0 means the server never started,
  // and the exit status is 1.
  bool started = server.port() != 0;
  stop_logger();
  return started ? 0 : 1;
}
