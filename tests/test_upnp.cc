// The gateway client's rules as tables (search replies, URL resolution, the
// SOAP text, reply parsing, the port-advance rule), and its failure paths
// against a scripted gateway on loopback: bad descriptions, faults and a
// gateway that never answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "daderarav/upnpc.h"
#include "daderarav/upnpcmd.h"
#include "daderarav/xmlreader.h"
#include "tests/loop_runner.h"

namespace {

// Description of a gateway in which the only connection service sits two device levels deep. It
// has no URLBase, so its relative control URLs resolve against the URL the description was fetched
// from. The refusal, silence, endless-table and stop tests all serve it as /rootDesc.xml.
const char* const igd_v2_description =
    "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\" configId=\"1337\">"
    "<specVersion><major>1</major><minor>1</minor></specVersion><device>"
    "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:2</deviceType>"
    "<serviceList><service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:L3Forwarding1</serviceId><SCPDURL>/L3F.xml</SCPDURL>"
    "<controlURL>/ctl/L3F</controlURL><eventSubURL>/evt/L3F</eventSubURL></service></serviceList>"
    "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:2</deviceType>"
    "<serviceList><service>"
    "<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>"
    "<controlURL>/ctl/CmnIfCfg</controlURL><eventSubURL>/evt/CmnIfCfg</eventSubURL></service>"
    "</serviceList><deviceList><device>"
    "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:2</deviceType><serviceList>"
    "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:2</serviceType>"
    "<controlURL>/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn</eventSubURL></service>"
    "</serviceList></device></deviceList></device></deviceList></device></root>";

// Wraps an entry's fields in a GetGenericPortMappingEntry response whose envelope and body tags
// carry the given prefix. This lets the reply table check which namespace prefixes the parser
// takes: "s" and "SOAP-ENV" pass there, "soap" does not.
std::string entry_reply(const char* prefix, const std::string& inner) {
  return std::string("<?xml version=\"1.0\"?>\r\n<") + prefix +
         ":Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><" + prefix +
         ":Body><u:GetGenericPortMappingEntryResponse "
         "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">" +
         inner + "</u:GetGenericPortMappingEntryResponse></" + prefix + ":Body></" + prefix +
         ":Envelope>";
}

const char* const full_entry =
    "<NewRemoteHost></NewRemoteHost><NewExternalPort>41000</NewExternalPort>"
    "<NewProtocol>UDP</NewProtocol><NewInternalPort>40000</NewInternalPort>"
    "<NewInternalClient>192.168.1.2</NewInternalClient><NewEnabled>1</NewEnabled>"
    "<NewPortMappingDescription>vrm-upnpc</NewPortMappingDescription>"
    "<NewLeaseDuration>3600</NewLeaseDuration>";

// SOAP fault carrying UPnP error 713. It is served with status 500 to refuse AddPortMapping, and
// in the refusal test to end the mapping query as well.
const char* const fault_713 =
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault>"
    "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
    "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>713</errorCode>"
    "<errorDescription>SpecifiedArrayIndexInvalid</errorDescription></UPnPError></detail>"
    "</s:Fault></s:Body></s:Envelope>";

// Builds a complete HTTP response with a Content-Length taken from the body's byte size. Status
// 200 gets the reason "OK" and every other status gets "Error". "Connection: close" matches the
// gateway closing each socket after one answer.
std::string http_answer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
         "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A gateway on 127.0.0.1 played by a thread. Each connection carries one
// request; the answer is chosen by the GET path or the SOAP action name. An
// empty answer keeps the connection open without a word until the end.
class scripted_gateway {
 public:
  // Binds to port 0 on loopback so the kernel picks a free port. getsockname then reads that port
  // back for url(). The worker starts last, once the listener is ready.
  scripted_gateway() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener, 16);
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    worker = std::thread([this] { serve(); });
  }
  // done stops the worker's poll loop within about 20 ms. Only the worker touches held, so held is
  // closed only after join. Closing the held sockets is what finally ends the silences.
  ~scripted_gateway() {
    done = true;
    worker.join();
    close(listener);
    for (int fd : held) close(fd);
  }

  // Sets or replaces the answer for a GET path or SOAP action name. It may be called while the
  // worker runs, as the refusal test does to start accepting mappings midway.
  void answer(const std::string& key, const std::string& text) {
    std::lock_guard<std::mutex> g(lock);
    answers[key] = text;
  }
  // Returns a copy of every request received so far, in arrival order, taken under the lock. The
  // copy lets callers scan it while the worker goes on appending.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> g(lock);
    return seen;
  }
  // Forms an absolute URL to this gateway. The tests use it both to start the client and as the
  // expected value of resolved service URLs.
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  uint16_t port = 0;

 private:
  // Serves connections one at a time on the worker thread: read the whole request, record it, pick
  // the answer by key, then reply and close. A connection held open does not block later ones,
  // because the loop moves on at once.
  void serve() {
    while (!done) {
      pollfd p{listener, POLLIN, 0};
      // The 20 ms poll time-out keeps the loop checking done, so the destructor's join returns
      // promptly even when no client connects.
      if (poll(&p, 1, 20) <= 0) continue;
      int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      std::string request = read_request(fd);
      std::string key = key_of(request);
      std::string text;
      {
        std::lock_guard<std::mutex> g(lock);
        seen.push_back(request);
        // A key with no scripted answer, including the empty key of a request with neither GET nor
        // '#', gets an empty-bodied 404.
        text = answers.count(key) != 0 ? answers[key] : http_answer(404, "");
      }
      // Keeping the descriptor open, without replying or closing, makes the client see a
      // connection that never answers. Only a command time-out or stop() can end it.
      if (text.empty()) {
        held.push_back(fd);
        continue;
      }
      // MSG_NOSIGNAL keeps a client that has already hung up from raising SIGPIPE and killing the
      // test process.
      ssize_t sent = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
      (void)sent;
      close(fd);
    }
  }

  // Gathers bytes until the header end and Content-Length bytes of body have arrived, or the peer
  // closes. The loop runs at most 100 rounds with a 20 ms poll each, so it gives up after roughly
  // two seconds of waiting for data.
  static std::string read_request(int fd) {
    std::string data;
    char buf[4096];
    for (int i = 0; i < 100; ++i) {
      size_t head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        // The header name is matched without regard to case. The 17 skipped characters are exactly
        // "\r\nContent-Length:". When no such header exists, the request ends at the blank line.
        const char* cl = strcasestr(data.c_str(), "\r\nContent-Length:");
        size_t want = cl != nullptr ? strtoul(cl + 17, nullptr, 10) : 0;
        if (data.size() >= head_end + 4 + want) break;
      }
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    return data;
  }

  // Picks the lookup key from a request. For "GET /rootDesc.xml HTTP/1.1" it returns
  // "/rootDesc.xml". For a POST it takes the text between '#' and the next quote, so 'SOAPAction:
  // "urn:...:1#AddPortMapping"' yields "AddPortMapping".
  static std::string key_of(const std::string& request) {
    if (request.compare(0, 4, "GET ") == 0) return request.substr(4, request.find(' ', 4) - 4);
    size_t hash = request.find('#');
    if (hash == std::string::npos) return "";
    return request.substr(hash + 1, request.find('"', hash) - hash - 1);
  }

  int listener = -1;
  std::thread worker;
  std::atomic<bool> done{false};
  std::mutex lock;
  // Both answers and seen are shared between the test thread and the worker and are only touched
  // under lock. held belongs to the worker alone until join.
  std::map<std::string, std::string> answers;
  std::vector<std::string> seen;
  std::vector<int> held;
};

