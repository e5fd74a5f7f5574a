#include "common/sha1.h"

#include <cstring>

#include "common/textutil.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#define SHA1_HAS_X86_ROUNDS 1
#endif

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

#ifdef SHA1_HAS_X86_ROUNDS

// The processor's own SHA-1 round instructions, where it has them: hashing a
// downloaded file is then bound by memory rather than by the rounds.
bool cpu_has_sha_rounds() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = (c & bit_SSSE3) != 0, sse41 = (c & bit_SSE4_1) != 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return ssse3 && sse41 && (b & (1u << 29)) != 0;
}

const bool use_sha_rounds = cpu_has_sha_rounds();

// Four rounds at a time; e rides in the top lane of its own register.
__attribute__((target("sha,sse4.1,ssse3"))) void sha_rounds(uint32_t state[5], const uint8_t* in,
                                                            size_t count) {
  const __m128i order = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1b);
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  for (; count > 0; --count, in += block_bytes) {
    const __m128i abcd_in = abcd, e_in = e0;
    __m128i m[4];
    for (int i = 0; i < 4; ++i) {
      m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i)), order);
    }
    __m128i e1;
    // Rounds 0-3.
    e0 = _mm_add_epi32(e0, m[0]);
    e1 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
    // Rounds 4-15: the first words, and the schedule starts.
    e1 = _mm_sha1nexte_epu32(e1, m[1]);
    e0 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 0);
    m[0] = _mm_sha1msg1_epu32(m[0], m[1]);
    e0 = _mm_sha1nexte_epu32(e0, m[2]);
    e1 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
    m[1] = _mm_sha1msg1_epu32(m[1], m[2]);
    m[0] = _mm_xor_si128(m[0], m[2]);
    e1 = _mm_sha1nexte_epu32(e1, m[3]);
    e0 = abcd;
    m[0] = _mm_sha1msg2_epu32(m[0], m[3]);
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 0);
    m[2] = _mm_sha1msg1_epu32(m[2], m[3]);
    m[1] = _mm_xor_si128(m[1], m[3]);
    // Rounds 16-79: sixteen groups of four, each taking the word group the
    // schedule finished last and preparing the next ones.
#pragma GCC unroll 16
    for (int g = 4; g < 20; ++g) {
      __m128i& cur = m[g & 3];        // w[4g .. 4g+3]
      __m128i& next = m[(g + 1) & 3];
      __m128i& third = m[(g + 3) & 3];
      __m128i& second = m[(g + 2) & 3];
      const int f = g / 5;
      __m128i& ein = (g & 1) ? e1 : e0;
      __m128i& eout = (g & 1) ? e0 : e1;
      ein = _mm_sha1nexte_epu32(ein, cur);
      eout = abcd;
      if (g < 19) next = _mm_sha1msg2_epu32(next, cur);
      switch (f) {
        case 0: abcd = _mm_sha1rnds4_epu32(abcd, ein, 0); break;
        case 1: abcd = _mm_sha1rnds4_epu32(abcd, ein, 1); break;
        case 2: abcd = _mm_sha1rnds4_epu32(abcd, ein, 2); break;
        default: abcd = _mm_sha1rnds4_epu32(abcd, ein, 3); break;
      }
      if (g < 17) third = _mm_sha1msg1_epu32(third, cur);
      if (g < 18) second = _mm_xor_si128(second, cur);
    }
    e0 = _mm_sha1nexte_epu32(e0, e_in);
    abcd = _mm_add_epi32(abcd, abcd_in);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1b));
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

#endif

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
  const size_t whole = len / block_bytes;
  transform_blocks(in, whole);
  in += whole * block_bytes;
  len -= whole * block_bytes;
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

void sha1::transform_blocks(const uint8_t* in, size_t count) {
#ifdef SHA1_HAS_X86_ROUNDS
  if (use_sha_rounds) {
    sha_rounds(state, in, count);
    blocks += count;
    return;
  }
#endif
  for (; count > 0; --count, in += block_bytes) transform(in);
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
