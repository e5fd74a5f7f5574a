// The whole-file check of a download task and what follows a failed one.
//
// Block digests cover 16 bytes of every 4096 and come with the data; only the
// SHA-1 of the stored file proves it is the file the link names. The
// verifier keeps one running digest of the file's leading bytes and extends
// it in order as blocks are stored, on libuv's worker threads, so that once
// every block is stored and claimed only the tail is left to hash. When the
// digest is not the link's, it suspects one supplier at a time: the
// suspect's blocks are given up and fetched again from others, and the file
// is checked again. With nobody left to suspect it gives up every block of
// the run.
//
// Where the bytes come from: blocks mostly land in order, so a block just
// written is hashed from its buffer (memory_hash) when the hash will reach
// it soon: the verifier holds buffers up to hold_window blocks past the
// hashed end (offer_buffer). Blocks stored without a buffer held - out of
// order beyond the window, or of an earlier run - are read back from the
// store file (file_check), only the gap between held buffers.
//
// What it knows per block: whether its bytes are in the store file
// (mark_stored, from the task's write completions) and which supplier of
// this run delivered it (note_origin; 0 unknown or from an earlier run).
//
// Ownership: the task owns the verifier as a member; the verifier owns its
// running step (file_check or memory_hash; detached on destruction, and a
// file_check also on reset). A buffer it holds stays in the task's buffer
// table, marked hash_hold, and is given back through release_hashed, also
// after a reset: a memory step that runs then keeps its buffers until the
// worker thread is done with them. It does not own blocks or the mask
// image: giving a block up is the owner's unclaim_block.
//
// Re-entry: calls marked "may delete the owner" may end the task, which
// deletes this verifier with it; the verifier makes such a call the last
// thing it does. Loop thread only.
#pragma once

#include <uv.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/sha1.h"
#include "daderarav/filecheck.h"
#include "daderarav/memoryhash.h"

class file_block_buffer;
class source_roster;

class verifier_owner {
 public:
  virtual ~verifier_owner() = default;
  // The task runs with its files open: the store file may be read.
  virtual bool verifier_may_read() const = 0;
  virtual const std::string& verifier_store_path() const = 0;
  // The store file could not be read. later: a source's or consumer's call
  // may be on the stack, the task must end a loop turn later. May delete
  // the owner.
  virtual void on_verify_read_failed(bool later) = 0;
  // The SHA-1 is the link's. bad_supplier: the suspect whose blocks, fetched
  // again from others, made the file right (0 none). May delete the owner.
  virtual void on_file_verified(uint8_t bad_supplier) = 0;
  // The SHA-1 (hex) is not the link's; recovery follows.
  virtual void on_file_refuted(const std::string& sha1_hex) = 0;
  // The block leaves the done bitmap and is fetched again (the owner calls
  // forget_block).
  virtual void unclaim_block(uint32_t index) = 0;
  // `blocks` blocks of the supplier were given up: flush the mask and fetch
  // them from others. May delete the owner.
  virtual void fetch_again(uint8_t supplier, int32_t blocks) = 0;
  // Nobody is left to suspect; the blocks of the run were given up. May
  // delete the owner.
  virtual void give_up() = 0;
  // The verifier no longer needs a buffer it held (hash_hold is cleared by
  // the owner). Never deletes the owner.
  virtual void release_hashed(file_block_buffer* buffer) = 0;
  // hash_backlog_full() turned false: paused sources may go on. Never
  // deletes the owner.
  virtual void on_hash_backlog_drained() = 0;
};

class file_verifier : public file_check_event, public memory_hash_event {
 public:
  // Buffers are held for blocks fewer than this many past the hashed end:
  // enough for a few sources fetching runs side by side, and a bound on the
  // memory held.
  static constexpr int32_t hold_window = 64;
  // At this many blocks ready in memory for the hash, the task's sources
  // pause (hash_backlog_full) until half of them are hashed: a hash slower
  // than the network would otherwise fall behind the window and read every
  // later block back. Only blocks it can hash without waiting count, so a
  // block still on its way never pauses the source that brings it.
  static constexpr int32_t hash_backlog_blocks = 32;

