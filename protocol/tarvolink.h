// The download link: "tarvo://", then "|"-separated fields of which S= (the
// file size) and H= (the file id, 40 hex characters) are needed and N= names
// the file. The agent takes links by these rules; the page, the command-line
// client and the tests read and write links through the same code, so a link
// one of them accepts the agent accepts too.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/vrmpacket.h"

constexpr size_t tarvo_link_max = 1022;  // the longest "url" the agent takes
constexpr size_t tarvo_name_max = 200;   // longer names are cut

struct tarvo_link {
  std::string name;  // the last N= as given; the page makes it a file name
  int64_t size = 0;
  std::string id;  // the file_id_text_length hex characters as given, case kept
  int fields = 0;  // fields after the scheme, at most 8
};

// Why a link was not taken, in the order the agent finds it: fields are read
// one by one and the first bad S= or H= ends the reading; a missing field
// and an id that is not hex are found after the last field.
enum class link_fault {
  none,
  not_a_link,  // not "tarvo://" followed by at least one character
  bad_size,    // an S= that is not decimal digits, is 0 or is above the limit
  bad_id,      // an H= whose value is not file_id_text_length characters
  no_size,
  no_id,
  id_not_hex,
};

// Reads `text` by the agent's rules; sizes above `max_size` are bad_size.
// `out` holds what was read up to the fault; its field count is set for
// every text that has the scheme.
link_fault read_tarvo_link(const std::string& text, int64_t max_size, tarvo_link* out);

// "tarvo://N=<name>|S=<size>|H=<id>|". A "|" inside the name would end the
// field early and let the rest be read as fields, so it becomes "_".
std::string format_tarvo_link(const std::string& name, int64_t size, const std::string& id);

// For a person who pasted a link: false with a sentence saying what is wrong.
// The rules are read_tarvo_link's with any size, plus the length limit; the
// name comes back as tarvo_file_name(name, id).
bool parse_tarvo_link(const std::string& text, tarvo_link* out, std::string* error);

// The name as a single file name: no "/", no control characters, not "." or
// "..", no leading dot, at most tarvo_name_max bytes; `fallback` when
// nothing is left.
std::string tarvo_file_name(const std::string& name, const std::string& fallback);
