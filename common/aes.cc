/*
 * Implements AES key expansion and single-block encryption and decryption, with every table
 * computed at compile time. aes_set_key fills the big-endian word schedule that both block
 * functions read, and each takes its round count from that schedule. Encryption runs the portable
 * table rounds. Decryption uses the processor's AES instructions when the CPU reports them at
 * static initialization and the environment variable checked there is unset; otherwise it runs the
 * portable inverse rounds. Both paths read the same schedule, so one key setup serves either
 * direction.
 */
#include "common/aes.h"

#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <cstdlib>
#include <immintrin.h>
#define AES_HAS_X86_ROUNDS 1
#endif

namespace {

#ifdef AES_HAS_X86_ROUNDS
bool cpu_has_aes_rounds() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  // Setting this variable forces the portable rounds even on a capable processor.
  if (std::getenv("DADERARAV_PORTABLE_DIGESTS") != nullptr) return false;
  return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_AES) != 0;
}

// Evaluated once during static initialization; decryption reads it on each call.
const bool use_aes_rounds = cpu_has_aes_rounds();

// Round key `words` as the 16 bytes the instructions take.
__attribute__((target("aes,sse2"))) __m128i round_key_bytes(const uint32_t* words) {
  uint8_t bytes[16];
  for (int c = 0; c < 4; ++c) {
    // The most significant byte of word c becomes row 0 of column c, the same layout add_round_key
    // applies to the state.
    for (int r = 0; r < 4; ++r) bytes[r + 4 * c] = uint8_t(words[c] >> (24 - 8 * r));
  }
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
}

// The processor's own rounds: the equivalent inverse cipher, whose middle
// round keys go through the inverse mix first.
__attribute__((target("aes,sse2"))) void decrypt_with_rounds(const uint8_t in[16], uint8_t out[16],
                                                             const aes_key* schedule) {
  const int nr = schedule->nr;
  const uint32_t* rk = schedule->round_keys;
  __m128i s = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)),
                            round_key_bytes(rk + 4 * nr));
  for (int round = nr - 1; round > 0; --round) {
    // aesdec expects each middle key already passed through inverse MixColumns, which aesimc
    // applies here; the first and last keys are used as stored.
    s = _mm_aesdec_si128(s, _mm_aesimc_si128(round_key_bytes(rk + 4 * round)));
  }
  s = _mm_aesdeclast_si128(s, round_key_bytes(rk));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), s);
}
#endif

// Multiplication by x in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
constexpr uint8_t xtime(uint8_t a) {
  // Shifts left and reduces when the top bit falls out: xtime(0x80) = 0x00 ^ 0x1b = 0x1b.
  return uint8_t((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
}

constexpr uint8_t gf_mul(uint8_t a, uint8_t b) {
  uint8_t product = 0;
  // Shift-and-add: each set bit of b adds the current a, and a doubles through xtime at every
  // step, so gf_mul(a, 3) = a ^ xtime(a).
  for (; b != 0; b >>= 1, a = xtime(a)) {
    if (b & 1) product ^= a;
  }
  return product;
}

constexpr uint8_t rotl8(uint8_t x, int n) {
  // Called only with n from 1 to 4, so neither shift reaches 8.
  return uint8_t((x << n) | (x >> (8 - n)));
}

// The tables are derived rather than typed in. With 3 generating the
// multiplicative group, a^-1 = 3^(255 - log3 a); the S-box is that inverse
// (0 for 0) passed through the affine map. The products by the MixColumns
// coefficients are tabled too, so a round is lookups and XORs only.
constexpr int mix_coefficients = 7;
constexpr uint8_t coefficient_values[mix_coefficients] = {1, 2, 3, 9, 11, 13, 14};
enum coefficient_index { by1, by2, by3, by9, by11, by13, by14 };

struct aes_tables {
  uint8_t forward[256];
  uint8_t inverse[256];
  uint8_t mul[mix_coefficients][256];

  constexpr aes_tables() : forward(), inverse(), mul() {
    uint8_t exp[255] = {};
    uint8_t log[256] = {};
    uint8_t p = 1;
    // p runs through the 255 powers of 3, so on nonzero bytes exp and log undo each other; log[0]
    // is never read, because the zero byte is handled apart.
    for (int i = 0; i < 255; ++i) {
      exp[i] = p;
      log[p] = uint8_t(i);
      p = uint8_t(p ^ xtime(p));  // p * 3
    }
    for (int i = 0; i < 256; ++i) {
      const uint8_t a = uint8_t(i);
      // The % 255 sends a = 1 (log 0) to exp[0] = 1, since exp has only 255 entries.
      const uint8_t inv = a == 0 ? 0 : exp[(255 - log[a]) % 255];
      const uint8_t s =
          uint8_t(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
      forward[i] = s;
      // The S-box is a permutation, so each inverse entry is written exactly once.
      inverse[s] = a;
      for (int m = 0; m < mix_coefficients; ++m) mul[m][i] = gf_mul(a, coefficient_values[m]);
    }
  }
};

// Being constexpr, the whole table build happens at compile time; nothing runs at startup.
constexpr aes_tables tables;
constexpr int state_bytes = aes_block_size;

// State byte r + 4 * c is row r, column c: the input order itself.
using state_t = uint8_t[state_bytes];

uint32_t sub_word(uint32_t w) {
  return uint32_t(tables.forward[w >> 24]) << 24 |
         uint32_t(tables.forward[(w >> 16) & 0xff]) << 16 |
         uint32_t(tables.forward[(w >> 8) & 0xff]) << 8 | uint32_t(tables.forward[w & 0xff]);
}

void add_round_key(state_t s, const uint32_t* words) {
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) s[r + 4 * c] ^= uint8_t(words[c] >> (24 - 8 * r));
  }
}

void sub_bytes(state_t s, const uint8_t* box) {
  for (int i = 0; i < state_bytes; ++i) s[i] = box[s[i]];
}

// Row r rotates left by r columns when encrypting, right when decrypting.
void shift_rows(state_t s, bool inverse) {
  uint8_t old[state_bytes];
  std::memcpy(old, s, state_bytes);
  for (int r = 1; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      const int from = inverse ? (c - r + 4) % 4 : (c + r) % 4;
      // Reads from a copy because rows are rewritten in place; when encrypting, row 1 of column 0
      // takes the old column 1.
      s[r + 4 * c] = old[r + 4 * from];
    }
  }
}

