// The home gateway client. `ssdp_client` searches for the gateway with SSDP;
// `upnpc` fetches and reads its device description, keeps one port mapping
// on it for the agent's peer socket, and deletes the mappings an earlier run
// of the agent left behind. Each SOAP action is one upnpc_command.
//
// Everything lives on the owner looper's thread. The upnpc owns its
// ssdp_client, its description request and its pending commands; stop()
// deletes them all and removes no mapping (the next run removes it as
// stale).
#pragma once

#include <uv.h>

#include <cstdint>
#include <string>

#include "common/evtimer.h"
#include "common/httprequest.h"
#include "common/linklist.h"
#include "common/udpsocket.h"
#include "daderarav/upnpcmd.h"

class eventlooper;
class upnpc;
namespace tinyxml2 {
class XMLElement;
}

const char* const ssdp_address = "239.255.255.250";
const uint16_t ssdp_port = 1900;
const char* const igd_device_type = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
const int32_t ssdp_search_period_ms = 2000;
const int ssdp_recv_buffer_size = 4095;
const int igd_location_max = 1399;
// Real descriptions are a few kilobytes; a gateway sending far more is
// treated as one whose description failed.
const int32_t igd_description_max = 262144;
// Nesting of devices within devices that the description walk follows.
const int igd_device_depth_max = 16;
const int upnp_stale_max = 30;
// Entries read from the gateway's table at most. Some gateways answer every
// index with the same entry instead of an error past the last one; without
// a bound the query would never end.
const int32_t upnp_query_max = 256;

enum upnpc_timer : unsigned {
  upnpc_timer_research = 1,  // 1000 ms: search again after a failure
  upnpc_timer_remap = 2,     // try the next external port
};
const int32_t upnpc_research_ms = 1000;
// A refused mapping is tried again on the next port after 5 s, as long as
// refusals could be a taken port; a gateway that refuses that many in a row
// refuses mappings altogether, and is then asked ever less often, doubling
// the wait up to a few minutes, so that it costs about one request then.
const int32_t upnpc_remap_ms = 5000;
const int32_t upnpc_remap_quick_tries = 5;
const int32_t upnpc_remap_max_ms = 300000;

// Reads one search reply. True when it names the gateway device type and a
// location; `location` then holds the description URL.
bool parse_ssdp_reply(const char* text, std::string* location);
// A URL from the description, resolved against URLBase (or, when that is
// empty, the description URL) as the gateway client does it.
std::string resolve_igd_url(const char* value, const std::string& base,
                            const std::string& description_url);
// The external port to try after `tried` failed: the next one, skipping the
// internal port, wrapping from 65535 to 1024.
uint16_t next_external_port(uint16_t tried, uint16_t internal_port);

class ssdp_client : public udp_evsocket {
 public:
  ssdp_client(upnpc* owner, eventlooper* looper);
  ~ssdp_client() override;  // closes the socket, kills the timer

  // Binds to the local address, sets the multicast interface and searches.
  bool start(uint32_t local_ip);
  void search();
  void stop_search();
  bool searching() const { return is_searching; }

  void on_alloc(size_t suggested, uv_buf_t& out) override;
  void on_read(const uv_buf_t& buf, int nread, const sockaddr_in* from) override;

 private:
  struct search_timer : public evtimer_lite {
    explicit search_timer(ssdp_client* c, uv_loop_t* loop) : evtimer_lite(loop), client(c) {}
    void on_timer() override { client->search(); }
    ssdp_client* client;
  };
  void parse_reply(const char* text);

  upnpc* owner;  // not owned
  search_timer timer;
  bool is_searching = false;
  char recv_buffer[ssdp_recv_buffer_size + 1];
};

// One service found in the description.
struct igd_service {
  std::string control_url;
  std::string event_url;
  std::string service_type;
};

class upnpc : public evtimer, public http_callback, public upnpc_command_owner {
 public:
  explicit upnpc(eventlooper* looper);
  ~upnpc() override;  // stop()

  void start();
  // Asks for a mapping of `port` (the peer socket's) for `protocol` ("UDP");
  // carried out at once when the gateway is known, else when it is.
  void map_port(uint16_t port, const char* protocol);
  void stop();
  uint16_t mapped_port() const { return mapped_external; }

  // From the ssdp_client: a reply named the gateway's description.
  void on_igd_found(const std::string& location);
  // From every upnpc_command, exactly once; the command is deleted here.
  void on_cmd_finished(upnpc_command* command, bool ok) override;

  // evtimer
  void on_timer(unsigned id) override;
  // http_callback (the description request)
  bool on_http_status(http_request* req, int what) override;
  void on_body_readalloc(int suggested, uv_buf_t& out) override;
  bool on_body_read(int len) override;

  // State, readable for the worker's log and for tests.
  bool is_ready() const { return ready; }
  const igd_service& service(int i) const { return services[i]; }
  const std::string& description_url() const { return desc_url; }
  uint16_t trying_port() const { return try_external; }
  int32_t stale_count() const { return stale_len; }
  int32_t pending_count() const { return pending.count(); }
  int32_t remap_delay_ms() const { return remap_delay; }  // last armed

  int32_t command_timeout_ms;  // 8000; tests shorten it

 private:
  void start_get_igd_dsp(const std::string& url);
  void drop_description_request();
  void restart_discovery();
  void parse_igd_dsp();
  void parse_igd_device(const tinyxml2::XMLElement* device, const std::string& base, int depth);
  void do_add_portmap();
  void deal_add_refused();
  void query_old_portmap();
  void delete_next_stale();
  void deal_entry(const upnpc_command* command);
  upnpc_command* new_command();

  eventlooper* looper;                   // not owned
  uint32_t local_addr = 0;               // network order; taken at start
  ssdp_client* ssdp = nullptr;           // owned
  http_request* desc_request = nullptr;  // owned
  std::string desc_text;
  std::string desc_url;
  char desc_buffer[1024];
  igd_service services[3];
  bool ready = false;
  bool mapping_requested = false;
  uint16_t internal_port = 0;
  std::string protocol;
  uint16_t try_external = 0;
  uint16_t mapped_external = 0;
  int32_t refused_in_row = 0;  // AddPortMapping failures since the last success
  int32_t remap_delay = 0;
  uint16_t stale_ports[upnp_stale_max] = {0};
  int32_t stale_len = 0;
  int32_t delete_index = 0;
  int32_t query_index = 0;
  linklist<upnpc_command> pending;
};
