#include "common/httphead.h"

#include <cstring>
#include <string>

#include "common/textutil.h"

namespace {

const char crlf[] = "\r\n";

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

int http_find_head_end(const char* text, int len, int from) {
  if (text == nullptr || from < 0) return -1;
  for (int i = from; i + http_head_end_len <= len; ++i) {
    if (memcmp(text + i, http_head_end, http_head_end_len) == 0) return i;
  }
  return -1;
}

bool http_find_header(const char* head, const char* name, const char** value, size_t* value_len) {
  if (head == nullptr || name == nullptr) return false;
  std::string pattern = std::string(crlf) + name + ":";
  const char* hit = stristr(head, pattern.c_str());
  if (hit == nullptr) return false;
  const char* v = hit + pattern.size();
  while (is_blank(*v)) ++v;
  const char* stop = strstr(v, crlf);
  *value = v;
  *value_len = stop != nullptr ? size_t(stop - v) : strlen(v);
  return true;
}
