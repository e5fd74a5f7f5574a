/*
 * Computes SHA-1 digests for the sha1 class and returns them as lower-case hex. update() fills a
 * 64-byte buffer for partial input and passes whole blocks straight to transform_blocks(). That
 * function uses the x86 SHA round instructions when the processor has them and falls back to the
 * portable transform() otherwise. final() pads the message with its bit length, writes the digest
 * and resets the object. The hardware check runs once at static initialization and is shared by
 * every object.
 */
#include "common/sha1.h"

#include <cstring>

#include "common/textutil.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <cstdlib>
#include <immintrin.h>
#define SHA1_HAS_X86_ROUNDS 1
#endif

namespace {

constexpr size_t block_bytes = 64;
constexpr size_t digest_bytes = 20;

// n must lie in 1..31, since a shift by 32 is undefined; the callers use only 1, 5 and 30.
inline uint32_t rotl(uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

// SHA-1 reads the message and writes the digest as big-endian 32-bit words, whatever the host's
// byte order.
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
  // Setting the named environment variable, to any value, forces the portable rounds.
  if (std::getenv("DADERARAV_PORTABLE_DIGESTS") != nullptr) return false;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = (c & bit_SSSE3) != 0, sse41 = (c & bit_SSE4_1) != 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  // Requires SSSE3 and SSE4.1 from leaf 1 and the leaf-7 feature bit, matching the target
  // attribute on sha_rounds.
  return ssse3 && sse41 && (b & (1u << 29)) != 0;
}

// Evaluated once during static initialization, so the check costs nothing per block.
const bool use_sha_rounds = cpu_has_sha_rounds();

// Four rounds per instruction; e rides in the top lane of its own register,
// and the message schedule is worked out four words at a time beside the
// rounds that use the previous four.
__attribute__((target("sha,sse4.1,ssse3"))) void sha_rounds(uint32_t state[5], const uint8_t* in,
                                                            size_t count) {
  const __m128i order = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1b);
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  __m128i e1;
  __m128i m0, m1, m2, m3;
#define SHA1_LOAD(i) \
  _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * (i))), order)
// Rounds 4g..4g+3 for g = 4..16: words w = m0 go in, m1 completes and m3
// starts the words after, m2 takes its share of w.
#define SHA1_GROUP(ea, eb, w, next, second, third, f) \
  ea = _mm_sha1nexte_epu32(ea, w);                      \
  eb = abcd;                                            \
  next = _mm_sha1msg2_epu32(next, w);                   \
  abcd = _mm_sha1rnds4_epu32(abcd, ea, f);              \
  third = _mm_sha1msg1_epu32(third, w);                 \
  second = _mm_xor_si128(second, w);
  for (; count > 0; --count, in += block_bytes) {
    // The chaining values from before this block are kept for the feed-forward addition at the end
    // of the block.
    const __m128i abcd_in = abcd, e_in = e0;
    m0 = SHA1_LOAD(0);
    // The first four rounds have no previous a to rotate, so e is added to the words directly
    // instead of through sha1nexte.
    e0 = _mm_add_epi32(e0, m0);
    // Saves a before these rounds; sha1nexte later derives the next group's e from it.
    e1 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
    m1 = SHA1_LOAD(1);
    e1 = _mm_sha1nexte_epu32(e1, m1);
    e0 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 0);
    m0 = _mm_sha1msg1_epu32(m0, m1);
    m2 = SHA1_LOAD(2);
    e0 = _mm_sha1nexte_epu32(e0, m2);
    e1 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
    m1 = _mm_sha1msg1_epu32(m1, m2);
    m0 = _mm_xor_si128(m0, m2);
    m3 = SHA1_LOAD(3);
    SHA1_GROUP(e1, e0, m3, m0, m1, m2, 0)
    SHA1_GROUP(e0, e1, m0, m1, m2, m3, 0)
    SHA1_GROUP(e1, e0, m1, m2, m3, m0, 1)
    SHA1_GROUP(e0, e1, m2, m3, m0, m1, 1)
    SHA1_GROUP(e1, e0, m3, m0, m1, m2, 1)
    SHA1_GROUP(e0, e1, m0, m1, m2, m3, 1)
    SHA1_GROUP(e1, e0, m1, m2, m3, m0, 1)
    SHA1_GROUP(e0, e1, m2, m3, m0, m1, 2)
    SHA1_GROUP(e1, e0, m3, m0, m1, m2, 2)
    SHA1_GROUP(e0, e1, m0, m1, m2, m3, 2)
    SHA1_GROUP(e1, e0, m1, m2, m3, m0, 2)
    SHA1_GROUP(e0, e1, m2, m3, m0, m1, 2)
    SHA1_GROUP(e1, e0, m3, m0, m1, m2, 3)
    SHA1_GROUP(e0, e1, m0, m1, m2, m3, 3)
    // Rounds 68-79: the schedule runs out.
    e1 = _mm_sha1nexte_epu32(e1, m1);
    e0 = abcd;
    m2 = _mm_sha1msg2_epu32(m2, m1);
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 3);
    m3 = _mm_xor_si128(m3, m1);
    e0 = _mm_sha1nexte_epu32(e0, m2);
    e1 = abcd;
    m3 = _mm_sha1msg2_epu32(m3, m2);
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 3);
    e1 = _mm_sha1nexte_epu32(e1, m3);
    e0 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 3);
    // Folds the saved e into the one carried forward, so e0 holds the chaining value for the next
    // block.
    e0 = _mm_sha1nexte_epu32(e0, e_in);
    abcd = _mm_add_epi32(abcd, abcd_in);
  }
