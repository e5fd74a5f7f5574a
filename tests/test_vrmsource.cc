// The lab HTTP source, in-process on its own looper thread and as the real
// program, fetched with a plain blocking socket client over loopback. What is
// expected is worked out here with the block helpers the agent verifies with,
// not with the server's own code.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/md5.h"
#include "common/platform.h"
#include "common/sha1.h"
#include "daderarav/fileblock.h"
#include "lab/vrmsource.h"
#include "tests/support_process.h"

namespace {

// Each poll in client, the wait for the in-process port, and the child's output and exit all use
// this limit; read_reply applies it per read, not to the whole reply.
const int wait_ms = 5000;
const int64_t main_size = 3 * int64_t(block_size) + 1000;  // three blocks and a short one
// A last block of 4106 bytes: its unit at 4096 has only 10 bytes and is
// neither scrambled nor digested.
const int64_t tail_size = int64_t(block_size) + page_step + 10;

// A file as the agent would see it travel: id, plain and scrambled blocks,
// digests.
struct expected_file {
  // The generated plain bytes, from which the id, key, scrambled blocks and digests are all worked
  // out.
  std::string data;
  std::string id;
  // Derived from the id text by make_content_key, so two files with the same bytes share a key.
  aes_key key;
  // One entry per block, each block_length bytes long; the last may be short.
  std::vector<std::string> scrambled;
  // Taken over the scrambled buffer, not the plain one, so they check bytes as they arrive on the
  // wire.
  std::vector<std::array<uint8_t, block_digest_size>> digests;
};

// The bytes come from mt19937 with a given seed, so each seed always yields the same file. The id
// is the SHA-1 text of the whole file. Each block is then copied into one reused buffer, scrambled
// in place and digested. The loop runs while i * block_size < size, so a zero size yields no
// blocks. For main_size = 3 * block_size + 1000 it runs for i = 0..3, which is four blocks.
expected_file make_expected(int64_t size, uint32_t seed) {
  expected_file e;
  std::mt19937 rng(seed);
  e.data.resize(size_t(size));
  for (char& c : e.data) c = char(rng());
  sha1 h;
  h.update(e.data);
  e.id = h.final();
  // The key comes from the id, so it must be derived after the whole file has been hashed.
  make_content_key(e.id.c_str(), &e.key);
  std::unique_ptr<file_block_buffer> buf(new file_block_buffer);
  for (uint32_t i = 0; int64_t(i) * block_size < size; ++i) {
    int32_t len = block_length(size, i);
    buf->index = i;
    // The same buffer serves every block, so its length is reset each time; the short last block
    // gets its own length.
    buf->set_length(len);
    memcpy(buf->data, e.data.data() + int64_t(i) * block_size, size_t(len));
    scramble_block(buf.get(), &e.key);
    e.scrambled.emplace_back(reinterpret_cast<char*>(buf->data), size_t(len));
    std::array<uint8_t, block_digest_size> d;
    // This runs after scramble_block, so the digest covers the bytes the server sends, not the
    // plain ones.
    block_digest(buf.get(), e.id.c_str(), d.data());
    e.digests.push_back(d);
  }
  return e;
}

// k for time text t, written out here from its definition.
std::string key_for(const std::string& t, const std::string& id) {
  // A fixed prefix followed by the time text exactly as it appears in the query. Its raw 16-byte
  // MD5 is followed by the id, and the MD5 of that, in hex, is k.
  std::string token = "#^*" + t;
  uint8_t d[16];
  md5_digest(token.data(), token.size(), d);
  std::string input(reinterpret_cast<char*>(d), sizeof d);
  input += id;
  return md5_hex_of(input.data(), input.size());
}

// Changes case a character at a time. The tests use it on ids and hex keys, where only letters
// change.
std::string lower(std::string s) {
  for (char& c : s) c = char(tolower(c));
  return s;
}

std::string upper(std::string s) {
  for (char& c : s) c = char(toupper(c));
  return s;
}

// k is always built on the lower-case id, so a request naming an upper-case id still carries a key
// the server accepts. With keep false no Connection header is sent, and HTTP/1.0 then means the
// server closes after replying.
std::string request(const std::string& id, const std::string& range, bool keep,
                    const std::string& t = "-1234567890123") {
  std::string r = "GET /?id=" + id + "&vrm=1&t=" + t + "&k=" + key_for(t, lower(id)) +
                  " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
  if (!range.empty()) r += "Range: " + range + "\r\n";
  if (keep) r += "Connection: Keep-Alive\r\n";
  return r + "\r\n";
}

// Both ends are inclusive, so range_text(0, 99) asks for 100 bytes.
std::string range_text(int64_t first, int64_t last) {
  return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
}

struct reply {
  // Set to -1 when a head arrived but did not start with "HTTP/".
  int status = 0;  // 0: no head arrived
  std::string head;
  // Stays -1 when the head has no Content-Length, and read_reply then reads until close or
  // timeout.
  int64_t content_length = -1;
  std::string body;
  bool closed = false;  // the server closed the connection
};

std::string header_of(const reply& r, const std::string& name) {
  // The needle starts with CRLF, so only a header line can match, never the status line. Lowering
  // keeps the length, so positions found in the lowered copy index the original head, and the
  // value keeps its case; the tests compare "Keep-Alive" exactly.
  std::string h = lower(r.head), n = "\r\n" + lower(name) + ":";
  size_t p = h.find(n);
  // A missing header gives an empty string, which the callers treat as absent.
  if (p == std::string::npos) return std::string();
  p += n.size();
  while (r.head[p] == ' ') ++p;
  return r.head.substr(p, r.head.find("\r\n", p) - p);
}

// A blocking client connection; bytes past one reply wait for the next.
class client {
 public:
  // A blocking connect over loopback. fd is kept even when connect fails, and the destructor
  // closes it either way.
  explicit client(uint16_t port) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~client() { ::close(fd); }
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  bool send_text(const std::string& text) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. A single send
    // that moves fewer bytes than asked counts as failure.
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
  }

