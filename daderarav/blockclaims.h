// Which blocks of a task are being fetched, and by whom. Per block index:
// whether it is requested (done, or handed to a source), its first copy
// (held by a source, or pending: given back unfinished and waiting, in index
// order, for the next taker with the chunks it has) and a second copy that
// a faster source fetches meanwhile from a slow holder. The first of the
// two copies to verify is kept; the other is cancelled. The claims put this
// before block_scheduler (scheduler.h), which chooses, and hand out what it
// chose.
//
// Ownership: the claims own every file_block they hand out while no source
// holds it; a held block belongs to its source until given back (see
// sourcehost.h). A first copy's buffer lives in the task's buffer table,
// which the claims insert into and remove from; a second copy's buffer is
// the copy's own until it wins. The task owns the claims as a member.
//
// Re-entry: keep() asks the loser's holder to cancel_block, which must not
// call back into the task except to give back other blocks. Nothing here
// deletes a source or the task. Loop thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "common/linklist.h"
#include "daderarav/fileblock.h"
#include "daderarav/scheduler.h"

class source_roster;

// An HTTP source busy elsewhere closes its range for a stream's next block
// at most this often.
const int64_t make_way_gap_ms = 1000;

// What block choice sees of the task beside the claims and the sources.
struct choice_view {
  const uint8_t* done = nullptr;  // the done bitmap
  bool receiving = false;         // sources may receive now
  std::vector<uint32_t> stream_blocks;  // the block each reading stream needs next
  int32_t download_rate = 0;
  int32_t upload_rate = 0;
};

class block_claims {
 public:
  // buffers: the task's buffer table; roster: its sources (both outlive
  // the claims).
  block_claims(hash_list<file_block_buffer>* buffers, source_roster* roster, int64_t file_size);
  block_claims(const block_claims&) = delete;
  block_claims& operator=(const block_claims&) = delete;

  // A file of n_blocks blocks, none claimed; clear() forgets the sizes.
  void reset(int32_t n_blocks);
  void clear();
  // Requested becomes the done bitmap (bitmap_len bytes, with its preset
  // tail bits): the files opened or were made anew.
  void request_done(const uint8_t* done, int32_t bitmap_len);
  void set_requested(uint32_t index, bool on);

  // ---- Block choice.
  // Some block is pending, or not requested and not refused to everyone.
  bool has_unassigned() const;
  // Up to max blocks for `source` (null: anyone) whose map is `map` (null:
  // its own, or every block), into picks; the count is returned.
  int ask(peer* source, const uint8_t* map, int max, sched_pick* picks, const choice_view& view);
  // A player that jumped ahead needs blocks nobody fetches, while an HTTP
  // source may be busy for seconds with a range elsewhere. When a block a
  // stream needs within window_min_blocks of `stream_from` is unclaimed, one
  // HTTP source that could fetch it and holds nothing a stream needs soon
  // gives back its blocks (cancel_block) and asks block choice again, which
  // puts the playback window first. At most once per make_way_gap_ms.
  void make_way(const std::vector<uint32_t>& stream_from, const uint8_t* done);

  // The block `source` fetches next at `index` (a pick of ask): the first
  // copy (new, or pending; the block is requested from now), or a second
  // copy beside one that another source holds.
  file_block* claim(uint32_t index, peer* source);
  // An unfinished block given back by its holder (or by the task for it): a
  // second copy is dropped (the first one goes on), a first copy waits in
  // the pending list. A holder that spoiled it or sat on it does not get it
  // again while another source can, and a spoiled block starts afresh.
  void give_back(file_block* block);
  // A second copy nobody fetches any more; its holder has let go of it.
  void drop_second_copy(file_block* copy);
  // `winner` verified: it becomes the block's only copy and its buffer the
  // one in the buffer table; the other copy, if any, is cancelled and freed.
  void keep(file_block* winner);
  // Drops every pending block (the task stops fetching): none is requested
  // any more; their buffers are freed unless a reader waits on one.
  void drop_pending();
  // Deletes every pending block; the task frees the buffers itself.
  void delete_pending();

 private:
  file_block* first(uint32_t index) const;
  file_block* second(uint32_t index) const;
  // The first copy of the block for `source`: the pending one with its
  // chunks, or a new one.
  file_block* take(uint32_t index, peer* source);
  file_block* find_pending(uint32_t index);
  file_block* held_in_the_way(const std::vector<uint32_t>& stream_from, const uint8_t* done);
  void cancel(file_block* block);
  int32_t next_unrequested(int32_t from, const peer* source) const;
  void refresh(peer* p, int64_t now, bool receiving);

  hash_list<file_block_buffer>* buffer_table;
  source_roster* sources;
  int64_t size;
  int32_t n_blocks = 0;
  std::vector<uint8_t> requested;  // bit set: done, or handed to a source
  hash_list<file_block> block_table{1024};  // the pending blocks, by index
  linklist<file_block> pending;             // the same, sorted by index
  std::vector<file_block*> first_copy;
  std::vector<file_block*> second_copy;
  block_scheduler sched;
  std::vector<sched_hold> holds;    // filled for each ask
  std::vector<int32_t> http_rates;  // per supplier: an HTTP source's last measured rate
  int64_t made_way_at = 0;          // the last range closed for a stream
};