  // id_text: the link's SHA-1 as 40 lower-case hex characters, kept by the
  // owner for the verifier's lifetime; roster: the task's sources, whom the
  // recovery suspects, distrusts and trusts again (outlives the verifier).
  file_verifier(verifier_owner* owner, source_roster* roster, uv_loop_t* loop, int64_t file_size,
                const char* id_text);
  file_verifier(const file_verifier&) = delete;
  file_verifier& operator=(const file_verifier&) = delete;
  ~file_verifier() override;

  // New files of n_blocks blocks: nothing stored, no supplier known.
  void reset(int32_t n_blocks);
  // The files opened: the blocks set in `done` are stored (of an earlier
  // run). The hash restarts.
  void load(const uint8_t* done);
  // The mask image is gone.
  void clear();
  // Drops the partial hash, any running step's result and the buffers held
  // (the hashed bytes may change, or the task idles).
  void reset_hash();

  // The block's bytes are in the store file, or (false) no longer count.
  void mark_stored(uint32_t index, bool on);
  // The buffer of a stored block, ready (its plain bytes as written): true
  // when the verifier holds it (hash_hold set) to hash from memory; it is
  // given back through release_hashed. Call after mark_stored and before
  // advance.
  bool offer_buffer(file_block_buffer* buffer);
  void note_origin(uint32_t index, uint8_t supplier);
  // The block was given up: neither stored nor supplied.
  void forget_block(uint32_t index);
  const std::vector<uint8_t>& block_origins() const { return block_origin; }

  // Hashes the next step of the stored prefix, if one is ready: the held
  // buffers in order from the hashed end, else the stored blocks up to the
  // next held buffer read back from the file.
  void advance();
  // Every block is stored and claimed: the verdict is due as soon as the
  // hash reaches the end. May delete the owner.
  void all_claimed();

  // file_check_event. May delete the owner.
  void on_file_checked(bool ok, sha1* digest, int64_t elapsed_ms) override;
  // memory_hash_event. May delete the owner.
  void on_memory_hashed(sha1* digest, std::vector<file_block_buffer*>* buffers,
                        int64_t elapsed_ms) override;

  // Bytes hashed since the hash last started over, read back from the store
  // file and taken from memory.
  int64_t bytes_read_back() const { return read_back_bytes; }
  int64_t bytes_from_memory() const { return memory_bytes; }
  bool hash_backlog_full() const { return backlog_full; }

 private:
  bool step_running() const { return check != nullptr || step != nullptr; }
  void release_held();
  void start_step();
  void count_backlog();
  // A step extended the digest to hashing_to. May delete the owner.
  void hashed(sha1* digest, int64_t elapsed_ms);
  void verdict();  // may delete the owner
  bool suspect_next();  // may delete the owner when true
  void give_up_file();  // may delete the owner

  verifier_owner* owner;
  source_roster* sources;
  uv_loop_t* loop;
  int64_t size;
  const char* id_text;

  // Which blocks' bytes are in the store file, the digest of bytes
  // [0, hashed_to), the running step (owned by itself) that extends it to
  // hashing_to, the buffers held for blocks past it, and whether every
  // block is stored and claimed so that the verdict is due once the hash
  // reaches the end. A memory step outlives a reset (stale) until its
  // buffers come back.
  std::vector<uint8_t> stored;
  sha1 hash_state;
  int64_t hashed_to = 0;
  int64_t hashing_to = 0;
  file_check* check = nullptr;
  memory_hash* step = nullptr;
  bool step_stale = false;
  std::map<uint32_t, file_block_buffer*> held;
  bool backlog_full = false;
  int64_t read_back_bytes = 0;
  int64_t memory_bytes = 0;
  bool verdict_due = false;
  int64_t verdict_asked_at = 0;
  int64_t hash_ms = 0;  // worker-thread time spent hashing for this file

  // Per block: which supplier delivered it in this run (0 unknown). After a
  // failed check: the supplier whose blocks are being fetched again from
  // others (0 none), and those already suspected in vain.
  std::vector<uint8_t> block_origin;
  uint8_t suspect = 0;
  std::vector<uint8_t> suspects_tried;
};