  // One reply: the head, then Content-Length bytes of body (or what came
  // before the server closed or the wait ran out).
  reply read_reply(int timeout_ms = wait_ms) {
    // The head is kept whole up to and including the blank line.
    reply r;
    size_t blank;
    while ((blank = pending.find("\r\n\r\n")) == std::string::npos) {
      // If the head never completes, status stays 0, which the tests read as no reply.
      if (!fill(timeout_ms, &r.closed)) return r;
    }
    r.head = pending.substr(0, blank + 4);
    pending.erase(0, blank + 4);
    // Nine characters cover "HTTP/1.x " and lead to the status digits.
    r.status = r.head.compare(0, 5, "HTTP/") == 0 ? atoi(r.head.c_str() + 9) : -1;
    std::string cl = header_of(r, "Content-Length");
    if (!cl.empty()) r.content_length = strtoll(cl.c_str(), nullptr, 10);
    // Bytes past Content-Length stay in pending; this is what lets two pipelined replies on one
    // connection be read one after the other.
    while (r.content_length < 0 || int64_t(pending.size()) < r.content_length) {
      if (!fill(timeout_ms, &r.closed)) break;
    }
    size_t take =
        r.content_length < 0 ? pending.size() : std::min(pending.size(), size_t(r.content_length));
    r.body = pending.substr(0, take);
    pending.erase(0, take);
    return r;
  }

  // True when the server closes within the wait (nothing else arrives).
  bool closed_by_server(int timeout_ms = wait_ms) {
    bool closed = false;
    while (fill(timeout_ms, &closed)) {
    }
    return closed && pending.empty();
  }

  // True when nothing at all arrives within the wait and the socket stays open.
  bool silent_for(int ms) {
    bool closed = false;
    return !fill(ms, &closed) && !closed && pending.empty();
  }

  bool connected = false;

 private:
  // A timeout or poll error returns false and leaves closed alone. Only recv returning zero or an
  // error marks the connection closed.
  bool fill(int timeout_ms, bool* closed) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      *closed = true;
      return false;
    }
    pending.append(buf, size_t(n));
    return true;
  }

  int fd = -1;
  // Received bytes not yet claimed by a reply.
  std::string pending;
};

