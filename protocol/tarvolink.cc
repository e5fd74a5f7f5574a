#include "protocol/tarvolink.h"

#include <cstring>
#include <limits>

#include "common/textutil.h"

namespace {

const char scheme[] = "tarvo://";
const size_t scheme_len = sizeof scheme - 1;
const int max_fields = 8;  // the last runs to the end
const int key_len = 2;     // "N=", "S=", "H="

}  // namespace

link_fault read_tarvo_link(const std::string& text, int64_t max_size, tarvo_link* out) {
  if (text.size() <= scheme_len || text.compare(0, scheme_len, scheme) != 0) {
    return link_fault::not_a_link;
  }
  const char* fields[max_fields];
  int lens[max_fields];
  const char* end = text.c_str() + text.size();
  // At most 8 fields are split and the last one runs to the end; a later field with the same key
  // replaces an earlier one.
  out->fields = split(text.c_str() + scheme_len, end, '|', fields, lens, max_fields);
  bool has_size = false;
  for (int i = 0; i < out->fields; ++i) {
    // Fields of 2 characters or fewer, such as the empty field after the final '|', are skipped.
    if (lens[i] <= key_len) continue;
    const char* value = fields[i] + key_len;
    const char* value_end = fields[i] + lens[i];
    if (strncmp(fields[i], "S=", key_len) == 0) {
      out->size = parse_int64(value, value_end);
      // The size must be from 1 up to max_size.
      if (out->size <= 0 || out->size > max_size) return link_fault::bad_size;
      has_size = true;
    } else if (strncmp(fields[i], "H=", key_len) == 0) {
      if (value_end - value != file_id_text_length) return link_fault::bad_id;
      out->id.assign(value, value_end);
    } else if (strncmp(fields[i], "N=", key_len) == 0) {
      out->name.assign(value, value_end);
    }
  }
  if (!has_size) return link_fault::no_size;
  if (out->id.empty()) return link_fault::no_id;
  uint8_t raw[vrm_file_id_size];
  // hex_to_bytes ends at a NUL, which a pasted text may hold.
  if (out->id.find('\0') != std::string::npos ||
      !hex_to_bytes(out->id.c_str(), raw, file_id_text_length)) {
    return link_fault::id_not_hex;
  }
  return link_fault::none;
}

std::string format_tarvo_link(const std::string& name, int64_t size, const std::string& id) {
  std::string safe_name = name;
  // A '|' in the name would start a new field, so each one becomes '_'.
  for (char& c : safe_name) {
    if (c == '|') c = '_';
  }
  return scheme + ("N=" + safe_name) + "|S=" + std::to_string(size) + "|H=" + id + "|";
}

std::string tarvo_file_name(const std::string& name, const std::string& fallback) {
  std::string out;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 32 || u == 127) {
      out += '_';
    } else {
      out += c;
    }
    // The name stops at tarvo_name_max characters.
    if (out.size() >= tarvo_name_max) break;
  }
  while (!out.empty() && (out[0] == '.' || out[0] == ' ')) out.erase(0, 1);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  // For example, ".. a/b " becomes ".. a_b ", then "a_b" once the leading dots and spaces and the
  // trailing space are trimmed; an empty result falls back.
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
  tarvo_link link;
  link_fault fault = text.size() <= scheme_len + 1
                         ? link_fault::not_a_link
                         : read_tarvo_link(text, std::numeric_limits<int64_t>::max(), &link);
  switch (fault) {
    case link_fault::none:
      break;
    case link_fault::not_a_link:
      *error = "A link starts with tarvo:// followed by its fields.";
      return false;
    case link_fault::no_size:
      *error = "The link has no size (S=) field.";
      return false;
    case link_fault::bad_size:
      *error = "The link's size (S=) must be a whole number above 0.";
      return false;
    case link_fault::no_id:
      *error = "The link has no file id (H=) field.";
      return false;
    case link_fault::bad_id:
    case link_fault::id_not_hex:
      *error = "The link's file id (H=) must be 40 hexadecimal characters.";
      return false;
  }
  out->size = link.size;
  out->id = link.id;
  out->fields = link.fields;
  // A link with no usable name is saved under its file id.
  out->name = tarvo_file_name(link.name, link.id);
  return true;
}
