/*
 * Parses HTTP-style URLs from a buffer bounded by length, and percent-encodes text. parse_url
 * makes one pass to find "://" and looks the scheme up in a fixed table to get its default port.
 * It then rejects any blank or control byte and splits the authority at the first '/' or '?'.
 * Last, it reads an optional port and copies host and path, each terminated, into the caller's
 * buffers.
 */
#include "common/url.h"

#include <cstdint>
#include <cstring>

namespace {
constexpr int http_default_port = 80;
constexpr int https_default_port = 443;
constexpr int max_port = 65535;

struct scheme_port {
  const char* name;
  int port;
};
const scheme_port known_schemes[] = {
    {"http", http_default_port}, {"https", https_default_port}, {"httpca", http_default_port}};

// Position of "://" in [text, text + len), or -1.
int find_scheme_end(const char* text, int len) {
  // The i + 3 <= len bound keeps the three-byte compare inside the given length; a text shorter
  // than 3 bytes gives -1.
  for (int i = 0; i + 3 <= len; ++i) {
    if (text[i] == ':' && text[i + 1] == '/' && text[i + 2] == '/') return i;
  }
  return -1;
}
}  // namespace

bool parse_url(const char* url, int len, char* host, int host_size, int* port, char* path,
               int path_size) {
  if (url == nullptr || len < 0) return false;
  int default_port = http_default_port;
  const char* p = url;
  const char* end = url + len;
  int scheme_end = find_scheme_end(url, len);
  if (scheme_end >= 0) {
    bool known = false;
    for (const scheme_port& s : known_schemes) {
      if (static_cast<int>(strlen(s.name)) == scheme_end && memcmp(url, s.name, scheme_end) == 0) {
        default_port = s.port;
        known = true;
        break;
      }
    }
    if (!known) return false;
    p = url + scheme_end + 3;
  }
  // Host and path are copied into the request line and the Host header, so a
  // blank or a control byte (CR LF above all) is never let through.
  for (const char* c = p; c < end; ++c) {
    if (static_cast<unsigned char>(*c) <= ' ' || *c == '\x7f') return false;
  }

  // A colon only introduces a port inside the authority: one in the path or
  // the query ("?t=12:30") must not cut the host.
  const char* auth_end = p;
  while (auth_end < end && *auth_end != '/' && *auth_end != '?') ++auth_end;
  const char* host_end = static_cast<const char*>(memchr(p, ':', auth_end - p));
  int port_value = default_port;
  if (host_end != nullptr) {
    const char* q = host_end + 1;
    if (q == auth_end) return false;
    long value = 0;
    for (; q < auth_end; ++q) {
      if (*q < '0' || *q > '9') return false;
      value = value * 10 + (*q - '0');
      // Checking inside the loop stops a long run of digits before it can overflow: "h:99999"
      // fails at its fifth digit.
      if (value > max_port) return false;
    }
    // Port 0 is refused, and so are "h:0" and "h:000".
    if (value < 1) return false;
    port_value = static_cast<int>(value);
  } else {
    host_end = auth_end;
  }

  int host_len = static_cast<int>(host_end - p);
  if (host_len == 0) return false;
  if (host != nullptr) {
    // The size must also leave room for the terminator: a 4-byte host needs host_size of at least
    // 5.
    if (host_len >= host_size) return false;
    memcpy(host, p, host_len);
    host[host_len] = '\0';
  }
  if (port != nullptr) *port = port_value;

  if (path != nullptr) {
    int rest = static_cast<int>(end - auth_end);
    // For "h?x=1", rest is 4 and *auth_end is '?', so the path becomes "/?x=1"; for a bare "h",
    // rest is 0 and the path is "/".
    bool need_slash = rest == 0 || *auth_end != '/';
    int path_len = rest + (need_slash ? 1 : 0);
    if (path_len >= path_size) return false;
    char* out = path;
    if (need_slash) *out++ = '/';
    memcpy(out, auth_end, rest);
    out[rest] = '\0';
  }
  return true;
}

std::string url_encode(const std::string& text, const char* keep) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  // In the worst case each byte becomes three ("%XX").
  out.reserve(text.size() * 3);
  for (char c : text) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~';
    // The c != '\0' test is needed because strchr also finds the terminator, which would otherwise
    // keep a NUL byte.
    if (unreserved || (c != '\0' && strchr(keep, c) != nullptr)) {
      out += c;
    } else {
      // The cast to unsigned stops bytes from 0x80 up from indexing negatively: 0xE9 gives "%E9".
      uint8_t b = static_cast<uint8_t>(c);
      out += '%';
      out += digits[b >> 4];
      out += digits[b & 15];
    }
  }
  return out;
}
