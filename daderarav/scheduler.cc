#include "daderarav/scheduler.h"

#include <algorithm>

#include "protocol/blockformat.h"

namespace {

bool bit(const uint8_t* bitmap, uint32_t i) {
  return bitmap != nullptr && (bitmap[i / 8] >> (i % 8) & 1) != 0;
}

}  // namespace

bool sched_source::can_give(uint32_t index) const {
  return kind == source_kind::http || bit(map, index);
}

// One ask: the state, the asker and what is derived from them once.
struct block_scheduler::scan {
  const sched_state& s;
  const sched_source& asker;
  std::vector<uint16_t>& counts;
  bool counted = false;
  bool end_game = false;

  bool done(uint32_t i) const { return bit(s.done, i); }
  bool unclaimed(uint32_t i) const { return !done(i) && !bit(s.requested, i); }
  // Started by a source that gave it back, and nobody fetches it now.
  bool pending_free(uint32_t i) const {
    const sched_hold& h = s.holds[i];
    return !done(i) && bit(s.requested, i) && h.pending && h.first == nullptr && h.second == nullptr;
  }
  bool holds_it(uint32_t i) const {
    return s.holds[i].first == &asker || s.holds[i].second == &asker;
  }
  bool usable(uint32_t i) const {
    return asker.can_give(i) && !holds_it(i) && !(s.refused && s.refused(i));
  }
  // The one source fetching block i, or null when none or two do.
  const sched_source* sole_holder(uint32_t i) const {
    const sched_hold& h = s.holds[i];
    if (h.first != nullptr && h.second != nullptr) return nullptr;
    return h.first != nullptr ? h.first : h.second;
  }
  bool clearly_slower(const sched_source* holder, bool merely) const {
    if (holder->starved) return true;
    // Unmeasured (its first second): not known to be slow; one that stays
    // without data turns starved.
    if (asker.rate <= 0 || holder->rate <= 0) return false;
    if (merely) return holder->rate < asker.rate;
    return static_cast<int64_t>(holder->rate) * faster_ratio < asker.rate;
  }
  // Rule 4's test for block i.
  bool may_copy(uint32_t i, bool merely) const {
    if (done(i) || !usable(i)) return false;
    if (asker.kind == source_kind::http && left_to_sessions(i)) return false;
    const sched_source* holder = sole_holder(i);
    return holder != nullptr && clearly_slower(holder, merely);
  }
  // Another running source that can give block i and is clearly faster.
  bool faster_elsewhere(uint32_t i) const {
    if (asker.rate <= 0) return false;
    for (const sched_source* o : s.sources) {
      if (o == &asker || o->starved || !o->can_give(i)) continue;
      if (static_cast<int64_t>(o->rate) >= static_cast<int64_t>(asker.rate) * faster_ratio) return true;
    }
    return false;
  }
  // An HTTP source leaves block i to the connected sessions when one that
  // is not starved holds it, unless the source is clearly faster than all
  // sessions together. Their sum, not the holders' rates, is what counts:
  // a session fetches one block at a time, and a source shared by a crowd
  // looks fast to each agent that the others leave it to.
  // A holder not measured yet (a session that just connected) is not known
  // to be slow: a newcomer whose sessions have not fetched yet would take
  // from the source what its peers hold.
  bool left_to_sessions(uint32_t i) const {
    bool held = false, unmeasured = false;
    int64_t sessions_rate = 0;
    for (const sched_source* o : s.sources) {
      if (o->kind != source_kind::peer || o->starved) continue;
      sessions_rate += o->rate;
      if (!bit(o->map, i)) continue;
      held = true;
      unmeasured = unmeasured || o->rate <= 0;
    }
    return held && (asker.rate <= 0 || unmeasured || sessions_rate * faster_ratio >= asker.rate);
  }
  bool http_may_take(uint32_t i) const { return unclaimed(i) && usable(i) && !left_to_sessions(i); }
  // Connected sessions whose maps hold each block.
  void count() {
    if (counted) return;
    counted = true;
    counts.assign(static_cast<size_t>(s.n_blocks), 0);
    for (const sched_source* o : s.sources) {
      if (o->kind != source_kind::peer || o->map == nullptr) continue;
      for (int32_t i = 0; i < s.n_blocks; ++i) {
        if (bit(o->map, static_cast<uint32_t>(i))) ++counts[static_cast<size_t>(i)];
      }
    }
  }
};

int32_t block_scheduler::window_blocks(int32_t rate) {
  int64_t bytes = static_cast<int64_t>(rate) * window_seconds;
  int64_t blocks = (bytes + block_size - 1) / block_size;
  return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(blocks, window_min_blocks),
                                                window_max_blocks));
}

