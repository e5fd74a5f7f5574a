// The HTTP client as the agent's sources and the HTTP tracker use it: a
// ranged GET goes to a loopback listener, which answers with the input's
// bytes and closes. The client parses the status line and head, reads
// "Content-Length" and frames the body into the caller's memory.
//
// Input: one flag byte (bit 0 HTTP/1.1, bit 1 keep-alive, bit 2 the caller
// holds the body back after its first piece and resumes), then the reply.
//
// Checks: the body bytes handed over are exactly the reply's bytes after its
// head, in order; never more than "Content-Length" when one is given; an
// exchange that finishes with a length received all of it; the request
// reports its end once.
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/httprequest.h"
#include "tests/fuzz/fuzz_driver.h"

eventlooper* fuzz_make_looper() { return new fuzz_looper; }

namespace {

fuzz_listener* listener = nullptr;

class body_sink : public http_callback {
 public:
  bool on_http_status(http_request* r, int what) override {
    if (ended) fuzz_fail("a report after the end");
    if (what == 2) {
      status = r->status_code();
      length = r->content_length();
      char value[64];
      r->get_header("Content-Type", value, sizeof value, "");
      r->get_header("Content-Range", value, sizeof value, nullptr);
      int64_t n = 0;
      r->get_header_int64("Content-Length", &n, -1);
      if (n != length) fuzz_fail("two readings of the length differ");
      if (status != 200 && status != 206) {
        ended = true;
        return false;  // the caller drops it, as a source does
      }
      return true;
    }
    ended = true;
    finished = what == 3;
    return true;
  }
  void on_body_readalloc(int suggested, uv_buf_t& out) override {
    if (ended) fuzz_fail("asked for memory after the caller took the request over");
    if (suggested <= 0) fuzz_fail("asked for no memory");
    int n = suggested < static_cast<int>(sizeof buf) ? suggested : static_cast<int>(sizeof buf);
    out = uv_buf_init(buf, static_cast<unsigned>(n));
    lent = n;
  }
  bool on_body_read(int len) override {
    if (len <= 0 || len > lent) fuzz_fail("more body than the lent memory");
    body.append(buf, static_cast<size_t>(len));
    if (length >= 0 && static_cast<int64_t>(body.size()) > length) fuzz_fail("body past its length");
    if (hold_once) {
      hold_once = false;
      return false;
    }
    return true;
  }

  char buf[3000];
  int lent = 0;
  int status = -1;
  int64_t length = -2;
  std::string body;
  bool ended = false;
  bool finished = false;
  bool hold_once = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (listener == nullptr) {
    listener = new fuzz_listener;
    if (!listener->open()) fuzz_fail("listener");
  }
  uint8_t flags = data[0];
  std::string reply(reinterpret_cast<const char*>(data + 1), size - 1);
  eventlooper* looper = fuzz_looper_now();
  http_request* req = new http_request(looper);
  req->version = (flags & 1) ? http_request::http_11 : http_request::http_10;
  req->keep_alive = (flags & 2) != 0;
  req->recv_timeout = 60000;
  body_sink sink;
  sink.hold_once = (flags & 4) != 0;
  req->set_callback(&sink);
  std::string url = "http://127.0.0.1:" + std::to_string(listener->port()) + "/f/00112233?t=1";
  if (!req->get(url.c_str(), 262144, 1048576) || !req->start()) fuzz_fail("request start");
  int fd = -1;
  fuzz_run_until([&] { return (fd = listener->accept_one()) >= 0; }, 1000, "connect");
  fuzz_write_all(fd, reply.data(), reply.size());
  shutdown(fd, SHUT_WR);
  bool resumed = false;
  fuzz_run_until(
      [&] {
        if (!sink.ended && !sink.hold_once && (flags & 4) && !resumed &&
            req->state() == http_reading_body) {
          resumed = true;
          req->resume();
        }
        return sink.ended;
      },
      1000, "reply");
  ::close(fd);
  size_t head_end = reply.find("\r\n\r\n");
  if (sink.status == 200 || sink.status == 206) {
    if (head_end == std::string::npos || head_end + 4 > 2047) fuzz_fail("status without a head");
    std::string after = reply.substr(head_end + 4);
    if (sink.body.size() > after.size() || after.compare(0, sink.body.size(), sink.body) != 0) {
      fuzz_fail("body bytes differ from the reply's");
    }
    if (sink.finished && sink.length > 0 && static_cast<int64_t>(sink.body.size()) != sink.length) {
      fuzz_fail("finished short of its length");
    }
    if (sink.finished && sink.length < 0 && sink.body.size() != after.size()) {
      fuzz_fail("a body ended by the close lost bytes");
    }
  }
  delete req;
  uv_run(looper->get_loop(), UV_RUN_NOWAIT);
  return 0;
}
