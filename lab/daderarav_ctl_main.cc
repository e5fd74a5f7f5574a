// daderarav-ctl: drives a running agent through its control API the way a
// front-end does, and stands in for the front-end's alive-check answerer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/ratewindow.h"
#include "lab/ctlclient.h"

namespace {

const char* const program = "daderarav-ctl";
// The three exit codes match the help text: 0 for success, 1 for a failed request or refused
// reply, 2 for a bad command line.
const int exit_ok = 0;
const int exit_failed = 1;
const int exit_usage = 2;
const int default_interval_ms = 1000;
// Values of "state" in a "stat" reply that end a watch: the first counts as finished, the second
// as error.
const int64_t public_state_finished = 2;
const int64_t public_state_error = 4;
// Compared with the "ret" field that a JSON reply may carry, even when the HTTP status is 200.
const int64_t ret_ok = 200;

// This is a printf format: "%u" takes the default control port and "%%" prints a single percent
// sign, so it must be printed with exactly one unsigned argument, as the help branch of
// parse_options does.
const char* const help_text =
    "Usage: daderarav-ctl [OPTIONS] COMMAND [ARGS]\n"
    "\n"
    "Talks to a running daderarav agent over its HTTP control API. Every request\n"
    "is signed with t (seconds on this machine's wall clock, which the agent\n"
    "shares when started with -b set to the same clock in milliseconds) and\n"
    "k = MD5 over \"&~%%\", the decimal t and the 8 bytes of t little endian.\n"
    "\n"
    "Options (anywhere on the line before a \"--\"; --name=value works too):\n"
    "  --host HOST          agent address (default 127.0.0.1)\n"
    "  --port PORT          control port (default %u)\n"
    "  --callback NAME      ask for a JSONP reply wrapped in NAME(...);\n"
    "  --time-offset SECS   add SECS to the signing clock (tests the time window)\n"
    "  --no-sign            send neither t nor k\n"
    "  --timeout SECS       give up waiting for a reply after SECS (default 30;\n"
    "                       0 waits forever; \"file\" waits forever unless given)\n"
    "  -h, --help           show this text\n"
    "\n"
    "Commands:\n"
    "  speed                     download and upload speed (and report counters)\n"
    "  setting UP_KBPS DL_KBPS   set the speed budgets in kbit/s (0 or less: default)\n"
    "  files                     ids of all tasks\n"
    "  stopall                   stop every task\n"
    "  dumplevel                 ask the agent to log \"change dump level\"; no body\n"
    "  stat ID                   state of one task (ID: 40 hex characters)\n"
    "  pause ID                  pause a task\n"
    "  stop ID                   stop a task\n"
    "  peer ID                   sources of a task\n"
    "  stats ID[,ID...]          states of several tasks (POST, form field ids)\n"
    "  start LINK STORE MASK [--dl]\n"
    "                            start or resume a task; --dl downloads (dl=1),\n"
    "                            without it the task only serves what it has\n"
    "  file ID [--range A-B] [--out PATH]\n"
    "                            stream the file (the reply waits for missing\n"
    "                            blocks) to PATH or standard output; B may be left\n"
    "                            out (A-) for \"to the end\"\n"
    "  link FILE                 print the tarvo:// link of a local file (no agent)\n"
    "  watch ID [--interval MS] [--max-time SECS]\n"
    "                            poll \"stat\" and \"peer\" every MS (default 1000) and\n"
    "                            show percent, speed, time left and sources on\n"
    "                            standard error; on the end state print it on\n"
    "                            standard output: finished exits 0, error exits 1;\n"
    "                            --max-time gives up (exit 1) after SECS\n"
    "  raw ACTION [QUERY] [--form BODY]\n"
    "                            send any action; QUERY (already encoded) goes\n"
    "                            before t and k, so it can override them; --form\n"
    "                            makes it a POST; the status goes to standard error\n"
    "  alive [--port-range A-B]  answer the agent's alive check: bind the first\n"
    "                            free UDP port of A..B (default 30210-30219) on\n"
    "                            127.0.0.1, print it, and echo every 22-byte\n"
    "                            datagram to its sender until killed\n"
    "\n"
    "Output: the reply body on standard output (JSON commands add a newline).\n"
    "Exit status: 0 success; 1 connection failure, an HTTP status other than 200\n"
    "(206 also for \"file\"), an empty reply where JSON was expected (the agent\n"
    "refuses a bad signature with an empty 200 reply: \"authentication refused or\n"
    "empty reply\"), a refused start (\"ret\" other than 200), or a task ending in\n"
    "error under \"watch\"; 2 bad usage.\n";

// Global options write straight into `client`. Command options also record their names in
// command_options, so that options_allowed can reject one given to a command it does not belong
// to.
struct options {
  ctl_client client;
  // Lets file_command tell an explicit --timeout, even "--timeout 30", from the default, which it
  // replaces with 0 (wait forever).
  bool timeout_given = false;
  bool dl = false;
  std::string range;
  std::string out_path;
  int interval_ms = default_interval_ms;
  // 0 means no limit, because watch_command only gives up when this is above zero.
  int64_t max_time_s = 0;
  std::string port_range;
  std::string form;
  std::vector<std::string> args;  // command first
  std::vector<std::string> command_options;  // names given, for checking
};

// Callers return its value directly, so a usage problem always ends with exit code 2.
int usage_error(const std::string& message) {
  fprintf(stderr, "%s: %s\n(see %s --help)\n", program, message.c_str(), program);
  return exit_usage;
}

int fail(const std::string& message) {
  fprintf(stderr, "%s: %s\n", program, message.c_str());
  return exit_failed;
}

// strtoll accepts leading blanks and a sign, so " 5" and "-5" pass when the bounds allow. errno is
// cleared first so that an out-of-range number (ERANGE) is refused. Empty text must be refused
// here because strtoll would leave `end` on the terminating zero and yield 0.
bool parse_int(const std::string& text, int64_t lo, int64_t hi, int64_t* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(text.c_str(), &end, 10);
  if (*end != '\0' || errno != 0 || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Used by parse_range to refuse what strtoll would accept, such as "+5" or " 5".
bool is_digits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "A-B" with B optional when `open_end`; both decimal, A <= B.
bool parse_range(const std::string& text, bool open_end, int64_t* a, int64_t* b) {
  // The split is at the first dash. "10-" yields the open end, "10-5" fails because a > b, "-5"
  // fails on its empty first part, and "1-2-3" fails because "2-3" is not all digits.
  size_t dash = text.find('-');
  if (dash == std::string::npos) return false;
  std::string first = text.substr(0, dash);
  std::string second = text.substr(dash + 1);
  if (!is_digits(first) || !parse_int(first, 0, INT64_MAX, a)) return false;
  if (second.empty() && open_end) {
    *b = -1;
    return true;
  }
  if (!is_digits(second) || !parse_int(second, 0, INT64_MAX, b)) return false;
  return *a <= *b;
}

// Fills `o`; returns exit_ok or the exit code to stop with.
int parse_options(int argc, char** argv, options* o) {
  // After "--", every word is positional, even one that starts with "--".
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (options_ended) {
      o->args.push_back(word);
      continue;
    }
    if (word == "--") {
      options_ended = true;
      continue;
    }
    if (word == "-h" || word == "--help") {
      printf(help_text, static_cast<unsigned>(control_default_port));
      exit(exit_ok);
    }
    // Single-dash words other than -h are positional, so a negative number such as "setting -1 0"
    // reaches the command. "--" followed by at least one character is an option name.
    if (word.size() < 3 || word.compare(0, 2, "--") != 0) {
      o->args.push_back(word);
      continue;
    }
    std::string name = word.substr(2);
    std::string value;
    bool has_value = false;
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    // Only dl and no-sign are flags. Every other option takes its value after "=" or from the next
    // word.
    bool is_flag = name == "dl" || name == "no-sign";
    if (is_flag) {
      if (has_value) return usage_error("--" + name + " takes no value");
    } else if (!has_value) {
      if (i + 1 >= argc) return usage_error("--" + name + " needs a value");
      // The next word is taken whatever it looks like, so "--callback --dl" sets the callback to
      // "--dl".
      value = argv[++i];
    }
    int64_t n = 0;
    if (name == "host") {
      if (value.empty()) return usage_error("empty --host");
      o->client.host = value;
    } else if (name == "port") {
      if (!parse_int(value, 1, 65535, &n)) return usage_error("bad --port: " + value);
      o->client.port = static_cast<uint16_t>(n);
    } else if (name == "callback") {
      o->client.callback = value;
    } else if (name == "time-offset") {
      // The offset is bounded to plus or minus 2^40 seconds.
      if (!parse_int(value, -(int64_t{1} << 40), int64_t{1} << 40, &n)) {
        return usage_error("bad --time-offset: " + value);
      }
      o->client.time_offset = n;
    } else if (name == "no-sign") {
      o->client.sign = false;
    } else if (name == "timeout") {
      if (!parse_int(value, 0, 86400 * 365, &n)) return usage_error("bad --timeout: " + value);
      o->client.timeout_s = static_cast<int>(n);
      o->timeout_given = true;
    } else if (name == "dl") {
      o->dl = true;
      // Only command options are recorded. Host, port and the other client settings apply to every
      // command.
      o->command_options.push_back(name);
    } else if (name == "range") {
      int64_t a = 0, b = 0;
      // The range is only validated here. The text itself is kept and later copied into the
      // client's Range setting.
      if (!parse_range(value, true, &a, &b)) return usage_error("bad --range: " + value);
      o->range = value;
      o->command_options.push_back(name);
    } else if (name == "out") {
      if (value.empty()) return usage_error("empty --out");
      o->out_path = value;
      o->command_options.push_back(name);
    } else if (name == "interval") {
      if (!parse_int(value, 1, 3600000, &n)) return usage_error("bad --interval: " + value);
      o->interval_ms = static_cast<int>(n);
      o->command_options.push_back(name);
    } else if (name == "max-time") {
      if (!parse_int(value, 0, 86400 * 365, &n)) return usage_error("bad --max-time: " + value);
      o->max_time_s = n;
      o->command_options.push_back(name);
    } else if (name == "port-range") {
      int64_t a = 0, b = 0;
      // The port range needs both ends, each within 1..65535. This is why alive_command can ignore
      // parse_range's result and cast to uint16_t without truncating.
      if (!parse_range(value, false, &a, &b) || a < 1 || b > 65535) {
        return usage_error("bad --port-range: " + value);
      }
      o->port_range = value;
      o->command_options.push_back(name);
    } else if (name == "form") {
      o->form = value;
      o->command_options.push_back(name);
    } else {
      return usage_error("unknown option --" + name);
    }
  }
  return exit_ok;
}

// Each command's own options; anything else given is a usage error.
bool options_allowed(const options& o, const std::vector<std::string>& allowed) {
  // The error message is printed here, and the caller turns false into exit code 2. o.args[0]
  // exists because main refuses an empty command first.
  for (const std::string& given : o.command_options) {
    bool ok = false;
    for (const std::string& a : allowed) ok = ok || a == given;
    if (!ok) {
      usage_error("--" + given + " does not apply to \"" + o.args[0] + "\"");
      return false;
    }
  }
  return true;
}

void print_body(const std::string& body) {
  fwrite(body.data(), 1, body.size(), stdout);
  // The newline is added only when the body is non-empty and lacks one. The flush puts the body
  // out before any failure message on standard error.
  if (!body.empty() && body.back() != '\n') fputc('\n', stdout);
  fflush(stdout);
}

// One request whose answer must be non-empty JSON with status 200.
int json_command(const options& o, const std::string& action, const std::string& query,
                 const std::string& form, ctl_reply* reply_out = nullptr) {
  // The checks run in order: connection, status, empty body. The body is printed before the "ret"
  // check, so a refused start still shows the agent's answer.
  ctl_reply reply;
  std::string error;
  if (!o.client.request(action, query, form, &reply, &error)) return fail(error);
  if (reply.status != 200) return fail("HTTP status " + std::to_string(reply.status) + " for \"" + action + "\"");
  if (reply.body.empty()) return fail("authentication refused or empty reply");
  print_body(reply.body);
  int64_t ret = 0;
  // "{\"ret\": 500}" comes with status 200 when the agent refuses a start.
  if (ctl_json_number(reply.body, "ret", &ret) && ret != ret_ok) {
    return fail("\"" + action + "\" refused (ret " + std::to_string(ret) + ")");
  }
  if (reply_out != nullptr) *reply_out = reply;
  return exit_ok;
}

// Writes the file body to standard output or, opened on the first byte, to
// the --out path.
class file_sink : public ctl_body_sink {
 public:
  // The output is opened lazily in take(). A request that fails before any body byte, or a reply
  // that is not 200 or 206, therefore never creates or truncates the --out file.
  explicit file_sink(const std::string& path) : out_path(path) {}
  ~file_sink() override {
    // Only a descriptor this sink opened is closed: standard output and the unopened -1 are both
    // skipped.
    if (fd > STDOUT_FILENO) close(fd);
  }
  bool take(const char* data, size_t len, std::string* error) override {
    if (fd < 0) {
      if (out_path.empty()) {
        fd = STDOUT_FILENO;
      } else {
        fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) {
          *error = "cannot create " + out_path + ": " + strerror(errno);
          return false;
        }
        created = true;
      }
    }
    // write may store less than asked, or be interrupted. The loop retries on EINTR and advances
    // past partial writes, and a zero return is treated as a failure.
    while (len > 0) {
      ssize_t n = write(fd, data, len);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        *error = std::string("write failed: ") + strerror(errno);
        return false;
      }
      data += n;
      len -= static_cast<size_t>(n);
    }
    return true;
  }
  // A cut-short file must not pass for the real thing.
  void discard() {
    // Only a file this sink created is removed. Bytes already written to standard output cannot be
    // taken back.
    if (!created) return;
    close(fd);
    fd = -1;
    unlink(out_path.c_str());
    created = false;
  }