// Splits a digest-then-data body along the blocks of [first, last] and
// checks each piece against the expected scrambled file.
void expect_scrambled_body(const expected_file& e, int64_t first, int64_t last,
                           const std::string& body) {
  // Walks every block that [first, last] touches. lo and hi are the offsets of the requested part
  // within that block, with hi clipped to the block's real length. For first = 100000 and last = 2
  // * block_size - 1, as the tests use, block 0 gives lo 100000 and hi block_size, and block 1
  // gives lo 0 and hi block_size. Each piece is a full digest followed by those data bytes.
  int64_t at = 0;
  for (int64_t b = first / block_size; b <= last / block_size; ++b) {
    int64_t start = b * block_size;
    int64_t lo = std::max(first, start) - start;
    int64_t hi =
        std::min(last + 1, start + block_length(int64_t(e.data.size()), uint32_t(b))) - start;
    // The ASSERT stops this helper before it reads past a short body.
    ASSERT_GE(int64_t(body.size()), at + block_digest_size + hi - lo) << "block " << b;
    EXPECT_EQ(0, memcmp(body.data() + at, e.digests[size_t(b)].data(), block_digest_size))
        << "digest of block " << b;
    at += block_digest_size;
    EXPECT_TRUE(body.compare(size_t(at), size_t(hi - lo), e.scrambled[size_t(b)], size_t(lo),
                             size_t(hi - lo)) == 0)
        << "data of block " << b;
    at += hi - lo;
  }
  // Any bytes beyond the last expected piece fail here.
  EXPECT_EQ(at, int64_t(body.size()));
}

// The whole digest-then-data body for [first, last].
std::string expected_body(const expected_file& e, int64_t first, int64_t last) {
  std::string body;
  for (int64_t b = first / block_size; b <= last / block_size; ++b) {
    int64_t start = b * block_size;
    int64_t lo = std::max(first, start) - start;
    int64_t hi = std::min(last + 1, start + int64_t(e.scrambled[size_t(b)].size())) - start;
    body.append(reinterpret_cast<const char*>(e.digests[size_t(b)].data()), block_digest_size);
    body.append(e.scrambled[size_t(b)], size_t(lo), size_t(hi - lo));
  }
  return body;
}

// The server on a looper thread of its own, with an ephemeral port.
class running_source {
 public:
  // Binding is forced to loopback and port 0, so the system picks a free port for each test. Files
  // load in order; once one fails, the && skips the rest, and no thread is started.
  running_source(vrm_source_options options, const std::vector<std::string>& paths)
      : source(opts(options)) {
    for (const std::string& p : paths) loaded = loaded && source.add_file(p);
    if (!loaded) return;
    thread = std::thread([this] { source.run(); });
    int64_t deadline = now_ms() + wait_ms;
    while (source.port() == 0 && now_ms() < deadline) sleep_us(2000);
  }
  ~running_source() {
    // Nothing to stop when loading failed and no thread ran.
    if (!thread.joinable()) return;
    source.request_stop();
    thread.join();
  }
  uint16_t port() const { return source.port(); }

  vrm_source source;
  bool loaded = true;

 private:
  static vrm_source_options opts(vrm_source_options o) {
    o.bind_ip = "127.0.0.1";
    o.port = 0;
    return o;
  }
  std::thread thread;
};

// The two shared files are generated and written once for the whole suite, with seeds 7 and 11,
// and freed in TearDownTestSuite.
class vrm_source_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The in-process server writes to sockets the client may already have closed, and SIGPIPE
    // would end the test binary.
    signal(SIGPIPE, SIG_IGN);
    dir = new temp_dir;
    main_file = new expected_file(make_expected(main_size, 7));
    tail_file = new expected_file(make_expected(tail_size, 11));
    write_file(dir->file("main.bin"), main_file->data);
    write_file(dir->file("tail.bin"), tail_file->data);
  }
  static void TearDownTestSuite() {
    delete main_file;
    delete tail_file;
    delete dir;
  }
  static std::vector<std::string> paths() { return {dir->file("main.bin"), dir->file("tail.bin")}; }

  static temp_dir* dir;
  static expected_file* main_file;
  static expected_file* tail_file;
};

temp_dir* vrm_source_test::dir = nullptr;
expected_file* vrm_source_test::main_file = nullptr;
expected_file* vrm_source_test::tail_file = nullptr;

