#pragma once

#include <cstdio>
#include <cstdlib>

// Command-line helpers shared by the lab servers.

// The whole of text as a decimal number within [lo, hi].
inline bool parse_int(const char* text, long lo, long hi, long* out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Says which value was refused and returns the usage exit code, 2.
inline int usage_error(const char* program, const char* what, const char* value) {
  std::fprintf(stderr, "%s: bad %s: %s\n(see --help)\n", program, what, value);
  return 2;
}
