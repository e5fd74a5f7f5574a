/*
 * Answers the control port's requests. Each request's t and k are checked against a clock kept as
 * the front-end's reference time plus the local time elapsed since. The path's last segment then
 * picks a handler from the action table. The handler reads its parameters, asks control_host for
 * tasks, the budget or the counters, and answers with JSON through send_json or with an empty
 * status through send_empty. Task ids arrive as hex text and become bytes before any lookup.
 */
#include "daderarav/controlapi.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>

#include "common/httpconn.h"
#include "common/logger.h"
#include "common/netutil.h"
#include "common/platform.h"
#include "common/textutil.h"
#include "daderarav/budget.h"
#include "daderarav/fileworker.h"
#include "daderarav/replies.h"
#include "protocol/controlauth.h"
#include "protocol/tarvolink.h"

namespace {

const int action_name_size = 512;
const int key_param_size = 63;
// A request time may differ from the agent's view of the front-end clock by up to this many
// seconds either way.
const int64_t auth_window_seconds = 20;
const int link_param_size = tarvo_link_max + 1;
const int path_param_size = 1499;
// The longest "fileid" values taken: the task actions', and the stream's.
const int task_id_param_max = 119;
const int stream_id_param_max = 49;
// Values of the "ret" field: start answers 500 when start_task refuses or store and mask are one
// file.
const int ret_ok = 200;
const int ret_failed = 500;

std::string ret_json(int ret) { return "{\"ret\": " + std::to_string(ret) + "}"; }

// Budgets are 32-bit; a setting whose arithmetic would overflow gets the
// largest budget rather than a wrapped, negative one that would stall every
// transfer.
int32_t clamp_budget(int64_t value) {
  // Example: an upspeed of INT32_MAX gives about 53.7 billion bytes per slot, so the budget
  // becomes 2147483647.
  const int64_t most = std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value > most ? most : value);
}

bool same_file(const std::string& a, const std::string& b) {
  // Equal strings match without touching the disk. Otherwise both paths must stat and share device
  // and inode, so two spellings or hard links of one file match; a path that does not exist yet
  // never matches.
  if (a == b) return true;
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

std::string source_json(const source_status& s, bool running) {
  // The counters follow only for running sources; known ones carry address and type alone.
  std::string json = std::string("{\"addr\":\"") + ip_ntoa(&s.ip) + ":" + std::to_string(s.port) +
                     "\",\"ptype\":" + std::to_string(s.type);
  if (running) {
    json += ",\"dspeed\":" + std::to_string(s.dspeed) + ",\"dbytes\":" + std::to_string(s.dbytes) +
            ",\"uspeed\":" + std::to_string(s.uspeed) + ",\"ubytes\":" + std::to_string(s.ubytes);
  }
  return json + "}";
}

std::string sources_json(const std::vector<source_status>& list, bool running) {
  std::string json = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) json += ",";
    json += source_json(list[i], running);
  }
  return json + "]";
}

}  // namespace

std::string stat_json(const task_status& st) {
  char text[256];
  snprintf(text, sizeof text,
           "{\"state\":%d, \"dspeed\":%d, \"uspeed\":%d, \"file_size\":%" PRId64
           ",\"finished_size\":%" PRId64 ",\"err_code\": %d}",
           st.state, st.dspeed, st.uspeed, st.file_size, st.finished_size, st.err_code);
  return text;
}

std::string peer_json(const task_status& st) {
  // Running sources go under "peers" with their counters, known ones under "freepeers".
  return "{\"state\":" + std::to_string(st.task_state) + ",\"dspeed\":" + std::to_string(st.dspeed) +
         ",\"uspeed\":" + std::to_string(st.uspeed) + ",\"srcpeer\":" + std::to_string(st.srcpeer) +
         ",\"peers\":" + sources_json(st.sources, true) +
         ",\"freepeers\":" + sources_json(st.known, false) + "}";
}

