// The part of a file that a "Range" request header asks for. Only the first
// range of a list is read: a reply carries one range.
#pragma once

#include <cstdint>

enum class range_kind {
  whole,   // no range, or one that cannot be read: the whole file
  part,    // start and len lie inside the file; len 0 reads to its end
  beyond,  // starts at or past the end, asks for nothing, or runs past the end
};

// value is the header's value, null when the request has none. The forms:
// "bytes=S-E" from S to E; "bytes=S-" (or an end of 0) from S to the end of
// the file; "bytes=-N" the last N bytes, the whole file when N >= size.
// "bytes=0-" reads as no range at all. start and len are 0 unless the
// result is part.
range_kind resolve_range(const char* value, int64_t size, int64_t* start, int64_t* len);
