// The two reply forms of the control API, shared by the worker and its tasks.
#pragma once

#include <string>

class http_conn;

// The JSON text, or callback "(" JSON ");" when the query names a callback.
std::string wrap_callback(http_conn* conn, const std::string& json);
// Status 200 with the body (which the connection takes over), then the
// exchange ends.
void answer_body(http_conn* conn, const std::string& body);
// The head alone with the given status, no body and no Content-Length.
void answer_empty(http_conn* conn, int status);
