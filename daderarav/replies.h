// The two reply forms of the control API, shared by the worker and its tasks.
#pragma once

#include <string>

class http_conn;

// The JSON text, or callback "(" JSON ");" when the query names a callback.
// A name that is not a plain script identifier (letters, digits, "_", "$",
// ".") is ignored: it would run as script in the front-end's page.
std::string wrap_callback(http_conn* conn, const std::string& json);
// Text from a request, made safe inside a JSON string.
std::string json_escape(const std::string& text);
// Status 200 with the body (which the connection takes over), then the
// exchange ends.
void answer_body(http_conn* conn, const std::string& body);
// The head alone with the given status and no body. It carries no
// Content-Length, except on a connection kept alive for the next request,
// whose client could not otherwise tell where the reply ends.
void answer_empty(http_conn* conn, int status);
