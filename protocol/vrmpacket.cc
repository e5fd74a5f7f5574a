/*
 * Implements the framing declared in vrmpacket.h: little-endian helpers, vrm_packet's cursor over
 * the udp_packet buffer, and one builder and parser per message type. A builder starts with reset,
 * which writes the header and sets cursor and length to 13; every put goes through add_buf, which
 * moves cursor and length together and rewrites the header's body length, so the header always
 * matches the bytes written. A parser relies on begin_read having matched the datagram length to
 * the header; each read moves the cursor and fails once too few bytes remain, so fields must be
 * read in the builder's order. Pointers that parsers return point into the packet's buffer, not
 * into copies. Block data is scrambled per 16-byte unit, placed by its offset in the whole block.
 */
#include "protocol/vrmpacket.h"

#include <cstring>

#include "common/logger.h"

namespace {

// Header: type at 0, flags 1..2, session id 3..10, body length 11..12.
const int offset_type = 0;
const int offset_flags = 1;
const int offset_session = 3;
const int offset_body_len = 11;

// Fixed body bytes in front of a connect reply's map bytes: connect id,
// offset, length.
const int connect_rsp_fixed = 8 + 4 + 2;
// An offset (u32) and a length (u16) stand in front of every map piece's bytes; put_map_piece
// subtracts them to find how many map bytes still fit.
const int have_map_fixed = 4 + 2;

}  // namespace

bool is_known_msg_type(uint8_t type) {
  switch (type) {
    case msg_peer_connect:
    case msg_peer_connect_rsp:
    case msg_have_map:
    case msg_tracker_login:
    case msg_tracker_login_rsp:
    case msg_tracker_heartbeat:
    case msg_tracker_peers:
    case msg_relay_connect:
    case msg_tracker_logout:
    case msg_stun:
    case msg_block_req:
    case msg_block_data:
    case msg_block_refuse:
      return true;
    default:
      return false;
  }
}

