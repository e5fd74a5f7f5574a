/*
 * Serves whole files or byte ranges over HTTP, looked up by the hex SHA-1 of their content.
 * Loading reads each file once, hashing it and keeping the units sampled at every page_step; once
 * the id is known they are encrypted with the content key and folded, together with the id and the
 * block index, into one MD5 digest per block. Each connection gathers request heads in a fixed
 * buffer and checks the id, the t/k access key and the range. It then answers with a body that,
 * for every block the range touches, holds that block's digest followed by its bytes, with the
 * sampled units encrypted, and writes one block per write completion. The server owns the files
 * and the list of connections, sweeps idle connections on a timer, and holds the one-shot fault
 * state that all connections share.
 */
#include "lab/vrmsource.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/logger.h"
#include "common/md5.h"
#include "common/platform.h"
#include "common/sha1.h"

namespace {

// The sampling loop below relies on every read starting at a multiple of page_step, so this must
// stay a multiple of it.
const int hash_read_size = 1 << 20;
const char token_prefix[] = "#^*";
// The length of an MD5 digest written as hex, which is what source_access_key returns.
const int access_key_length = 32;
const char head_end[] = "\r\n\r\n";
const int head_end_len = 4;
const char crlf[] = "\r\n";
const char range_unit[] = "bytes=";
// 18 nines is 999,999,999,999,999,999, below the int64 maximum of 9,223,372,036,854,775,807, so
// parse_decimal needs no overflow check.
const int max_decimal_digits = 18;  // always fits in int64_t

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// -1 for any character that is not a hex digit; callers test for that before using the value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads exactly len bytes at offset, retrying short reads; false on an error
// or when the file ends first.
bool read_at(int fd, uint8_t* out, size_t len, int64_t offset) {
  while (len > 0) {
    // pread leaves the descriptor's file offset alone, so connections that read the same file
    // through one shared descriptor do not disturb each other.
    ssize_t n = pread(fd, out, len, offset);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 means the file ended before len bytes arrived; it is reported as a failure,
    // like an error.
    if (n <= 0) return false;
    out += n;
    len -= size_t(n);
    offset += n;
  }
  return true;
}

void encrypt_unit(uint8_t* unit, const aes_key* key) {
  // The cipher does not promise that input and output may overlap.
  uint8_t plain[scramble_unit_size];
  memcpy(plain, unit, sizeof plain);
  aes_encrypt_block(plain, unit, key, 128);
}

// Decimal digits only, no sign; false when empty, not digits or too long.
bool parse_decimal(const std::string& text, int64_t* out) {
  // "0012" is accepted as 12; "+5", "-5" and "1 " are refused.
  if (text.empty() || text.size() > size_t(max_decimal_digits)) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// A signed 64-bit decimal as the agent prints it: optional "-", digits, in range.
bool is_int64_text(const std::string& text) {
  // 20 characters is the longest valid text, "-9223372036854775808". "-" alone is refused by the
  // next check. A 19-digit value such as "9999999999999999999" passes the digit loop, but strtoll
  // sets ERANGE for it, so it is refused.
  if (text.empty() || text.size() > 20) return false;
  size_t digits = text[0] == '-' ? 1 : 0;
  if (digits == text.size()) return false;
  for (size_t i = digits; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  errno = 0;
  char* stop = nullptr;
  strtoll(text.c_str(), &stop, 10);
  return errno == 0 && stop != nullptr && *stop == '\0';
}

// Request text for a log line: bounded, and without bytes that could forge
// or garble lines.
std::string loggable(const std::string& s) {
  // Text is cut to 80 bytes, and control characters and DEL become '?'.
  const size_t max_logged = 80;
  std::string out = s.substr(0, max_logged);
  for (char& c : out) {
    if (c < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

std::string trim(const std::string& s) {
  // Only spaces and tabs are trimmed; a value made only of them becomes empty.
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// The value of query parameter `name` in the target, percent-decoded ("+"
// stays "+"); false when absent.
bool query_value(const std::string& target, const char* name, std::string* out) {
  // Parameters are split at '&', and the first whose text before '=' equals name exactly wins. For
  // "/x?id=ab&t=5", name "t" skips "id=ab" and yields "5". "t=" yields an empty value; a bare "t"
  // or "tt=1" does not match. "%41" becomes 'A', while "%4" or "%zz" are kept as written.
  size_t q = target.find('?');
  if (q == std::string::npos) return false;
  size_t name_len = strlen(name);
  size_t p = q + 1;
  while (p <= target.size()) {
    size_t amp = target.find('&', p);
    if (amp == std::string::npos) amp = target.size();
    if (amp - p > name_len && target.compare(p, name_len, name) == 0 &&
        target[p + name_len] == '=') {
      out->clear();
      for (size_t i = p + name_len + 1; i < amp; ++i) {
        if (target[i] == '%' && i + 2 < amp && hex_value(target[i + 1]) >= 0 &&
            hex_value(target[i + 2]) >= 0) {
          out->push_back(char(hex_value(target[i + 1]) * 16 + hex_value(target[i + 2])));
          i += 2;
        } else {
          out->push_back(target[i]);
        }
      }
      return true;
    }
    p = amp + 1;
  }
  return false;
}

// The value of header `name` (case-insensitive) in a request head whose
// lines end in CRLF; false when absent.
bool header_value(const std::string& head, const char* name, std::string* out) {
  size_t name_len = strlen(name);
  size_t p = head.find(crlf);
  while (p != std::string::npos) {
    // The search starts after the first CRLF, so the request line itself is never taken for a
    // header.
    p += 2;
    size_t e = head.find(crlf, p);
    // An empty line marks the end of the head, so no header is read past it; the first matching
    // header wins, and "Range :" with a space before the colon does not match.
    if (e == std::string::npos || e == p) return false;
    if (e - p > name_len && strncasecmp(head.c_str() + p, name, name_len) == 0 &&
        head[p + name_len] == ':') {
      *out = trim(head.substr(p + name_len + 1, e - p - name_len - 1));
      return true;
    }
    p = e;
  }
  return false;
}

// Whether a comma-separated header value holds `token` (case-insensitive).
bool has_token(const std::string& value, const char* token) {
  // "keep-alive, Upgrade" holds "Keep-Alive"; an empty value holds no token, because the empty
  // piece never equals a token.
  size_t p = 0;
  while (p <= value.size()) {
    size_t c = value.find(',', p);
    if (c == std::string::npos) c = value.size();
    if (strcasecmp(trim(value.substr(p, c - p)).c_str(), token) == 0) return true;
    p = c + 1;
  }
  return false;
}

// "bytes=A-B", "bytes=A-" or "bytes=-N" against a file of `size` bytes.
// Returns 0 with the inclusive range, 400 when malformed, 416 when not
// wholly inside the file. Several ranges at once are not served (400).
int parse_range(const std::string& value, int64_t size, int64_t* first, int64_t* last) {
  // With size 1000: "bytes=-300" gives 700..999, "bytes=-5000" gives 0..999, "bytes=900-" gives
  // 900..999, "bytes=1000-" and "bytes=0-1000" give 416, and "bytes=5-2" gives 400.
  if (strncasecmp(value.c_str(), range_unit, sizeof range_unit - 1) != 0) return 400;
  std::string ranges = trim(value.substr(sizeof range_unit - 1));
  size_t dash = ranges.find('-');
  if (dash == std::string::npos || ranges.find(',') != std::string::npos) return 400;
  std::string a = trim(ranges.substr(0, dash)), b = trim(ranges.substr(dash + 1));
  int64_t x = 0, y = 0;
  if (a.empty()) {
    // The last y bytes.
    if (!parse_decimal(b, &y)) return 400;
    // "bytes=-0" asks for no bytes at all, which cannot be served, so it is 416 and not 400.
    if (y == 0) return 416;
    *first = y >= size ? 0 : size - y;
    *last = size - 1;
    return 0;
  }
  if (!parse_decimal(a, &x)) return 400;
  if (b.empty()) {
    if (x >= size) return 416;
    y = size - 1;
  } else if (!parse_decimal(b, &y)) {
    return 400;
  }
  if (y < x) return 400;
  if (y >= size) return 416;
  *first = x;
  *last = y;
  return 0;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 416:
      return "Range Not Satisfiable";
    default:
      return "Error";
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Files

vrm_source_file::~vrm_source_file() {
  // Only a descriptor that load_source_file stored, a non-negative one, is closed; the file owns
  // it for its whole life.
  if (fd >= 0) ::close(fd);
}

bool load_source_file(const std::string& path, vrm_source_file* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    LOG_ERROR << "open failed:" << path << " " << strerror(errno) << end;
    return false;
  }
  out->path = path;
  out->fd = fd;  // closed by the file object from here on
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    LOG_ERROR << "not a regular file:" << path << end;
    return false;
  }
  // Empty files are refused; the block count below, (size - 1) / block_size + 1, assumes at least
  // one byte.
  if (st.st_size <= 0) {
    LOG_ERROR << "empty file:" << path << end;
    return false;
  }
  out->size = st.st_size;

  // The digests need the id, and the id needs the whole file; so the one
  // pass that hashes also keeps the sampled units (1/256 of the file), which
  // are scrambled and digested once the id is known.
  const int64_t units =
      out->size < scramble_unit_size ? 0 : (out->size - scramble_unit_size) / page_step + 1;
  // Counts every offset that is a multiple of page_step and has a whole unit after it. A file of
  // 2*page_step + scramble_unit_size bytes has units at 0, page_step and 2*page_step, so 3; a file
  // shorter than one unit has none.
  std::vector<uint8_t> unit_bytes(size_t(units) * scramble_unit_size);
  std::vector<uint8_t> buf(hash_read_size);
  sha1 hasher;
  // Whole-file reads in 1 MiB pieces; the last piece is shorter when the size is not a multiple of
  // that.
  for (int64_t offset = 0; offset < out->size; offset += hash_read_size) {
    size_t want = size_t(std::min<int64_t>(hash_read_size, out->size - offset));
    if (!read_at(fd, buf.data(), want, offset)) {
      LOG_ERROR << "read failed:" << path << " at " << offset << end;
      return false;
    }
    hasher.update(buf.data(), want);
    // Reads start at multiples of page_step, so no unit crosses two reads.
    for (int64_t f = offset; f < offset + int64_t(want) && f + scramble_unit_size <= out->size;
         f += page_step) {
      memcpy(&unit_bytes[size_t(f / page_step) * scramble_unit_size], &buf[size_t(f - offset)],
             scramble_unit_size);
    }
  }
  std::string id = hasher.final();
  // The hex digest becomes the id text, ending in a terminator, and the content key is made from
  // that text.
  memcpy(out->id_text, id.c_str(), id_text_length);
  out->id_text[id_text_length] = '\0';
  make_content_key(out->id_text, &out->key);
  // The sampled units can be encrypted only now, because the key depends on the id that the whole
  // pass just produced.
  for (int64_t u = 0; u < units; ++u)
    encrypt_unit(&unit_bytes[size_t(u) * scramble_unit_size], &out->key);

  // Rounds up: a file of block_size bytes has 1 block, and one of block_size + 1 bytes has 2.
  const int64_t blocks = (out->size - 1) / block_size + 1;
  const int64_t units_per_block = block_size / page_step;
  out->digests.resize(size_t(blocks));
  for (int64_t i = 0; i < blocks; ++i) {
    md5_ctx ctx;
    md5_init(&ctx);
    md5_update(&ctx, out->id_text, id_text_length);
    uint8_t index_bytes[4];
    // The block index goes in as 4 bytes, low byte first, between the id text and the block's
    // encrypted units.
    for (int b = 0; b < 4; ++b) index_bytes[b] = uint8_t(uint32_t(i) >> (8 * b));
    md5_update(&ctx, index_bytes, sizeof index_bytes);
    // The last block may hold fewer units, or none, so the range is clipped to the total.
    for (int64_t u = i * units_per_block; u < std::min(units, (i + 1) * units_per_block); ++u) {
      md5_update(&ctx, &unit_bytes[size_t(u) * scramble_unit_size], scramble_unit_size);
    }
    md5_final(&ctx, out->digests[size_t(i)].data());
  }
  return true;
}

// The key is the hex MD5 of the MD5 of token_prefix followed by t, followed by the id text.
// deal_request compares it with the request's k, ignoring case.
std::string source_access_key(const std::string& t, const char* id_text) {
  std::string token = std::string(token_prefix) + t;
  uint8_t d[md5_digest_size];
  md5_digest(token.data(), token.size(), d);
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, d, sizeof d);
  md5_update(&ctx, id_text, id_text_length);
  char hex[md5_hex_size];
  md5_hex(&ctx, hex);
  return hex;
}

// ---------------------------------------------------------------------------
// Connection

vrm_source_conn::vrm_source_conn(vrm_source* owner_server)
    : tcp_evsocket(owner_server), server(owner_server) {
  // Lets the server's intrusive list hand back the connection from a list node.
  link.item = this;
}

vrm_source_conn::~vrm_source_conn() {
  tcp_evsocket::close();
}

bool vrm_source_conn::begin() {
  last_active = now_ms();
  // reading records whether libuv is delivering data; pump restarts reads only when this is false.
  reading = read_start() == 0;
  return reading;
}

void vrm_source_conn::on_alloc(size_t /*suggested*/, uv_buf_t& out) {
  // Offers only the unused tail of the request buffer. When a response is running, reads stop once
  // the buffer is full, so a zero-length buffer is never offered.
  out = uv_buf_init(in + in_len, unsigned(request_buffer_size - in_len));
}

void vrm_source_conn::on_read(const uv_buf_t& /*buf*/, int nread) {
  last_active = now_ms();
  // After end-of-file, the response in progress still finishes; pump then closes the connection
  // once no complete head is left.
  if (nread == UV_EOF) {
    peer_eof = true;
    reading = false;
    // A response in progress still goes out; a withheld one never will.
    if (phase == phase_stalled) {
      abort();
      return;
    }
    if (phase == phase_idle) pump();
    return;
  }
  // Other read errors and empty reads change nothing here; the connection stays until a close or
  // the idle sweep ends it.
  if (nread <= 0) return;
  in_len += nread;
  if (phase == phase_idle) {
    pump();
    return;
  }
  // Requests sent ahead wait in the buffer; a full buffer waits for the
  // response to end rather than lend libuv no room.
  if (in_len == request_buffer_size) {
    read_stop();
    reading = false;
  }
}

void vrm_source_conn::on_write(int /*tag*/) {
  last_active = now_ms();
  // Each finished write sends the next piece, so at most one write is ever in flight for a
  // connection.
  if (phase != phase_sending) return;
  send_next();
}

void vrm_source_conn::on_close() {
  abort();
}

// Deletes this connection through the server. Every caller must return at once without touching
// members, which is why it returns false and is used as "return abort();".
bool vrm_source_conn::abort() {
  server->conn_done(this);
  return false;
}

bool vrm_source_conn::pump() {
  // Handles requests sent ahead one after another while idle; the loop ends once a response needs
  // more writes, and finish_response comes back here.
  while (phase == phase_idle) {
    const char* blank =
        static_cast<const char*>(memmem(in, size_t(in_len), head_end, head_end_len));
    if (blank == nullptr) {
      if (peer_eof) return abort();
      // A full buffer with no blank line cannot hold a complete head; it is answered with 400 and
      // the connection closes after that reply.
      if (in_len == request_buffer_size) {
        LOG_WARN << "request head too long" << end;
        in_len = 0;
        return answer_error(400, false);
      }
      if (!reading) reading = read_start() == 0;
      return true;
    }
    // n includes the blank line. The request is copied out and the rest of the buffer moved to its
    // start before deal_request runs, since its response may lead to re-entering pump.
    int n = int(blank - in) + head_end_len;
    std::string request(in, size_t(n));
    memmove(in, in + n, size_t(in_len - n));
    in_len -= n;
    // false means the connection is already deleted, so nothing more may be done with it.
    if (!deal_request(request.data(), n)) return false;
  }
  return true;
}

bool vrm_source_conn::deal_request(const char* text, int len) {
  std::string req(text, size_t(len));
  size_t line_end = req.find(crlf);
  std::string line = req.substr(0, line_end);
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  // Needs a method, a target and a version that begins with "HTTP/1."; a line with a single space
  // fails here.
  if (sp1 == std::string::npos || sp2 == sp1 || line.compare(sp2 + 1, 7, "HTTP/1.") != 0) {
    LOG_WARN << "bad request line" << end;
    return answer_error(400, false);
  }
  std::string method = line.substr(0, sp1);
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // Anything other than exactly "HTTP/1.0" is handled as 1.1, so "HTTP/1.2" keeps the connection
  // by default.
  bool http11 = line.compare(sp2 + 1, std::string::npos, "HTTP/1.0") != 0;
  std::string connection;
  bool has_connection = header_value(req, "Connection", &connection);
  // HTTP/1.0 keeps a connection only when asked; HTTP/1.1 unless told not to.
  bool keep = http11 ? !(has_connection && has_token(connection, "close"))
                     : has_connection && has_token(connection, "Keep-Alive");
  if (method != "GET") {
    LOG_WARN << "method not allowed:" << loggable(method) << end;
    return answer_error(405, false);
  }

  std::string id, t, k;
  // A missing id leaves an empty string, which find_file refuses, so that case is also answered
  // with 404.
  query_value(target, "id", &id);
  const vrm_source_file* f = server->find_file(id.c_str(), id.size());
  if (f == nullptr) {
    LOG_INFO << "unknown id:" << loggable(id) << end;
    return answer_error(404, keep);
  }
  // t must be a signed 64-bit decimal and k exactly 32 characters, equal to source_access_key(t,
  // id) when case is ignored.
  if (!query_value(target, "t", &t) || !query_value(target, "k", &k) || !is_int64_text(t) ||
      k.size() != size_t(access_key_length) ||
      strcasecmp(k.c_str(), source_access_key(t, f->id_text).c_str()) != 0) {
    LOG_INFO << "bad key:" << f->id_text << " t=" << loggable(t) << " k=" << loggable(k) << end;
    return answer_error(403, keep);
  }

  // With no Range header, the whole file is served.
  int64_t first = 0, last = f->size - 1;
  std::string range;
  if (header_value(req, "Range", &range)) {
    int rc = parse_range(range, f->size, &first, &last);
    if (rc != 0) {
      LOG_INFO << "bad range:" << loggable(range) << " size " << f->size << end;
      if (rc == 416) {
        return answer_error(416, keep);
      }
      return answer_error(400, keep);
    }
  }

  const vrm_source_options& opt = server->settings();
  plain = opt.fault_status == 200;
  int64_t data_len = last - first + 1;
  // Counts the blocks the range touches. first = block_size - 1 and last = block_size touch blocks
  // 0 and 1, so the body is 2 data bytes plus 2 digests.
  int64_t touched = last / block_size - first / block_size + 1;
  int64_t body_len = plain ? data_len : data_len + touched * block_digest_size;
  std::string extra = "Content-Type: application/octet-stream\r\n";
  if (!plain) {
    char cr[96];
    snprintf(cr, sizeof cr, "Content-Range: bytes %lld-%lld/%lld\r\n",
             static_cast<long long>(first), static_cast<long long>(last),
             static_cast<long long>(f->size));
    extra += cr;
  }
  LOG_DEBUG << "serve:" << f->id_text << " " << first << "-" << last << end;
  // Counted before the never_answer check, so requests that are never answered still show in the
  // stop log's total.
  server->count_data_request();
  if (opt.never_answer) {
    // The request is taken and the socket stays open; no byte ever follows.
    phase = phase_stalled;
    return true;
  }
  // start_response clears file, pos, range_end and cut_at, so they must be set after it.
  start_response(plain ? 200 : 206, keep, extra, body_len);
  file = f;
  pos = first;
  range_end = last + 1;
  // The cut is taken per data request. With a body of 1001 bytes, cut_at is 500; send_next then
  // stalls or closes there, depending on stall_mid_body.
  if (server->take_close_mid_body() || opt.stall_mid_body) cut_at = body_len / 2;
  // One block-sized buffer per connection, allocated on the first data request and reused for
  // every later one.
  if (block == nullptr) block.reset(new uint8_t[block_size]);
  return send_next();
}

void vrm_source_conn::start_response(int status, bool keep, const std::string& extra_headers,
                                     int64_t body_len) {
  // Every response carries Content-Length and a Connection header that matches keep_alive, which
  // finish_response acts on.
  keep_alive = keep;
  char line[64];
  snprintf(line, sizeof line, "HTTP/1.1 %d %s\r\n", status, reason_phrase(status));
  head = line;
  head += "Server: vrm-source\r\n";
  head += extra_headers;
  char length[48];
  snprintf(length, sizeof length, "Content-Length: %lld\r\n", static_cast<long long>(body_len));
  head += length;
  head += keep ? "Connection: Keep-Alive\r\n" : "Connection: close\r\n";
  head += crlf;
  head_sent = false;
  file = nullptr;
  pos = range_end = 0;
  body_sent = 0;
  cut_at = -1;
  phase = phase_sending;
}

bool vrm_source_conn::answer_error(int status, bool keep) {
  // file stays null, so send_next writes only the head, and the next write completion finishes the
  // response.
  start_response(status, keep, std::string(), 0);
  return send_next();
}

bool vrm_source_conn::send_next() {
  // At most three pieces per write: the head on the first write, then one block's digest and its
  // data.
  uv_buf_t bufs[3];
  int n = 0;
  bool first_write = !head_sent;
  if (first_write) bufs[n++] = uv_buf_init(&head[0], unsigned(head.size()));
  const vrm_source_options& opt = server->settings();
  // With stall_after_head, a data response sends only its head and then stalls, before any digest
  // or byte.
  bool withhold = file != nullptr && opt.stall_after_head;
  int64_t body_piece = 0;
  int64_t file_piece = 0;
  // A call that finds the range done or the cut reached adds no block, so n stays 0 if the head
  // has already gone out.
  if (file != nullptr && !withhold && pos < range_end && (cut_at < 0 || body_sent < cut_at)) {
    uint32_t index = uint32_t(pos / block_size);
    int64_t start = int64_t(index) * block_size;
    int32_t blen = block_length(file->size, index);
    int32_t lo = int32_t(pos - start);
    // The piece ends at the end of the range or of the block, whichever comes first; the last
    // block may be short.
    int32_t hi = int32_t(std::min<int64_t>(range_end - start, blen));
    if (!fill_block(index, lo, hi)) return abort();
    damage_block(lo, hi);
    // The bytes still allowed before the cut. The digest counts against it too, so a cut can fall
    // inside a digest.
    int64_t budget = cut_at < 0 ? INT64_MAX : cut_at - body_sent;
    if (!plain) {
      int64_t d = std::min<int64_t>(block_digest_size, budget);
      const uint8_t* digest = file->digests[index].data();
      if (opt.bad_digest) {
        memcpy(wrong_digest, digest, sizeof wrong_digest);
        wrong_digest[0] ^= 0xff;
        digest = wrong_digest;
      }
      // libuv takes a non-const pointer, but it only reads from buffers it writes out.
      bufs[n++] = uv_buf_init(reinterpret_cast<char*>(const_cast<uint8_t*>(digest)), unsigned(d));
      budget -= d;
      body_piece += d;
    }
    // Zero or less when the digest used up the budget. file_piece is clamped, so the file byte
    // count never goes down.
    int64_t data = std::min<int64_t>(hi - lo, budget);
    if (data > 0)
      bufs[n++] = uv_buf_init(reinterpret_cast<char*>(block.get()) + lo, unsigned(data));
    body_piece += data;
    file_piece = std::max<int64_t>(data, 0);
    // pos moves past the whole part even when the cut shortened it; those bytes are never sent,
    // because body_sent has then reached cut_at.
    pos = start + hi;
  }
  // Nothing left to write: either the cut was reached, so stall or close, or the range is
  // complete.
  if (n == 0) {
    if (cut_at >= 0 && body_sent >= cut_at) {
      if (opt.stall_mid_body) {
        LOG_INFO << "stalling mid-body after " << body_sent << end;
        phase = phase_stalled;
        return true;
      }
      LOG_INFO << "closing mid-body after " << body_sent << end;
      return abort();
    }
    return finish_response();
  }
  // The pieces point into head, block, wrong_digest and the file's digests, which are changed only
  // after on_write reports this write done.
  if (!write(bufs, n, 0)) {
    LOG_WARN << "write refused" << end;
    return abort();
  }
  head_sent = true;
  body_sent += body_piece;
  server->count_file_bytes(file_piece);
  // on_write does nothing outside phase_sending, so after the stall no more bytes follow the head.
  if (withhold) phase = phase_stalled;
  return true;
}

// Reads only the part [lo, hi), widened to whole units where the part starts or ends inside a
// sampled unit, so each such unit can be encrypted whole; bytes outside the part are read only for
// that reason and are never sent.
bool vrm_source_conn::fill_block(uint32_t index, int32_t lo, int32_t hi) {
  int32_t blen = block_length(file->size, index);
  int32_t from = lo, to = hi;
  if (!plain) {
    // A unit cut by the range's ends is still scrambled whole, so its
    // neighbouring bytes are read too.
    int32_t first_unit = lo - lo % page_step;
    // With lo = page_step + 1, lo falls inside the unit at page_step, so the read starts there; a
    // unit that the block end cuts short is not sampled and needs no widening.
    if (lo - first_unit < scramble_unit_size && first_unit + scramble_unit_size <= blen)
      from = first_unit;
    // last_unit is the page start of the part's last byte; if hi falls inside that unit, the read
    // is extended to the unit's end.
    int32_t last_unit = (hi - 1) - (hi - 1) % page_step;
    if (hi < last_unit + scramble_unit_size && last_unit + scramble_unit_size <= blen) {
      to = last_unit + scramble_unit_size;
    }
  }
  int64_t start = int64_t(index) * block_size;
  if (!read_at(file->fd, block.get() + from, size_t(to - from), start + from)) {
    LOG_ERROR << "read failed:" << file->path << " block " << index << " " << strerror(errno)
              << end;
    return false;
  }
  if (!plain) {
    // Starts at the first page start at or after from, and encrypts each unit that lies wholly
    // inside both the bytes read and the block.
    for (int32_t o = (from + page_step - 1) / page_step * page_step;
         o + scramble_unit_size <= to && o + scramble_unit_size <= blen; o += page_step) {
      encrypt_unit(block.get() + o, &file->key);
    }
  }
  // At most one corruption for the whole server, on the first piece of the chosen block that any
  // connection serves.
  if (server->take_corruption(index)) {
    // A byte of a sampled unit when the range holds one, so that the block
    // digest catches it.
    int32_t at = lo;
    // Finds the first unit that overlaps [lo, hi) and flips its first byte inside the part; with
    // no such unit, the byte at lo is flipped.
    for (int32_t o = lo - lo % page_step; o < hi && o + scramble_unit_size <= blen;
         o += page_step) {
      if (o + scramble_unit_size > lo) {
        at = std::max(o, lo);
        break;
      }
    }
    block[size_t(at)] ^= 0xff;
    LOG_WARN << "corrupting block " << index << " at " << at << end;
  }
  return true;
}

// The faults that send wrong block bytes, applied to the part [lo, hi) of the
// block about to go out.
void vrm_source_conn::damage_block(int32_t lo, int32_t hi) {
  const vrm_source_options& opt = server->settings();
  // Bytes move one place earlier and the last byte stays as it was: a part "abcd" goes out as
  // "bcdd".
  if (opt.shift_data && hi - lo > 1) memmove(block.get() + lo, block.get() + lo + 1, size_t(hi - lo - 1));
  if (opt.flip_unsampled) {
    // The first byte of the part that no scrambled unit covers.
    int32_t at = lo;
    // A byte that falls inside its page's unit is moved to the first byte after that unit; it is
    // flipped only if that byte is still inside the part.
    if (at % page_step < scramble_unit_size) at = at - at % page_step + scramble_unit_size;
    if (at < hi) block[size_t(at)] ^= 0x5a;
  }
}

bool vrm_source_conn::finish_response() {
  phase = phase_idle;
  file = nullptr;
  head.clear();
  head_sent = false;
  // When the connection is kept, pump goes on with any request already in the buffer; when it is
  // not, the connection is deleted here.
  if (!keep_alive) return abort();
  return pump();
}

// ---------------------------------------------------------------------------
// Server

vrm_source::vrm_source(const vrm_source_options& opts) : options(opts), listener(this) {}

vrm_source::~vrm_source() {
  stop_serving();
}

bool vrm_source::add_file(const std::string& path) {
  // A duplicate, or a file that fails to load, is freed when this pointer goes out of scope, and
  // its descriptor closes with it.
  std::unique_ptr<vrm_source_file> f(new vrm_source_file);
  if (!load_source_file(path, f.get())) return false;
  if (by_id.count(f->id_text) != 0) {
    LOG_WARN << "same content served already:" << path << " " << f->id_text << end;
    // The same content under a second path is kept out, but counts as success, so loading goes on.
    return true;
  }
  LOG_DEBUG << "serving " << f->id_text << " " << f->size << " " << path << end;
  // by_id holds plain pointers into file_list, which owns the files; both are filled together.
  by_id[f->id_text] = f.get();
  file_list.push_back(std::move(f));
  return true;
}

bool vrm_source::add_dir(const std::string& path) {
  DIR* d = opendir(path.c_str());
  if (d == nullptr) {
    LOG_ERROR << "open dir failed:" << path << " " << strerror(errno) << end;
    return false;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  // Names are sorted, so the load order is the same on every run, and so is which path wins when
  // two files share content.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string full = path + "/" + name;
    struct stat st;
    // stat follows symbolic links, so a link to a regular file is served; entries it cannot stat,
    // and non-regular entries, are skipped. Only the first level of the directory is read.
    if (stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_size == 0) {
      LOG_WARN << "skipping empty file:" << full << end;
      continue;
    }
    if (!add_file(full)) return false;
  }
  return true;
}

const vrm_source_file* vrm_source::find_file(const char* id_text, size_t len) const {
  // Only ids of exactly id_text_length hex characters are looked up; they are lowercased first, so
  // an id in upper case finds the same file.
  if (len != size_t(id_text_length)) return nullptr;
  char key[id_text_length + 1];
  for (size_t i = 0; i < len; ++i) {
    if (!is_hex(id_text[i])) return nullptr;
    key[i] = lower(id_text[i]);
  }
  key[id_text_length] = '\0';
  auto it = by_id.find(key);
  return it != by_id.end() ? it->second : nullptr;
}

bool vrm_source::take_corruption(uint32_t index) {
  // A negative corrupt_block turns the fault off; once it has fired, corruption_done stops it for
  // good.
  if (corruption_done || options.corrupt_block < 0 || int64_t(index) != options.corrupt_block)
    return false;
  corruption_done = true;
  return true;
}

bool vrm_source::take_close_mid_body() {
  // "always" cuts every data response; "once" cuts only the first, on whichever connection takes
  // it.
  if (options.close_mid_body == close_mid_body_always) return true;
  if (options.close_mid_body != close_mid_body_once || cut_done) return false;
  cut_done = true;
  return true;
}

void vrm_source::conn_done(vrm_source_conn* conn) {
  // The node is unlinked before the delete, so the list never holds a freed connection; the
  // destructor closes the socket.
  conns.remove(&conn->link);
  delete conn;
}

bool vrm_source::on_init() {
  // On failure the listener is closed and on_init reports false, so bound_port stays 0 and the
  // caller can tell that serving never started.
  if (!listener.bind(options.bind_ip, options.port) || !listener.listen(listen_backlog)) {
    LOG_ERROR << "listen failed:" << options.bind_ip << ":" << options.port << end;
    listener.close();
    return false;
  }
  listener.set_event(this);
  uint16_t p = listener.local_port();
  // An atomic store, so the port stays readable from outside the loop while the loop runs.
  bound_port.store(p);
  set_timer(sweep_timer, sweep_interval, true);
  // This line is printed only once the socket listens, so a script that waits for it can connect
  // at once.
  printf("listening on %u\n", unsigned(p));
  fflush(stdout);
  return true;
}

void vrm_source::on_uninit() {
  stop_serving();
}

void vrm_source::on_event(_looper_msg* msg) {
  if (msg->type != msg_need_exit) return;
  LOG_INFO << "stopping, data requests:" << data_requests << " file bytes:" << file_bytes << end;
  stop_serving();
  // Connections and timers go first; uv_stop then ends run().
  uv_stop(get_loop());
}

void vrm_source::on_timer(unsigned id) {
  if (id != sweep_timer) return;
  int64_t threshold = now_ms() - idle_timeout;
  conns.begin();
  while (vrm_source_conn* c = conns.next()) {
    // A connection counts as expired once it is idle and has seen no read or write for
    // idle_timeout ms.
    if (c->is_idle() && c->last_active < threshold) conn_done(c);
  }
}

void vrm_source::on_sock_accept() {
  vrm_source_conn* conn = new vrm_source_conn(this);
  // Created before accept, which needs a socket to take the connection into. On failure the
  // connection is not yet listed, so it is freed with a plain delete.
  conn->create();
  if (!listener.accept(*conn)) {
    LOG_WARN << "accept error" << end;
    delete conn;
    return;
  }
  conns.add_tail(&conn->link);
  if (!conn->begin()) {
    LOG_WARN << "read start error" << end;
    // Already listed at this point, so it must go through conn_done, which unlinks it before
    // deleting.
    conn_done(conn);
  }
}

void vrm_source::stop_serving() {
  // Called from on_event, on_uninit and the destructor, so it must do no harm when run again: the
  // listener is closed and the list is simply found empty.
  kill_all_timers();
  listener.close();
  while (vrm_source_conn* c = conns.pop_head()) delete c;
}
