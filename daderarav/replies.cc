/*
 * Builds and sends control API replies. wrap_callback wraps JSON in a callback that the query
 * names, and json_escape escapes text for a JSON string. The two answer functions set the status
 * and length, send, and close the connection.
 */
#include "daderarav/replies.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/httpconn.h"

namespace {
const int callback_param_size = 64;  // at most 63 characters
}  // namespace

namespace {
bool is_script_name(const char* name) {
  if (*name == '\0') return false;
  for (const char* p = name; *p != '\0'; ++p) {
    if (!isalnum(static_cast<unsigned char>(*p)) && *p != '_' && *p != '$' && *p != '.') {
      return false;
    }
  }
  return true;
}
}  // namespace

std::string wrap_callback(http_conn* conn, const std::string& json) {
  char callback[callback_param_size] = {0};
  if (conn->get_query("callback", callback, callback_param_size, nullptr) &&
      is_script_name(callback)) {
    // For callback=cb and the JSON {} the reply is cb({});.
    return std::string(callback) + "(" + json + ");";
  }
  return json;
}

std::string json_escape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\u%04x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void answer_body(http_conn* conn, const std::string& body) {
  conn->set_status(200);
  conn->set_content_length(body.size());
  // A copy, with its terminating zero, goes into malloc'd memory that send_owned takes over.
  char* owned = static_cast<char*>(malloc(body.size() + 1));
  memcpy(owned, body.c_str(), body.size() + 1);
  int rc = conn->send_owned(owned, static_cast<int>(body.size()));
  // The flag passed to close is false only when the send was refused.
  conn->close(rc != http_send_refused);
}

void answer_empty(http_conn* conn, int status) {
  conn->set_status(status);
  if (conn->keep_alive()) conn->set_content_length(0);
  int rc = conn->send(nullptr, 0);
  conn->close(rc != http_send_refused);
}
