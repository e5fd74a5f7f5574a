// One file's presence at the tracker. The client logs the agent in to the
// UDP tracker for its owner's file, keeps the login alive with heartbeats,
// polls the HTTP tracker while the file still downloads, and hands every list
// of peers to its owner. Its session id is the identity the agent's peer
// sessions put in their headers, and it forwards their relayed connects.
//
// Ownership: embedded in (owned by) its tracker_owner, which outlives it. It
// reaches the worker service only through tracker_host: it uses the shared
// peer socket and the session map; it is registered in
// that map only while it has a login running, under its current session id.
// Its one outgoing packet is its own until handed to the socket; a packet
// still in flight when the client forgets it is detached and freed by the
// socket. Its HTTP request is its own. Loop thread only.
#pragma once

#include <cstdint>
#include <string>

#include "common/adns.h"
#include "common/aes.h"
#include "common/evtimer.h"
#include "common/httprequest.h"
#include "common/udpsocket.h"
#include "daderarav/session.h"
#include "daderarav/trackerhost.h"
#include "protocol/trackerauth.h"
#include "protocol/vrmpacket.h"

// What the client reports to: the file worker.
class tracker_owner {
 public:
  virtual ~tracker_owner();
  // A login reply (has_size: the packet is positioned at the u64 file size,
  // then peer records) or a peer list (peer records only).
  virtual void deal_file_and_peer_info(vrm_packet* reply, bool has_size) = 0;
  virtual const uint8_t* file_id() const = 0;  // 20 bytes
  virtual const char* id_text() const = 0;     // 40 hex characters
};

enum tracker_udp_state : int32_t {
  tracker_idle = 0,
  tracker_resolving = 1,
  tracker_logging_in = 2,
  tracker_logged_in = 3,
};

enum tracker_http_state : int32_t {
  htracker_off = 0,
  htracker_stage0 = 1,  // not yet logged in over HTTP
  htracker_stage1 = 2,
};

enum tracker_timer : unsigned {
  timer_tracker_udp = 1,
  timer_tracker_http = 2,
};

const int tracker_login_retries = 18;
// Ticks of 600 ms to wait after the login of each retry index.
const int tracker_retry_ticks[tracker_login_retries] = {1, 2, 2, 3, 3, 4,  4,  5,  6,
                                                        6, 7, 7, 8, 8, 10, 10, 10, 10};
const int32_t tracker_retry_tick_ms = 600;
const int32_t tracker_hb_tick_ms = 1000;
const int32_t tracker_resolve_timeout_ms = 2000;
const int32_t tracker_restart_delay_ms = 1000;
const int tracker_min_hb_gap = 5;
const int tracker_hb_unanswered_max = 5;
const int32_t htracker_tick_ms = 2000;
const int htracker_stage0_ticks = 8;
const int htracker_initial_gap = 30;
const int htracker_max_reply = 1500;

class tracker_client : public evtimer,
                       public adns_event,
                       public udpsock_write_event,
                       public session,
                       public http_callback {
 public:
  tracker_client(tracker_host* host, tracker_owner* owner);
  ~tracker_client() override;  // stops without a logout

  // Host with an optional ":port" (default 25288), and the HTTP tracker's
  // base URL, stored unchanged.
  void configure(const std::string& tracker_text, const std::string& http_url);
  // Begins (or begins again) the login under a new local session id.
  void start(bool downloading);
  void set_downloading(bool flag);
  // Logs out when logged in, then forgets everything; start() may follow.
  void stop();
  bool is_active() const { return udp_state != tracker_idle; }
  // Takes a heap packet built by a peer session (a relayed connect) and sends
  // it unchanged to the tracker; the socket frees it. False (packet freed)
  // when there is no tracker address or socket yet.
  bool forward(vrm_packet* packet);
  // The tracker's clock now, estimated from the clock in the last login reply.
  int64_t server_clock_now() const;

  // State for the owner and for tests.
  int32_t udp_state_now() const { return udp_state; }
  int32_t http_state_now() const { return http_state; }
  bool downloading_now() const { return downloading; }
  int hb_gap_now() const { return hb_gap; }
  int http_gap_now() const { return http_gap; }
  uint32_t tracker_ip_now() const { return tracker_ip; }
  uint16_t tracker_port_now() const { return tracker_port; }
  bool http_busy() const { return http_req != nullptr; }
  // Base URL + "?fileid=" + id + "&sid=" + id + "&stage=0" or "&stage=1".
  std::string http_url_now() const;

  // Tick handlers, public so the retry and restart paths can be driven.
  void on_timer(unsigned id) override;
  void on_dns(const char* host, bool ok, const char* ip) override;
  void on_write_done(udp_packet* packet) override;
  void on_packet(vrm_packet* packet, uint32_t ip, uint16_t port) override;
  bool on_http_status(http_request* req, int what) override;
  void on_body_readalloc(int suggested, uv_buf_t& out) override;
  bool on_body_read(int len) override;

 private:
  void begin_login();
  void send_login();
  void send_heartbeat();
  void send_logout();
  vrm_packet* packet_for_building();
  void send_packet();
  void detach_packet();
  void schedule_next();  // the restart after a failure
  void rekey(uint64_t id);
  void deal_login_reply(vrm_packet* packet, bool over_udp);
  void deal_peers(vrm_packet* packet);
  void login_tick();
  void heartbeat_tick();

  void start_http();
  void stop_http();
  void http_tick();
  void send_http_request();
  void drop_http_request();
  void deal_http_reply();

  tracker_host* host;
  tracker_owner* owner;
  udp_evsocket* sock = nullptr;  // the host's, not owned

  std::string tracker_name;  // host text without the port
  uint32_t tracker_ip = 0;  // network order
  uint16_t tracker_port = tracker_default_udp_port;
  std::string http_base;
  adnser* resolver = nullptr;  // owned, while lookups may run

  vrm_packet* out_packet = nullptr;  // owned unless in flight
  bool in_flight = false;

  tracker_udp_state udp_state = tracker_idle;
  tracker_http_state http_state = htracker_off;
  bool downloading = false;

  uint64_t nonce[tracker_nonce_count] = {0, 0, 0};
  uint32_t key_index = 0;
  aes_key key_schedule;

  int hb_gap = tracker_min_hb_gap;
  int hb_ticks = 0;
  int retry_index = 0;
  int retry_ticks = 0;
  int http_gap = htracker_initial_gap;
  int http_ticks = 0;

  int64_t local_at_login = 0;
  int64_t server_clock_at_login = 0;

  http_request* http_req = nullptr;  // owned
  vrm_packet http_reply;             // the HTTP reply body, parsed in place
  int http_received = 0;
};
