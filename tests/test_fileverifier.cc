// The whole-file check: blocks hashed from their buffers while the hash can
// reach them, stored bytes read back only where no buffer was held, and a
// task that stops or starts over while a worker thread still hashes.
#include <gtest/gtest.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/sha1.h"
#include "daderarav/fileblock.h"
#include "daderarav/fileverifier.h"

namespace {

// The task's side of the verifier: buffers it is given back are freed, as
// the block server does with buffers nobody else holds.
class fake_task : public verifier_owner {
 public:
  bool verifier_may_read() const override { return true; }
  const std::string& verifier_store_path() const override { return path; }
  void on_verify_read_failed(bool /*later*/) override { ++read_failures; }
  void on_file_verified(uint8_t /*bad_supplier*/) override { ++verified; }
  void on_file_refuted(const std::string& /*sha1_hex*/) override { ++refuted; }
  void unclaim_block(uint32_t /*index*/) override {}
  void fetch_again(uint8_t /*supplier*/, int32_t /*blocks*/) override {}
  void give_up() override {}
  void release_hashed(file_block_buffer* buffer) override {
    EXPECT_TRUE(buffer->hash_hold);
    buffer->hash_hold = false;
    ++released;
    delete buffer;
  }
  void on_hash_backlog_drained() override { ++drained; }

  std::string path;
  int verified = 0;
  int refuted = 0;
  int read_failures = 0;
  int released = 0;
  int drained = 0;
};

// A store file of `blocks` blocks, the last one short, with random bytes.
class verifier_test : public ::testing::Test {
 protected:
  static constexpr int32_t blocks = file_verifier::hold_window + 4;

