// The secrets an agent and its tracker share: the 128-byte login record
// (encrypted under the tracker request key), the login key both sides derive
// from the three salts and two nonces, the 29 fixed bytes of the login reply
// and the 16-byte heartbeat record (encrypted under the login key). Both the
// agent's tracker client and the lab tracker build and read them here, so the
// layouts exist once.
#pragma once

#include <cstdint>

#include "common/aes.h"
#include "protocol/vrmpacket.h"

const int tracker_user_field = 16;      // at most 15 characters and a NUL
const int tracker_password_field = 40;  // at most 39 characters and a NUL
const int tracker_nonce_count = 3;
const uint32_t tracker_record_marker = 28;  // low 16 bits of the word at 104
const uint32_t tracker_heartbeat_magic = 0xC5A7B1C9u;

struct login_record {
  uint8_t file_id[vrm_file_id_size] = {0};
  uint64_t nonce[tracker_nonce_count] = {0, 0, 0};
  char user[tracker_user_field] = {0};
  uint32_t key_index = 0;  // 0, 1 or 2: which nonce keys the login
  char password[tracker_password_field] = {0};
};

// Plain layout, then 8 independent AES blocks under `key`.
void seal_login_record(const login_record& rec, const aes_key* key,
                       uint8_t out[tracker_login_record_size]);
// Decrypts and checks the marker, the key index and both terminators; false
// for anything else (a record under another key fails the marker check with
// near certainty).
bool open_login_record(const uint8_t in[tracker_login_record_size], const aes_key* key,
                       login_record* out);

// MD5 of salt 1 | nonce (LE) | salt 2 | server nonce (8 bytes) | salt 3.
void make_tracker_login_key(uint64_t client_nonce, const uint8_t server_nonce[8], uint8_t out[16]);

// The login reply's first 29 body bytes. Over UDP the block at 12..27 is
// encrypted under the login key; over HTTP it travels plain (key null).
struct login_reply {
  uint8_t server_nonce[8] = {0};
  uint64_t session_id = 0;
  uint64_t server_clock = 0;
  uint8_t hb_gap = 0;
};

void seal_login_reply(const login_reply& rep, const aes_key* key,
                      uint8_t out[tracker_login_reply_size]);
// The client reads the server nonce first, since its login key depends on it.
void read_login_reply_nonce(const uint8_t in[tracker_login_reply_size], uint8_t nonce[8]);
void open_login_reply(const uint8_t in[tracker_login_reply_size], const aes_key* key,
                      login_reply* out);

void seal_heartbeat_record(uint64_t server_clock, const aes_key* key,
                           uint8_t out[tracker_heartbeat_record_size]);
// False when the magic word does not match (wrong key or forged record).
bool open_heartbeat_record(const uint8_t in[tracker_heartbeat_record_size], const aes_key* key,
                           uint64_t* server_clock);
