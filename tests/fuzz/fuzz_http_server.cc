// The embedded HTTP server as the control port runs it: each input is the
// byte stream one client sends on one loopback connection (then it shuts
// its write side). The request reaches an action that reads it through
// every helper the control API and the stream use (path tail, headers,
// query parameters as text and numbers, the form body, the Range header)
// and answers. Checks: every helper's output fits the buffer it was given
// and ends in a NUL; a parsed range is non-negative and its end does not
// overflow; the server answers with a status line or closes, and frees the
// connection.
#include <climits>
#include <cstring>
#include <string>

#include "common/httpconn.h"
#include "common/httpserver.h"
#include "tests/fuzz/fuzz_driver.h"

namespace {

const char* const names[] = {"fileid", "t", "k", "url", "store", "mask", "dl", "upspeed",
                             "dlspeed", "ids", "callback", "a", "range", "Range"};

void expect_text(const char* buf, int len, bool ok, const char* what) {
  const void* nul = memchr(buf, '\0', size_t(len));
  if (nul == nullptr) fuzz_fail(what);
  (void)ok;
}

class probe_action : public http_action {
 public:
  void on_http_connection(http_conn* conn) override {
    ++requests;
    char small[8];
    char mid[64];
    char big[1024];
    conn->path_tail(small, sizeof small);
    expect_text(small, sizeof small, true, "path tail fits");
    conn->path_tail(big, sizeof big);
    expect_text(big, sizeof big, true, "path tail fits");
    std::string form;
    for (const char* n : names) {
      bool ok = conn->get_query(n, small, sizeof small, "d");
      expect_text(small, sizeof small, ok, "short query value fits");
      ok = conn->get_query(n, big, sizeof big, nullptr);
      if (ok) expect_text(big, sizeof big, ok, "query value fits");
      int iv = 0;
      conn->get_query_int(n, &iv, -7);
      int64_t lv = 0;
      conn->get_query_int64(n, &lv, -7);
      ok = conn->get_header(n, mid, sizeof mid, "");
      expect_text(mid, sizeof mid, ok, "header value fits");
      conn->get_header_int(n, &iv, 0);
      form.clear();
      conn->get_form(n, form);
    }
    // Any file size: a part must lie inside the file, anything else sets
    // nothing.
    static const int64_t sizes[] = {0, 1, 262144, INT64_MAX};
    for (int64_t size : sizes) {
      int64_t start = 0, len = 0;
      range_kind kind = conn->get_range(size, &start, &len);
      if (kind == range_kind::part) {
        if (start < 0 || len < 0 || start >= size) fuzz_fail("range starts outside the file");
        if (len > size - start) fuzz_fail("range runs past the file");
      } else if (start != 0 || len != 0) {
        fuzz_fail("a range that is no part set its outputs");
      }
    }
    char peer[32];
    conn->get_header("Connection", peer, sizeof peer, "");
    (void)conn->remote_ip();
    conn->set_status(200);
    conn->add_header("Content-Type", "text/plain");
    static const char body[] = "ok";
    conn->set_content_length(sizeof body - 1);
    if (conn->send(body, sizeof body - 1) < 0) {
      conn->close(false);
      return;
    }
    conn->close(true);
  }
  long requests = 0;
};

class server_looper : public eventlooper {
 public:
  bool on_init() override {
    server = new http_server(this);
    if (!server->start("127.0.0.1", 0, 128)) return false;
    server->set_default_action(&probe);
    static http_action* named = nullptr;
    named = new probe_named("/api");
    server->add_action(named);
    fuzz_enter(this);
  }
  class probe_named : public probe_action {
   public:
    explicit probe_named(const char* n) { name = n; }
  };
  http_server* server = nullptr;
  probe_action probe;
};

server_looper* the_looper = nullptr;

}  // namespace

eventlooper* fuzz_make_looper() {
  the_looper = new server_looper;
  return the_looper;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http_server* server = the_looper->server;
  fuzz_client client;
  if (!client.connect_to(server->local_port())) fuzz_fail("loopback connect");
  client.send_all(std::string(reinterpret_cast<const char*>(data), size), true);
  // A half-closed connection without a complete request stays for the idle
  // sweep: the exchange is over when the server closed or went quiet.
  fuzz_settle([&] { return client.pump(); }, 2, 1000, "server exchange");
  client.pump();
  const std::string& reply = client.received();
  if (!reply.empty() && reply.compare(0, 9, "HTTP/1.1 ") != 0) fuzz_fail("reply is no status line");
  client.close();
  // The sweep ends what is left; a connection in the middle of an answer
  // ends once its write completes.
  server->idle_timeout = -60000;
  server->on_timer(http_server::sweep_timer);
  fuzz_run_until([&] { return server->waiting_count() + server->busy_count() == 0; }, 1000,
                 "connection freed");
  return 0;
}
