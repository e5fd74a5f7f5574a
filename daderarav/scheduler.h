// Block choice: which blocks a source of a task should fetch next. The task
// asks once per request of a source ("which blocks for this source?") and
// passes what it knows: the blocks stored, the blocks claimed and by whom,
// every running source with its measured rate and (for a peer session) the
// remote's map of blocks, and where the open streams read. The scheduler
// answers with block numbers; it owns no block, buffer or source and does no
// I/O. Its only state is the random generator that breaks ties, seeded once
// per agent, so that agents starting together choose differently.
//
// The rules, in the order they apply to one ask:
//
//  1. Playback window. The blocks just ahead of each open stream's read
//     position — a few seconds of playing at the file's observed download
//     rate (window_seconds, at least window_min_blocks, at most
//     window_max_blocks) — or, with no stream open, the first
//     idle_window_blocks missing blocks after the lowest missing one. They
//     are taken nearest the read position first (lowest first), each by the
//     fastest source that can give it: a source leaves a window block to a
//     running source that can give it, is not starved and is clearly faster
//     (faster_ratio times its rate). With no stream open the window is the
//     sessions' alone: an HTTP source goes on to rule 2, since agents that
//     start together would otherwise all take the same lowest blocks from
//     the one source whose bytes are scarce. A window block that a source
//     holds while starved, or while clearly slower than the asker, is asked
//     of the asker as well (a second copy), so that a stream's next block
//     never waits on a starved connection while a peer holds it.
//  2. Blocks started and given back (pending), lowest first, so that chunks
//     already received are not fetched again.
//  3. Blocks nobody has claimed:
//     - a peer session takes the rarest block it can get: the one the fewest
//       connected sessions' maps hold, ties at random;
//     - an HTTP source takes an aligned run of up to four blocks (a group
//       starts at a multiple of four) that the fewest connected sessions
//       hold per block, the longer run first among equals, ties at random
//       - but with no other agent known at all, when nothing makes one group
//       rarer than another, the lowest full run: the file fills from its
//       start, and the whole-file hash follows the blocks while they are
//       still in memory. Agents that know of each other keep the random
//       tie-break before their sessions' maps arrive, so that a crowd's first
//       ranges are not all the same. A run is consecutive unclaimed blocks of one group, so one range
//       request fetches it. A block that a connected session holds (one
//       that is not starved) is left to the sessions unless the source is
//       clearly faster than all sessions together (an unmeasured source is
//       not, and neither is it while a holder of the block is unmeasured):
//       a source shared by a crowd should send what the crowd lacks, not
//       what it can pass around, and it looks fast to each agent that the
//       others leave it to.
//       While the agent uploads, at least half as fast as the asking source
//       brings it data (an unmeasured source counts as slow), and holds
//       http_backlog_blocks or more stored blocks that no connected session
//       holds, its HTTP source takes no new block here: what it fetched has to leave through this agent's
//       one upload first, and the source's bytes go to the other agents
//       meanwhile, so that the crowd's unique blocks are spread over every
//       upload instead of piling up behind one.
//       Once fewer whole groups that no connected session holds are left
//       than twice the agents in sight (the asker and its sessions with a
//       map), and some block it may take is held by no session, it takes
//       one block at a time, one that no session holds, at random: the
//       other agents fetch from the same source runs nobody can see until
//       they verify, and single blocks collide far less often than the last
//       few groups would.
//       With nothing left for it the source leaves and the task starts it
//       again shortly, as for any idle source.
//  4. Second copies. A block held by a source that is starved or clearly
//     slower than the asker (by faster_ratio, both measured: a source in
//     its first second is not known to be slow, and one that stays without
//     data turns starved) may also be asked of the asker; the slowest
//     holder is relieved first. Once nothing is left unclaimed (the end
//     game) a holder merely slower than the asker qualifies too. A block
//     never has more than two holders. The first copy that verifies wins and
//     the task cancels the other request (an HTTP range is closed, a peer's
//     request given up). An HTTP source copies only blocks rule 3 would let
//     it take: a block a session holds stays with the sessions.
//
// A second copy is a separate request into a separate buffer, never mixed
// with the chunks of the first. A session still asks for one block at a
// time; an HTTP source gets at most `max` blocks, one when it is a second
// copy. "Starved" is the task's judgement: blocks held without data for
// reclaim_after_ms while the task may receive.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

