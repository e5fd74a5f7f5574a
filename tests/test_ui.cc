// The front-end with a page: how it reads links and agent replies, how it
// smooths speeds, and what its page API answers to bad input and to an
// agent that died.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/platform.h"
#include "common/ratewindow.h"
#include "protocol/tarvolink.h"
#include "tests/support_lab.h"
#include "tests/support_process.h"
#include "ui/agentjson.h"

namespace {

// A 40-character id of hexadecimal digits in both cases. The rows below build on it, and its
// shortened forms (39 characters, or 39 plus a 'g') exercise the length and digit checks.
const std::string hex40 = "0123456789abcdef0123456789ABCDEF01234567";

}  // namespace

// Feeds each link to parse_tarvo_link. On success it checks the parsed name and size; on failure
// it checks only that the error contains a fragment, so reworded messages must keep those
// fragments.
TEST(tarvo_link, reads_what_the_agent_takes_and_names_what_is_wrong) {
  struct row {
    std::string text;
    bool ok;
    std::string name_or_error;  // the name on success, a piece of the message otherwise
    int64_t size;
  };
  // Rows that succeed check the name and size, and rows that fail carry 0. Expected outcomes
  // include "../../etc/passwd" coming back as "_.._etc_passwd", the last of two S= fields winning,
  // and a 20-digit size that overflows int64 being refused with the same "above 0" message as zero
  // or "12x". A name of 1100 characters is "too long".
  const row rows[] = {
      {"tarvo://N=film.webm|S=1000|H=" + hex40 + "|", true, "film.webm", 1000},
      {"tarvo://S=7|H=" + hex40, true, hex40, 7},                           // no name: the id
      {"tarvo://N=../../etc/passwd|S=7|H=" + hex40, true, "_.._etc_passwd", 7},
      {"tarvo://N=a|S=1|S=9|H=" + hex40, true, "a", 9},                     // the last one wins
      {"tarvo://N=a| S=5|H=" + hex40, true, "a", 5},                        // blanks before a field
      {"", false, "Paste", 0},
      {"http://N=a|S=5|H=" + hex40, false, "tarvo://", 0},
      {"tarvo://", false, "tarvo://", 0},
      {"tarvo://N=a|H=" + hex40, false, "no size", 0},
      {"tarvo://N=a|S=0|H=" + hex40, false, "above 0", 0},
      {"tarvo://N=a|S=-5|H=" + hex40, false, "above 0", 0},
      {"tarvo://N=a|S=12x|H=" + hex40, false, "above 0", 0},
      {"tarvo://N=a|S=99999999999999999999|H=" + hex40, false, "above 0", 0},
      {"tarvo://N=a|S=5", false, "no file id", 0},
      {"tarvo://N=a|S=5|H=" + hex40.substr(1), false, "40 hexadecimal", 0},
      {"tarvo://N=a|S=5|H=" + hex40.substr(1) + "g", false, "40 hexadecimal", 0},
      {"tarvo://N=" + std::string(1100, 'a') + "|S=5|H=" + hex40, false, "too long", 0},
  };
  // A fresh link and error each row, so nothing set by an earlier row can make a later one pass.
  for (const row& r : rows) {
    tarvo_link link;
    std::string error;
    bool ok = parse_tarvo_link(r.text, &link, &error);
    // The error is printed with the link so that a wrong verdict shows which message came out.
    EXPECT_EQ(ok, r.ok) << r.text << " " << error;
    if (ok) {
      EXPECT_EQ(link.name, r.name_or_error) << r.text;
      EXPECT_EQ(link.size, r.size) << r.text;
    } else {
      // A substring match, so the rest of the message may change freely.
      EXPECT_NE(error.find(r.name_or_error), std::string::npos) << r.text << " -> " << error;
    }
  }
  // A name of ".." is dropped in favour of the second argument, and a 300-character name is cut to
  // exactly tarvo_name_max characters.
  EXPECT_EQ(tarvo_file_name("..", "x"), "x");
  EXPECT_EQ(tarvo_file_name(std::string(300, 'b'), "x").size(), tarvo_name_max);
}

