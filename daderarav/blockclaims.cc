#include "daderarav/blockclaims.h"

#include <random>

#include "common/logger.h"
#include "common/platform.h"
#include "daderarav/sourcehost.h"
#include "daderarav/sourceroster.h"

namespace {

// Ties in block choice are broken at random so that agents starting together
// fetch different blocks: the seed differs per agent and per task.
uint64_t choice_seed(const void* claims) {
  std::random_device device;
  uint64_t seed = (static_cast<uint64_t>(device()) << 32) ^ device();
  return seed ^ static_cast<uint64_t>(now_ms()) ^ reinterpret_cast<uintptr_t>(claims);
}

}  // namespace

block_claims::block_claims(hash_list<file_block_buffer>* buffers, source_roster* roster,
                           int64_t file_size)
    : buffer_table(buffers), sources(roster), size(file_size), sched(choice_seed(this)) {}

void block_claims::reset(int32_t blocks) {
  n_blocks = blocks;
  first_copy.assign(static_cast<size_t>(blocks), nullptr);
  second_copy.assign(static_cast<size_t>(blocks), nullptr);
  requested.assign(static_cast<size_t>((blocks + 7) / 8), 0);
}

void block_claims::clear() {
  n_blocks = 0;
  first_copy.clear();
  second_copy.clear();
  requested.clear();
}

void block_claims::request_done(const uint8_t* done, int32_t bitmap_len) {
  requested.assign(done, done + bitmap_len);
}

void block_claims::set_requested(uint32_t index, bool on) {
  if (index >= static_cast<uint32_t>(n_blocks)) return;
  if (on) {
    bitmap_set(requested.data(), index);
  } else {
    bitmap_clear(requested.data(), index);
  }
}

// ---------------------------------------------------------------------------
// Block choice.

// The lowest block at or after `from` that no source holds and that is not
// stored, skipping those `source` must not take; -1 when none.
int32_t block_claims::next_unrequested(int32_t from, const peer* source) const {
  for (int32_t index = from; index < n_blocks;) {
    int32_t byte = index / 8;
    uint8_t taken = static_cast<uint8_t>(requested[static_cast<size_t>(byte)] |
                                         ((1u << (index % 8)) - 1));
    int bit = lowest_clear_bit[taken];
    if (bit < 0) {
      index = (byte + 1) * 8;
      continue;
    }
    index = byte * 8 + bit;
    if (index >= n_blocks) return -1;
    if (!sources->avoided_for(static_cast<uint32_t>(index), source)) return index;
    ++index;
  }
  return -1;
}

bool block_claims::has_unassigned() const {
  return pending.count() > 0 || next_unrequested(0, nullptr) >= 0;
}

// What block choice knows of a source, refreshed before each ask.
void block_claims::refresh(peer* p, int64_t now, bool receiving) {
  p->choice.kind = p->counts_as_http ? source_kind::http : source_kind::peer;
  p->choice.map = p->have_map();
  p->choice.rate = p->dspeed;
  if (p->counts_as_http) {
    // An HTTP source leaves when nothing suits it and starts again
    // unmeasured: its rate from before stands in until it has one.
    uint8_t origin = sources->origin_of(p->info);
    if (origin != 0) {
      if (http_rates.size() <= origin) http_rates.resize(origin + 1u, 0);
      if (p->dspeed > 0) {
        http_rates[origin] = p->dspeed;
      } else {
        p->choice.rate = http_rates[origin];
      }
    }
  }
  // Paused by the budget or the disk, a source is not starving.
  p->choice.starved = receiving && p->blocks_held > 0 && now - p->progress_at > reclaim_after_ms;
}

