// The fixed AES-128 key under which agents encrypt their tracker login
// records. The agent and the tracker build it at run time so that it never
// stands as one literal in the binary.
#pragma once

#include <cstdint>

const int tracker_request_key_size = 16;

void make_tracker_request_key(uint8_t out[tracker_request_key_size]);
