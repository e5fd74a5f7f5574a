// The peer packet format: header bytes, size limit, framing check, every
// message type's layout, and the per-chunk scrambling of block data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/aes.h"
#include "common/logger.h"
#include "common/netutil.h"
#include "protocol/trackerkey.h"
#include "protocol/vrmpacket.h"

namespace {

// Copies exactly the first len bytes starting at bytes(), so each comparison covers the whole
// datagram: the 13-byte header plus the body, and nothing past it.
std::vector<uint8_t> wire(const vrm_packet& p) {
  return std::vector<uint8_t>(p.bytes(), p.bytes() + p.len);
}

// Loads bytes as a received datagram.
bool receive(vrm_packet* p, const std::vector<uint8_t>& bytes) {
  // The datagram is copied into data unchanged; begin_read then decides from the given length
  // alone whether the header's framing fits, the same way a socket receive would.
  std::memcpy(p->data, bytes.data(), bytes.size());
  return p->begin_read(static_cast<int>(bytes.size()));
}

// A 20-byte file id; the connect rows compare it back with memcmp over all 20 bytes.
const uint8_t test_file_id[20] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                  11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

}  // namespace

// The expected bytes show the 13-byte header as one type byte, two flag bytes, an 8-byte session
// id and a 2-byte body length. Logout has an empty body; block refusal has a 4-byte body holding
// the block number 2.
TEST(vrm_packet, golden_bytes_of_logout_and_block_refusal) {
  vrm_packet p;
  ASSERT_TRUE(build_tracker_logout(&p, 5));
  EXPECT_EQ(wire(p), (std::vector<uint8_t>{0x0F, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(build_block_refuse(&p, 1, 2));
  EXPECT_EQ(wire(p), (std::vector<uint8_t>{0x17, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 4, 0, 2, 0, 0, 0}));
}

TEST(vrm_packet, header_fields_are_little_endian) {
  vrm_packet p;
  EXPECT_EQ(p.len, 0);
  EXPECT_EQ(p.flags(), 0);
  // reset writes the type and session id and starts an empty body; set_flags and put_u32 fill in
  // the rest.
  p.reset(msg_have_map, 0x0102030405060708ull);
  p.set_flags(0x0201);
  ASSERT_TRUE(p.put_u32(0xA1B2C3D4u));
  // Flags 0x0201 come out as 01 02, the session id 0x0102030405060708 as 08 down to 01, the body
  // length as 4 0, and the u32 as D4 C3 B2 A1: every multi-byte field is least significant byte
  // first.
  EXPECT_EQ(wire(p), (std::vector<uint8_t>{5, 0x01, 0x02, 8, 7, 6, 5, 4, 3, 2, 1, 4, 0, 0xD4, 0xC3,
                                           0xB2, 0xA1}));
  EXPECT_EQ(p.session_id(), 0x0102030405060708ull);
  EXPECT_EQ(p.body_len(), 4);
  // reset clears the flags and the body again
  p.reset(msg_tracker_logout, 1);
  EXPECT_EQ(p.flags(), 0);
  EXPECT_EQ(p.body_len(), 0);
  EXPECT_EQ(p.len, 13);
}

TEST(vrm_packet, add_buf_stops_at_1450_bytes_with_a_log_line) {
  vrm_packet p;
  p.reset(msg_have_map, 1);
  // max_body is 1437, the 1450-byte packet limit minus the 13-byte header, so this one call fills
  // the packet exactly.
  ASSERT_NE(p.add_buf(vrm_packet::max_body), nullptr);
  EXPECT_EQ(p.len, 1450);
  EXPECT_EQ(p.body_len(), 1437);
  take_log_capture();
  // The failed add leaves len and body_len as they were; the log line reports the requested size 1
  // and the current length 1450.
  EXPECT_EQ(p.add_buf(1), nullptr);
  EXPECT_TRUE(log_capture_contains("packet too long 1 1450"));
  EXPECT_EQ(p.len, 1450);
  EXPECT_EQ(p.body_len(), 1437);
  EXPECT_FALSE(p.put_u8(0));  // every builder helper stops the same way
}

TEST(vrm_packet, framing_check) {
  struct row {
    int length;
    int body_len;
    bool ok;
  };
  // begin_read accepts a length only if it is at least 13, at most 1450, and equals 13 plus the
  // stated body length. So 16 and 18 with body 4 fail, being one short and one long of 17, and
  // 65535 fails against a 13-byte datagram.
  const row rows[] = {
      {12, 0, false},     {13, 0, true},       {17, 4, true}, {18, 4, false},     {16, 4, false},
      {1450, 1437, true}, {1451, 1438, false}, {0, 0, false}, {13, 65535, false},
  };
  for (const row& r : rows) {
    vrm_packet p;
    std::memset(p.data, 0, sizeof p.data);
    // A valid type byte is set so that only the length fields decide each row.
    p.data[0] = msg_tracker_peers;
    put_le16(p.bytes() + 11, static_cast<uint16_t>(r.body_len));
    EXPECT_EQ(p.begin_read(r.length), r.ok) << r.length << " " << r.body_len;
  }
}

TEST(vrm_packet, have_map_of_3000_bytes_splits_at_1423_and_2854) {
  std::vector<uint8_t> map(3000);
  for (size_t i = 0; i < map.size(); ++i) map[i] = static_cast<uint8_t>(i * 7);
  vrm_packet p;
  // Returns how many map bytes fit. 1437 body bytes minus 1423 leaves 14 bytes for the response's
  // other fields, and the packet reaches exactly 1450.
  int carried = build_peer_connect_rsp(&p, 9, 77, map.data(), 3000);
  ASSERT_EQ(carried, 1423);
  EXPECT_EQ(p.len, 1450);
  EXPECT_EQ(p.flags(), flag_responder);

  std::vector<uint32_t> offsets;
  std::vector<uint8_t> rebuilt(map.begin(), map.begin() + carried);
  int at = carried;
  // From 1423, 1577 bytes remain and one have_map carries 1431, reaching 2854; the next carries
  // the last 146, so there are two pieces.
  while (at < 3000) {
    int n = build_have_map(&p, 9, at, map.data() + at, 3000 - at);
    ASSERT_GT(n, 0);
    // 1431 is 1437 minus the 6 bytes of a have_map body that are not map bytes.
    EXPECT_LE(n, 1431);
    vrm_packet in;
    ASSERT_TRUE(receive(&in, wire(p)));
    map_piece piece;
    ASSERT_TRUE(parse_map_piece(&in, &piece));
    offsets.push_back(piece.offset);
    rebuilt.insert(rebuilt.end(), piece.bytes, piece.bytes + piece.length);
    at += n;
  }
  // Each piece reports its own offset, and concatenating the pieces must rebuild all 3000 bytes.
  EXPECT_EQ(offsets, (std::vector<uint32_t>{1423, 2854}));
  EXPECT_EQ(rebuilt, map);
}

TEST(vrm_packet, every_message_type_round_trips) {
  aes_key key;
  uint8_t key_bytes[16];
  make_tracker_request_key(key_bytes);
  aes_set_key(key_bytes, &key, 128);
  // The buffers are sized to the fixed fields the parsers compare: a 128-byte login record,
  // 16-byte heartbeat and trailer, a 29-byte login reply, a 24-byte chunk map and one full
  // 1376-byte chunk.
  uint8_t record[128], hb[16], reply[29], map24[24], trailer[16], chunk[1376];
  for (int i = 0; i < 128; ++i) record[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 16; ++i) hb[i] = trailer[i] = static_cast<uint8_t>(0xA0 + i);
  for (int i = 0; i < 29; ++i) reply[i] = static_cast<uint8_t>(100 + i);
  for (int i = 0; i < 24; ++i) map24[i] = static_cast<uint8_t>(i * 3);
  for (int i = 0; i < 1376; ++i) chunk[i] = static_cast<uint8_t>(i);
  peer_record peers[2];
  peers[0].ip = ip_aton("10.1.2.3");
  peers[0].port = 20001;
  peers[0].second_port = 0;
  peers[0].nat_type = PEER_FULL_CONE;
  peers[1].ip = ip_aton("192.168.0.9");
  peers[1].port = 8080;
  peers[1].second_port = 31000;
  peers[1].nat_type = PEER_HTTP_SOURCE;
  relay_target target;
  target.ip = ip_aton("127.0.0.1");
  target.port = 24000;
  target.nat_type = PEER_SYMMETIC;

  struct row {
    const char* name;
    std::function<bool(vrm_packet*)> build;
    std::function<bool(vrm_packet*)> parse_and_check;  // on the received copy
  };
  const std::vector<row> rows = {
      {"connect",
       [&](vrm_packet* p) { return build_peer_connect(p, 3, test_file_id, 44, false, 0); },
       [&](vrm_packet* p) {
         connect_msg m;
         // The builder is not passed a version, yet the parser must read 256.
         return parse_connect(p, &m) && m.version == 256 && !memcmp(m.file_id, test_file_id, 20) &&
                m.connect_id == 44 && !m.has_reply_port && p->remaining() == 0;
       }},
      {"connect with port",
       [&](vrm_packet* p) { return build_peer_connect(p, 3, test_file_id, 44, true, 31000); },
       [&](vrm_packet* p) {
         connect_msg m;
         // Only when a reply port is supplied does the builder set flag_optional_field.
         return parse_connect(p, &m) && m.has_reply_port && m.reply_port == 31000 &&
                p->flags() == flag_optional_field;
       }},
      {"connect rsp",
       [&](vrm_packet* p) { return build_peer_connect_rsp(p, 3, 44, map24, 24) == 24; },
       [&](vrm_packet* p) {
         uint64_t id = 0;
         map_piece m;
         return parse_connect_rsp_id(p, &id) && id == 44 && parse_map_piece(p, &m) &&
                m.offset == 0 && m.length == 24 && !memcmp(m.bytes, map24, 24);
       }},
      {"have map", [&](vrm_packet* p) { return build_have_map(p, 3, 500, map24, 24) == 24; },
       [&](vrm_packet* p) {
         map_piece m;
         return parse_map_piece(p, &m) && m.offset == 500 && m.length == 24;
       }},
      {"login",
       [&](vrm_packet* p) {
         return build_tracker_login(p, 3, true, record, PEER_PORT_RESTRICTED_CONE, 777);
       },
       [&](vrm_packet* p) {
         login_msg m;
         return parse_tracker_login(p, &m) && m.version == 256 && !memcmp(m.record, record, 128) &&
                m.nat_type == PEER_PORT_RESTRICTED_CONE && m.mapped_port == 777 &&
                p->flags() == flag_optional_field && p->len == 13 + 133;
       }},
      {"login rsp",
       [&](vrm_packet* p) {
         return build_tracker_login_rsp(p, 3, reply, 123456789, peers, 2) == 2;
       },
       [&](vrm_packet* p) {
         const uint8_t* r = nullptr;
         uint64_t size = 0;
         peer_record a, b, c;
         // After the reply and the u64 size come peer records until the body ends; the third
         // read_next_peer must fail on the empty remainder rather than invent a record.
         return parse_login_reply(p, &r) && !memcmp(r, reply, 29) && p->read_u64(size) &&
                size == 123456789 && read_next_peer(p, &a) && read_next_peer(p, &b) &&
                !read_next_peer(p, &c) && a.ip == peers[0].ip && a.port == 20001 &&
                b.second_port == 31000 && b.nat_type == PEER_HTTP_SOURCE;
       }},
      {"heartbeat",
       [&](vrm_packet* p) { return build_tracker_heartbeat(p, 3, false, PEER_FULL_CONE, 0, hb); },
       [&](vrm_packet* p) {
         heartbeat_msg m;
         return parse_tracker_heartbeat(p, &m) && m.nat_type == PEER_FULL_CONE &&
                !memcmp(m.record, hb, 16) && p->flags() == 0;
       }},
      {"peers", [&](vrm_packet* p) { return build_tracker_peers(p, 3, peers, 2) == 2; },
       [&](vrm_packet* p) {
         peer_record a, b;
         return read_next_peer(p, &a) && read_next_peer(p, &b) && p->remaining() == 0 &&
                b.port == 8080;
       }},
      {"relay connect",
       [&](vrm_packet* p) { return build_relay_connect(p, 3, test_file_id, target, 45, false, 0); },
       [&](vrm_packet* p) {
         connect_msg m;
         return parse_connect(p, &m) && m.target.ip == target.ip && m.target.port == 24000 &&
                m.target.nat_type == PEER_SYMMETIC && m.connect_id == 45 && p->len == 13 + 37;
       }},
      {"stun",
       [&](vrm_packet* p) {
         stun_msg m;
         m.kind = 2;
         m.transaction = 0xDEADBEEF;
         m.ip = ip_aton("1.2.3.4");
         m.port = 25293;
         return build_stun(p, 99, m);
       },
       [&](vrm_packet* p) {
         stun_msg m;
         return parse_stun(p, &m) && m.kind == 2 && m.transaction == 0xDEADBEEF &&
                m.ip == ip_aton("1.2.3.4") && m.port == 25293 && p->session_id() == 99;
       }},
      {"block req", [&](vrm_packet* p) { return build_block_req(p, 3, 7, map24); },
       [&](vrm_packet* p) {
         block_req_msg m;
         return parse_block_req(p, &m) && m.block == 7 && m.map_len == 24 &&
                !memcmp(m.chunk_map, map24, 24);
       }},
      {"block data with trailer",
       [&](vrm_packet* p) { return build_block_data(p, 3, 7, 190, 704, trailer, chunk, &key); },
       [&](vrm_packet* p) {
         block_data_msg m;
         return parse_block_data(p, &m) && m.block == 7 && m.chunk == 190 && m.length == 704 &&
                m.trailer != nullptr && !memcmp(m.trailer, trailer, 16) &&
                p->len == 13 + 8 + 16 + 704;
       }},
      {"block data",
       [&](vrm_packet* p) { return build_block_data(p, 3, 7, 1, 1376, nullptr, chunk, &key); },
       [&](vrm_packet* p) {
         block_data_msg m;
         return parse_block_data(p, &m) && m.trailer == nullptr && m.length == 1376;
       }},
      {"block refuse", [&](vrm_packet* p) { return build_block_refuse(p, 3, 2); },
       [&](vrm_packet* p) {
         uint32_t b = 0;
         return parse_block_refuse(p, &b) && b == 2;
       }},
  };
  for (const row& r : rows) {
    vrm_packet out;
    ASSERT_TRUE(r.build(&out)) << r.name;
    std::vector<uint8_t> bytes = wire(out);
    vrm_packet in;
    ASSERT_TRUE(receive(&in, bytes)) << r.name;
    // Only the stun row was built with session 99; every other row used 3.
    EXPECT_EQ(in.session_id(), r.name == std::string("stun") ? 99u : 3u) << r.name;
    EXPECT_TRUE(is_known_msg_type(in.type())) << r.name;
    EXPECT_TRUE(r.parse_and_check(&in)) << r.name;

    // Every shortened body (with a consistent header) is rejected by its
    // parser instead of being read past its end.
    for (size_t cut = 13; cut < bytes.size(); ++cut) {
      std::vector<uint8_t> shorter(bytes.begin(), bytes.begin() + cut);
      put_le16(shorter.data() + 11, static_cast<uint16_t>(cut - 13));
      vrm_packet s;
      ASSERT_TRUE(receive(&s, shorter));
      EXPECT_FALSE(r.parse_and_check(&s)) << r.name << " cut at " << cut;
    }
  }
}

TEST(vrm_packet, unknown_types_and_bad_map_length_are_rejected) {
  // These values sit between and beyond the built types; is_known_msg_type must reject each one.
  for (int t : {2, 3, 4, 6, 7, 13, 14, 17, 20, 24, 255}) {
    EXPECT_FALSE(is_known_msg_type(static_cast<uint8_t>(t))) << t;
  }
  vrm_packet p;
  uint8_t map24[24] = {0};
  build_block_req(&p, 1, 0, map24);
  // The map length is the u16 after the 4-byte block number. Stating 23 while 24 map bytes follow
  // must fail parsing, even though framing is consistent.
  put_le16(p.bytes() + 13 + 4, 23);  // stated map length differs from 24
  vrm_packet in;
  ASSERT_TRUE(receive(&in, wire(p)));
  block_req_msg m;
  EXPECT_FALSE(parse_block_req(&in, &m));
}

TEST(vrm_packet, record_fields_have_their_wire_forms) {
  vrm_packet p;
  p.reset(msg_tracker_peers, 0);
  peer_record r;
  r.ip = ip_aton("10.20.30.40");
  r.port = 0x1234;
  r.second_port = 0xABCD;
  r.nat_type = PEER_RESTRICTED_CONE;
  ASSERT_TRUE(r.write(&p));
  relay_target t;
  t.ip = ip_aton("1.2.3.4");
  t.port = 80;
  t.nat_type = 7;
  ASSERT_TRUE(t.write(&p));
  std::vector<uint8_t> body(p.bytes() + 13, p.bytes() + p.len);
  // A peer record takes 9 bytes: the address in dotted order, then both ports least significant
  // byte first, then one NAT byte. A relay target takes 7 bytes, with a single port.
  EXPECT_EQ(body, (std::vector<uint8_t>{10, 20, 30, 40, 0x34, 0x12, 0xCD, 0xAB, 11,  //
                                        1, 2, 3, 4, 80, 0, 7}));
}

TEST(scramble_chunk, encrypts_exactly_the_page_runs_of_the_block) {
  const int block_len = 262144;
  // With chunk_size 1376, 190 full chunks cover 261440 bytes and the 191st holds the remaining
  // 704.
  const int chunks = (block_len + chunk_size - 1) / chunk_size;
  ASSERT_EQ(chunks, 191);
  std::vector<uint8_t> block(block_len);
  for (int i = 0; i < block_len; ++i) block[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
  uint8_t key_bytes[16];
  make_tracker_request_key(key_bytes);
  aes_key key;
  ASSERT_TRUE(aes_set_key(key_bytes, &key, 128));

  // Expected: the block with every 16-byte run at a multiple of 4096 encrypted.
  std::vector<uint8_t> expected = block;
  // page_step is the 4096 spacing of the runs. A run is encrypted only if all 16 of its bytes lie
  // inside the block, giving 262144 / 4096 = 64 runs here.
  for (int at = 0; at + 16 <= block_len; at += page_step) {
    aes_encrypt_block(&block[at], &expected[at], &key, 128);
  }

  std::vector<uint8_t> sent;
  int runs_seen = 0;
  for (int c = 0; c < chunks; ++c) {
    int start = c * chunk_size;
    int n = std::min(chunk_size, block_len - start);
    if (c == chunks - 1) {
      EXPECT_EQ(n, 704);
    }
    std::vector<uint8_t> copy(block.begin() + start, block.begin() + start + n);
    scramble_chunk(copy.data(), c, n, &key);
    int changed = 0;
    // 1376 and 704 are both multiples of 16, so the 16-byte comparison windows line up with any
    // run that falls inside a chunk. A chunk is shorter than 4096, so it can hold at most one run.
    for (int i = 0; i < n; i += 16) changed += memcmp(&copy[i], &block[start + i], 16) != 0;
    EXPECT_LE(changed, 1) << c;
    runs_seen += changed;
    sent.insert(sent.end(), copy.begin(), copy.end());
    // unscramble_chunk must undo the scrambling for the same chunk index and length, restoring the
    // plain bytes.
    unscramble_chunk(copy.data(), c, n, &key);
    EXPECT_EQ(0, memcmp(copy.data(), &block[start], n)) << c;
  }
  EXPECT_EQ(runs_seen, block_len / page_step);
  EXPECT_EQ(sent, expected);
}

TEST(scramble_chunk, a_short_last_block_keeps_a_run_that_does_not_fit) {
  // A block of 4100 bytes: chunk 2 covers 2752..4100; the run at 4096 would
  // end at 4112, past the chunk, so it stays plain.
  uint8_t key_bytes[16] = {0};
  aes_key key;
  aes_set_key(key_bytes, &key, 128);
  std::vector<uint8_t> chunk(4100 - 2752, 0x5A);
  std::vector<uint8_t> copy = chunk;
  // Chunk 2 starts at 2 * 1376 = 2752, so the run at block offset 4096 sits at chunk offset 1344.
  // With 1348 bytes it would end at 1360, past the chunk, so nothing changes.
  scramble_chunk(copy.data(), 2, static_cast<int>(copy.size()), &key);
  EXPECT_EQ(copy, chunk);
  // With 4112 bytes the run fits and is encrypted, at chunk offset 1344.
  std::vector<uint8_t> longer(4112 - 2752, 0x5A);
  copy = longer;
  scramble_chunk(copy.data(), 2, static_cast<int>(copy.size()), &key);
  EXPECT_NE(0, memcmp(copy.data() + 1344, longer.data() + 1344, 16));
  // Only the run changes: the 1344 bytes before it stay plain.
  EXPECT_EQ(0, memcmp(copy.data(), longer.data(), 1344));
}

TEST(tracker_request_key, is_the_agreed_key) {
  uint8_t key[16];
  make_tracker_request_key(key);
  const uint8_t expected[16] = {0x5f, 0x3a, 0x91, 0xc4, 0x07, 0xe2, 0x6b, 0xd8,
                                0x2c, 0x44, 0xb9, 0x10, 0x7e, 0xa3, 0xf6, 0x01};
  EXPECT_EQ(0, memcmp(key, expected, 16));
}