void put_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void put_le32(uint8_t* p, uint32_t v) {
  // Byte i holds bits 8i..8i+7: 0x12345678 is written as 78 56 34 12.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint16_t get_le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t get_le32(const uint8_t* p) {
  uint32_t v = 0;
  // Built from the highest byte down, so 78 56 34 12 reads back as 0x12345678.
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

uint64_t get_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// ---- vrm_packet

vrm_packet::vrm_packet() {
  // With the header zeroed, type() and body_len() read 0 before any reset or receive.
  std::memset(data, 0, header_size);
}

void vrm_packet::reset(uint8_t type, uint64_t session_id) {
  // Zeroing the whole header first leaves flags and body length 0; cursor and len back at 13 drop
  // any body from earlier use.
  std::memset(data, 0, header_size);
  set_type(type);
  set_session_id(session_id);
  cursor = header_size;
  len = header_size;
}

uint8_t* vrm_packet::add_buf(int n) {
  // Rejects a negative n, a packet never reset (len below 13, as after construction or a failed
  // begin_read) and any growth past 1450 bytes: with len 1440, n 12 gives 1452 and fails, leaving
  // the packet unchanged.
  if (n < 0 || len < header_size || len + n > max_datagram) {
    LOG_ERROR << "packet too long " << n << " " << len << end;
    return nullptr;
  }
  // While building, cursor equals len, so the bytes are appended. They are not cleared; the caller
  // writes all of them.
  uint8_t* at = bytes() + cursor;
  cursor += n;
  len += n;
  // The body never exceeds 1437 bytes, so the new length fits in 16 bits.
  put_le16(bytes() + offset_body_len, static_cast<uint16_t>(body_len() + n));
  return at;
}

const uint8_t* vrm_packet::read(int n) {
  // On failure the cursor stays put. After a failed begin_read len is 0, so every read returns
  // null.
  if (n < 0 || cursor + n > len) return nullptr;
  const uint8_t* at = bytes() + cursor;
  cursor += n;
  return at;
}

bool vrm_packet::begin_read(int received_len) {
  // The cursor is reset first, so it stands at the body even when the datagram is refused.
  cursor = header_size;
  // A datagram of 12 bytes or fewer has no complete header, so body_len() is not consulted.
  if (received_len <= header_size - 1 || received_len > max_datagram) {
    len = 0;
    return false;
  }
  len = received_len;
  // A 20-byte datagram passes when its header says 7 body bytes and fails when it says 8; len 0 on
  // failure makes later reads fail.
  if (len != header_size + body_len()) {
    len = 0;
    return false;
  }
  return true;
}

uint16_t vrm_packet::flags() const {
  return get_le16(bytes() + offset_flags);
}
void vrm_packet::set_flags(uint16_t flags) {
  put_le16(bytes() + offset_flags, flags);
}
uint64_t vrm_packet::session_id() const {
  return get_le64(bytes() + offset_session);
}
void vrm_packet::set_session_id(uint64_t id) {
  put_le64(bytes() + offset_session, id);
}
uint16_t vrm_packet::body_len() const {
  return get_le16(bytes() + offset_body_len);
}

int vrm_packet::remaining() const {
  return len > cursor ? len - cursor : 0;
}

bool vrm_packet::put_u8(uint8_t v) {
  // Each put reserves its bytes through add_buf and writes them only when that succeeded, so a
  // failed put leaves the packet unchanged.
  uint8_t* at = add_buf(1);
  if (at == nullptr) return false;
  *at = v;
  return true;
}

bool vrm_packet::put_u16(uint16_t v) {
  uint8_t* at = add_buf(2);
  if (at == nullptr) return false;
  put_le16(at, v);
  return true;
}

bool vrm_packet::put_u32(uint32_t v) {
  uint8_t* at = add_buf(4);
  if (at == nullptr) return false;
  put_le32(at, v);
  return true;
}

bool vrm_packet::put_u64(uint64_t v) {
  uint8_t* at = add_buf(8);
  if (at == nullptr) return false;
  put_le64(at, v);
  return true;
}

bool vrm_packet::put_bytes(const void* src, int n) {
  uint8_t* at = add_buf(n);
  if (at == nullptr) return false;
  // With n 0 nothing is copied, so src may be null for an empty field.
  if (n > 0) std::memcpy(at, src, n);
  return true;
}

bool vrm_packet::read_u8(uint8_t& out) {
  const uint8_t* at = read(1);
  if (at == nullptr) return false;
  out = *at;
  return true;
}

bool vrm_packet::read_u16(uint16_t& out) {
  const uint8_t* at = read(2);
  if (at == nullptr) return false;
  out = get_le16(at);
  return true;
}

bool vrm_packet::read_u32(uint32_t& out) {
  const uint8_t* at = read(4);
  if (at == nullptr) return false;
  out = get_le32(at);
  return true;
}

bool vrm_packet::read_u64(uint64_t& out) {
  const uint8_t* at = read(8);
  if (at == nullptr) return false;
  out = get_le64(at);
  return true;
}

bool vrm_packet::read_bytes(void* out, int n) {
  const uint8_t* at = read(n);
  if (at == nullptr) return false;
  if (n > 0) std::memcpy(out, at, n);
  return true;
}

// ---- records

bool peer_record::read(vrm_packet* p) {
  // Layout: address 0..3 copied raw to keep network order, port 4..5, second port 6..7, NAT type
  // 8.
  const uint8_t* at = p->read(wire_size);
  if (at == nullptr) return false;
  std::memcpy(&ip, at, 4);
  port = get_le16(at + 4);
  second_port = get_le16(at + 6);
  nat_type = at[8];
  return true;
}

bool peer_record::write(vrm_packet* p) const {
  uint8_t* at = p->add_buf(wire_size);
  if (at == nullptr) return false;
  std::memcpy(at, &ip, 4);
  put_le16(at + 4, port);
  put_le16(at + 6, second_port);
  at[8] = nat_type;
  return true;
}

bool relay_target::read(vrm_packet* p) {
  const uint8_t* at = p->read(wire_size);
  if (at == nullptr) return false;
  // Layout: address 0..3 raw, port 4..5, NAT type 6.
  std::memcpy(&ip, at, 4);
  port = get_le16(at + 4);
  nat_type = at[6];
  return true;
}

bool relay_target::write(vrm_packet* p) const {
  uint8_t* at = p->add_buf(wire_size);
  if (at == nullptr) return false;
  std::memcpy(at, &ip, 4);
  put_le16(at + 4, port);
  at[6] = nat_type;
  return true;
}

// ---- connection requests

namespace {

bool put_connect_tail(vrm_packet* p, uint64_t connect_id, bool has_reply_port,
                      uint16_t reply_port) {
  if (!p->put_u64(connect_id)) return false;
  if (!has_reply_port) return true;
  // The reply port travels only when flag_optional_field is set; the OR keeps any flag already
  // set, and parse_connect_tail tests the same bit.
  p->set_flags(static_cast<uint16_t>(p->flags() | flag_optional_field));
  return p->put_u16(reply_port);
}

}  // namespace

bool build_peer_connect(vrm_packet* p, uint64_t session_id, const uint8_t* file_id,
                        uint64_t connect_id, bool has_reply_port, uint16_t reply_port) {
  // Body: version 2, file id 20, connect id 8 and the optional port 2: 30 or 32 bytes. The &&
  // chain stops at the first put that fails.
  p->reset(msg_peer_connect, session_id);
  return p->put_u16(vrm_protocol_version) && p->put_bytes(file_id, vrm_file_id_size) &&
         put_connect_tail(p, connect_id, has_reply_port, reply_port);
}

bool build_relay_connect(vrm_packet* p, uint64_t session_id, const uint8_t* file_id,
                         const relay_target& target, uint64_t connect_id, bool has_reply_port,
                         uint16_t reply_port) {
  // Same as the direct connect with the 7-byte relay target between file id and connect id: 37 or
  // 39 body bytes.
  p->reset(msg_relay_connect, session_id);
  return p->put_u16(vrm_protocol_version) && p->put_bytes(file_id, vrm_file_id_size) &&
         target.write(p) && put_connect_tail(p, connect_id, has_reply_port, reply_port);
}

bool parse_connect_head(vrm_packet* p, connect_msg* out) {
  if (!p->read_u16(out->version)) return false;
  out->file_id = p->read(vrm_file_id_size);
  if (out->file_id == nullptr) return false;
  // The header's type decides whether the relay target follows, matching build_relay_connect's
  // order.
  if (p->type() == msg_relay_connect) return out->target.read(p);
  return true;
}

bool parse_connect_tail(vrm_packet* p, connect_msg* out) {
  if (!p->read_u64(out->connect_id)) return false;
  out->has_reply_port = (p->flags() & flag_optional_field) != 0;
  // reply_port is zeroed so it reads 0 when the flag is absent.
  out->reply_port = 0;
  if (out->has_reply_port) return p->read_u16(out->reply_port);
  return true;
}

bool parse_connect(vrm_packet* p, connect_msg* out) {
  return parse_connect_head(p, out) && parse_connect_tail(p, out);
}

// ---- map pieces

namespace {

int put_map_piece(vrm_packet* p, uint32_t offset, const uint8_t* map, int map_len) {
  // A negative length counts as an empty map, so the piece still carries its offset and a zero
  // length.
  if (map_len < 0) map_len = 0;
  int fit = p->space_left() - have_map_fixed;
  if (fit < 0) return -1;
  // The map is cut to what fits. In a connect reply the header and connect id take 21 bytes,
  // leaving 1429 and room for 1423 map bytes; a 2000-byte map sends 1423 and returns 1423.
  int n = map_len < fit ? map_len : fit;
  if (!p->put_u32(offset) || !p->put_u16(static_cast<uint16_t>(n))) return -1;
  if (!p->put_bytes(map, n)) return -1;
  return n;
}

}  // namespace

int build_peer_connect_rsp(vrm_packet* p, uint64_t session_id, uint64_t connect_id,
                           const uint8_t* map, int map_len) {
  p->reset(msg_peer_connect_rsp, session_id);
  p->set_flags(flag_responder);
  if (!p->put_u64(connect_id)) return -1;
  // A null map sends an empty piece whatever map_len says.
  return put_map_piece(p, 0, map, map == nullptr ? 0 : map_len);
}

int build_have_map(vrm_packet* p, uint64_t session_id, uint32_t offset, const uint8_t* map,
                   int map_len) {
  p->reset(msg_have_map, session_id);
  return put_map_piece(p, offset, map, map_len);
}

bool parse_connect_rsp_id(vrm_packet* p, uint64_t* connect_id) {
  return p->read_u64(*connect_id);
}

bool parse_map_piece(vrm_packet* p, map_piece* out) {
  if (!p->read_u32(out->offset) || !p->read_u16(out->length)) return false;
  // The stated length decides how many bytes are taken; a length running past the body makes the
  // parse fail.
  out->bytes = p->read(out->length);
  return out->bytes != nullptr;
}

// ---- tracker messages

bool build_tracker_login(vrm_packet* p, uint64_t session_id, bool downloading,
                         const uint8_t record[tracker_login_record_size], uint8_t nat_type,
                         uint16_t mapped_port) {
  p->reset(msg_tracker_login, session_id);
  // flag_optional_field marks a downloading agent. Body: version 2, record 128, NAT type 1, port
  // 2: 133 bytes.
  if (downloading) p->set_flags(flag_optional_field);
  return p->put_u16(vrm_protocol_version) && p->put_bytes(record, tracker_login_record_size) &&
         p->put_u8(nat_type) && p->put_u16(mapped_port);
}

bool parse_tracker_login(vrm_packet* p, login_msg* out) {
  if (!p->read_u16(out->version)) return false;
  out->record = p->read(tracker_login_record_size);
  return out->record != nullptr && p->read_u8(out->nat_type) && p->read_u16(out->mapped_port);
}

namespace {

int put_records(vrm_packet* p, const peer_record* records, int count) {
  int written = 0;
  // A record is written only while all 9 of its bytes fit, so write cannot fail here. A peer list
  // has 1437 bytes and takes 159 records; a login reply has 1400 left after its fixed 37 bytes and
  // takes 155.
  while (written < count && p->space_left() >= peer_record::wire_size) {
    records[written].write(p);
    ++written;
  }
  return written;
}

}  // namespace

int build_tracker_login_rsp(vrm_packet* p, uint64_t session_id,
                            const uint8_t reply[tracker_login_reply_size], uint64_t file_size,
                            const peer_record* records, int count) {
  p->reset(msg_tracker_login_rsp, session_id);
  // The fixed part is 29 reply bytes and the 8-byte file size; -1 when either does not fit.
  if (!p->put_bytes(reply, tracker_login_reply_size) || !p->put_u64(file_size)) return -1;
  return put_records(p, records, count);
}

bool parse_login_reply(vrm_packet* p, const uint8_t** reply) {
  *reply = p->read(tracker_login_reply_size);
  return *reply != nullptr;
}

bool build_tracker_heartbeat(vrm_packet* p, uint64_t session_id, bool downloading, uint8_t nat_type,
                             uint16_t mapped_port,
                             const uint8_t record[tracker_heartbeat_record_size]) {
  p->reset(msg_tracker_heartbeat, session_id);
  if (downloading) p->set_flags(flag_optional_field);
  // Unlike the login, NAT type and port come before the record: 19 body bytes.
  return p->put_u8(nat_type) && p->put_u16(mapped_port) &&
         p->put_bytes(record, tracker_heartbeat_record_size);
}

bool parse_tracker_heartbeat(vrm_packet* p, heartbeat_msg* out) {
  if (!p->read_u8(out->nat_type) || !p->read_u16(out->mapped_port)) return false;
  out->record = p->read(tracker_heartbeat_record_size);
  return out->record != nullptr;
}

int build_tracker_peers(vrm_packet* p, uint64_t session_id, const peer_record* records, int count) {
  p->reset(msg_tracker_peers, session_id);
  return put_records(p, records, count);
}

bool read_next_peer(vrm_packet* p, peer_record* out) {
  return out->read(p);
}

bool build_tracker_logout(vrm_packet* p, uint64_t session_id) {
  // Only the header is sent: body length 0, so it never fails.
  p->reset(msg_tracker_logout, session_id);
  return true;
}

// ---- STUN

bool build_stun(vrm_packet* p, uint64_t probe_id, const stun_msg& msg) {
  // The header's session id slot carries the probe id.
  p->reset(msg_stun, probe_id);
  // Body: kind 0, transaction 1..4, address 5..8 raw, port 9..10.
  uint8_t* at = p->add_buf(stun_body_size);
  if (at == nullptr) return false;
  at[0] = msg.kind;
  put_le32(at + 1, msg.transaction);
  std::memcpy(at + 5, &msg.ip, 4);
  put_le16(at + 9, msg.port);
  return true;
}

bool parse_stun(vrm_packet* p, stun_msg* out) {
  const uint8_t* at = p->read(stun_body_size);
  if (at == nullptr) return false;
  out->kind = at[0];
  out->transaction = get_le32(at + 1);
  std::memcpy(&out->ip, at + 5, 4);
  out->port = get_le16(at + 9);
  return true;
}

// ---- block exchange

bool build_block_req(vrm_packet* p, uint64_t session_id, uint32_t block,
                     const uint8_t chunk_map[chunk_map_size]) {
  p->reset(msg_block_req, session_id);
  // The map length is written although it is fixed, and parse_block_req refuses any other value.
  return p->put_u32(block) && p->put_u16(chunk_map_size) && p->put_bytes(chunk_map, chunk_map_size);
}

bool parse_block_req(vrm_packet* p, block_req_msg* out) {
  if (!p->read_u32(out->block) || !p->read_u16(out->map_len)) return false;
  // A length other than chunk_map_size fails before the map bytes are read.
  if (out->map_len != chunk_map_size) return false;
  out->chunk_map = p->read(chunk_map_size);
  return out->chunk_map != nullptr;
}

uint8_t* build_block_data_head(vrm_packet* p, uint64_t session_id, uint32_t block, uint16_t chunk,
                               uint16_t length, const uint8_t* trailer) {
  p->reset(msg_block_data, session_id);
  // Body: block 4, chunk 2, length 2, then the optional 16-byte trailer, then the chunk bytes.
  if (!p->put_u32(block) || !p->put_u16(chunk) || !p->put_u16(length)) return nullptr;
  if (trailer != nullptr) {
    p->set_flags(flag_optional_field);
    if (!p->put_bytes(trailer, block_digest_size)) return nullptr;
  }
  // The chunk bytes are reserved last and returned for the caller to fill.
  return p->add_buf(length);
}

bool build_block_data(vrm_packet* p, uint64_t session_id, uint32_t block, uint16_t chunk,
                      uint16_t length, const uint8_t* trailer, const uint8_t* chunk_bytes,
                      const aes_key* key) {
  uint8_t* at = build_block_data_head(p, session_id, block, chunk, length, trailer);
  if (at == nullptr) return false;
  // The block stays plain in memory; only this outgoing copy is scrambled.
  std::memcpy(at, chunk_bytes, length);
  scramble_chunk(at, chunk, length, key);
  return true;
}

bool parse_block_data(vrm_packet* p, block_data_msg* out) {
  if (!p->read_u32(out->block) || !p->read_u16(out->chunk) || !p->read_u16(out->length)) {
    return false;
  }
  out->trailer = nullptr;
  if ((p->flags() & flag_optional_field) != 0) {
    out->trailer = p->read(block_digest_size);
    if (out->trailer == nullptr) return false;
  }
  // The trailer is read only when the flag is set, so the data offset is 8 or 24 bytes into the
  // body, as the builder wrote it.
  out->data = p->read(out->length);
  return out->data != nullptr;
}

bool build_block_refuse(vrm_packet* p, uint64_t session_id, uint32_t block) {
  p->reset(msg_block_refuse, session_id);
  return p->put_u32(block);
}

bool parse_block_refuse(vrm_packet* p, uint32_t* block) {
  return p->read_u32(*block);
}

// ---- scrambling

namespace {

// Calls f(offset within the chunk) for every scrambled unit inside it.
template <class F>
void for_each_unit_in_chunk(int chunk_index, int chunk_len, F f) {
  // Nothing happens for a negative index or a chunk shorter than one unit. The chunk's start in
  // its block is computed in 64 bits; under the header's numbers chunk 2 covers 2752..4127, so the
  // unit at 4096..4111 lies wholly inside and is passed as offset 1344.
  if (chunk_index < 0 || chunk_len < scramble_unit_size) return;
  int64_t start = static_cast<int64_t>(chunk_index) * chunk_size;
  for_each_scrambled_unit(start, start + chunk_len, f);
}

}  // namespace

void scramble_chunk(uint8_t* chunk_copy, int chunk_index, int chunk_len, const aes_key* key) {
  // Each unit is encrypted through a temporary and copied back over itself.
  for_each_unit_in_chunk(chunk_index, chunk_len, [&](int at) {
    uint8_t out[aes_block_size];
    aes_encrypt_block(chunk_copy + at, out, key, 128);
    std::memcpy(chunk_copy + at, out, aes_block_size);
  });
}

void unscramble_chunk(uint8_t* chunk_bytes, int chunk_index, int chunk_len, const aes_key* key) {
  // Decrypts the same units as scramble_chunk, so it needs the sender's chunk index and length to
  // find them.
  for_each_unit_in_chunk(chunk_index, chunk_len, [&](int at) {
    uint8_t out[aes_block_size];
    aes_decrypt_block(chunk_bytes + at, out, key, 128);
    std::memcpy(chunk_bytes + at, out, aes_block_size);
  });
}
