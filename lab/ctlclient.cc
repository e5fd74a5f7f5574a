/*
 * Client side of the control HTTP interface. request() opens a new blocking TCP connection for
 * each call and sends a GET, or a form POST, to a target that may be signed. It reads the reply
 * head up to the blank line, parses the status and Content-Length, then streams the body to a sink
 * on 200 or 206, and into the reply otherwise. Other helpers build a link from a file's name, size
 * and SHA-1, pull numbers and peer counts out of JSON replies by text search, format progress
 * lines and run a loopback UDP echo for alive probes.
 */
#include "lab/ctlclient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/sha1.h"
#include "common/url.h"
#include "protocol/controlauth.h"
#include "protocol/tarvolink.h"

namespace {

const size_t link_read_size = 4 << 20;
// The limit is checked after each read, so pending can run up to one receive chunk past it before
// the reply is refused.
const size_t max_head_size = 16384;
const size_t recv_chunk_size = 65536;

std::string errno_text(const char* what) {
  return std::string(what) + ": " + strerror(errno);
}

bool send_all(int fd, const std::string& data, std::string* error) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = errno_text("send failed");
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads into `buf`; 0 at end of stream, -1 with a message on error.
ssize_t recv_some(int fd, char* buf, size_t len, std::string* error) {
  for (;;) {
    ssize_t n = ::recv(fd, buf, len, 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    *error = (errno == EAGAIN || errno == EWOULDBLOCK) ? std::string("timed out waiting for the reply")
                                                       : errno_text("receive failed");
    return -1;
  }
}

// Resolves IPv4 addresses only and tries them in order until one connects. The error message keeps
// the last socket or connect failure. Timeouts are set after the connect, so they bind only send
// and receive. A timeout_s of 0 or less leaves them blocking without limit.
int connect_to(const std::string& host, uint16_t port, int timeout_s, std::string* error) {
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) {
    *error = "cannot resolve " + host + ": " + gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  std::string last = "no address";
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) {
      last = errno_text("socket");
      continue;
    }
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    last = errno_text("connect");
    close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  if (fd < 0) {
    *error = "cannot connect to " + host + ":" + service + " (" + last + ")";
    return -1;
  }
  if (timeout_s > 0) {
    timeval tv;
    tv.tv_sec = timeout_s;
    tv.tv_usec = 0;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  return fd;
}

// Case-insensitive header lookup in a head whose lines end in "\r\n".
bool find_header(const std::string& head, const char* name, std::string* value) {
  size_t name_len = strlen(name);
  // The search starts after the first line break, so the status line never matches. A header
  // matches only when ':' follows the name directly. For example "content-length:  42" yields
  // "42", with leading blanks skipped and trailing ones kept.
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    size_t start = pos + 2;
    size_t line_end = head.find("\r\n", start);
    if (line_end == std::string::npos) line_end = head.size();
    if (line_end - start > name_len && head[start + name_len] == ':' &&
        strncasecmp(head.c_str() + start, name, name_len) == 0) {
      size_t v = start + name_len + 1;
      while (v < line_end && (head[v] == ' ' || head[v] == '\t')) ++v;
      *value = head.substr(v, line_end - v);
      return true;
    }
    pos = line_end;
  }
  return false;
}

bool parse_head(const std::string& head, ctl_reply* reply, std::string* error) {
  int status = 0;
  // For "HTTP/1.1 200 OK" this reads 200. %3d takes at most three digits, and any value outside
  // 100..999 is refused.
  if (sscanf(head.c_str(), "HTTP/%*d.%*d %3d", &status) != 1 || status < 100 || status > 999) {
    *error = "malformed reply: no status line";
    return false;
  }
  reply->status = status;
  std::string length;
  reply->has_length = find_header(head, "Content-Length", &length);
  if (reply->has_length) {
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(length.c_str(), &end, 10);
    // The value must be all digits up to its end: "12abc" fails on *end, and negative values fail
    // too.
    if (length.empty() || *end != '\0' || errno != 0 || v < 0) {
      *error = "malformed reply: bad Content-Length \"" + length + "\"";
      return false;
    }
    reply->content_length = v;
  }
  return true;
}

// Body bytes go to the sink for a successful reply, else into the reply.
bool deliver(const char* data, size_t len, ctl_reply* reply, ctl_body_sink* sink,
             std::string* error) {
  if (len == 0) return true;
  reply->body_bytes += static_cast<int64_t>(len);
  // Error replies keep their body in reply->body for the caller. body_bytes counts bytes on both
  // paths.
  bool ok_status = reply->status == 200 || reply->status == 206;
  if (sink != nullptr && ok_status) return sink->take(data, len, error);
  reply->body.append(data, len);
  return true;
}

}  // namespace

std::string ctl_sign(int64_t t) {
  return control_digest(t);
}

std::string ctl_url_encode(const std::string& text, const char* keep) {
  return url_encode(text, keep);
}

