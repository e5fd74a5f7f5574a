#include "common/httprange.h"

#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

const char unit[] = "bytes=";
const int unit_len = sizeof unit - 1;
const int start_text_max = 30;

bool blank(char c) { return c == ' ' || c == '\t'; }

// "bytes=-N": players ask for the end of a file this way (an index at the
// end of a container) without knowing its size.
range_kind resolve_suffix(const char* text, int64_t size, int64_t* start, int64_t* len) {
  while (blank(*text)) ++text;
  if (!isdigit(static_cast<unsigned char>(*text))) return range_kind::whole;
  int64_t n = strtoll(text, nullptr, 10);
  // An empty file has no last bytes to give.
  if (n <= 0 || size == 0) return range_kind::beyond;
  *start = n >= size ? 0 : size - n;
  *len = size - *start;
  return range_kind::part;
}

}  // namespace

range_kind resolve_range(const char* value, int64_t size, int64_t* start, int64_t* len) {
  *start = 0;
  *len = 0;
  if (value == nullptr || size < 0 || strncasecmp(value, unit, unit_len) != 0) {
    return range_kind::whole;
  }
  const char* first = value + unit_len;
  const char* dash = strchr(first, '-');
  if (dash == nullptr || dash - first > start_text_max) return range_kind::whole;
  const char* p = first;
  while (p < dash && blank(*p)) ++p;
  if (p == dash) return resolve_suffix(dash + 1, size, start, len);
  char start_text[start_text_max + 1];
  memcpy(start_text, first, size_t(dash - first));
  start_text[dash - first] = '\0';
  int64_t s = strtoll(start_text, nullptr, 10);
  int64_t e = strtoll(dash + 1, nullptr, 10);
  int64_t n = 0;
  if (e != 0) {
    // The second test keeps end - start + 1 from overflowing.
    if (e < s || e - s == INT64_MAX) return range_kind::whole;
    n = e - s + 1;
  }
  if (s == 0 && n == 0) return range_kind::whole;
  // Written so that a range near the 64-bit limit cannot wrap past the test.
  if (s >= size || n > size - s) return range_kind::beyond;
  *start = s;
  *len = n;
  return range_kind::part;
}