int block_scheduler::choose(const sched_state& s, const sched_source& asker, int max,
                            sched_pick* out) {
  if (max <= 0 || s.n_blocks <= 0 || s.holds == nullptr) return 0;
  if (asker.kind == source_kind::peer) {
    if (asker.map == nullptr) return 0;
    max = 1;
  }
  scan c{s, asker, counts};
  c.end_game = true;
  for (int32_t i = 0; i < s.n_blocks && c.end_game; ++i) {
    uint32_t u = static_cast<uint32_t>(i);
    if (c.unclaimed(u) || c.pending_free(u)) c.end_game = false;
  }
  int n = 0;
  if (from_window(c, max, out, &n)) return n;
  if (from_pending(c, max, out, &n)) return n;
  if (asker.kind == source_kind::peer ? rarest_for_peer(c, out, &n)
                                      : fewest_run_for_http(c, max, out, &n)) {
    return n;
  }
  second_copy(c, out, &n);
  return n;
}

// Block `index` and, for an HTTP source, the blocks after it of the same
// kind (unclaimed, or pending) inside its aligned group.
int block_scheduler::run_from(scan& c, uint32_t index, int max, bool pending, sched_pick* out) {
  int n = 0;
  out[n++] = sched_pick{index, false};
  if (c.asker.kind != source_kind::http) return n;
  for (uint32_t j = index + 1; n < max && j % http_run_blocks != 0 &&
                               j < static_cast<uint32_t>(c.s.n_blocks);
       ++j) {
    bool same = pending ? c.pending_free(j) : c.unclaimed(j);
    if (!same || !c.usable(j)) break;
    out[n++] = sched_pick{j, false};
  }
  return n;
}

bool block_scheduler::from_window(scan& c, int max, sched_pick* out, int* n) {
  const sched_state& s = c.s;
  std::vector<uint32_t> window;
  if (!s.stream_blocks.empty()) {
    int32_t w = window_blocks(s.download_rate);
    for (int32_t d = 0; d < w; ++d) {
      for (uint32_t at : s.stream_blocks) {
        if (at + static_cast<uint32_t>(d) < static_cast<uint32_t>(s.n_blocks)) window.push_back(at + d);
      }
    }
  } else if (c.asker.kind == source_kind::peer) {
    for (int32_t i = 0; i < s.n_blocks && static_cast<int32_t>(window.size()) < idle_window_blocks; ++i) {
      if (!c.done(static_cast<uint32_t>(i))) window.push_back(static_cast<uint32_t>(i));
    }
  }
  for (uint32_t i : window) {
    if (c.done(i) || !c.usable(i)) continue;
    bool pending = c.pending_free(i);
    if (pending || c.unclaimed(i)) {
      if (c.faster_elsewhere(i)) continue;
      *n = run_from(c, i, max, pending, out);
      return true;
    }
    if (c.may_copy(i, false)) {
      out[0] = sched_pick{i, true};
      *n = 1;
      return true;
    }
  }
  return false;
}

bool block_scheduler::from_pending(scan& c, int max, sched_pick* out, int* n) {
  for (int32_t i = 0; i < c.s.n_blocks; ++i) {
    uint32_t u = static_cast<uint32_t>(i);
    if (c.pending_free(u) && c.usable(u)) {
      *n = run_from(c, u, max, true, out);
      return true;
    }
  }
  return false;
}

bool block_scheduler::rarest_for_peer(scan& c, sched_pick* out, int* n) {
  // An idle session asks every tick: counting the maps only when it has a
  // candidate keeps that cheap for a remote with nothing wanted.
  bool any = false;
  for (int32_t i = 0; i < c.s.n_blocks && !any; ++i) {
    uint32_t u = static_cast<uint32_t>(i);
    any = c.unclaimed(u) && c.usable(u);
  }
  if (!any) return false;
  c.count();
  return fewest_held(c, [&c](uint32_t u) { return c.unclaimed(u) && c.usable(u); }, out, n);
}

// Stored blocks that no connected session holds, while the agent uploads:
// what it still has to pass on before it is the only one holding them.
bool block_scheduler::backlogged(scan& c) {
  if (c.s.upload_rate <= 0) return false;
  // Waiting pays only while this agent passes blocks on at a pace near
  // what the source gives it: a slow leecher taking our blocks must not
  // hold our own download from a fast source to its pace.
  if (static_cast<int64_t>(c.s.upload_rate) * faster_ratio < c.asker.rate) return false;
  bool any_map = false;
  for (const sched_source* o : c.s.sources) {
    any_map = any_map || (o->kind == source_kind::peer && o->map != nullptr);
  }
  if (!any_map) return false;
  int32_t unique = 0;
  for (int32_t i = 0; i < c.s.n_blocks && unique < http_backlog_blocks; ++i) {
    uint32_t u = static_cast<uint32_t>(i);
    if (c.done(u) && c.counts[u] == 0) ++unique;
  }
  return unique >= http_backlog_blocks;
}

