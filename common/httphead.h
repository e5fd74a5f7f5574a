// The two pieces of HTTP head parsing that the server's connections and the
// client's requests share: where a head ends, and where a header's value
// stands in it. Neither allocates or logs; the head is text the network
// sent, so every bound is checked here.
#pragma once

#include <cstddef>

constexpr char http_head_end[] = "\r\n\r\n";
constexpr int http_head_end_len = 4;

constexpr int http_status_ok = 200;
constexpr int http_status_partial = 206;

// Offset of the first blank line ("\r\n\r\n") in text[from, len), or -1. A
// caller appending reads to a buffer searches from its old length minus 3,
// so that a blank line split across two reads is found.
int http_find_head_end(const char* text, int len, int from);

// Header `name` (case-insensitive) in the NUL-terminated `head`, matched at
// the start of any line after the first: *value points past the colon and
// the blanks after it, *value_len runs to the line's CRLF (or the text's
// end). False, with the outputs untouched, when it is absent.
bool http_find_header(const char* head, const char* name, const char** value, size_t* value_len);