// Loads each file directly, with no server, and checks id, size and per-block digests against
// make_expected; the seed is the size. An empty file and a missing one are both refused.
TEST(vrm_source_files, start_up_hashes_and_digests_every_file) {
  // Sizes around the sampled units: none (under 16 bytes), one, a unit at
  // 4096 with too few bytes left, one with exactly 16, several blocks.
  const int64_t sizes[] = {10, 16, 100, 4100, 4112, tail_size, main_size};
  temp_dir dir;
  std::vector<expected_file> want;
  std::vector<std::string> paths;
  for (int64_t size : sizes) {
    want.push_back(make_expected(size, uint32_t(size)));
    paths.push_back(dir.file(std::to_string(size) + ".bin"));
    write_file(paths.back(), want.back().data);
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    vrm_source_file f;
    ASSERT_TRUE(load_source_file(paths[i], &f));
    EXPECT_EQ(std::string(f.id_text), want[i].id);
    EXPECT_EQ(f.size, sizes[i]);
    ASSERT_EQ(f.digests.size(), want[i].digests.size());
    for (size_t b = 0; b < f.digests.size(); ++b)
      EXPECT_EQ(f.digests[b], want[i].digests[b]) << "block " << b;
  }
  vrm_source_file empty;
  write_file(dir.file("empty"), "");
  EXPECT_FALSE(load_source_file(dir.file("empty"), &empty));
  vrm_source_file missing;
  EXPECT_FALSE(load_source_file(dir.file("missing"), &missing));
}

TEST_F(vrm_source_test, ranges_come_as_digest_then_scrambled_data) {
  // Each row opens a new connection, because HTTP/1.0 without Keep-Alive closes after one reply.
  running_source s({}, paths());
  ASSERT_NE(s.port(), 0);
  const int64_t bs = block_size;
  struct row {
    const expected_file* file;
    std::string range;  // "" = no Range header
    int64_t first, last;
  };
  // Ranges are inclusive. The suffix form bytes=-1000 starts at main_size - 1000 = 3 * block_size,
  // so it falls wholly in the short last block.
  const row rows[] = {
      {main_file, range_text(100000, 2 * bs - 1), 100000, 2 * bs - 1},  // two blocks from mid-block
      {main_file, range_text(page_step + 5, bs + page_step + 7), page_step + 5,
       bs + page_step + 7},  // units cut at both ends
      {main_file, range_text(3 * bs, main_size - 1), 3 * bs,
       main_size - 1},                                                      // the short last block
      {main_file, "bytes=" + std::to_string(bs) + "-", bs, main_size - 1},  // open end
      {main_file, "bytes=-1000", main_size - 1000, main_size - 1},          // suffix
      {main_file, "", 0, main_size - 1},  // no range: the whole file
      {main_file, "bytes=0-0", 0, 0},     // one byte, inside the first unit
      {tail_file, range_text(bs, tail_size - 1), bs,
       tail_size - 1},  // last block with a short tail unit
      {tail_file, range_text(bs + page_step + 2, tail_size - 1), bs + page_step + 2, tail_size - 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.file->id + " " + r.range);
    client c(s.port());
    ASSERT_TRUE(c.connected);
    ASSERT_TRUE(c.send_text(request(r.file->id, r.range, false)));
    reply rep = c.read_reply();
    ASSERT_EQ(rep.status, 206) << rep.head;
    // Every touched block adds one digest. For 100000..2*bs-1 this gives 1 - 0 + 1 = 2 blocks, so
    // the length is the data bytes plus two digests.
    int64_t touched = r.last / bs - r.first / bs + 1;
    EXPECT_EQ(rep.content_length, r.last - r.first + 1 + touched * block_digest_size);
    EXPECT_EQ(header_of(rep, "Connection"), "close");
    expect_scrambled_body(*r.file, r.first, r.last, rep.body);
    EXPECT_TRUE(c.closed_by_server());
  }
}