// Aligned groups that no connected session holds any of and the asker may
// take whole.
int32_t block_scheduler::open_groups(scan& c) {
  const uint32_t total = static_cast<uint32_t>(c.s.n_blocks);
  int32_t open = 0;
  for (uint32_t group = 0; group + http_run_blocks <= total; group += http_run_blocks) {
    bool whole = true;
    for (uint32_t j = group; j < group + http_run_blocks && whole; ++j) {
      whole = c.http_may_take(j) && c.counts[j] == 0;
    }
    if (whole) ++open;
  }
  return open;
}

// One block the fewest connected sessions hold, ties at random.
bool block_scheduler::fewest_block_for_http(scan& c, sched_pick* out, int* n) {
  return fewest_held(c, [&c](uint32_t u) { return c.http_may_take(u); }, out, n);
}

// Among the blocks `eligible` admits, one that the fewest connected sessions
// hold, ties at random (each tie kept with equal chance as it is met).
template <typename Eligible>
bool block_scheduler::fewest_held(scan& c, Eligible eligible, sched_pick* out, int* n) {
  int64_t best = -1;
  uint32_t ties = 0;
  for (int32_t i = 0; i < c.s.n_blocks; ++i) {
    uint32_t u = static_cast<uint32_t>(i);
    if (!eligible(u)) continue;
    int64_t k = c.counts[u];
    if (best >= 0 && k > best) continue;
    if (best < 0 || k < best) {
      best = k;
      ties = 0;
    }
    if (std::uniform_int_distribution<uint32_t>(0, ties++)(rng) == 0) out[0] = sched_pick{u, false};
  }
  if (best < 0) return false;
  *n = 1;
  return true;
}

bool block_scheduler::fewest_run_for_http(scan& c, int max, sched_pick* out, int* n) {
  c.count();
  if (backlogged(c)) return false;
  int32_t crowd = 1;
  for (const sched_source* o : c.s.sources) {
    if (o->kind == source_kind::peer && o->map != nullptr) ++crowd;
  }
  if (crowd_singles && crowd > 1 && open_groups(c) < crowd * 2) {
    bool unheld = false;
    for (int32_t i = 0; i < c.s.n_blocks && !unheld; ++i) {
      uint32_t u = static_cast<uint32_t>(i);
      unheld = c.http_may_take(u) && c.counts[u] == 0;
    }
    if (unheld) return fewest_block_for_http(c, out, n);
  }
  const uint32_t total = static_cast<uint32_t>(c.s.n_blocks);
  int64_t best_sum = -1;
  int best_len = 0;
  uint32_t best_start = 0, ties = 0;
  for (uint32_t group = 0; group < total; group += http_run_blocks) {
    uint32_t end = std::min(group + http_run_blocks, total);
    uint32_t start = group;
    while (start < end && !c.http_may_take(start)) ++start;
    if (start == end) continue;
    int len = 0;
    int64_t sum = 0;
    for (uint32_t j = start; j < end && len < max && c.http_may_take(j); ++j) {
      sum += c.counts[j];
      ++len;
    }
    // Fewest holders per block first (sum / len, compared crosswise), then
    // the longer run, then chance.
    if (best_sum >= 0) {
      int64_t lhs = sum * best_len, rhs = best_sum * len;
      if (lhs > rhs || (lhs == rhs && len < best_len)) continue;
      if (lhs < rhs || len > best_len) ties = 0;
    }
    if (std::uniform_int_distribution<uint32_t>(0, ties++)(rng) == 0) {
      best_sum = sum;
      best_len = len;
      best_start = start;
    }
    // Alone, every full run ties: the lowest is taken.
    if (crowd == 1 && c.s.agents_known == 0 && best_len == std::min(max, http_run_blocks)) break;
  }
  if (best_sum < 0) return false;
  for (int k = 0; k < best_len; ++k) out[k] = sched_pick{best_start + static_cast<uint32_t>(k), false};
  *n = best_len;
  return true;
}

bool block_scheduler::second_copy(scan& c, sched_pick* out, int* n) {
  const sched_source* slowest = nullptr;
  uint32_t chosen = 0;
  for (int32_t i = 0; i < c.s.n_blocks; ++i) {
    uint32_t u = static_cast<uint32_t>(i);
    if (!c.may_copy(u, c.end_game)) continue;
    const sched_source* holder = c.sole_holder(u);
    bool better = slowest == nullptr || (holder->starved && !slowest->starved) ||
                  (holder->starved == slowest->starved && holder->rate < slowest->rate);
    if (!better) continue;
    slowest = holder;
    chosen = u;
  }
  if (slowest == nullptr) return false;
  out[0] = sched_pick{chosen, true};
  *n = 1;
  return true;
}
