// A tracker for tests and the demo: it logs agents in over UDP, keeps them
// listed while their heartbeats come, answers the HTTP tracker's polls,
// lists the other agents of the same file plus fixed HTTP sources, and
// relays connect requests between agents.
//
// It runs on a looper of its own (its own process, or a thread in a test).
// Everything that arrives is checked before it is used: a malformed,
// unauthenticated or unexpected datagram is dropped with one log line.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/aes.h"
#include "common/eventlooper.h"
#include "common/httpserver.h"
#include "common/socketevent.h"
#include "common/udpsocket.h"
#include "protocol/vrmpacket.h"

const uint16_t lab_tracker_default_http_port = 5000;
const char* const lab_tracker_http_path = "/rt/vrmroute";
const int lab_tracker_default_hb_gap = 30;

struct tracker_config {
  uint16_t udp_port = tracker_default_udp_port;  // 0: any free port
  uint16_t http_port = lab_tracker_default_http_port;
  std::string bind_ip;  // "" = any address
  int hb_gap = lab_tracker_default_hb_gap;
  // An agent is forgotten after this many seconds without a valid
  // heartbeat; 0 means three heartbeat gaps (the agent's gap is at least 5).
  int expire_s = 0;
  struct file_entry {
    uint8_t id[vrm_file_id_size];
    uint64_t size;
  };
  std::vector<file_entry> files;
  std::vector<peer_record> sources;  // HTTP sources, nat_type 1
  // Off: relayed connect requests are dropped, as a tracker that cannot
  // relay would leave them; agents behind filtering NATs then cannot meet.
  bool relay = true;
  // On: every list also names the agent it goes to, as a tracker does
  // that answers an HTTP poll made under an id the agent has since replaced.
  bool list_self = false;
  // Made-up HTTP sources (127.0.0.2, never listening) appended to every peer
  // list, on ports no earlier list used: a tracker that floods its agents.
  int invented_sources = 0;
  // Made-up HTTP sources (127.0.0.2, ports from 1024 up, never listening)
  // put first in every list, the same ones each time: a tracker that goes on
  // listing sources that are gone.
  int dead_sources = 0;
  // The sources given with --source are left out of every list sent during
  // this many seconds after the tracker started: a working source that
  // turns up later than the dead ones.
  int sources_after_s = 0;
};

// Parses "ID:SIZE" (40 hex characters and a decimal size).
bool parse_file_arg(const std::string& text, tracker_config::file_entry* out);
// Hashes a file into its id and size.
bool hash_file_arg(const std::string& path, tracker_config::file_entry* out);
// Parses "IP:PORT" into an HTTP source record.
bool parse_source_arg(const std::string& text, peer_record* out);

class vrm_tracker : public eventlooper, public socket_event, public http_action {
 public:
  explicit vrm_tracker(const tracker_config& config);
  ~vrm_tracker() override;

  // Any thread: ends run() soon.
  void request_exit();

  // Valid once on_init has run (0 before).
  uint16_t udp_port() const { return bound_udp_port.load(); }
  uint16_t http_port() const { return bound_http_port.load(); }

  bool on_init() override;
  void on_uninit() override;
  void on_timer(unsigned id) override;
  void on_sock_alloc(size_t suggested, uv_buf_t& out) override;
  void on_sock_read(const uv_buf_t& buf, int nread, const sockaddr_in* from) override;
  using socket_event::on_sock_read;
  void on_http_connection(http_conn* conn) override;

 private:
  struct agent {
    uint64_t session_id = 0;
    uint8_t file_id[vrm_file_id_size] = {0};
    uint32_t ip = 0;  // network order, as seen here
    uint16_t port = 0;
    uint16_t mapped_port = 0;
    uint8_t nat_type = 0;
    bool downloading = false;
    aes_key login_key;
    int64_t last_seen = 0;
  };

  const tracker_config::file_entry* find_file(const uint8_t* id) const;
  agent* find_agent(uint64_t session_id);
  // The agent behind a datagram: known id and the address it logged in from.
  agent* authenticated(uint64_t session_id, uint32_t ip, uint16_t port);
  uint64_t new_session_id() const;
  // The dead sources, the HTTP sources (once listed), every other agent of
  // the file, then the invented sources.
  std::vector<peer_record> list_for(const uint8_t* file_id, uint64_t except_id);
  void drop(const char* why, uint32_t ip, uint16_t port);
  void send_to(vrm_packet* packet, uint32_t ip, uint16_t port);

  void deal_login(uint32_t ip, uint16_t port);
  void deal_heartbeat(uint32_t ip, uint16_t port);
  void deal_logout(uint32_t ip, uint16_t port);
  void deal_relay(uint32_t ip, uint16_t port);
  void sweep();
  void answer_http(http_conn* conn, int status, const vrm_packet* packet);

  tracker_config config;
  udp_evsocket* sock = nullptr;
  http_server* server = nullptr;
  vrm_packet recv_packet;
  aes_key request_key;
  std::map<uint64_t, agent> agents;
  uint32_t invented_next = 0;  // the next invented source's port, less 1024
  int64_t started_at = 0;      // now_ms() when the tracker began listening
  std::atomic<bool> exit_requested{false};
  std::atomic<uint16_t> bound_udp_port{0};
  std::atomic<uint16_t> bound_http_port{0};
};
