// How the home NAT treats the agent's UDP traffic. The client probes a probe
// server on two ports, P and P + 1, from a socket of its own: the mapped
// address seen at each port tells whether the NAT keeps one mapping for every
// destination, and which of the extra replies (from another port, from
// another address) get through tells how strictly it filters. The result is
// one of the four nat types the tracker and peers understand; it starts as
// symmetric and only a complete run changes it.
//
// Runs repeat for the life of the agent: 30 s after a classification, 5 s
// after a run without the two basic replies or a failed name lookup. A server
// given by name is looked up again before each run. The owner hears of every
// basic reply and every failed run through msg_nat_ready in its mailbox.
//
// Ownership: created, started, stopped and destroyed by the worker on its
// loop thread; the worker outlives it. Probe packets belong to the socket once
// sent. stop() (and the destructor) close the socket, cancel a running lookup
// and kill the timers, so nothing reaches a client that is gone.
#pragma once

#include <cstdint>
#include <string>

#include "common/adns.h"
#include "common/evtimer.h"
#include "common/udpsocket.h"
#include "protocol/vrmpacket.h"

class eventlooper;

enum stun_timer : unsigned {
  stun_timer_retry = 100,     // one retry step of a run
  stun_timer_next_run = 101,  // the next run cycle
  stun_timer_lookup = 102,    // the name lookup's time-out
};

// Probe kinds of the probe message body.
enum stun_kind : uint8_t {
  stun_probe_basic = 0,        // to P, probe A
  stun_reply_basic = 1,        // mapped address seen at P
  stun_probe_second_port = 2,  // to P + 1, probe B
  stun_reply_second_port = 3,  // mapped address seen at P + 1
  stun_reply_other_port = 5,   // sent from another port of the server
  stun_reply_other_addr = 6,   // sent from another address of the server
};

const int32_t stun_retry_ms = 500;
const int32_t stun_next_after_success_ms = 30000;
const int32_t stun_next_after_failure_ms = 5000;
const int32_t stun_lookup_timeout_ms = 5000;
const int stun_retries = 3;  // resends after the first probes

// The name the logs use for a nat type.
const char* nat_type_name(uint8_t type);

class stun_client : public udp_evsocket, public adns_event, public evtimer {
 public:
  explicit stun_client(eventlooper* worker);
  ~stun_client() override;  // stops

  // "host" or "host:port"; without a port the server listens on 25293.
  void configure(const std::string& server);
  // Opens the socket and begins the first run; false, with an error line,
  // when the socket cannot be opened (the type then stays symmetric).
  bool start();
  void stop();

  uint8_t nat_type() const { return type; }
  bool behind_nat() const { return nat_behind; }
  // The public address the server saw (network order), 0 before a reply.
  uint32_t observed_ip() const { return mapped_ip; }

  // Observed by tests; nothing in the program reads these.
  const std::string& server_host() const { return host; }
  uint16_t server_port() const { return port; }
  bool probing() const { return running; }
  bool resolving() const { return lookup_running; }
  int32_t next_run_ms() const { return next_run_interval; }  // last interval armed
  uint32_t probes_sent() const { return sent_count; }
  uint32_t lookups_started() const { return lookup_count; }
  uint32_t runs_decided() const { return decided_count; }

  // evtimer
  void on_timer(unsigned id) override;
  // adns_event
  void on_dns(const char* host_name, bool ok, const char* ip) override;
  // udp_evsocket: the client lends its own buffer and reads its replies.
  void on_alloc(size_t suggested, uv_buf_t& out) override;
  void on_read(const uv_buf_t& buf, int nread, const sockaddr_in* from) override;

 private:
  void begin_cycle();
  void start_lookup();
  void stop_lookup();
  void begin_probing();
  void draw_probe_ids();
  void send_probes();
  void send_probe(uint8_t kind, uint64_t probe_id, uint32_t transaction, uint16_t to_port);
  void deal_reply(const stun_msg& reply);
  void do_jundge();
  void arm_next_run(int32_t interval_ms);

  std::string host;
  uint16_t port = default_stun_port;  // P; the second port is P + 1
  uint32_t server_ip = 0;             // network order, after the lookup
  adnser resolver;
  bool lookup_running = false;
  vrm_packet recv_packet;

  // Probe A (kinds 0, 1, 5, 6) and probe B (kinds 2, 3). The server answers
  // with the ids it was sent; each run draws new ones, never zero.
  uint64_t probe_a_id = 0;
  uint32_t probe_a_transaction = 0;
  uint64_t probe_b_id = 0;
  uint32_t probe_b_transaction = 0;

  bool got_basic = false;        // kind 1
  bool got_second_port = false;  // kind 3
  bool got_other_port = false;   // kind 5
  bool got_other_addr = false;   // kind 6
  uint32_t mapped_ip = 0;        // network order, seen at P
  uint16_t mapped_port = 0;
  uint32_t mapped_ip_second = 0;  // seen at P + 1
  uint16_t mapped_port_second = 0;

  int retries_left = stun_retries;
  bool running = false;
  bool nat_behind = true;
  uint8_t type = PEER_SYMMETIC;
  bool classified = false;  // a run has decided at least once

  int32_t next_run_interval = 0;
  uint32_t sent_count = 0;
  uint32_t lookup_count = 0;
  uint32_t decided_count = 0;
};
