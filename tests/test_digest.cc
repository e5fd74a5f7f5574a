/*
 * Checks the MD5, SHA-1 and AES routines against fixed known-answer vectors, and the hex,
 * host:port, search, splitting and integer-parsing helpers against tables of edge cases. Each
 * digest is also computed from one patterned input fed in three pieces, cut at every ordered pair
 * of points near block and padding boundaries, and must equal the one-shot result. A single SHA-1
 * object is reused across those runs, so its final() must leave it ready for a new message. AES
 * rows are checked in both directions and in place. The text helpers get out-of-range, null and
 * truncated input, and sentinels catch writes past the expected output.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/aes.h"
#include "common/md5.h"
#include "common/sha1.h"
#include "common/textutil.h"
#include "protocol/controlauth.h"

namespace {

// input is a std::string so rows can hold built strings of repeated 'a'; hex holds the expected
// digest in lower case.
struct digest_row {
  std::string input;
  const char* hex;
};

// Needs cut1 <= cut2 <= data.size(); the three updates cover [0,cut1), [cut1,cut2) and [cut2,end),
// so equal cuts or a cut at either end feed a zero-length piece.
std::string md5_in_pieces(const std::string& data, size_t cut1, size_t cut2) {
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, data.data(), cut1);
  md5_update(&ctx, data.data() + cut1, cut2 - cut1);
  md5_update(&ctx, data.data() + cut2, data.size() - cut2);
  char hex[md5_hex_size];
  md5_hex(&ctx, hex);
  return hex;
}

// The three updates use the pointer-and-length, std::string and pointer-and-length forms in turn,
// so one pass exercises both overloads; digest is taken by reference and reused by the caller
// across every cut pair.
std::string sha1_in_pieces(sha1& digest, const std::string& data, size_t cut1, size_t cut2) {
  digest.update(data.data(), cut1);
  digest.update(data.substr(cut1, cut2 - cut1));
  digest.update(data.data() + cut2, data.size() - cut2);
  return digest.final();
}

// Bytes that differ at every position, so a block fed twice or skipped shows.
std::string patterned(size_t n) {
  // The step 131 is odd, so any 256 consecutive bytes are all distinct; i = 0, 1, 2 give 7, 138
  // and 13 (269 & 0xff).
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + 7) & 0xff);
  return s;
}

// The count passed is the full character count, giving strlen / 2 bytes; a failed decode is
// recorded by EXPECT but the vector is still returned.
std::vector<uint8_t> from_hex(const char* hex) {
  std::vector<uint8_t> bytes(std::strlen(hex) / 2);
  EXPECT_TRUE(hex_to_bytes(hex, bytes.data(), int(std::strlen(hex)))) << hex;
  return bytes;
}

std::string to_hex(const uint8_t* bytes, size_t n) {
  // Room for 2n digits plus the terminator bytes_to_hex writes; pop_back drops that NUL so the
  // string holds exactly the digits, and n = 0 yields an empty string.
  std::string hex(2 * n + 1, '\0');
  bytes_to_hex(bytes, n, &hex[0]);
  hex.pop_back();
  return hex;
}

// Cut points around the 64-byte block and the 56-byte padding boundaries.
const size_t cuts[] = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 200, 301};

}  // namespace

TEST(md5, matches_published_and_padding_boundary_vectors) {
  const digest_row rows[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
      {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
      {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
      {std::string(120, 'a'), "5f61c0ccad4cac44c75ff505e1f1e537"},
  };
  // Each row goes through three entry points: the hex helper, the raw digest and
  // init/update/final.
  for (const digest_row& r : rows) {
    EXPECT_EQ(md5_hex_of(r.input.data(), r.input.size()), r.hex) << r.input.size() << " bytes";

    uint8_t raw[md5_digest_size];
    md5_digest(r.input.data(), r.input.size(), raw);
    EXPECT_EQ(to_hex(raw, sizeof(raw)), r.hex);

    md5_ctx ctx;
    md5_init(&ctx);
    md5_update(&ctx, r.input.data(), r.input.size());
    uint8_t finished[md5_digest_size];
    md5_final(&ctx, finished);
    // md5_final must leave in ctx.digest the same bytes it writes to its output.
    EXPECT_EQ(0, std::memcmp(finished, ctx.digest, md5_digest_size));
    EXPECT_EQ(to_hex(finished, sizeof(finished)), r.hex);
  }
}

TEST(md5, pieces_at_any_boundary_equal_one_shot) {
  const std::string data = patterned(301);
  const std::string whole = md5_hex_of(data.data(), data.size());
  for (size_t a : cuts) {
    for (size_t b : cuts) {
      // Pairs with b before a are skipped so no piece has a negative length; a == b gives an empty
      // middle piece.
      if (b < a) continue;
      EXPECT_EQ(md5_in_pieces(data, a, b), whole) << a << " " << b;
    }
  }
}

TEST(sha1, matches_published_vectors) {
  const digest_row rows[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "op"
       "qrsmnopqrstnopqrstu",
       "a49b2446a02c645bf419f995b67091253a04a259"},
      {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {std::string(119, 'a'), "ee971065aaa017e0632a8ca6c77bb3bf8b1dfc56"},
  };
  // A fresh object per row, so these results do not depend on final() resetting state.
  for (const digest_row& r : rows) {
    sha1 digest;
    digest.update(r.input);
    EXPECT_EQ(digest.final(), r.hex) << r.input.size() << " bytes";
  }
}

TEST(sha1, million_a_in_one_call_and_in_odd_pieces) {
  const std::string million(1000000, 'a');
  const char* expected = "34aa973cd4c4daa4f61eeb2bdbad27316534016f";

  // The same object is used afterwards for the pieces, so this final() must leave it empty.
  sha1 digest;
  digest.update(million.data(), million.size());
  EXPECT_EQ(digest.final(), expected);

  // 1000000 = 7 * 142857 + 1: pieces that never line up with a block.
  for (int i = 0; i < 7; ++i) digest.update(million.data(), 142857);
  digest.update("a");
  EXPECT_EQ(digest.final(), expected);
}

TEST(sha1, pieces_equal_one_shot_and_final_starts_over) {
  const std::string data = patterned(301);
  sha1 digest;
  digest.update(data);
  const std::string whole = digest.final();
  // A reused object must not carry state from the digest before.
  digest.update("abc");
  EXPECT_EQ(digest.final(), "a9993e364706816aba3e25717850c26c9cd0d89d");

  // digest is the object already finalised twice above, reused for every cut pair.
  for (size_t a : cuts) {
    for (size_t b : cuts) {
      if (b < a) continue;
      EXPECT_EQ(sha1_in_pieces(digest, data, a, b), whole) << a << " " << b;
    }
  }
}

TEST(aes, known_answer_vectors_both_directions) {
  struct row {
    int bits;
    const char* key;
    const char* plain;
    const char* cipher;
  };
  const row rows[] = {
      {128, "2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
       "3925841d02dc09fbdc118597196a0b32"},
      {128, "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
       "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {192, "000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
       "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
  };
  for (const row& r : rows) {
    const std::vector<uint8_t> key = from_hex(r.key);
    const std::vector<uint8_t> plain = from_hex(r.plain);
    aes_key schedule;
    ASSERT_TRUE(aes_set_key(key.data(), &schedule, r.bits)) << r.bits;
    // 128, 192 and 256 bits give 10, 12 and 14 rounds.
    EXPECT_EQ(schedule.nr, r.bits / 32 + 6);

    uint8_t out[aes_block_size];
    // The key size is passed again to each block call, matching the one given to aes_set_key.
    aes_encrypt_block(plain.data(), out, &schedule, r.bits);
    EXPECT_EQ(to_hex(out, sizeof(out)), r.cipher) << r.bits;
    uint8_t back[aes_block_size];
    aes_decrypt_block(out, back, &schedule, r.bits);
    EXPECT_EQ(to_hex(back, sizeof(back)), r.plain) << r.bits;

    // Blocks are scrambled and unscrambled where they lie.
    uint8_t in_place[aes_block_size];
    std::memcpy(in_place, plain.data(), sizeof(in_place));
    // The same pointer serves as input and output.
    aes_encrypt_block(in_place, in_place, &schedule, r.bits);
    EXPECT_EQ(to_hex(in_place, sizeof(in_place)), r.cipher);
    aes_decrypt_block(in_place, in_place, &schedule, r.bits);
    EXPECT_EQ(to_hex(in_place, sizeof(in_place)), r.plain);
  }
}

TEST(aes, rejects_unsupported_key_sizes) {
  const uint8_t key[64] = {};
  aes_key schedule;
  // Neighbours of 128, a size larger than any row uses, zero and a negative value are all refused.
  for (int bits : {0, 64, 127, 129, 512, -128}) {
    EXPECT_FALSE(aes_set_key(key, &schedule, bits)) << bits;
    // schedule is never initialised here, so aes_set_key must itself store 0 in nr when it refuses
    // a size.
    EXPECT_EQ(schedule.nr, 0);
  }
}

TEST(hex_to_bytes, decodes_pairs_within_the_count) {
  struct row {
    const char* text;
    int count;
    bool ok;
    const char* written;  // hex of the bytes expected before the sentinel
  };
  // count is in characters, not bytes. Bytes decoded before a failure stay written: "0a1b" with
  // count 3 writes 0x0a, then one digit is left over and the call fails. Decoding also ends at the
  // text's NUL before the count, and a count of 0 writes nothing.
  const row rows[] = {
      {"0A1b", 4, true, "0a1b"},   {"ffFF00", 6, true, "ffff00"}, {"0G", 2, false, ""},
      {"G0", 2, false, ""},        {"0a1", 4, false, "0a"},  // odd final digit
      {"0a1b2c", 4, true, "0a1b"},                           // count limit stops early
      {"0a1b", 3, false, "0a"},                              // odd count leaves half a pair
      {"0a", 40, true, "0a"},                                // text ends before the count
      {"", 4, true, ""},           {"0a", 0, true, ""},           {"0a zz", 6, false, "0a"},
  };
  constexpr uint8_t sentinel = 0xee;
  for (const row& r : rows) {
    uint8_t out[8];
    // Filling with 0xee shows that nothing is written past the expected bytes.
    std::memset(out, sentinel, sizeof(out));
    EXPECT_EQ(hex_to_bytes(r.text, out, r.count), r.ok) << r.text << " " << r.count;
    const size_t n = std::strlen(r.written) / 2;
    EXPECT_EQ(to_hex(out, n), r.written) << r.text << " " << r.count;
    EXPECT_EQ(out[n], sentinel) << r.text << " " << r.count;
  }
  // Null text fails without touching the output pointer.
  EXPECT_FALSE(hex_to_bytes(nullptr, nullptr, 2));
}

TEST(bytes_to_hex, writes_lower_case_and_terminates) {
  const uint8_t bytes[] = {0x00, 0x0a, 0xAB, 0xff};
  // Ten bytes: 8 digits and a NUL fill nine, so the last byte staying 'x' shows exactly one
  // terminator and nothing beyond it.
  char out[2 * sizeof(bytes) + 2];
  std::memset(out, 'x', sizeof(out));
  bytes_to_hex(bytes, sizeof(bytes), out);
  EXPECT_STREQ(out, "000aabff");
  EXPECT_EQ(out[sizeof(out) - 1], 'x');
}

TEST(split_host_port, splits_at_the_first_colon) {
  struct row {
    const char* text;
    const char* host;
    uint16_t port;
  };
  // The host is the text before the first colon; the port comes from leading digits after it, so
  // "8080/path" gives 8080 and "1:2" gives 1. A missing, empty, non-numeric or above-65535 port
  // keeps the default argument, 25288 here.
  const row rows[] = {
      {"10.0.0.1:80", "10.0.0.1", 80},
      {"tracker.example", "tracker.example", 25288},
      {"h:65535", "h", 65535},
      {"h:0", "h", 0},
      {"h:65536", "h", 25288},  // out of range keeps the default
      {"h:", "h", 25288},
      {"h:x1", "h", 25288},
      {"h:8080/path", "h", 8080},
      {"h:1:2", "h", 1},
      {":5000", "", 5000},
      {"", "", 25288},
  };
  for (const row& r : rows) {
    char host[host_buffer_size];
    // port starts at 1, not at the default, so the rows expecting 25288 show that the function
    // writes the default itself.
    uint16_t port = 1;
    split_host_port(r.text, host, &port, 25288);
    EXPECT_STREQ(host, r.host) << r.text;
    EXPECT_EQ(port, r.port) << r.text;
  }
}

TEST(split_host_port, over_long_host_is_cut_to_the_buffer) {
  for (const char* tail : {":8080", ""}) {
    const std::string text = std::string(300, 'h') + tail;
    // A buffer of exactly the promised size, so any overrun trips the sanitizer.
    char* host = new char[host_buffer_size];
    uint16_t port = 0;
    split_host_port(text.c_str(), host, &port, 80);
    // The host is cut to host_buffer_size - 1 characters plus the terminator.
    EXPECT_EQ(std::string(host), std::string(host_buffer_size - 1, 'h'));
    // The port after the colon is still read when the host was cut; without a colon the default 80
    // is stored.
    EXPECT_EQ(port, *tail ? 8080 : 80);
    delete[] host;
  }
}

TEST(stristr, finds_first_case_insensitive_match) {
  struct row {
    const char* text;
    const char* pattern;
    int offset;  // -1 for no match
  };
  const row rows[] = {
      {"\r\nContent-Length: 5", "\r\ncontent-length:", 0},
      {"xxRANGE: bytes", "range:", 2},
      {"aaab", "AAB", 1},
      {"abc", "abcd", -1},
      {"abc", "", 0},
      {"", "a", -1},
      {"", "", 0},
      {"a[b", "A{B", -1},  // only letters fold
  };
  for (const row& r : rows) {
    const char* found = stristr(r.text, r.pattern);
    if (r.offset < 0) {
      EXPECT_EQ(found, nullptr) << r.text << " / " << r.pattern;
    } else {
      EXPECT_EQ(found, r.text + r.offset) << r.text << " / " << r.pattern;
    }
  }
  // A null text or pattern gives no match; an empty pattern matches at offset 0, even in empty
  // text.
  EXPECT_EQ(stristr(nullptr, "a"), nullptr);
  EXPECT_EQ(stristr("a", nullptr), nullptr);
}

TEST(split, parts_skip_leading_blanks_and_the_last_runs_to_the_end) {
  struct row {
    const char* text;
    int max;
    std::vector<std::string> parts;
  };
  // Spaces and tabs are skipped at the start of each part but kept at its end, so " b " gives "b
  // ". The last allowed part keeps the rest, separators included, a trailing separator adds an
  // empty part, and max 0 gives no parts.
  const row rows[] = {
      {"N=a|S=10|H=ff|", 8, {"N=a", "S=10", "H=ff", ""}},
      {" a|\t b |c", 8, {"a", "b ", "c"}},
      {"a|b|c|d", 2, {"a", "b|c|d"}},
      {"a|b", 1, {"a|b"}},
      {"abc", 8, {"abc"}},
      {"", 8, {""}},
      {"||", 8, {"", "", ""}},
      {"a|   ", 8, {"a", ""}},
      {"a|b", 0, {}},
  };
  for (const row& r : rows) {
    // Eight slots cover the largest max in the rows.
    const char* parts[8];
    int lens[8];
    const int n = split(r.text, r.text + std::strlen(r.text), '|', parts, lens, r.max);
    ASSERT_EQ(n, int(r.parts.size())) << r.text;
    for (int i = 0; i < n; ++i) EXPECT_EQ(std::string(parts[i], lens[i]), r.parts[i]) << r.text;
  }

  // The range end, not the NUL, bounds the text.
  const char* text = "a|b|c";
  const char* parts[4];
  int lens[4];
  // The end pointer at text + 3 covers only "a|b", so two parts come back although the string goes
  // on.
  ASSERT_EQ(split(text, text + 3, '|', parts, lens, 4), 2);
  EXPECT_EQ(std::string(parts[1], lens[1]), "b");
}

TEST(parse_int64, accepts_only_digits_after_blanks) {
  struct row {
    const char* text;
    int64_t value;
  };
  // Empty or all-blank text gives 0, while any sign, trailing character or value past INT64_MAX
  // gives -1; 9223372036854775808 is one past the maximum.
  const row rows[] = {
      {"123", 123},
      {"  \t42", 42},
      {"007", 7},
      {"", 0},
      {"   ", 0},
      {"12a", -1},
      {"12 ", -1},
      {"-5", -1},
      {"+5", -1},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", -1},  // one past the maximum
      {"99999999999999999999", -1},
  };
  for (const row& r : rows) {
    EXPECT_EQ(parse_int64(r.text, r.text + std::strlen(r.text)), r.value) << r.text;
  }
  const char* text = "1234x";
  // Only the first three characters are read, so the 'x' is never seen.
  EXPECT_EQ(parse_int64(text, text + 3), 123);
  // Null bounds give -1.
  EXPECT_EQ(parse_int64(nullptr, nullptr), -1);
}

// Agent, control client and tests share one definition of the control
// digest, so these values were computed outside this code base.
TEST(control_digest, matches_values_computed_independently) {
  // These are the same strings the ctl_sign rows expect for 0 and 1700000000, so control_digest
  // and ctl_sign must stay equal.
  EXPECT_EQ(control_digest(0), "c267d30e3f56e686b1c1a4ab0c8640b2");
  EXPECT_EQ(control_digest(1700000000), "c55f536f338bc1daef33c13a823f6533");
}