int block_claims::ask(peer* source, const uint8_t* map, int max, sched_pick* picks,
                      const choice_view& view) {
  int64_t now = now_ms();
  sched_state state;
  state.n_blocks = n_blocks;
  state.done = view.done;
  state.requested = requested.data();
  for (list_node* at = sources->active().head_node(); at != nullptr; at = at->next) {
    peer* p = static_cast<peer_info*>(at->item)->source;
    refresh(p, now, view.receiving);
    state.sources.push_back(&p->choice);
  }
  sched_source anonymous;
  const sched_source* asker = &anonymous;
  if (source != nullptr) {
    refresh(source, now, view.receiving);
    if (map != nullptr) source->choice.map = map;
    asker = &source->choice;
  }
  holds.assign(static_cast<size_t>(n_blocks), sched_hold{});
  for (size_t index = 0; index < holds.size(); ++index) {
    if (file_block* held = first_copy[index]) {
      holds[index].first = held->holder != nullptr ? &held->holder->choice : nullptr;
      holds[index].pending = held->holder == nullptr;
    }
    if (file_block* copy = second_copy[index]) {
      holds[index].second = copy->holder != nullptr ? &copy->holder->choice : nullptr;
    }
  }
  state.holds = holds.data();
  state.stream_blocks = view.stream_blocks;
  state.download_rate = view.download_rate;
  state.upload_rate = view.upload_rate;
  state.agents_known = sources->agents_known();
  if (sources->any_avoided()) {
    state.refused = [this, source](uint32_t index) { return sources->avoided_for(index, source); };
  }
  return sched.choose(state, *asker, max, picks);
}

void block_claims::make_way(const std::vector<uint32_t>& stream_from, const uint8_t* done) {
  // Block choice may still send the source elsewhere (a faster source can
  // give the block): a range is closed at most once per period.
  int64_t now = now_ms();
  if (now - made_way_at < make_way_gap_ms) return;
  file_block* held = held_in_the_way(stream_from, done);
  if (held == nullptr) return;
  LOG_DEBUG << "make way for a stream:" << held->index << end;
  made_way_at = now;
  peer* busy = held->holder;
  held->release_hold();
  busy->cancel_block(held);  // gives back the rest of its batch
  give_back(held);
}

// The first block held by the HTTP source that should make way, or null.
// Sessions fetch one block at a time and come to the window with their
// next ask anyway.
file_block* block_claims::held_in_the_way(const std::vector<uint32_t>& stream_from,
                                          const uint8_t* done) {
  std::vector<uint32_t> soon, wanted;
  for (uint32_t from : stream_from) {
    for (uint32_t index = from; index < from + static_cast<uint32_t>(window_min_blocks) &&
                                index < static_cast<uint32_t>(n_blocks);
         ++index) {
      soon.push_back(index);
      if (bitmap_test(done, index)) continue;
      file_block* held = first_copy[index];
      if (held == nullptr || held->holder == nullptr) wanted.push_back(index);
    }
  }
  if (wanted.empty()) return nullptr;
  peer* busy = nullptr;
  for (list_node* at = sources->active().head_node(); at != nullptr && busy == nullptr;
       at = at->next) {
    peer* source = static_cast<peer_info*>(at->item)->source;
    if (!source->counts_as_http || source->blocks_held == 0) continue;
    for (uint32_t index : wanted) {
      if (!sources->avoided_for(index, source)) busy = source;
    }
  }
  if (busy == nullptr) return nullptr;
  file_block* chosen = nullptr;
  for (size_t index = 0; index < first_copy.size(); ++index) {
    file_block* block = first_copy[index];
    if (block != nullptr && block->holder == busy) {
      for (uint32_t s : soon) {
        if (s == index) return nullptr;  // it fetches what a stream needs
      }
      if (chosen == nullptr) chosen = block;
    }
    block = second_copy[index];
    if (block != nullptr && block->holder == busy) return nullptr;  // relieving a slow holder
  }
  return chosen;
}

file_block* block_claims::first(uint32_t index) const {
  return index < first_copy.size() ? first_copy[index] : nullptr;
}

file_block* block_claims::second(uint32_t index) const {
  return index < second_copy.size() ? second_copy[index] : nullptr;
}

