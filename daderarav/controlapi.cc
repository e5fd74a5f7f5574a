// The control API: the worker is the HTTP server's default action, so every
// single-segment request reaches on_http_connection, is authenticated, then
// dispatched by its action name.
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "common/httpconn.h"
#include "common/logger.h"
#include "common/platform.h"
#include "common/textutil.h"
#include "daderarav/fileworker.h"
#include "daderarav/replies.h"
#include "daderarav/vrmworker.h"
#include "protocol/controlauth.h"

namespace {

const int action_name_size = 512;
const int key_param_size = 63;
const int file_id_text_len = 40;
const int64_t auth_window_seconds = 20;
const int link_param_size = 1023;
const int path_param_size = 1499;
const int ret_ok = 200;
const int64_t max_file_size = int64_t{1} << 40;  // 1 TiB: a 64 MiB mask image
const int ret_failed = 500;

using action_fn = void (vrmworker::*)(http_conn*);

std::string ret_json(int ret) { return "{\"ret\": " + std::to_string(ret) + "}"; }

// Budgets are 32-bit; a setting whose arithmetic would overflow gets the
// largest budget rather than a wrapped, negative one that would stall every
// transfer.
int32_t clamp_budget(int64_t value) {
  const int64_t most = std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value > most ? most : value);
}