// Reads the file in 4 MiB blocks, hashing them and adding up the size, with interrupted reads
// retried. Empty files are refused.
bool ctl_make_link(const std::string& path, std::string* link, std::string* error) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    *error = errno_text(("cannot open " + path).c_str());
    return false;
  }
  std::vector<char> buffer(link_read_size);
  sha1 digest;
  int64_t size = 0;
  for (;;) {
    ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = errno_text(("cannot read " + path).c_str());
      close(fd);
      return false;
    }
    if (n == 0) break;
    digest.update(buffer.data(), static_cast<size_t>(n));
    size += n;
  }
  close(fd);
  if (size == 0) {
    *error = path + " is empty; a link needs a size above 0";
    return false;
  }
  // "/data/a.bin" gives the name "a.bin". A path without a slash is used whole.
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  *link = format_tarvo_link(name, size, digest.final());
  return true;
}

// Text search, not a JSON parser. The first quoted key followed by optional spaces and a colon
// wins, even inside a nested object. Occurrences without a colon, such as the key appearing as a
// value, are skipped. Quotes before the value are skipped, so {"size":"1024"} gives 1024.
bool ctl_json_number(const std::string& body, const std::string& key, int64_t* out) {
  std::string needle = "\"" + key + "\"";
  size_t pos = 0;
  while ((pos = body.find(needle, pos)) != std::string::npos) {
    size_t p = pos + needle.size();
    while (p < body.size() && body[p] == ' ') ++p;
    if (p >= body.size() || body[p] != ':') {
      pos += needle.size();
      continue;
    }
    ++p;
    while (p < body.size() && (body[p] == ' ' || body[p] == '"')) ++p;
    const char* start = body.c_str() + p;
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(start, &end, 10);
    // A non-numeric value after the first matching key ends the search with false; later matches
    // are not tried.
    if (end == start || errno != 0) return false;
    *out = v;
    return true;
  }
  return false;
}

// Needs the exact text "peers":[ with no spaces. It returns -1 when that text or its closing
// bracket is missing. For example [{..},{..}] counts 2 and [] counts 0.
int ctl_count_peers(const std::string& body) {
  size_t start = body.find("\"peers\":[");
  if (start == std::string::npos) return -1;
  start += strlen("\"peers\":[");
  // Entries are flat objects, so the array ends at the first "]".
  size_t stop = body.find(']', start);
  if (stop == std::string::npos) return -1;
  int n = 0;
  for (size_t i = start; i < stop; ++i) n += body[i] == '{';
  return n;
}

std::string ctl_progress_line(int64_t finished, int64_t size, int64_t bytes_per_second,
                              int sources) {
  int64_t permille = 0;
  if (size > 0) {
    // finished is clamped into 0..size first. For done 1,500 of size 4,000 this gives 0*1000 +
    // 1,500,000/4,000 = 375, printed as " 37.5%".
    int64_t done = finished < 0 ? 0 : (finished > size ? size : finished);
    // Split the product so that files near the int64 range cannot overflow.
    permille = done / size * 1000 + (done % size) * 1000 / size;
  }
  char speed[32];
  // One truncated decimal: 1,572,864 B/s gives 1 and 524,288*10/1,048,576 = 5, so "1.5 MiB/s".
  if (bytes_per_second >= 1048576) {
    snprintf(speed, sizeof speed, "%" PRId64 ".%" PRId64 " MiB/s", bytes_per_second / 1048576,
             bytes_per_second % 1048576 * 10 / 1048576);
  } else {
    snprintf(speed, sizeof speed, "%" PRId64 ".%" PRId64 " KiB/s", bytes_per_second / 1024,
             bytes_per_second % 1024 * 10 / 1024);
  }
  char eta[32];
  if (size > 0 && finished >= size) {
    snprintf(eta, sizeof eta, "0:00:00");
  } else if (bytes_per_second > 0 && size > finished) {
    // Seconds round up: 1,000 bytes left at 300 B/s gives (1000+299)/300 = 4, shown as "0:00:04".
    // A zero speed shows "--:--:--".
    int64_t left = (size - finished + bytes_per_second - 1) / bytes_per_second;
    snprintf(eta, sizeof eta, "%" PRId64 ":%02d:%02d", left / 3600, static_cast<int>(left / 60 % 60),
             static_cast<int>(left % 60));
  } else {
    snprintf(eta, sizeof eta, "--:--:--");
  }
  char src[16];
  if (sources < 0) {
    snprintf(src, sizeof src, "?");
  } else {
    snprintf(src, sizeof src, "%d", sources);
  }
  char line[256];
  snprintf(line, sizeof line, "%3" PRId64 ".%" PRId64 "%%  %s  ETA %s  sources %s  %" PRId64 "/%" PRId64
           " bytes",
           permille / 10, permille % 10, speed, eta, src, finished, size);
  return std::string(line);
}