TEST_F(vrm_source_test, a_whole_received_block_verifies_and_unscrambles_to_the_file) {
  // What the agent does with a block: digest over the received bytes,
  // compared with the digest sent before them, then unscrambled.
  running_source s({}, paths());
  ASSERT_NE(s.port(), 0);
  client c(s.port());
  ASSERT_TRUE(
      c.send_text(request(main_file->id, range_text(100000, 2 * int64_t(block_size) - 1), false)));
  reply rep = c.read_reply();
  ASSERT_EQ(rep.status, 206);
  // Block 1's digest starts after block 0's digest and its block_size - 100000 data bytes.
  size_t second = size_t(block_digest_size + block_size - 100000);
  ASSERT_EQ(rep.body.size(), second + block_digest_size + block_size);
  std::unique_ptr<file_block_buffer> buf(new file_block_buffer);
  // The buffer is set up as the agent holds block 1, full length, before digesting it.
  buf->index = 1;
  buf->set_length(block_size);
  memcpy(buf->data, rep.body.data() + second + block_digest_size, size_t(block_size));
  uint8_t digest[block_digest_size];
  block_digest(buf.get(), main_file->id.c_str(), digest);
  EXPECT_EQ(0, memcmp(digest, rep.body.data() + second, block_digest_size));
  unscramble_block(buf.get(), &main_file->key);
  EXPECT_EQ(0, memcmp(buf->data, main_file->data.data() + block_size, size_t(block_size)));
}

// Every row gets a fresh connection, and every answer, accepted or refused, ends with a close.
TEST_F(vrm_source_test, refusals_carry_their_status) {
  running_source s({}, paths());
  ASSERT_NE(s.port(), 0);
  const std::string id = main_file->id;
  const std::string t = "1700000000123";
  // A query with a valid k for this t, reused by the rows that test ranges, methods and the
  // request line.
  const std::string good = "?id=" + id + "&vrm=1&t=" + t + "&k=" + key_for(t, id);
  const std::string range = "Range: bytes=0-99\r\n";
  struct row {
    const char* what;
    std::string line;  // request line
    std::string headers;
    int status;
  };
  // An upper-case id or k is accepted, but a k built on the upper-case id is not, so the id is
  // lowered before k is checked. The short-id row carries k=x yet expects 404, so an id that names
  // no file is reported ahead of a bad key.
  const row rows[] = {
      {"upper-case id",
       "GET /?id=" + upper(id) + "&vrm=1&t=" + t + "&k=" + key_for(t, id) + " HTTP/1.0", range,
       206},
      {"upper-case k",
       "GET /?id=" + id + "&vrm=1&t=" + t + "&k=" + upper(key_for(t, id)) + " HTTP/1.0", range,
       206},
      {"negative t", "GET /?id=" + id + "&vrm=1&t=-5&k=" + key_for("-5", id) + " HTTP/1.0", range,
       206},
      {"k of another t",
       "GET /?id=" + id + "&vrm=1&t=" + t + "&k=" + key_for("1", id) + " HTTP/1.0", range, 403},
      {"k of another id",
       "GET /?id=" + id + "&vrm=1&t=" + t + "&k=" + key_for(t, tail_file->id) + " HTTP/1.0", range,
       403},
      {"k built on the upper-case id",
       "GET /?id=" + id + "&vrm=1&t=" + t + "&k=" + key_for(t, upper(id)) + " HTTP/1.0", range,
       403},
      {"no k", "GET /?id=" + id + "&vrm=1&t=" + t + " HTTP/1.0", range, 403},
      {"no t", "GET /?id=" + id + "&vrm=1&k=" + key_for("", id) + " HTTP/1.0", range, 403},
      {"t not a number", "GET /?id=" + id + "&vrm=1&t=12x&k=" + key_for("12x", id) + " HTTP/1.0",
       range, 403},
      {"t out of range",
       "GET /?id=" + id + "&vrm=1&t=99999999999999999999&k=" + key_for("99999999999999999999", id) +
           " HTTP/1.0",
       range, 403},
      {"unknown id",
       "GET /?id=" + std::string(40, 'a') + "&vrm=1&t=" + t +
           "&k=" + key_for(t, std::string(40, 'a')) + " HTTP/1.0",
       range, 404},
      {"short id", "GET /?id=" + id.substr(1) + "&vrm=1&t=1&k=x HTTP/1.0", range, 404},
      {"no id", "GET /?vrm=1 HTTP/1.0", range, 404},
      {"range past the end", "GET /" + good + " HTTP/1.0",
       "Range: bytes=0-" + std::to_string(main_size) + "\r\n", 416},
      {"range starting past the end", "GET /" + good + " HTTP/1.0",
       "Range: bytes=" + std::to_string(main_size) + "-\r\n", 416},
      {"range backwards", "GET /" + good + " HTTP/1.0", "Range: bytes=200-100\r\n", 400},
      {"range not numbers", "GET /" + good + " HTTP/1.0", "Range: bytes=a-b\r\n", 400},
      {"two ranges", "GET /" + good + " HTTP/1.0", "Range: bytes=0-1,5-6\r\n", 400},
      {"other unit", "GET /" + good + " HTTP/1.0", "Range: items=0-1\r\n", 400},
      {"POST", "POST /" + good + " HTTP/1.0", range, 405},
      {"not HTTP", "GET /" + good, range, 400},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    client c(s.port());
    ASSERT_TRUE(c.send_text(r.line + "\r\n" + r.headers + "\r\n"));
    reply rep = c.read_reply();
    EXPECT_EQ(rep.status, r.status) << rep.head;
    // Refusals and faults carry no body, only a Content-Length of 0.
    if (r.status != 206) {
      EXPECT_EQ(rep.content_length, 0);
    }
    EXPECT_TRUE(c.closed_by_server());
  }
}