bool same_file(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

bool vrmworker::check_auth_jiffies(http_conn* conn, int* fail_status) {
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
  int64_t now = (reference_time + now_ms() - clock_at_reference) / 1000;
  // t comes from the network: compare without overflowing, and saturate the
  // difference for the log line.
  if (t < now - auth_window_seconds || t > now + auth_window_seconds) {
    int64_t d = 0;
    if (__builtin_sub_overflow(now, t, &d)) {
      d = t < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    LOG_DEBUG << "jiffies err:" << d << end;
    return false;
  }
  if (strlen(k) < control_digest_length ||
      memcmp(k, control_digest(t).c_str(), control_digest_length) != 0) {
    LOG_DEBUG << "hash err" << end;
    return false;
  }
  return true;
}

void vrmworker::on_http_connection(http_conn* conn) {
  static const struct {
    const char* name;
    action_fn fn;
  } actions[] = {
      {"stats", &vrmworker::deal_stats},     {"stat", &vrmworker::deal_stat},
      {"speed", &vrmworker::deal_speed},     {"file", &vrmworker::deal_file},
      {"peer", &vrmworker::deal_peer},       {"start", &vrmworker::deal_start},
      {"stopall", &vrmworker::deal_stopall}, {"files", &vrmworker::deal_files},
      {"setting", &vrmworker::deal_setting},
  };
  char name[action_name_size];
  conn->path_tail(name, sizeof name);
  int fail_status = 200;
  if (!check_auth_jiffies(conn, &fail_status)) {
    LOG_DEBUG << "check err" << end;
    send_empty(conn, fail_status);
    return;
  }
  for (const auto& a : actions) {
    if (strcmp(name, a.name) == 0) {
      (this->*a.fn)(conn);
      return;
    }
  }
  if (strcmp(name, "pause") == 0 || strcmp(name, "stop") == 0) {
    deal_pause_or_stop(conn, name[1] == 't');
  } else if (strcmp(name, "dumplevel") == 0) {
    LOG_DEBUG << "change dump level" << end;
    send_empty(conn, 200);
  } else {
    send_empty(conn, 400);
  }
}

void vrmworker::send_json(http_conn* conn, const std::string& json) {
  answer_body(conn, wrap_callback(conn, json));
}

void vrmworker::send_empty(http_conn* conn, int status) { answer_empty(conn, status); }

// Reads "fileid" into id_out. False when it is missing or not 40 characters;
// hex_ok tells whether the 40 characters were hexadecimal.
bool vrmworker::read_file_id(http_conn* conn, int max_len, uint8_t* id_out, bool* hex_ok) {
  char text[128] = {0};
  if (!conn->get_query("fileid", text, max_len + 1, nullptr)) return false;
  if (strlen(text) != file_id_text_len) return false;
  *hex_ok = hex_to_bytes(text, id_out, file_id_text_len);
  return true;
}

// "fileid" as the task actions take it (at most 119 characters, 40 hex);
// answers 400 itself when it is not.
bool vrmworker::take_task_id(http_conn* conn, uint8_t* id_out) {
  bool hex_ok = false;
  if (read_file_id(conn, 119, id_out, &hex_ok) && hex_ok) return true;
  send_empty(conn, 400);
  return false;
}

void vrmworker::deal_stats(http_conn* conn) {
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
    if (piece.empty()) break;
    if (piece.size() == file_id_text_len) {
      uint8_t id[20];
      file_worker* task = hex_to_bytes(piece.c_str(), id, file_id_text_len) ? find_task(id) : nullptr;
      if (!first) json += ",";
      first = false;
      json += "\"" + json_escape(piece) + "\":";
      if (task != nullptr) {
        task->write_file_stat(json);
      } else {
        json += "{\"state\":0}";
      }
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  json += "}";
  send_json(conn, json);
}

void vrmworker::deal_stat(http_conn* conn) {
  uint8_t id[20];
  if (!take_task_id(conn, id)) return;
  file_worker* task = find_task(id);
  if (task == nullptr) {
    send_json(conn, "{\"state\": 0}");
    return;
  }
  task->deal_query_file(conn);
}

void vrmworker::deal_speed(http_conn* conn) {
  std::string json = "{\"dlspeed\":" + std::to_string(budget.download_speed()) +
                     ",\"upspeed\":" + std::to_string(budget.upload_speed());
  if (report_on) {
    json += ",\"uid\":\"" + report_uid + "\",\"up\":\"" + std::to_string(report_up) +
            "\",\"runtime\":" + std::to_string(report_runtime) + ",\"sign\":\"" +
            report_signature + "\"" + ",\"timestamp\":\"" + std::to_string(report_timestamp) +
            "\"";
  }
  json += "}";
  send_json(conn, json);
}

void vrmworker::deal_file(http_conn* conn) {
  uint8_t id[20];
  bool hex_ok = false;
  if (!read_file_id(conn, 49, id, &hex_ok)) {
    send_empty(conn, 400);
    return;
  }
  file_worker* task = hex_ok ? find_task(id) : nullptr;
  if (task == nullptr) {
    send_empty(conn, 404);
    return;
  }
  task->deal_stream_request(conn);
}

void vrmworker::deal_peer(http_conn* conn) {
  uint8_t id[20];
  if (!take_task_id(conn, id)) return;
  file_worker* task = find_task(id);
  if (task == nullptr) {
    send_empty(conn, 404);
    return;
  }
  task->deal_query_peer(conn);
}

void vrmworker::deal_start(http_conn* conn) {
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
  conn->get_query_int("dl", &dl, 0);
  bool started = false;
  if (same_file(store, mask)) {
    // The mask would overwrite the data it describes.
    LOG_WARN << "store and mask are one file:" << store << end;
  } else {
    started = start_task(link, store, mask, dl == 1);
  }
  delete[] link;
  delete[] store;
  delete[] mask;
  send_json(conn, ret_json(started ? ret_ok : ret_failed));
}

void vrmworker::deal_pause_or_stop(http_conn* conn, bool stop) {
  uint8_t id[20];
  if (!take_task_id(conn, id)) return;
  file_worker* task = find_task(id);
  if (task != nullptr) {
    if (stop) {
      task->stop();
    } else {
      task->pause();
    }
  }
  send_json(conn, ret_json(ret_ok));
}

void vrmworker::deal_stopall(http_conn* conn) {
  stop_all_task();
  send_json(conn, ret_json(ret_ok));
}

void vrmworker::deal_files(http_conn* conn) {
  std::string json = "[";
  bool first = true;
  tasks.begin();
  while (file_worker* task = tasks.next()) {
    if (!first) json += ",";
    first = false;
    json += "\"" + task->given_id_text() + "\"";
  }
  json += "]";
  send_json(conn, json);
}

void vrmworker::deal_setting(http_conn* conn) {
  int up = 0, dl = 0;
  if (!conn->get_query_int("upspeed", &up, 0) || !conn->get_query_int("dlspeed", &dl, 0)) {
    send_empty(conn, 400);
    return;
  }
  int32_t upload_budget = 0;  // the default
  if (up > 0) upload_budget = clamp_budget(static_cast<int64_t>(up) * 1000 / 8 / 5 + 1);
  int32_t download_budget = 0;
  if (dl > 0) {
    int64_t per_second = static_cast<int64_t>(dl) * 1000 / 8;
    download_budget = clamp_budget(per_second * 2);
    LOG_DEBUG << "dl_speed:" << per_second << end;
  }
  budget.set_limits(upload_budget, download_budget);
  LOG_DEBUG << "budgets up:" << budget.upload_budget() << " down:" << budget.download_budget()
            << end;
  send_json(conn, ret_json(ret_ok));
}

// ---------------------------------------------------------------------------
// Links.

bool vrmworker::start_task(const std::string& link, const std::string& store,
                           const std::string& mask, bool downloading) {
  static const char scheme[] = "tarvo://";
  const size_t scheme_len = sizeof scheme - 1;
  if (link.size() <= scheme_len || link.compare(0, scheme_len, scheme) != 0) return false;
  const char* fields[8];
  int lens[8];
  const char* rest = link.c_str() + scheme_len;
  int count = split(rest, link.c_str() + link.size(), '|', fields, lens, 8);
  if (count < 2) {
    LOG_WARN << "bad url, size: " << count << " " << link << end;
    return false;
  }
  int64_t size = 0;
  std::string id_text;
  for (int i = 0; i < count; ++i) {
    if (lens[i] <= 2) continue;
    if (strncmp(fields[i], "S=", 2) == 0) {
      size = parse_int64(fields[i] + 2, fields[i] + lens[i]);
      // The mask image of a larger file would not fit in memory sensibly.
      if (size <= 0 || size > max_file_size) {
        LOG_WARN << "bad file size:" << link << end;
        return false;
      }
    } else if (strncmp(fields[i], "H=", 2) == 0) {
      if (lens[i] != 2 + file_id_text_len) {
        LOG_WARN << "bad file id:" << link << end;
        return false;
      }
      id_text.assign(fields[i] + 2, file_id_text_len);
    }
  }
  if (size <= 0 || id_text.size() != file_id_text_len) {
    LOG_WARN << "bad file id:" << link << end;
    return false;
  }
  uint8_t id[20];
  if (!hex_to_bytes(id_text.c_str(), id, file_id_text_len)) {
    LOG_WARN << "bad file id format:" << link << end;
    return false;
  }
  file_worker* task = find_task(id);
  if (task == nullptr) {
    task = new file_worker(this, id, id_text, size);
    tasks.insert(task_key(id), &task->task_link);
  }
  LOG_DEBUG << "start download file" << end;
  task->start(store, mask, downloading);
  return true;
}
