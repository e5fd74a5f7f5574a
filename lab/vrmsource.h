// The lab HTTP source: a counterpart server that tests, benchmarks and the
// demo run beside the agent. It serves whole files by their SHA-1 id the way
// the agent's HTTP peers expect a source to:
//
//   GET /?id=<id text>&vrm=1&t=<t>&k=<k>   Range: bytes=A-B
//   -> 206, and for each block the range touches, in order, the block's
//      16-byte digest followed by the block's bytes of the range in scrambled
//      form; Content-Length counts the digests too.
//
// Answers: 404 for an unknown id (either case of hex is accepted), 403 when k
// does not match t and the id, 416 for a range that is not wholly inside the
// file, 400 for a malformed request or Range header, 405 for a method other
// than GET. A request without a Range header gets the whole file in the same
// digest-then-data form (206). HTTP/1.0 connections stay open only when the
// request says "Connection: Keep-Alive"; HTTP/1.1 ones unless it says
// "close". The answer names its choice in its own Connection header.
//
// Work per request stays small: block digests are computed once at start-up
// (only the sampled units are needed) and kept; serving reads the needed part
// of one block with pread into the connection's buffer, scrambles the sampled
// units of that copy and sends digest and data as one gather write; the next
// block follows from the write completion.
//
// Fault options make the server misbehave on purpose so that tests can watch
// the agent cope (see vrm_source_options).
//
// Threads: add_file()/add_dir() run before run(); run() owns the calling
// thread until request_stop() (any thread) or a failed start. port() may be
// read from any thread. Everything else lives on the loop thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/aes.h"
#include "common/eventlooper.h"
#include "common/linklist.h"
#include "common/socketevent.h"
#include "common/tcpsocket.h"
#include "daderarav/fileblock.h"

constexpr uint16_t vrm_source_default_port = 8080;

enum close_mid_body_mode : int32_t {
  close_mid_body_never = 0,
  close_mid_body_once = 1,    // only the first data response of the process
  close_mid_body_always = 2,  // every data response
};

struct vrm_source_options {
  std::string bind_ip;                      // "" = every local address
  uint16_t port = vrm_source_default_port;  // 0 = ephemeral
  // 200: answer data requests with 200 and the plain bytes of the range (no
  // digests, no scrambling), as a plain file server would.
  int32_t fault_status = 0;
  // The first serving of this block (of any file) has one byte flipped; -1 off.
  int64_t corrupt_block = -1;
  // Close the connection once half of the response body has gone out.
  close_mid_body_mode close_mid_body = close_mid_body_never;
  // Send the response head, then nothing, keeping the socket open.
  bool stall_after_head = false;
  // Every data response: send half of the body, then nothing, keeping the
  // socket open.
  bool stall_mid_body = false;
  // Read data requests and never answer them, keeping the socket open.
  bool never_answer = false;
  // Every block digest sent is wrong (one byte flipped).
  bool bad_digest = false;
  // Every block's bytes are sent one byte early (the digest stays right), so
  // the block digest does not match.
  bool shift_data = false;
  // Every block served has one byte flipped that the block digest does not
  // cover: the blocks verify, the file's SHA-1 does not.
  bool flip_unsampled = false;
};

// One served file. The descriptor stays open for the server's life.
struct vrm_source_file {
  vrm_source_file() = default;
  vrm_source_file(const vrm_source_file&) = delete;
  vrm_source_file& operator=(const vrm_source_file&) = delete;
  ~vrm_source_file();

  std::string path;
  int fd = -1;
  int64_t size = 0;
  char id_text[id_text_length + 1] = {};  // lower-case hex SHA-1 of the content
  aes_key key{};                          // the per-file content key
  std::vector<std::array<uint8_t, block_digest_size>> digests;  // one per block
};

// Hashes the file at `path` (SHA-1 in large reads) and computes the digest of
// every block in its scrambled form. False, with a log line, when the file
// cannot be read or is empty.
bool load_source_file(const std::string& path, vrm_source_file* out);

// The access key for time text `t` and the id: lower-case hex MD5 of the 16
// raw bytes of MD5("#^*" + t) followed by the 40-character id text.
std::string source_access_key(const std::string& t, const char* id_text);

class vrm_source;

// One accepted connection: reads requests (several may wait in its buffer),
// answers them one after the other. Owned by the server.
class vrm_source_conn : public tcp_evsocket {
 public:
  static const int request_buffer_size = 8192;

