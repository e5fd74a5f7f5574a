// The event runtime: lists, queues, the looper, timers and the logger.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/eventlooper.h"
#include "common/linklist.h"
#include "common/logger.h"
#include "common/mqueue.h"
#include "common/platform.h"

namespace {

struct item {
  explicit item(int v) : value(v) { node.item = this; }
  int value;
  list_node node;
};

std::vector<int> values_of(linklist<item>& list) {
  std::vector<int> out;
  list.begin();
  while (item* it = list.next()) out.push_back(it->value);
  return out;
}

}  // namespace

TEST(linklist, refuses_double_insertion_and_strangers) {
  linklist<item> a, b;
  item x(1), y(2), z(3);
  a.add_tail(&x.node);
  a.add_head(&x.node);  // this list's head, single element: both links null
  EXPECT_EQ(a.count(), 1);
  EXPECT_TRUE(log_capture_contains("could not add 2 head"));
  a.add_tail(&y.node);
  b.add_tail(&y.node);  // linked elsewhere
  EXPECT_TRUE(log_capture_contains("could not add 2 tail"));
  EXPECT_EQ(b.count(), 0);
  EXPECT_FALSE(a.remove(&z.node));
  EXPECT_EQ(a.count(), 2);
  EXPECT_EQ(values_of(a), (std::vector<int>{1, 2}));
  a.clear();
  EXPECT_EQ(a.pop_head(), nullptr);
  EXPECT_EQ(a.count(), 0);
}

TEST(linklist, removing_the_returned_element_while_iterating_is_safe) {
  linklist<item> list;
  item v[4] = {item(0), item(1), item(2), item(3)};
  for (item& it : v) list.add_tail(&it.node);
  list.begin();
  while (item* it = list.next()) {
    if (it->value % 2 == 0) list.remove(&it->node);
  }
  EXPECT_EQ(values_of(list), (std::vector<int>{1, 3}));
  item w(9);
  list.insert_before(&v[3].node, &w.node);
  EXPECT_EQ(values_of(list), (std::vector<int>{1, 9, 3}));
  list.clear();
}

TEST(hash_list, iterates_every_bucket_and_finds_by_key) {
  hash_list<item> table(16);
  item v[3] = {item(15), item(31), item(47)};  // all in the last bucket
  for (item& it : v) table.insert(static_cast<uint32_t>(it.value), &it.node);
  table.insert(15, &v[0].node);  // already linked: refused, count unchanged
  EXPECT_EQ(table.count(), 3);
  std::vector<int> seen;
  table.begin();
  while (item* it = table.next()) seen.push_back(it->value);
  EXPECT_EQ(seen, (std::vector<int>{15, 31, 47}));
  EXPECT_EQ(table.next(), nullptr);
  EXPECT_EQ(table.find(31, [](item* it) { return it->value == 31; }), &v[1]);
  EXPECT_EQ(table.find(30, [](item* it) { return it->value == 30; }), nullptr);
  EXPECT_TRUE(table.remove(31, &v[1].node));
  EXPECT_FALSE(table.remove(31, &v[1].node));
  EXPECT_EQ(table.count(), 2);
  table.clear();
}

// The walk visits only buckets that may hold items: across the words of
// that record, into a last word that is only partly a table's, and past a
// bucket emptied since, which stays visited once it is filled again.
TEST(hash_list, a_walk_finds_items_in_every_part_of_a_large_table) {
  hash_list<item> table(200);
  item v[6] = {item(0), item(63), item(64), item(130), item(199), item(263)};  // 263 -> bucket 63
  for (item& it : v) table.insert(static_cast<uint32_t>(it.value), &it.node);
  auto walk = [&] {
    std::vector<int> seen;
    table.begin();
    while (item* it = table.next()) seen.push_back(it->value);
    return seen;
  };
  EXPECT_EQ(walk(), (std::vector<int>{0, 63, 263, 64, 130, 199}));
  table.remove(130, &v[3].node);
  table.remove(199, &v[4].node);
  EXPECT_EQ(walk(), (std::vector<int>{0, 63, 263, 64}));
  table.insert(130, &v[3].node);
  EXPECT_EQ(walk(), (std::vector<int>{0, 63, 263, 64, 130}));
  table.clear();
  EXPECT_TRUE(walk().empty());
  table.insert(199, &v[4].node);
  EXPECT_EQ(walk(), (std::vector<int>{199}));
  table.clear();
}