// The agent's reading: the first bad S= or H= decides, whatever follows, so
// the agent's log names the field a person would fix first.
TEST(tarvo_link, the_agent_reads_fields_in_order_and_writes_what_it_reads) {
  // 39 hex digits plus a NUL byte: 40 bytes long, but a C-string view would end after 39.
  // Expecting id_not_hex shows the check looks at every one of the 40 bytes.
  const std::string nul_id = hex40.substr(1) + std::string(1, '\0');
  struct row {
    std::string text;
    link_fault fault;
    int fields;
  };
  // Unlike parse_tarvo_link above, "S=0|S=5" fails with bad_size because the first bad value
  // decides. "H=abc|S=0" reads both fields but reports bad_id, the fault met first. The limit
  // passed below is 1000, so S=1001 is refused.
  const row rows[] = {
      {"tarvo://S=1000|H=" + hex40 + "|", link_fault::none, 3},
      {"tarvo://", link_fault::not_a_link, 0},
      {"tarvx://S=5|H=" + hex40, link_fault::not_a_link, 0},
      {"tarvo://S=5", link_fault::no_id, 1},
      {"tarvo://N=a|H=" + hex40, link_fault::no_size, 2},
      {"tarvo://S=0|S=5|H=" + hex40, link_fault::bad_size, 3},  // a later good one is not read
      {"tarvo://H=abc|S=0", link_fault::bad_id, 2},
      {"tarvo://S=1001|H=" + hex40, link_fault::bad_size, 2},  // above the reader's limit
      {"tarvo://S=5|H=" + std::string(40, 'g'), link_fault::id_not_hex, 2},
      {"tarvo://S=5|H=" + nul_id, link_fault::id_not_hex, 2},
      // The eighth field runs to the end: its S= reads "5|H=..." and is bad.
      {"tarvo://a|b|c|d|e|f|g|S=5|H=" + hex40, link_fault::bad_size, 8},
  };
  for (const row& r : rows) {
    tarvo_link link;
    // The 1000 is the largest size this reader accepts.
    EXPECT_EQ(read_tarvo_link(r.text, 1000, &link), r.fault) << r.text;
    EXPECT_EQ(link.fields, r.fields) << r.text;
  }
  tarvo_link back;
  // The name "a|S=0" contains a separator and a field. Formatting must neutralise it, so reading
  // it back gives the name "a_S=0" with the real size 1000 and the same id, not a size of 0.
  ASSERT_EQ(read_tarvo_link(format_tarvo_link("a|S=0", 1000, hex40), 1000, &back), link_fault::none);
  EXPECT_EQ(back.name, "a_S=0");
  EXPECT_EQ(back.size, 1000);
  EXPECT_EQ(back.id, hex40);
}

// Under a budget the agent's meter shows nothing one second and twice the
// rate the next; the window shows the rate.
TEST(rate_window, smooths_a_budgeted_download) {
  // Fed with pairs of time in milliseconds and the cumulative byte total so far.
  rate_window w;
  int64_t total = 0;
  // Odd seconds add 900 KiB and even seconds add nothing, so the true average is 450 KiB/s. From
  // second 4 on, the window must report between 350 and 560 KiB/s, meaning it spans more than one
  // step.
  for (int s = 0; s <= 10; ++s) {
    if (s % 2 == 1) total += 900 * 1024;
    w.add(s * 1000, total);
    if (s >= 4) {
      EXPECT_GE(w.rate(), 350 * 1024) << s;
      EXPECT_LE(w.rate(), 560 * 1024) << s;
    }
  }
  // The total at second 10 is 5 × 900 KiB, and it drops to 100. A falling total is taken as a
  // restart and must give 0, not a negative rate.
  w.add(11000, 100);  // the task started over
  EXPECT_EQ(w.rate(), 0);
}