 private:
  std::string out_path;
  int fd = -1;
  bool created = false;
};

int file_command(options& o, const std::string& id) {
  // A range of the file may wait on blocks still being fetched, so the 30 s default would cut it
  // off. An explicit --timeout, including 0, is kept.
  if (!o.timeout_given) o.client.timeout_s = 0;  // the reply waits for missing blocks
  o.client.range = o.range;
  file_sink sink(o.out_path);
  ctl_reply reply;
  std::string error;
  // The id is percent-encoded with nothing extra kept. For a 40-hex-character id this changes
  // nothing.
  bool ok = o.client.request("file", "fileid=" + ctl_url_encode(id), "", &reply, &error, &sink);
  if (!ok) {
    // A cut-short body has already been partly written, so the created file is removed rather than
    // left looking complete.
    sink.discard();
    return fail(error);
  }
  if (reply.status != 200 && reply.status != 206) {
    return fail("HTTP status " + std::to_string(reply.status) + " for \"file\"");
  }
  // A stream reply always states its length; an empty head alone is the
  // agent's refusal.
  if (!reply.has_length && reply.body_bytes == 0) return fail("authentication refused or empty reply");
  return exit_ok;
}

// The monotonic clock keeps elapsed times and rates unaffected by wall-clock changes. For example,
// 5 s and 250000000 ns give 5250 ms.
int64_t monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int watch_command(const options& o, const std::string& id) {
  // A terminal gets one line redrawn in place; a pipe or file gets one line per poll.
  bool tty = isatty(STDERR_FILENO) != 0;
  int64_t started = monotonic_ms();
  std::string query = "fileid=" + ctl_url_encode(id);
  // The agent's meter swings between nothing and twice the rate under a
  // budget; the growth of the file over a few seconds does not.
  rate_window rate;
  for (;;) {
    ctl_reply reply;
    std::string error;
    if (!o.client.request("stat", query, "", &reply, &error)) return fail(error);
    if (reply.status != 200) return fail("HTTP status " + std::to_string(reply.status) + " for \"stat\"");
    if (reply.body.empty()) return fail("authentication refused or empty reply");
    int64_t state = 0, speed = 0, size = 0, finished = 0, err_code = 0;
    // A key missing from the reply leaves its value at 0, so a reply without "state" never ends
    // the watch.
    ctl_json_number(reply.body, "state", &state);
    ctl_json_number(reply.body, "dspeed", &speed);
    ctl_json_number(reply.body, "file_size", &size);
    ctl_json_number(reply.body, "finished_size", &finished);
    ctl_json_number(reply.body, "err_code", &err_code);
    // Each sample pairs the poll time with the bytes finished so far. The window's rate comes from
    // the growth between samples.
    rate.add(monotonic_ms(), finished);
    // Until the window spans a second, the agent's own figure is all there is.
    int64_t smoothed = rate.rate();
    // On the first poll at 0 ms the window has nothing, so the agent's "dspeed" is shown. From
    // 1000 ms on, the window's figure is used even when it is 0, which shows a stall as 0.
    if (smoothed > 0 || monotonic_ms() - started >= 1000) speed = smoothed;

    // Sources are a nicety: a failed "peer" shows "?" rather than ending the watch.
    int sources = -1;
    ctl_reply peers;
    // Reuses `error`, but its text is never shown for "peer".
    if (o.client.request("peer", query, "", &peers, &error) && peers.status == 200) {
      sources = ctl_count_peers(peers.body);
    }
    std::string line = ctl_progress_line(finished, size, speed, sources);
    if (tty) {
      // "\r" returns to the start of the line and "\033[K" clears what remains, so a shorter line
      // leaves no leftover characters.
      fprintf(stderr, "\r%s\033[K", line.c_str());
    } else {
      fprintf(stderr, "%s\n", line.c_str());
    }
    fflush(stderr);
    // The end line goes to standard output, so a script can read the result apart from the
    // progress lines.
    if (state == public_state_finished || state == public_state_error) {
      if (tty) fputc('\n', stderr);
      if (state == public_state_finished) {
        printf("finished %s\n", line.c_str());
        fflush(stdout);
        return exit_ok;
      }
      printf("error %lld %s\n", static_cast<long long>(err_code), line.c_str());
      fflush(stdout);
      return fail("task ended in error " + std::to_string(err_code));
    }
    // The end-state check comes first, so a task that ends on the last poll still reports its
    // outcome. With --max-time 10, the first poll at or after 10000 ms gives up.
    if (o.max_time_s > 0 && monotonic_ms() - started >= o.max_time_s * 1000) {
      if (tty) fputc('\n', stderr);
      return fail("gave up watching after " + std::to_string(o.max_time_s) + " s");
    }
    // The sleep is not corrected for the time the two requests took, so each poll period is the
    // interval plus request time.
    usleep(static_cast<useconds_t>(o.interval_ms) * 1000);
  }
}