const control_api::action control_api::actions[] = {
    {"stats", &control_api::deal_stats},     {"stat", &control_api::deal_stat},
    {"speed", &control_api::deal_speed},     {"file", &control_api::deal_file},
    {"peer", &control_api::deal_peer},       {"start", &control_api::deal_start},
    {"pause", &control_api::deal_pause},     {"stop", &control_api::deal_stop},
    {"stopall", &control_api::deal_stopall}, {"files", &control_api::deal_files},
    {"setting", &control_api::deal_setting}, {"dumplevel", &control_api::deal_dumplevel},
};

control_api::control_api(control_host* owner) : service(owner) {}

// Pairs the front-end's time with now_ms so check_auth_jiffies can run that clock forward; until
// this is called the reference is 0.
void control_api::set_reference_time(int64_t ms) {
  reference_time = ms;
  clock_at_reference = now_ms();
}

bool control_api::check_auth_jiffies(http_conn* conn, int* fail_status) {
  *fail_status = 200;
  int64_t t = 0;
  char k[key_param_size] = {0};
  bool has_t = conn->get_query_int64("t", &t, 0);
  bool has_k = conn->get_query("k", k, key_param_size, nullptr);
  if (!has_t || !has_k) {
    LOG_DEBUG << "bad param" << end;
    *fail_status = 400;
    return false;
  }
  // Front-end seconds now. Example: reference 1,000,000 ms taken at local 500 ms, local now 6,500
  // ms: (1,000,000 + 6,000) / 1000 = 1006, so t from 986 to 1026 passes.
  int64_t now = (reference_time + now_ms() - clock_at_reference) / 1000;
  // t comes from the network: compare without overflowing, and saturate the
  // difference for the log line.
  if (t < now - auth_window_seconds || t > now + auth_window_seconds) {
    int64_t d = 0;
    // When now - t overflows, d takes the extreme on the side the true difference lies: a negative
    // t gives the maximum, a large positive t the minimum.
    if (__builtin_sub_overflow(now, t, &d)) {
      d = t < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    LOG_DEBUG << "jiffies err:" << d << end;
    return false;
  }
  // k must be at least as long as the digest, and its first control_digest_length characters must
  // equal the digest made from the same t.
  if (strlen(k) < control_digest_length ||
      memcmp(k, control_digest(t).c_str(), control_digest_length) != 0) {
    LOG_DEBUG << "hash err" << end;
    return false;
  }
  return true;
}

void control_api::on_http_connection(http_conn* conn) {
  char name[action_name_size];
  conn->path_tail(name, sizeof name);
  int fail_status = 200;
  if (!check_auth_jiffies(conn, &fail_status)) {
    LOG_DEBUG << "check err" << end;
    send_empty(conn, fail_status);
    return;
  }
  for (const action& a : actions) {
    if (strcmp(name, a.name) == 0) {
      (this->*a.fn)(conn);
      return;
    }
  }
  send_empty(conn, 400);
}

void control_api::send_json(http_conn* conn, const std::string& json) {
  answer_body(conn, wrap_callback(conn, json));
}

void control_api::send_empty(http_conn* conn, int status) { answer_empty(conn, status); }

// Reads "fileid" into id_out. False when it is missing or not 40 characters;
// hex_ok tells whether the 40 characters were hexadecimal.
bool control_api::read_file_id(http_conn* conn, int max_len, uint8_t* id_out, bool* hex_ok) {
  char text[task_id_param_max + 1] = {0};
  if (!conn->get_query("fileid", text, max_len + 1, nullptr)) return false;
  // Anything but exactly file_id_text_length characters is refused. A right-length value that is
  // not hex still returns true with hex_ok false, so callers can tell a malformed id from an
  // unknown one.
  if (strlen(text) != file_id_text_length) return false;
  *hex_ok = hex_to_bytes(text, id_out, file_id_text_length);
  return true;
}

// "fileid" as the task actions take it (at most 119 characters, 40 hex);
// answers 400 itself when it is not.
bool control_api::take_task_id(http_conn* conn, uint8_t* id_out) {
  bool hex_ok = false;
  // Both a right length and valid hex are needed; either failure is answered 400 here, so callers
  // just return.
  if (read_file_id(conn, task_id_param_max, id_out, &hex_ok) && hex_ok) return true;
  send_empty(conn, 400);
  return false;
}

void control_api::deal_stats(http_conn* conn) {
  std::string ids;
  if (!conn->get_form("ids", ids)) {
    send_empty(conn, 400);
    return;
  }
  std::string json = "{";
  bool first = true;
  size_t pos = 0;
  for (;;) {
    size_t comma = ids.find(',', pos);
    std::string piece = ids.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    // An empty piece ends the list: "id1,,id2" and "id1," both stop after id1, and an empty ids
    // gives {}.
    if (piece.empty()) break;
    // Pieces of any other length get no entry; a right-length piece that is not hex or names no
    // task reports {"state":0}.
    if (piece.size() == file_id_text_length) {
      uint8_t id[vrm_file_id_size];
      file_worker* task =
          hex_to_bytes(piece.c_str(), id, file_id_text_length) ? service->find_task(id) : nullptr;
      if (!first) json += ",";
      first = false;
      json += "\"" + json_escape(piece) + "\":";
      json += task != nullptr ? stat_json(task->status(false)) : "{\"state\":0}";
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  json += "}";
  send_json(conn, json);
}

void control_api::deal_stat(http_conn* conn) {
  uint8_t id[vrm_file_id_size];
  if (!take_task_id(conn, id)) return;
  file_worker* task = service->find_task(id);
  if (task == nullptr) {
    send_json(conn, "{\"state\": 0}");
    return;
  }
  send_json(conn, stat_json(task->status(false)));
}

void control_api::deal_speed(http_conn* conn) {
  std::string json = "{\"dlspeed\":" + std::to_string(service->agent_budget().download_speed()) +
                     ",\"upspeed\":" + std::to_string(service->agent_budget().upload_speed());
  report_view report;
  // The report fields follow only when report_counters succeeds; up and timestamp are sent as
  // strings, runtime as a number.
  if (service->report_counters(&report)) {
    json += ",\"uid\":\"" + report.uid + "\",\"up\":\"" + std::to_string(report.up) +
            "\",\"runtime\":" + std::to_string(report.runtime) + ",\"sign\":\"" + report.sign +
            "\"" + ",\"timestamp\":\"" + std::to_string(report.timestamp) + "\"";
  }
  json += "}";
  send_json(conn, json);
}

void control_api::deal_file(http_conn* conn) {
  uint8_t id[vrm_file_id_size];
  bool hex_ok = false;
  // The stream takes a shorter fileid limit than the task actions; a bad length gets 400, while
  // non-hex and unknown ids both get 404.
  if (!read_file_id(conn, stream_id_param_max, id, &hex_ok)) {
    send_empty(conn, 400);
    return;
  }
  file_worker* task = hex_ok ? service->find_task(id) : nullptr;
  if (task == nullptr) {
    send_empty(conn, 404);
    return;
  }
  task->deal_stream_request(conn);
}

void control_api::deal_peer(http_conn* conn) {
  uint8_t id[vrm_file_id_size];
  if (!take_task_id(conn, id)) return;
  file_worker* task = service->find_task(id);
  if (task == nullptr) {
    send_empty(conn, 404);
    return;
  }
  LOG_DEBUG << "=========" << end;
  std::string body = wrap_callback(conn, peer_json(task->status(true)));
  LOG_DEBUG << body << end;
  answer_body(conn, body);
}

void control_api::deal_start(http_conn* conn) {
  // The three buffers are freed on every path below; all three parameters must be present or the
  // answer is 400.
  char* link = new char[link_param_size];
  char* store = new char[path_param_size];
  char* mask = new char[path_param_size];
  bool ok = conn->get_query("url", link, link_param_size, nullptr) &&
            conn->get_query("store", store, path_param_size, nullptr) &&
            conn->get_query("mask", mask, path_param_size, nullptr);
  if (!ok) {
    delete[] link;
    delete[] store;
    delete[] mask;
    send_empty(conn, 400);
    return;
  }
  int dl = 0;
  // A missing dl leaves 0; only dl=1 starts the task downloading.
  conn->get_query_int("dl", &dl, 0);
  bool started = false;
  // Compared on the disk as well as by name, so a mask that reaches the store file through another
  // path is refused too, answering ret 500.
  if (same_file(store, mask)) {
    // The mask would overwrite the data it describes.
    LOG_WARN << "store and mask are one file:" << store << end;
  } else {
    started = service->start_task(link, store, mask, dl == 1);
  }
  delete[] link;
  delete[] store;
  delete[] mask;
  send_json(conn, ret_json(started ? ret_ok : ret_failed));
}

bool control_api::command_target(http_conn* conn, file_worker** task_out) {
  uint8_t id[vrm_file_id_size];
  if (!take_task_id(conn, id)) return false;
  *task_out = service->find_task(id);
  return true;
}

// Pause and stop answer alike whether or not the task exists.
void control_api::deal_pause(http_conn* conn) {
  file_worker* task = nullptr;
  if (!command_target(conn, &task)) return;
  if (task != nullptr) task->pause();
  send_json(conn, ret_json(ret_ok));
}

void control_api::deal_stop(http_conn* conn) {
  file_worker* task = nullptr;
  if (!command_target(conn, &task)) return;
  if (task != nullptr) task->stop();
  send_json(conn, ret_json(ret_ok));
}

void control_api::deal_stopall(http_conn* conn) {
  service->stop_all_task();
  send_json(conn, ret_json(ret_ok));
}

void control_api::deal_files(http_conn* conn) {
  std::string json = "[";
  bool first = true;
  for (file_worker* task : service->task_list()) {
    if (!first) json += ",";
    first = false;
    json += "\"" + task->given_id_text() + "\"";
  }
  json += "]";
  send_json(conn, json);
}

void control_api::deal_setting(http_conn* conn) {
  int up = 0, dl = 0;
  // Both rates are needed or nothing changes and the answer is 400; 0 or less selects the default
  // budget through set_limits.
  if (!conn->get_query_int("upspeed", &up, 0) || !conn->get_query_int("dlspeed", &dl, 0)) {
    send_empty(conn, 400);
    return;
  }
  int32_t upload_budget = 0;  // the default
  // Times 1000 over 8 is bytes per second, over 5 bytes per 200 ms slot. Example: up 800 gives
  // 800,000 / 8 / 5 + 1 = 20,001 bytes per slot.
  if (up > 0) upload_budget = clamp_budget(static_cast<int64_t>(up) * 1000 / 8 / 5 + 1);
  int32_t download_budget = 0;
  if (dl > 0) {
    int64_t per_second = static_cast<int64_t>(dl) * 1000 / 8;
    // Two seconds per window: dl 800 gives 100,000 bytes per second and a 200,000-byte window.
    download_budget = clamp_budget(per_second * 2);
    LOG_DEBUG << "dl_speed:" << per_second << end;
  }
  service->agent_budget().set_limits(upload_budget, download_budget);
  LOG_DEBUG << "budgets up:" << service->agent_budget().upload_budget()
            << " down:" << service->agent_budget().download_budget()
            << end;
  send_json(conn, ret_json(ret_ok));
}

void control_api::deal_dumplevel(http_conn* conn) {
  LOG_DEBUG << "change dump level" << end;
  send_empty(conn, 200);
}
