// What the front-end reads: download links a person pastes into its page,
// and the agent's replies it reads by key. The first byte picks the reader,
// the rest is its text. Whatever the text, the readers stay inside it, and
// what they accept is what the agent would take: a link gives a size above
// 0, an id of 40 hex characters and a name that is one file name; reply
// readers give only ids of 40 hex characters; a quoted text holds no raw
// control character and no "<".
#include <cctype>
#include <string>

#include "protocol/tarvolink.h"
#include "tests/fuzz/fuzz_driver.h"
#include "ui/agentjson.h"

eventlooper* fuzz_make_looper() { return new fuzz_looper; }

namespace {

bool hex_id(const std::string& s) {
  if (s.size() != 40) return false;
  for (char c : s) {
    if (!isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

void check_link(const std::string& text) {
  tarvo_link link;
  std::string error;
  if (!parse_tarvo_link(text, &link, &error)) {
    if (error.empty()) fuzz_fail("a refused link without a message");
    return;
  }
  if (link.size <= 0 || !hex_id(link.id)) fuzz_fail("a link accepted with a bad size or id");
  if (link.name.empty() || link.name.size() > tarvo_name_max || link.name[0] == '.' ||
      link.name.find('/') != std::string::npos) {
    fuzz_fail("a link's name is not one file name");
  }
  for (char c : link.name) {
    if (static_cast<unsigned char>(c) < 32) fuzz_fail("a control character in a name");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      check_link(text);
      break;
    case 1: {
      task_stat s;
      read_task_stat(text, &s);
      if (read_sources(text).size() > 64) fuzz_fail("more sources than asked for");
      break;
    }
    case 2:
      for (const std::string& id : read_file_ids(text)) {
        if (!hex_id(id)) fuzz_fail("an id that is not 40 hex characters");
      }
      break;
    default: {
      std::string q = json_quote(text);
      if (q.size() < 2 || q.front() != '"' || q.back() != '"') fuzz_fail("an unquoted text");
      for (char c : q) {
        if (static_cast<unsigned char>(c) < 32 || c == '<') fuzz_fail("a raw character in JSON");
      }
    }
  }
  return 0;
}