// Unlike json_command, the status and body are shown whatever they are, and an empty 200 body
// counts as success.
int raw_command(const options& o, const std::string& action, const std::string& query) {
  ctl_reply reply;
  std::string error;
  if (!o.client.request(action, query, o.form, &reply, &error)) return fail(error);
  fprintf(stderr, "HTTP %d\n", reply.status);
  print_body(reply.body);
  if (reply.status != 200) return fail("HTTP status " + std::to_string(reply.status) + " for \"" + action + "\"");
  return exit_ok;
}

int alive_command(const options& o) {
  int64_t first = ctl_alive_first_port, last = ctl_alive_last_port;
  // The range was already validated in parse_options, so the result needs no check here.
  if (!o.port_range.empty()) parse_range(o.port_range, false, &first, &last);
  uint16_t port = 0;
  int fd = ctl_bind_alive(static_cast<uint16_t>(first), static_cast<uint16_t>(last), &port);
  if (fd < 0) {
    return fail("no free UDP port in " + std::to_string(first) + "-" + std::to_string(last));
  }
  // The port is flushed at once because the echo loop then blocks, and a script waits for this
  // line before using the port.
  printf("%u\n", static_cast<unsigned>(port));
  fflush(stdout);
  // Returns only on a socket error, whose errno the failure message then reports.
  ctl_run_alive_echo(fd);
  close(fd);
  return fail(std::string("alive socket failed: ") + strerror(errno));
}

