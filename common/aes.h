#pragma once

#include <cstdint>

// AES block cipher, one 16-byte block per call with no chaining: callers
// that handle longer data apply it to each block on its own and decide how a
// short tail is treated. Input bytes fill the state column by column (byte i
// is row i % 4, column i / 4), the standard layout.

constexpr int aes_block_size = 16;
constexpr int aes_max_rounds = 14;

struct aes_key {
  uint32_t round_keys[(aes_max_rounds + 1) * 4];  // big-endian key words
  int nr;                                         // rounds: 10, 12 or 14
  int nk;                                         // key length in 32-bit words: 4, 6 or 8
};

// Expands a key of `bits` = 128, 192 or 256. Any other size returns false
// and leaves a schedule with nr = 0 behind.
bool aes_set_key(const uint8_t* key, aes_key* schedule, int bits);

// The schedule's own round count governs both directions; `bits` names the
// key size the caller expects and is not trusted to index the schedule.
void aes_encrypt_block(const uint8_t in[16], uint8_t out[16], const aes_key* schedule, int bits);
void aes_decrypt_block(const uint8_t in[16], uint8_t out[16], const aes_key* schedule, int bits);
