#include "common/sha1.h"

#include <cstring>

#include "common/textutil.h"

namespace {

constexpr size_t block_bytes = 64;
constexpr size_t digest_bytes = 20;

inline uint32_t rotl(uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

inline uint32_t load_be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline void store_be32(uint32_t v, uint8_t* p) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

}  // namespace

sha1::sha1() {
  reset();
}

void sha1::reset() {
  state[0] = 0x67452301;
  state[1] = 0xefcdab89;
  state[2] = 0x98badcfe;
  state[3] = 0x10325476;
  state[4] = 0xc3d2e1f0;
  std::memset(buffer, 0, sizeof(buffer));
  buffer_len = 0;
  blocks = 0;
}

void sha1::update(const std::string& data) {
  update(data.data(), data.size());
}

void sha1::update(const void* data, size_t len) {
  if (len == 0) return;
  const uint8_t* in = static_cast<const uint8_t*>(data);

  if (buffer_len > 0) {
    const size_t take = len < block_bytes - buffer_len ? len : block_bytes - buffer_len;
    std::memcpy(buffer + buffer_len, in, take);
    buffer_len += take;
    in += take;
    len -= take;
    if (buffer_len < block_bytes) return;
    transform(buffer);
    buffer_len = 0;
  }
  for (; len >= block_bytes; in += block_bytes, len -= block_bytes) transform(in);
  if (len > 0) {
    std::memcpy(buffer, in, len);
    buffer_len = len;
  }
}

std::string sha1::final() {
  const uint64_t bits = (blocks * block_bytes + buffer_len) * 8;

  // 0x80, zeros up to 56 mod 64, then the big-endian bit length.
  buffer[buffer_len++] = 0x80;
  if (buffer_len > block_bytes - 8) {
    std::memset(buffer + buffer_len, 0, block_bytes - buffer_len);
    transform(buffer);
    buffer_len = 0;
  }
  std::memset(buffer + buffer_len, 0, block_bytes - 8 - buffer_len);
  store_be32(uint32_t(bits >> 32), buffer + block_bytes - 8);
  store_be32(uint32_t(bits), buffer + block_bytes - 4);
  transform(buffer);

  uint8_t digest[digest_bytes];
  for (int i = 0; i < 5; ++i) store_be32(state[i], digest + 4 * i);
  char hex[2 * digest_bytes + 1];
  bytes_to_hex(digest, digest_bytes, hex);
  reset();
  return std::string(hex, 2 * digest_bytes);
}

void sha1::transform(const uint8_t block[64]) {
  // The message schedule lives in a 16-word ring, expanded as the rounds go.
  uint32_t w[16];
  for (int i = 0; i < 16; ++i) w[i] = load_be32(block + 4 * i);
  auto word = [&w](int i) {
    if (i < 16) return w[i];
    const uint32_t next = rotl(w[(i - 3) & 15] ^ w[(i - 8) & 15] ^ w[(i - 14) & 15] ^ w[i & 15], 1);
    w[i & 15] = next;
    return next;
  };

  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  // One loop per round function keeps the hot loop free of branches.
  auto step = [&](uint32_t f, uint32_t k, uint32_t x) {
    const uint32_t t = rotl(a, 5) + f + e + k + x;
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = t;
  };
  for (int i = 0; i < 20; ++i) step((b & c) | (~b & d), 0x5a827999, word(i));
  for (int i = 20; i < 40; ++i) step(b ^ c ^ d, 0x6ed9eba1, word(i));
  for (int i = 40; i < 60; ++i) step((b & c) | (b & d) | (c & d), 0x8f1bbcdc, word(i));
  for (int i = 60; i < 80; ++i) step(b ^ c ^ d, 0xca62c1d6, word(i));
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  ++blocks;
}
