// The one service object of the program. Its run() executes the whole event
// loop on the main thread. It owns every long-lived component: the download
// tasks (through its task table), the peer UDP socket shared by all peer
// sessions and tracker clients, the session map, the control HTTP server and
// its control API, the NAT probe client, the optional alive checker and the
// process-wide HTTP request pool. It also holds the settings, the transfer
// budget with the agent's speed meters (sources ask it and count against it
// through their task; see budget.h) and the signed report counters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/eventlooper.h"
#include "common/httpserver.h"
#include "common/linklist.h"
#include "common/socketevent.h"
#include "common/udpsocket.h"
#include "daderarav/budget.h"
#include "daderarav/controlapi.h"
#include "daderarav/session.h"
#include "daderarav/taskhost.h"
#include "daderarav/trackerhost.h"
#include "protocol/controlauth.h"
#include "protocol/vrmpacket.h"

class alive_checker;
class file_worker;
class stun_client;
class http_conn;
class upnpc;

enum worker_timer : unsigned {
  timer_speed = 1,
  timer_dl_window = 2,
  timer_exit_wait = 4,
  timer_report = 6,
};

// The control port answers only this machine unless told otherwise: its
// requests can start downloads that write files wherever they name.
const char* const default_control_address = "127.0.0.1";
const int exit_wait_max_ticks = 100;
const char* const report_sign_key = "Hq4TnW8eZb2RvK6s";

// The task table's key: bytes 16..19 of the file id as a little-endian word.
inline uint32_t task_key(const uint8_t* file_id) {
  return static_cast<uint32_t>(file_id[16]) | (static_cast<uint32_t>(file_id[17]) << 8) |
         (static_cast<uint32_t>(file_id[18]) << 16) | (static_cast<uint32_t>(file_id[19]) << 24);
}

class vrmworker : public eventlooper,
                  public socket_event,
                  public session_host,
                  public tracker_host,
                  public task_host,
                  public control_host {
 public:
  vrmworker();
  ~vrmworker() override;

  // Settings, written by main before run().
  void set_control_port(int port) { control_port = port; }
  // IPv4 text; "0.0.0.0" is every local address.
  void set_control_address(const std::string& ip) { control_address = ip; }
  void set_tracker(const std::string& host, const std::string& http_url);
  void set_stun_host(const std::string& host) { stun_host = host; }
  void set_instance(int32_t number) { instance = number; }
  void set_login(const std::string& user, const std::string& password);
  void set_reference_time(int64_t ms) { control.set_reference_time(ms); }
  void set_report_uid(const std::string& uid);
  void enable_alive_check() { alive_check = true; }

  // Offered to tasks, peers and clients (loop thread only).
  file_worker* find_task(const uint8_t* file_id) override;
  void remove_task(file_worker* task) override;
  bool start_task(const std::string& link, const std::string& store, const std::string& mask,
                  bool downloading) override;
  void stop_all_task() override;
  // The tasks in task-table order.
  std::vector<file_worker*> task_list() override;
  void register_session(session* s) override;
  void unregister_session(session* s) override;
  session* find_session(uint64_t id) override;
  uint64_t next_session_id() override;
  void send_datagram(vrm_packet* packet, uint32_t ip, uint16_t port) override;
  // This agent's peer socket as a tracker would list it: the socket's port
  // (or the gateway's mapped port) at a local or probe-observed address.
  bool is_own_endpoint(uint32_t ip, uint16_t port) override;
  eventlooper* host_looper() override { return this; }
  udp_evsocket* peer_socket() override { return peer_sock; }
  uint16_t peer_port() const { return peer_sock_port; }
  uint8_t get_nat_type() const override;
  uint16_t mapped_port() const override;
  stun_client* stun() { return stun_probe; }  // null before on_init and after on_uninit
  bool port_mapping_requested() const { return mapping_requested; }
  void tracker_settings(std::string& host, std::string& url) const override;
  void login_settings(char* user_out, char* password_out) const override;
  const uint8_t* tracker_request_key() const override { return tracker_key; }
  void add_upload(int32_t bytes) override;
  transfer_budget& agent_budget() override { return budget; }
  session_host* peer_session_host() override { return this; }
  tracker_host* tracker_client_host() override { return this; }
  int control_port_number() const { return control_port; }

  // The one budget of the agent; its methods are the only writers.
  transfer_budget budget;

  // eventlooper
  bool on_init() override;
  void on_uninit() override;
  void on_timer(unsigned id) override;
  void on_event(_looper_msg* msg) override;
  // socket_event (the peer socket)
  void on_sock_alloc(size_t suggested, uv_buf_t& out) override;
  void on_sock_read(const uv_buf_t& buf, int nread, const sockaddr_in* from) override;
  using socket_event::on_sock_read;

  bool report_counters(report_view* out) const override;

 private:
  void open_peer_socket();
  void report_tick();
  std::string report_sign() const;
  bool report_sign_ok() const;
  void deal_peer_datagram(const sockaddr_in* from);
  void deal_connect_request(uint32_t ip, uint16_t port);
  void deal_nat_ready();

  // Settings.
  int control_port = control_default_port;
  std::string control_address = default_control_address;
  std::string user_id;
  std::string password;
  std::string tracker_host;
  std::string http_tracker_url;
  std::string stun_host;
  int32_t instance = 0;
  bool alive_check = false;
  std::string report_uid;
  bool report_on = false;

  // Components.
  control_api control{this};
  http_server* server = nullptr;
  udp_evsocket* peer_sock = nullptr;
  uint16_t peer_sock_port = 0;
  alive_checker* checker = nullptr;
  stun_client* stun_probe = nullptr;
  upnpc* upnp = nullptr;
  bool mapping_requested = false;

  hash_list<file_worker> tasks{1024};
  hash_list<session> sessions{1024};
  uint32_t session_counter;
  vrm_packet recv_packet;
  uint8_t tracker_key[16] = {0};

  bool stopping = false;
  int32_t exit_ticks = 0;

  // Signed report counters.
  int64_t report_timestamp = 0;
  int64_t report_up = 0;
  int32_t report_runtime = 0;
  int64_t report_period_start = 0;
  std::string report_signature;
};