// An error reply (404) keeps the connection too. The last two requests go out in one send, and
// read_reply leaves the second reply in pending for the next call.
TEST_F(vrm_source_test, keep_alive_serves_several_requests_on_one_connection) {
  running_source s({}, paths());
  ASSERT_NE(s.port(), 0);
  client c(s.port());
  const std::string& id = main_file->id;
  // One after the other, an error in between, then two sent at once.
  ASSERT_TRUE(c.send_text(request(id, range_text(0, block_size - 1), true)));
  reply a = c.read_reply();
  ASSERT_TRUE(c.send_text(request(std::string(40, 'b'), "", true)));
  reply b = c.read_reply();
  ASSERT_TRUE(c.send_text(request(id, range_text(block_size, block_size + 99), true) +
                          request(tail_file->id, range_text(0, 99), true)));
  reply d = c.read_reply();
  reply e = c.read_reply();
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(header_of(a, "Connection"), "Keep-Alive");
  expect_scrambled_body(*main_file, 0, block_size - 1, a.body);
  EXPECT_EQ(b.status, 404);
  EXPECT_EQ(header_of(b, "Connection"), "Keep-Alive");
  EXPECT_EQ(d.status, 206);
  expect_scrambled_body(*main_file, block_size, block_size + 99, d.body);
  EXPECT_EQ(e.status, 206);
  expect_scrambled_body(*tail_file, 0, 99, e.body);
  // Nothing more arrives and no close comes: the connection is still open after the pipelined
  // pair.
  EXPECT_TRUE(c.silent_for(100));  // still open
  // A request without Keep-Alive ends the connection.
  ASSERT_TRUE(c.send_text(request(id, range_text(0, 9), false)));
  reply f = c.read_reply();
  EXPECT_EQ(f.status, 206);
  EXPECT_EQ(header_of(f, "Connection"), "close");
  EXPECT_TRUE(c.closed_by_server());
}

TEST_F(vrm_source_test, http11_keeps_the_connection_unless_told_to_close) {
  running_source s({}, paths());
  ASSERT_NE(s.port(), 0);
  // Built without Keep-Alive, so under HTTP/1.1 the connection is kept by default.
  std::string line = request(main_file->id, range_text(0, 9), false);
  line.replace(line.find("HTTP/1.0"), 8, "HTTP/1.1");
  client c(s.port());
  ASSERT_TRUE(c.send_text(line));
  reply a = c.read_reply();
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(header_of(a, "Connection"), "Keep-Alive");
  // Inserted before the final CRLF, so it becomes the last header line.
  line.insert(line.size() - 2, "Connection: close\r\n");
  ASSERT_TRUE(c.send_text(line));
  reply b = c.read_reply();
  EXPECT_EQ(b.status, 206);
  EXPECT_EQ(header_of(b, "Connection"), "close");
  EXPECT_TRUE(c.closed_by_server());
}

