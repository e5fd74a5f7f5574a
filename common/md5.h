#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// MD5 message digest. A context is plain data owned by its caller; it holds
// no heap memory and may be copied to fork a running digest. Block digests,
// request tokens and checksums across the program all go through here, so
// update() reads whole 64-byte blocks straight from the caller's memory.

struct md5_ctx {
  uint32_t count[2];  // message length in bits, low word first
  uint32_t state[4];
  uint8_t buffer[64];  // input not yet transformed (count / 8 mod 64 bytes)
  uint8_t digest[16];  // valid once finished
};

constexpr size_t md5_digest_size = 16;
constexpr size_t md5_hex_size = 2 * md5_digest_size + 1;

void md5_init(md5_ctx* ctx);
void md5_update(md5_ctx* ctx, const void* data, size_t len);
// Pads, finishes and copies the digest to both ctx->digest and `digest`.
// The context must be initialised again before it is reused.
void md5_final(md5_ctx* ctx, uint8_t digest[16]);
// Finishes like md5_final and writes 32 lower-case hex characters plus NUL.
void md5_hex(md5_ctx* ctx, char out[33]);

// One-shot helpers for the common case of a single contiguous input.
void md5_digest(const void* data, size_t len, uint8_t out[16]);
std::string md5_hex_of(const void* data, size_t len);
