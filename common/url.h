// The URL parser shared by every HTTP client of the program. The scheme only
// picks the default port: "https" and "httpca" URLs are fetched with plain
// HTTP like "http" ones.
#pragma once

#include <string>

// Splits `url` (its first `len` bytes; it need not be terminated) into host,
// port and path. The scheme, when present, must be "http" or "httpca" (port
// 80) or "https" (port 443), compared case-sensitively; without "://" the
// whole text is host and path. The host ends at the first "/" or "?" and may
// carry ":port" (a decimal number from 1 to 65535). The path is everything
// from there on; an absent path gives "/", and a bare query gets "/" put in
// front of it. Fails on another scheme, an empty host, a bad port, a blank
// or control byte after the scheme, a host of host_size or more bytes, or a
// path of path_size or more bytes. Either
// output buffer may be null (its size is then ignored); `port` may be null.
bool parse_url(const char* url, int len, char* host, int host_size, int* port, char* path,
               int path_size);

// Percent-encodes every byte but letters, digits, "-_.~" and the characters
// of `keep`, for a query value the programs build (upper-case hex).
std::string url_encode(const std::string& text, const char* keep = "");
