#include "protocol/trackerkey.h"

namespace {

// Two halves whose XOR is the key; neither half alone is the key.
const uint8_t key_half_a[tracker_request_key_size] = {
    0xfc, 0x2c, 0xda, 0x24, 0xde, 0x9e, 0x44, 0x50, 0x39, 0xa2, 0x79, 0x6b, 0x47, 0x71, 0x52, 0x5f,
};
const uint8_t key_half_b[tracker_request_key_size] = {
    0xa3, 0x16, 0x4b, 0xe0, 0xd9, 0x7c, 0x2f, 0x88, 0x15, 0xe6, 0xc0, 0x7b, 0x39, 0xd2, 0xa4, 0x5e,
};

}  // namespace

void make_tracker_request_key(uint8_t out[tracker_request_key_size]) {
  for (int i = 0; i < tracker_request_key_size; ++i) {
    out[i] = static_cast<uint8_t>(key_half_a[i] ^ key_half_b[i]);
  }
}