file_block* block_claims::find_pending(uint32_t index) {
  return block_table.find(index, [index](file_block* b) { return b->index == index; });
}

file_block* block_claims::take(uint32_t index, peer* source) {
  file_block* block = find_pending(index);
  if (block != nullptr) {
    block_table.remove(index, &block->table_node);
    pending.remove(&block->pending_node);
    block->take_over(source);
    return block;
  }
  block = new file_block;
  block->init_fetch(index, size);
  buffer_table->insert(index, &block->buffer->node);
  if (index < first_copy.size()) first_copy[index] = block;
  block->hold(source);
  return block;
}

file_block* block_claims::claim(uint32_t index, peer* source) {
  file_block* held = first(index);
  if (held == nullptr) set_requested(index, true);
  if (held == nullptr || held->holder == nullptr) return take(index, source);
  file_block* copy = new file_block;
  copy->init_fetch(index, size);
  copy->become_second();
  copy->hold(source);
  second_copy[index] = copy;
  LOG_DEBUG << "second copy:" << index << end;
  return copy;
}

void block_claims::give_back(file_block* block) {
  peer* holder = block->holder;
  if (holder != nullptr && (holder->blamed || holder->reclaimed)) {
    sources->set_avoid(block->index, sources->origin_of(holder->info));
    if (holder->blamed) block->start_over();  // its bytes are not trusted
  }
  block->release_hold();
  if (block->second_copy) {
    // Its chunks are not kept: the first copy goes on.
    drop_second_copy(block);
    return;
  }
  block_table.insert(block->index, &block->table_node);
  list_node* pos = pending.head_node();
  while (pos != nullptr && static_cast<file_block*>(pos->item)->index < block->index) pos = pos->next;
  pending.insert_before(pos, &block->pending_node);
}

void block_claims::drop_second_copy(file_block* copy) {
  if (copy->index < second_copy.size() && second_copy[copy->index] == copy) {
    second_copy[copy->index] = nullptr;
  }
  delete copy->buffer;
  delete copy;
}

// The other copy of a block that just verified: its holder stops fetching
// it. Pending, it leaves the pending list.
void block_claims::cancel(file_block* block) {
  if (block->holder != nullptr) {
    peer* holder = block->holder;
    block->release_hold();
    holder->cancel_block(block);
  } else if (!block->second_copy) {
    block_table.remove(block->index, &block->table_node);
    pending.remove(&block->pending_node);
  }
}

void block_claims::keep(file_block* winner) {
  uint32_t index = winner->index;
  if (index >= first_copy.size()) return;
  file_block* held = first_copy[index];
  file_block* copy = second_copy[index];
  first_copy[index] = nullptr;
  second_copy[index] = nullptr;
  if (winner->second_copy) {
    if (held != nullptr) {
      cancel(held);
      // A block being fetched has no readers: its buffer has no waiters.
      buffer_table->remove(index, &held->buffer->node);
      delete held->buffer;
      delete held;
    }
    buffer_table->insert(index, &winner->buffer->node);
    winner->become_first();
    LOG_DEBUG << "second copy won:" << index << end;
  } else if (copy != nullptr) {
    cancel(copy);
    delete copy->buffer;
    delete copy;
  }
}

void block_claims::drop_pending() {
  while (file_block* block = pending.pop_head()) {
    block_table.remove(block->index, &block->table_node);
    set_requested(block->index, false);
    if (block->index < first_copy.size()) first_copy[block->index] = nullptr;
    file_block_buffer* buffer = block->buffer;
    delete block;
    buffer->abandon_download();
    if (buffer->waiters.count() == 0) {
      buffer_table->remove(buffer->index, &buffer->node);
      delete buffer;
    }
  }
}

void block_claims::delete_pending() {
  while (file_block* block = pending.pop_head()) {
    block_table.remove(block->index, &block->table_node);
    if (block->index < first_copy.size()) first_copy[block->index] = nullptr;
    delete block;
  }
}