enum class source_kind : uint8_t { http, peer };

// One running source as block choice sees it. The task keeps one in every
// source and refreshes it before each ask.
struct sched_source {
  source_kind kind = source_kind::http;
  // A peer session: the remote's map of blocks, bitmap_len bytes; null until
  // the remote sent it. Unused for an HTTP source, which holds every block.
  const uint8_t* map = nullptr;
  int32_t rate = 0;      // bytes per second over the last measured second
  bool starved = false;  // holds blocks that brought no data lately

  bool can_give(uint32_t index) const;
};

// Who holds a block now. `first` fetches the block's first copy, null while
// that copy waits to be taken again (`pending`) or nobody claimed the block;
// `second` fetches the extra copy of rule 4.
struct sched_hold {
  const sched_source* first = nullptr;
  const sched_source* second = nullptr;
  bool pending = false;
};

// What the task knows when it asks. The pointers are the task's and are read
// only during the call.
struct sched_state {
  int32_t n_blocks = 0;
  const uint8_t* done = nullptr;       // bit set: stored and verified
  const uint8_t* requested = nullptr;  // bit set: claimed (held or pending)
  const sched_hold* holds = nullptr;   // n_blocks entries
  // Every running source, the asker among them.
  std::vector<const sched_source*> sources;
  // The block at each open stream's read position (streams at the end of
  // the file are left out).
  std::vector<uint32_t> stream_blocks;
  int32_t download_rate = 0;  // the file's, bytes per second
  int32_t upload_rate = 0;    // the file's, bytes per second
  // Other agents the task knows of, listed by the tracker or connected in,
  // whether or not a session with them runs yet.
  int32_t agents_known = 0;
  // Blocks the asker must not take (it spoiled or sat on them); may be empty.
  std::function<bool(uint32_t)> refused;
};

struct sched_pick {
  uint32_t index = 0;
  bool second_copy = false;  // another source holds the block as well
};

const int32_t window_seconds = 4;
const int32_t window_min_blocks = 2;
const int32_t window_max_blocks = 16;
const int32_t idle_window_blocks = 2;
const int32_t faster_ratio = 2;
const int32_t http_run_blocks = 4;
const int32_t http_backlog_blocks = 8;

class block_scheduler {
 public:
  explicit block_scheduler(uint64_t seed) : rng(seed) {}

  // Blocks for `asker` (one of s.sources) into out[0..max); the count.
  // Several only for an HTTP source and only as one run of consecutive
  // blocks inside one aligned group; 0 when nothing suits it now.
  int choose(const sched_state& s, const sched_source& asker, int max, sched_pick* out);

  // Blocks in a stream's window at this download rate.
  static int32_t window_blocks(int32_t rate);

  // Rule 3's single blocks near the end of the unheld groups; off only for
  // tables that show the runs alone.
  bool crowd_singles = true;

 private:
  struct scan;
  bool from_window(scan& c, int max, sched_pick* out, int* n);
  bool from_pending(scan& c, int max, sched_pick* out, int* n);
  bool rarest_for_peer(scan& c, sched_pick* out, int* n);
  bool fewest_run_for_http(scan& c, int max, sched_pick* out, int* n);
  bool backlogged(scan& c);
  int32_t open_groups(scan& c);
  bool fewest_block_for_http(scan& c, sched_pick* out, int* n);
  template <typename Eligible>
  bool fewest_held(scan& c, Eligible eligible, sched_pick* out, int* n);
  bool second_copy(scan& c, sched_pick* out, int* n);
  int run_from(scan& c, uint32_t index, int max, bool pending, sched_pick* out);

  std::mt19937_64 rng;
  std::vector<uint16_t> counts;  // per block: connected sessions holding it
};
