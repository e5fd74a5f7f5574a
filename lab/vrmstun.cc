/*
 * Runs a UDP probe server. On start it opens a pair of neighbouring ports (p and p+1), a third
 * port with a system-chosen number and, when second_ip is set, a socket on that address; it reads
 * only on the pair. Each datagram goes from probe_port::on_read to deal_probe, which parses it and
 * checks its kind against the port it arrived on. Accepted probes are answered by reply() from the
 * sockets that the config flags select.
 */
#include "lab/vrmstun.h"

#include <netinet/in.h>

#include <cstdio>
#include <string>

#include "common/logger.h"
#include "common/netutil.h"

namespace {

// Enough tries to find two neighbouring free ports among the ephemeral ones.
const int pair_attempts = 64;

// Only builds log text: ip is passed as taken from sin_addr, and port is already converted by
// ntohs.
std::string addr_text(uint32_t ip, uint16_t port) {
  std::string text = ip_ntoa(&ip);
  return text + ":" + std::to_string(port);
}

}  // namespace

vrm_stun::probe_port::probe_port(vrm_stun* owner_server, bool at_second)
    : udp_evsocket(owner_server), server(owner_server), second(at_second) {}

// Every read lands in the port's own packet buffer, capped at one datagram, and deal_probe reads
// it in place.
void vrm_stun::probe_port::on_alloc(size_t /*suggested*/, uv_buf_t& out) {
  out = uv_buf_init(buffer.data, vrm_packet::max_datagram);
}

void vrm_stun::probe_port::on_read(const uv_buf_t& /*buf*/, int nread, const sockaddr_in* from) {
  // Errors, empty reads and reads without a sender address are dropped.
  if (nread <= 0 || from == nullptr) return;
  server->deal_probe(&buffer, nread, from, second);
}

vrm_stun::vrm_stun(const stun_server_config& c)
    : config(c),
      basic_port(this, false),
      second_port(this, true),
      other_port(this),
      other_addr(this) {}

vrm_stun::~vrm_stun() = default;

void vrm_stun::request_exit() {
  // The flag is set before posting, so that on_init can repeat the post if it came too early.
  exit_requested = true;
  post(msg_exit);
}

bool vrm_stun::on_init() {
  // Without on_uninit after a failed start, the sockets already open are
  // closed here so that the loop can close.
  if (!open_listening_pair()) {
    LOG_ERROR << "probe ports in use:" << config.port << end;
    close_all();
    return false;
  }
  if (!other_port.open(config.bind_ip, 0, false)) {
    LOG_ERROR << "third port open err" << end;
    close_all();
    return false;
  }
  if (!config.second_ip.empty() && !other_addr.open(config.second_ip, 0, false)) {
    LOG_ERROR << "second address open err:" << config.second_ip << end;
    close_all();
    return false;
  }
  basic_port.recv_start();
  second_port.recv_start();
  // bound_port is atomic so other threads may read it, and it is set only once both probe ports
  // read.
  bound_port = basic_port.local_port();
  LOG_INFO << "probe ports:" << bound_port.load() << " " << second_port.local_port()
           << " third port:" << other_port.local_port() << " second address:"
           << (config.second_ip.empty() ? std::string("none") : config.second_ip) << end;
  printf("listening on %u %u\n", unsigned(bound_port.load()), unsigned(second_port.local_port()));
  fflush(stdout);
  // A signal that came before the mailbox was attached is not lost.
  if (exit_requested) post(msg_exit);
  return true;
}

bool vrm_stun::open_listening_pair() {
  // With a fixed port the pair is port and port+1. 65535 is refused because port+1 would wrap to
  // 0. If the second open fails, the first stays open until on_init calls close_all.
  if (config.port != 0) {
    if (config.port == 65535) return false;
    return basic_port.open(config.bind_ip, config.port, false) &&
           second_port.open(config.bind_ip, static_cast<uint16_t>(config.port + 1), false);
  }
  // Otherwise the system picks the first port. For example, p=40000 is kept only if 40001 opens;
  // if not, it is closed and another port is tried, up to pair_attempts times.
  for (int i = 0; i < pair_attempts; ++i) {
    if (!basic_port.open(config.bind_ip, 0, false)) return false;
    uint16_t p = basic_port.local_port();
    if (p != 65535 && second_port.open(config.bind_ip, static_cast<uint16_t>(p + 1), false)) {
      return true;
    }
    basic_port.close();
  }
  return false;
}

void vrm_stun::on_uninit() {
  close_all();
  LOG_INFO << "probe server stopped" << end;
}

void vrm_stun::close_all() {
  basic_port.close();
  second_port.close();
  other_port.close();
  other_addr.close();
}

void vrm_stun::deal_probe(vrm_packet* probe, int nread, const sockaddr_in* from, bool at_second) {
  uint32_t ip = from->sin_addr.s_addr;
  uint16_t port = ntohs(from->sin_port);
  stun_msg asked;
  if (!probe->begin_read(nread) || probe->type() != msg_stun || !parse_stun(probe, &asked)) {
    LOG_INFO << "drop malformed from " << addr_text(ip, port) << end;
    return;
  }
  // Kind 0 is accepted only on the first port and kind 2 only on the second; anything else is
  // logged and dropped.
  uint8_t expected = at_second ? 2 : 0;
  if (asked.kind != expected) {
    LOG_INFO << "drop kind:" << static_cast<int32_t>(asked.kind) << " at "
             << (at_second ? "second" : "first") << " port from " << addr_text(ip, port) << end;
    return;
  }
  std::string answered;
  if (at_second) {
    if (config.answer_second_port) {
      // The sender's port plus mapped_port_shift is cut to 16 bits, so it can wrap: 65535 with
      // shift 1 reports 0.
      uint16_t reported = static_cast<uint16_t>(port + config.mapped_port_shift);
      reply(&second_port, 3, probe, asked, ip, reported, from);
      answered += " 3";
    }
  } else {
    if (config.answer_basic) {
      reply(&basic_port, 1, probe, asked, ip, port, from);
      answered += " 1";
    }
    if (config.answer_other_port) {
      // Kinds 5 and 6 carry ip and port 0; only kinds 1 and 3 report the sender's address.
      reply(&other_port, 5, probe, asked, 0, 0, from);
      answered += " 5";
    }
    // other_addr is open only when second_ip was configured.
    if (config.answer_other_addr && other_addr.is_open()) {
      reply(&other_addr, 6, probe, asked, 0, 0, from);
      answered += " 6";
    }
  }
  LOG_INFO << "probe kind:" << static_cast<int32_t>(asked.kind) << " from " << addr_text(ip, port)
           << " answered:" << (answered.empty() ? std::string(" none") : answered) << end;
}

void vrm_stun::reply(udp_evsocket* via, uint8_t kind, const vrm_packet* probe,
                     const stun_msg& asked, uint32_t ip, uint16_t port, const sockaddr_in* to) {
  // Each reply is a fresh packet carrying the probe's transaction and session id.
  vrm_packet* out = new vrm_packet;
  stun_msg answer;
  answer.kind = kind;
  answer.transaction = asked.transaction;
  answer.ip = ip;
  answer.port = port;
  build_stun(out, probe->session_id(), answer);
  // An accepted packet is freed by the socket once sent.
  if (via->send(out, to->sin_addr.s_addr, ntohs(to->sin_port), nullptr) != 0) delete out;
}
