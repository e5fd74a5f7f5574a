/*
 * Carries out one UPnP SOAP action on a gateway's control URL. Each action builds an envelope,
 * posts it over HTTP with the SOAPAction header, and arms a one-shot timeout. The reply body is
 * collected up to a cap and parsed according to the action kind. The command then reports exactly
 * once to its owner, which deletes it within that call, so report must always be a command's last
 * use of itself.
 */
#include "daderarav/upnpcmd.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/eventlooper.h"
#include "common/logger.h"
#include "daderarav/xmlreader.h"

namespace {

const char* const soap_template =
    "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:%s "
    "xmlns:u=\"%s\">%s</u:%s></s:Body></s:Envelope>\r\n";

const char* const entry_path = "u:GetGenericPortMappingEntryResponse/";

// Copies `value` into `out` unless it is longer than `max`.
bool take_field(const char* value, size_t max, std::string* out) {
  // A field that does not fit is never cut. A cut value could match a different port or client.
  if (strlen(value) > max) return false;
  *out = value;
  return true;
}

bool parse_entry(const tinyxml2::XMLElement* body, upnp_port_entry* entry) {
  const char* port =
      xml_reader::text_at(body, (std::string(entry_path) + "NewExternalPort").c_str());
  const char* protocol =
      xml_reader::text_at(body, (std::string(entry_path) + "NewProtocol").c_str());
  const char* client =
      xml_reader::text_at(body, (std::string(entry_path) + "NewInternalClient").c_str());
  // If the port, protocol or client is missing, the whole reply fails. Description and internal
  // port are optional and become empty when absent.
  if (port == nullptr || protocol == nullptr || client == nullptr) return false;
  const char* description =
      xml_reader::text_at(body, (std::string(entry_path) + "NewPortMappingDescription").c_str());
  const char* internal_port =
      xml_reader::text_at(body, (std::string(entry_path) + "NewInternalPort").c_str());
  *entry = upnp_port_entry();
  bool fits = take_field(port, upnp_entry_port_max, &entry->external_port) &&
              take_field(protocol, upnp_entry_protocol_max, &entry->protocol) &&
              take_field(client, upnp_entry_client_max, &entry->internal_client) &&
              take_field(internal_port != nullptr ? internal_port : "", upnp_entry_port_max,
                         &entry->internal_port) &&
              take_field(description != nullptr ? description : "", upnp_entry_description_max,
                         &entry->description);
  // An entry with a field that is too long still counts as a successful read, so the table walk
  // moves on past it. The overlong flag tells the owner to ignore it.
  if (!fits) {
    *entry = upnp_port_entry();
    entry->overlong = true;
  }
  return true;
}

}  // namespace

std::string build_soap_body(const char* action, const char* service_type,
                            const std::vector<std::pair<const char*, std::string>>& args) {
  std::string inner;
  for (const auto& a : args)
    inner += std::string("<") + a.first + ">" + a.second + "</" + a.first + ">";
  // The first call only measures the text. The buffer gets one extra byte for snprintf's NUL,
  // which the resize then drops.
  int need = snprintf(nullptr, 0, soap_template, action, service_type, inner.c_str(), action);
  std::string out(static_cast<size_t>(need) + 1, '\0');
  snprintf(&out[0], out.size(), soap_template, action, service_type, inner.c_str(), action);
  out.resize(static_cast<size_t>(need));
  return out;
}

std::string soap_action_value(const char* service_type, const char* action) {
  // The header value is the service type and the action joined by '#', wrapped in double quotes.
  return std::string("\"") + service_type + "#" + action + "\"";
}

bool parse_soap_reply(int32_t kind, const char* text, size_t len, upnp_port_entry* entry,
                      std::string* external_ip) {
  xml_reader xml;
  if (!xml.parse(text, len)) return false;
  const tinyxml2::XMLElement* body = xml_reader::child(xml.root(), "s:Body");
  // Bodies are accepted under either the "s:" or the "SOAP-ENV:" prefix.
  if (body == nullptr) body = xml_reader::child(xml.root(), "SOAP-ENV:Body");
  if (body == nullptr) return false;
  switch (kind) {
    // For add and delete, any parseable envelope with a body counts as success, since the status
    // was already required to be 200.
    case upnp_add_port_mapping:
    case upnp_delete_port_mapping:
      return true;
    case upnp_get_generic_entry:
      return parse_entry(body, entry);
    case upnp_get_external_ip: {
      const char* ip =
          xml_reader::text_at(body, "m:GetExternalIPAddressResponse/NewExternalIPAddress");
      // An empty address (an empty CDATA section) is no answer either.
      if (ip == nullptr || *ip == '\0') return false;
      *external_ip = ip;
      return true;
    }
    default:
      return false;
  }
}

upnpc_command::upnpc_command(upnpc_command_owner* upnp, eventlooper* loop_owner)
    : evtimer_lite(loop_owner->get_loop()), owner(upnp), looper(loop_owner) {
  // The list link points back at its command, so the owner's pending list can reach and delete it.
  link.item = this;
}