// Iteration may stop before the last bucket once every item was returned;
// removing the current item or inserting during the walk must not make it
// stop before an item that was there all along.
TEST(hash_list, an_iteration_that_changes_the_table_still_sees_every_item) {
  hash_list<item> table(16);
  item v[3] = {item(1), item(5), item(9)};
  for (item& it : v) table.insert(static_cast<uint32_t>(it.value), &it.node);
  item late(7);  // lands between the current item and the last one
  std::vector<int> seen;
  table.begin();
  while (item* it = table.next()) {
    seen.push_back(it->value);
    if (it->value == 5) {
      table.remove(5, &it->node);
      table.insert(7, &late.node);
    }
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 5, 7, 9}));
  EXPECT_EQ(table.count(), 3);
  seen.clear();
  table.begin();
  while (item* it = table.next()) seen.push_back(it->value);
  EXPECT_EQ(seen, (std::vector<int>{1, 7, 9}));
  table.clear();
}

TEST(mqueue, keeps_fifo_order_across_threads) {
  mqueue<int> q;
  int out = 0;
  EXPECT_FALSE(q.pop(out));
  q.push(1);
  EXPECT_TRUE(q.pop(out));
  q.push(2);  // after the last pop the new cell is head and tail
  EXPECT_TRUE(q.pop(out));
  EXPECT_EQ(out, 2);
  const int per_thread = 2000;
  std::thread t1([&] { for (int i = 0; i < per_thread; ++i) q.push(i); });
  std::thread t2([&] { for (int i = 0; i < per_thread; ++i) q.push(per_thread + i); });
  t1.join();
  t2.join();
  int last_low = -1, last_high = per_thread - 1, n = 0;
  while (q.pop(out)) {
    ++n;
    if (out < per_thread) {
      EXPECT_GT(out, last_low);
      last_low = out;
    } else {
      EXPECT_GT(out, last_high);
      last_high = out;
    }
  }
  EXPECT_EQ(n, 2 * per_thread);
}

// ---------------------------------------------------------------------------

namespace {

// A looper that records its messages and timer expiries and stops itself.
class test_looper : public eventlooper {
 public:
  bool init_result = true;
  bool uninit_called = false;
  std::vector<int> events;
  std::vector<unsigned> fired;
  std::function<void(test_looper*)> at_init;
  std::function<void(test_looper*, unsigned)> at_timer;

  bool on_init() override {
    if (at_init) at_init(this);
    set_timer(999, 5000, false);  // safety net: no test may hang
    return init_result;
  }
  void on_uninit() override { uninit_called = true; }
  void on_event(_looper_msg* msg) override { events.push_back(msg->type); }
  void on_timer(unsigned id) override {
    if (id == 999) {
      post(msg_exit);
      return;
    }
    fired.push_back(id);
    if (at_timer) at_timer(this, id);
  }
};

}  // namespace

TEST(eventlooper, drains_posts_in_order_and_keeps_handling_after_exit) {
  test_looper looper;
  looper.at_init = [](test_looper* l) {
    l->post(7);
    l->post(8);
    l->post(9);
    l->post(msg_exit);
    l->post(10);
  };
  EXPECT_TRUE(looper.run());
  EXPECT_EQ(looper.events, (std::vector<int>{7, 8, 9, 10}));
  EXPECT_TRUE(looper.uninit_called);
  EXPECT_EQ(looper.state(), looper_exited);
  EXPECT_FALSE(looper.run());
}

TEST(eventlooper, failed_init_skips_the_loop_and_uninit) {
  test_looper looper;
  looper.init_result = false;
  EXPECT_TRUE(looper.run());
  EXPECT_FALSE(looper.uninit_called);
  EXPECT_EQ(looper.state(), looper_exited);
}

