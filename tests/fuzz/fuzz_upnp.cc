// The home gateway client as a gateway talks to it: a search reply reaches
// a search client through the socket's own read path, the upnpc fetches the
// description it names from a loopback "gateway" played by this harness,
// reads it, asks for the peer port's mapping and walks the mapping table,
// deleting the entries an earlier run left; every SOAP reply comes from the
// input.
//
// Input: sections separated by "\n%%\n": the search reply, the description,
// the AddPortMapping reply, then one GetGenericPortMappingEntry reply per
// index (past the last, the gateway answers the table's end fault). Delete
// requests get the AddPortMapping reply. In every section "$GW" becomes the
// gateway's "127.0.0.1:port" and "$ME" this host's address as the client
// reports it.
//
// The client's start() sends a search to the multicast group, so the
// program refuses to run where any interface other than loopback and the
// fuzz bed's own veth pair (fz0/fz1, made by scripts/fuzz) exists. To replay
// an input by hand, run it in such a bed as scripts/fuzz does.
//
// Checks: an accepted search reply starts with "HTTP/1.1 200", names the
// device type, and its location is what the upnpc fetches; every request
// that reaches the gateway is one clean request line with its head, every
// SOAP request carries its action in the header and a body that parses and
// agrees with it; the mapping asked for is the peer port's; indexes are
// asked in order and at most upnp_query_max; a mapping is deleted only when
// the table named it ours (UDP, our description, our address), never the
// port the gateway just mapped, and at most upnp_stale_max times; entries read hold no
// field beyond its bound.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/netutil.h"
#include "daderarav/upnpc.h"
#include "daderarav/upnpcmd.h"
#include "daderarav/xmlreader.h"
#include "tests/fuzz/fuzz_driver.h"

namespace {

const char section_mark[] = "\n%%\n";
const uint16_t peer_port = 40000;

const char* const table_end_fault =
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault>"
    "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
    "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>713</errorCode>"
    "<errorDescription>SpecifiedArrayIndexInvalid</errorDescription></UPnPError></detail>"
    "</s:Fault></s:Body></s:Envelope>";

fuzz_listener* gateway = nullptr;
std::string my_address;  // as the client reports itself: local_ip() in text

bool only_fuzz_bed_interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool ok = true;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (strcmp(i->ifa_name, "lo") != 0 && strcmp(i->ifa_name, "fz0") != 0 &&
        strcmp(i->ifa_name, "fz1") != 0) {
      ok = false;
    }
  }
  freeifaddrs(list);
  return ok;
}

void replace_all(std::string* text, const std::string& from, const std::string& to) {
  for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size()))
    text->replace(at, from.size(), to);
}

std::vector<std::string> split_sections(const std::string& input) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t mark = input.find(section_mark, at);
    out.push_back(input.substr(at, mark == std::string::npos ? std::string::npos : mark - at));
    if (mark == std::string::npos) return out;
    at = mark + sizeof section_mark - 1;
  }
}

std::string http_ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string http_fault(const std::string& body) {
  return "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/xml\r\nConnection: close\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string header_value(const std::string& head, const char* name) {
  std::string key = std::string("\r\n") + name + ":";
  size_t at = 0;
  for (;;) {
    at = head.find("\r\n", at);
    if (at == std::string::npos) return "";
    if (strncasecmp(head.c_str() + at, key.c_str(), key.size()) == 0) break;
    at += 2;
  }
  size_t from = at + key.size();
  while (from < head.size() && head[from] == ' ') ++from;
  size_t end = head.find("\r\n", from);
  return head.substr(from, end - from);
}

