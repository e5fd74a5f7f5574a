// Reading a download link before it is handed to the agent, so that a person
// who pasted a wrong one hears what is wrong with it rather than a bare
// refusal. The rules are the agent's own: "tarvo://", then "|"-separated
// fields of which S= (a size above 0) and H= (40 hex characters) are
// needed; N= names the file; a repeated field overrides the earlier one.
#pragma once

#include <cstdint>
#include <string>

constexpr size_t tarvo_link_max = 1022;  // the longest "url" the agent takes
constexpr size_t tarvo_name_max = 200;   // longer names are cut

struct tarvo_link {
  std::string name;  // usable as a file name (see tarvo_file_name); never empty
  int64_t size = 0;
  std::string id;  // the 40 hex characters as given
};

// False with a sentence for a person in `error`.
bool parse_tarvo_link(const std::string& text, tarvo_link* out, std::string* error);

// The name as a single file name: no "/", no control characters, not "." or
// "..", no leading dot, at most tarvo_name_max bytes; `fallback` when
// nothing is left.
std::string tarvo_file_name(const std::string& name, const std::string& fallback);
