/*
 * Builds and reads the fixed binary records of a tracker login. The login record is written field
 * by field over random filler and encrypted in independent 16-byte AES blocks; opening it decrypts
 * a copy and accepts it only when the marker, the key index and both string terminators check out.
 * The login key is an MD5 over three fixed salts interleaved with the two nonces. The login reply
 * keeps the server nonce, the low session word and the heartbeat gap plain and puts the high
 * session word, a random word and the server clock in one AES block. The heartbeat record is a
 * single AES block: random bytes, the magic word, the clock and random bytes.
 */
#include "protocol/trackerauth.h"

#include <cstring>

#include "common/md5.h"
#include "common/platform.h"

namespace {

// Both sides feed these bytes to make_tracker_login_key, so an agent and a tracker with different
// salts derive different login keys and cannot read each other's replies or heartbeats.
const char* const login_salt_1 = "q7%Lw2&b";
const char* const login_salt_2 = "Xe!9r,Tm";
const char* const login_salt_3 = "z3;Kp-8#";
const int salt_len = 8;

// Offsets in the plain login record.
const int rec_file_id_a = 0;
// Layout: file id halves at 0 and 18, nonces at 10, 28 and 56, user 36..51, key index 52..55,
// password parts at 64, 88 and 116 (16, 16 and 8 bytes, 40 in all), random word at 80, marker word
// at 104; bytes 108..115 and 124..127 keep the random fill.
const int rec_nonce_0 = 10;
const int rec_file_id_b = 18;
const int rec_nonce_1 = 28;
const int rec_user = 36;
const int rec_key_index = 52;
const int rec_nonce_2 = 56;
const int rec_password_a = 64;
const int rec_random = 80;
const int rec_password_b = 88;
const int rec_marker = 104;
const int rec_password_c = 116;
const int file_id_half = 10;
const int password_part = 16;
const int password_tail = 8;

// Offsets in the login reply and in its encrypted block.
const int rep_nonce = 0;
// Reply layout: server nonce 0..7, low session word 8..11, AES block 12..27, heartbeat gap 28, 29
// bytes in all. Inside the block: high session word 0..3, random word 4..7, clock 8..15.
const int rep_session_low = 8;
const int rep_block = 12;
const int rep_hb_gap = 28;
const int blk_session_high = 0;
const int blk_spare = 4;
const int blk_clock = 8;

// Each 16-byte block is encrypted on its own and copied back over itself; a trailing run shorter
// than a block would stay as it is. For the 128-byte record that is 8 blocks.
void encrypt_blocks(uint8_t* bytes, int len, const aes_key* key) {
  for (int at = 0; at + aes_block_size <= len; at += aes_block_size) {
    uint8_t out[aes_block_size];
    aes_encrypt_block(bytes + at, out, key, 128);
    std::memcpy(bytes + at, out, aes_block_size);
  }
}

void decrypt_blocks(uint8_t* bytes, int len, const aes_key* key) {
  for (int at = 0; at + aes_block_size <= len; at += aes_block_size) {
    uint8_t out[aes_block_size];
    aes_decrypt_block(bytes + at, out, key, 128);
    std::memcpy(bytes + at, out, aes_block_size);
  }
}

// True when a NUL lies within the first size bytes, so the field can be read as a C string without
// running past it.
bool has_terminator(const char* text, int size) {
  return std::memchr(text, 0, size) != nullptr;
}

}  // namespace

void seal_login_record(const login_record& rec, const aes_key* key,
                       uint8_t out[tracker_login_record_size]) {
  // Bytes the layout leaves undefined are random, so equal records never
  // encrypt alike.
  for (int i = 0; i < tracker_login_record_size; i += 4) put_le32(out + i, rand32());
  std::memcpy(out + rec_file_id_a, rec.file_id, file_id_half);
  put_le64(out + rec_nonce_0, rec.nonce[0]);
  std::memcpy(out + rec_file_id_b, rec.file_id + file_id_half, file_id_half);
  put_le64(out + rec_nonce_1, rec.nonce[1]);
  std::memcpy(out + rec_user, rec.user, tracker_user_field);
  // Forces a NUL into the last user byte, so a 16-character user is cut to 15 and
  // open_login_record's terminator check passes.
  out[rec_user + tracker_user_field - 1] = 0;
  put_le32(out + rec_key_index, rec.key_index);
  put_le64(out + rec_nonce_2, rec.nonce[2]);
  // The password goes through a local copy so its last byte can be forced to NUL without touching
  // the caller's record; it is then split 16, 16 and 8 bytes.
  char password[tracker_password_field];
  std::memcpy(password, rec.password, tracker_password_field);
  password[tracker_password_field - 1] = 0;
  std::memcpy(out + rec_password_a, password, password_part);
  put_le32(out + rec_random, rand32());
  put_le32(out + rec_random + 4, 0);
  std::memcpy(out + rec_password_b, password + password_part, password_part);
  // Only the low 16 bits hold the marker; the high 16 stay random. With rand32() giving 0xABCD1234
  // the word is 0xABCD001C.
  put_le32(out + rec_marker, (rand32() & 0xFFFF0000u) | tracker_record_marker);
  std::memcpy(out + rec_password_c, password + 2 * password_part, password_tail);
  encrypt_blocks(out, tracker_login_record_size, key);
}