// Strict decimal, as a count or a port must be written; -1 otherwise.
long strict_number(const std::string& text) {
  if (text.empty() || text.size() > 9) return -1;
  long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// One connection to the gateway: the request is read whole, answered once,
// and the connection is held until the client closes it (so that the
// client has dealt with the answer when it is gone).
struct gateway_conn {
  int fd = -1;
  std::string in;
  bool answered = false;
  bool closed = false;
};

struct soap_request {
  std::string action;
  std::string body;
};

class fuzz_gateway {
 public:
  fuzz_gateway(const std::vector<std::string>& sections, const upnpc* gateway_client,
               const std::string& url_prefix, const std::string& description_path)
      : parts(sections), client(gateway_client), prefix(url_prefix), desc_path(description_path) {}
  ~fuzz_gateway() {
    for (gateway_conn& c : conns) close_conn(&c);
  }

  // Moves every connection on; true while any is open.
  bool pump() {
    for (;;) {
      int fd = gateway->accept_one();
      if (fd < 0) break;
      gateway_conn c;
      c.fd = fd;
      conns.push_back(c);
    }
    bool open = false;
    for (gateway_conn& c : conns) {
      if (c.closed) continue;
      read_some(&c);
      if (!c.answered && request_complete(c.in)) answer(&c);
      open = open || !c.closed;
    }
    return open;
  }

  // What to wait on besides the loop: the listener and every open connection.
  void wait_fds(std::vector<pollfd>* out) const {
    out->push_back(pollfd{gateway->handle(), POLLIN, 0});
    for (const gateway_conn& c : conns) {
      if (!c.closed) out->push_back(pollfd{c.fd, POLLIN, 0});
    }
  }

  int open_count() const {
    int n = 0;
    for (const gateway_conn& c : conns) n += c.closed ? 0 : 1;
    return n;
  }

  int gets = 0;
  int adds = 0;
  std::vector<long> entry_indexes;
  std::vector<long> deleted_ports;
  std::set<long> ours_seen;  // ports the table named ours, as served

 private:
  static bool request_complete(const std::string& in) {
    size_t head_end = in.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    std::string head = in.substr(0, head_end + 2);
    long want = strict_number(header_value(head, "Content-Length"));
    if (want < 0) want = 0;
    return in.size() >= head_end + 4 + static_cast<size_t>(want);
  }

  void read_some(gateway_conn* c) {
    char buf[8192];
    for (;;) {
      ssize_t n = ::recv(c->fd, buf, sizeof buf, 0);
      if (n > 0) {
        c->in.append(buf, static_cast<size_t>(n));
        if (c->in.size() > 1 << 20) fuzz_fail("a request without end");
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) close_conn(c);
      return;
    }
  }

  static void close_conn(gateway_conn* c) {
    if (c->fd >= 0) {
      linger hard{1, 0};
      setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      ::close(c->fd);
    }
    c->fd = -1;
    c->closed = true;
  }

  void answer(gateway_conn* c) {
    c->answered = true;
    size_t head_end = c->in.find("\r\n\r\n");
    std::string head = c->in.substr(0, head_end + 2);
    std::string body = c->in.substr(head_end + 4);
    size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    if (line.find('\n') != std::string::npos || line.find('\r') != std::string::npos)
      fuzz_fail("a request line split in two");
    std::string reply;
    if (line.compare(0, 4, "GET ") == 0) {
      ++gets;
      if (gets > 1) fuzz_fail("the description fetched twice");
      if (line != "GET " + desc_path + " HTTP/1.1" && line != "GET " + desc_path + " HTTP/1.0")
        fuzz_fail("the description fetched from another path");
      reply = http_ok(section(1));
    } else if (line.compare(0, 5, "POST ") == 0) {
      if (!client->is_ready()) fuzz_fail("a command before the description was read");
      const std::string& url = client->service(1).control_url;
      if (url.compare(0, prefix.size(), prefix) == 0) {
        std::string path = url.substr(prefix.size() - 1);
        if (line.compare(5, path.size() + 1, path + " ") != 0)
          fuzz_fail("a command posted to another path than the control URL");
      }
      if (strict_number(header_value(head, "Content-Length")) != static_cast<long>(body.size()))
        fuzz_fail("a command's length and body differ");
      soap_request r = read_soap(head, body);
      reply = answer_soap(r);
    } else {
      fuzz_fail("a request neither GET nor POST");
    }
    fuzz_write_all(c->fd, reply.data(), reply.size());
  }

  soap_request read_soap(const std::string& head, const std::string& body) {
    soap_request r;
    std::string action_header = header_value(head, "SOAPAction");
    std::string prefix = std::string("\"") + upnp_service_ip1 + "#";
    if (action_header.compare(0, prefix.size(), prefix) != 0 || action_header.back() != '"')
      fuzz_fail("a SOAPAction header of another service");
    r.action = action_header.substr(prefix.size(), action_header.size() - prefix.size() - 1);
    r.body = body;
    return r;
  }

  std::string arg(const soap_request& r, const char* name) {
    xml_reader xml;
    if (!xml.parse(r.body.data(), r.body.size())) fuzz_fail("a command body that is not XML");
    std::string path = "s:Body/u:" + r.action + "/" + name;
    const char* v = xml_reader::text_at(xml.root(), path.c_str());
    if (xml_reader::child(xml.root(), ("s:Body/u:" + r.action).c_str()) == nullptr)
      fuzz_fail("a command body for another action than its header");
    return v != nullptr ? v : "";
  }

  std::string answer_soap(const soap_request& r) {
    if (r.action == "AddPortMapping") {
      ++adds;
      if (arg(r, "NewInternalPort") != std::to_string(peer_port) ||
          arg(r, "NewExternalPort") != std::to_string(peer_port + 1) ||
          arg(r, "NewProtocol") != "UDP" || arg(r, "NewInternalClient") != my_address) {
        fuzz_fail("a mapping asked for something else than the peer port");
      }
      if (adds > 1) fuzz_fail("the mapping asked twice without a failure");
      return http_ok(section(2));
    }
    if (r.action == "GetGenericPortMappingEntry") {
      long index = strict_number(arg(r, "NewPortMappingIndex"));
      if (index != static_cast<long>(entry_indexes.size())) fuzz_fail("table indexes out of order");
      entry_indexes.push_back(index);
      if (index >= upnp_query_max) fuzz_fail("the table read past its bound");
      size_t at = 3 + static_cast<size_t>(index);
      if (at >= parts.size()) return http_fault(table_end_fault);
      note_entry(section(at));
      return http_ok(section(at));
    }
    if (r.action == "DeletePortMapping") {
      long port = strict_number(arg(r, "NewExternalPort"));
      if (arg(r, "NewProtocol") != "UDP") fuzz_fail("a deletion of another protocol");
      if (ours_seen.count(port) == 0) fuzz_fail("a deletion of a mapping the table did not name ours");
      // Once the gateway accepted the mapping, its port is ours now, never
      // stale; after a refusal the client moves on and may clean it.
      if (port == peer_port + 1 && add_accepted()) fuzz_fail("the port just mapped deleted");
      deleted_ports.push_back(port);
      if (deleted_ports.size() > static_cast<size_t>(upnp_stale_max))
        fuzz_fail("more deletions than the stale bound");
      return http_ok(section(2));
    }
    fuzz_fail("an unknown action");
  }

  bool add_accepted() const {
    std::string text = section(2);
    upnp_port_entry e;
    std::string ip;
    return parse_soap_reply(upnp_add_port_mapping, text.data(), text.size(), &e, &ip);
  }

  // What the served entry says, read with the client's own reply reader;
  // the harness judges "ours" on its own.
  void note_entry(const std::string& text) {
    upnp_port_entry e;
    std::string ip;
    if (!parse_soap_reply(upnp_get_generic_entry, text.data(), text.size(), &e, &ip)) return;
    if (e.overlong) return;
    long port = strict_number(e.external_port);
    if (port < 1 || port > 65535) return;
    if (strcasecmp(e.protocol.c_str(), "udp") != 0) return;
    if (e.description != upnp_default_description) return;
    if (my_address == "0.0.0.0" || !is_ip_text(e.internal_client.c_str()) ||
        ip_aton(e.internal_client.c_str()) != ip_aton(my_address.c_str())) {
      return;
    }
    ours_seen.insert(port);
  }

  std::string section(size_t i) const { return i < parts.size() ? parts[i] : ""; }

  std::vector<std::string> parts;
  const upnpc* client;  // not owned
  std::string prefix;
  std::string desc_path;
  std::vector<gateway_conn> conns;
};

// Turns the loop and the gateway until done() holds. The gateway's sockets
// are waited on together with the loop's, so that an exchange of a few
// hundred requests takes milliseconds, not a poll tick per step.
void run_with_gateway(fuzz_gateway* gate, upnpc* client, const std::function<bool()>& done,
                      int max_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  uv_loop_t* loop = fuzz_looper_now()->get_loop();
  std::vector<pollfd> fds;
  // A hang is declared only once the loop has also turned max_ms times
  // (each turn waits at most 1 ms): on a crowded machine a process may not
  // run for a long while, and that is no hang of the code under test.
  int turns = 0;
  for (;;) {
    ++turns;
    // libuv hands a watcher started in a callback to epoll only on its next
    // turn: a second turn registers it before the wait below.
    uv_run(loop, UV_RUN_NOWAIT);
    uv_run(loop, UV_RUN_NOWAIT);
    if (done()) return;
    if (std::chrono::steady_clock::now() > until && turns > max_ms) {
      fprintf(stderr,
              "fuzz hang: the gateway conversation did not settle within %d ms (ready %d, "
              "description fetches %d, mappings %d, entries %zu, connections open %d, "
              "commands pending %d, searching again %d, description at \"%s\")\n",
              max_ms, client->is_ready() ? 1 : 0, gate->gets, gate->adds,
              gate->entry_indexes.size(), gate->open_count(), client->pending_count(),
              client->has_timer(upnpc_timer_research) ? 1 : 0,
              client->description_url().c_str());
      abort();
    }
    fds.clear();
    fds.push_back(pollfd{uv_backend_fd(loop), POLLIN, 0});
    gate->wait_fds(&fds);
    poll(fds.data(), fds.size(), 1);
  }
}

// Each reply reader on its own, for every kind: whatever it accepts holds
// no field beyond its bound, and an overlong entry keeps nothing.
void check_reply_readers(const std::string& text) {
  for (int32_t kind = upnp_get_external_ip; kind <= upnp_get_generic_entry; ++kind) {
    upnp_port_entry e;
    std::string ip;
    if (!parse_soap_reply(kind, text.data(), text.size(), &e, &ip)) continue;
    if (kind == upnp_get_external_ip && ip.empty()) fuzz_fail("an empty external address taken");
    if (e.external_port.size() > static_cast<size_t>(upnp_entry_port_max) ||
        e.protocol.size() > static_cast<size_t>(upnp_entry_protocol_max) ||
        e.internal_client.size() > static_cast<size_t>(upnp_entry_client_max) ||
        e.internal_port.size() > static_cast<size_t>(upnp_entry_port_max) ||
        e.description.size() > static_cast<size_t>(upnp_entry_description_max)) {
      fuzz_fail("an entry field beyond its bound");
    }
    if (e.overlong && (!e.external_port.empty() || !e.protocol.empty() ||
                       !e.internal_client.empty() || !e.internal_port.empty() ||
                       !e.description.empty())) {
      fuzz_fail("an overlong entry kept a cut value");
    }
  }
}

// The search reply through the socket's read path. Returns what the
// client's own rule made of it.
bool deliver_search_reply(upnpc* client, const std::string& text, std::string* location) {
  ssdp_client feeder(client, fuzz_looper_now());
  // Not opened: the search sends nothing and only arms the client.
  feeder.search();
  uv_buf_t buf;
  feeder.on_alloc(65536, buf);
  size_t n = text.size() < buf.len ? text.size() : buf.len;
  memcpy(buf.base, text.data(), n);
  std::string as_read(buf.base, n);
  as_read = as_read.c_str();  // the reader sees text up to the first NUL
  bool ok = parse_ssdp_reply(as_read.c_str(), location);
  feeder.on_read(buf, static_cast<int>(n), nullptr);
  if (ok) {
    if (as_read.compare(0, 12, "HTTP/1.1 200") != 0) fuzz_fail("a reply taken without 200");
    if (as_read.find(std::string(igd_device_type) + "\r\n") == std::string::npos)
      fuzz_fail("a reply taken without the device type");
    if (location->empty() || location->size() > static_cast<size_t>(igd_location_max))
      fuzz_fail("a location empty or beyond its bound");
    if (location->find("\r\n") != std::string::npos) fuzz_fail("a location over two lines");
    if (as_read.find(*location) == std::string::npos) fuzz_fail("a location not in the reply");
    if (feeder.searching()) fuzz_fail("searching on after a reply was taken");
    if (client->description_url() != *location) fuzz_fail("the location taken is not fetched");
  } else {
    if (!feeder.searching()) fuzz_fail("searching stopped by a reply not taken");
    if (!client->description_url().empty()) fuzz_fail("a reply not taken is fetched");
  }
  return ok;
}

}  // namespace