// The target always carries "?", even with an empty query. With signing on, t is the local clock
// plus time_offset and k is its digest. The callback is added URL-encoded, so action "stat" with
// no query, no signing and callback "cb" gives "/stat?callback=cb".
std::string ctl_client::build_target(const std::string& action, const std::string& query) const {
  std::string target = "/" + action + "?" + query;
  if (sign) {
    int64_t t = static_cast<int64_t>(time(nullptr)) + time_offset;
    if (!query.empty()) target += "&";
    target += "t=" + std::to_string(t) + "&k=" + ctl_sign(t);
  }
  if (!callback.empty()) {
    if (target.back() != '?') target += "&";
    target += "callback=" + ctl_url_encode(callback);
  }
  return target;
}

bool ctl_client::request(const std::string& action, const std::string& query,
                         const std::string& form, ctl_reply* reply, std::string* error,
                         ctl_body_sink* sink) const {
  *reply = ctl_reply();
  int fd = connect_to(host, port, timeout_s, error);
  if (fd < 0) return false;

  std::string req = (form.empty() ? "GET " : "POST ") + build_target(action, query) + " HTTP/1.1\r\n";
  req += "Host: " + host + ":" + std::to_string(port) + "\r\n";
  req += "Connection: close\r\n";
  if (!range.empty()) req += "Range: bytes=" + range + "\r\n";
  if (!form.empty()) {
    req += "Content-Type: application/x-www-form-urlencoded\r\n";
    req += "Content-Length: " + std::to_string(form.size()) + "\r\n";
  }
  req += "\r\n";
  req += form;
  if (!send_all(fd, req, error)) {
    close(fd);
    return false;
  }

  std::vector<char> buf(recv_chunk_size);
  std::string pending;  // bytes before the end of the head is found
  bool head_done = false;
  bool ok = true;
  for (;;) {
    // The loop stops once the declared body has arrived, without waiting for the server to close.
    if (head_done && reply->has_length && reply->body_bytes >= reply->content_length) break;
    size_t want = buf.size();
    // The read size is capped so that no byte past the declared body is ever taken off the socket.
    if (head_done && reply->has_length) {
      int64_t left = reply->content_length - reply->body_bytes;
      if (left < static_cast<int64_t>(want)) want = static_cast<size_t>(left);
    }
    ssize_t n = recv_some(fd, buf.data(), want, error);
    if (n < 0) {
      ok = false;
      break;
    }
    // End of stream with no Content-Length is the normal end of the body. It is an error only
    // before the head ends or short of a declared length.
    if (n == 0) {
      if (!head_done) {
        *error = pending.empty() ? "connection closed without a reply"
                                 : "connection closed inside the reply head";
        ok = false;
      } else if (reply->has_length && reply->body_bytes < reply->content_length) {
        *error = "connection closed after " + std::to_string(reply->body_bytes) + " of " +
                 std::to_string(reply->content_length) + " body bytes";
        ok = false;
      }
      break;
    }
    if (head_done) {
      if (!deliver(buf.data(), static_cast<size_t>(n), reply, sink, error)) {
        ok = false;
        break;
      }
      continue;
    }
    pending.append(buf.data(), static_cast<size_t>(n));
    size_t end = pending.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (pending.size() > max_head_size) {
        *error = "malformed reply: head too long";
        ok = false;
        break;
      }
      continue;
    }
    head_done = true;
    // The stored head keeps the last header's "\r\n" but not the blank line, which is the shape
    // find_header() expects.
    reply->head = pending.substr(0, end + 2);
    if (!parse_head(reply->head, reply, error)) {
      ok = false;
      break;
    }
    size_t body_start = end + 4;
    size_t extra = pending.size() - body_start;
    // Bytes that came in with the head beyond Content-Length are dropped.
    if (reply->has_length && static_cast<int64_t>(extra) > reply->content_length) {
      extra = static_cast<size_t>(reply->content_length);
    }
    if (!deliver(pending.data() + body_start, extra, reply, sink, error)) {
      ok = false;
      break;
    }
    pending.clear();
  }
  close(fd);
  return ok;
}

int ctl_bind_alive(uint16_t first, uint16_t last, uint16_t* port_out) {
  *port_out = 0;
  // Tries each port from first to last inclusive on the loopback address. The 32-bit counter lets
  // last be 65535 without wrapping. It returns the bound descriptor with its port, or -1 with port
  // 0 when socket() fails or no port binds.
  for (uint32_t p = first; p <= last; ++p) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(p));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      *port_out = static_cast<uint16_t>(p);
      return fd;
    }
    close(fd);
  }
  return -1;
}

// Blocks forever, sending each datagram of exactly ctl_alive_probe_size bytes back to its sender
// and ignoring all others. It returns on the first receive error other than EINTR, and send errors
// are ignored.
void ctl_run_alive_echo(int fd) {
  char buf[2048];
  for (;;) {
    sockaddr_in from;
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (n != ctl_alive_probe_size) continue;
    sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), from_len);
  }
}
