#include "daderarav/sourceroster.h"

#include "common/logger.h"
#include "common/netutil.h"
#include "common/platform.h"
#include "daderarav/session.h"
#include "protocol/vrmpacket.h"

uint32_t speed_of(uint32_t bytes, int64_t elapsed_ms) {
  return static_cast<uint32_t>(static_cast<uint64_t>(bytes) * 1000 /
                               static_cast<uint64_t>(elapsed_ms));
}

source_roster::source_roster(roster_owner* task) : owner(task) {}

source_roster::~source_roster() { delete_free_entries(); }

// ---------------------------------------------------------------------------
// Entries.

void source_roster::take_listing(vrm_packet* reply, const char* id_text) {
  peer_record record;
  int32_t replaced = 0, dropped = 0;
  while (reply->remaining() >= peer_record::wire_size && record.read(reply)) {
    // The tracker may list this agent's own login (an HTTP poll under an
    // id the UDP login has since replaced): nothing to connect to.
    if (record.nat_type != PEER_HTTP_SOURCE && owner->roster_is_own_agent(record.ip, record.port)) {
      continue;
    }
    listing listed = list(record);
    if (listed == listed_replacing) ++replaced;
    if (listed == listed_dropped) ++dropped;
  }
  if (replaced > 0 || dropped > 0) {
    LOG_DEBUG << "peer table full:" << id_text << " replaced " << replaced << " dropped " << dropped
              << end;
  }
}

source_roster::listing source_roster::list(const peer_record& record) {
  listing result = listed_known;
  peer_info* info = find(record.ip, record.port);
  if (info == nullptr) {
    if (peer_table.count() >= max_known_peers) {
      if (!make_room()) return listed_dropped;
      result = listed_replacing;
    } else {
      LOG_DEBUG << "new peer:" << ip_ntoa(&record.ip) << ":" << record.port
                << " t:" << static_cast<int32_t>(record.nat_type) << end;
      result = listed_new;
    }
    info = new peer_info;
    info->ip = record.ip;
    info->port = record.port;
    peer_table.insert(record.port, &info->table_node);
    // In the tracker's order, which lists its own sources first.
    free_peers.add_tail(&info->list_node_);
  }
  info->type = record.nat_type;
  info->second_port = record.second_port;
  return result;
}

// Frees a table entry for a newly listed source: the idle entry that failed
// longest ago (nearest the free list's head; failed entries go to its tail),
// unless its blocks verified before. Entries that never failed are kept: a
// source that works is not pushed out by a flood of listed addresses. False
// when no entry may go; the new one is dropped then.
bool source_roster::make_room() {
  for (list_node* at = free_peers.head_node(); at != nullptr; at = at->next) {
    peer_info* info = static_cast<peer_info*>(at->item);
    if (info->proven || info->fails == 0) continue;
    free_peers.remove(&info->list_node_);
    forget(info);
    return true;
  }
  return false;
}

void source_roster::forget(peer_info* info) {
  peer_table.remove(info->port, &info->table_node);
  delete info;
}

peer_info* source_roster::find(uint32_t ip, uint16_t port) {
  return peer_table.find(port, [ip, port](peer_info* p) { return p->ip == ip && p->port == port; });
}

peer_info* source_roster::accept(uint32_t ip, uint16_t port, uint8_t type) {
  // Each request from a new port of one address would make a session that
  // answers with the whole map: a flood from many ports stays bounded.
  if (sessions_at(ip) >= max_sessions_per_address) return nullptr;
  peer_info* info = find(ip, port);
  if (info != nullptr && (info->source != nullptr || info->own_agent)) return nullptr;
  if (info == nullptr) {
    if (peer_table.count() >= max_known_peers && !make_room()) return nullptr;
    info = new peer_info;
    info->ip = ip;
    info->port = port;
    info->type = type;
    peer_table.insert(port, &info->table_node);
  } else {
    free_peers.remove(&info->list_node_);
  }
  return info;
}