upnpc_command::~upnpc_command() {
  release_request();
}

bool upnpc_command::add_port_mapping(const std::string& control_url, uint16_t external_port,
                                     const char* protocol, uint16_t internal_port,
                                     const std::string& client, const char* description,
                                     uint32_t lease) {
  const char* what = description != nullptr ? description : upnp_default_description;
  return post(upnp_add_port_mapping, control_url, "AddPortMapping",
              {{"NewRemoteHost", ""},
               {"NewExternalPort", std::to_string(external_port)},
               {"NewProtocol", protocol},
               {"NewInternalPort", std::to_string(internal_port)},
               {"NewInternalClient", client},
               {"NewEnabled", "1"},
               {"NewPortMappingDescription", what},
               {"NewLeaseDuration", std::to_string(lease)}});
}

bool upnpc_command::delete_port_mapping(const std::string& control_url, uint16_t external_port,
                                        const char* protocol) {
  return post(upnp_delete_port_mapping, control_url, "DeletePortMapping",
              {{"NewRemoteHost", ""},
               {"NewExternalPort", std::to_string(external_port)},
               {"NewProtocol", protocol}});
}

bool upnpc_command::get_generic_entry(const std::string& control_url, int32_t index) {
  return post(upnp_get_generic_entry, control_url, "GetGenericPortMappingEntry",
              {{"NewPortMappingIndex", std::to_string(index)}});
}

bool upnpc_command::get_external_ip(const std::string& control_url) {
  return post(upnp_get_external_ip, control_url, "GetExternalIPAddress", {});
}

bool upnpc_command::post(int32_t kind, const std::string& control_url, const char* action,
                         const std::vector<std::pair<const char*, std::string>>& args) {
  // The kind is stored before anything can fail, because deal_reply later chooses its parse by
  // this kind.
  action_kind = kind;
  body = build_soap_body(action, upnp_service_ip1, args);
  release_request();
  request = new http_request(looper);
  request->set_callback(this);
  bool started =
      request->post(control_url.c_str(), body.data(), static_cast<int>(body.size())) &&
      request->set_header("User-Agent", upnp_default_description) &&
      request->set_header("SOAPAction", soap_action_value(upnp_service_ip1, action).c_str()) &&
      request->set_header("Content-Type", "text/xml") &&
      request->set_header_int("Content-Length", static_cast<int>(body.size())) && request->start();
  // report deletes this command inside the owner's call, so nothing after it may touch members.
  // The caller gets false only as a return value.
  if (!started) {
    release_request();
    report(false);
    return false;
  }
  set(timeout_ms, false);
  return true;
}

void upnpc_command::release_request() {
  if (request == nullptr) return;
  delete request;
  request = nullptr;
}

void upnpc_command::report(bool ok) {
  // The guard lets only the first of the timeout, an HTTP error or the finished reply reach the
  // owner. Killing the timer stops a later firing.
  if (reported) return;
  reported = true;
  kill();
  // The owner deletes this command inside the call.
  owner->on_cmd_finished(this, ok);
}

void upnpc_command::on_timer() {
  // The request is released first so no HTTP callback can arrive for a command that report is
  // about to delete.
  release_request();
  report(false);
}

bool upnpc_command::on_http_status(http_request* req, int what) {
  if (req != request) return false;
  switch (what) {
    case http_what_head: {
      int status = req->status_code();
      LOG_DEBUG << "http hdr:" << status << end;
      if (status == 200) return true;
      release_request();
      report(false);
      return false;
    }
    case http_what_finished:
      // The finished request is released before parsing, because deal_reply reports and the
      // command is then gone.
      release_request();
      deal_reply();
      return false;
    default:
      LOG_DEBUG << "http err" << end;
      release_request();
      report(false);
      return false;
  }
}

void upnpc_command::on_body_readalloc(int suggested, uv_buf_t& out) {
  int room = static_cast<int>(sizeof read_buffer) - 1;
  out = uv_buf_init(read_buffer, static_cast<unsigned>(suggested < room ? suggested : room));
}

bool upnpc_command::on_body_read(int len) {
  if (len <= 0) return true;
  // The NUL fits because the allocation held back one byte. Appending uses the length, not the
  // NUL.
  read_buffer[len] = '\0';
  if (reply.size() + static_cast<size_t>(len) > static_cast<size_t>(upnp_reply_max)) {
    LOG_DEBUG << "reply too long" << end;
    release_request();
    report(false);
    return false;
  }
  reply.append(read_buffer, static_cast<size_t>(len));
  return true;
}

void upnpc_command::deal_reply() {
  bool ok = parse_soap_reply(action_kind, reply.data(), reply.size(), &entry_result, &ip_result);
  // The external address is only logged; the owner is told just ok or not.
  if (ok && action_kind == upnp_get_external_ip) deal_get_externalip_rsp(ip_result.c_str());
  LOG_DEBUG << "http finish" << end;
  report(ok);
}

void upnpc_command::deal_get_externalip_rsp(const char* value) {
  LOG_DEBUG << "external ip: " << value << end;
}
