/*
 * Computes the control digest by hashing the salt, then t as decimal text, then t's eight
 * little-endian bytes, and returns the MD5 as hex.
 */
#include "protocol/controlauth.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/md5.h"

namespace {
const char* const control_salt = "&~%";
}  // namespace

std::string control_digest(int64_t t) {
  char decimal[32];
  snprintf(decimal, sizeof decimal, "%" PRId64, t);
  uint8_t le[8];
  uint64_t u = static_cast<uint64_t>(t);
  // The cast keeps the bit pattern, so t = -1 hashes "-1" followed by eight 0xff bytes.
  for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(u >> (8 * i));
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, control_salt, strlen(control_salt));
  md5_update(&ctx, decimal, strlen(decimal));
  md5_update(&ctx, le, sizeof le);
  char hex[md5_hex_size];
  md5_hex(&ctx, hex);
  return hex;
}
