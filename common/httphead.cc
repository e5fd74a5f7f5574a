#include "common/httphead.h"

#include <cstring>

namespace {

const char crlf[] = "\r\n";

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// The first n characters of text equal word's, ASCII case ignored; text may
// be shorter (its NUL then differs).
bool same_ascii_nocase(const char* text, const char* word, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (ascii_upper(text[i]) != ascii_upper(word[i])) return false;
  }
  return true;
}

}  // namespace

int http_find_head_end(const char* text, int len, int from) {
  if (text == nullptr || from < 0) return -1;
  if (from + http_head_end_len > len) return -1;
  const void* hit = memmem(text + from, size_t(len - from), http_head_end, http_head_end_len);
  return hit != nullptr ? int(static_cast<const char*>(hit) - text) : -1;
}

// The first "\r\n" at or after text, or null. A search for the "\n" alone
// costs less than one for the pair.
static const char* find_crlf(const char* text) {
  for (const char* nl = strchr(text, '\n'); nl != nullptr; nl = strchr(nl + 1, '\n')) {
    if (nl > text && nl[-1] == '\r') return nl - 1;
  }
  return nullptr;
}

bool http_find_header(const char* head, const char* name, const char** value, size_t* value_len) {
  if (head == nullptr || name == nullptr) return false;
  size_t name_len = strlen(name);
  // Line by line: a control request asks for several headers, and a search
  // of the whole head for each, a character at a time, was a large part of
  // answering it.
  for (const char* line = find_crlf(head); line != nullptr; line = find_crlf(line)) {
    line += 2;
    if (!same_ascii_nocase(line, name, name_len) || line[name_len] != ':') continue;
    const char* v = line + name_len + 1;
    while (is_blank(*v)) ++v;
    const char* stop = find_crlf(v);
    *value = v;
    *value_len = stop != nullptr ? size_t(stop - v) : strlen(v);
    return true;
  }
  return false;
}