TEST(eventlooper, posts_from_another_thread_wake_the_loop) {
  test_looper looper;
  std::thread poster;
  looper.at_init = [&poster](test_looper* l) {
    poster = std::thread([l] {
      for (int i = 0; i < 100; ++i) l->post(2000 + i);
      l->post(msg_exit);
    });
  };
  looper.run();
  poster.join();
  ASSERT_EQ(looper.events.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(looper.events[i], 2000 + i);
}

namespace {
class counting_service : public service_base {
 public:
  explicit counting_service(eventlooper* owner) : service_base(owner) {}
  int fired = 0;
  void on_timer(unsigned) override { ++fired; }
};
}  // namespace

TEST(eventlooper, a_service_destroyed_while_the_loop_runs_releases_its_handles) {
  test_looper looper;
  counting_service* svc = nullptr;
  looper.at_init = [&svc](test_looper* l) {
    svc = new counting_service(l);
    svc->set_timer(1, 1, true);
    svc->post(5);
    l->set_timer(1, 30, false);
  };
  looper.at_timer = [&svc](test_looper* l, unsigned) {
    EXPECT_GT(svc->fired, 0);
    delete svc;  // leaves close callbacks pending; the teardown runs them
    svc = nullptr;
    l->post(msg_exit);
  };
  looper.run();
  EXPECT_EQ(svc, nullptr);
}

TEST(evtimer, restart_keeps_one_timer_and_one_shots_rearm_from_their_callback) {
  test_looper looper;
  int one_shot_runs = 0;
  looper.at_init = [](test_looper* l) {
    l->set_timer(1, 20, true);
    l->set_timer(1, 20, true);  // restart, not a second timer
    l->set_timer(2, 10, false);
    l->kill_timer(77);  // not armed: ignored
  };
  looper.at_timer = [&one_shot_runs](test_looper* l, unsigned id) {
    if (id == 2) {
      EXPECT_FALSE(l->has_timer(2));  // free again before the callback
      if (++one_shot_runs < 3) l->set_timer(2, 10, false);
      return;
    }
    int ones = 0;
    for (unsigned f : l->fired) ones += f == 1;
    if (ones == 3) {
      l->kill_timer(1);  // killing the firing periodic timer stops it
      l->set_timer(3, 60, false);
    }
    if (id == 3) l->post(msg_exit);
  };
  looper.run();
  int ones = 0;
  for (unsigned f : looper.fired) ones += f == 1;
  EXPECT_EQ(ones, 3);
  EXPECT_EQ(one_shot_runs, 3);
}

namespace {
class lite_timer : public evtimer_lite {
 public:
  using evtimer_lite::evtimer_lite;
  int runs = 0;
  test_looper* looper = nullptr;
  void on_timer() override {
    EXPECT_FALSE(is_set());
    if (++runs < 3) {
      set(5, false);
    } else {
      looper->post(msg_exit);
    }
  }
};
}  // namespace

TEST(evtimer_lite, one_shot_sets_itself_again_from_its_callback) {
  test_looper looper;
  lite_timer* t = nullptr;
  looper.at_init = [&t](test_looper* l) {
    t = new lite_timer(l->get_loop());
    t->looper = l;
    t->set(5, false);
  };
  looper.run();
  // Destroyed after the loop is gone would be too late for its handle; it is
  // idle now, so deleting it closes nothing.
  EXPECT_EQ(t->runs, 3);
  delete t;
}

TEST(now_ms, never_decreases) {
  int64_t prev = now_ms();
  for (int i = 0; i < 1000; ++i) {
    int64_t t = now_ms();
    EXPECT_GE(t, prev);
    prev = t;
  }
}

// ---------------------------------------------------------------------------

TEST(logger, line_prefix_is_exact) {
  take_log_capture();
  LOG_INFO << "hello:" << 42 << " " << static_cast<int64_t>(-7) << end;
  std::vector<std::string> lines = take_log_capture();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  std::string expected_start = std::string("[INFO :cm:TestBody:") + __FILE__ + ":";
  EXPECT_EQ(line.compare(0, expected_start.size(), expected_start), 0) << line;
  size_t close = line.find(']');
  ASSERT_NE(close, std::string::npos);
  // "%d-%02d-%02d %02d:%02d:%02d-%03d " is 24 characters for a four-digit year.
  std::string when = line.substr(close + 1, 24);
  int y, mo, d, h, mi, s, ms;
  EXPECT_EQ(sscanf(when.c_str(), "%4d-%2d-%2d %2d:%2d:%2d-%3d", &y, &mo, &d, &h, &mi, &s, &ms), 7)
      << when;
  EXPECT_EQ(when[23], ' ');
  EXPECT_EQ(line.substr(close + 25), "hello:42 -7");
}

TEST(logger, filters_by_level_and_enabled) {
  logger_module* cm = log_module_cm();
  struct row {
    int32_t level;
    uint8_t enabled;
    bool debug, info, warn, error;
  };
  const row rows[] = {
      {0, 1, true, true, true, true},
      {1, 1, false, true, true, true},
      {3, 1, false, false, false, true},
      {0, 0, false, false, true, true},
  };
  for (const row& r : rows) {
    cm->level = r.level;
    cm->enabled = r.enabled;
    take_log_capture();
    LOG_DEBUG << "d" << end;
    LOG_INFO << "i" << end;
    LOG_WARN << "w" << end;
    LOG_ERROR << "e" << end;
    std::vector<std::string> lines = take_log_capture();
    auto has = [&lines](const char* tag) {
      for (const std::string& l : lines) {
        if (l.compare(0, 7, tag) == 0) return true;
      }
      return false;
    };
    EXPECT_EQ(has("[DEBUG:"), r.debug) << r.level << " " << int(r.enabled);
    EXPECT_EQ(has("[INFO :"), r.info) << r.level << " " << int(r.enabled);
    EXPECT_EQ(has("[WARN :"), r.warn) << r.level << " " << int(r.enabled);
    EXPECT_EQ(has("[ERROR:"), r.error) << r.level << " " << int(r.enabled);
  }
  cm->level = 0;
  cm->enabled = 1;
}

TEST(logger, a_duplicate_module_keeps_the_first) {
  testing::internal::CaptureStdout();
  {
    logger_module again("cm");
    EXPECT_FALSE(again.registered);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "duplicate log module def:cm\n");
  EXPECT_EQ(find_log_module("cm"), log_module_cm());
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

uint64_t number_after(const std::string& text, const std::string& what) {
  size_t at = text.find(what);
  return at == std::string::npos ? 0 : strtoull(text.c_str() + at + what.size(), nullptr, 10);
}

TEST(logger, a_writer_that_cannot_write_bounds_the_queue_and_drops_the_lowest_levels) {
  // The test program's logger is running quietly; run one whose standard
  // output is a pipe that nobody reads until the end.
  set_log_capture(false);
  stop_logger();
  fflush(stdout);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  int saved_stdout = dup(1);
  ASSERT_GE(saved_stdout, 0);
  dup2(pipe_fds[1], 1);
  close(pipe_fds[1]);
  // No assertion may print until standard output is back.
  bool started = start_logger("", 0);

  const int debug_lines = 40000;  // about 40 MiB of text
  const std::string filler(1000, 'd');
  int64_t most_pending = 0;
  int64_t slowest_us = 0;
  for (int i = 0; i < debug_lines; ++i) {
    auto before = std::chrono::steady_clock::now();
    LOG_DEBUG << "debug line " << i << " " << filler << end;
    auto took = std::chrono::steady_clock::now() - before;
    slowest_us = std::max<int64_t>(
        slowest_us, std::chrono::duration_cast<std::chrono::microseconds>(took).count());
    most_pending = std::max(most_pending, log_pending_bytes());
  }
  // The queue holds debug lines up to their share; these still fit.
  const int error_lines = 20;
  for (int i = 0; i < error_lines; ++i) LOG_ERROR << "error line " << i << end;
  most_pending = std::max(most_pending, log_pending_bytes());

  std::string out;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  });
  stop_logger();
  fflush(stdout);
  dup2(saved_stdout, 1);  // the last write end of the pipe closes: the reader ends
  close(saved_stdout);
  reader.join();
  close(pipe_fds[0]);
  ASSERT_TRUE(start_logger("", 1));
  set_log_capture(true);

  ASSERT_TRUE(started);
  EXPECT_LE(most_pending, 1 << 20);
  EXPECT_LT(slowest_us, 1000000) << "a caller waited for the writer";
  ASSERT_EQ(count_of(out, "log lines dropped:"), 1u) << out.size();
  uint64_t dropped = number_after(out, "log lines dropped:");
  EXPECT_EQ(number_after(out, " debug:"), dropped);
  EXPECT_EQ(number_after(out, " error:"), 0u);
  // Every debug line was either written or counted, and the errors all came through.
  EXPECT_EQ(count_of(out, "debug line ") + dropped, static_cast<size_t>(debug_lines));
  EXPECT_GT(dropped, static_cast<uint64_t>(debug_lines) / 2);
  EXPECT_EQ(count_of(out, "error line "), static_cast<size_t>(error_lines));
  EXPECT_NE(out.find("[WARN :cm:report_dropped:"), std::string::npos);
}

