// The front-end's side of the agent's control API, as used by the
// daderarav-ctl command line tool: request signing, link making, a blocking
// HTTP/1.1 exchange over one connection per request, and the little JSON
// reading the tool needs. Plain POSIX sockets on the calling thread; nothing
// here touches an event loop, so it must never be linked into the agent's
// own code paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/controlauth.h"

const int ctl_default_timeout_s = 30;
const uint16_t ctl_alive_first_port = 30210;
const uint16_t ctl_alive_last_port = 30219;
const int ctl_alive_probe_size = 22;

// The request digest for time `t` (seconds on the front-end's clock): 32
// lower-case hex characters of MD5 over "&~%", the decimal text of t and the
// 8 bytes of t little endian.
std::string ctl_sign(int64_t t);

// Percent-encodes everything but letters, digits, "-_.~" and the characters
// in `keep`. The agent does not turn "+" into a blank, so blanks become %20.
std::string ctl_url_encode(const std::string& text, const char* keep = "");

// Hashes the file at `path` in large reads and formats its link with the
// path's last component as the name. False with a message in `error` when
// the file cannot be read or is empty (the agent refuses a size of 0).
bool ctl_make_link(const std::string& path, std::string* link, std::string* error);

// Minimal JSON reading: the first number after "key": (blanks and an
// opening quote allowed, so "up":"12" reads as 12). False if absent.
bool ctl_json_number(const std::string& body, const std::string& key, int64_t* out);
// Entries of the "peers" array of a "peer" reply; -1 without such an array.
int ctl_count_peers(const std::string& body);

// One progress line: percent with one decimal, speed, time left and sources
// (sources < 0 prints "?").
std::string ctl_progress_line(int64_t finished, int64_t size, int64_t bytes_per_second,
                              int sources);

// Body bytes of a successful (200 or 206) reply go here instead of into the
// reply, as they arrive.
class ctl_body_sink {
 public:
  virtual ~ctl_body_sink() = default;
  virtual bool take(const char* data, size_t len, std::string* error) = 0;
};

struct ctl_reply {
  int status = 0;
  bool has_length = false;  // the reply carried Content-Length
  int64_t content_length = 0;
  int64_t body_bytes = 0;  // received, whether kept or handed to a sink
  std::string head;
  std::string body;  // empty when a sink took it
};

class ctl_client {
 public:
  std::string host = "127.0.0.1";
  uint16_t port = control_default_port;
  std::string callback;     // JSONP name, sent when not empty
  int64_t time_offset = 0;  // added to the clock when signing
  bool sign = true;         // false: send neither t nor k
  int timeout_s = ctl_default_timeout_s;  // receive timeout, 0 = wait forever
  std::string range;        // "A-B" or "A-" for a Range header, empty for none

  // "/<action>?<query>&t=..&k=..&callback=..". The caller's query comes
  // first, so a test can override t or k: the agent reads the first match.
  std::string build_target(const std::string& action, const std::string& query) const;

  // One exchange on a fresh connection (the agent closes it after the reply
  // since no keep-alive is asked). `form` non-empty makes it a POST with a
  // form body. False with a message on connection failure, a malformed head
  // or a body cut short.
  bool request(const std::string& action, const std::string& query, const std::string& form,
               ctl_reply* reply, std::string* error, ctl_body_sink* sink = nullptr) const;
};

// Binds a UDP socket on 127.0.0.1 at the first free port of [first, last];
// the descriptor, or -1 with *port_out 0.
int ctl_bind_alive(uint16_t first, uint16_t last, uint16_t* port_out);
// Echoes every 22-byte datagram on `fd` back to its sender; other sizes are
// dropped. Returns only on a socket error.
void ctl_run_alive_echo(int fd);
