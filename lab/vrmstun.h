// A probe server for tests and the demo: the counterpart of the agent's NAT
// probe. It listens on UDP ports P and P + 1. A basic probe (kind 0) at P is
// answered with kind 1 carrying the sender's address and port as seen at P,
// kind 5 sent from a third port and, when a second local address is given,
// kind 6 sent from that address. A second-port probe (kind 2) at P + 1 is
// answered with kind 3 carrying the sender as seen at P + 1. Every reply
// carries the probe's header id and transaction id back.
//
// On one machine every reply gets through, so the answers themselves are what
// tests vary: any reply kind can be left out, and the port reported at P + 1
// can be shifted, which is how a NAT that maps each destination apart looks.
//
// It runs on a looper of its own (its own process, or a thread in a test).
// Datagrams that are not well-formed probes of the kind a port expects are
// dropped with one log line.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/eventlooper.h"
#include "common/udpsocket.h"
#include "protocol/vrmpacket.h"


struct stun_server_config {
  std::string bind_ip;                    // P and P + 1; "" = any address
  uint16_t port = default_stun_port;  // P; 0 picks a free pair
  std::string second_ip;                  // source of kind 6; "" = no kind 6
  bool answer_basic = true;               // kind 1
  bool answer_second_port = true;         // kind 3
  bool answer_other_port = true;          // kind 5
  bool answer_other_addr = true;          // kind 6 (needs second_ip)
  int32_t mapped_port_shift = 0;          // added to the port reported at P + 1
};

class vrm_stun : public eventlooper {
 public:
  explicit vrm_stun(const stun_server_config& config);
  ~vrm_stun() override;

  // Any thread: ends run() soon.
  void request_exit();
  // P, valid once on_init has run (0 before or when it failed).
  uint16_t port() const { return bound_port.load(); }

  bool on_init() override;
  void on_uninit() override;

 private:
  // A listening port; its datagrams go to the server with the port's role.
  class probe_port : public udp_evsocket {
   public:
    probe_port(vrm_stun* server, bool second);
    void on_alloc(size_t suggested, uv_buf_t& out) override;
    void on_read(const uv_buf_t& buf, int nread, const sockaddr_in* from) override;

   private:
    vrm_stun* server;  // not owned; outlives the socket
    bool second;       // P + 1
    vrm_packet buffer;
  };

  bool open_listening_pair();
  void close_all();
  void deal_probe(vrm_packet* probe, int nread, const sockaddr_in* from, bool at_second);
  void reply(udp_evsocket* via, uint8_t kind, const vrm_packet* probe, const stun_msg& asked,
             uint32_t ip, uint16_t port, const sockaddr_in* to);

  stun_server_config config;
  probe_port basic_port;
  probe_port second_port;
  udp_evsocket other_port;  // sends kind 5
  udp_evsocket other_addr;  // sends kind 6
  std::atomic<bool> exit_requested{false};
  std::atomic<uint16_t> bound_port{0};
};
