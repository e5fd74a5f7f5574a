// One SOAP action on the gateway's WAN connection service. A command builds
// the envelope, posts it to the control URL, waits at most its time-out,
// parses the reply and reports exactly once to its upnpc through
// on_cmd_finished. The upnpc creates it, keeps it on its pending list and
// deletes it after the report (or, at stop, without one): after reporting,
// the command touches nothing of itself.
#pragma once

#include <uv.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/evtimer.h"
#include "common/httprequest.h"
#include "common/linklist.h"

class eventlooper;
class upnpc_command;

// What a command reports to: the upnpc that made it.
class upnpc_command_owner {
 public:
  virtual ~upnpc_command_owner() = default;
  // Exactly once per command; the owner may delete the command inside.
  virtual void on_cmd_finished(upnpc_command* command, bool ok) = 0;
};

enum upnp_action_kind : int32_t {
  upnp_get_external_ip = 1,
  upnp_add_port_mapping = 2,
  upnp_delete_port_mapping = 3,
  upnp_get_generic_entry = 4,
};

const char* const upnp_service_ip1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
const char* const upnp_default_description = "vrm-upnpc";
const int32_t upnp_command_timeout_ms = 8000;
// A reply is a few hundred bytes; anything far beyond is not a reply.
const int32_t upnp_reply_max = 65536;
const int upnp_entry_port_max = 30;
const int upnp_entry_protocol_max = 30;
const int upnp_entry_client_max = 30;
const int upnp_entry_description_max = 62;

// What GetGenericPortMappingEntry tells about one mapping. A value longer
// than its field is never stored cut: the entry is marked overlong instead,
// and a cut value can then not be mistaken for one of ours.
struct upnp_port_entry {
  std::string external_port;
  std::string protocol;
  std::string internal_client;
  std::string internal_port;  // empty when the reply has none
  std::string description;
  bool overlong = false;
};

// The request body: the SOAP envelope around the arguments, each written
// "<name>value</name>" in the given order.
std::string build_soap_body(const char* action, const char* service_type,
                            const std::vector<std::pair<const char*, std::string>>& args);
// The SOAPAction header value: "\"<service type>#<action>\"".
std::string soap_action_value(const char* service_type, const char* action);
// Reads a reply body for an action of `kind`. True for an accepted reply;
// `entry` is filled for kind 4 and `external_ip` for kind 1.
bool parse_soap_reply(int32_t kind, const char* text, size_t len, upnp_port_entry* entry,
                      std::string* external_ip);

class upnpc_command : public evtimer_lite, public http_callback {
 public:
  upnpc_command(upnpc_command_owner* owner, eventlooper* looper);
  ~upnpc_command() override;  // releases a request still running; no report

  // Each starts one action; false (after reporting failure) when the
  // request could not be started.
  bool add_port_mapping(const std::string& control_url, uint16_t external_port,
                        const char* protocol, uint16_t internal_port, const std::string& client,
                        const char* description, uint32_t lease);
  bool delete_port_mapping(const std::string& control_url, uint16_t external_port,
                           const char* protocol);
  bool get_generic_entry(const std::string& control_url, int32_t index);
  bool get_external_ip(const std::string& control_url);

  int32_t kind() const { return action_kind; }
  const upnp_port_entry& entry() const { return entry_result; }
  const std::string& external_ip() const { return ip_result; }

  int32_t timeout_ms = upnp_command_timeout_ms;
  list_node link;  // the upnpc's pending list

  // evtimer_lite: the time-out
  void on_timer() override;
  // http_callback
  bool on_http_status(http_request* req, int what) override;
  void on_body_readalloc(int suggested, uv_buf_t& out) override;
  bool on_body_read(int len) override;

 private:
  bool post(int32_t kind, const std::string& control_url, const char* action,
            const std::vector<std::pair<const char*, std::string>>& args);
  void release_request();
  void report(bool ok);
  void deal_reply();
  void deal_get_externalip_rsp(const char* value);

  upnpc_command_owner* owner;  // not owned
  eventlooper* looper;  // not owned
  int32_t action_kind = 0;
  http_request* request = nullptr;  // owned
  std::string body;
  std::string reply;
  char read_buffer[1024];
  bool reported = false;
  upnp_port_entry entry_result;
  std::string ip_result;
};