// Number of arguments after the command word, or a usage error.
bool want_args(const options& o, size_t lo, size_t hi, const char* form) {
  // args is non-empty by the time any command reaches this, so the subtraction cannot wrap.
  size_t n = o.args.size() - 1;
  if (n >= lo && n <= hi) return true;
  usage_error(std::string("usage: ") + program + " " + form);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  int rc = parse_options(argc, argv, &o);
  if (rc != exit_ok) return rc;
  // This must come before any options_allowed or want_args call, because both read args[0].
  if (o.args.empty()) return usage_error("no command");
  const std::string& cmd = o.args[0];
  const std::vector<std::string>& a = o.args;

  if (cmd == "speed" || cmd == "files" || cmd == "stopall") {
    if (!options_allowed(o, {}) || !want_args(o, 0, 0, cmd.c_str())) return exit_usage;
    return json_command(o, cmd, "", "");
  }
  if (cmd == "dumplevel") {
    if (!options_allowed(o, {}) || !want_args(o, 0, 0, "dumplevel")) return exit_usage;
    ctl_reply reply;
    std::string error;
    if (!o.client.request(cmd, "", "", &reply, &error)) return fail(error);
    if (reply.status != 200) return fail("HTTP status " + std::to_string(reply.status) + " for \"dumplevel\"");
    // A 200 reply without a body is success here, since this action is not expected to answer with
    // JSON.
    if (!reply.body.empty()) print_body(reply.body);
    return exit_ok;
  }
  if (cmd == "setting") {
    if (!options_allowed(o, {}) || !want_args(o, 2, 2, "setting UP_KBPS DL_KBPS")) return exit_usage;
    int64_t up = 0, dl = 0;
    // The values are only range-checked. The words are sent as typed, so "007" goes out as "007",
    // and "-1" is allowed (0 or less means the default).
    if (!parse_int(a[1], INT32_MIN, INT32_MAX, &up) || !parse_int(a[2], INT32_MIN, INT32_MAX, &dl)) {
      return usage_error("setting takes two integers (kbit/s)");
    }
    return json_command(o, cmd, "upspeed=" + a[1] + "&dlspeed=" + a[2], "");
  }
  if (cmd == "stat" || cmd == "pause" || cmd == "stop" || cmd == "peer") {
    if (!options_allowed(o, {}) || !want_args(o, 1, 1, (cmd + " ID").c_str())) return exit_usage;
    return json_command(o, cmd, "fileid=" + ctl_url_encode(a[1]), "");
  }
  if (cmd == "stats") {
    if (!options_allowed(o, {}) || !want_args(o, 1, 1, "stats ID[,ID...]")) return exit_usage;
    // The ids go in a POST form with commas left unencoded, so "a,b" stays a list of two ids.
    return json_command(o, cmd, "", "ids=" + ctl_url_encode(a[1], ","));
  }
  if (cmd == "start") {
    if (!options_allowed(o, {"dl"}) || !want_args(o, 3, 3, "start LINK STORE MASK [--dl]")) {
      return exit_usage;
    }
    std::string query = "url=" + ctl_url_encode(a[1]) + "&store=" + ctl_url_encode(a[2]) +
                        "&mask=" + ctl_url_encode(a[3]);
    // Without --dl, no dl parameter is sent at all.
    if (o.dl) query += "&dl=1";
    return json_command(o, cmd, query, "");
  }
  if (cmd == "file") {
    if (!options_allowed(o, {"range", "out"}) ||
        !want_args(o, 1, 1, "file ID [--range A-B] [--out PATH]")) {
      return exit_usage;
    }
    // file_command receives the options as modifiable because it changes the client's timeout and
    // range before the request.
    return file_command(o, a[1]);
  }
  if (cmd == "link") {
    if (!options_allowed(o, {}) || !want_args(o, 1, 1, "link FILE")) return exit_usage;
    std::string link, error;
    if (!ctl_make_link(a[1], &link, &error)) return fail(error);
    printf("%s\n", link.c_str());
    return exit_ok;
  }
  if (cmd == "watch") {
    if (!options_allowed(o, {"interval", "max-time"}) ||
        !want_args(o, 1, 1, "watch ID [--interval MS] [--max-time SECS]")) {
      return exit_usage;
    }
    return watch_command(o, a[1]);
  }
  if (cmd == "raw") {
    if (!options_allowed(o, {"form"}) || !want_args(o, 1, 2, "raw ACTION [QUERY] [--form BODY]")) {
      return exit_usage;
    }
    // The query is optional. A missing one is sent as empty, leaving only t, k and the callback.
    return raw_command(o, a[1], a.size() > 2 ? a[2] : "");
  }
  if (cmd == "alive") {
    if (!options_allowed(o, {"port-range"}) || !want_args(o, 0, 0, "alive [--port-range A-B]")) {
      return exit_usage;
    }
    return alive_command(o);
  }
  return usage_error("unknown command \"" + cmd + "\"");
}