// With fault 200 the reply is the plain requested bytes, with no digests and no scrambling: 2 *
// block_size - 100000 bytes.
TEST_F(vrm_source_test, fault_200_answers_the_plain_bytes) {
  vrm_source_options o;
  o.fault_status = 200;
  running_source s(o, paths());
  ASSERT_NE(s.port(), 0);
  client c(s.port());
  ASSERT_TRUE(
      c.send_text(request(main_file->id, range_text(100000, 2 * int64_t(block_size) - 1), false)));
  reply rep = c.read_reply();
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.content_length, 2 * int64_t(block_size) - 100000);
  EXPECT_TRUE(rep.body == main_file->data.substr(100000, size_t(2 * block_size - 100000)));
}

// Both rounds run on one Keep-Alive connection. The body is block 0's digest and data, then block
// 1's digest and data, so block 1's data starts at 2 * block_digest_size + bs.
TEST_F(vrm_source_test, corrupt_block_flips_one_byte_the_first_time_only) {
  vrm_source_options o;
  o.corrupt_block = 1;
  running_source s(o, paths());
  ASSERT_NE(s.port(), 0);
  client c(s.port());
  const int64_t bs = block_size;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(c.send_text(request(main_file->id, range_text(0, 2 * bs - 1), true)));
    reply rep = c.read_reply();
    ASSERT_EQ(rep.status, 206);
    ASSERT_EQ(int64_t(rep.body.size()), 2 * (bs + block_digest_size));
    EXPECT_EQ(rep.body.compare(block_digest_size, size_t(bs), main_file->scrambled[0]), 0);
    const std::string second = rep.body.substr(size_t(2 * block_digest_size + bs));
    int differing = 0;
    // Counts the bytes of block 1 that differ from the true scrambled block: exactly one on the
    // first reply, none on the second.
    for (size_t i = 0; i < second.size(); ++i) differing += second[i] != main_file->scrambled[1][i];
    EXPECT_EQ(differing, round == 0 ? 1 : 0);
    // The digest sent is the true one, so the agent's check catches the flip.
    std::unique_ptr<file_block_buffer> buf(new file_block_buffer);
    buf->index = 1;
    buf->set_length(block_size);
    memcpy(buf->data, second.data(), second.size());
    uint8_t digest[block_digest_size];
    block_digest(buf.get(), main_file->id.c_str(), digest);
    bool matches = memcmp(digest, rep.body.data() + block_digest_size + bs, block_digest_size) == 0;
    EXPECT_EQ(matches, round == 1);
  }
}

// once cuts only the first answer the server gives, across connections; always cuts every answer.
TEST_F(vrm_source_test, close_mid_body_cuts_responses_in_half) {
  struct row {
    close_mid_body_mode mode;
    bool second_cut;
  };
  const row rows[] = {{close_mid_body_once, false}, {close_mid_body_always, true}};
  // The range spans blocks 0 to 3, hence the four digests in body_len.
  const int64_t first = 5000, last = 3 * int64_t(block_size) + 99;
  const int64_t body_len = last - first + 1 + 4 * block_digest_size;
  for (const row& r : rows) {
    SCOPED_TRACE(r.mode);
    vrm_source_options o;
    o.close_mid_body = r.mode;
    running_source s(o, paths());
    ASSERT_NE(s.port(), 0);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      client c(s.port());
      ASSERT_TRUE(c.send_text(request(main_file->id, range_text(first, last), true)));
      reply rep = c.read_reply();
      ASSERT_EQ(rep.status, 206);
      EXPECT_EQ(rep.content_length, body_len);
      bool cut = round == 0 || r.second_cut;
      // A cut sends body_len / 2 bytes, rounded down, and then closes. A whole reply on a
      // Keep-Alive request leaves the socket open, so closed is false.
      EXPECT_EQ(int64_t(rep.body.size()), cut ? body_len / 2 : body_len);
      EXPECT_EQ(rep.closed, cut);
      // What did arrive is what a whole answer starts with.
      EXPECT_EQ(expected_body(*main_file, first, last).compare(0, rep.body.size(), rep.body), 0);
    }
  }
}