bool open_login_record(const uint8_t in[tracker_login_record_size], const aes_key* key,
                       login_record* out) {
  uint8_t plain[tracker_login_record_size];
  std::memcpy(plain, in, tracker_login_record_size);
  decrypt_blocks(plain, tracker_login_record_size, key);
  // The marker is checked before anything else is taken from the decrypted bytes.
  if ((get_le32(plain + rec_marker) & 0xFFFFu) != tracker_record_marker) return false;
  uint32_t key_index = get_le32(plain + rec_key_index);
  // The index selects one of the three nonces, so only 0, 1 and 2 pass.
  if (key_index >= static_cast<uint32_t>(tracker_nonce_count)) return false;
  login_record rec;
  std::memcpy(rec.file_id, plain + rec_file_id_a, file_id_half);
  std::memcpy(rec.file_id + file_id_half, plain + rec_file_id_b, file_id_half);
  rec.nonce[0] = get_le64(plain + rec_nonce_0);
  rec.nonce[1] = get_le64(plain + rec_nonce_1);
  rec.nonce[2] = get_le64(plain + rec_nonce_2);
  rec.key_index = key_index;
  std::memcpy(rec.user, plain + rec_user, tracker_user_field);
  std::memcpy(rec.password, plain + rec_password_a, password_part);
  std::memcpy(rec.password + password_part, plain + rec_password_b, password_part);
  std::memcpy(rec.password + 2 * password_part, plain + rec_password_c, password_tail);
  // out is written only after every check passed; on false it is left as it was.
  if (!has_terminator(rec.user, tracker_user_field) ||
      !has_terminator(rec.password, tracker_password_field)) {
    return false;
  }
  *out = rec;
  return true;
}

// The 40-byte input: salt 1 at 0, the client nonce little-endian at 8, salt 2 at 16, the server
// nonce as received at 24, salt 3 at 32.
void make_tracker_login_key(uint64_t client_nonce, const uint8_t server_nonce[8], uint8_t out[16]) {
  uint8_t input[5 * salt_len];
  std::memcpy(input, login_salt_1, salt_len);
  put_le64(input + salt_len, client_nonce);
  std::memcpy(input + 2 * salt_len, login_salt_2, salt_len);
  std::memcpy(input + 3 * salt_len, server_nonce, 8);
  std::memcpy(input + 4 * salt_len, login_salt_3, salt_len);
  md5_digest(input, sizeof input, out);
}

// The session id is split: with 0x0000000500000007 the plain word at 8 is 7 and the block's first
// word is 5. The heartbeat gap lies outside the block and is written after encryption.
void seal_login_reply(const login_reply& rep, const aes_key* key,
                      uint8_t out[tracker_login_reply_size]) {
  std::memcpy(out + rep_nonce, rep.server_nonce, 8);
  put_le32(out + rep_session_low, static_cast<uint32_t>(rep.session_id));
  uint8_t* block = out + rep_block;
  put_le32(block + blk_session_high, static_cast<uint32_t>(rep.session_id >> 32));
  put_le32(block + blk_spare, rand32());
  put_le64(block + blk_clock, rep.server_clock);
  if (key != nullptr) encrypt_blocks(block, aes_block_size, key);
  out[rep_hb_gap] = rep.hb_gap;
}

void read_login_reply_nonce(const uint8_t in[tracker_login_reply_size], uint8_t nonce[8]) {
  std::memcpy(nonce, in + rep_nonce, 8);
}

void open_login_reply(const uint8_t in[tracker_login_reply_size], const aes_key* key,
                      login_reply* out) {
  uint8_t block[aes_block_size];
  std::memcpy(block, in + rep_block, aes_block_size);
  // Decrypts a copy, so in stays as received. Nothing in the reply is checked: under a wrong key
  // the session's high word and the clock come out as arbitrary values.
  if (key != nullptr) decrypt_blocks(block, aes_block_size, key);
  std::memcpy(out->server_nonce, in + rep_nonce, 8);
  out->session_id = (static_cast<uint64_t>(get_le32(block + blk_session_high)) << 32) |
                    get_le32(in + rep_session_low);
  out->server_clock = get_le64(block + blk_clock);
  out->hb_gap = in[rep_hb_gap];
}

void seal_heartbeat_record(uint64_t server_clock, const aes_key* key,
                           uint8_t out[tracker_heartbeat_record_size]) {
  // Random 16-bit words at both ends make two records with the same clock encrypt differently.
  put_le16(out, static_cast<uint16_t>(rand32()));
  put_le32(out + 2, tracker_heartbeat_magic);
  put_le64(out + 6, server_clock);
  put_le16(out + 14, static_cast<uint16_t>(rand32()));
  encrypt_blocks(out, tracker_heartbeat_record_size, key);
}

bool open_heartbeat_record(const uint8_t in[tracker_heartbeat_record_size], const aes_key* key,
                           uint64_t* server_clock) {
  uint8_t plain[tracker_heartbeat_record_size];
  std::memcpy(plain, in, sizeof plain);
  decrypt_blocks(plain, sizeof plain, key);
  // On false *server_clock is left untouched.
  if (get_le32(plain + 2) != tracker_heartbeat_magic) return false;
  *server_clock = get_le64(plain + 6);
  return true;
}
