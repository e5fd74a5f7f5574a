// The one framing of every datagram between agents, the UDP tracker and the
// STUN server, and of the HTTP tracker's reply bodies: a 13-byte
// little-endian header (type, flags, session id, body length) and a typed
// body. A vrm_packet is built or parsed in place in the datagram buffer of
// its udp_packet; builders reset it and write the whole body, parsers read the
// fields in layout order and return false when the body is too short, and the
// caller then drops the message without reply.
//
// Field forms: integers little-endian; an IPv4 address is 4 bytes in network
// order (as it stands in a socket address); a port is a little-endian u16
// holding the port value itself.
#pragma once

#include <cstdint>

#include "common/aes.h"
#include "common/udpsocket.h"
#include "protocol/blockformat.h"

enum vrm_msg_type : uint8_t {
  msg_peer_connect = 0,
  msg_peer_connect_rsp = 1,
  msg_have_map = 5,
  msg_tracker_login = 8,
  msg_tracker_login_rsp = 9,
  msg_tracker_heartbeat = 10,
  msg_tracker_peers = 11,
  msg_relay_connect = 12,
  msg_tracker_logout = 15,
  msg_stun = 16,
  msg_block_req = 21,
  msg_block_data = 22,
  msg_block_refuse = 23,
};

// Every other type is ignored by every receiver.
bool is_known_msg_type(uint8_t type);

// Header flags.
const uint16_t flag_optional_field = 0x0001;  // meaning per type
const uint16_t flag_responder = 0x0002;       // set in msg_peer_connect_rsp

// NAT types as the agent's probe decides them; HTTP sources in a tracker's
// list carry nat_type 1.
const uint8_t PEER_FULL_CONE = 10;
const uint8_t PEER_RESTRICTED_CONE = 11;
const uint8_t PEER_PORT_RESTRICTED_CONE = 12;
const uint8_t PEER_SYMMETIC = 13;
const uint8_t PEER_HTTP_SOURCE = 1;

const uint16_t vrm_protocol_version = 256;
const int vrm_file_id_size = 20;
// The file id as text in links, control requests and their replies: hex.
const int file_id_text_length = 2 * vrm_file_id_size;
// Where agents find the tracker's UDP side and the NAT probe server unless
// told a port.
const uint16_t tracker_default_udp_port = 25288;
const uint16_t default_stun_port = 25293;
const int tracker_login_record_size = 128;
const int tracker_heartbeat_record_size = 16;
const int tracker_login_reply_size = 29;
const int stun_body_size = 11;

class vrm_packet;

// 9 bytes: one entry of a tracker's peer list.
struct peer_record {
  static const int wire_size = 9;
  uint32_t ip = 0;  // network order
  uint16_t port = 0;
  uint16_t second_port = 0;  // gateway-mapped port, 0 if none
  uint8_t nat_type = 0;

  bool read(vrm_packet* packet);
  bool write(vrm_packet* packet) const;
};

// 7 bytes: whom a relayed connect is for. The sender leaves nat_type
// unspecified; after the tracker rewrote it, it describes the requester.
struct relay_target {
  static const int wire_size = 7;
  uint32_t ip = 0;  // network order
  uint16_t port = 0;
  uint8_t nat_type = 0;

  bool read(vrm_packet* packet);
  bool write(vrm_packet* packet) const;
};

class vrm_packet : public udp_packet {
 public:
  static const int header_size = 13;
  static const int max_datagram = 1450;
  static const int max_body = max_datagram - header_size;  // 1437

  vrm_packet();  // length 0, header zeroed

