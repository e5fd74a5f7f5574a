/*
 * Implements the bounded text helpers declared in textutil.h. Each one walks its input by pointer
 * or index and stops at a NUL, at the given end or at the stated limit, and writes nothing beyond
 * the output sizes documented there. The file keeps no state. Case folding and blank handling are
 * ASCII-only and do not depend on the locale.
 */
#include "common/textutil.h"

#include <cstring>
#include <limits>

namespace {

// Value of a hex digit, or -1.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only space and tab count as blanks; newlines are treated as text.
bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

// One byte of the host buffer is reserved for the terminating NUL.
constexpr int max_host_chars = host_buffer_size - 1;
constexpr long max_port = 65535;

}  // namespace

bool hex_to_bytes(const char* text, uint8_t* out, int hex_count) {
  if (text == nullptr) return false;
  // A byte is written only when both of its digits lie within hex_count, so
  // an odd count can never push a write past hex_count / 2 bytes.
  for (; hex_count > 0 && *text != '\0'; hex_count -= 2, text += 2) {
    const int high = hex_value(text[0]);
    // With "abcd" and hex_count 3, the first byte is written; then only one digit is left in the
    // count, so the call fails.
    if (high < 0 || hex_count < 2) return false;
    const int low = hex_value(text[1]);  // the NUL of an odd text fails here
    if (low < 0) return false;
    *out++ = uint8_t(high << 4 | low);
  }
  return true;
}

void bytes_to_hex(const uint8_t* in, size_t n, char* out) {
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[in[i] >> 4];
    out[2 * i + 1] = digits[in[i] & 0x0f];
  }
  out[2 * n] = '\0';
}

void split_host_port(const char* text, char* host_out, uint16_t* port_out, uint16_t default_port) {
  // The outputs get their defaults first, so every early return leaves them well defined.
  if (port_out != nullptr) *port_out = default_port;
  if (host_out != nullptr) host_out[0] = '\0';
  if (text == nullptr) return;

  const char* colon = std::strchr(text, ':');
  const size_t host_len = colon != nullptr ? size_t(colon - text) : std::strlen(text);
  if (host_out != nullptr) {
    const size_t copy = host_len < size_t(max_host_chars) ? host_len : size_t(max_host_chars);
    std::memcpy(host_out, text, copy);
    host_out[copy] = '\0';
  }
  if (colon == nullptr || port_out == nullptr) return;

  // Only a plain decimal in port range replaces the default; anything after
  // the digits (a path, say) is ignored.
  const char* p = colon + 1;
  long port = 0;
  int digits = 0;
  for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
    port = port * 10 + (*p - '0');
    // Stops as soon as the value passes the range, which also prevents long digit runs from
    // overflowing. With "h:70000" the default port stays.
    if (port > max_port) return;
  }
  // With "h:" or "h:x" no digits are read, and the default port stays.
  if (digits > 0) *port_out = uint16_t(port);
}

const char* stristr(const char* text, const char* pattern) {
  if (text == nullptr || pattern == nullptr) return nullptr;
  for (;; ++text) {
    size_t i = 0;
    while (pattern[i] != '\0' && ascii_upper(text[i]) == ascii_upper(pattern[i])) ++i;
    // The end of the pattern is checked before the end of the text, so an empty pattern matches
    // even an empty text.
    if (pattern[i] == '\0') return text;
    if (*text == '\0') return nullptr;
  }
}

int split(const char* text, const char* end, char sep, const char** parts, int* lens, int max) {
  if (text == nullptr || end == nullptr || end < text || max < 1) return 0;
  int count = 0;
  const char* p = text;
  for (;;) {
    while (p < end && is_blank(*p)) ++p;
    const char* stop = end;
    // The last allowed part searches for no separator, so it takes the rest of the range. With max
    // 2, "a, b,c" gives "a" and "b,c".
    if (count + 1 < max) {
      const void* found = std::memchr(p, sep, size_t(end - p));
      if (found != nullptr) stop = static_cast<const char*>(found);
    }
    parts[count] = p;
    lens[count] = int(stop - p);
    ++count;
    if (stop == end) return count;
    p = stop + 1;
  }
}

int64_t parse_int64(const char* text, const char* end) {
  if (text == nullptr) return -1;
  const char* p = text;
  while (p < end && is_blank(*p)) ++p;
  int64_t value = 0;
  constexpr int64_t limit = std::numeric_limits<int64_t>::max();
  for (; p < end; ++p) {
    if (*p < '0' || *p > '9') return -1;
    const int digit = *p - '0';
    // This is the check that value * 10 + digit does not exceed the limit. With a value of
    // 922337203685477580, a digit of 7 gives the maximum, while a digit of 8 returns -1.
    if (value > (limit - digit) / 10) return -1;
    value = value * 10 + digit;
  }
  return value;
}