  explicit vrm_source_conn(vrm_source* owner_server);
  ~vrm_source_conn() override;

  void on_alloc(size_t suggested, uv_buf_t& out) override;
  void on_read(const uv_buf_t& buf, int nread) override;
  void on_write(int tag) override;
  void on_close() override;

  // Starts reading; false when the socket cannot read.
  bool begin();
  bool is_idle() const { return phase == phase_idle; }

  list_node link;  // the server's connection list
  int64_t last_active = 0;

 private:
  enum conn_phase : int32_t {
    phase_idle = 0,     // waiting for (the rest of) a request
    phase_sending = 1,  // a response is going out
    phase_stalled = 2,  // head sent, body withheld on purpose
  };

  // Each of these returns false when the connection has been deleted.
  bool pump();
  bool deal_request(const char* head, int head_len);
  bool answer_error(int status, bool keep);
  bool send_next();
  bool finish_response();
  bool abort();

  void start_response(int status, bool keep, const std::string& extra_headers, int64_t body_len);
  bool fill_block(uint32_t index, int32_t lo, int32_t hi);
  void damage_block(int32_t lo, int32_t hi);

  vrm_source* server;
  char in[request_buffer_size];
  int in_len = 0;
  bool reading = false;
  bool peer_eof = false;

  // The response in progress.
  conn_phase phase = phase_idle;
  bool keep_alive = false;
  std::string head;
  bool head_sent = false;
  const vrm_source_file* file = nullptr;
  bool plain = false;                // no digests, no scrambling (the 200 fault)
  int64_t pos = 0;                   // next file byte to send
  int64_t range_end = 0;             // one past the last file byte to send
  int64_t body_sent = 0;             // body bytes handed to the socket
  int64_t cut_at = -1;               // close (or stall) after this many body bytes; -1 never
  uint8_t wrong_digest[block_digest_size] = {};  // the bad_digest fault's copy
  std::unique_ptr<uint8_t[]> block;  // one block, allocated with the first data response
};

class vrm_source : public eventlooper, public socket_event {
 public:
  static const int listen_backlog = 128;
  static const unsigned sweep_timer = 1;
  static const int sweep_interval = 5000;
  static const int idle_timeout = 120000;  // ms a connection may wait for a request

  explicit vrm_source(const vrm_source_options& options);
  ~vrm_source() override;

  // Before run(): adds one file, or every regular file directly in a
  // directory (in name order). A file whose content another file already
  // has is skipped with a warning.
  bool add_file(const std::string& path);
  bool add_dir(const std::string& path);
  const std::vector<std::unique_ptr<vrm_source_file>>& files() const { return file_list; }

  // The listening port, 0 until listening. Any thread.
  uint16_t port() const { return bound_port.load(); }
  // Any thread: closes every connection and ends run().
  void request_stop() { post(msg_need_exit); }

  // Id text in either case; null when not served.
  const vrm_source_file* find_file(const char* id_text, size_t len) const;
  const vrm_source_options& settings() const { return options; }
  // True exactly once for the block named by --corrupt-block.
  bool take_corruption(uint32_t index);
  // Whether this data response is to be cut in the middle.
  bool take_close_mid_body();
  // A data request was accepted (answered or, with a fault, taken).
  void count_data_request() { ++data_requests; }
  // File bytes (digests left out) handed to a socket.
  void count_file_bytes(int64_t n) { file_bytes += n; }
  // The connection's exchange is over for good: forget and delete it.
  void conn_done(vrm_source_conn* conn);
  int32_t connection_count() const { return conns.count(); }

  bool on_init() override;
  void on_uninit() override;
  void on_event(_looper_msg* msg) override;
  void on_timer(unsigned id) override;
  void on_sock_accept() override;

 private:
  void stop_serving();

  vrm_source_options options;
  std::vector<std::unique_ptr<vrm_source_file>> file_list;
  std::unordered_map<std::string, vrm_source_file*> by_id;
  tcp_evsocket listener;
  linklist<vrm_source_conn> conns;
  std::atomic<uint16_t> bound_port{0};
  bool corruption_done = false;
  bool cut_done = false;
  int64_t data_requests = 0;  // logged when stopping, for measurements
  int64_t file_bytes = 0;     // logged too
};
