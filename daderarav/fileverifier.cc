#include "daderarav/fileverifier.h"

#include "common/logger.h"
#include "common/platform.h"
#include "daderarav/fileblock.h"
#include "daderarav/sourceroster.h"

namespace {

// Stored bytes are read back in steps of at most this many bytes, so that a
// held buffer behind a long gap (a resumed file) waits no longer than one.
const int64_t hash_step_bytes = 32 << 20;
// A memory step hashes at most this many held buffers: a step is short, and
// the buffers it read go back soon.
const size_t memory_step_blocks = 8;
const size_t supplier_slots = 256;  // origins are one byte

}  // namespace

file_verifier::file_verifier(verifier_owner* task, source_roster* roster, uv_loop_t* task_loop,
                             int64_t file_size, const char* id)
    : owner(task), sources(roster), loop(task_loop), size(file_size), id_text(id) {}

file_verifier::~file_verifier() {
  if (check != nullptr) check->detach();
  if (step != nullptr) step->detach();  // it frees its buffers when done
  release_held();
}

void file_verifier::reset(int32_t n_blocks) {
  size_t n = static_cast<size_t>(n_blocks);
  block_origin.assign(n, 0);
  suspect = 0;
  suspects_tried.clear();
  stored.assign(n, 0);
  verdict_due = false;
  hash_ms = 0;
  reset_hash();
}

void file_verifier::load(const uint8_t* done) {
  reset_hash();
  verdict_due = false;
  hash_ms = 0;
  for (uint32_t index = 0; index < stored.size(); ++index) {
    stored[index] = bitmap_test(done, index) ? 1 : 0;
  }
}

void file_verifier::clear() {
  reset_hash();
  block_origin.clear();
  stored.clear();
}

void file_verifier::reset_hash() {
  if (check != nullptr) {
    check->detach();
    check = nullptr;
  }
  // A memory step cannot be detached while the task keeps its buffers: its
  // result is dropped when it comes back.
  if (step != nullptr) step_stale = true;
  release_held();
  hash_state.reset();
  hashed_to = 0;
  hashing_to = 0;
  read_back_bytes = 0;
  memory_bytes = 0;
  count_backlog();
}

void file_verifier::release_held() {
  std::map<uint32_t, file_block_buffer*> gone;
  gone.swap(held);
  for (auto& entry : gone) owner->release_hashed(entry.second);
}

void file_verifier::mark_stored(uint32_t index, bool on) {
  if (index >= stored.size()) return;
  stored[index] = on ? 1 : 0;
  if (on) return;
  if (static_cast<int64_t>(index) * block_size < hashing_to) {
    reset_hash();  // bytes hashed, or being hashed, may change
    return;
  }
  auto at = held.find(index);
  if (at != held.end()) {
    file_block_buffer* buffer = at->second;
    held.erase(at);
    owner->release_hashed(buffer);
  }
}

bool file_verifier::offer_buffer(file_block_buffer* buffer) {
  uint32_t index = buffer->index;
  if (index >= stored.size() || stored[index] == 0 || !buffer->is_ready() || buffer->hash_hold) {
    return false;
  }
  if (buffer->length != block_length(size, index) || !owner->verifier_may_read()) return false;
  int64_t next = hashing_to / block_size;  // hashing_to ends on a block or the file
  if (hashing_to == size || index < next || index >= next + hold_window) return false;
  if (held.count(index) != 0) return false;
  buffer->hash_hold = true;
  held[index] = buffer;
  count_backlog();
  return true;
}

// The bytes the hash can take from memory without waiting for the network:
// the running memory step's and the held buffers that continue it.
void file_verifier::count_backlog() {
  int64_t bytes = step != nullptr && !step_stale ? hashing_to - hashed_to : 0;
  uint32_t at = static_cast<uint32_t>(hashing_to / block_size);
  for (auto it = held.find(at); it != held.end() && it->first == at; ++it, ++at) {
    bytes += it->second->length;
  }
  bool was_full = backlog_full;
  // Resumed at half the mark: the sources refill the backlog while the hash
  // works through the rest, and it does not run dry.
  int64_t mark = static_cast<int64_t>(hash_backlog_blocks) * block_size;
  backlog_full = bytes >= (backlog_full ? mark / 2 : mark);
  if (was_full && !backlog_full) owner->on_hash_backlog_drained();
}

void file_verifier::note_origin(uint32_t index, uint8_t supplier) {
  if (index < block_origin.size()) block_origin[index] = supplier;
}

void file_verifier::forget_block(uint32_t index) {
  if (index < block_origin.size()) block_origin[index] = 0;
  mark_stored(index, false);
}

void file_verifier::advance() {
  start_step();
  count_backlog();
}

void file_verifier::start_step() {
  if (step_running() || !owner->verifier_may_read() || hashed_to >= size) return;
  hashing_to = hashed_to;
  uint32_t next = static_cast<uint32_t>(hashed_to / block_size);
  // Held buffers from the hashed end on: hashed from memory.
  std::vector<file_block_buffer*> run;
  for (auto at = held.find(next); at != held.end() && at->first == next + run.size() &&
                                  run.size() < memory_step_blocks;
       ++at) {
    run.push_back(at->second);
  }
  if (!run.empty()) {
    step = memory_hash::start(loop, run, hash_state, this);
    if (step == nullptr) {
      // The bytes are stored too: the file serves instead.
      release_held();
    } else {
      for (file_block_buffer* buffer : run) {
        held.erase(buffer->index);
        hashing_to += buffer->length;
      }
      step_stale = false;
      return;
    }
  }
  // Stored blocks without a buffer: read back up to the next held buffer or
  // block not stored yet.
  uint32_t end = next;
  int64_t to = hashed_to;
  while (end < stored.size() && stored[end] != 0 && held.count(end) == 0 &&
         to - hashed_to < hash_step_bytes) {
    to += block_length(size, end);
    ++end;
  }
  if (to == hashed_to) return;
  hashing_to = to;
  check = file_check::start(loop, owner->verifier_store_path(), hashed_to, to, hash_state, this);
  if (check == nullptr) owner->on_verify_read_failed(true);
}

void file_verifier::all_claimed() {
  if (!verdict_due) {
    verdict_due = true;
    verdict_asked_at = now_ms();
  }
  if (hashed_to == size && !step_running()) {
    verdict();
  } else {
    advance();
  }
}

void file_verifier::on_file_checked(bool ok, sha1* digest, int64_t elapsed_ms) {
  check = nullptr;
  if (!owner->verifier_may_read()) {  // stopping: the result no longer matters
    hashing_to = hashed_to;
    return;
  }
  if (!ok) {
    owner->on_verify_read_failed(false);
    return;
  }
  read_back_bytes += hashing_to - hashed_to;
  hashed(digest, elapsed_ms);
}

void file_verifier::on_memory_hashed(sha1* digest, std::vector<file_block_buffer*>* buffers,
                                     int64_t elapsed_ms) {
  step = nullptr;
  bool stale = step_stale;
  step_stale = false;
  for (file_block_buffer* buffer : *buffers) owner->release_hashed(buffer);
  buffers->clear();
  if (stale) {
    advance();  // the hash starts again from the file's first byte
    return;
  }
  if (!owner->verifier_may_read()) {  // stopping: the result no longer matters
    hashing_to = hashed_to;
    return;
  }
  memory_bytes += hashing_to - hashed_to;
  hashed(digest, elapsed_ms);
}

void file_verifier::hashed(sha1* digest, int64_t elapsed_ms) {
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
    LOG_DEBUG << "hashed from memory:" << memory_bytes << " read back:" << read_back_bytes << end;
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