// Counts requests naming the action in their SOAPAction header. The closing quote after the name
// makes the match exact, so one action name that begins another is not counted twice.
int count_action(const std::vector<std::string>& requests, const std::string& action) {
  int n = 0;
  for (const std::string& r : requests) {
    if (r.find("#" + action + "\"") != std::string::npos) ++n;
  }
  return n;
}

}  // namespace

TEST(upnp_rules, search_replies) {
  const std::string ok_head = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: ";
  const std::string device = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
  struct row {
    std::string text;
    const char* location;  // null: ignored
  };
  // A null location means the reply must be rejected. Accepted rows show that the header name may
  // have any case, that the space after the colon is optional, that tabs and spaces are trimmed,
  // and that only the first LOCATION counts. Rejected rows show that the device type must be
  // version 1 and end its line, and that the status line must read exactly "HTTP/1.1 200".
  const row rows[] = {
      {ok_head + device + "\r\nLOCATION: http://192.168.1.1:5000/rootDesc.xml\r\n\r\n",
       "http://192.168.1.1:5000/rootDesc.xml"},
      {ok_head + device + "\r\nLoCaTiOn:http://gw/d.xml\r\n\r\n", "http://gw/d.xml"},
      {ok_head + device + "\r\nlocation: \t http://gw/d.xml\r\nLOCATION: http://other/\r\n",
       "http://gw/d.xml"},
      // The device type must end its line; a version-2 answer alone is not taken.
      {ok_head + device + "x\r\nLOCATION: http://gw/d.xml\r\n\r\n", nullptr},
      {ok_head + "urn:schemas-upnp-org:device:InternetGatewayDevice:2\r\nLOCATION: http://gw/\r\n",
       nullptr},
      {ok_head + device + "\r\nSERVER: x\r\n\r\n", nullptr},
      {ok_head + device + "\r\nLOCATION: http://gw/d.xml", nullptr},  // last line unended
      {ok_head + device + "\r\nLOCATION:   \r\n", nullptr},
      {"HTTP/1.1 404 Not Found\r\nST: " + device + "\r\nLOCATION: http://gw/\r\n", nullptr},
      {"http/1.1 200 OK\r\nST: " + device + "\r\nLOCATION: http://gw/\r\n", nullptr},
      {"NOTIFY * HTTP/1.1\r\nNT: " + device + "\r\nLOCATION: http://gw/\r\n", nullptr},
      {"", nullptr},
      // 1400 characters do not fit the field; 1399 do.
      {ok_head + device + "\r\nLOCATION: http://gw/" + std::string(1390, 'a') + "\r\n", nullptr},
      {ok_head + device + "\r\nLOCATION: http://gw/" + std::string(1389, 'a') + "\r\n", "1399"},
  };
  for (const row& r : rows) {
    std::string location;
    bool ok = parse_ssdp_reply(r.text.c_str(), &location);
    EXPECT_EQ(ok, r.location != nullptr) << r.text.substr(0, 120);
    if (r.location == nullptr || !ok) continue;
    if (strcmp(r.location, "1399") == 0) {
      EXPECT_EQ(location.size(), 1399u);
    } else {
      EXPECT_EQ(location, r.location);
    }
  }
}

