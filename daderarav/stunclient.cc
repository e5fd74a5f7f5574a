#include "daderarav/stunclient.h"

#include "common/eventlooper.h"
#include "common/logger.h"
#include "common/netutil.h"
#include "common/platform.h"
#include "common/textutil.h"

namespace {

uint64_t random_id64() {
  return (static_cast<uint64_t>(rand32()) << 32) | rand32();
}

}  // namespace

const char* nat_type_name(uint8_t type) {
  switch (type) {
    case PEER_FULL_CONE:
      return "PEER_FULL_CONE";
    case PEER_RESTRICTED_CONE:
      return "PEER_RESTRICTED_CONE";
    case PEER_PORT_RESTRICTED_CONE:
      return "PEER_PORT_RESTRICTED_CONE";
    case PEER_SYMMETIC:
      return "PEER_SYMMETIC";
    default:
      return "unknown";
  }
}

stun_client::stun_client(eventlooper* worker) : udp_evsocket(worker), resolver(worker) {}

stun_client::~stun_client() {
  stop();
}

void stun_client::configure(const std::string& server) {
  char name[host_buffer_size];
  split_host_port(server.c_str(), name, &port, default_stun_port);
  host = name;
}

bool stun_client::start() {
  // The worker's loop exists only while it runs: take it now.
  timer_loop = owner->get_loop();
  if (!open("", 0, false)) {
    LOG_ERROR << "stun socket open err" << end;
    return false;
  }
  int rc = recv_start();
  if (rc != 0) {
    LOG_ERROR << "stun recv start err:" << rc << end;
    close();
    return false;
  }
  begin_cycle();
  return true;
}

void stun_client::stop() {
  stop_lookup();
  close();
  kill_all_timers();
  running = false;
}

// ---------------------------------------------------------------------------
// The run cycle: find the server's address, then probe.

void stun_client::begin_cycle() {
  if (lookup_running) stop_lookup();
  if (is_ip_text(host.c_str())) {
    server_ip = ip_aton(host.c_str());
    // Digits and dots that are no address (1.2.3) would send to 0.0.0.0,
    // which is this machine: treat them as a failed lookup.
    if (server_ip == 0) {
      arm_next_run(stun_next_after_failure_ms);
      return;
    }
    begin_probing();
    return;
  }
  start_lookup();
}

void stun_client::start_lookup() {
  lookup_running = true;
  ++lookup_count;
  set_timer(stun_timer_lookup, stun_lookup_timeout_ms, true);
  if (resolver.resolve(host, this) != 0) on_dns(nullptr, false, nullptr);
}

void stun_client::stop_lookup() {
  resolver.cancel();
  lookup_running = false;
  kill_timer(stun_timer_lookup);
}

void stun_client::on_dns(const char* /*host_name*/, bool ok, const char* ip) {
  // The time-out stays armed: it schedules the next run (and lookup) about
  // ten seconds after this one began, whatever the answer was.
  lookup_running = false;
  if (!ok || ip == nullptr) {
    arm_next_run(stun_next_after_failure_ms);
    return;
  }
  LOG_DEBUG << "dns ok:" << ip << end;
  server_ip = ip_aton(ip);
  begin_probing();
}

void stun_client::begin_probing() {
  kill_timer(stun_timer_retry);
  kill_timer(stun_timer_next_run);
  got_basic = got_second_port = got_other_port = got_other_addr = false;
  draw_probe_ids();
  set_timer(stun_timer_retry, stun_retry_ms, true);
  retries_left = stun_retries;
  running = true;
  send_probes();
}

// Fresh ids each run: a reply that an earlier run provoked, arriving late,
// or a datagram made up by someone who never saw the probes, matches none of
// them. Zero is never drawn, so a reply with empty ids matches nothing either.
void stun_client::draw_probe_ids() {
  uint64_t previous_a = probe_a_id;
  uint64_t previous_b = probe_b_id;
  do {
    probe_a_id = random_id64();
  } while (probe_a_id == 0 || probe_a_id == previous_a);
  do {
    probe_b_id = random_id64();
  } while (probe_b_id == 0 || probe_b_id == previous_b || probe_b_id == probe_a_id);
  do {
    probe_a_transaction = rand32();
  } while (probe_a_transaction == 0);
  do {
    probe_b_transaction = rand32();
  } while (probe_b_transaction == 0);
}