  // Ready for building: cursor and length 13, flags 0, body_len 0.
  void reset(uint8_t type, uint64_t session_id);
  // Reserves n body bytes at the cursor. Past 1450 bytes in all it logs
  // "packet too long " and returns null; the caller stops building.
  uint8_t* add_buf(int n);
  // The next n body bytes of a received packet, or null when fewer remain.
  const uint8_t* read(int n);
  // Takes a received datagram of received_len bytes and positions the cursor
  // at the body. False unless it passes the framing check: longer than 12
  // bytes and exactly 13 + body_len.
  bool begin_read(int received_len);
  // Back to the first body byte (a second handler re-reads from the start).
  void rewind() { cursor = header_size; }

  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(data); }
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(data); }
  uint8_t type() const { return bytes()[0]; }
  void set_type(uint8_t type) { bytes()[0] = type; }
  uint16_t flags() const;
  void set_flags(uint16_t flags);
  uint64_t session_id() const;
  void set_session_id(uint64_t id);
  uint16_t body_len() const;
  // Unread body bytes while parsing; free space while building.
  int remaining() const;
  int space_left() const { return max_datagram - len; }
  int cursor_offset() const { return cursor; }

  // Builders: false (after the add_buf log line) when the datagram is full.
  bool put_u8(uint8_t v);
  bool put_u16(uint16_t v);
  bool put_u32(uint32_t v);
  bool put_u64(uint64_t v);
  bool put_bytes(const void* src, int n);
  // Parsers: false when the body is too short; out untouched then.
  bool read_u8(uint8_t& out);
  bool read_u16(uint16_t& out);
  bool read_u32(uint32_t& out);
  bool read_u64(uint64_t& out);
  bool read_bytes(void* out, int n);

 private:
  int cursor = header_size;
};

// Little-endian field access for buffers outside a packet (records inside
// encrypted blocks, reply fields).
void put_le16(uint8_t* p, uint16_t v);
void put_le32(uint8_t* p, uint32_t v);
void put_le64(uint8_t* p, uint64_t v);
uint16_t get_le16(const uint8_t* p);
uint32_t get_le32(const uint8_t* p);
uint64_t get_le64(const uint8_t* p);

// ---- Connection requests: types 0 (direct) and 12 (relayed by the tracker).

struct connect_msg {
  uint16_t version = 0;
  const uint8_t* file_id = nullptr;  // 20 bytes inside the packet
  relay_target target;               // type 12 only
  uint64_t connect_id = 0;
  bool has_reply_port = false;
  uint16_t reply_port = 0;
};

bool build_peer_connect(vrm_packet* p, uint64_t session_id, const uint8_t* file_id,
                        uint64_t connect_id, bool has_reply_port, uint16_t reply_port);
bool build_relay_connect(vrm_packet* p, uint64_t session_id, const uint8_t* file_id,
                         const relay_target& target, uint64_t connect_id, bool has_reply_port,
                         uint16_t reply_port);
// The dispatch reads the head (version, file id and, for type 12, the relay
// target) to find the file; the session then reads the tail (connect id and
// the optional reply port). parse_connect does both.
bool parse_connect_head(vrm_packet* p, connect_msg* out);
bool parse_connect_tail(vrm_packet* p, connect_msg* out);
bool parse_connect(vrm_packet* p, connect_msg* out);

// ---- Map pieces: type 1 (connect reply) and type 5.

struct map_piece {
  uint32_t offset = 0;
  uint16_t length = 0;
  const uint8_t* bytes = nullptr;  // inside the packet
};

// Both return the number of map bytes carried (as many as fit), or -1 when
// not even the fixed fields fit.
int build_peer_connect_rsp(vrm_packet* p, uint64_t session_id, uint64_t connect_id,
                           const uint8_t* map, int map_len);
int build_have_map(vrm_packet* p, uint64_t session_id, uint32_t offset, const uint8_t* map,
                   int map_len);
bool parse_connect_rsp_id(vrm_packet* p, uint64_t* connect_id);
// offset, length and the bytes; false when fewer than length bytes follow.
bool parse_map_piece(vrm_packet* p, map_piece* out);

// ---- Tracker messages.

struct login_msg {
  uint16_t version = 0;
  const uint8_t* record = nullptr;  // 128 encrypted bytes inside the packet
  uint8_t nat_type = 0;
  uint16_t mapped_port = 0;
};

bool build_tracker_login(vrm_packet* p, uint64_t session_id, bool downloading,
                         const uint8_t record[tracker_login_record_size], uint8_t nat_type,
                         uint16_t mapped_port);
