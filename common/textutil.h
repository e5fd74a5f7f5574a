#pragma once

#include <cstddef>
#include <cstdint>

// Small text conversions shared by the protocol and control code. None of
// them allocates, logs or keeps state; every output bound is stated here and
// honoured for any input, since most of the text comes from the network.

constexpr int host_buffer_size = 128;

// Decodes pairs of hex digits (either case) from `text` into `out`, reading
// at most `hex_count` characters and stopping early where the text ends.
// `out` must hold hex_count / 2 bytes. Returns false on the first character
// that is not a hex digit, and when the characters read end in half a pair
// (an odd text length or an odd `hex_count`); bytes before it are written.
bool hex_to_bytes(const char* text, uint8_t* out, int hex_count);

// Writes 2 * n lower-case hex characters and a NUL; `out` holds 2 * n + 1.
void bytes_to_hex(const uint8_t* in, size_t n, char* out);

// Splits "host:port" at the first colon. The host (at most 127 characters,
// longer hosts are cut) goes to `host_out`, which holds host_buffer_size
// bytes. Without a colon, or when the text after it is not a port number
// from 0 to 65535, the port is `default_port`.
void split_host_port(const char* text, char* host_out, uint16_t* port_out, uint16_t default_port);

// First case-insensitive (ASCII) occurrence of `pattern` in `text`, or
// nullptr. An empty pattern matches at the start; null arguments give null.
const char* stristr(const char* text, const char* pattern);

// Splits the range [text, end) at `sep` into at most `max` parts, skipping
// the blanks (space, tab) that begin each part. parts[i] / lens[i] receive
// each part; the last part runs to `end` even if it holds further
// separators. A range with n separators has n + 1 parts (an empty range is
// one empty part). Returns the number of parts written; 0 for null text or
// max < 1.
int split(const char* text, const char* end, char sep, const char** parts, int* lens, int max);

// Decimal value of [text, end) after leading blanks: 0 when no digits
// follow, -1 when any other character follows or the value does not fit in
// int64_t. Null text gives -1.
int64_t parse_int64(const char* text, const char* end);