void source_roster::activate(peer_info* info, peer* source) {
  active_peers.add_tail(&info->list_node_);
  info->source = source;
}

// Which turn a free entry gets in connect: sources whose blocks verified,
// then sources that never failed (a source listed late is not queued behind
// every listed one that keeps failing), then the rest.
int source_roster::start_pass(const peer_info* info) {
  if (info->proven) return 0;
  return info->fails == 0 ? 1 : 2;
}

void source_roster::connect() {
  int64_t now = now_ms();
  // Sources that failed before are started one a call (a call a tick, at
  // the least): a list of dead addresses is retried at a pace the log can
  // carry, and leaves the slots free for sources that come later.
  bool retried_one = false;
  for (int pass = 0; pass < start_passes; ++pass) {
    free_peers.begin();
    while (peer_info* info = free_peers.next()) {
      if (info->retry_at > now || start_pass(info) != pass || !startable(info)) continue;
      if (pass == start_passes - 1 && retried_one) return;
      bool http = info->type == PEER_HTTP_SOURCE;
      if (http && srcpeer >= max_http_sources) continue;
      // Started with nothing to hand out, a source would only leave again,
      // and the next one after it, down the whole list.
      if (!owner->roster_has_work()) return;
      if (http) ++srcpeer;
      peer* source = owner->roster_new_source(info, http);
      if (pass == start_passes - 1) retried_one = true;
      free_peers.remove(&info->list_node_);
      activate(info, source);
      if (!source->start()) remove(source);
    }
  }
}

void source_roster::remove(peer* source) {
  peer_info* info = source->info;
  // Leaving because nothing was left to hand out is not failing: the blocks
  // that remain are with other sources, which may yet give them back.
  bool idle = source->found_nothing && source->blocks_held == 0 && !source->blamed &&
              !source->reclaimed;
  bool duplicate = source->duplicate;  // another session serves its remote
  active_peers.remove(&info->list_node_);
  info->source = nullptr;
  if (source->counts_as_http) --srcpeer;
  source->stop();
  delete source;
  bool downloading = owner->roster_downloading();
  if (idle && !duplicate && downloading && !owner->roster_finished()) {
    info->retry_at = now_ms() + idle_retry_ms;
    free_peers.add_tail(&info->list_node_);
    return;
  }
  ++info->fails;
  if (info->fails < max_peer_fails && downloading && !duplicate) {
    info->retry_at = now_ms() + info->fails * peer_retry_step_ms;
    free_peers.add_tail(&info->list_node_);
    return;
  }
  forget(info);
  if (!downloading) owner->roster_entry_forgotten();
}

void source_roster::remove_all() {
  while (peer_info* info = active_peers.first()) remove(info->source);
}

void source_roster::delete_free_entries() {
  while (peer_info* info = free_peers.pop_head()) forget(info);
}

// ---------------------------------------------------------------------------
// Sessions.

// Sessions are kept per address and port: agents behind one address (a
// home, a carrier's NAT) each have their own. A request from a port that
// no session talks with joins a session at that address only while it is
// still connecting: both sides connecting at once, or a NAT that gave the
// remote another port toward this agent than toward the tracker. A
// connected session is never handed to another port; that is another agent.
session* source_roster::live_session_for(uint32_t ip, uint16_t port) {
  session* joinable = nullptr;
  for (list_node* at = active_peers.head_node(); at != nullptr; at = at->next) {
    peer_info* info = static_cast<peer_info*>(at->item);
    session* s = info->ip == ip ? info->source->peer_session() : nullptr;
    if (s == nullptr) continue;
    if (s->talks_with(port)) return s;
    if (joinable == nullptr && s->connecting()) joinable = s;
  }
  return joinable;
}