// Multiplies each column by the circulant matrix whose first row is m
// (indices into tables.mul).
void mix_columns(state_t s, const coefficient_index m[4]) {
  for (int c = 0; c < 4; ++c) {
    uint8_t* col = s + 4 * c;
    const uint8_t a[4] = {col[0], col[1], col[2], col[3]};
    for (int r = 0; r < 4; ++r) {
      // Row r starts its coefficients at entry r of the column; with mix_forward, col[0] = 2·a0 ^
      // 3·a1 ^ a2 ^ a3.
      col[r] = uint8_t(tables.mul[m[0]][a[r]] ^ tables.mul[m[1]][a[(r + 1) % 4]] ^
                       tables.mul[m[2]][a[(r + 2) % 4]] ^ tables.mul[m[3]][a[(r + 3) % 4]]);
    }
  }
}

constexpr coefficient_index mix_forward[4] = {by2, by3, by1, by1};
constexpr coefficient_index mix_inverse[4] = {by14, by11, by13, by9};

}  // namespace

bool aes_set_key(const uint8_t* key, aes_key* schedule, int bits) {
  // Zeroing before the size check is what leaves nr = 0 in a schedule whose key size was refused.
  std::memset(schedule, 0, sizeof(*schedule));
  if (bits != 128 && bits != 192 && bits != 256) return false;

  const int nk = bits / 32;
  const int nr = nk + 6;
  // Round count plus one, four words each: 44, 52 or 60 words for 128, 192 or 256 bits, which fits
  // the 60-word array.
  const int words = 4 * (nr + 1);
  uint32_t* w = schedule->round_keys;

  for (int i = 0; i < nk; ++i) {
    w[i] = uint32_t(key[4 * i]) << 24 | uint32_t(key[4 * i + 1]) << 16 |
           uint32_t(key[4 * i + 2]) << 8 | uint32_t(key[4 * i + 3]);
  }
  uint8_t rcon = 1;
  for (int i = nk; i < words; ++i) {
    uint32_t temp = w[i - 1];
    if (i % nk == 0) {
      // At every nk-th word: rotate one byte left, substitute, then XOR the round constant into
      // the top byte; rcon doubles in GF(2^8) each time it is used.
      temp = sub_word(temp << 8 | temp >> 24) ^ uint32_t(rcon) << 24;
      rcon = xtime(rcon);
    } else if (nk > 6 && i % nk == 4) {
      temp = sub_word(temp);
    }
    w[i] = w[i - nk] ^ temp;
  }
  schedule->nr = nr;
  schedule->nk = nk;
  return true;
}

// The size argument is ignored; the schedule's nr drives the rounds.
void aes_encrypt_block(const uint8_t in[16], uint8_t out[16], const aes_key* schedule, int) {
  const int nr = schedule->nr;
  const uint32_t* rk = schedule->round_keys;
  state_t s;
  std::memcpy(s, in, state_bytes);

  add_round_key(s, rk);
  // Rounds 1 to nr - 1 are full rounds; the final round below leaves out MixColumns.
  for (int round = 1; round < nr; ++round) {
    sub_bytes(s, tables.forward);
    shift_rows(s, false);
    mix_columns(s, mix_forward);
    add_round_key(s, rk + 4 * round);
  }
  sub_bytes(s, tables.forward);
  shift_rows(s, false);
  add_round_key(s, rk + 4 * nr);

  std::memcpy(out, s, state_bytes);
}

void aes_decrypt_block(const uint8_t in[16], uint8_t out[16], const aes_key* schedule, int) {
#ifdef AES_HAS_X86_ROUNDS
  // A schedule with nr = 0, as a refused key leaves it, takes the portable path instead.
  if (use_aes_rounds && schedule->nr > 0) {
    decrypt_with_rounds(in, out, schedule);
    return;
  }
#endif
  const int nr = schedule->nr;
  const uint32_t* rk = schedule->round_keys;
  state_t s;
  std::memcpy(s, in, state_bytes);

  add_round_key(s, rk + 4 * nr);
  // The straightforward inverse cipher: inverse MixColumns follows the key addition, so these
  // round keys are used as stored, unlike the instruction path.
  for (int round = nr - 1; round > 0; --round) {
    shift_rows(s, true);
    sub_bytes(s, tables.inverse);
    add_round_key(s, rk + 4 * round);
    mix_columns(s, mix_inverse);
  }
  shift_rows(s, true);
  sub_bytes(s, tables.inverse);
  add_round_key(s, rk);

  std::memcpy(out, s, state_bytes);
}
