#include "protocol/tarvolink.h"

#include <cctype>

namespace {

const char scheme[] = "tarvo://";
const size_t scheme_len = sizeof scheme - 1;
const int max_fields = 8;  // the agent reads at most eight; the last runs to the end
const size_t id_len = 40;
const int64_t size_limit = INT64_MAX / 10;

bool all_hex(const std::string& s) {
  for (char c : s) {
    if (!isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Digits only, above 0, within int64.
bool read_size(const std::string& s, int64_t* out) {
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    if (v > size_limit) return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return v > 0;
}

}  // namespace

std::string tarvo_file_name(const std::string& name, const std::string& fallback) {
  std::string out;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 32 || u == 127) {
      out += '_';
    } else {
      out += c;
    }
    if (out.size() >= tarvo_name_max) break;
  }
  while (!out.empty() && (out[0] == '.' || out[0] == ' ')) out.erase(0, 1);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out.empty() ? fallback : out;
}

bool parse_tarvo_link(const std::string& text, tarvo_link* out, std::string* error) {
  if (text.empty()) {
    *error = "Paste a tarvo:// link first.";
    return false;
  }
  if (text.size() > tarvo_link_max) {
    *error = "The link is too long (" + std::to_string(text.size()) + " characters; at most " +
             std::to_string(tarvo_link_max) + ").";
    return false;
  }
  if (text.compare(0, scheme_len, scheme) != 0 || text.size() <= scheme_len + 1) {
    *error = "A link starts with tarvo:// followed by its fields.";
    return false;
  }
  std::string name, size_text, id;
  bool has_size = false, has_id = false;
  size_t at = scheme_len;
  for (int field = 0; field < max_fields && at <= text.size(); ++field) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    size_t bar = field == max_fields - 1 ? std::string::npos : text.find('|', at);
    std::string f = text.substr(at, bar == std::string::npos ? std::string::npos : bar - at);
    if (f.size() > 2) {
      std::string key = f.substr(0, 2), value = f.substr(2);
      if (key == "N=") {
        name = value;
      } else if (key == "S=") {
        size_text = value;
        has_size = true;
      } else if (key == "H=") {
        id = value;
        has_id = true;
      }
    }
    if (bar == std::string::npos) break;
    at = bar + 1;
  }
  if (!has_size) {
    *error = "The link has no size (S=) field.";
    return false;
  }
  int64_t size = 0;
  if (!read_size(size_text, &size)) {
    *error = "The link's size (S=) must be a whole number above 0.";
    return false;
  }
  if (!has_id) {
    *error = "The link has no file id (H=) field.";
    return false;
  }
  if (id.size() != id_len || !all_hex(id)) {
    *error = "The link's file id (H=) must be 40 hexadecimal characters.";
    return false;
  }
  out->size = size;
  out->id = id;
  out->name = tarvo_file_name(name, id);
  return true;
}
