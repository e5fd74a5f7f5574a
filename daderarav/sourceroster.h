// The sources a download task knows: one peer_info per address and port a
// tracker listed or that asked to connect, on the free list (no live
// source) or the active list (a live http_peer or vrm_peer). The roster
// decides which entries are started and in what order, which are retried
// after a failure and which are forgotten, and keeps the task's judgement of
// its suppliers: who delivered blocks (numbered origins), which block must
// not go back to a supplier that spoiled it, and who is distrusted.
//
// Ownership: the roster owns every peer_info and every live source; it
// deletes a source only in remove(). It does not own blocks: what a source
// holds goes back to the task through the source's own stop(). The task
// owns the roster as a member.
//
// Re-entry: remove() deletes the source and may delete its entry; callers
// must not touch either after. Iterations over the active list tolerate the
// removal of the entry they just visited, so a source may remove itself from
// on_tick or on_resume. No roster call deletes the task: what could end it
// (going idle) is asked of the owner, which does it a loop turn later.
//
// Loop thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/linklist.h"
#include "protocol/vrmpacket.h"
#include "daderarav/sourcehost.h"

class session;

const int max_http_sources = 3;
const int max_peer_fails = 10;
const int64_t peer_retry_step_ms = 500;
// Known sources per task, HTTP sources and peers together. A tracker may list
// any number; past this an idle entry that failed makes room, never a running
// source, one whose blocks verified or one not tried yet; with none such the
// newly listed source is dropped.
const int32_t max_known_peers = 200;
// Peer sessions with one remote address: agents behind one NAT each have
// their own, and a flood of requests from many ports stays bounded.
const int32_t max_sessions_per_address = 8;
// A source holding blocks that brought no data for this long gives them back
// when nothing else is left to fetch and another source could take them.
const int64_t reclaim_after_ms = 1000;
// A source that left because nothing was left to hand out is started again
// after this long; it is not counted as failing.
const int64_t idle_retry_ms = 200;
// "bad block checksum" lines: this many per window, then a count.
const int32_t bad_block_warn_burst = 5;
const int64_t bad_block_warn_window_ms = 10000;

// Bytes per second of `bytes` counted over elapsed_ms (> 0).
uint32_t speed_of(uint32_t bytes, int64_t elapsed_ms);

// What the roster asks of its task.
class roster_owner {
 public:
  virtual ~roster_owner() = default;
  // The task fetches data; finished: the whole file is stored and verified.
  virtual bool roster_downloading() const = 0;
  virtual bool roster_finished() const = 0;
  // Some block is left that no source holds: a started source finds work.
  virtual bool roster_has_work() const = 0;
  // A new, unstarted source for the entry: an HTTP source for
  // PEER_HTTP_SOURCE, a peer session otherwise. http tells which was asked.
  virtual peer* roster_new_source(peer_info* info, bool http) = 0;
  // An entry was forgotten while the task does not download: the task may
  // go idle, a loop turn later.
  virtual void roster_entry_forgotten() = 0;
  // ip:port is this agent's own peer socket as a tracker would list it.
  virtual bool roster_is_own_agent(uint32_t ip, uint16_t port) const = 0;
};

class source_roster {
 public:
  // What became of a listed source.
  enum listing { listed_known, listed_new, listed_replacing, listed_dropped };

  explicit source_roster(roster_owner* owner);
  source_roster(const source_roster&) = delete;
  source_roster& operator=(const source_roster&) = delete;
  ~source_roster();  // forgets the free entries; the task removed every source before