// read_task_stat stores finished_size as finished, tolerates blanks after colons, and returns
// false for an empty reply.
TEST(agent_json, reads_replies_and_survives_broken_ones) {
  task_stat s;
  ASSERT_TRUE(read_task_stat(
      "{\"state\":1, \"dspeed\":5, \"uspeed\":0, \"file_size\":100,\"finished_size\":40,\"err_code\": 0}",
      &s));
  EXPECT_EQ(s.state, 1);
  EXPECT_EQ(s.file_size, 100);
  EXPECT_EQ(s.finished, 40);
  EXPECT_FALSE(read_task_stat("", &s));

  // Only the "peers" list becomes rows; the "freepeers" entry does not, so three addresses give
  // two rows. The second peer lacks several fields and still counts. A ptype of 1 is shown as
  // "HTTP" and 12 as a port-restricted cone peer.
  std::vector<source_row> rows = read_sources(
      "{\"state\":5,\"peers\":[{\"addr\":\"127.0.0.1:80\",\"ptype\":1,\"dspeed\":3,\"dbytes\":77,"
      "\"uspeed\":0,\"ubytes\":0},{\"addr\":\"10.0.0.2:9\",\"ptype\":12,\"dbytes\":5}],"
      "\"freepeers\":[{\"addr\":\"1.2.3.4:5\",\"ptype\":1}]}");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].addr, "127.0.0.1:80");
  EXPECT_STREQ(source_kind(rows[0].type), "HTTP");
  EXPECT_EQ(rows[0].bytes, 77);
  EXPECT_STREQ(source_kind(rows[1].type), "peer, port-restricted cone");

  // Truncated or malformed replies must not crash the reader, and each yields at most one row.
  const char* broken[] = {"{\"peers\":[", "{\"peers\":[{\"addr\":\"x", "\"peers\":[{]", "{\"peers\":[}]}",
                          "[\"" };
  for (const char* b : broken) EXPECT_LE(read_sources(b).size(), 1u) << b;
  // Only 40-character entries are kept as ids, so "short" is dropped and two remain.
  EXPECT_EQ(read_file_ids("[\"" + hex40 + "\",\"short\",\"" + hex40 + "\"]").size(), 2u);
  EXPECT_EQ(json_quote("a\"b\\c\n<\x01"), "\"a\\\"b\\\\c\\n\\u003c\\u0001\"");
}

namespace {

// daderarav-ui with its agent on loopback, no tracker behind it.
class ui_process {
 public:
  // Port 0 lets the system pick the page port, which is then read back from the printed "page at"
  // line. The control port is a currently free one, and the tracker is a loopback address.
  bool start(const temp_dir& dir) {
    std::vector<std::string> argv = {bin_path("daderarav-ui"), "--port", "0", "--control-port",
                                     std::to_string(free_tcp_port()), "--agent-log",
                                     dir.file("agent.log"), "--tracker", "127.0.0.1:9"};
    if (!proc.start(argv) || !proc.wait_output("page at http://127.0.0.1:", 30000)) return false;
    std::string out = proc.out();
    port = static_cast<uint16_t>(atoi(out.c_str() + out.find("127.0.0.1:") + 10));
    // Polls /tasks up to 200 times, 50 ms apart (10 s), until the agent is reported as answering.
    // Requests made earlier would fail for that reason alone.
    for (int i = 0; i < 200; ++i) {
      if (get("/tasks").body.find("\"answering\":true") != std::string::npos) return true;
      sleep_us(50000);
    }
    return false;
  }
  http_reply get(const std::string& target) { return http_exchange(port, "GET", target); }
  http_reply post(const std::string& target, const std::string& form) {
    return http_exchange(port, "POST", target,
                         "Content-Type: application/x-www-form-urlencoded\r\n", form, 10000);
  }
  // Reads the Linux /proc children list of the front-end's main thread. atoi takes the first pid
  // listed, or 0 if there is none.
  int agent_pid() {
    std::string kids = read_file("/proc/" + std::to_string(proc.id()) + "/task/" +
                                 std::to_string(proc.id()) + "/children");
    return atoi(kids.c_str());
  }

  child_process proc;
  uint16_t port = 0;
};

}  // namespace

