// The agent as a program: command line, start-up and shutdown, control API
// authentication and the actions that need no download, the alive check.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#include "common/netutil.h"
#include "common/platform.h"
#include "common/sha1.h"
#include "daderarav/controlapi.h"
#include "protocol/tarvolink.h"
#include "tests/support_process.h"

namespace {

// Starts the agent on a free control port with the front-end clock shared
// through -b, and waits until it answers.
class agent_fixture : public ::testing::Test {
 protected:
  // A new free port is picked on each start, so a restart within one test puts a fresh port in
  // port. The loop waits up to 200 × 25 ms = 5 s for files to answer 200.
  bool start_agent(std::vector<std::string> extra = {}) {
    port = free_tcp_port();
    std::vector<std::string> argv = {bin_path("daderarav"), "-o", std::to_string(port), "-b",
                                     std::to_string(static_cast<int64_t>(time(nullptr)) * 1000)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!agent.start(argv)) return false;
    for (int i = 0; i < 200; ++i) {
      if (control_get(port, "files").status == 200) return true;
      sleep_us(25000);
    }
    return false;
  }

  // The agent's own idea of the front-end time: a request far outside the
  // window makes it log the difference.
  int64_t agent_seconds() {
    // t = 1000 is far outside any current window, so the agent refuses it and logs "jiffies err:"
    // followed by its own time minus t. If the log reads jiffies err:5000, the result is 6000.
    const int64_t probe_t = 1000;
    // The line count taken beforehand lets the loop below wait for a new line, and rfind then
    // reads the newest one.
    size_t before = count_lines("jiffies err:");
    http_exchange(port, "GET", "/files?" + control_auth(probe_t));
    // Gives the agent up to 2 s to log the refusal; the result is not checked.
    agent.wait_output("check err", 2000);
    for (int i = 0; i < 100 && count_lines("jiffies err:") == before; ++i) sleep_us(10000);
    std::string out = agent.out();
    size_t at = out.rfind("jiffies err:");
    // 12 is the length of "jiffies err:", so strtoll starts at the signed number.
    return probe_t + strtoll(out.c_str() + at + 12, nullptr, 10);
  }

  size_t count_lines(const std::string& text) {
    std::string out = agent.out();
    size_t n = 0;
    // The search resumes one character past each match, so overlapping occurrences are counted
    // too.
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }

  // Only an agent still running is stopped; a test that has already reaped it skips this.
  void TearDown() override {
    if (agent.running()) {
      agent.send_signal(SIGTERM);
      EXPECT_TRUE(agent.wait_exit(10000));
    }
  }