int32_t source_roster::agents_known() const {
  int32_t n = 0;
  for (const linklist<peer_info>* list : {&active_peers, &free_peers}) {
    for (const list_node* at = list->head_node(); at != nullptr; at = at->next) {
      if (static_cast<const peer_info*>(at->item)->type != PEER_HTTP_SOURCE) ++n;
    }
  }
  return n;
}

int32_t source_roster::sessions_at(uint32_t ip) const {
  int32_t n = 0;
  for (const list_node* at = active_peers.head_node(); at != nullptr; at = at->next) {
    const peer_info* info = static_cast<const peer_info*>(at->item);
    if (info->ip == ip && info->source->peer_session() != nullptr) ++n;
  }
  return n;
}

// ---------------------------------------------------------------------------
// The live sources.

void source_roster::update_speeds(int64_t elapsed) {
  for (list_node* at = active_peers.head_node(); at != nullptr; at = at->next) {
    peer* source = static_cast<peer_info*>(at->item)->source;
    source->dspeed = static_cast<int32_t>(speed_of(source->period_down, elapsed));
    source->uspeed = static_cast<int32_t>(speed_of(source->period_up, elapsed));
    source->period_down = 0;
    source->period_up = 0;
  }
}

void source_roster::tick(int64_t now) {
  // on_tick may remove the source; the iteration tolerates removing the
  // element it just returned.
  active_peers.begin();
  while (peer_info* info = active_peers.next()) info->source->on_tick(now);
}

void source_roster::hold_stall_clocks(int64_t now) {
  active_peers.begin();
  while (peer_info* info = active_peers.next()) {
    if (info->source->blocks_held > 0) info->source->progress_at = now;
  }
}

void source_roster::resume_all() {
  active_peers.begin();
  while (peer_info* info = active_peers.next()) info->source->on_resume();
}

void source_roster::stop_sources() {
  active_peers.begin();
  while (peer_info* info = active_peers.next()) info->source->stop_source();
}

void source_roster::drop_blamed_and_stalled(bool end_game, int64_t now) {
  active_peers.begin();
  while (peer_info* info = active_peers.next()) {
    peer* source = info->source;
    bool stalled = end_game && source->blocks_held > 0 &&
                   now - source->progress_at > reclaim_after_ms && other_sources(source) > 0;
    if (!source->blamed && !stalled) continue;
    if (stalled) {
      LOG_DEBUG << "reclaim blocks from:" << ip_ntoa(&info->ip) << ":" << info->port << end;
      source->reclaimed = true;
    }
    remove(source);  // the iteration tolerates removing the current entry
  }
}

// ---------------------------------------------------------------------------
// Trust and blame.

bool source_roster::startable(const peer_info* info) {
  return !info->distrusted && !info->own_agent;
}

int32_t source_roster::other_sources(const peer* source) const {
  int32_t n = 0;
  for (list_node* at = active_peers.head_node(); at != nullptr; at = at->next) {
    const peer_info* info = static_cast<const peer_info*>(at->item);
    if (info->source != source) ++n;
  }
  for (list_node* at = free_peers.head_node(); at != nullptr; at = at->next) {
    if (startable(static_cast<const peer_info*>(at->item))) ++n;
  }
  return n;
}

bool source_roster::has_source_besides(uint8_t origin) const {
  for (list_node* at = active_peers.head_node(); at != nullptr; at = at->next) {
    const peer_info* info = static_cast<const peer_info*>(at->item);
    if (info->origin != origin && !info->distrusted) return true;
  }
  for (list_node* at = free_peers.head_node(); at != nullptr; at = at->next) {
    const peer_info* info = static_cast<const peer_info*>(at->item);
    if (startable(info) && info->origin != origin) return true;
  }
  return false;
}