  // ---- Entries.
  // The peer records of a tracker reply, read up to its end: each source
  // listed gets an entry (see list), except this agent itself.
  void take_listing(vrm_packet* reply, const char* id_text);
  // A tracker listed the source: a new entry goes to the free list's tail
  // (in the tracker's order), a known one gets the record's type and port.
  listing list(const peer_record& record);
  peer_info* find(uint32_t ip, uint16_t port);
  // An entry for a remote that asks to connect, off the free list and not
  // yet active; null when a source for ip:port runs already, it is this
  // agent, the address has its fill of sessions or the table has no room.
  peer_info* accept(uint32_t ip, uint16_t port, uint8_t type);
  // The entry joins the active list with its source (owned from now).
  void activate(peer_info* info, peer* source);
  // Starts free entries whose delay ran out, best first (see start_pass).
  // The caller has checked that the task wants sources.
  void connect();
  // Stops and deletes the source. Its entry is retried later or, after too
  // many failures or when the task no longer downloads, forgotten. May ask
  // the owner to go idle.
  void remove(peer* source);
  void remove_all();
  void delete_free_entries();

  // ---- Sessions.
  // The session a connection request from ip:port that came under an
  // unknown id belongs to, or null for a new session.
  session* live_session_for(uint32_t ip, uint16_t port);
  int32_t sessions_at(uint32_t ip) const;

  // ---- The live sources, for the task's tick.
  // Measures each source's speeds over `elapsed` ms and restarts its counts.
  void update_speeds(int64_t elapsed);
  // on_tick on each source.
  void tick(int64_t now);
  // No source may receive now (the budget or the disk): none is stalling.
  void hold_stall_clocks(int64_t now);
  void resume_all();
  // The task stops downloading: each source leaves unless it serves.
  void stop_sources();
  // Sources that spoiled a block leave now; in the end game, so does one
  // that sits on blocks without data while another source could fetch them.
  void drop_blamed_and_stalled(bool end_game, int64_t now);

  // ---- Trust and blame.
  // A source this agent may start: neither distrusted nor itself.
  static bool startable(const peer_info* info);
  // Sources besides `source` that could take a block now or soon.
  int32_t other_sources(const peer* source) const;
  // A source other than the supplier `origin` that could fetch its blocks.
  bool has_source_besides(uint8_t origin) const;
  // The entry's number among the suppliers of this task (1..255), given on
  // first use; 0 when untracked.
  uint8_t origin_of(peer_info* info);
  std::string origin_text(uint8_t origin) const;
  // Suppliers with their block counts (per block: its supplier, 0 unknown).
  std::string supplier_list(const std::vector<uint8_t>& block_origin) const;
  // Stops the supplier's source and never starts it again for this task;
  // trust_again lifts that.
  void distrust(uint8_t origin);
  void trust_again(uint8_t origin);

  // A block from `source` (null: unknown) failed its digest; `mixed`: it
  // held chunks of others too. Logged in bursts. A source alone to blame
  // is blamed: it should leave (drop_blamed_and_stalled, a turn later) and
  // does not get the block again while another source can. True when a
  // source was blamed.
  bool bad_block(peer* source, uint32_t index, bool mixed);
  // Per block (n_blocks entries, see reset_blocks): the supplier that must
  // not get it again while another source can.
  void reset_blocks(int32_t n_blocks);
  bool avoided_for(uint32_t index, const peer* source) const;
  void set_avoid(uint32_t index, uint8_t origin);
  void clear_avoid(uint32_t index);
  bool any_avoided() const { return avoided > 0; }

  // ---- Read access for reports and block choice.
  const linklist<peer_info>& active() const { return active_peers; }
  const linklist<peer_info>& free_entries() const { return free_peers; }
  int32_t http_sources() const { return srcpeer; }
  // Entries of other agents, running or not (HTTP sources are not agents).
  int32_t agents_known() const;

 private:
  static const int start_passes = 3;
  static int start_pass(const peer_info* info);
  bool make_room();
  void forget(peer_info* info);

  void warn_bad_block();

  roster_owner* owner;
  hash_list<peer_info> peer_table{1024};
  linklist<peer_info> free_peers;
  linklist<peer_info> active_peers;
  int32_t srcpeer = 0;  // HTTP sources running

  struct origin_addr {
    uint32_t ip;
    uint16_t port;
  };
  std::vector<origin_addr> origins;  // [0] unused
  std::vector<uint8_t> avoid_origin;
  int32_t avoided = 0;

  int64_t warn_window_start = 0;
  int32_t warns_in_window = 0;
  int32_t warns_suppressed = 0;
};