class upnp_fuzz_looper : public eventlooper {
 public:
  bool on_init() override {
    if (!only_fuzz_bed_interfaces()) {
      fprintf(stderr,
              "fuzz_upnp sends a multicast search: run it where only loopback and the fuzz\n"
              "bed's fz0/fz1 exist (scripts/fuzz makes that namespace)\n");
      exit(2);
    }
    uint32_t me = local_ip();
    my_address = me != 0 ? ip_ntoa(&me) : "0.0.0.0";
    gateway = new fuzz_listener;
    if (!gateway->open()) fuzz_fail("gateway listener");
    fuzz_enter(this);
  }
};

eventlooper* fuzz_make_looper() { return new upnp_fuzz_looper; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::string gw = "127.0.0.1:" + std::to_string(gateway->port());
  std::vector<std::string> parts = split_sections(input);
  for (std::string& p : parts) {
    replace_all(&p, "$GW", gw);
    replace_all(&p, "$ME", my_address);
  }
  for (size_t i = 2; i < parts.size(); ++i) check_reply_readers(parts[i]);

  std::unique_ptr<upnpc> client(new upnpc(fuzz_looper_now()));
  client->command_timeout_ms = 2000;
  client->start();
  client->map_port(peer_port, "UDP");
  std::string location;
  if (!deliver_search_reply(client.get(), parts[0], &location)) return 0;
  // Only the harness's gateway is followed; a request started elsewhere is
  // dropped with the client.
  std::string prefix = "http://" + gw + "/";
  if (location.compare(0, prefix.size(), prefix) != 0) return 0;

  fuzz_gateway gate(parts, client.get(), prefix, location.substr(prefix.size() - 1));
  bool described = false;
  bool stop_early = false;
  run_with_gateway(
      &gate, client.get(),
      [&] {
        bool open = gate.pump();
        if (!described && gate.gets == 1 && !open) {
          described = true;
          if (client->is_ready()) {
            const igd_service& s = client->service(1);
            if (s.control_url.empty()) fuzz_fail("ready without a control URL");
            if (s.service_type.find(":service:WANIPConnection:") == std::string::npos &&
                s.service_type.find(":service:WANPPPConnection:") == std::string::npos) {
              fuzz_fail("ready on another service than a connection");
            }
            // Commands to anywhere else are dropped with the client.
            if (s.control_url.compare(0, prefix.size(), prefix) != 0) stop_early = true;
          }
        }
        if (stop_early) return true;
        // A description that could not even be asked for.
        if (gate.gets == 0 && !open && client->has_timer(upnpc_timer_research)) return true;
        return described && !open && client->pending_count() == 0;
      },
      900);
  // A control URL the HTTP client refuses (a control character in it) keeps
  // every command from starting; any that reached the gateway means the
  // mapping must have been asked too.
  if (!stop_early && client->is_ready() && !gate.entry_indexes.empty() && gate.adds != 1)
    fuzz_fail("the table read but no mapping asked");
  if (getenv("FUZZ_UPNP_TRACE") != nullptr) {
    fprintf(stderr, "ready %d, description fetches %d, mappings %d, entries %zu, deletions",
            client->is_ready() ? 1 : 0, gate.gets, gate.adds, gate.entry_indexes.size());
    for (long p : gate.deleted_ports) fprintf(stderr, " %ld", p);
    fprintf(stderr, "\n");
  }
  client.reset();
  uv_run(fuzz_looper_now()->get_loop(), UV_RUN_NOWAIT);
  return 0;
}
