#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// SHA-1 digest with a reusable object: final() hands out the hex digest and
// starts over. Whole 64-byte blocks are transformed straight from the
// caller's memory and only a partial block is copied, so hashing a file of
// any size needs no memory beyond the object itself.
class sha1 {
 public:
  sha1();

  void update(const std::string& data);
  void update(const void* data, size_t len);
  // 40 lower-case hex characters; the object is reset afterwards.
  std::string final();
  void reset();

 private:
  void transform(const uint8_t block[64]);
  void transform_blocks(const uint8_t* in, size_t count);

  uint32_t state[5];
  uint8_t buffer[64];  // pending input, fewer than 64 bytes
  size_t buffer_len;
  uint64_t blocks;  // 64-byte blocks transformed so far
};
