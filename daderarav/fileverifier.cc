#include "daderarav/fileverifier.h"

#include "common/logger.h"
#include "common/platform.h"
#include "daderarav/fileblock.h"
#include "daderarav/sourceroster.h"

namespace {

// The stored prefix of the file is hashed in steps of this many bytes while
// the download goes on, so that the end waits only for the tail.
const int64_t hash_step_bytes = 32 << 20;
const size_t supplier_slots = 256;  // origins are one byte

}  // namespace

file_verifier::file_verifier(verifier_owner* task, source_roster* roster, uv_loop_t* task_loop,
                             int64_t file_size, const char* id)
    : owner(task), sources(roster), loop(task_loop), size(file_size), id_text(id) {}

file_verifier::~file_verifier() {
  if (check != nullptr) check->detach();
}

void file_verifier::reset(int32_t n_blocks) {
  size_t n = static_cast<size_t>(n_blocks);
  block_origin.assign(n, 0);
  suspect = 0;
  suspects_tried.clear();
  stored.assign(n, 0);
  stored_prefix = 0;
  verdict_due = false;
  hash_ms = 0;
  reset_hash();
}

void file_verifier::load(const uint8_t* done) {
  reset_hash();
  verdict_due = false;
  hash_ms = 0;
  stored_prefix = 0;
  for (uint32_t index = 0; index < stored.size(); ++index) {
    stored[index] = bitmap_test(done, index) ? 1 : 0;
  }
  while (static_cast<size_t>(stored_prefix) < stored.size() &&
         stored[static_cast<size_t>(stored_prefix)] != 0) {
    ++stored_prefix;
  }
}

void file_verifier::clear() {
  block_origin.clear();
  stored.clear();
  stored_prefix = 0;
}

void file_verifier::reset_hash() {
  if (check != nullptr) {
    check->detach();
    check = nullptr;
  }
  hash_state.reset();
  hashed_to = 0;
  hashing_to = 0;
}

void file_verifier::mark_stored(uint32_t index, bool on) {
  if (index >= stored.size()) return;
  stored[index] = on ? 1 : 0;
  if (!on) {
    if (static_cast<int32_t>(index) < stored_prefix) {
      // Bytes already hashed may change.
      stored_prefix = static_cast<int32_t>(index);
      reset_hash();
    }
    return;
  }
  while (static_cast<size_t>(stored_prefix) < stored.size() &&
         stored[static_cast<size_t>(stored_prefix)] != 0) {
    ++stored_prefix;
  }
}

void file_verifier::note_origin(uint32_t index, uint8_t supplier) {
  if (index < block_origin.size()) block_origin[index] = supplier;
}

void file_verifier::forget_block(uint32_t index) {
  if (index < block_origin.size()) block_origin[index] = 0;
  mark_stored(index, false);
}

void file_verifier::advance() {
  if (check != nullptr || !owner->verifier_may_read()) return;
  int64_t prefix = static_cast<int64_t>(stored_prefix) * block_size;
  if (prefix > size) prefix = size;
  if (prefix <= hashed_to) return;
  if (prefix < size && prefix - hashed_to < hash_step_bytes) return;
  hashing_to = prefix;
  check = file_check::start(loop, owner->verifier_store_path(), hashed_to, prefix, hash_state, this);
  if (check == nullptr) owner->on_verify_read_failed(true);
}

void file_verifier::all_claimed() {
  if (!verdict_due) {
    verdict_due = true;
    verdict_asked_at = now_ms();
  }
  if (hashed_to == size && check == nullptr) {
    verdict();
  } else {
    advance();
  }
}

void file_verifier::on_file_checked(bool ok, sha1* digest, int64_t elapsed_ms) {
  check = nullptr;
  if (!owner->verifier_may_read()) return;  // stopping: the result no longer matters
  if (!ok) {
    owner->on_verify_read_failed(false);
    return;
  }
  hash_state = *digest;
  hashed_to = hashing_to;
  hash_ms += elapsed_ms;
  if (verdict_due && hashed_to == size) {
    verdict();
    return;
  }
  advance();
}

// Every block is stored and claimed and the whole file hashed: the file is
// finished only if its SHA-1 is the link's.
void file_verifier::verdict() {
  verdict_due = false;
  sha1 copy = hash_state;
  std::string sha1_hex = copy.final();
  if (sha1_hex == id_text) {
    LOG_INFO << "file check ok:" << id_text << " ms:" << now_ms() - verdict_asked_at
             << " total:" << hash_ms << end;
    // Without the suspect's bytes the file is right: they were wrong. It
    // stays distrusted and is never started again for this task.
    uint8_t bad = suspect;
    if (suspect != 0) {
      suspect = 0;
      suspects_tried.clear();
    }
    owner->on_file_verified(bad);
    return;
  }
  owner->on_file_refuted(sha1_hex);
  if (suspect != 0) {
    // Its blocks came again from others and the file is still wrong: its
    // bytes were not the fault.
    sources->trust_again(suspect);
    suspect = 0;
  }
  if (!suspect_next()) give_up_file();
}

// The block digests cannot tell which supplier sent wrong bytes, the file's
// SHA-1 can: one supplier at a time is distrusted, the blocks it supplied
// are fetched again from the others, and the file is checked again. False
// when no supplier is left to suspect (each was tried, or no other source
// could replace its blocks).
bool file_verifier::suspect_next() {
  std::vector<int32_t> counts(supplier_slots, 0);
  for (uint8_t origin : block_origin) {
    if (origin != 0) ++counts[origin];
  }
  suspects_tried.resize(supplier_slots, 0);
  for (size_t origin = 1; origin < supplier_slots; ++origin) {
    uint8_t candidate = static_cast<uint8_t>(origin);
    if (counts[origin] == 0 || suspects_tried[origin] != 0) continue;
    if (!sources->has_source_besides(candidate)) continue;
    suspects_tried[origin] = 1;
    suspect = candidate;
    sources->distrust(candidate);
    for (uint32_t index = 0; index < block_origin.size(); ++index) {
      if (block_origin[index] == candidate) owner->unclaim_block(index);
    }
    owner->fetch_again(candidate, counts[origin]);
    return true;
  }
  return false;
}

// No supplier is left to suspect: the blocks of this run are given up so
// that a later start downloads them again, and the task idles with the error.
void file_verifier::give_up_file() {
  bool any = false;
  for (uint32_t index = 0; index < block_origin.size(); ++index) {
    if (block_origin[index] == 0) continue;
    owner->unclaim_block(index);
    any = true;
  }
  if (!any) {
    // Every block came from earlier runs: none is more suspect than another.
    for (uint32_t index = 0; index < block_origin.size(); ++index) owner->unclaim_block(index);
  }
  suspects_tried.clear();
  owner->give_up();
}