TEST(logger, writes_dated_files_in_its_directory) {
  // The test program's logger is running; stop it and run one with a directory.
  set_log_capture(false);
  stop_logger();
  char tmpl[] = "/tmp/daderarav-log-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  date_time old;
  days_ago_time(old, 10);  // inside the 7..14 day range that rolling deletes
  std::string old_file = log_file_name(dir, old.year, old.month, old.day);
  FILE* f = fopen(old_file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);

  ASSERT_TRUE(start_logger(dir, 1));
  LOG_ERROR << "to the file" << end;
  testing::internal::CaptureStdout();
  stop_logger();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "wait log thread exit\r\n");

  date_time today;
  local_time(today);
  std::string name = log_file_name(dir, today.year, today.month, today.day);
  char expected[64];
  snprintf(expected, sizeof expected, "/%04d%02d%02d.log", today.year, today.month, today.day);
  EXPECT_EQ(name, dir + expected);
  FILE* in = fopen(name.c_str(), "r");
  ASSERT_NE(in, nullptr);
  char buf[512] = {0};
  size_t n = fread(buf, 1, sizeof buf - 1, in);
  fclose(in);
  EXPECT_NE(std::string(buf, n).find("to the file\n"), std::string::npos);
  EXPECT_NE(access(old_file.c_str(), F_OK), 0) << "old file survived";
  remove(name.c_str());
  rmdir(dir.c_str());

  ASSERT_TRUE(start_logger("", 1));
  set_log_capture(true);
}
