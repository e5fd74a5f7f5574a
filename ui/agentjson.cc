/*
 * Reads the agent's flat JSON replies by searching the raw text for quoted keys, without a parser,
 * and writes JSON strings for the page. after_key finds a key followed by a colon. json_number and
 * json_text read one value there, and read_task_stat and read_sources build their records from
 * them. read_sources cuts each peers object out as its own text before reading its keys.
 * read_file_ids keeps every quoted string that has the id's length and only hex digits, and
 * json_quote escapes text so it can sit in JSON that is also placed inside a page.
 */
#include "ui/agentjson.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "protocol/vrmpacket.h"

namespace {

// Position just after `"key"` followed by blanks and a colon, or npos.
size_t after_key(const std::string& body, const std::string& key, size_t from) {
  // The quotes around the key keep "size" from matching inside "file_size", because the needle
  // "size" in quotes does not occur in the text "file_size" in quotes.
  std::string needle = "\"" + key + "\"";
  size_t pos = from;
  while ((pos = body.find(needle, pos)) != std::string::npos) {
    size_t p = pos + needle.size();
    while (p < body.size() && body[p] == ' ') ++p;
    // Only spaces may stand between the key and its colon; a tab or newline there makes the match
    // fail.
    if (p < body.size() && body[p] == ':') return p + 1;
    // A match that is not followed by a colon, such as the key's name used as a string value, is
    // passed over and the search goes on.
    pos += needle.size();
  }
  return std::string::npos;
}

bool is_hex_id(const std::string& s) {
  // The string must have exactly file_id_text_length characters, and each must be a hex digit in
  // either case.
  if (s.size() != static_cast<size_t>(file_id_text_length)) return false;
  for (char c : s) {
    if (!isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

bool json_number(const std::string& body, const std::string& key, int64_t* out) {
  size_t p = after_key(body, key, 0);
  if (p == std::string::npos) return false;
  while (p < body.size() && (body[p] == ' ' || body[p] == '"')) ++p;
  if (p >= body.size()) return false;
  // strtoll needs a terminated text: the body is a std::string, so c_str is.
  const char* start = body.c_str() + p;
  char* end = nullptr;
  // errno is cleared so that an ERANGE seen afterwards comes from this call only. An out-of-range
  // number then fails instead of being clamped, and *out is left untouched on every failure.
  errno = 0;
  long long v = strtoll(start, &end, 10);
  if (end == start || errno != 0) return false;
  *out = v;
  return true;
}

bool json_text(const std::string& body, const std::string& key, std::string* out) {
  size_t p = after_key(body, key, 0);
  if (p == std::string::npos) return false;
  while (p < body.size() && body[p] == ' ') ++p;
  if (p >= body.size() || body[p] != '"') return false;
  // The value ends at the next quote, so an escaped quote inside it would cut the text short.
  size_t end = body.find('"', p + 1);
  if (end == std::string::npos) return false;
  *out = body.substr(p + 1, end - p - 1);
  return true;
}

bool read_task_stat(const std::string& body, task_stat* out) {
  task_stat s;
  // Only "state" is required. Each other field that is missing keeps its zero default from
  // task_stat, and *out is written only on success.
  if (!json_number(body, "state", &s.state)) return false;
  json_number(body, "file_size", &s.file_size);
  json_number(body, "finished_size", &s.finished);
  json_number(body, "err_code", &s.err_code);
  *out = s;
  return true;
}

std::vector<source_row> read_sources(const std::string& body, size_t max_rows) {
  std::vector<source_row> rows;
  // The key must be followed directly by the bracket, with no blank after the colon.
  size_t start = body.find("\"peers\":[");
  if (start == std::string::npos) return rows;
  start += strlen("\"peers\":[");
  // Entries are flat objects, so the array ends at the first "]".
  size_t stop = body.find(']', start);
  if (stop == std::string::npos) return rows;
  size_t at = start;
  // Each pass takes one object from its opening brace to the next closing brace, all before stop.
  // An object missing a key keeps that field's default, and rows stop growing at max_rows.
  while (rows.size() < max_rows) {
    size_t open = body.find('{', at);
    if (open == std::string::npos || open >= stop) break;
    size_t close = body.find('}', open);
    if (close == std::string::npos || close > stop) break;
    std::string obj = body.substr(open, close - open + 1);
    source_row r;
    json_text(obj, "addr", &r.addr);
    json_number(obj, "ptype", &r.type);
    json_number(obj, "dbytes", &r.bytes);
    json_number(obj, "dspeed", &r.speed);
    rows.push_back(r);
    at = close + 1;
  }
  return rows;
}

// Any other value, including 0 for a row whose "ptype" was missing, reads as a plain "peer".
const char* source_kind(int64_t type) {
  switch (type) {
    case 1: return "HTTP";
    case 10: return "peer, full cone";
    case 11: return "peer, restricted cone";
    case 12: return "peer, port-restricted cone";
    case 13: return "peer, symmetric";
    default: return "peer";
  }
}

std::string json_quote(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += "\\u00";
          out += digits[u >> 4];
          out += digits[u & 15];
        } else if (c == '<') {
          out += "\\u003c";  // never closes a script element, wherever it lands
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::vector<std::string> read_file_ids(const std::string& body) {
  std::vector<std::string> ids;
  size_t at = 0;
  // Every quoted string is examined in turn; keys and any other strings are dropped by is_hex_id,
  // and at most 4096 ids are kept.
  while (ids.size() < 4096) {
    size_t open = body.find('"', at);
    if (open == std::string::npos) break;
    size_t close = body.find('"', open + 1);
    if (close == std::string::npos) break;
    std::string id = body.substr(open + 1, close - open - 1);
    if (is_hex_id(id)) ids.push_back(id);
    // Resuming after the closing quote keeps the text between two strings, such as the comma, from
    // being read as a string itself.
    at = close + 1;
  }
  return ids;
}