void stun_client::send_probes() {
  if (!got_basic || !got_other_port || !got_other_addr) {
    send_probe(stun_probe_basic, probe_a_id, probe_a_transaction, port);
  }
  if (!got_second_port) {
    send_probe(stun_probe_second_port, probe_b_id, probe_b_transaction,
               static_cast<uint16_t>(port + 1));
  }
}

void stun_client::send_probe(uint8_t kind, uint64_t probe_id, uint32_t transaction,
                             uint16_t to_port) {
  vrm_packet* packet = new vrm_packet;
  stun_msg probe;
  probe.kind = kind;
  probe.transaction = transaction;
  build_stun(packet, probe_id, probe);
  ++sent_count;
  // An accepted packet is freed by the socket once sent.
  if (send(packet, server_ip, to_port, nullptr) != 0) delete packet;
}

void stun_client::on_timer(unsigned id) {
  switch (id) {
    case stun_timer_retry:
      if (--retries_left < 0) {
        do_jundge();
      } else {
        send_probes();
      }
      break;
    case stun_timer_next_run:
      begin_cycle();
      break;
    case stun_timer_lookup:
      stop_lookup();
      arm_next_run(stun_next_after_failure_ms);
      break;
    default:
      break;
  }
}

void stun_client::arm_next_run(int32_t interval_ms) {
  next_run_interval = interval_ms;
  set_timer(stun_timer_next_run, interval_ms, true);
}

// ---------------------------------------------------------------------------
// Replies.

void stun_client::on_alloc(size_t /*suggested*/, uv_buf_t& out) {
  out = uv_buf_init(recv_packet.data, vrm_packet::max_datagram);
}

void stun_client::on_read(const uv_buf_t& /*buf*/, int nread, const sockaddr_in* /*from*/) {
  // Replies of kinds 5 and 6 come from elsewhere by design, so the sender's
  // address says nothing: only the framing and the ids count.
  if (!running || nread <= 0) return;
  if (!recv_packet.begin_read(nread) || recv_packet.type() != msg_stun) return;
  stun_msg reply;
  if (!parse_stun(&recv_packet, &reply)) return;
  deal_reply(reply);
}

void stun_client::deal_reply(const stun_msg& reply) {
  uint64_t id = recv_packet.session_id();
  bool probe_a = id == probe_a_id && reply.transaction == probe_a_transaction;
  bool probe_b = id == probe_b_id && reply.transaction == probe_b_transaction;
  switch (reply.kind) {
    case stun_reply_basic:
      if (!probe_a) return;
      got_basic = true;
      mapped_ip = reply.ip;
      mapped_port = reply.port;
      nat_behind = local_ip() != mapped_ip;
      owner->post(msg_nat_ready);
      break;
    case stun_reply_second_port:
      if (!probe_b) return;
      got_second_port = true;
      mapped_ip_second = reply.ip;
      mapped_port_second = reply.port;
      break;
    case stun_reply_other_port:
      if (!probe_a) return;
      got_other_port = true;
      break;
    case stun_reply_other_addr:
      if (!probe_a) return;
      got_other_addr = true;
      break;
    default:
      return;
  }
  if (got_basic && got_second_port && got_other_port && got_other_addr) do_jundge();
}

// The decision, in the order that makes a differing mapping win over any
// filtering result. The function's name is the tag of its log lines.
void stun_client::do_jundge() {
  kill_timer(stun_timer_retry);
  running = false;
  ++decided_count;
  if (!got_basic || !got_second_port) {
    arm_next_run(stun_next_after_failure_ms);
    owner->post(msg_nat_ready);
    LOG_DEBUG << "network err, schedule next!" << end;
    return;
  }
  uint8_t previous = type;
  if (mapped_ip != mapped_ip_second || mapped_port != mapped_port_second) {
    type = PEER_SYMMETIC;
  } else if (got_other_addr) {
    type = PEER_FULL_CONE;
  } else if (got_other_port) {
    type = PEER_RESTRICTED_CONE;
  } else {
    type = PEER_PORT_RESTRICTED_CONE;
  }
  LOG_DEBUG << "stun type: " << nat_type_name(type) << end;
  // The one line a user sees without debug output.
  if (!classified || type != previous) {
    LOG_INFO << "nat type: " << nat_type_name(type)
             << " behind nat:" << static_cast<int32_t>(nat_behind) << end;
  }
  classified = true;
  arm_next_run(stun_next_after_success_ms);
}