#undef SHA1_GROUP
#undef SHA1_LOAD
  // Undoes the word reversal made at entry, so state[0..3] are stored in their usual order.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1b));
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

#endif

}  // namespace

sha1::sha1() {
  reset();
}

// Clears everything that update() and final() accumulate, so the object can start a new message.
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

  // A partial buffer is filled first; whole blocks can be taken from the caller only once it is
  // empty. For example, with 60 bytes buffered and 10 arriving, 4 complete the block and the other
  // 6 are buffered.
  if (buffer_len > 0) {
    const size_t take = len < block_bytes - buffer_len ? len : block_bytes - buffer_len;
    std::memcpy(buffer + buffer_len, in, take);
    buffer_len += take;
    in += take;
    len -= take;
    // The input did not fill the block, so buffer_len stays below 64 and nothing is transformed.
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
  // The message length is derived from the block count rather than summed separately.
  const uint64_t bits = (blocks * block_bytes + buffer_len) * 8;

  // 0x80, zeros up to 56 mod 64, then the big-endian bit length.
  buffer[buffer_len++] = 0x80;
  // Fewer than 8 bytes remain for the length field, so this block is flushed and the length goes
  // in an extra block. A 55-byte tail fits in one block; a 56-byte tail needs two.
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
  // The reset happens after the digest is copied out, so the object is ready for the next message.
  reset();
  return std::string(hex, 2 * digest_bytes);
}

void sha1::transform_blocks(const uint8_t* in, size_t count) {
#ifdef SHA1_HAS_X86_ROUNDS
  if (use_sha_rounds) {
    sha_rounds(state, in, count);
    // sha_rounds does not touch the count, so it is advanced here; transform() advances it itself.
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
  // For i of 16 and above, w[i & 15] still holds word i - 16 until it is overwritten. For i = 16
  // the new word comes from w[13], w[8], w[2] and w[0] and replaces w[0]. The words must therefore
  // be requested in increasing order, as the loops do.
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
  // Each loop uses one of the four fixed round functions and constants; rounds 20-39 and 60-79
  // share the parity function.
  for (int i = 0; i < 20; ++i) step((b & c) | (~b & d), 0x5a827999, word(i));
  for (int i = 20; i < 40; ++i) step(b ^ c ^ d, 0x6ed9eba1, word(i));
  for (int i = 40; i < 60; ++i) step((b & c) | (b & d) | (c & d), 0x8f1bbcdc, word(i));
  for (int i = 60; i < 80; ++i) step(b ^ c ^ d, 0xca62c1d6, word(i));
  // The working values are added back into the chaining state, which is what makes each block
  // depend on all earlier ones.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  ++blocks;
}
