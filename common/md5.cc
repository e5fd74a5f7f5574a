/*
 * Computes MD5 digests incrementally. md5_init sets the length and the four chaining words,
 * md5_update holds partial input in the context's buffer and runs transform on each complete
 * 64-byte block, and md5_final feeds the padding and the bit length back through md5_update before
 * writing the state out little-endian. A context must go through init, any number of updates, then
 * exactly one md5_final or md5_hex. The one-shot helpers run that sequence on a local context.
 */
#include "common/md5.h"

#include <cstring>

#include "common/textutil.h"

namespace {

// The number of buffered bytes is always derived from the bit count as (count[0] >> 3) %
// block_bytes, so no separate fill counter is kept.
constexpr size_t block_bytes = 64;

// Per-step left rotations, four per round.
constexpr int shifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// floor(abs(sin(i + 1)) * 2^32)
constexpr uint32_t sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// n comes only from shifts, so it is between 4 and 23, and 32 - n never reaches a shift of 0 or
// 32.
inline uint32_t rotl(uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

// Assembles the least significant byte first, so the result does not depend on host byte order:
// bytes 01 02 03 04 give 0x04030201.
inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store_le32(uint32_t v, uint8_t* p) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// Compresses one block into state: 16 little-endian words, then 64 steps in four rounds of 16,
// each round with its own mixing function, word order k and row of shifts.
void transform(uint32_t state[4], const uint8_t block[block_bytes]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = load_le32(block + 4 * i);

  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    // Example: i = 20 is round 1, so k = (5 * 20 + 1) % 16 = 5 and the rotation is shifts[1][0] =
    // 5.
    const int round = i / 16;
    uint32_t f;
    int k;
    switch (round) {
      case 0:
        f = (b & c) | (~b & d);
        k = i;
        break;
      case 1:
        f = (d & b) | (~d & c);
        k = (5 * i + 1) % 16;
        break;
      case 2:
        f = b ^ c ^ d;
        k = (3 * i + 5) % 16;
        break;
      default:
        f = c ^ (b | ~d);
        k = (7 * i) % 16;
        break;
    }
    const uint32_t rotated = rotl(a + f + sines[i] + x[k], shifts[round][i % 4]);
    // The four variables rotate one place; c takes the old b before b is advanced, so these lines
    // must stay in this order.
    a = d;
    d = c;
    c = b;
    b += rotated;
  }
  // The block's result is added to the incoming state rather than replacing it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

void md5_init(md5_ctx* ctx) {
  ctx->count[0] = ctx->count[1] = 0;
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  std::memset(ctx->buffer, 0, sizeof(ctx->buffer));
  std::memset(ctx->digest, 0, sizeof(ctx->digest));
}

void md5_update(md5_ctx* ctx, const void* data, size_t len) {
  if (len == 0) return;
  const uint8_t* in = static_cast<const uint8_t*>(data);
  // Bytes already buffered, taken from the count before this input is added: a count of 200 bits
  // means 25 bytes wait in buffer.
  size_t have = (ctx->count[0] >> 3) % block_bytes;

  // The bit count is kept modulo 2^64, as the padding needs it.
  const uint64_t bits = (uint64_t(ctx->count[1]) << 32 | ctx->count[0]) + (uint64_t(len) << 3);
  // A total past 2^64 bits wraps.
  ctx->count[0] = uint32_t(bits);
  ctx->count[1] = uint32_t(bits >> 32);

  // Completes a partly filled buffer first. With have = 60 and len = 10, 4 bytes finish the block,
  // it is transformed, and the remaining 6 go to the buffer below.
  if (have > 0) {
    const size_t take = len < block_bytes - have ? len : block_bytes - have;
    std::memcpy(ctx->buffer + have, in, take);
    have += take;
    in += take;
    len -= take;
    if (have < block_bytes) return;
    transform(ctx->state, ctx->buffer);
  }
  // Whole blocks are read straight from the caller's memory without a copy.
  for (; len >= block_bytes; in += block_bytes, len -= block_bytes) transform(ctx->state, in);
  // The buffer is empty at this point, so the tail always starts at its beginning.
  if (len > 0) std::memcpy(ctx->buffer, in, len);
}

void md5_final(md5_ctx* ctx, uint8_t digest[16]) {
  // The length is captured before padding, because the padding updates below advance count.
  uint8_t length[8];
  store_le32(ctx->count[0], length);
  store_le32(ctx->count[1], length + 4);

  // One 0x80 byte, then zeros up to 56 mod 64, then the 64-bit bit length.
  static const uint8_t padding[block_bytes] = {0x80};
  const size_t have = (ctx->count[0] >> 3) % block_bytes;
  // Pads so that 8 bytes of length end a block: have = 0 gives 56, have = 60 gives 60. The final
  // update therefore always ends in a transform.
  const size_t pad = have < 56 ? 56 - have : 120 - have;
  md5_update(ctx, padding, pad);
  md5_update(ctx, length, sizeof(length));

  for (int i = 0; i < 4; ++i) store_le32(ctx->state[i], ctx->digest + 4 * i);
  // md5_hex passes ctx->digest itself, so no copy is needed then.
  if (digest != ctx->digest) std::memcpy(digest, ctx->digest, md5_digest_size);
}

void md5_hex(md5_ctx* ctx, char out[33]) {
  md5_final(ctx, ctx->digest);
  bytes_to_hex(ctx->digest, md5_digest_size, out);
}

void md5_digest(const void* data, size_t len, uint8_t out[16]) {
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, data, len);
  md5_final(&ctx, out);
}

// hex holds 32 characters plus the NUL; the string leaves the NUL out.
std::string md5_hex_of(const void* data, size_t len) {
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, data, len);
  char hex[md5_hex_size];
  md5_hex(&ctx, hex);
  return std::string(hex, md5_hex_size - 1);
}