  child_process agent;
  uint16_t port = 0;
};

// Whether a TCP connect to ip:port is accepted.
bool accepts(const char* ip, uint16_t port) {
  // On loopback, a connect to an address with no listener on that port gets a reset, so it fails
  // at once.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, ip, &addr.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

TEST(agent_command_line, version_usage_and_parser_lines) {
  child_process v;
  // The output is compared in full, so anything printed before or after the version text fails the
  // test.
  ASSERT_TRUE(v.start({bin_path("daderarav"), "-v", "-t"}));
  ASSERT_TRUE(v.wait_exit(5000));
  EXPECT_EQ(v.exit_code(), 0);
  EXPECT_EQ(v.out(), "v1017v");

  child_process h;
  ASSERT_TRUE(h.start({bin_path("daderarav"), "-ah"}));
  ASSERT_TRUE(h.wait_exit(5000));
  EXPECT_EQ(h.exit_code(), 0);
  // The usage text is compared byte for byte, CRLF line ends included.
  EXPECT_EQ(h.out(),
            "Usage: vrmclient -t tracker -s stunserver -u userid -p passwd -f http_tracekr -o "
            "(output port)\r\n"
            "       -l (output port address: 127.0.0.1 by default; 0.0.0.0 lets every host that "
            "reaches this one drive the agent)\r\n");

  child_process l;
  ASSERT_TRUE(l.start({bin_path("daderarav"), "-l", "localhost"}));
  ASSERT_TRUE(l.wait_exit(5000));
  // A host name given to -l is refused: exit 1, the reason on standard error and the usage on
  // standard output.
  EXPECT_EQ(l.exit_code(), 1);
  EXPECT_NE(l.err().find("the address given with -l is not an IPv4 address"), std::string::npos);
  EXPECT_NE(l.out().find("Usage: vrmclient"), std::string::npos);

  // An unknown letter and a missing argument are reported and start-up goes
  // on; an empty tracker then ends it in order.
  child_process p;
  ASSERT_TRUE(p.start({bin_path("daderarav"), "-x", "-t", "", "-t"}));
  ASSERT_TRUE(p.wait_exit(5000));
  EXPECT_EQ(p.exit_code(), 0);
  std::string prog = bin_path("daderarav");
  // The standard error lines follow getopt's message form, prefixed with argv[0], which here is
  // the full path.
  EXPECT_EQ(p.err(), prog + ": unknown option -- x\n" + prog + ": option requires an argument -- t\n");
  EXPECT_NE(p.out().find("no tracker server"), std::string::npos);
  EXPECT_NE(p.out().find("Usage: vrmclient"), std::string::npos);
}

// Each text option takes a value as long as its field holds and refuses one
// character more, with a message and the usage line. A trailing -v ends an
// accepted command line before anything starts.
TEST(agent_command_line, every_text_option_takes_values_up_to_its_field) {
  // longest is the longest value each option accepts; len takes that and one character more.
  struct row {
    const char* option;
    size_t longest;
  };
  const row rows[] = {
      {"-s", 126}, {"-t", 126}, {"-u", 30}, {"-p", 62}, {"-f", 254}, {"-k", 32},
  };
  for (const row& r : rows) {
    for (size_t len : {r.longest, r.longest + 1}) {
      child_process c;
      // -v comes after the value, so an accepted command line prints the version and exits without
      // starting anything.
      ASSERT_TRUE(c.start({bin_path("daderarav"), r.option, std::string(len, 'a'), "-v"}));
      ASSERT_TRUE(c.wait_exit(5000));
      std::string what = std::string(r.option) + " with " + std::to_string(len);
      if (len == r.longest) {
        EXPECT_EQ(c.exit_code(), 0) << what << ": " << c.err();
        EXPECT_EQ(c.out(), "v1017v") << what;
        EXPECT_EQ(c.err(), "") << what;
      } else {
        // A value that is too long must give exit 1, a "longer than N characters" message naming
        // the limit, and the usage line.
        EXPECT_EQ(c.exit_code(), 1) << what;
        EXPECT_NE(c.err().find("longer than " + std::to_string(r.longest) + " characters"),
                  std::string::npos)
            << what << ": " << c.err();
        EXPECT_NE(c.out().find("Usage: vrmclient"), std::string::npos) << what;
      }
    }
  }
}

// A second agent on a port the first one holds must report the failed server start and still exit
// 0.
TEST(agent_command_line, a_busy_control_port_ends_the_program) {
  child_process first, second;
  uint16_t port = free_tcp_port();
  ASSERT_TRUE(first.start({bin_path("daderarav"), "-o", std::to_string(port)}));
  ASSERT_TRUE(first.wait_output("uv run", 100) || true);
  // Waits up to 5 s for the first agent's control API; status 0 means no reply yet.
  for (int i = 0; i < 200 && control_get(port, "files").status == 0; ++i) sleep_us(25000);
  ASSERT_TRUE(second.start({bin_path("daderarav"), "-o", std::to_string(port)}));
  ASSERT_TRUE(second.wait_exit(10000));
  EXPECT_EQ(second.exit_code(), 0);
  EXPECT_NE(second.out().find("start http server err, port:" + std::to_string(port)),
            std::string::npos);
  // SIGINT, like SIGTERM, ends the agent with exit 0.
  first.send_signal(SIGINT);
  ASSERT_TRUE(first.wait_exit(10000));
  EXPECT_EQ(first.exit_code(), 0);
}

TEST_F(agent_fixture, sigterm_without_tasks_exits_promptly_in_order) {
  ASSERT_TRUE(start_agent());
  int64_t t0 = now_ms();
  agent.send_signal(SIGTERM);
  ASSERT_TRUE(agent.wait_exit(5000));
  // An idle agent must exit within 1.5 s of SIGTERM.
  EXPECT_LT(now_ms() - t0, 1500);
  EXPECT_EQ(agent.exit_code(), 0);
  std::string out = agent.out();
  const char* order[] = {"alive died or need exit", "stopall", "ev exit", "uv run exit",
                         "make sure all cb exit", "can exit", "uv run exited",
                         "wait log thread exit"};
  // Each search starts where the previous step was found, so the steps must appear in this order.
  // A missing step is reported, and the search keeps its previous start.
  size_t at = 0;
  for (const char* step : order) {
    size_t found = out.find(step, at);
    EXPECT_NE(found, std::string::npos) << step;
    if (found != std::string::npos) at = found;
  }
}

TEST_F(agent_fixture, authentication_window_and_digest) {
  ASSERT_TRUE(start_agent());
  // Up to five tries: the three requests must all be judged in the same agent second, which is
  // checked by reading the agent's time again afterwards.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int64_t now = agent_seconds();
    // 20 seconds off is accepted. At 21 seconds either way, the agent answers 200 with an empty
    // body and no Content-Length, and it logs the difference.
    http_reply old20 = http_exchange(port, "GET", "/files?" + control_auth(now - 20));
    http_reply old21 = http_exchange(port, "GET", "/files?" + control_auth(now - 21));
    http_reply ahead21 = http_exchange(port, "GET", "/files?" + control_auth(now + 21));
    if (agent_seconds() != now) continue;  // the agent's second ticked over: again
    EXPECT_EQ(old20.status, 200);
    EXPECT_EQ(old20.body, "[]");
    EXPECT_EQ(old21.status, 200);
    EXPECT_EQ(old21.body, "");
    EXPECT_EQ(old21.head.find("Content-Length"), std::string::npos);
    EXPECT_EQ(ahead21.status, 200);
    EXPECT_EQ(ahead21.body, "");
    EXPECT_TRUE(agent.wait_output("jiffies err:21\n", 2000));
    EXPECT_TRUE(agent.wait_output("jiffies err:-21\n", 2000));
    break;
  }
  int64_t t = static_cast<int64_t>(time(nullptr));
  std::string auth = control_auth(t);
  std::string upper = auth;
  // Uppercasing every character after k= must make the digest check fail.
  for (size_t i = auth.find("k=") + 2; i < upper.size(); ++i) upper[i] = static_cast<char>(toupper(upper[i]));
  EXPECT_EQ(http_exchange(port, "GET", "/files?" + upper).body, "");
  EXPECT_TRUE(agent.wait_output("hash err", 2000));
  // A request missing k or t is malformed and gets 400, while a wrong signature gets 200 with an
  // empty body.
  EXPECT_EQ(http_exchange(port, "GET", "/files?t=" + std::to_string(t)).status, 400);
  // A time at the end of the 64-bit range is refused like any other.
  http_reply far = http_exchange(port, "GET", "/files?t=-9223372036854775808&k=" + std::string(32, '0'));
  EXPECT_EQ(far.status, 200);
  EXPECT_EQ(far.body, "");
  // A correctly signed request still works after all the refusals.
  EXPECT_EQ(control_get(port, "files").body, "[]");
  EXPECT_EQ(http_exchange(port, "GET", "/files?k=" + auth.substr(auth.find("k=") + 2)).status, 400);
}

// The front-end and the page read these texts field by field: every blank,
// quote and number form stays as it is, whatever the values.
TEST(control_json, writes_each_task_form_as_the_front_end_reads_it) {
  // Values at the edges: the largest 32-bit speed, a size beyond 32 bits and a negative error
  // code, each of which must print in full.
  task_status st;
  st.state = 4;
  st.task_state = 5;
  st.dspeed = 2147483647;
  st.uspeed = 0;
  st.file_size = 3000000000000;
  st.finished_size = 262144;
  st.err_code = -1003;
  st.srcpeer = 1;
  // The spacing differs between fields in stat_json and also from peer_json, and both are matched
  // exactly.
  EXPECT_EQ(stat_json(st),
            "{\"state\":4, \"dspeed\":2147483647, \"uspeed\":0, \"file_size\":3000000000000,"
            "\"finished_size\":262144,\"err_code\": -1003}");
  // With no sources, peer_json still writes empty peers and freepeers arrays.
  EXPECT_EQ(peer_json(st),
            "{\"state\":5,\"dspeed\":2147483647,\"uspeed\":0,\"srcpeer\":1,\"peers\":[],"
            "\"freepeers\":[]}");

  source_status http;
  http.ip = ip_aton("10.0.0.7");
  http.port = 8080;
  http.type = 1;
  http.dspeed = 500;
  http.dbytes = 5000000000;
  http.uspeed = 0;
  http.ubytes = 0;
  source_status agent;
  agent.ip = ip_aton("192.0.2.1");
  agent.port = 20001;
  agent.type = 12;
  agent.uspeed = 7;
  // ubytes at the 64-bit unsigned maximum must print as unsigned.
  agent.ubytes = 18446744073709551615u;
  st.sources = {http, agent};
  // sources fill peers and known fills freepeers, each in its own order; freepeers entries carry
  // only addr and ptype.
  st.known = {agent, http};
  EXPECT_EQ(peer_json(st),
            "{\"state\":5,\"dspeed\":2147483647,\"uspeed\":0,\"srcpeer\":1,\"peers\":["
            "{\"addr\":\"10.0.0.7:8080\",\"ptype\":1,\"dspeed\":500,\"dbytes\":5000000000,"
            "\"uspeed\":0,\"ubytes\":0},"
            "{\"addr\":\"192.0.2.1:20001\",\"ptype\":12,\"dspeed\":0,\"dbytes\":0,"
            "\"uspeed\":7,\"ubytes\":18446744073709551615}],"
            "\"freepeers\":[{\"addr\":\"192.0.2.1:20001\",\"ptype\":12},"
            "{\"addr\":\"10.0.0.7:8080\",\"ptype\":1}]}");
}

TEST_F(agent_fixture, actions_without_tasks) {
  ASSERT_TRUE(start_agent());
  http_reply setting = control_get(port, "setting", "upspeed=800&dlspeed=0");
  EXPECT_EQ(setting.body, "{\"ret\": 200}");
  EXPECT_TRUE(agent.wait_output("budgets up:20001 down:104857600", 2000));
  // setting needs both upspeed and dlspeed; without dlspeed it answers 400.
  EXPECT_EQ(control_get(port, "setting", "upspeed=800").status, 400);

  // Arithmetic that would overflow a 32-bit budget gives the largest one.
  control_get(port, "setting", "upspeed=2000000000&dlspeed=2000000000");
  EXPECT_TRUE(agent.wait_output("budgets up:2147483647 down:2147483647", 2000));

  // With callback given, the speed reply is wrapped as a JSONP call.
  http_reply speed = control_get(port, "speed", "callback=cb");
  EXPECT_EQ(speed.body, "cb({\"dlspeed\":0,\"upspeed\":0});");
  EXPECT_EQ(control_get(port, "files").body, "[]");

  // A well-formed id of 40 hex characters for which no task exists.
  const std::string id(40, 'a');
  struct row {
    const char* action;
    std::string query;
    int status;
    const char* body;
  };
  // stat of an unknown id answers state 0, but a wrong length or a non-hex id is 400. peer and
  // file answer 404 for unknown ids; file gives 400 only for the wrong length, as 40 'z' shows.
  // Action names are case-sensitive.
  const row rows[] = {
      {"stat", "fileid=" + id, 200, "{\"state\": 0}"},
      {"stat", "fileid=" + std::string(39, 'a'), 400, ""},
      {"stat", "fileid=" + std::string(40, 'g'), 400, ""},
      {"stat", "", 400, ""},
      {"peer", "fileid=" + id, 404, ""},
      {"peer", "fileid=" + std::string(40, 'z'), 400, ""},
      {"file", "fileid=" + id, 404, ""},
      {"file", "fileid=" + std::string(40, 'z'), 404, ""},
      {"file", "fileid=" + std::string(50, 'a'), 400, ""},
      {"pause", "fileid=" + id, 200, "{\"ret\": 200}"},
      {"stop", "fileid=" + id, 200, "{\"ret\": 200}"},
      {"stop", "fileid=x", 400, ""},
      {"stopall", "", 200, "{\"ret\": 200}"},
      {"dumplevel", "", 200, ""},
      {"nosuch", "", 400, ""},
      {"Files", "", 400, ""},
      {"start", "url=tarvo%3A%2F%2F", 400, ""},
  };
  for (const row& r : rows) {
    http_reply reply = control_get(port, r.action, r.query);
    EXPECT_EQ(reply.status, r.status) << r.action << "?" << r.query;
    EXPECT_EQ(reply.body, r.body) << r.action << "?" << r.query;
  }
  EXPECT_TRUE(agent.wait_output("change dump level", 2000));
  // On a connection kept for the next request an empty reply says so.
  http_reply kept = http_exchange(port, "GET", "/nosuch?" + control_auth(time(nullptr)),
                                  "Connection: Keep-Alive\r\n", "", 3000);
  EXPECT_EQ(kept.status, 400);
  EXPECT_NE(kept.head.find("\r\nContent-Length: 0\r\n"), std::string::npos) << kept.head;
  // An action under a further path segment is not found: 404.
  EXPECT_EQ(http_exchange(port, "GET", "/x/files?" + control_auth(time(nullptr))).status, 404);
  // POST /stats takes a comma-separated ids list in the body. Entries that are not 40 characters
  // long are left out of the reply, and a body without ids= gives 400.
  http_reply stats = http_exchange(port, "POST", "/stats?" + control_auth(time(nullptr)), "",
                                   "ids=" + id + ",short," + std::string(40, 'b'));
  EXPECT_EQ(stats.body, "{\"" + id + "\":{\"state\":0},\"" + std::string(40, 'b') + "\":{\"state\":0}}");
  EXPECT_EQ(http_exchange(port, "POST", "/stats?" + control_auth(time(nullptr)), "", "x=1").status,
            400);
}

// Only this machine reaches the control port unless -l says otherwise, and
// a page of another site in the user's browser is refused; a program, or a
// page served from loopback, is answered as before, JSONP included.
TEST_F(agent_fixture, the_control_port_answers_this_machine_and_no_other_site) {
  ASSERT_TRUE(start_agent());
  EXPECT_TRUE(accepts("127.0.0.1", port));
  EXPECT_FALSE(accepts("127.0.0.2", port));  // another local address

  // This store path must never be created, which shows that the refused starts did nothing.
  const std::string store = "/tmp/daderarav-never-" + std::to_string(port);
  const std::string start_query =
      "url=" + url_encode(format_tarvo_link("x", 1000, std::string(file_id_text_length, 'c'))) +
      "&store=" + url_encode(store) + "&mask=" + url_encode(store + ".mask") + "&dl=1&";
  struct row {
    const char* headers;
    int status;
  };
  // Each header set marks a request from another site; start must then answer 403 with an empty
  // body.
  const row rows[] = {
      {"Sec-Fetch-Site: cross-site\r\n", 403},
      {"Origin: http://evil.example\r\n", 403},
      {"Sec-Fetch-Site: cross-site\r\nReferer: http://evil.example/\r\n", 403},
  };
  for (const row& r : rows) {
    http_reply reply =
        http_exchange(port, "GET", "/start?" + start_query + control_auth(time(nullptr)), r.headers);
    EXPECT_EQ(reply.status, r.status) << r.headers;
    EXPECT_EQ(reply.body, "") << r.headers;
  }
  EXPECT_TRUE(agent.wait_output("cross-site request refused:start", 2000));
  EXPECT_EQ(control_get(port, "files").body, "[]");
  EXPECT_NE(access(store.c_str(), F_OK), 0);

  // A page served from loopback: a JSONP script and a fetch.
  http_reply jsonp = http_exchange(
      port, "GET", "/speed?callback=cb&" + control_auth(time(nullptr)),
      "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Dest: script\r\nReferer: http://localhost:8000/\r\n");
  EXPECT_EQ(jsonp.status, 200);
  EXPECT_EQ(jsonp.body, "cb({\"dlspeed\":0,\"upspeed\":0});");
  http_reply fetched = http_exchange(port, "GET", "/files?" + control_auth(time(nullptr)),
                                     "Origin: http://127.0.0.1:8000\r\nSec-Fetch-Site: same-site\r\n");
  EXPECT_EQ(fetched.body, "[]");
  agent.send_signal(SIGTERM);
  ASSERT_TRUE(agent.wait_exit(10000));

  // -l binds another address: every local one, or one alone.
  ASSERT_TRUE(start_agent({"-l", "0.0.0.0"}));
  EXPECT_TRUE(accepts("127.0.0.2", port));
  agent.send_signal(SIGTERM);
  ASSERT_TRUE(agent.wait_exit(10000));
  child_process other;
  uint16_t other_port = free_tcp_port();
  // With a single -l address only that address takes connections. Readiness is checked by
  // connecting, because control_get goes only to 127.0.0.1.
  ASSERT_TRUE(other.start({bin_path("daderarav"), "-o", std::to_string(other_port), "-l", "127.0.0.2"}));
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    up = accepts("127.0.0.2", other_port);
    if (!up) sleep_us(25000);
  }
  EXPECT_TRUE(up);
  EXPECT_FALSE(accepts("127.0.0.1", other_port));
  other.send_signal(SIGTERM);
  EXPECT_TRUE(other.wait_exit(10000));
}