// read_reply gets only 300 ms. With no body coming it returns the head, with an empty body and no
// close.
TEST_F(vrm_source_test, stall_after_head_sends_the_head_and_nothing_more) {
  vrm_source_options o;
  o.stall_after_head = true;
  running_source s(o, paths());
  ASSERT_NE(s.port(), 0);
  client c(s.port());
  ASSERT_TRUE(c.send_text(request(main_file->id, range_text(0, 99), true)));
  reply rep = c.read_reply(300);
  EXPECT_EQ(rep.status, 206);
  // The head still announces the full length: 100 data bytes and one digest.
  EXPECT_EQ(rep.content_length, 100 + block_digest_size);
  EXPECT_TRUE(rep.body.empty());
  EXPECT_FALSE(rep.closed);
  EXPECT_TRUE(c.silent_for(200));
  // Errors are still answered whole.
  client other(s.port());
  ASSERT_TRUE(other.send_text(request(std::string(40, 'c'), "", false)));
  EXPECT_EQ(other.read_reply().status, 404);
  EXPECT_TRUE(other.closed_by_server());
}

// Both SIGTERM and SIGINT must end the program with code 0. Each round starts a fresh process with
// port 0 and reads the chosen port back from its output.
TEST(vrm_source_program, serves_a_directory_and_exits_0_on_sigterm) {
  signal(SIGPIPE, SIG_IGN);
  temp_dir dir;
  expected_file e = make_expected(int64_t(block_size) + 77, 3);
  write_file(dir.file("one.bin"), e.data);
  write_file(dir.file("empty.bin"), "");  // skipped: nothing to serve
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    child_process p;
    ASSERT_TRUE(p.start({bin_path("vrm-source"), "--port", "0", "--dir", dir.path()}));
    ASSERT_TRUE(p.wait_output("listening on ", wait_ms)) << p.out() << p.err();
    std::string out = p.out();
    EXPECT_NE(out.find("serving " + e.id + " " + std::to_string(e.data.size()) + " "),
              std::string::npos)
        << out;
    // Counts "serving " at the start of each line, plus the start of the output, so the empty file
    // must not appear. Only one.bin is served.
    int serving_lines = 0;
    for (size_t at = 0; (at = out.find("\nserving ", at)) != std::string::npos; ++at)
      ++serving_lines;
    EXPECT_EQ(serving_lines + (out.compare(0, 8, "serving ") == 0), 1) << out;
    size_t at = out.find("listening on ");
    // 13 is the length of "listening on ", so the port digits follow directly.
    uint16_t port = uint16_t(atoi(out.c_str() + at + 13));
    ASSERT_NE(port, 0);
    client c(port);
    // Asks for the whole 77-byte last block.
    ASSERT_TRUE(c.send_text(request(e.id, range_text(block_size, block_size + 76), false)));
    reply rep = c.read_reply();
    EXPECT_EQ(rep.status, 206);
    expect_scrambled_body(e, block_size, block_size + 76, rep.body);
    p.send_signal(sig);
    ASSERT_TRUE(p.wait_exit(wait_ms));
    EXPECT_EQ(p.exit_code(), 0) << p.err();
  }
}

TEST(vrm_source_program, refuses_bad_command_lines) {
  temp_dir dir;
  write_file(dir.file("a.bin"), "abc");
  struct row {
    std::vector<std::string> args;
    int code;
  };
  // --help exits 0, bad or missing options exit 2, and a file or directory that cannot be read
  // exits 1.
  const row rows[] = {
      {{"--help"}, 0},
      {{}, 2},
      {{"--file", dir.file("a.bin"), "--fault", "500"}, 2},
      {{"--file", dir.file("a.bin"), "--port", "70000"}, 2},
      {{"--file", dir.file("a.bin"), "--close-mid-body=sometimes"}, 2},
      {{"--file", dir.file("a.bin"), "--what"}, 2},
      {{"--file", dir.file("missing.bin")}, 1},
      {{"--dir", dir.file("nodir")}, 1},
  };
  for (const row& r : rows) {
    std::vector<std::string> argv = {bin_path("vrm-source")};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    SCOPED_TRACE(argv.size() > 1 ? argv[1] : "no arguments");
    child_process p;
    ASSERT_TRUE(p.start(argv));
    ASSERT_TRUE(p.wait_exit(wait_ms));
    EXPECT_EQ(p.exit_code(), r.code) << p.err();
  }
}

}  // namespace