  void SetUp() override {
    ASSERT_EQ(uv_loop_init(&loop), 0);
    dir = std::filesystem::temp_directory_path() /
          ("fileverifier-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    task.path = (dir / "store").string();
    size = static_cast<int64_t>(blocks - 1) * block_size + 5000;
    content.resize(static_cast<size_t>(size));
    std::mt19937 random(7);
    for (auto& byte : content) byte = static_cast<uint8_t>(random());
    std::ofstream(task.path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(size));
    sha1 digest;
    digest.update(content.data(), content.size());
    id = digest.final();
    verifier = std::make_unique<file_verifier>(&task, nullptr, &loop, size, id.c_str());
    verifier->reset(blocks);
  }

  void TearDown() override {
    verifier.reset();
    drain();
    EXPECT_EQ(uv_loop_close(&loop), 0);
    std::filesystem::remove_all(dir);
  }

  // Runs until no step is queued or running: each step's completion may
  // start the next.
  void drain() { uv_run(&loop, UV_RUN_DEFAULT); }

  // What the task does when block `index` has been written: the block is
  // stored and, with_buffer, its ready buffer is offered before the verifier
  // advances; a buffer the verifier does not hold is freed.
  void store(uint32_t index, bool with_buffer) {
    verifier->mark_stored(index, true);
    if (with_buffer) {
      file_block_buffer* buffer = new file_block_buffer;
      buffer->index = index;
      buffer->set_length(block_length(size, index));
      memcpy(buffer->data, content.data() + static_cast<size_t>(index) * block_size,
             static_cast<size_t>(buffer->length));
      buffer->begin_write();
      buffer->end_write();
      if (verifier->offer_buffer(buffer)) {
        ++offered;
      } else {
        delete buffer;
      }
    }
    verifier->advance();
  }

  int64_t bytes_of(uint32_t from, uint32_t to) const {
    int64_t n = 0;
    for (uint32_t index = from; index < to; ++index) n += block_length(size, index);
    return n;
  }

  uv_loop_t loop{};
  std::filesystem::path dir;
  fake_task task;
  int64_t size = 0;
  std::vector<uint8_t> content;
  std::string id;
  std::unique_ptr<file_verifier> verifier;
  int offered = 0;
};

TEST_F(verifier_test, reads_back_only_the_blocks_stored_without_a_held_buffer) {
  const uint32_t window = file_verifier::hold_window;
  struct row {
    const char* name;
    std::vector<uint32_t> order;  // the rest follow in index order
    std::set<uint32_t> without_buffer;
    int64_t read_back;
  };
  const row rows[] = {
      {"in order", {}, {}, 0},
      {"three sources fetching runs of four side by side",
       {0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11},
       {},
       0},
      {"a block whose buffer was freed before it was offered", {}, {2, 3}, bytes_of(2, 4)},
      {"blocks past the window, stored first",
       {window, window + 1, window + 2, window + 3},
       {},
       bytes_of(window, blocks)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    verifier->reset(blocks);
    std::set<uint32_t> done;
    std::vector<uint32_t> order = r.order;
    for (uint32_t index = 0; index < static_cast<uint32_t>(blocks); ++index) {
      if (std::find(order.begin(), order.end(), index) == order.end()) order.push_back(index);
    }
    int before_offered = offered;
    int before_released = task.released;
    for (uint32_t index : order) {
      store(index, r.without_buffer.count(index) == 0);
      drain();  // the loop turns between two writes' completions
    }
    int verified = task.verified;
    verifier->all_claimed();
    drain();
    EXPECT_EQ(task.verified, verified + 1);
    EXPECT_EQ(task.refuted, 0);
    EXPECT_EQ(verifier->bytes_read_back(), r.read_back);
    EXPECT_EQ(verifier->bytes_from_memory(), size - r.read_back);
    EXPECT_EQ(task.released - before_released, offered - before_offered);
  }
}

// A hash slower than the network pauses the sources rather than fall behind
// the window; a gap before the held blocks (a block still on its way) never
// does, or the source bringing it would wait for itself.
TEST_F(verifier_test, the_sources_pause_while_the_hash_has_a_backlog_in_memory) {
  const uint32_t backlog = file_verifier::hash_backlog_blocks;
  for (uint32_t index = 1; index <= backlog + 1; ++index) store(index, true);
  EXPECT_FALSE(verifier->hash_backlog_full());  // block 0 is missing
  store(0, true);  // the loop does not turn: the first step is still queued
  EXPECT_TRUE(verifier->hash_backlog_full());
  drain();
  EXPECT_FALSE(verifier->hash_backlog_full());
  EXPECT_EQ(task.drained, 1);
  EXPECT_EQ(verifier->bytes_read_back(), 0);
}

TEST_F(verifier_test, a_block_given_up_after_it_was_hashed_starts_the_hash_over) {
  for (uint32_t index = 0; index < static_cast<uint32_t>(blocks); ++index) {
    store(index, true);
    drain();
  }
  // Fetched again: its new bytes are hashed from memory, the blocks around
  // it, whose buffers are gone, are read back.
  verifier->forget_block(3);
  EXPECT_EQ(verifier->bytes_from_memory(), 0);
  store(3, true);
  verifier->all_claimed();
  drain();
  EXPECT_EQ(task.verified, 1);
  EXPECT_EQ(task.refuted, 0);
  EXPECT_EQ(verifier->bytes_from_memory(), block_size);
  EXPECT_EQ(verifier->bytes_read_back(), size - block_size);
  EXPECT_EQ(task.released, offered);
}

// Every block is offered before the loop turns: a step hashes on a worker
// thread, the rest are held. ASan checks that no buffer is freed while the
// worker reads it and that every buffer is freed once.
TEST_F(verifier_test, a_reset_while_a_memory_step_runs_drops_its_result_and_keeps_the_buffers) {
  for (uint32_t index = 0; index < static_cast<uint32_t>(blocks); ++index) store(index, true);
  int held = offered;
  ASSERT_GT(held, 1);
  verifier->reset_hash();  // the task idles, or a block changed
  EXPECT_EQ(task.released, held - 1);  // the step's buffer comes back when it ends
  verifier->all_claimed();
  drain();
  EXPECT_EQ(task.released, held);
  EXPECT_EQ(task.verified, 1);
  EXPECT_EQ(verifier->bytes_read_back(), size);
}

TEST_F(verifier_test, a_task_deleted_while_a_memory_step_runs_leaves_the_buffers_to_the_step) {
  for (uint32_t index = 0; index < static_cast<uint32_t>(blocks); ++index) store(index, true);
  int held = offered;
  verifier.reset();  // the step frees its buffer when the worker is done
  EXPECT_EQ(task.released, held - 1);
  drain();
  EXPECT_EQ(task.verified, 0);
}

}  // namespace
