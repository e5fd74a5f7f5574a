// The peer and tracker datagram: the framing check, then every reader the
// receivers use for the packet's type, in the order they use them. A packet
// that parses is built again with the matching builder and must come out as
// the same bytes (fields the builder fixes itself, such as the protocol
// version, are taken from the input first). The tracker's login reply is
// opened both ways (plain as over HTTP, under a key as over UDP) and its
// peer records read to the end, as the task reads them.
#include <cstring>

#include "common/aes.h"
#include "protocol/trackerauth.h"
#include "protocol/vrmpacket.h"
#include "tests/fuzz/fuzz_driver.h"

// Supplies the fuzz driver with the looper it runs; each call makes a new fuzz_looper.
eventlooper* fuzz_make_looper() { return new fuzz_looper; }

namespace {

// Compares the body the builder wrote with the body bytes the parsers read.
void expect_same(const vrm_packet& in, int consumed, const vrm_packet& out, const char* what) {
  // The rebuilt packet must be exactly as long as the part of the input the parsers read, and its
  // body must be equal; input bytes past the cursor are not compared. With 10 body bytes read,
  // out.len must be header_size + 10. The header counts only through its type and session id.
  if (out.len != consumed || std::memcmp(in.bytes() + vrm_packet::header_size,
                                         out.bytes() + vrm_packet::header_size,
                                         consumed - vrm_packet::header_size) != 0) {
    fuzz_fail(what);
  }
  if (out.type() != in.type() || out.session_id() != in.session_id()) fuzz_fail(what);
}

void check_connect(vrm_packet& p) {
  connect_msg msg;
  if (!parse_connect(&p, &msg)) return;
  int consumed = p.cursor_offset();
  vrm_packet out;
  // A relay connect carries a target that the peer connect lacks, so each type goes back through
  // its own builder.
  if (p.type() == msg_relay_connect) {
    build_relay_connect(&out, p.session_id(), msg.file_id, msg.target, msg.connect_id,
                        msg.has_reply_port, msg.reply_port);
  } else {
    build_peer_connect(&out, p.session_id(), msg.file_id, msg.connect_id, msg.has_reply_port,
                       msg.reply_port);
  }
  // Writes the input's version, little-endian, over the first two body bytes the builder wrote.
  put_le16(out.bytes() + vrm_packet::header_size, msg.version);
  expect_same(p, consumed, out, "connect re-encodes");
  // expect_same does not look at flags, so the optional-field bit is compared here on its own.
  if (((out.flags() ^ p.flags()) & flag_optional_field) != 0) fuzz_fail("connect flag");
}

void check_map(vrm_packet& p) {
  uint64_t connect_id = 0;
  // The connect reply puts its connect id ahead of the map piece, and reading it first leaves the
  // cursor at the piece. Have-map packets start with the piece.
  if (p.type() == msg_peer_connect_rsp && !parse_connect_rsp_id(&p, &connect_id)) return;
  map_piece piece;
  if (!parse_map_piece(&p, &piece)) return;
  // The piece points into the input buffer, so its end must not pass the bytes the packet holds.
  if (piece.bytes + piece.length > p.bytes() + p.len) fuzz_fail("map piece past the packet");
  int consumed = p.cursor_offset();
  vrm_packet out;
  int n;
  if (p.type() == msg_peer_connect_rsp) {
    n = build_peer_connect_rsp(&out, p.session_id(), connect_id, piece.bytes, piece.length);
    if (piece.offset != 0) return;  // the reply always starts the map at 0
  } else {
    n = build_have_map(&out, p.session_id(), piece.offset, piece.bytes, piece.length);
  }
  // Both builders return how many map bytes they placed; fewer than the parsed length means the
  // piece no longer fits in a packet.
  if (n != piece.length) fuzz_fail("map piece fits again");
  expect_same(p, consumed, out, "map piece re-encodes");
}

void check_login(vrm_packet& p) {
  login_msg msg;
  if (!parse_tracker_login(&p, &msg)) return;
  int consumed = p.cursor_offset();
  vrm_packet out;
  build_tracker_login(&out, p.session_id(), (p.flags() & flag_optional_field) != 0, msg.record,
                      msg.nat_type, msg.mapped_port);
  put_le16(out.bytes() + vrm_packet::header_size, msg.version);
  expect_same(p, consumed, out, "login re-encodes");
}

// The reply as both tracker clients read it, then the records that follow.
void check_login_reply(vrm_packet& p) {
  const uint8_t* bytes = nullptr;
  if (!parse_login_reply(&p, &bytes)) return;
  // The reply is read in place from the packet, so its whole fixed size must lie within the
  // received bytes.
  if (bytes + tracker_login_reply_size > p.bytes() + p.len) fuzz_fail("reply past the packet");
  login_reply plain;
  // A null key reads the reply plain. Sealing and opening it again must give back the same session
  // id, clock, heartbeat gap and nonce; fields are compared, not the sealed bytes.
  open_login_reply(bytes, nullptr, &plain);
  uint8_t resealed[tracker_login_reply_size];
  seal_login_reply(plain, nullptr, resealed);
  login_reply again;
  open_login_reply(resealed, nullptr, &again);
  if (again.session_id != plain.session_id || again.server_clock != plain.server_clock ||
      again.hb_gap != plain.hb_gap || std::memcmp(again.server_nonce, plain.server_nonce, 8) != 0) {
    fuzz_fail("login reply round trip");
  }
  uint8_t nonce[8];
  // The keyed open derives a key from the reply's nonce and a fixed number. Its result is not
  // checked; only the path itself is run.
  read_login_reply_nonce(bytes, nonce);
  uint8_t login_key[16];
  make_tracker_login_key(0x1234, nonce, login_key);
  aes_key schedule;
  aes_set_key(login_key, &schedule, 128);
  login_reply keyed;
  open_login_reply(bytes, &schedule, &keyed);
  uint64_t file_size = 0;
  // The file size follows the reply in the body; a body that ends before it stops the check here.
  if (!p.read_u64(file_size)) return;
  peer_record r;
  int records = 0;
  while (p.remaining() >= peer_record::wire_size && read_next_peer(&p, &r)) ++records;
  // Every whole record after the header, the reply and the 8-byte size must have been read, while
  // the integer division drops a partial tail. With room for two and a half records, exactly two
  // must be counted.
  if (records != (p.len - vrm_packet::header_size - tracker_login_reply_size - 8) /
                     peer_record::wire_size) {
    fuzz_fail("every whole peer record is read");
  }
}

void check_heartbeat(vrm_packet& p) {
  heartbeat_msg msg;
  if (!parse_tracker_heartbeat(&p, &msg)) return;
  int consumed = p.cursor_offset();
  vrm_packet out;
  build_tracker_heartbeat(&out, p.session_id(), (p.flags() & flag_optional_field) != 0,
                          msg.nat_type, msg.mapped_port, msg.record);
  expect_same(p, consumed, out, "heartbeat re-encodes");
}

void check_peers(vrm_packet& p) {
  // One slot for each whole record that fits in the largest body, plus one.
  peer_record records[vrm_packet::max_body / peer_record::wire_size + 1];
  int n = 0;
  while (p.remaining() >= peer_record::wire_size && read_next_peer(&p, &records[n])) ++n;
  // The loop ends either at a short tail or when read_next_peer refuses a record; only a short
  // tail is allowed.
  if (p.remaining() >= peer_record::wire_size) fuzz_fail("peer records left unread");
  int consumed = p.cursor_offset();
  vrm_packet out;
  if (build_tracker_peers(&out, p.session_id(), records, n) != n) fuzz_fail("peers fit again");
  expect_same(p, consumed, out, "peer list re-encodes");
}

void check_stun(vrm_packet& p) {
  stun_msg msg;
  if (!parse_stun(&p, &msg)) return;
  int consumed = p.cursor_offset();
  vrm_packet out;
  build_stun(&out, p.session_id(), msg);
  expect_same(p, consumed, out, "probe reply re-encodes");
}

void check_block_req(vrm_packet& p) {
  block_req_msg msg;
  if (!parse_block_req(&p, &msg)) return;
  if (msg.map_len != chunk_map_size) fuzz_fail("block request map length");
  int consumed = p.cursor_offset();
  vrm_packet out;
  build_block_req(&out, p.session_id(), msg.block, msg.chunk_map);
  expect_same(p, consumed, out, "block request re-encodes");
}

void check_block_data(vrm_packet& p) {
  block_data_msg msg;
  if (!parse_block_data(&p, &msg)) return;
  if (msg.data + msg.length > p.bytes() + p.len) fuzz_fail("block data past the packet");
  int consumed = p.cursor_offset();
  vrm_packet out;
  // The head builder writes everything up to the payload and returns where the payload goes, or
  // null when the length no longer fits. The payload is copied in afterwards.
  uint8_t* at = build_block_data_head(&out, p.session_id(), msg.block, msg.chunk, msg.length,
                                      msg.trailer);
  if (at == nullptr) fuzz_fail("block data fits again");
  std::memcpy(at, msg.data, msg.length);
  expect_same(p, consumed, out, "block data re-encodes");
  // Scrambling is its own inverse pair at any chunk position.
  static const uint8_t raw_key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  aes_key key;
  aes_set_key(raw_key, &key, 128);
  uint8_t copy[vrm_packet::max_body];
  std::memcpy(copy, msg.data, msg.length);
  scramble_chunk(copy, msg.chunk, msg.length, &key);
  unscramble_chunk(copy, msg.chunk, msg.length, &key);
  if (std::memcmp(copy, msg.data, msg.length) != 0) fuzz_fail("scramble round trip");
}

void check_refuse(vrm_packet& p) {
  uint32_t block = 0;
  if (!parse_block_refuse(&p, &block)) return;
  int consumed = p.cursor_offset();
  vrm_packet out;
  build_block_refuse(&out, p.session_id(), block);
  expect_same(p, consumed, out, "refusal re-encodes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vrm_packet p;
  // At most the buffer's capacity is copied, but begin_read receives the input's real length,
  // clamped to fit an int. Oversized inputs therefore reach the framing check with their true
  // size.
  size_t n = size < static_cast<size_t>(udp_packet::capacity) ? size : udp_packet::capacity;
  std::memcpy(p.data, data, n);
  if (!p.begin_read(static_cast<int>(size > INT32_MAX ? INT32_MAX : size))) return 0;
  // Whenever framing succeeds, the length must equal the header plus the body length the header
  // states.
  if (p.len != vrm_packet::header_size + p.body_len()) fuzz_fail("framing length");
  if (!is_known_msg_type(p.type())) return 0;
  switch (p.type()) {
    case msg_peer_connect:
    case msg_relay_connect:
      check_connect(p);
      break;
    case msg_peer_connect_rsp:
    case msg_have_map:
      check_map(p);
      break;
    case msg_tracker_login:
      check_login(p);
      break;
    case msg_tracker_login_rsp:
      check_login_reply(p);
      break;
    case msg_tracker_heartbeat:
      check_heartbeat(p);
      break;
    case msg_tracker_peers:
      check_peers(p);
      break;
    case msg_stun:
      check_stun(p);
      break;
    case msg_block_req:
      check_block_req(p);
      break;
    case msg_block_data:
      check_block_data(p);
      break;
    case msg_block_refuse:
      check_refuse(p);
      break;
    default:
      break;
  }
  // Whichever reader ran, the cursor must end within the packet's length.
  if (p.remaining() < 0 || p.cursor_offset() > p.len) fuzz_fail("cursor past the packet");
  return 0;
}