// The rows run in order. /pause answers 404 before anything is added, the first good /add returns
// the id, the repeat gives 409, and the final /pause succeeds.
TEST(ui_api, answers_bad_input_with_a_message_and_outlives_its_agent) {
  temp_dir dir;
  ui_process ui;
  ASSERT_TRUE(ui.start(dir)) << ui.proc.out() << ui.proc.err();
  std::string folder = dir.file("downloads");
  // The download folder must exist for the good rows, while dir.file("none") is never created.
  mkdir(folder.c_str(), 0755);
  std::string good = url_encode("tarvo://N=f.webm|S=1000|H=" + hex40 + "|");

  struct row {
    std::string target, form;
    int status;
    std::string message;
  };
  // The bad folders cover a relative path, a missing path and /proc/self, which exists but "cannot
  // be written". A 20-digit budget overflows and is refused like -1.
  const row rows[] = {
      {"/add", "link=" + url_encode("tarvo://N=a|S=0|H=" + hex40) + "&folder=" + folder, 400,
       "size (S=)"},
      {"/add", "link=" + std::string(5000, 'x') + "&folder=" + folder, 400, "too long"},
      {"/add", "link=" + good + "&folder=" + std::string(2000, 'f'), 400, "too long"},
      {"/add", "link=" + good + "&folder=relative", 400, "full path"},
      {"/add", "link=" + good + "&folder=" + dir.file("none"), 400, "does not exist"},
      {"/add", "link=" + good + "&folder=/proc/self", 400, "cannot be written"},
      {"/add", "link=" + good, 400, "Choose a folder"},
      {"/pause", "id=" + hex40, 404, "No download"},
      {"/resume", "id=12", 400, "40 hexadecimal"},
      {"/stop", "id=" + std::string(300, 'a'), 400, "40 hexadecimal"},
      {"/budget", "down=-1&up=0", 400, "whole number"},
      {"/budget", "down=99999999999999999999&up=0", 400, "whole number"},
      {"/nothing", "", 404, "No such request"},
      {"/add", "link=" + good + "&folder=" + folder, 200, hex40},
      {"/add", "link=" + good + "&folder=" + folder, 409, "in the list already"},
      {"/pause", "id=" + hex40, 200, hex40},
  };
  for (const row& r : rows) {
    http_reply reply = ui.post(r.target, r.form);
    EXPECT_EQ(reply.status, r.status) << r.target << " " << r.form.substr(0, 80) << " " << reply.body;
    EXPECT_NE(reply.body.find(r.message), std::string::npos) << r.target << " " << reply.body;
  }
  // A 38-character id gives 400, valid hex with no such download gives 404, and a path with ".."
  // is not served.
  EXPECT_EQ(ui.get("/video?id=" + hex40.substr(2)).status, 400);
  EXPECT_EQ(ui.get("/video?id=" + std::string(40, 'e')).status, 404);
  EXPECT_EQ(ui.get("/../etc/passwd").status, 404);
  // A POST carrying another site's Origin is refused with 403.
  http_reply cross = http_exchange(ui.port, "POST", "/stop", "Origin: http://example.com\r\n",
                                   "id=" + hex40);
  EXPECT_EQ(cross.status, 403);
  // A name that resolves to loopback does not make another site this page.
  int fd = connect_loopback(ui.port, 5);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "GET /tasks HTTP/1.1\r\nHost: attacker.example:8714\r\n\r\n"));
  // Zeroed, with at most 63 bytes received, so the buffer always ends in a NUL for the std::string
  // below.
  char head[64] = {0};
  EXPECT_GT(recv(fd, head, sizeof head - 1, 0), 12);
  EXPECT_EQ(std::string(head).substr(0, 12), "HTTP/1.1 403");
  close(fd);
  // The pause from the table is still in effect.
  EXPECT_NE(ui.get("/tasks").body.find("\"state\":\"paused\""), std::string::npos);

  int agent = ui.agent_pid();
  ASSERT_GT(agent, 0);
  // After the agent is killed, the front-end should report signal 9 within 100 polls of 50 ms.
  kill(agent, SIGKILL);
  std::string tasks;
  for (int i = 0; i < 100; ++i) {
    tasks = ui.get("/tasks").body;
    if (tasks.find("not running") != std::string::npos) break;
    sleep_us(50000);
  }
  EXPECT_NE(tasks.find("The agent is not running (it was ended by signal 9)"), std::string::npos)
      << tasks;
  // The list is still there for the page, and every request says why it fails.
  EXPECT_NE(tasks.find(hex40), std::string::npos);
  // Requests that need the agent fail with 503 and give the reason instead of hanging.
  http_reply resume = ui.post("/resume", "id=" + hex40);
  EXPECT_EQ(resume.status, 503);
  EXPECT_NE(resume.body.find("not running"), std::string::npos);
  EXPECT_EQ(ui.get("/video?id=" + hex40).status, 503);

  // Even with its agent gone, the front-end must exit cleanly with code 0.
  ui.proc.send_signal(SIGTERM);
  ASSERT_TRUE(ui.proc.wait_exit(15000));
  EXPECT_EQ(ui.proc.exit_code(), 0) << ui.proc.out();
}