TEST(upnp_rules, url_resolution) {
  struct row {
    const char* value;
    const char* base;
    const char* description;
    const char* expected;
  };
  // The value is resolved against URLBase when that is non-empty, otherwise against the
  // description's URL. Only scheme, host and port are kept from that base, so "/base/path/" and
  // "/rootDesc.xml" are both dropped. An absolute value is kept as it stands, and an empty value
  // gives the origin with "/".
  const row rows[] = {
      {"ctl/IPConn", "", "http://192.168.1.1:5000/rootDesc.xml", "http://192.168.1.1:5000/ctl/IPConn"},
      {"/ctl/IPConn", "", "http://192.168.1.1:5000/rootDesc.xml",
       "http://192.168.1.1:5000/ctl/IPConn"},
      {"/ctl/IPConn", "http://10.0.0.1:80/base/path/", "http://192.168.1.1:5000/rootDesc.xml",
       "http://10.0.0.1:80/ctl/IPConn"},
      {"ctl", "http://10.0.0.1:80", "http://x/y", "http://10.0.0.1:80/ctl"},
      {"http://10.9.9.9:1/abs", "http://10.0.0.1/", "http://x/y", "http://10.9.9.9:1/abs"},
      {"", "", "http://gw:5000/d.xml", "http://gw:5000/"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(resolve_igd_url(r.value, r.base, r.description), r.expected) << r.value;
  }
}

TEST(upnp_rules, port_advance) {
  struct row {
    uint16_t tried, internal, next;
  };
  // The next port is tried + 1, stepping once more past the internal port. Anything above 65535
  // restarts at 1024. For example, tried 65534 with internal 65535 gives 65535, which is the
  // internal port, so the result wraps to 1024.
  const row rows[] = {
      {20001, 20000, 20002},  // P+1 failed: P+2
      {19999, 20000, 20001},  // the internal port itself is skipped
      {65535, 20000, 1024},   // wraps to 1024
      {65534, 65535, 1024},   // skipping the internal port wraps too
      {1024, 20000, 1025},
  };
  for (const row& r : rows) {
    EXPECT_EQ(next_external_port(r.tried, r.internal), r.next) << r.tried << " " << r.internal;
  }
}

TEST(upnp_rules, soap_text_and_action_header) {
  // Arguments appear in the order given. An empty value still gets its open and close tags, as
  // NewRemoteHost shows.
  std::string body = build_soap_body(
      "AddPortMapping", upnp_service_ip1,
      {{"NewRemoteHost", ""}, {"NewExternalPort", "20001"}, {"NewProtocol", "UDP"},
       {"NewInternalPort", "20000"}, {"NewInternalClient", "192.168.1.20"}, {"NewEnabled", "1"},
       {"NewPortMappingDescription", "vrm-upnpc"}, {"NewLeaseDuration", "0"}});
  EXPECT_EQ(body,
            "<?xml version=\"1.0\"?>\r\n<s:Envelope "
            "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:AddPortMapping "
            "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"><NewRemoteHost></"
            "NewRemoteHost><NewExternalPort>20001</NewExternalPort><NewProtocol>UDP</"
            "NewProtocol><NewInternalPort>20000</NewInternalPort><NewInternalClient>192.168.1.20</"
            "NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>vrm-upnpc</"
            "NewPortMappingDescription><NewLeaseDuration>0</NewLeaseDuration></u:AddPortMapping></"
            "s:Body></s:Envelope>\r\n");
  // With no arguments, the action element is written empty, with the service namespace still
  // declared on it.
  EXPECT_NE(build_soap_body("GetExternalIPAddress", upnp_service_ip1, {})
                .find("<u:GetExternalIPAddress xmlns:u=\"urn:schemas-upnp-org:service:"
                      "WANIPConnection:1\"></u:GetExternalIPAddress>"),
            std::string::npos);
  // The SOAPAction header value is the service type and action joined by '#', wrapped in double
  // quotes.
  EXPECT_EQ(soap_action_value(upnp_service_ip1, "AddPortMapping"),
            "\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"");
}

TEST(upnp_rules, soap_replies) {
  const std::string lease_only = "<NewLeaseDuration>1</NewLeaseDuration>";
  struct row {
    int32_t kind;
    std::string text;
    bool ok;
    const char* port;  // entry's external port when ok and kind 4
    const char* description;
    bool overlong;
  };
  const std::string no_description =
      "<NewExternalPort>41000</NewExternalPort><NewProtocol>UDP</NewProtocol>"
      "<NewInternalClient>192.168.1.2</NewInternalClient>";
  // The port, description and overlong columns are only checked on accepted rows with a non-null
  // port. Entries need a non-empty external port, while a missing description becomes "". Faults,
  // truncated envelopes and empty input are all rejected. Action responses are accepted as an
  // empty element or as open and close tags. An external address given as empty CDATA is rejected.
  const row rows[] = {
      {upnp_get_generic_entry, entry_reply("s", full_entry), true, "41000", "vrm-upnpc", false},
      {upnp_get_generic_entry, entry_reply("SOAP-ENV", full_entry), true, "41000", "vrm-upnpc",
       false},
      {upnp_get_generic_entry, entry_reply("s", no_description), true, "41000", "", false},
      {upnp_get_generic_entry, entry_reply("soap", full_entry), false, nullptr, nullptr, false},
      {upnp_get_generic_entry, entry_reply("s", lease_only), false, nullptr, nullptr, false},
      {upnp_get_generic_entry,
       entry_reply("s", "<NewExternalPort></NewExternalPort><NewProtocol>UDP</NewProtocol>"
                        "<NewInternalClient>192.168.1.2</NewInternalClient>"),
       false, nullptr, nullptr, false},
      // Values longer than their fields are never stored cut.
      {upnp_get_generic_entry,
       entry_reply("s", "<NewExternalPort>" + std::string(29, '0') +
                            "41000</NewExternalPort><NewProtocol>UDP</NewProtocol>"
                            "<NewInternalClient>192.168.1.2</NewInternalClient>"),
       true, "", "", true},
      {upnp_get_generic_entry,
       entry_reply("s", no_description + "<NewPortMappingDescription>vrm-upnpc" +
                            std::string(60, 'x') + "</NewPortMappingDescription>"),
       true, "", "", true},
      {upnp_get_generic_entry, fault_713, false, nullptr, nullptr, false},
      {upnp_get_generic_entry, "<s:Envelope><s:Body>", false, nullptr, nullptr, false},
      {upnp_get_generic_entry, "", false, nullptr, nullptr, false},
      {upnp_add_port_mapping,
       "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"x\"><s:Body><u:AddPortMappingResponse "
       "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:2\"/></s:Body></s:Envelope>",
       true, nullptr, nullptr, false},
      {upnp_delete_port_mapping,
       "<s:Envelope xmlns:s=\"x\"><s:Body><u:DeletePortMappingResponse "
       "xmlns:u=\"y\"></u:DeletePortMappingResponse></s:Body></s:Envelope>",
       true, nullptr, nullptr, false},
      {upnp_add_port_mapping, "<Envelope><Body/></Envelope>", false, nullptr, nullptr, false},
      {upnp_get_external_ip,
       "<s:Envelope><s:Body><m:GetExternalIPAddressResponse><NewExternalIPAddress>198.51.100.11</"
       "NewExternalIPAddress></m:GetExternalIPAddressResponse></s:Body></s:Envelope>",
       true, nullptr, nullptr, false},
      {upnp_get_external_ip,
       "<s:Envelope><s:Body><m:GetExternalIPAddressResponse><NewExternalIPAddress><![CDATA[]]></"
       "NewExternalIPAddress></m:GetExternalIPAddressResponse></s:Body></s:Envelope>",
       false, nullptr, nullptr, false},
      {upnp_get_external_ip,
       "<s:Envelope><s:Body><u:GetExternalIPAddressResponse><NewExternalIPAddress>198.51.100.11</"
       "NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body></s:Envelope>",
       false, nullptr, nullptr, false},
  };
  for (const row& r : rows) {
    upnp_port_entry entry;
    std::string ip;
    // The reply is passed by pointer and length. Both output slots are always supplied, whichever
    // kind of reply is being parsed.
    bool ok = parse_soap_reply(r.kind, r.text.data(), r.text.size(), &entry, &ip);
    EXPECT_EQ(ok, r.ok) << r.text;
    if (!ok || r.port == nullptr) continue;
    EXPECT_EQ(entry.external_port, r.port) << r.text;
    EXPECT_EQ(entry.description, r.description) << r.text;
    EXPECT_EQ(entry.overlong, r.overlong) << r.text;
  }
}

TEST(upnp_rules, xml_paths) {
  xml_reader xml;
  const std::string text = "<a><b><c>one</c><c>two</c></b><d/></a>";
  ASSERT_TRUE(xml.parse(text.data(), text.size()));
  // A path walks child names separated by '/' and yields the first match at each level. next()
  // then steps to the following sibling with the given name.
  EXPECT_STREQ(xml_reader::text_at(xml.root(), "b/c"), "one");
  EXPECT_STREQ(xml_reader::text(xml_reader::next(xml_reader::child(xml.root(), "b/c"), "c")), "two");
  // An element with no text, such as <d/>, gives a null text rather than an empty string.
  EXPECT_EQ(xml_reader::text_at(xml.root(), "d"), nullptr);
  EXPECT_EQ(xml_reader::child(xml.root(), "b/x"), nullptr);
  // An empty path segment, a 129-character segment and a null start node all give null, not a
  // match.
  EXPECT_EQ(xml_reader::child(xml.root(), "b//c"), nullptr);
  EXPECT_EQ(xml_reader::child(xml.root(), (std::string(129, 'b') + "/c").c_str()), nullptr);
  EXPECT_EQ(xml_reader::child(nullptr, "b"), nullptr);
  // Entities are processed.
  const std::string escaped = "<a><u>http://gw/x?a=1&amp;b=2</u></a>";
  ASSERT_TRUE(xml.parse(escaped.data(), escaped.size()));
  EXPECT_STREQ(xml_reader::text_at(xml.root(), "u"), "http://gw/x?a=1&b=2");
  // A mismatched close tag fails the parse, and root() then returns null rather than the previous
  // document's tree.
  EXPECT_FALSE(xml.parse("<a><b></a>", 10));
  EXPECT_EQ(xml.root(), nullptr);
}

// A description that cannot be used sends the client back to searching
// after 1000 ms, with the line the failure is known by.
TEST(upnp_client, bad_descriptions_restart_discovery) {
  // Forty nested device levels hold the only connection service. The client's walk does not reach
  // it, so the description parses but no service is found.
  std::string deep = "<root><device>";
  for (int i = 0; i < 40; ++i) deep += "<deviceList><device>";
  deep +=
      "<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</"
      "serviceType><controlURL>/ctl</controlURL></service></serviceList>";
  for (int i = 0; i < 40; ++i) deep += "</device></deviceList>";
  deep += "</device></root>";
  // Two hundred device levels are opened and never closed, so the parser fails on depth or on the
  // unclosed tags. The row expects the load error either way.
  std::string nested_too_deep = "<root><device>";
  for (int i = 0; i < 200; ++i) nested_too_deep += "<deviceList><device>";
  struct row {
    const char* name;
    std::string answer;
    const char* log;      // null: no line expected
    bool research;        // discovery restarts
  };
  const row rows[] = {
      {"status 404", http_answer(404, igd_v2_description), nullptr, true},
      {"not xml", http_answer(200, "<root><device>"), "load xml err!", true},
      {"no device", http_answer(200, "<root><URLBase>http://x/</URLBase></root>"),
       "parse igd desc err!", true},
      {"nested beyond the parser's limit", http_answer(200, nested_too_deep), "load xml err!", true},
      {"huge", http_answer(200, "<root>" + std::string(igd_description_max, ' ') + "</root>"),
       "igd desc too long", true},
      // Usable descriptions without a connection service end quietly.
      {"no connection service",
       http_answer(200, "<root><device><serviceList><service><serviceType>"
                        "urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType><controlURL>/x"
                        "</controlURL></service></serviceList></device></root>"),
       nullptr, false},
      {"service deeper than the walk", http_answer(200, deep), nullptr, false},
  };
  // Each row gets a fresh gateway and a fresh client. One fetch of /rootDesc.xml is all the
  // gateway serves before the checks run.
  for (const row& r : rows) {
    scripted_gateway gw;
    gw.answer("/rootDesc.xml", r.answer);
    // Taking the capture here discards earlier lines. log_capture_contains then looks at what this
    // row's run adds.
    take_log_capture();
    run_on_loop([&](test_looper& loop) {
      upnpc client(&loop);
      client.on_igd_found(gw.url("/rootDesc.xml"));
      // Waits either for the research timer or for the single description fetch to arrive. The
      // extra 50 ms lets the client finish handling the reply before the checks, so quiet rows are
      // judged after their outcome.
      bool settled = loop.run_until(
          [&] { return client.has_timer(upnpc_timer_research) || gw.requests().size() == 1; }, 5000);
      loop.run_for(50);
      EXPECT_TRUE(settled) << r.name;
      EXPECT_FALSE(client.is_ready()) << r.name;
      EXPECT_EQ(client.has_timer(upnpc_timer_research), r.research) << r.name;
      if (r.log != nullptr) {
        EXPECT_TRUE(log_capture_contains(r.log)) << r.name;
      }
      EXPECT_EQ(client.pending_count(), 0) << r.name;
    });
  }
}

TEST(upnp_client, first_connection_service_in_document_order_is_used) {
  // PORT is replaced by the gateway's port before serving. The URLBase path "/ignored/path" checks
  // that only its origin is kept when "ctl/PPP" is resolved.
  const std::string description =
      "<?xml version=\"1.0\"?><root><URLBase>http://127.0.0.1:PORT/ignored/path</URLBase><device>"
      "<deviceList><device><serviceList>"
      "<service><serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1</serviceType>"
      "<controlURL>ctl/PPP</controlURL><eventSubURL>/evt/PPP</eventSubURL></service>"
      "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
      "<controlURL>/ctl/IP</controlURL></service>"
      "</serviceList></device></deviceList></device></root>";
  scripted_gateway gw;
  std::string text = description;
  text.replace(text.find("PORT"), 4, std::to_string(gw.port));
  gw.answer("/d.xml", http_answer(200, text));
  run_on_loop([&](test_looper& loop) {
    upnpc client(&loop);
    client.on_igd_found(gw.url("/d.xml"));
    ASSERT_TRUE(loop.run_until([&] { return client.is_ready(); }, 5000));
    // Services are numbered in document order, so the PPP service comes first even though its type
    // differs. Its relative control URL resolves against the URLBase origin.
    EXPECT_EQ(client.service(1).service_type, "urn:schemas-upnp-org:service:WANPPPConnection:1");
    EXPECT_EQ(client.service(1).control_url, gw.url("/ctl/PPP"));
    EXPECT_EQ(client.service(1).event_url, gw.url("/evt/PPP"));
    EXPECT_EQ(client.service(2).control_url, gw.url("/ctl/IP"));
    // Ready without a mapping asked for: only the query of old mappings runs.
    ASSERT_TRUE(loop.run_until([&] { return client.pending_count() == 0; }, 5000));
    EXPECT_EQ(count_action(gw.requests(), "AddPortMapping"), 0);
    EXPECT_EQ(count_action(gw.requests(), "GetGenericPortMappingEntry"), 1);
  });
  // Every action goes to the connection service with the version-1 type.
  for (const std::string& r : gw.requests()) {
    // The GET for the description is skipped. Only SOAP posts are checked for target path and
    // headers.
    if (r.compare(0, 4, "POST") != 0) continue;
    EXPECT_EQ(r.compare(0, 15, "POST /ctl/PPP H"), 0) << r;
    EXPECT_NE(r.find("SOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1#"), std::string::npos);
    EXPECT_NE(r.find("User-Agent: vrm-upnpc\r\n"), std::string::npos);
    EXPECT_NE(r.find("Content-Type: text/xml\r\n"), std::string::npos);
  }
}

// A refused mapping moves to the next external port after 5 s; a gateway
// that takes the connection and never answers costs each command its
// time-out and nothing more.
TEST(upnp_client, refusals_and_silence) {
  scripted_gateway gw;
  gw.answer("/rootDesc.xml", http_answer(200, igd_v2_description));
  gw.answer("AddPortMapping", http_answer(500, fault_713));
  // An empty answer makes the gateway hold the query's connection open. Only the 300 ms command
  // time-out set below can end that command.
  gw.answer("GetGenericPortMappingEntry", "");  // silence
  run_on_loop([&](test_looper& loop) {
    upnpc client(&loop);
    client.command_timeout_ms = 300;
    client.map_port(20000, "UDP");
    // map_port sets the first external try to internal + 1 before any gateway is known. The tried
    // port is shown advancing from there.
    EXPECT_EQ(client.trying_port(), 20001);
    client.on_igd_found(gw.url("/rootDesc.xml"));
    // The 500 fault to the first AddPortMapping advances the try to 20002 and arms the remap
    // timer. No port counts as mapped yet.
    ASSERT_TRUE(loop.run_until([&] { return client.trying_port() == 20002; }, 5000));
    EXPECT_TRUE(client.has_timer(upnpc_timer_remap));
    EXPECT_EQ(client.mapped_port(), 0);
    // The silent query times out; deleting then finds nothing to delete.
    ASSERT_TRUE(loop.run_until([&] { return client.pending_count() == 0; }, 3000));
    EXPECT_EQ(count_action(gw.requests(), "GetGenericPortMappingEntry"), 1);
    EXPECT_EQ(count_action(gw.requests(), "DeletePortMapping"), 0);
    // Accepted at the next try, on the next port.
    gw.answer("AddPortMapping",
              http_answer(200, "<s:Envelope><s:Body><u:AddPortMappingResponse/></s:Body></s:Envelope>"));
    // The 7000 ms limit leaves room for the 5 s remap wait before the second AddPortMapping is
    // sent.
    ASSERT_TRUE(loop.run_until([&] { return client.mapped_port() != 0; }, 7000));
    EXPECT_EQ(client.mapped_port(), 20002);
    std::vector<std::string> requests = gw.requests();
    EXPECT_EQ(count_action(requests, "AddPortMapping"), 2);
    // The last request recorded is the accepted AddPortMapping. Its body names the advanced port
    // 20002.
    EXPECT_NE(requests.back().find("<NewExternalPort>20002</NewExternalPort>"), std::string::npos);
  });
}

// A gateway that refuses every mapping: the first tries move along the ports
// 5 s apart, then the waits double up to the ceiling and stay there, so such
// a gateway costs one request every few minutes; the refusal is logged once.
// The waits are read from the armed timer and the timer is fired by hand.
TEST(upnp_client, a_gateway_refusing_every_mapping_is_asked_ever_less_often) {
  scripted_gateway gw;
  gw.answer("/rootDesc.xml", http_answer(200, igd_v2_description));
  gw.answer("AddPortMapping", http_answer(500, fault_713));
  gw.answer("GetGenericPortMappingEntry", http_answer(500, fault_713));
  take_log_capture();
  std::vector<int32_t> waits;
  std::vector<uint16_t> ports;
  run_on_loop([&](test_looper& loop) {
    upnpc client(&loop);
    client.map_port(20000, "UDP");
    client.on_igd_found(gw.url("/rootDesc.xml"));
    // Each round waits until the attempt-th AddPortMapping has been refused and the remap timer is
    // armed. It records the wait and the tried port, then fires the timer by hand, so the long
    // waits never elapse in real time.
    for (int attempt = 1; attempt <= 16; ++attempt) {
      ASSERT_TRUE(loop.run_until(
          [&] {
            return count_action(gw.requests(), "AddPortMapping") == attempt &&
                   client.has_timer(upnpc_timer_remap);
          },
          5000))
          << attempt;
      waits.push_back(client.remap_delay_ms());
      ports.push_back(client.trying_port());
      client.on_timer(upnpc_timer_remap);
    }
    ASSERT_TRUE(loop.run_until([&] { return client.pending_count() == 0; }, 5000));
    EXPECT_EQ(client.mapped_port(), 0);
  });
  ASSERT_EQ(waits.size(), 16u);
  // The first quick - 1 recorded waits are the fixed quick delay while the port advances by one
  // each time. From index quick on, the wait grows: the check at index quick is strict, and after
  // that each wait doubles the one before, capped at upnpc_remap_max_ms.
  int quick = upnpc_remap_quick_tries - 1;
  for (int i = 0; i < quick; ++i) {
    EXPECT_EQ(waits[i], upnpc_remap_ms) << i;
    EXPECT_EQ(ports[i], 20002 + i) << i;
  }
  for (size_t i = quick + 1; i < waits.size(); ++i) {
    EXPECT_EQ(waits[i], std::min(2 * waits[i - 1], upnpc_remap_max_ms)) << i;
  }
  EXPECT_GT(waits[quick], upnpc_remap_ms);
  // Sixteen rounds are enough for the doubling to reach the ceiling. The ceiling itself is held
  // between two and ten minutes.
  EXPECT_EQ(waits.back(), upnpc_remap_max_ms);
  EXPECT_GE(upnpc_remap_max_ms, 120000);
  EXPECT_LE(upnpc_remap_max_ms, 600000);
  // Sixteen refusals still produce exactly one warning line.
  int warned = 0;
  for (const std::string& line : take_log_capture()) {
    if (line.find("gateway refuses port mapping") != std::string::npos) ++warned;
  }
  EXPECT_EQ(warned, 1);
}

// A gateway that answers every index with the same entry is read up to the
// bound, then the client moves on.
TEST(upnp_client, endless_mapping_table_is_read_to_a_bound) {
  scripted_gateway gw;
  gw.answer("/rootDesc.xml", http_answer(200, igd_v2_description));
  // Every index gets the same valid entry, so the gateway never ends the table with a fault. Only
  // the client's own bound can stop the queries.
  gw.answer("GetGenericPortMappingEntry", http_answer(200, entry_reply("s", full_entry)));
  run_on_loop([&](test_looper& loop) {
    upnpc client(&loop);
    client.on_igd_found(gw.url("/rootDesc.xml"));
    ASSERT_TRUE(loop.run_until([&] { return client.is_ready(); }, 5000));
    // The 20 s limit allows for up to upnp_query_max sequential queries. The extra 100 ms
    // afterwards checks that no further query follows once the bound is reached.
    ASSERT_TRUE(loop.run_until([&] { return client.pending_count() == 0; }, 20000));
    loop.run_for(100);
    EXPECT_EQ(count_action(gw.requests(), "GetGenericPortMappingEntry"), upnp_query_max);
    EXPECT_EQ(client.pending_count(), 0);
  });
}

TEST(upnp_client, stop_drops_waiting_commands_without_a_report) {
  scripted_gateway gw;
  gw.answer("/rootDesc.xml", http_answer(200, igd_v2_description));
  gw.answer("AddPortMapping", "");
  gw.answer("GetGenericPortMappingEntry", "");
  run_on_loop([&](test_looper& loop) {
    upnpc client(&loop);
    client.map_port(20000, "UDP");
    client.on_igd_found(gw.url("/rootDesc.xml"));
    // Three requests are the description GET, the AddPortMapping and the mapping query. The last
    // two are held silent, so two commands remain pending.
    ASSERT_TRUE(loop.run_until([&] { return gw.requests().size() == 3; }, 5000));
    EXPECT_EQ(client.pending_count(), 2);
    // stop() empties the pending commands and disarms the remap timer. Over the next 100 ms, no
    // late result marks a port as mapped.
    client.stop();
    EXPECT_EQ(client.pending_count(), 0);
    EXPECT_FALSE(client.has_timer(upnpc_timer_remap));
    loop.run_for(100);
    EXPECT_EQ(client.mapped_port(), 0);
  });
}
