// The little JSON the front-end reads from the agent's replies and writes
// for its page. Agent replies are flat objects of numbers and short texts,
// read by key without a general parser; whatever they hold, the readers
// stay inside the text and give defaults for what is missing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The first number after "key": (blanks and an opening quote skipped).
bool json_number(const std::string& body, const std::string& key, int64_t* out);
// The text after "key":" up to the next quote (no escapes in agent replies).
bool json_text(const std::string& body, const std::string& key, std::string* out);

struct task_stat {
  int64_t state = 0;  // public state: 0 idle, 1 downloading, 2 finished, 3 stopping, 4 error
  int64_t file_size = 0;
  int64_t finished = 0;
  int64_t err_code = 0;
};
// A "stat" reply; false when it has no "state".
bool read_task_stat(const std::string& body, task_stat* out);

struct source_row {
  std::string addr;
  int64_t type = 0;  // 1 an HTTP source, 10..13 a peer's NAT class
  int64_t bytes = 0;
  int64_t speed = 0;
};
// The "peers" array of a "peer" reply (at most max_rows entries kept).
std::vector<source_row> read_sources(const std::string& body, size_t max_rows = 64);

// "HTTP", or the NAT class a peer reported.
const char* source_kind(int64_t type);

// Quotes and escapes text for a JSON string (bytes >= 0x80 pass through).
std::string json_quote(const std::string& text);

// The ids of a "files" reply: ["<id>","<id>",...]; each 40 hex characters.
std::vector<std::string> read_file_ids(const std::string& body);
