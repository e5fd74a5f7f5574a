// Block choice as tables: a task's state written as strings of '1' and '0'
// (one character per block), the sources that run, and the blocks the
// scheduler must answer.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "daderarav/scheduler.h"

namespace {

const int32_t blocks = 16;

std::vector<uint8_t> bits(const std::string& text) {
  std::vector<uint8_t> map((blocks + 7) / 8, 0);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '1') map[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  return map;
}

// A task as the scheduler sees it: the asker, other sessions and HTTP
// sources with their maps and rates, and who holds which block.
struct world {
  std::vector<uint8_t> done = bits("");
  std::vector<uint8_t> requested = bits("");
  std::vector<sched_hold> holds = std::vector<sched_hold>(blocks);
  std::vector<std::vector<uint8_t>> maps;
  std::vector<sched_source> sources = std::vector<sched_source>(8);
  int used = 0;
  std::vector<uint32_t> streams;
  int32_t rate = 0;
  int32_t upload = 0;
  // The small tables here have few groups: the single blocks near the end
  // of the unheld groups would hide the runs they show.
  bool singles = false;

  world& set_done(const std::string& t) { done = bits(t); return *this; }
  // A session holding `map`, or an HTTP source with an empty map; returns
  // its number.
  int add(source_kind kind, const std::string& map, int32_t source_rate = 0, bool starved = false) {
    maps.push_back(bits(map));
    sched_source& s = sources[static_cast<size_t>(used)];
    s.kind = kind;
    s.rate = source_rate;
    s.starved = starved;
    return used++;
  }
  // Source `who` fetches block i (a first copy); -1: pending, nobody.
  world& hold(uint32_t i, int who) {
    requested[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    holds[i].first = who < 0 ? nullptr : &sources[static_cast<size_t>(who)];
    holds[i].pending = who < 0;
    return *this;
  }
  world& hold_second(uint32_t i, int who) {
    holds[i].second = &sources[static_cast<size_t>(who)];
    return *this;
  }
  sched_state state() {
    sched_state s;
    s.n_blocks = blocks;
    s.done = done.data();
    s.requested = requested.data();
    s.holds = holds.data();
    for (int i = 0; i < used; ++i) {
      sched_source& src = sources[static_cast<size_t>(i)];
      src.map = src.kind == source_kind::peer ? maps[static_cast<size_t>(i)].data() : nullptr;
      s.sources.push_back(&src);
    }
    s.stream_blocks = streams;
    s.download_rate = rate;
    s.upload_rate = upload;
    return s;
  }
  // The picks for source `who`, as text: "8 9 10" with '+' after a second copy.
  std::string ask(int who, int max = 4, uint64_t seed = 1) {
    block_scheduler sched(seed);
    sched.crowd_singles = singles;
    sched_state s = state();
    sched_pick picks[4];
    int n = sched.choose(s, sources[static_cast<size_t>(who)], max, picks);
    std::string text;
    for (int k = 0; k < n; ++k) {
      if (!text.empty()) text += " ";
      text += std::to_string(picks[k].index) + (picks[k].second_copy ? "+" : "");
    }
    return text;
  }
};

const source_kind peer = source_kind::peer;
const source_kind http = source_kind::http;

}  // namespace

// A session takes the block the fewest connected maps hold among those its
// remote has and nobody claimed; stored, claimed and refused blocks are
// skipped, and without the remote's map there is nothing to ask.
TEST(scheduler, a_session_takes_the_rarest_block_it_can_get) {
  struct row {
    const char* name;
    const char* asker;
    std::vector<const char*> others;
    std::vector<uint32_t> claimed;
    std::set<std::string> allowed;
  };
  // Blocks 0 and 1 are stored and 2 and 3, the idle window, are claimed by
  // a healthy source: rarity decides.
  const row rows[] = {
      {"only the asker has 6", "0011111", {"00111100", "0011110"}, {}, {"6"}},
      {"two rarer than the rest", "00111111", {"00111101", "00111110", "00111100"}, {}, {"6", "7"}},
      {"rarest claimed: next rarest", "00111111", {"0011110", "0011111"}, {6, 7}, {"4", "5"}},
      {"all equal: any", "0000011", {"0000011"}, {}, {"5", "6"}},
      {"remote has nothing wanted", "11", {"1111"}, {}, {""}},
  };
  for (const row& r : rows) {
    world w;
    w.set_done("11");
    int asker = w.add(peer, r.asker);
    for (const char* m : r.others) w.add(peer, m);
    int other = w.add(http, "");
    w.hold(2, other).hold(3, other);
    for (uint32_t c : r.claimed) w.hold(c, other);
    std::string got = w.ask(asker);
    EXPECT_EQ(r.allowed.count(got), 1u) << r.name << ": " << got;
  }
  world w;
  w.add(peer, "1111");
  sched_state s = w.state();
  sched_source mapless = w.sources[0];
  mapless.map = nullptr;
  sched_pick pick;
  EXPECT_EQ(block_scheduler(1).choose(s, mapless, 1, &pick), 0);
  // Refused blocks are left to others.
  s.refused = [](uint32_t i) { return i < 3; };
  ASSERT_EQ(block_scheduler(1).choose(s, w.sources[0], 1, &pick), 1);
  EXPECT_EQ(pick.index, 3u);
}

// Agents that start together with the same view choose differently, a
// session and an HTTP source alike; one agent's choice is random only among
// the equally good.
TEST(scheduler, ties_diverge_across_agents) {
  std::set<std::string> peer_firsts, http_runs;
  for (uint64_t seed = 1; seed <= 24; ++seed) {
    world w;
    w.set_done("11");  // the idle window is 2 and 3, held elsewhere
    int s = w.add(peer, "1111111111111111", 1000);
    int h = w.add(http, "", 1000000);  // clearly faster than the slow session
    int other = w.add(http, "");
    w.hold(2, other).hold(3, other);
    peer_firsts.insert(w.ask(s, 1, seed));
    std::string run = w.ask(h, 4, seed);
    http_runs.insert(run);
    EXPECT_TRUE(run == "4 5 6 7" || run == "8 9 10 11" || run == "12 13 14 15") << run;
  }
  EXPECT_GE(peer_firsts.size(), 6u);
  EXPECT_GE(http_runs.size(), 3u);
  EXPECT_EQ(peer_firsts.count("2"), 0u);
  EXPECT_EQ(peer_firsts.count("3"), 0u);
}

TEST(scheduler, window_size_follows_the_download_rate) {
  struct row { int32_t rate, blocks; };
  const row rows[] = {{0, 2}, {100000, 2}, {200000, 4}, {1000000, 16}, {100000000, 16}};
  for (const row& r : rows) EXPECT_EQ(block_scheduler::window_blocks(r.rate), r.blocks) << r.rate;
}

// Inside the playback window the order is lowest first, from the source
// that can give the block fastest; a starved holder gets a second copy
// beside it. Without a stream the window binds sessions only.
TEST(scheduler, the_playback_window_comes_first) {
  struct row {
    const char* name;
    std::vector<uint32_t> streams;
    const char* done;
    const char* session_map;  // a second, connected session
    int32_t session_rate;
    bool asker_is_http;
    const char* asker_map;
    int32_t asker_rate;
    std::vector<uint32_t> held_by_starved;
    const char* want;
  };
  const row rows[] = {
      {"no stream: the lowest missing", {}, "", "1111111111111111", 0, false, "1111111111111111", 0,
       {}, "0"},
      {"no stream: after the stored", {}, "11111", "1111111111111111", 0, false, "1111111111111111",
       0, {}, "5"},
      {"no stream: an HTTP source takes what sessions lack", {}, "1111", "0000111111110000", 0, true,
       "", 0, {}, "12 13 14 15"},
      {"stream at 9", {9}, "", "", 0, true, "", 0, {}, "9 10 11"},
      {"two streams: nearest first", {13, 4}, "", "", 0, true, "", 0, {}, "13 14 15"},
      {"stream: the window before rarity", {9}, "", "0000000000011", 0, false,
       "0000000000111111", 0, {}, "10"},
      {"stream: a clearly faster session holds 9", {9}, "", "0000000001", 90000, false,
       "0000000001111111", 20000, {}, "10"},
      {"stream: the next block on a starved holder", {9}, "", "", 0, false, "0000000001111111", 1000,
       {9}, "9+"},
      {"stream: session holds it, HTTP still serves a stream", {9}, "", "00000000011", 0, true, "", 0,
       {}, "9 10 11"},
  };
  for (const row& r : rows) {
    world w;
    w.set_done(r.done);
    w.streams = r.streams;
    int asker = r.asker_is_http ? w.add(http, "", r.asker_rate) : w.add(peer, r.asker_map, r.asker_rate);
    if (r.session_map[0] != '\0') w.add(peer, r.session_map, r.session_rate);
    int starved = w.add(http, "", 50000, true);
    for (uint32_t i : r.held_by_starved) w.hold(i, starved);
    EXPECT_EQ(w.ask(asker), r.want) << r.name;
  }
}

// Outside the window an HTTP source takes the aligned run that the fewest
// sessions hold per block, the longer run among equals, never across a
// group's end and never more than asked for; blocks that sessions hold it
// leaves to them unless it is clearly faster than they are.
// Alone (no other agent known, every group equal), an HTTP source takes the
// lowest full run, so that the file fills from its start. An agent that
// knows of others, before their maps arrive, still breaks the tie at random:
// a crowd that starts together must not ask the source for the same range.
TEST(scheduler, alone_an_http_source_takes_the_lowest_free_group) {
  const int32_t n = 64;
  std::vector<uint8_t> done(n / 8, 0), requested(n / 8, 0);
  std::vector<sched_hold> holds(n);
  sched_source asker, other;
  // Group 0 is fetched by the other source, group 1 partly: a full run
  // beats the shorter one left there.
  for (uint32_t i : {0u, 1u, 2u, 3u, 4u}) {
    requested[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    holds[i].first = &other;
  }
  // The first block of the run taken with this seed, 0 agents known or more.
  auto first_taken = [&](uint64_t seed, int32_t agents_known) {
    block_scheduler sched(seed);
    sched_state s;
    s.n_blocks = n;
    s.done = done.data();
    s.requested = requested.data();
    s.holds = holds.data();
    s.sources = {&asker, &other};
    s.agents_known = agents_known;
    sched_pick picks[4];
    EXPECT_EQ(sched.choose(s, asker, 4, picks), 4) << "seed " << seed;
    return picks[0].index;
  };
  std::set<uint32_t> firsts;
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    EXPECT_EQ(first_taken(seed, 0), 8u) << "seed " << seed;
    uint32_t listed = first_taken(seed, 3);  // listed, no session yet
    EXPECT_EQ(listed % 4, 0u) << "seed " << seed;
    firsts.insert(listed);
  }
  EXPECT_GE(firsts.size(), 3u) << "agents that know of each other diverge";
}

TEST(scheduler, an_http_source_takes_an_aligned_run_few_peers_hold) {
  struct row {
    const char* name;
    std::vector<const char*> maps;  // sessions receiving 1000 bytes/s
    std::vector<uint32_t> claimed;
    int32_t asker_rate;
    int max;
    std::set<std::string> want;
  };
  // Blocks 0 and 1 are claimed in every row.
  const row rows[] = {
      {"nobody holds 8..11", {"0000111100001111", "0011000000001111"}, {}, 0, 4, {"8 9 10 11"}},
      {"a claimed block splits a group", {"0000111100001111", "0011000000001111"}, {10}, 0, 4,
       {"8 9"}},
      {"the run stops at max", {"0000111100001111"}, {}, 0, 2, {"2 3", "8 9"}},
      {"equal groups: any", {"0011000000000000"}, {}, 0, 4, {"4 5 6 7", "8 9 10 11", "12 13 14 15"}},
      {"all held, the source clearly faster: held by one beats held by two",
       {"0011111111111111", "0011000011111111"}, {}, 1000000, 4, {"4 5 6 7"}},
      {"all held, the source clearly faster: the rest", {"1111111111111111"},
       {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 1000000, 4, {"2 3"}},
      {"all held, the source not clearly faster", {"0011111111111111"}, {}, 1500, 4, {""}},
      {"all held, the source not measured", {"0011111111111111"}, {}, 0, 4, {""}},
  };
  for (const row& r : rows) {
    for (uint64_t seed = 1; seed <= 8; ++seed) {
      world w;
      int h = w.add(http, "", r.asker_rate);
      for (const char* m : r.maps) w.add(peer, m, 1000);
      int other = w.add(http, "");
      w.hold(0, other).hold(1, other);
      for (uint32_t c : r.claimed) w.hold(c, other);
      std::string got = w.ask(h, r.max, seed);
      EXPECT_EQ(r.want.count(got), 1u) << r.name << " seed " << seed << ": " << got;
    }
  }
  // A holder that has not been measured yet (it just connected) is not
  // known to be slow: the block stays with the sessions.
  for (int32_t holder_rate : {0, 1000}) {
    world w;
    int h = w.add(http, "", 1000000);
    w.add(peer, "1111111111111111", holder_rate);
    EXPECT_EQ(w.ask(h).empty(), holder_rate == 0) << holder_rate;
  }
}

// An agent that uploads while it holds many stored blocks no connected
// session has takes nothing new from its HTTP source: those blocks leave
// through its upload first. It counts only blocks some session could want,
// and only while something is uploaded.
TEST(scheduler, an_http_source_waits_while_the_agent_holds_blocks_nobody_else_has) {
  struct row {
    const char* name;
    const char* done;
    const char* map;  // nullptr: no session
    int32_t upload;
    bool waits;
    int32_t source_rate = 0;
  };
  const row rows[] = {
      {"eight blocks only here, uploading", "1111111100000000", "0000000000000000", 1000, true},
      {"seven blocks only here", "1111111100000000", "1000000000000000", 1000, false},
      {"a session holds them", "1111111100000000", "1111111100000000", 1000, false},
      {"nothing uploaded", "1111111100000000", "0000000000000000", 0, false},
      {"no session", "1111111100000000", nullptr, 1000, false},
      {"uploading half the source's pace", "1111111100000000", "0000000000000000", 1000, true, 2000},
      // A slow leecher would otherwise hold a fast download to its pace.
      {"a slow upload beside a fast source", "1111111100000000", "0000000000000000", 1000, false,
       1000000},
  };
  for (const row& r : rows) {
    world w;
    w.set_done(r.done);
    w.upload = r.upload;
    int h = w.add(http, "", r.source_rate);
    if (r.map != nullptr) w.add(peer, r.map, 1000);
    std::string got = w.ask(h);
    EXPECT_EQ(got.empty(), r.waits) << r.name << ": " << got;
  }
}

// Once few whole groups nobody in sight holds are left, HTTP sources of a
// crowd take single blocks that no session holds: runs in flight elsewhere
// cannot be seen, and the last few groups would be fetched several times.
TEST(scheduler, an_http_source_takes_single_blocks_when_few_groups_are_unheld) {
  struct row {
    const char* name;
    std::vector<const char*> maps;
    std::set<std::string> want;
  };
  const row rows[] = {
      {"alone: the lowest run", {}, {"0 1 2 3"}},
      {"two in sight, four open groups: runs", {"0000000000000000"},
       {"0 1 2 3", "4 5 6 7", "8 9 10 11", "12 13 14 15"}},
      {"three in sight, two open groups: a block nobody holds",
       {"1111111100000000", "1111000000000000"},
       {"8", "9", "10", "11", "12", "13", "14", "15"}},
      {"two in sight, no whole group open: a block nobody holds",
       {"1111111111101000"}, {"11", "13", "14", "15"}},
      {"every block held somewhere, the source clearly faster: a run", {"1111111111111111"},
       {"0 1 2 3", "4 5 6 7", "8 9 10 11", "12 13 14 15"}},
  };
  for (const row& r : rows) {
    std::set<std::string> seen;
    for (uint64_t seed = 1; seed <= 16; ++seed) {
      world w;
      w.singles = true;
      int h = w.add(http, "", 1000000);
      for (const char* m : r.maps) w.add(peer, m, 1000);
      std::string got = w.ask(h, 4, seed);
      seen.insert(got);
      EXPECT_EQ(r.want.count(got), 1u) << r.name << " seed " << seed << ": " << got;
    }
    if (r.want.size() > 1) {
      EXPECT_GE(seen.size(), 2u) << r.name;
    }
  }
}

// A second copy: only of a block whose one holder is starved or clearly
// slower, never of one with two holders or of one the asker holds, and in
// the end game of any holder merely slower; the slowest holder first.
TEST(scheduler, a_slow_holder_is_relieved_by_a_second_copy) {
  struct row {
    const char* name;
    int32_t asker_rate;
    int32_t holder_rate;
    bool holder_starved;
    bool end_game;
    bool two_holders;
    const char* want;
  };
  const row rows[] = {
      {"starved holder", 1000, 90000, true, false, false, "12+"},
      {"clearly slower holder", 90000, 30000, false, false, false, "12+"},
      {"merely slower, blocks left", 90000, 60000, false, false, false, ""},
      {"merely slower, end game", 90000, 60000, false, true, false, "12+"},
      {"faster holder, end game", 30000, 60000, false, true, false, ""},
      {"asker not measured yet", 0, 1000, false, true, false, ""},
      {"two holders already", 90000, 1000, true, true, true, ""},
  };
  for (const row& r : rows) {
    world w;
    // Not the end game: block 10 is unclaimed, but the asker cannot give it.
    w.set_done(r.end_game ? "1111111111110111" : "1111111111000000");
    int asker = w.add(peer, "0000000000001111", r.asker_rate);
    int holder = w.add(http, "", r.holder_rate, r.holder_starved);
    int third = w.add(http, "", 1);
    w.hold(12, holder);
    if (r.two_holders) w.hold_second(12, third);
    if (!r.end_game) {
      // The rest is claimed by a healthy fast source: no candidates.
      int fast = w.add(http, "", 1000000);
      w.hold(11, fast).hold(13, fast).hold(14, fast).hold(15, fast);
    }
    EXPECT_EQ(w.ask(asker), r.want) << r.name;
  }
  // The slowest of several holders is relieved first, outside the window
  // (8 and 9, with a fast holder); the asker's own block is not copied to
  // itself.
  world w;
  w.set_done("1111111100000000");
  int asker = w.add(http, "", 900000);
  int fast = w.add(http, "", 1000000);
  int a = w.add(http, "", 30000);
  int b = w.add(http, "", 10000);
  w.hold(8, fast).hold(9, fast).hold(10, fast).hold(11, fast);
  w.hold(12, a).hold(13, b).hold(14, asker).hold(15, a);
  EXPECT_EQ(w.ask(asker), "13+");
// A pending block whose second copy runs slowly is taken as its first.
  world p;
  p.set_done("1111111111110111");
  int quick = p.add(http, "", 900000);
  int slow = p.add(peer, "1111111111111111", 1000, true);
  p.hold(12, -1).hold_second(12, slow);
  EXPECT_EQ(p.ask(quick), "12+");
  // An HTTP source copies a block a starved session holds only when the
  // sessions, which could fetch it too, are clearly slower all together.
  for (int32_t sessions_rate : {1000000, 1000}) {
    world h;
    h.set_done("1111111111110111");
    int source = h.add(http, "", 900000);
    h.add(peer, "1111111111111111", sessions_rate);
    int starved = h.add(peer, "1111111111111111", 0, true);
    h.hold(12, starved);
    EXPECT_EQ(h.ask(source), sessions_rate == 1000 ? "12+" : "") << sessions_rate;
  }
}