bool parse_tracker_login(vrm_packet* p, login_msg* out);

// The reply's fixed 29 bytes, the file size, then as many records as fit;
// returns the number of records written, -1 when the fixed part did not fit.
int build_tracker_login_rsp(vrm_packet* p, uint64_t session_id,
                            const uint8_t reply[tracker_login_reply_size], uint64_t file_size,
                            const peer_record* records, int count);
// The 29 login bytes; the packet is then positioned at the file size.
bool parse_login_reply(vrm_packet* p, const uint8_t** reply);

struct heartbeat_msg {
  uint8_t nat_type = 0;
  uint16_t mapped_port = 0;
  const uint8_t* record = nullptr;  // 16 encrypted bytes inside the packet
};

bool build_tracker_heartbeat(vrm_packet* p, uint64_t session_id, bool downloading, uint8_t nat_type,
                             uint16_t mapped_port,
                             const uint8_t record[tracker_heartbeat_record_size]);
bool parse_tracker_heartbeat(vrm_packet* p, heartbeat_msg* out);

// Returns the number of records written (as many as fit).
int build_tracker_peers(vrm_packet* p, uint64_t session_id, const peer_record* records, int count);
// Peer records follow until fewer than 9 bytes remain; reads the next one.
bool read_next_peer(vrm_packet* p, peer_record* out);

bool build_tracker_logout(vrm_packet* p, uint64_t session_id);

// ---- STUN probe (its header session id is the probe id).

struct stun_msg {
  uint8_t kind = 0;
  uint32_t transaction = 0;
  uint32_t ip = 0;  // network order
  uint16_t port = 0;
};

bool build_stun(vrm_packet* p, uint64_t probe_id, const stun_msg& msg);
bool parse_stun(vrm_packet* p, stun_msg* out);

// ---- Block exchange.

struct block_req_msg {
  uint32_t block = 0;
  uint16_t map_len = 0;
  const uint8_t* chunk_map = nullptr;  // 24 bytes inside the packet
};

bool build_block_req(vrm_packet* p, uint64_t session_id, uint32_t block,
                     const uint8_t chunk_map[chunk_map_size]);
// False also when the stated map length is not 24.
bool parse_block_req(vrm_packet* p, block_req_msg* out);

struct block_data_msg {
  uint32_t block = 0;
  uint16_t chunk = 0;
  uint16_t length = 0;
  const uint8_t* trailer = nullptr;  // 16 bytes with flags bit 0, else null
  const uint8_t* data = nullptr;     // length bytes inside the packet
};

// Writes the fields and the trailer (when given, which sets flags bit 0) and
// returns where the chunk's length bytes go, or null when they do not fit.
uint8_t* build_block_data_head(vrm_packet* p, uint64_t session_id, uint32_t block, uint16_t chunk,
                               uint16_t length, const uint8_t* trailer);
// The whole message: copies the chunk from the block and scrambles the copy
// under the file's content key.
bool build_block_data(vrm_packet* p, uint64_t session_id, uint32_t block, uint16_t chunk,
                      uint16_t length, const uint8_t* trailer, const uint8_t* chunk_bytes,
                      const aes_key* key);
bool parse_block_data(vrm_packet* p, block_data_msg* out);

bool build_block_refuse(vrm_packet* p, uint64_t session_id, uint32_t block);
bool parse_block_refuse(vrm_packet* p, uint32_t* block);

// ---- Scrambling of block data.

// Encrypts, in a chunk's outgoing copy, every 16-byte run of the block that
// starts at a multiple of 4096 and lies wholly inside the chunk. chunk_index
// places the chunk in its block (it starts at chunk_index * 1376).
void scramble_chunk(uint8_t* chunk_copy, int chunk_index, int chunk_len, const aes_key* key);
// The inverse, for a chunk on its own (a whole block is unscrambled by its
// block buffer once its digest matched).
void unscramble_chunk(uint8_t* chunk_bytes, int chunk_index, int chunk_len, const aes_key* key);
