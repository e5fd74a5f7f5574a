/*
 * Finds the home gateway and manages one port mapping on it. The ssdp_client multicasts a search
 * every 2 s until a reply names the gateway device and its description URL. The upnpc then fetches
 * and parses that description to get the WAN connection's control URL. Once it has that URL it
 * adds the requested mapping, then reads the gateway's mapping table entry by entry and deletes,
 * one at a time, the UDP entries an earlier run left behind. Any failure before the gateway is
 * known starts the search again 1 s later.
 */
#include "daderarav/upnpc.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "common/eventlooper.h"
#include "common/logger.h"
#include "common/netutil.h"
#include "daderarav/upnpcmd.h"
#include "daderarav/xmlreader.h"

namespace {

const char* const search_template =
    "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: %s\r\nMAN: \"ssdp:discover\"\r\nMX: "
    "%u\r\n\r\n";
const unsigned search_mx = 2;

const char* const service_common = "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:";
const char* const service_ip = "urn:schemas-upnp-org:service:WANIPConnection:";
const char* const service_ppp = "urn:schemas-upnp-org:service:WANPPPConnection:";

bool starts_with(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// A port number of plain decimal digits from 1 to 65535, else 0.
uint16_t port_from_text(const std::string& text) {
  if (text.empty() || text.size() > 5) return 0;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value <= 65535 ? static_cast<uint16_t>(value) : 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pure rules.

bool parse_ssdp_reply(const char* text, std::string* location) {
  // Only a reply whose status line starts with "HTTP/1.1 200" is read. The device type must also
  // appear somewhere as the end of a line, such as the ST or USN header.
  if (strncmp(text, "HTTP/1.1 200", 12) != 0) return false;
  std::string device_line = std::string(igd_device_type) + "\r\n";
  if (strstr(text, device_line.c_str()) == nullptr) return false;
  // The first line is the status line and is skipped. Headers are then scanned one CRLF-terminated
  // line at a time, and LOCATION is matched case-insensitively.
  const char* line = strstr(text, "\r\n");
  while (line != nullptr) {
    line += 2;
    const char* end = strstr(line, "\r\n");
    if (end == nullptr) break;  // a last line without its end is not read
    if (strncasecmp(line, "LOCATION:", 9) == 0) {
      const char* value = line + 9;
      while (value < end && (*value == ' ' || *value == '\t')) ++value;
      // A location longer than the field cannot be held whole; a cut URL
      // would name another document, so the reply is not taken.
      if (end - value > igd_location_max || end == value) return false;
      location->assign(value, static_cast<size_t>(end - value));
      return true;
    }
    line = end;
  }
  return false;
}

std::string resolve_igd_url(const char* value, const std::string& base,
                            const std::string& description_url) {
  if (strncmp(value, "http://", 7) == 0) return value;
  std::string root = base.empty() ? description_url : base;
  size_t cut = root.size() > 7 ? root.find('/', 7) : std::string::npos;
  if (cut != std::string::npos) root.resize(cut);
  if (value[0] != '/') root += "/";
  return root + value;
}

// For example, with tried 8000 and internal port 8001 the result is 8002. With tried 65535 the sum
// wraps to 0, so 1024 is returned.
uint16_t next_external_port(uint16_t tried, uint16_t internal_port) {
  uint16_t next = static_cast<uint16_t>(tried + 1);
  if (next == internal_port) next = static_cast<uint16_t>(tried + 2);
  if (next == 0) next = 1024;
  return next;
}

// ---------------------------------------------------------------------------
// SSDP.

ssdp_client::ssdp_client(upnpc* upnp, eventlooper* looper)
    : udp_evsocket(looper), owner(upnp), timer(this, looper->get_loop()) {}

ssdp_client::~ssdp_client() {
  timer.kill();
  close();
}

// A zero address binds to any interface and leaves the multicast interface unset. Multicast
// loopback is switched off so the socket does not read back its own search.
bool ssdp_client::start(uint32_t local_ip) {
  std::string addr = local_ip != 0 ? ip_ntoa(&local_ip) : "";
  LOG_DEBUG << "if addr:" << addr << end;
  if (!open(addr, 0, false)) {
    LOG_DEBUG << "ssdp bind err:" << addr << end;
    return false;
  }
  if (!addr.empty()) set_multicast_if(addr);
  set_multicast_loop(false);
  recv_start();
  search();
  return true;
}

// The packet belongs to the socket once send succeeds. The repeating timer is armed only when it
// is not already set, so a search called from the timer or from upnpc's research timer does not
// reset the period.
void ssdp_client::search() {
  udp_packet* packet = new udp_packet;
  packet->len =
      snprintf(packet->data, udp_packet::capacity, search_template, igd_device_type, search_mx);
  // No route yet (or a closed socket) only costs this round.
  if (send(packet, ip_aton(ssdp_address), ssdp_port, nullptr) != 0) delete packet;
  is_searching = true;
  if (!timer.is_set()) timer.set(ssdp_search_period_ms, true);
}

void ssdp_client::stop_search() {
  timer.kill();
  is_searching = false;
}

void ssdp_client::on_alloc(size_t /*suggested*/, uv_buf_t& out) {
  out = uv_buf_init(recv_buffer, ssdp_recv_buffer_size);
}

void ssdp_client::on_read(const uv_buf_t& /*buf*/, int nread, const sockaddr_in* /*from*/) {
  // Replies arriving after stop_search are dropped, as are errors and empty reads. The buffer has
  // one spare byte, so the NUL always fits.
  if (nread <= 0 || !is_searching) return;
  recv_buffer[nread] = '\0';
  parse_reply(recv_buffer);
}

void ssdp_client::parse_reply(const char* text) {
  std::string location;
  if (!parse_ssdp_reply(text, &location)) return;
  LOG_DEBUG << "location:" << location << end;
  LOG_DEBUG << "find igd dsp:" << location << end;
  // The search stops before the owner is told, so any further replies are ignored while the
  // description is fetched.
  stop_search();
  // The owner fetches the description; it may delete nothing of ours here.
  owner->on_igd_found(location);
}

// ---------------------------------------------------------------------------
// The gateway client.

upnpc::upnpc(eventlooper* owner_looper)
    : command_timeout_ms(upnp_command_timeout_ms), looper(owner_looper) {
  timer_loop = looper->get_loop();
}

upnpc::~upnpc() {
  stop();
}

// Calling start again replaces the previous search. The local address is read once here and is
// used later for both the mapping's client and the ownership test for stale entries.
void upnpc::start() {
  delete ssdp;
  local_addr = local_ip();
  ssdp = new ssdp_client(this, looper);
  ssdp->start(local_addr);
}

// The first external port tried is the internal port plus one, with 65535 wrapping to 1024. When
// the gateway is not yet known, the request is remembered and parse_igd_dsp carries it out.
void upnpc::map_port(uint16_t port, const char* proto) {
  internal_port = port;
  try_external = static_cast<uint16_t>(port + 1);
  if (try_external == 0) try_external = 1024;
  protocol.assign(proto, strnlen(proto, 6));
  mapping_requested = true;
  if (ready) do_add_portmap();
}

// Pending commands are deleted without being reported, so on_cmd_finished is not called for them.
void upnpc::stop() {
  delete ssdp;
  ssdp = nullptr;
  drop_description_request();
  while (upnpc_command* c = pending.pop_head()) delete c;
  kill_all_timers();
}

void upnpc::on_igd_found(const std::string& location) {
  start_get_igd_dsp(location);
}

void upnpc::start_get_igd_dsp(const std::string& url) {
  drop_description_request();
  desc_text.clear();
  desc_url = url;
  LOG_DEBUG << "get:" << url << end;
  desc_request = new http_request(looper);
  desc_request->set_callback(this);
  // A request that cannot even begin is treated like a failed fetch.
  if (!desc_request->get(url.c_str(), 0, 0) || !desc_request->start()) restart_discovery();
}

void upnpc::drop_description_request() {
  delete desc_request;
  desc_request = nullptr;
}

// The research timer fires once after 1 s. on_timer then calls search, which sets the searching
// flag again and re-arms the SSDP period.
void upnpc::restart_discovery() {
  desc_text.clear();
  drop_description_request();
  set_timer(upnpc_timer_research, upnpc_research_ms, true);
}

void upnpc::on_timer(unsigned id) {
  // Each timer is killed as it fires, so each arming gives exactly one callback.
  kill_timer(id);
  if (id == upnpc_timer_research) {
    if (ssdp != nullptr) ssdp->search();
  } else if (id == upnpc_timer_remap) {
    do_add_portmap();
  }
}

// Only a head with status 200 returns true. A finished body is parsed after the request is
// dropped. Any other event, or any other status, restarts discovery.
bool upnpc::on_http_status(http_request* req, int what) {
  if (req != desc_request) return false;
  if (what == http_what_head) {
    int status = req->status_code();
    LOG_DEBUG << "hdr:" << status << end;
    if (status == 200) return true;
    restart_discovery();
    return false;
  }
  if (what == http_what_finished) {
    drop_description_request();
    parse_igd_dsp();
    return false;
  }
  restart_discovery();
  return false;
}

void upnpc::on_body_readalloc(int suggested, uv_buf_t& out) {
  // One byte is held back from the buffer, leaving room for a terminating NUL.
  int room = static_cast<int>(sizeof desc_buffer) - 1;
  out = uv_buf_init(desc_buffer, static_cast<unsigned>(suggested < room ? suggested : room));
}

bool upnpc::on_body_read(int len) {
  if (len <= 0) return true;
  // A description grows past 256 KiB only from a misbehaving gateway, so it is treated as a failed
  // fetch.
  if (desc_text.size() + static_cast<size_t>(len) > static_cast<size_t>(igd_description_max)) {
    LOG_INFO << "igd desc too long" << end;
    restart_discovery();
    return false;
  }
  desc_text.append(desc_buffer, static_cast<size_t>(len));
  return true;
}

void upnpc::parse_igd_dsp() {
  xml_reader xml;
  bool parsed = xml.parse(desc_text.data(), desc_text.size());
  if (!parsed) LOG_INFO << "load xml err!" << end;
  const char* base_text = xml_reader::text_at(xml.root(), "URLBase");
  std::string base = base_text != nullptr ? base_text : "";
  const tinyxml2::XMLElement* device = xml_reader::child(xml.root(), "device");
  if (!parsed || device == nullptr) {
    LOG_INFO << "parse igd desc err!" << end;
    restart_discovery();
    return;
  }
  parse_igd_device(device, base, 0);
  // Without a WAN IP or PPP connection control URL, the client stays not ready and no mapping is
  // attempted.
  if (services[1].control_url.empty()) return;
  ready = true;
  // The add is issued before the table walk begins, so both commands can be pending at once.
  if (mapping_requested) do_add_portmap();
  query_old_portmap();
}

void upnpc::parse_igd_device(const tinyxml2::XMLElement* device, const std::string& base,
                             int depth) {
  const tinyxml2::XMLElement* svc = xml_reader::child(device, "serviceList/service");
  for (; svc != nullptr; svc = xml_reader::next(svc, "service")) {
    const char* type = xml_reader::text_at(svc, "serviceType");
    if (type == nullptr) continue;
    igd_service* record = nullptr;
    // services[0] holds the common interface config. The first IP or PPP connection service goes
    // into services[1], and any later ones each overwrite services[2].
    if (starts_with(type, service_common)) {
      record = &services[0];
    } else if (starts_with(type, service_ip) || starts_with(type, service_ppp)) {
      record = services[1].service_type.empty() ? &services[1] : &services[2];
    }
    if (record == nullptr) continue;
    record->service_type = type;
    const char* control = xml_reader::text_at(svc, "controlURL");
    if (control == nullptr) continue;
    record->control_url = resolve_igd_url(control, base, desc_url);
    LOG_DEBUG << "ctl url:" << record->control_url << end;
    const char* events = xml_reader::text_at(svc, "eventSubURL");
    if (events != nullptr) record->event_url = resolve_igd_url(events, base, desc_url);
  }
  // tinyxml2 bounds nesting as well; this keeps the walk's own stack small.
  if (depth >= igd_device_depth_max) return;
  const tinyxml2::XMLElement* sub = xml_reader::child(device, "deviceList/device");
  for (; sub != nullptr; sub = xml_reader::next(sub, "device"))
    parse_igd_device(sub, base, depth + 1);
}

// Each command is put on the pending list so that stop can delete it. It takes the current
// timeout, so a value shortened by tests applies from then on.
upnpc_command* upnpc::new_command() {
  upnpc_command* c = new upnpc_command(this, looper);
  c->timeout_ms = command_timeout_ms;
  pending.add_tail(&c->link);
  return c;
}

// The mapping always goes through services[1] with the default description and a lease of 0,
// mapping to the local address taken at start.
void upnpc::do_add_portmap() {
  LOG_DEBUG << "add port: " << try_external << end;
  upnpc_command* c = new_command();
  c->add_port_mapping(services[1].control_url, try_external, protocol.c_str(), internal_port,
                      ip_ntoa(&local_addr), nullptr, 0);
}

// Refusals one to four keep 5 s. On the fifth, the delay is reset to 5 s and then doubled, giving
// 10 s, and the following refusals give 20, 40, 80 and 160 s. After that, since 160000 is not
// below 150000, the delay stays at 300 s.
void upnpc::deal_add_refused() {
  try_external = next_external_port(try_external, internal_port);
  ++refused_in_row;
  if (refused_in_row < upnpc_remap_quick_tries) {
    remap_delay = upnpc_remap_ms;
  } else {
    if (refused_in_row == upnpc_remap_quick_tries) {
      LOG_WARN << "gateway refuses port mapping, tries:" << refused_in_row << end;
      remap_delay = upnpc_remap_ms;
    }
    remap_delay = remap_delay < upnpc_remap_max_ms / 2 ? remap_delay * 2 : upnpc_remap_max_ms;
  }
  set_timer(upnpc_timer_remap, remap_delay, true);
}

// The table is read at indexes 0, 1, 2 and so on. Reading ends when the stale list is full, after
// 256 indexes, or when a read fails (which is how a gateway reports an index past its last entry).
// Deletion then begins.
void upnpc::query_old_portmap() {
  LOG_DEBUG << "query old portmap" << end;
  if (stale_len >= upnp_stale_max || query_index >= upnp_query_max) {
    delete_next_stale();
    return;
  }
  new_command()->get_generic_entry(services[1].control_url, query_index);
}

// Only one delete is in flight at a time, and each finished delete starts the next. Ports equal to
// the one being tried or the one already mapped are skipped, so this run's mapping survives.
void upnpc::delete_next_stale() {
  while (delete_index < stale_len) {
    uint16_t port = stale_ports[delete_index++];
    if (port == try_external || port == mapped_external) continue;
    new_command()->delete_port_mapping(services[1].control_url, port, "UDP");
    return;
  }
}

// An entry counts only when all of these hold: it is UDP, it carries the default description, and
// its client is this host's address. Overlong entries, port 0 and a full list are ignored.
void upnpc::deal_entry(const upnpc_command* command) {
  const upnp_port_entry& e = command->entry();
  if (e.overlong) return;
  uint16_t port = port_from_text(e.external_port);
  bool ours = strcasecmp(e.protocol.c_str(), "udp") == 0 &&
              e.description == upnp_default_description && is_ip_text(e.internal_client.c_str()) &&
              local_addr != 0 && ip_aton(e.internal_client.c_str()) == local_addr;
  if (!ours || port == 0 || stale_len >= upnp_stale_max) return;
  // Every agent on this host maps with the same description and address, so
  // only the internal port tells an earlier run's mapping from the live one
  // of another agent here: a port that some socket still holds is live.
  uint16_t inner = port_from_text(e.internal_port);
  // An entry whose internal port equals ours is an earlier mapping of this socket and is always
  // stale. For example, an entry for internal port 6000 while ours is 7000 is taken only if
  // nothing on this host holds port 6000.
  bool mine = inner != 0 && inner == internal_port;
  if (!mine && (inner == 0 || !udp_port_free(inner))) {
    LOG_DEBUG << "keep portmap:" << port << " internal port in use:" << inner << end;
    return;
  }
  stale_ports[stale_len++] = port;
}

void upnpc::on_cmd_finished(upnpc_command* command, bool ok) {
  LOG_DEBUG << (ok ? "upnp cmd ok=============" : "upnp cmd err=============") << end;
  // The command is unlinked before dispatch and deleted last. This is safe because the follow-up
  // commands started below are new objects.
  pending.remove(&command->link);
  switch (command->kind()) {
    case upnp_add_port_mapping:
      if (ok) {
        mapped_external = try_external;
        refused_in_row = 0;
        LOG_INFO << "port mapped:" << mapped_external << end;
      } else {
        deal_add_refused();
      }
      break;
    case upnp_delete_port_mapping:
      // The next stale port is deleted whether or not this delete succeeded.
      delete_next_stale();
      break;
    case upnp_get_generic_entry:
      if (ok) {
        deal_entry(command);
        ++query_index;
        query_old_portmap();
      } else {
        delete_next_stale();
      }
      break;
    default:
      break;
  }
  delete command;
}