TEST(ui_api, stops_its_agent_on_a_signal) {
  temp_dir dir;
  ui_process ui;
  ASSERT_TRUE(ui.start(dir)) << ui.proc.out() << ui.proc.err();
  int agent = ui.agent_pid();
  ASSERT_GT(agent, 0);
  // SIGINT must take the agent down with the front-end.
  ui.proc.send_signal(SIGINT);
  ASSERT_TRUE(ui.proc.wait_exit(15000));
  EXPECT_EQ(ui.proc.exit_code(), 0) << ui.proc.out();
  // The agent was the front-end's child and has been reaped: nothing runs on.
  EXPECT_NE(kill(agent, 0), 0);
}

namespace {

// Running and not a zombie waiting to be reaped by somebody else.
bool process_runs(int pid) {
  // The command name in /proc/<pid>/stat is in parentheses and may itself contain ')', so the last
  // one is used. The state letter is two characters after it, and a missing file reads as not
  // running.
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

}  // namespace

// A front-end that dies without a word stops answering the alive probes;
// its agent notices and ends too.
TEST(ui_api, its_agent_ends_when_it_is_killed) {
  temp_dir dir;
  ui_process ui;
  ASSERT_TRUE(ui.start(dir)) << ui.proc.out() << ui.proc.err();
  int agent = ui.agent_pid();
  ASSERT_GT(agent, 0);
  ASSERT_TRUE(process_runs(agent));
  // SIGKILL gives the front-end no chance to stop its agent itself.
  ui.proc.send_signal(SIGKILL);
  ASSERT_TRUE(ui.proc.wait_exit(5000));
  // Waits up to 30 s, polling every 100 ms, for the agent to end on its own.
  int64_t deadline = now_ms() + 30000;
  while (process_runs(agent) && now_ms() < deadline) sleep_us(100000);
  EXPECT_FALSE(process_runs(agent));
  // The agent's log must name the failed alive probe as its reason for ending.
  EXPECT_NE(read_file(dir.file("agent.log")).find("alive died"), std::string::npos);
}

namespace {

// The search includes the leading CRLF, so only a header at the start of a line matches and the
// status line never does; matching is case-sensitive. The +4 skips the CRLF and ": ". On the last
// line without a CRLF, find returns npos and substr takes the rest. An absent header gives "".
std::string header_of(const std::string& head, const std::string& name) {
  size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

}  // namespace

// The player's ranges reach the agent through the front-end and come back
// byte for byte, with the heads a player needs; a player that leaves in the
// middle of a stream costs nothing.
TEST(ui_video, passes_ranges_through_while_and_after_downloading) {
  lab_network net;
  // 6 × 262144 + 1234 = 1574098 bytes.
  ASSERT_TRUE(net.make_media(6 * 262144 + 1234, "clip.webm"));
  ASSERT_TRUE(net.start_source());
  ASSERT_TRUE(net.start_tracker());
  child_process ui;
  ASSERT_TRUE(ui.start({bin_path("daderarav-ui"), "--port", "0", "--control-port",
                        std::to_string(free_tcp_port()), "--agent-log", net.dir.file("agent.log"),
                        "--tracker", "127.0.0.1:" + std::to_string(net.tracker_udp), "--http-tracker",
                        "http://127.0.0.1:" + std::to_string(net.tracker_http) + "/rt/vrmroute"}));
  ASSERT_TRUE(ui.wait_output("page at http://127.0.0.1:", 30000));
  std::string out = ui.out();
  uint16_t port = static_cast<uint16_t>(atoi(out.c_str() + out.find("127.0.0.1:") + 10));
  auto post = [&](const std::string& target, const std::string& form) {
    return http_exchange(port, "POST", target, "", form, 10000);
  };
  std::string folder = net.dir.file("downloads");
  mkdir(folder.c_str(), 0755);
  // Retries up to 100 times, 100 ms apart, until the agent accepts the budget, and the budget is
  // set before the add.
  for (int i = 0; i < 100 && post("/budget", "down=2000&up=0").status != 200; ++i) sleep_us(100000);
  http_reply added = post("/add", "link=" + url_encode(net.link) + "&folder=" + folder);
  ASSERT_EQ(added.status, 200) << added.body;

  // While it downloads: a player reads a little and goes away.
  int fd = connect_loopback(port, 10);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "GET /video?id=" + net.id + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  char buf[4096];
  // Only some bytes are expected before the socket closes mid-stream. The later range requests
  // show the front-end carries on.
  EXPECT_GT(recv(fd, buf, sizeof buf, 0), 0);
  close(fd);

  const std::string data = read_file(net.media_path);
  const int64_t size = net.size;
  std::string tasks;
  // Waits up to 60 s for the download to finish.
  for (int i = 0; i < 600; ++i) {
    tasks = http_exchange(port, "GET", "/tasks").body;
    if (tasks.find("\"state\":\"finished\"") != std::string::npos) break;
    sleep_us(100000);
  }
  ASSERT_NE(tasks.find("\"state\":\"finished\""), std::string::npos) << tasks;

  struct row {
    std::string range;
    int status;
    int64_t start, len;
  };
  // Ranges are inclusive: 262000-600000 is 600000 - 262000 + 1 = 338001 bytes. An end past the
  // file is cut, so size-5 to size+100 yields 5 bytes. A start at size itself gives 416.
  const row rows[] = {
      {"", 200, 0, size},
      {"bytes=0-", 200, 0, size},
      {"bytes=1000-1999", 206, 1000, 1000},
      {"bytes=262000-600000", 206, 262000, 338001},
      {"bytes=" + std::to_string(size - 10) + "-", 206, size - 10, 10},
      {"bytes=" + std::to_string(size - 5) + "-" + std::to_string(size + 100), 206, size - 5, 5},
      {"bytes=" + std::to_string(size) + "-", 416, 0, 0},
  };
  for (const row& r : rows) {
    // With no Range header at all, the whole file comes back with 200.
    std::string extra = r.range.empty() ? "" : "Range: " + r.range + "\r\n";
    http_reply reply = http_exchange(port, "GET", "/video?id=" + net.id, extra, "", 20000);
    ASSERT_EQ(reply.status, r.status) << r.range << "\n" << reply.head;
    if (r.status == 416) {
      EXPECT_EQ(header_of(reply.head, "Content-Range"), "bytes */" + std::to_string(size));
      continue;
    }
    EXPECT_EQ(header_of(reply.head, "Content-Type"), "video/webm") << r.range;
    EXPECT_EQ(header_of(reply.head, "Accept-Ranges"), "bytes") << r.range;
    // Content-Length must equal the bytes served, such as 1000 for bytes=1000-1999.
    EXPECT_EQ(header_of(reply.head, "Content-Length"), std::to_string(r.len)) << r.range;
    if (r.status == 206) {
      EXPECT_EQ(header_of(reply.head, "Content-Range"),
                "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.len - 1) + "/" +
                    std::to_string(size));
    }
    // Compared inside EXPECT_TRUE, so a mismatch does not print both megabyte-sized bodies.
    EXPECT_TRUE(reply.body == data.substr(static_cast<size_t>(r.start), static_cast<size_t>(r.len)))
        << r.range;
  }
  // The finished file's SHA-1 must equal the link's id.
  EXPECT_EQ(sha1_of_file(folder + "/clip.webm"), net.id);
  ui.send_signal(SIGTERM);
  ASSERT_TRUE(ui.wait_exit(15000));
  EXPECT_EQ(ui.exit_code(), 0) << ui.out();
}
