// upnp-map: the agent's gateway client on its own. It finds the home
// gateway, maps one UDP port the way the agent maps its peer socket (first
// the port + 1, the next ones after refusals), removes the agent's stale
// mappings, and listens on the port so that datagrams arriving through the
// mapping can be seen. For tests and for checking a gateway by hand.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/eventlooper.h"
#include "common/logger.h"
#include "common/netutil.h"
#include "common/platform.h"
#include "common/socketevent.h"
#include "common/udpsocket.h"
#include "daderarav/upnpc.h"

namespace {

const char* const usage_text =
    "usage: upnp-map --port N [options]\n"
    "\n"
    "Maps UDP port N on the home gateway found by SSDP and prints\n"
    "\"mapped E\" once the gateway accepted external port E. Every datagram that\n"
    "reaches port N is reported as \"got LEN bytes from IP:PORT\". Mappings the\n"
    "agent left behind for this address (description \"vrm-upnpc\") are deleted\n"
    "as the agent deletes them. The mapping stays on the gateway at exit.\n"
    "\n"
    "options:\n"
    "  --port N       the internal UDP port (1..65535)\n"
    "  --seconds N    run this long, then exit with 0 if a mapping was made\n"
    "                 and 1 if not (default 30)\n"
    "  --verbose      print the client's log lines\n"
    "  --help         this text\n";

// Timer ids passed to set_timer and compared in on_timer.
enum runner_timer : unsigned { timer_watch = 1, timer_end = 2 };

// The loop is its own socket handler: on_init opens the socket and the gateway client, the timers
// drive the report and the exit, and on_uninit frees both objects.
class map_runner : public eventlooper, public socket_event {
 public:
  map_runner(uint16_t internal_port, int seconds) : port(internal_port), run_seconds(seconds) {}

  bool on_init() override {
    sock = new udp_evsocket(this);
    // An empty address binds every local address. On failure the socket is freed here and on_init
    // reports false.
    if (!sock->open("", port, false)) {
      printf("cannot bind UDP port %u\n", port);
      delete sock;
      sock = nullptr;
      return false;
    }
    sock->event = this;
    // Receiving starts before the mapping is asked for, so nothing sent through a new mapping
    // arrives before the socket listens.
    sock->recv_start();
    client = new upnpc(this);
    client->start();
    client->map_port(port, "UDP");
    // Polls every 20 ms for the mapped port, because the shown code gets no callback from the
    // client when a mapping succeeds.
    set_timer(timer_watch, 20, true);
    // The seconds value is capped at 86400 in main, so at most 86,400,000 ms, which still fits an
    // int.
    set_timer(timer_end, run_seconds * 1000, false);
    return true;
  }

  void on_uninit() override {
    delete client;
    client = nullptr;
    delete sock;
    sock = nullptr;
  }

  void on_timer(unsigned id) override {
    if (id == timer_end) {
      post(msg_exit);
      return;
    }
    // mapped_port() stays 0 until the gateway accepts a port; announced makes "mapped E" print
    // only once.
    if (client->mapped_port() != 0 && !announced) {
      announced = true;
      printf("mapped %u\n", client->mapped_port());
      fflush(stdout);
    }
  }

  void on_sock_alloc(size_t /*suggested*/, uv_buf_t& out) override {
    // Every read lands in the same 1500-byte buffer; only the length and the sender are reported,
    // so it is never kept.
    out = uv_buf_init(buffer, sizeof buffer);
  }

  void on_sock_read(const uv_buf_t& /*buf*/, int nread, const sockaddr_in* from) override {
    // Errors, and reads that report no sender, are ignored; an empty datagram from a sender prints
    // as 0 bytes.
    if (nread < 0 || from == nullptr) return;
    uint32_t ip = from->sin_addr.s_addr;
    printf("got %d bytes from %s:%u\n", nread, ip_ntoa(&ip), ntohs(from->sin_port));
    fflush(stdout);
  }
  using socket_event::on_sock_read;

  // Public because main reads it after run() returns, to choose the exit status.
  bool announced = false;

 private:
  uint16_t port;
  int run_seconds;
  upnpc* client = nullptr;
  udp_evsocket* sock = nullptr;
  char buffer[1500];
};

}  // namespace

int main(int argc, char** argv) {
  long port = 0;
  long seconds = 30;
  bool verbose = false;
  static const option longs[] = {{"port", required_argument, nullptr, 'p'},
                                 {"seconds", required_argument, nullptr, 's'},
                                 {"verbose", no_argument, nullptr, 'v'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  int opt;
  while ((opt = getopt_long(argc, argv, "", longs, nullptr)) != -1) {
    char* end = nullptr;
    switch (opt) {
      case 'p':
        port = strtol(optarg, &end, 10);
        // -1 marks a bad value; the check after the loop rejects it together with a missing
        // --port, which leaves 0.
        if (*end != '\0' || port < 1 || port > 65535) port = -1;
        break;
      case 's':
        seconds = strtol(optarg, &end, 10);
        if (*end != '\0' || seconds < 1 || seconds > 86400) seconds = -1;
        break;
      case 'v':
        verbose = true;
        break;
      case 'h':
        fputs(usage_text, stdout);
        return 0;
      default:
        fputs(usage_text, stderr);
        return 2;
    }
  }
  // A missing or bad value, or any positional argument, gives exit status 2, the same as an
  // unknown option.
  if (port <= 0 || seconds <= 0 || optind < argc) {
    fputs(usage_text, stderr);
    return 2;
  }
  seed_random();
  start_logger("", verbose ? 0 : 1);
  set_all_levels(0);
  map_runner runner(static_cast<uint16_t>(port), static_cast<int>(seconds));
  runner.run();
  stop_logger();
  // Exits 0 when a mapping was seen within the run time and 1 when none was.
  return runner.announced ? 0 : 1;
}
