// The whole-file check of a download task and what follows a failed one.
//
// Block digests cover 16 bytes of every 4096 and come with the data; only the
// SHA-1 of the stored file proves it is the file the link names. The
// verifier hashes the stored prefix of the file as it grows (in steps, on
// libuv's worker threads through file_check), so that once every block is
// stored and claimed only the tail is left to hash. When the digest is not
// the link's, it suspects one supplier at a time: the suspect's blocks are
// given up and fetched again from others, and the file is checked again.
// With nobody left to suspect it gives up every block of the run.
//
// What it knows per block: whether its bytes are in the store file
// (mark_stored, from the task's write completions) and which supplier of
// this run delivered it (note_origin; 0 unknown or from an earlier run).
// Stored bytes are read back from the file; a block whose bytes are in
// memory could be hashed from there instead, entering beside mark_stored.
//
// Ownership: the task owns the verifier as a member; the verifier owns its
// running file_check (detached on reset and destruction). It does not own
// blocks or the mask image: giving a block up is the owner's unclaim_block.
//
// Re-entry: calls marked "may delete the owner" may end the task, which
// deletes this verifier with it; the verifier makes such a call the last
// thing it does. Loop thread only.
#pragma once

#include <uv.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/sha1.h"
#include "daderarav/filecheck.h"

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
};

class file_verifier : public file_check_event {
 public:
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
  // Drops the partial hash and any running check (the hashed bytes may
  // change, or the task idles).
  void reset_hash();

  // The block's bytes are in the store file, or (false) no longer count.
  void mark_stored(uint32_t index, bool on);
  void note_origin(uint32_t index, uint8_t supplier);
  // The block was given up: neither stored nor supplied.
  void forget_block(uint32_t index);
  const std::vector<uint8_t>& block_origins() const { return block_origin; }

  // Hashes the next step of the stored prefix, if one is ready.
  void advance();
  // Every block is stored and claimed: the verdict is due as soon as the
  // hash reaches the end. May delete the owner.
  void all_claimed();

  // file_check_event. May delete the owner.
  void on_file_checked(bool ok, sha1* digest, int64_t elapsed_ms) override;

 private:
  void verdict();  // may delete the owner
  bool suspect_next();  // may delete the owner when true
  void give_up_file();  // may delete the owner

  verifier_owner* owner;
  source_roster* sources;
  uv_loop_t* loop;
  int64_t size;
  const char* id_text;

  // Which blocks' bytes are in the store file, how many lead without a gap,
  // the digest of bytes [0, hashed_to), the running check (owned by itself)
  // that extends it to hashing_to, and whether every block is stored and
  // claimed so that the verdict is due once the hash reaches the end.
  std::vector<uint8_t> stored;
  int32_t stored_prefix = 0;
  sha1 hash_state;
  int64_t hashed_to = 0;
  int64_t hashing_to = 0;
  file_check* check = nullptr;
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