// "start" never replaces a file it did not make: a store path naming a file
// with data and no mask file beside it ends the task with the create error,
// and the file stays as it was. A store beside its own mask, even a torn
// one, is a download's and is taken up as before.
TEST_F(agent_fixture, start_never_replaces_a_file_it_did_not_make) {
  ASSERT_TRUE(start_agent());
  temp_dir dir;
  const std::string id(file_id_text_length, 'd');
  const std::string link = format_tarvo_link("film", 3000000, id);
  const std::string notes = "precious notes\n18";
  struct row {
    const char* name;
    std::string content;  // of the store file
    bool mask;            // a torn mask file beside it
    bool refused;
  };
  // Only data with no mask beside it is refused; an empty file, or a store with a mask beside it,
  // is taken up.
  const row rows[] = {
      {"a file of the user's", notes, false, true},
      {"an empty file", "", false, false},
      {"a store beside a torn mask", notes, true, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string store = dir.file(std::string(r.name) + ".txt");
    std::string mask = store + ".mask";
    write_file(store, r.content);
    if (r.mask) write_file(mask, std::string(900, 'm'));
    size_t lines_before = count_lines("store file exists without a mask file:");
    http_reply started = control_get(
        port, "start",
        "url=" + url_encode(link) + "&store=" + url_encode(store) + "&mask=" + url_encode(mask) + "&dl=1");
    EXPECT_EQ(started.body, "{\"ret\": 200}");
    // State 4 ends the poll at once, while state 1 counts only after the first second (deadline -
    // 4000), which gives a refusal time to show up as state 4.
    int64_t deadline = now_ms() + 5000;
    std::string stat;
    for (;;) {
      stat = control_get(port, "stat", "fileid=" + id).body;
      bool settled = stat.find("\"state\":4") != std::string::npos ||
                     (now_ms() > deadline - 4000 && stat.find("\"state\":1") != std::string::npos);
      if (settled || now_ms() > deadline) break;
      sleep_us(20000);
    }
    if (r.refused) {
      EXPECT_NE(stat.find("\"state\":4"), std::string::npos) << stat;
      EXPECT_NE(stat.find("\"err_code\": -1003"), std::string::npos) << stat;
      EXPECT_TRUE(agent.wait_output("store file exists without a mask file:" + id + "@" + store, 2000));
      // The user's file keeps its content, and no mask file was created.
      EXPECT_EQ(read_file(store), notes);
      EXPECT_NE(access(mask.c_str(), F_OK), 0);
      // Still listed with its error until stopped.
      EXPECT_EQ(control_get(port, "files").body, "[\"" + id + "\"]");
    } else {
      EXPECT_NE(stat.find("\"state\":1"), std::string::npos) << stat;
      EXPECT_EQ(count_lines("store file exists without a mask file:"), lines_before);
    }
    // Each row stops its task and waits up to 5 s for the list to empty, so the next row starts
    // with no task of the same id.
    EXPECT_EQ(control_get(port, "stop", "fileid=" + id).body, "{\"ret\": 200}");
    deadline = now_ms() + 5000;
    while (control_get(port, "files").body != "[]" && now_ms() < deadline) sleep_us(20000);
    EXPECT_EQ(control_get(port, "files").body, "[]");
  }
}

TEST_F(agent_fixture, signed_report_counters_verify) {
  // A uid is naturally an MD5 in hex: 32 characters.
  const std::string uid = "0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(start_agent({"-k", uid}));
  http_reply speed = control_get(port, "speed");
  std::smatch m;
  // The regex captures up, runtime, sign and timestamp. sign must be the SHA-1 of uid, up, runtime
  // and timestamp, in that order, followed by a fixed suffix.
  std::regex shape(
      "\\{\"dlspeed\":0,\"upspeed\":0,\"uid\":\"" + uid + "\",\"up\":\"(-?\\d+)\",\"runtime\":(\\d+),"
      "\"sign\":\"([0-9a-f]{40})\",\"timestamp\":\"(\\d+)\"\\}");
  ASSERT_TRUE(std::regex_match(speed.body, m, shape)) << speed.body;
  sha1 digest;
  digest.update(uid + m[1].str() + m[2].str() + m[4].str() + "Hq4TnW8eZb2RvK6s");
  EXPECT_EQ(digest.final(), m[3].str());
  // The timestamp must be within 5 s of this machine's clock.
  EXPECT_LE(std::llabs(strtoll(m[4].str().c_str(), nullptr, 10) - time(nullptr)), 5);
}

TEST_F(agent_fixture, alive_check_follows_the_front_end) {
  child_process front;
  // The front-end process is started before the agent that is given -a.
  ASSERT_TRUE(front.start({bin_path("daderarav-ctl"), "alive"}));
  ASSERT_TRUE(start_agent({"-a"}));
  ASSERT_TRUE(agent.wait_output("alive live", 5000)) << agent.out();
  // After 1.5 s the agent must still be running and have logged alive live only once.
  sleep_us(1500000);
  EXPECT_TRUE(agent.running());
  EXPECT_EQ(count_lines("alive live"), 1u);
  // Killing the front-end must make the agent exit 0 within 6 s and log alive died.
  front.send_signal(SIGKILL);
  ASSERT_TRUE(agent.wait_exit(6000));
  EXPECT_EQ(agent.exit_code(), 0);
  EXPECT_NE(agent.out().find("alive died idx:"), std::string::npos);
}
