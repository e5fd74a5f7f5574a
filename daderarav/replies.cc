#include "daderarav/replies.h"

#include <cstdlib>
#include <cstring>

#include "common/httpconn.h"

namespace {
const int callback_param_size = 64;  // at most 63 characters
}  // namespace

std::string wrap_callback(http_conn* conn, const std::string& json) {
  char callback[callback_param_size] = {0};
  if (conn->get_query("callback", callback, callback_param_size, nullptr)) {
    return std::string(callback) + "(" + json + ");";
  }
  return json;
}

void answer_body(http_conn* conn, const std::string& body) {
  conn->set_status(200);
  conn->set_content_length(body.size());
  char* owned = static_cast<char*>(malloc(body.size() + 1));
  memcpy(owned, body.c_str(), body.size() + 1);
  int rc = conn->send_owned(owned, static_cast<int>(body.size()));
  conn->close(rc != -1);
}

void answer_empty(http_conn* conn, int status) {
  conn->set_status(status);
  int rc = conn->send(nullptr, 0);
  conn->close(rc != -1);
}
