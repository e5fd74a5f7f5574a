// Reading a file through the "file" action: byte ranges on a finished file,
// a stream that waits for the download, a real player, and a player that
// stops reading.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <thread>

#include "common/logger.h"
#include "common/platform.h"
#include "daderarav/streamconn.h"
#include "daderarav/vrmworker.h"
#include "tests/support_lab.h"
#include "tests/support_worker.h"

namespace {

const int64_t block = 262144;

// Builds the request target for the "file" action; the auth part is computed from the current time
// on each call, so every request carries a fresh value.
std::string file_target(const std::string& id) {
  return "/file?fileid=" + id + "&" + control_auth(time(nullptr));
}

http_reply get_range(uint16_t port, const std::string& id, const std::string& range) {
  // An empty range sends no Range header at all, which is how the tests ask for the whole file.
  std::string header = range.empty() ? "" : "Range: " + range + "\r\n";
  return http_exchange(port, "GET", file_target(id), header, "", 20000);
}

// Returns the value of a response header, or "" when it is absent. The match needs a preceding
// CRLF and is case-sensitive; the skip of name.size() + 4 covers that CRLF plus ": ". For example,
// "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" with name Content-Length gives "5".
std::string header_value(const std::string& head, const std::string& name) {
  size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

}  // namespace

TEST(stream, ranges_of_a_finished_file) {
  lab_network net;
  ASSERT_TRUE(net.make_media(5 * block + 3000));
  std::string data = read_file(net.media_path);
  // The store and mask are written as complete before the agent starts, so every range below is
  // read from a finished file.
  ASSERT_TRUE(write_complete_pair(data, net.id, net.store_path, net.mask_path));
  ASSERT_TRUE(net.start_tracker());
  ASSERT_TRUE(net.start_agent());
  ASSERT_EQ(net.start_download(false).body, "{\"ret\": 200}");
  ASSERT_TRUE(net.wait_state(2, 5000));
  const int64_t size = net.size;
  const std::string total = "/" + std::to_string(size);

  // A request without Range must give 200 with the full length and no Content-Range.
  http_reply whole = get_range(net.control, net.id, "");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(header_value(whole.head, "Content-Length"), std::to_string(size));
  EXPECT_EQ(header_value(whole.head, "Content-Range"), "");
  EXPECT_EQ(header_value(whole.head, "Accept-Ranges"), "bytes");
  EXPECT_TRUE(whole.body == data);

  // For rows expecting 400, start and len are ignored and only an empty body is checked.
  struct row {
    std::string range;
    int status;
    int64_t start, len;  // the bytes expected back
    std::string content_range;
  };
  // a lies in block 1 and b in block 3, so this range spans whole blocks. a = 262244 and b =
  // 786439 give a length of b - a + 1 = 524196.
  const int64_t a = block + 100, b = 3 * block + 7;
  // With size = 5 * 262144 + 3000 = 1313720, "bytes=-5" expects start 1313715 and "bytes
  // 1313715-1313719/1313720". A suffix longer than the file clamps to the whole file but still
  // answers 206, while "bytes=0-" answers 200 with no Content-Range.
  const row rows[] = {
      {"bytes=0-", 200, 0, size, ""},
      {"bytes=1000-", 206, 1000, size - 1000,
       "bytes 1000-" + std::to_string(size - 1) + total},
      {"bytes=" + std::to_string(a) + "-" + std::to_string(b), 206, a, b - a + 1,
       "bytes " + std::to_string(a) + "-" + std::to_string(b) + total},
      {"bytes=" + std::to_string(size - 1) + "-" + std::to_string(size - 1), 206, size - 1, 1,
       "bytes " + std::to_string(size - 1) + "-" + std::to_string(size - 1) + total},
      {"bytes=" + std::to_string(size) + "-" + std::to_string(size), 400, 0, 0, ""},
      {"bytes=" + std::to_string(size + 10) + "-", 400, 0, 0, ""},
      {"bytes=1-9223372036854775807", 400, 0, 0, ""},
      // An open range must start inside the file: at its end nothing is left.
      {"bytes=" + std::to_string(size) + "-", 400, 0, 0, ""},
      {"bytes=" + std::to_string(size - 1) + "-", 206, size - 1, 1,
       "bytes " + std::to_string(size - 1) + "-" + std::to_string(size - 1) + total},
      // Suffix ranges: the last N bytes, across a block boundary too.
      {"bytes=-5", 206, size - 5, 5,
       "bytes " + std::to_string(size - 5) + "-" + std::to_string(size - 1) + total},
      {"bytes=-" + std::to_string(block + 3000), 206, size - block - 3000, block + 3000,
       "bytes " + std::to_string(size - block - 3000) + "-" + std::to_string(size - 1) + total},
      {"bytes=-" + std::to_string(size + 1), 206, 0, size,
       "bytes 0-" + std::to_string(size - 1) + total},
      {"bytes=-0", 400, 0, 0, ""},
      // Malformed or reversed ranges read as no range at all.
      {"bytes=200-100", 200, 0, size, ""},
      {"items=5-9", 200, 0, size, ""},
      {"bytes=-x", 200, 0, size, ""},
      {"bytes=9", 200, 0, size, ""},
  };
  for (const row& r : rows) {
    http_reply reply = get_range(net.control, net.id, r.range);
    EXPECT_EQ(reply.status, r.status) << r.range;
    if (r.status == 400) {
      EXPECT_EQ(reply.body, "") << r.range;
      continue;
    }
    EXPECT_EQ(header_value(reply.head, "Content-Length"), std::to_string(r.len)) << r.range;
    EXPECT_EQ(header_value(reply.head, "Content-Range"), r.content_range) << r.range;
    // EXPECT_TRUE on == keeps a mismatch from printing both megabyte-sized bodies.
    EXPECT_TRUE(reply.body == data.substr(static_cast<size_t>(r.start), static_cast<size_t>(r.len)))
        << r.range;
  }
  // None of the reads above may have logged this message.
  EXPECT_EQ(net.agent->out().find("bad block buffer state"), std::string::npos);
}

TEST(stream, a_stream_opened_at_zero_percent_waits_for_every_block) {
  lab_network net;
  ASSERT_TRUE(net.make_media(12 * block + 500));
  ASSERT_TRUE(net.start_source());
  // Two sources are started for this download.
  ASSERT_TRUE(net.start_source());
  ASSERT_TRUE(net.start_tracker());
  ASSERT_TRUE(net.start_agent());
  net.ctl("setting", "upspeed=0&dlspeed=4000");  // about 6 s for the file
  ASSERT_EQ(net.start_download(true).body, "{\"ret\": 200}");
  // The request is sent right after the download starts, so the reply can only complete by waiting
  // for each block as it arrives.
  http_reply whole = get_range(net.control, net.id, "");
  EXPECT_EQ(whole.status, 200);
  int64_t finished = 0;
  net.state_now(&finished);
  EXPECT_TRUE(whole.body == read_file(net.media_path));
  // A stream that waits for the download must not be dropped as a player that stopped reading.
  EXPECT_EQ(net.agent->out().find("http send timeout"), std::string::npos);
  // Serving the stream does not keep the download itself from reaching state 2.
  EXPECT_TRUE(net.wait_state(2, 10000));
}

TEST(stream, a_player_reads_the_media_while_it_downloads) {
  lab_network net;
  // A short sample made by the player's own tool chain.
  std::string sample = net.dir.file("sample.mkv");
  // Encodes a four-second test video with a sine audio track into sample.mkv.
  std::string make = "ffmpeg -v error -f lavfi -i testsrc=duration=4:size=320x240:rate=25 "
                     "-f lavfi -i sine=duration=4 -c:v mpeg4 -q:v 5 -c:a mp2 -shortest -y '" +
                     sample + "' </dev/null";
  ASSERT_EQ(system(make.c_str()), 0) << "ffmpeg is part of the test set-up";
  // make_media(0) prepares the lab, then its path, size, id and link are pointed at the sample so
  // the source serves that file instead.
  ASSERT_TRUE(net.make_media(0));
  net.media_path = sample;
  net.size = static_cast<int64_t>(read_file(sample).size());
  net.id = sha1_of_file(sample);
  net.link = link_for(sample);
  ASSERT_TRUE(net.start_source());
  ASSERT_TRUE(net.start_tracker());
  ASSERT_TRUE(net.start_agent());
  net.ctl("setting", "upspeed=0&dlspeed=1000");  // 250 KB per window: it runs for a while
  ASSERT_EQ(net.start_download(true).body, "{\"ret\": 200}");
  std::string url = "http://127.0.0.1:" + std::to_string(net.control) + file_target(net.id);
  // The player decodes the stream into the null muxer and sends its stderr to player.err.
  std::string probe = "ffmpeg -v error -i '" + url + "' -f null - </dev/null 2>'" +
                      net.dir.file("player.err") + "'";
  EXPECT_EQ(system(probe.c_str()), 0) << read_file(net.dir.file("player.err"));
  // An exit code of 0 and an empty error file together mean the stream decoded without error.
  EXPECT_EQ(read_file(net.dir.file("player.err")), "");
  EXPECT_TRUE(net.wait_state(2, 20000));
}

// A player that jumps ahead to 80 % of a file that comes slowly from one
// HTTP source gets its bytes long before the download gets there in order:
// the source gives up the range it was fetching and takes the player's block.
TEST(stream, a_jump_ahead_is_served_before_the_download_gets_there) {
  lab_network net;
  ASSERT_TRUE(net.make_media(40 * block + 1234));
  ASSERT_TRUE(net.start_source());
  ASSERT_TRUE(net.start_tracker());
  ASSERT_TRUE(net.start_agent());
  net.ctl("setting", "upspeed=0&dlspeed=1200");  // the whole file takes about a minute
  ASSERT_EQ(net.start_download(true).body, "{\"ret\": 200}");
  int64_t finished = 0;
  // Polls for up to 200 × 50 ms = 10 s until some bytes have finished, so the jump happens after
  // the download has started.
  for (int i = 0; i < 200 && finished == 0; ++i) {
    sleep_us(50000);
    net.state_now(&finished);
  }
  ASSERT_GT(finished, 0);
  // size = 40 * 262144 + 1234 = 10487994, so at = 8390395 and the request asks for bytes 8390395
  // through 8390494.
  int64_t at = net.size * 8 / 10;
  std::string range = "bytes=" + std::to_string(at) + "-" + std::to_string(at + 99);
  http_reply r = get_range(net.control, net.id, range);
  ASSERT_EQ(r.status, 206);
  EXPECT_EQ(r.body, read_file(net.media_path).substr(static_cast<size_t>(at), 100));
  ASSERT_GE(net.state_now(&finished), 0);
  // Fewer than half the bytes finished shows the jump was not served by the in-order download.
  EXPECT_LT(finished, net.size / 2) << "the jump waited for the download to get there";
}

// ---------------------------------------------------------------------------
// In-process: a player that stops reading is dropped.

TEST(stream, a_player_that_stops_reading_is_dropped) {
  temp_dir dir;
  std::string data(40 * block, 'x');
  // Changes every 4099th byte so the content is not one repeated character.
  for (size_t i = 0; i < data.size(); i += 4099) data[i] = static_cast<char>(i * 7);
  std::string path = dir.file("f.bin");
  write_file(path, data);
  std::string id = sha1_of_file(path);
  ASSERT_TRUE(write_complete_pair(data, id, dir.file("s.bin"), dir.file("s.mask")));

  // tick_ms is a static shared by every stream_conn. It is shortened so the stall is detected
  // sooner, and restored at the end so other tests keep the default.
  int32_t saved_tick = stream_conn::tick_ms;
  stream_conn::tick_ms = 20;
  closure_worker worker;
  worker.set_control_port(0);
  worker.set_reference_time(static_cast<int64_t>(time(nullptr)) * 1000);
  worker.set_tracker("127.0.0.1:1", "http://127.0.0.1:1/rt/vrmroute");
  // The worker runs its loop on its own thread, and the test spins until it reports
  // looper_running.
  std::thread loop([&worker] { worker.run(); });
  while (worker.state() != looper_running) sleep_us(1000);
  uint16_t port = 0;
  // The control port number is read from inside the worker's loop through on_loop.
  worker.on_loop([&] { port = static_cast<uint16_t>(worker.control_port_number()); });

  // Points the download at the complete store and mask pair written above, with each value
  // URL-encoded.
  std::string start = "url=" + url_encode(link_for(path)) + "&store=" + url_encode(dir.file("s.bin")) +
                      "&mask=" + url_encode(dir.file("s.mask"));
  EXPECT_EQ(control_get(port, "start", start).body, "{\"ret\": 200}");

  // A client with a small receive buffer that never reads.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The small receive buffer is set before connect so the connection's window stays small. Because
  // the client never reads, the agent's sends soon stall.
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string request = "GET " + file_target(id) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  // A plain request with no Range, so the agent tries to send all 40 blocks.
  ASSERT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));

  // Waits up to 20 s, checking every 10 ms, for the agent to log that it dropped the stalled
  // connection.
  int64_t deadline = now_ms() + 20000;
  while (!log_capture_contains("http send timeout") && now_ms() < deadline) sleep_us(10000);
  EXPECT_TRUE(log_capture_contains("http send timeout"));
  // The agent goes on serving others.
  EXPECT_EQ(control_get(port, "files").body, "[\"" + id + "\"]");
  // The socket is closed only after the drop has been observed, so the agent's timeout is what
  // ends the stream.
  close(fd);

  // Asks the loop to exit and joins its thread before tick_ms is restored.
  worker.post(msg_need_exit);
  loop.join();
  stream_conn::tick_ms = saved_tick;
}