uint8_t source_roster::origin_of(peer_info* info) {
  if (info == nullptr) return 0;
  if (info->origin != 0) return info->origin;
  if (origins.empty()) origins.push_back(origin_addr{0, 0});
  for (size_t i = 1; i < origins.size(); ++i) {
    if (origins[i].ip == info->ip && origins[i].port == info->port) {
      info->origin = static_cast<uint8_t>(i);
      return info->origin;
    }
  }
  if (origins.size() > UINT8_MAX) return 0;  // untracked beyond 255 suppliers
  origins.push_back(origin_addr{info->ip, info->port});
  info->origin = static_cast<uint8_t>(origins.size() - 1);
  return info->origin;
}

std::string source_roster::origin_text(uint8_t origin) const {
  if (origin == 0 || origin >= origins.size()) return "?";
  uint32_t ip = origins[origin].ip;
  return std::string(ip_ntoa(&ip)) + ":" + std::to_string(origins[origin].port);
}

std::string source_roster::supplier_list(const std::vector<uint8_t>& block_origin) const {
  std::vector<int32_t> counts(origins.size(), 0);
  for (uint8_t origin : block_origin) {
    if (origin != 0 && origin < counts.size()) ++counts[origin];
  }
  std::string text;
  for (size_t origin = 1; origin < counts.size(); ++origin) {
    if (counts[origin] == 0) continue;
    if (!text.empty()) text += ",";
    text += origin_text(static_cast<uint8_t>(origin)) + "(" + std::to_string(counts[origin]) + ")";
  }
  int32_t unknown = 0;
  for (uint8_t origin : block_origin) unknown += origin == 0 ? 1 : 0;
  if (unknown > 0) text += (text.empty() ? "" : ",") + std::string("earlier(") + std::to_string(unknown) + ")";
  return text;
}

void source_roster::distrust(uint8_t origin) {
  if (origin == 0 || origin >= origins.size()) return;
  peer_info* info = find(origins[origin].ip, origins[origin].port);
  if (info == nullptr) return;
  info->distrusted = true;
  if (info->source != nullptr) remove(info->source);
}

void source_roster::trust_again(uint8_t origin) {
  if (origin == 0 || origin >= origins.size()) return;
  peer_info* info = find(origins[origin].ip, origins[origin].port);
  if (info != nullptr) info->distrusted = false;
}

bool source_roster::bad_block(peer* source, uint32_t index, bool mixed) {
  warn_bad_block();
  if (source == nullptr || mixed) return false;
  source->blamed = true;
  set_avoid(index, origin_of(source->info));
  return true;
}

void source_roster::warn_bad_block() {
  int64_t now = now_ms();
  if (now - warn_window_start >= bad_block_warn_window_ms) {
    if (warns_suppressed > 0) {
      LOG_WARN << "bad block checksum: " << warns_suppressed << " more in the last "
               << (now - warn_window_start) / 1000 << " s" << end;
    }
    warn_window_start = now;
    warns_in_window = 0;
    warns_suppressed = 0;
  }
  if (warns_in_window < bad_block_warn_burst) {
    ++warns_in_window;
    LOG_WARN << "bad block checksum" << end;
  } else {
    ++warns_suppressed;
  }
}

void source_roster::reset_blocks(int32_t n_blocks) {
  avoid_origin.assign(static_cast<size_t>(n_blocks), 0);
  avoided = 0;
}

bool source_roster::avoided_for(uint32_t index, const peer* source) const {
  if (avoided == 0 || source == nullptr || index >= avoid_origin.size()) return false;
  uint8_t bad = avoid_origin[index];
  return bad != 0 && bad == source->info->origin && other_sources(source) > 0;
}

void source_roster::set_avoid(uint32_t index, uint8_t origin) {
  if (origin == 0 || index >= avoid_origin.size()) return;
  if (avoid_origin[index] == 0) ++avoided;
  avoid_origin[index] = origin;
}

void source_roster::clear_avoid(uint32_t index) {
  if (index >= avoid_origin.size() || avoid_origin[index] == 0) return;
  avoid_origin[index] = 0;
  --avoided;
}
