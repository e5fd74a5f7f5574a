// Downloads end to end: the real agent fetches a file from vrm-source servers
// it learns through vrm-tracker, all on loopback.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <ostream>
#include <string>

#include "common/platform.h"
#include "protocol/tarvolink.h"
#include "tests/support_lab.h"

namespace {

const int64_t block = 262144;

// Counts the entries of the "peers" array of a "peer" reply.
int active_sources(const std::string& json) {
  size_t start = json.find("\"peers\":[");
  size_t stop = json.find("],\"freepeers\"");
  if (start == std::string::npos || stop == std::string::npos) return -1;
  std::string list = json.substr(start, stop - start);
  return static_cast<int>(std::count(list.begin(), list.end(), '{'));
}

}  // namespace

TEST(download, three_sources_fetch_a_file_with_a_short_last_block) {
  lab_network net;
  ASSERT_TRUE(net.make_media(10 * block + 1000));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(net.start_source());
  ASSERT_TRUE(net.start_tracker());
  ASSERT_TRUE(net.start_agent());
  // Slow enough to watch: 4 Mbit/s, 1 MB per two-second window.
  EXPECT_EQ(net.ctl("setting", "upspeed=0&dlspeed=4000").body, "{\"ret\": 200}");
  EXPECT_EQ(net.start_download(true).body, "{\"ret\": 200}");

  bool saw_downloading = false;
  int most_sources = 0;
  int64_t deadline = now_ms() + 30000;
  int state = -1;
  while (now_ms() < deadline) {
    state = net.state_now();
    if (state == 1) saw_downloading = true;
    http_reply peers = net.ctl("peer", "fileid=" + net.id);
    most_sources = std::max(most_sources, active_sources(peers.body));
    if (state == 2) break;
    sleep_us(50000);
  }
  ASSERT_EQ(state, 2) << net.agent->out().substr(0, 3000);
  EXPECT_TRUE(saw_downloading);
  EXPECT_GE(most_sources, 1);
  EXPECT_LE(most_sources, 3);
  int64_t finished = 0;
  net.state_now(&finished);
  EXPECT_EQ(finished, net.size);
  EXPECT_EQ(sha1_of_file(net.store_path), net.id);
  std::string files = net.ctl("files").body;
  EXPECT_EQ(files, "[\"" + net.id + "\"]");
  http_reply peer = net.ctl("peer", "fileid=" + net.id);
  EXPECT_NE(peer.body.find("\"state\":1"), std::string::npos) << peer.body;  // idle again
  EXPECT_TRUE(net.agent->wait_output("download finished:" + net.id, 2000));
}

TEST(download, a_killed_agent_resumes_from_its_mask) {
  lab_network net;
  ASSERT_TRUE(net.make_media(40 * block + 77));
  ASSERT_TRUE(net.start_source());
  ASSERT_TRUE(net.start_source());
  ASSERT_TRUE(net.start_tracker());
  ASSERT_TRUE(net.start_agent());
  net.ctl("setting", "upspeed=0&dlspeed=8000");  // 2 MB a window: the first flush after 24 blocks
  ASSERT_EQ(net.start_download(true).body, "{\"ret\": 200}");
  // The first flush writes the fresh mask; the second claims 24 blocks.
  int64_t deadline = now_ms() + 20000;
  auto flushes = [&net] {
    std::string out = net.agent->out();
    size_t n = 0;
    for (size_t at = out.find("sync ok:"); at != std::string::npos; at = out.find("sync ok:", at + 1)) ++n;
    return n;
  };
  while (flushes() < 2 && now_ms() < deadline) sleep_us(20000);
  ASSERT_GE(flushes(), 2u);
  int64_t before = 0;
  net.state_now(&before);
  net.kill_agent();
  ASSERT_LT(before, net.size) << "finished before the kill; slow it down";

  ASSERT_TRUE(net.start_agent());
  ASSERT_EQ(net.start_download(true).body, "{\"ret\": 200}");
  ASSERT_TRUE(net.agent->wait_output("open ok:" + net.id, 10000)) << net.agent->out();
  EXPECT_EQ(net.agent->out().find("create mask file:"), std::string::npos);
  ASSERT_TRUE(net.wait_state(2, 30000));
  EXPECT_EQ(sha1_of_file(net.store_path), net.id);
  // Fewer blocks than the whole file came the second time.
  size_t fetched = 0;
  std::string out = net.agent->out();
  for (size_t at = out.find("block geted:"); at != std::string::npos; at = out.find("block geted:", at + 1)) {
    ++fetched;
  }
  EXPECT_LT(fetched, 41u);
}

TEST(download, a_corrupted_block_is_fetched_again) {
  lab_network net;
  ASSERT_TRUE(net.make_media(6 * block + 5000));
  ASSERT_TRUE(net.start_source({"--corrupt-block", "2"}));
  ASSERT_TRUE(net.start_tracker());
  ASSERT_TRUE(net.start_agent());
  ASSERT_EQ(net.start_download(true).body, "{\"ret\": 200}");
  ASSERT_TRUE(net.wait_state(2, 30000)) << net.agent->out().substr(0, 3000);
  EXPECT_NE(net.agent->out().find("bad block checksum"), std::string::npos);
  EXPECT_EQ(sha1_of_file(net.store_path), net.id);
}

TEST(download, a_source_answering_200_is_dropped_and_the_others_finish) {
  lab_network net;
  ASSERT_TRUE(net.make_media(8 * block + 10));
  ASSERT_TRUE(net.start_source({"--fault", "200"}));
  ASSERT_TRUE(net.start_source());
  ASSERT_TRUE(net.start_tracker());
  ASSERT_TRUE(net.start_agent());
  net.ctl("setting", "upspeed=0&dlspeed=8000");
  ASSERT_EQ(net.start_download(true).body, "{\"ret\": 200}");
  ASSERT_TRUE(net.wait_state(2, 40000)) << net.agent->out().substr(0, 3000);
  EXPECT_NE(net.agent->out().find("bad response code:200"), std::string::npos);
  EXPECT_EQ(sha1_of_file(net.store_path), net.id);
}

TEST(download, pause_then_start_completes_and_stop_removes_the_task) {
  lab_network net;
  ASSERT_TRUE(net.make_media(16 * block + 3));
  ASSERT_TRUE(net.start_source());
  ASSERT_TRUE(net.start_tracker());
  ASSERT_TRUE(net.start_agent());
  net.ctl("setting", "upspeed=0&dlspeed=8000");  // 1 MB/s
  ASSERT_EQ(net.start_download(true).body, "{\"ret\": 200}");
  ASSERT_TRUE(net.agent->wait_output("block geted:", 10000));
  EXPECT_EQ(net.ctl("pause", "fileid=" + net.id).body, "{\"ret\": 200}");
  ASSERT_TRUE(net.agent->wait_output("change 2 tick state", 10000)) << net.agent->out();
  EXPECT_EQ(net.state_now(), 0);

  net.ctl("setting", "upspeed=0&dlspeed=0");
  ASSERT_EQ(net.start_download(true).body, "{\"ret\": 200}");
  ASSERT_TRUE(net.wait_state(2, 30000));
  EXPECT_EQ(sha1_of_file(net.store_path), net.id);

  EXPECT_EQ(net.ctl("stop", "fileid=" + net.id).body, "{\"ret\": 200}");
  int64_t deadline = now_ms() + 5000;
  while (now_ms() < deadline && net.ctl("files").body != "[]") sleep_us(50000);
  EXPECT_EQ(net.ctl("files").body, "[]");
}

TEST(download, a_complete_file_started_to_serve_stays_idle) {
  lab_network net;
  ASSERT_TRUE(net.make_media(3 * block));
  ASSERT_TRUE(net.start_source());
  ASSERT_TRUE(net.start_tracker());
  ASSERT_TRUE(net.start_agent());
  ASSERT_EQ(net.start_download(true).body, "{\"ret\": 200}");
  ASSERT_TRUE(net.wait_state(2, 20000));
  net.stop_agent();

  ASSERT_TRUE(net.start_agent());
  ASSERT_EQ(net.start_download(false).body, "{\"ret\": 200}");
  EXPECT_TRUE(net.wait_state(2, 5000));
  // A consumer reopens the files; the task reports finished without sources.
  sleep_us(500000);
  EXPECT_EQ(net.agent->out().find("start_request"), std::string::npos);
  EXPECT_EQ(net.state_now(), 2);
}

TEST(download, links_are_validated_before_anything_is_created) {
  lab_network net;
  ASSERT_TRUE(net.make_media(block + 1));
  ASSERT_TRUE(net.start_tracker());
  ASSERT_TRUE(net.start_agent());
  const std::string h = net.id;
  struct row {
    std::string link;
    const char* log;  // the warning it logs, or "" for none
  };
  const row rows[] = {
      {"http://N=a|S=5|H=" + h + "|", ""},
      {"tarvo://", ""},
      {"tarvo://S=5", "bad url, size: 1"},
      {"tarvo://N=a|S=0|H=" + h + "|", "bad file size:"},
      {"tarvo://N=a|S=-5|H=" + h + "|", "bad file size:"},
      {"tarvo://N=a|S=12x|H=" + h + "|", "bad file size:"},
      {"tarvo://N=a|S=100000000000000|H=" + h + "|", "bad file size:"},
      {"tarvo://N=a|S=5|H=" + h.substr(0, 39) + "|", "bad file id:"},
      {"tarvo://N=a|S=5|H=" + h + "0|", "bad file id:"},
      {"tarvo://N=a|S=5|H=" + std::string(40, 'g') + "|", "bad file id format:"},
      {"tarvo://N=a|S=5|", "bad file id:"},
  };
  for (const row& r : rows) {
    http_reply reply = net.start_download(true, r.link);
    EXPECT_EQ(reply.status, 200) << r.link;
    EXPECT_EQ(reply.body, "{\"ret\": 500}") << r.link;
    if (*r.log != 0) {
      EXPECT_TRUE(net.agent->wait_output(r.log, 2000)) << r.link;
    }
  }
  EXPECT_EQ(net.ctl("files").body, "[]");

  // The mask must never be the store file itself.
  http_reply same = net.ctl("start", "url=" + url_encode(net.link) + "&store=" + url_encode(net.store_path) +
                                         "&mask=" + url_encode(net.store_path) + "&dl=1");
  EXPECT_EQ(same.body, "{\"ret\": 500}");
  EXPECT_EQ(net.ctl("files").body, "[]");
}

TEST(download, an_upper_case_id_downloads_like_its_lower_case_twin) {
  lab_network net;
  ASSERT_TRUE(net.make_media(2 * block + 99));
  ASSERT_TRUE(net.start_source());
  ASSERT_TRUE(net.start_tracker());
  ASSERT_TRUE(net.start_agent());
  std::string upper = net.id;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  std::string link = format_tarvo_link("media.bin", net.size, upper);
  ASSERT_EQ(net.start_download(true, link).body, "{\"ret\": 200}");
  ASSERT_TRUE(net.wait_state(2, 20000)) << net.agent->out().substr(0, 3000);
  EXPECT_EQ(sha1_of_file(net.store_path), net.id);
  EXPECT_EQ(net.ctl("files").body, "[\"" + upper + "\"]");
  http_reply stats = http_exchange(net.control, "POST", "/stats?" + control_auth(time(nullptr)), "",
                                   "ids=" + net.id + "," + std::string(40, 'c'));
  EXPECT_EQ(stats.body.find("{\"" + net.id + "\":{\"state\":2, "), 0u) << stats.body;
  EXPECT_NE(stats.body.find(",\"" + std::string(40, 'c') + "\":{\"state\":0}}"), std::string::npos);
}

TEST(download, a_finished_task_started_on_new_files_downloads_again) {
  lab_network net;
  ASSERT_TRUE(net.make_media(3 * block + 12));
  ASSERT_TRUE(net.start_source());
  ASSERT_TRUE(net.start_tracker());
  ASSERT_TRUE(net.start_agent());
  ASSERT_EQ(net.start_download(true).body, "{\"ret\": 200}");
  ASSERT_TRUE(net.wait_state(2, 20000));
  net.store_path = net.dir.file("again.bin");
  net.mask_path = net.dir.file("again.mask");
  ASSERT_EQ(net.start_download(true).body, "{\"ret\": 200}");
  // Until the new files are opened the task still reports the old ones, so
  // wait for the second finish in the log.
  const std::string done = "download finished:" + net.id;
  int64_t deadline = now_ms() + 20000;
  auto finishes = [&] {
    std::string out = net.agent->out();
    size_t n = 0;
    for (size_t at = out.find(done); at != std::string::npos; at = out.find(done, at + 1)) ++n;
    return n;
  };
  while (now_ms() < deadline && finishes() < 2) sleep_us(50000);
  EXPECT_EQ(finishes(), 2u);
  int64_t finished = 0;
  EXPECT_EQ(net.state_now(&finished), 2);
  EXPECT_EQ(finished, net.size);
  EXPECT_EQ(sha1_of_file(net.store_path), net.id);
}

TEST(download, a_failing_disk_ends_the_task_cleanly) {
  struct row {
    const char* name;
    bool store_exists;  // at its full length, beside a torn mask
    const char* line;
  };
  const row rows[] = {
      // The store file cannot be given its length: nothing is written.
      {"new files", false, "create file err:"},
      // It has its length already: the block writes past 1 MiB fail.
      {"files of a torn download", true, "write file error"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    lab_network net;
    ASSERT_TRUE(net.make_media(12 * block));
    ASSERT_TRUE(net.start_source());
    ASSERT_TRUE(net.start_tracker());
    if (r.store_exists) {
      write_file(net.store_path, std::string(static_cast<size_t>(net.size), 'x'));
      write_file(net.mask_path, std::string(900, 'm'));
    }
    // Files may not grow past 1 MiB, nor be written past it.
    net.agent_prefix = {"/bin/sh", "-c", "ulimit -f 2048; exec \"$0\" \"$@\""};
    ASSERT_TRUE(net.start_agent());
    ASSERT_EQ(net.start_download(true).body, "{\"ret\": 200}");
    ASSERT_TRUE(net.agent->wait_output(r.line, 20000)) << net.agent->out().substr(0, 3000);
    int64_t deadline = now_ms() + 10000;
    while (now_ms() < deadline && net.ctl("files").body != "[]") sleep_us(50000);
    EXPECT_EQ(net.ctl("files").body, "[]");
    // Nothing leaked: the sanitizers would fail the exit.
    net.stop_agent();
    EXPECT_EQ(net.agent->exit_code(), 0) << net.agent->err().substr(0, 3000);
  }
}

// ---------------------------------------------------------------------------
// Sources that misbehave, next to one good source.

namespace {

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct bad_kind {
  const char* name;
  std::vector<std::string> args;
  bool spoils_blocks;  // its blocks fail verification
};

void PrintTo(const bad_kind& kind, std::ostream* out) { *out << kind.name; }

class bad_source : public testing::TestWithParam<bad_kind> {};

}  // namespace

TEST_P(bad_source, the_good_source_finishes_and_the_bad_one_is_backed_off) {
  const bad_kind& kind = GetParam();
  lab_network net;
  ASSERT_TRUE(net.make_media(16 * block + 321));
  ASSERT_TRUE(net.start_source());
  ASSERT_TRUE(net.start_source(kind.args));
  ASSERT_TRUE(net.start_tracker());
  ASSERT_TRUE(net.start_agent());
  // 2 MB/s: the good source alone needs about two seconds.
  net.ctl("setting", "upspeed=0&dlspeed=16000");
  ASSERT_EQ(net.start_download(true).body, "{\"ret\": 200}");
  ASSERT_TRUE(net.wait_state(2, 30000)) << net.agent->out().substr(0, 3000);
  EXPECT_EQ(sha1_of_file(net.store_path), net.id);
  std::string out = net.agent->out();
  size_t warnings = count_of(out, "bad block checksum");
  if (kind.spoils_blocks) {
    EXPECT_GE(warnings, 1u);
  }
  EXPECT_LE(warnings, 10u);
  // A blamed or stalling source is not handed the same blocks again and again.
  int64_t bad_requests = net.stop_source(1);
  int64_t good_requests = net.stop_source(0);
  EXPECT_GE(good_requests, 1);
  EXPECT_GE(bad_requests, 1);
  EXPECT_LE(bad_requests, 10);
}

INSTANTIATE_TEST_SUITE_P(
    kinds, bad_source,
    testing::Values(bad_kind{"wrong_digest", {"--bad-digest"}, true},
                    bad_kind{"shifted_data", {"--shift-data"}, true},
                    bad_kind{"never_answers", {"--never-answer"}, false},
                    bad_kind{"half_a_body_then_silence", {"--stall-mid-body"}, false},
                    bad_kind{"closes_mid_body", {"--close-mid-body", "always"}, false}),
    [](const testing::TestParamInfo<bad_kind>& info) { return std::string(info.param.name); });

TEST(file_check, wrong_bytes_the_block_digests_miss_are_not_reported_finished) {
  lab_network net;
  ASSERT_TRUE(net.make_media(5 * block + 77));
  ASSERT_TRUE(net.start_source({"--flip-unsampled"}));
  uint16_t port = net.source_ports[0];
  ASSERT_TRUE(net.start_tracker());
  ASSERT_TRUE(net.start_agent());
  ASSERT_EQ(net.start_download(true).body, "{\"ret\": 200}");
  ASSERT_TRUE(net.agent->wait_output("file check err:" + net.id, 20000)) << net.agent->out().substr(0, 3000);
  EXPECT_TRUE(net.agent->wait_output("sources:127.0.0.1:" + std::to_string(port) + "(6)", 1000));
  ASSERT_TRUE(net.wait_state(4, 5000));
  http_reply stat = net.stat();
  EXPECT_EQ(json_number(stat.body, "err_code"), -1004) << stat.body;
  // The blocks are no longer claimed, in memory nor in the mask file.
  EXPECT_EQ(json_number(stat.body, "finished_size"), 0) << stat.body;
  sleep_us(500000);
  EXPECT_EQ(net.state_now(), 4);
  EXPECT_EQ(net.agent->out().find("download finished:"), std::string::npos);

  // The source mends its ways; a later start fetches the blocks again.
  net.stop_source(0);
  child_process mended;
  ASSERT_TRUE(mended.start({bin_path("vrm-source"), "--port", std::to_string(port), "--file",
                            net.media_path}));
  ASSERT_TRUE(mended.wait_output("listening on", 10000));
  ASSERT_EQ(net.start_download(true).body, "{\"ret\": 200}");
  ASSERT_TRUE(net.wait_state(2, 20000)) << net.agent->out().substr(0, 3000);
  EXPECT_EQ(sha1_of_file(net.store_path), net.id);
  EXPECT_EQ(json_number(net.stat().body, "err_code"), 0);
}

TEST(file_check, with_a_good_source_listed_too_the_file_ends_right) {
  lab_network net;
  ASSERT_TRUE(net.make_media(8 * block + 5));
  ASSERT_TRUE(net.start_source({"--flip-unsampled"}));
  ASSERT_TRUE(net.start_source());
  ASSERT_TRUE(net.start_tracker());
  ASSERT_TRUE(net.start_agent());
  // Slow enough that both sources supply blocks.
  net.ctl("setting", "upspeed=0&dlspeed=16000");
  ASSERT_EQ(net.start_download(true).body, "{\"ret\": 200}");
  ASSERT_TRUE(net.agent->wait_output("file check err:" + net.id, 20000)) << net.agent->out().substr(0, 3000);
  ASSERT_TRUE(net.wait_state(2, 40000)) << net.agent->out().substr(0, 5000);
  EXPECT_EQ(sha1_of_file(net.store_path), net.id);
  EXPECT_TRUE(net.agent->wait_output("bad source:127.0.0.1:" + std::to_string(net.source_ports[0]), 1000))
      << net.agent->out().substr(0, 5000);
  EXPECT_EQ(json_number(net.stat().body, "err_code"), 0);
}

TEST(download, a_flood_of_listed_sources_keeps_the_peer_table_bounded) {
  lab_network net;
  ASSERT_TRUE(net.make_media(8 * block + 9));
  ASSERT_TRUE(net.start_source());
  // Every list the tracker sends ends with 100 sources never listed before.
  ASSERT_TRUE(net.start_tracker({"--invent-sources", "100"}));
  ASSERT_TRUE(net.start_agent());
  net.ctl("setting", "upspeed=0&dlspeed=2000");  // 250 kB/s: still downloading after 5 s
  ASSERT_EQ(net.start_download(true).body, "{\"ret\": 200}");
  // The logins over UDP and HTTP and the first heartbeat list 300 made-up sources.
  ASSERT_TRUE(net.tracker.wait_output("heartbeat sid:", 15000)) << net.tracker.out();
  sleep_us(300000);
  ASSERT_EQ(net.state_now(), 1);
  std::string peers = net.ctl("peer", "fileid=" + net.id).body;
  EXPECT_LE(count_of(peers, "\"addr\""), 200u);
  EXPECT_LT(peers.size(), 16000u);
  // The good source still finishes the download.
  net.ctl("setting", "upspeed=0&dlspeed=0");
  ASSERT_TRUE(net.wait_state(2, 30000)) << net.agent->out().substr(0, 3000);
  EXPECT_EQ(sha1_of_file(net.store_path), net.id);
}

TEST(download, a_good_source_listed_behind_many_dead_ones_is_used) {
  lab_network net;
  ASSERT_TRUE(net.make_media(6 * block + 3));
  ASSERT_TRUE(net.start_source());
  // Every list starts with the same 150 sources on closed ports; the working
  // source is listed only from the first heartbeat on, 5 s after the login.
  ASSERT_TRUE(net.start_tracker({"--dead-sources", "150", "--sources-after", "5"}));
  ASSERT_TRUE(net.start_agent());
  ASSERT_EQ(net.start_download(true).body, "{\"ret\": 200}");
  ASSERT_TRUE(net.tracker.wait_output("heartbeat sid:", 15000)) << net.tracker.out();
  int64_t listed = now_ms();
  // Alone, the source serves this file in well under a second. Fewer blocks
  // than three sources take at once: the dead ones can hold all of them.
  ASSERT_TRUE(net.wait_state(2, 30000)) << net.agent->out().substr(0, 3000);
  int64_t took = now_ms() - listed;
  EXPECT_EQ(sha1_of_file(net.store_path), net.id);
  std::string out = net.agent->out();
  // Dead sources are tried, but neither they nor idle ones fill the log.
  EXPECT_LT(count_of(out, "no blocks, maybe finished"), 50u) << took << " ms";
  EXPECT_LT(count_of(out, "http err\n"), 1000u) << took << " ms";
}

TEST(download, a_serve_only_start_on_missing_or_damaged_files_keeps_the_task) {
  struct row {
    const char* name;
    bool damaged;  // files present, mask garbage; else no files at all
  };
  for (const row& r : {row{"missing", false}, row{"damaged", true}}) {
    SCOPED_TRACE(r.name);
    lab_network net;
    ASSERT_TRUE(net.make_media(3 * block + 1));
    ASSERT_TRUE(net.start_source());
    ASSERT_TRUE(net.start_tracker());
    ASSERT_TRUE(net.start_agent());
    if (r.damaged) {
      write_file(net.store_path, std::string(static_cast<size_t>(net.size), 'x'));
      write_file(net.mask_path, std::string(900, 'm'));
    }
    ASSERT_EQ(net.start_download(false).body, "{\"ret\": 200}");
    ASSERT_TRUE(net.agent->wait_output("open file error:", 5000));
    sleep_us(500000);
    EXPECT_EQ(net.ctl("files").body, "[\"" + net.id + "\"]");
    EXPECT_EQ(net.state_now(), 0);
    // Downloading it later works.
    ASSERT_EQ(net.start_download(true).body, "{\"ret\": 200}");
    ASSERT_TRUE(net.wait_state(2, 20000)) << net.agent->out().substr(0, 3000);
    EXPECT_EQ(sha1_of_file(net.store_path), net.id);
  }
}

TEST(download, written_blocks_are_claimed_by_the_mask_soon_after_the_sources_stall) {
  lab_network net;
  ASSERT_TRUE(net.make_media(40 * block));
  ASSERT_TRUE(net.start_source());
  ASSERT_TRUE(net.start_tracker());
  ASSERT_TRUE(net.start_agent());
  net.ctl("setting", "upspeed=0&dlspeed=8000");  // 1 MB/s
  ASSERT_EQ(net.start_download(true).body, "{\"ret\": 200}");
  // The fresh mask is written first; then a few blocks, far fewer than the
  // count that starts a flush on its own.
  ASSERT_TRUE(net.agent->wait_output("sync ok:", 10000));
  int64_t deadline = now_ms() + 10000;
  int64_t got = 0;
  while (now_ms() < deadline && got < 4 * block) {
    net.state_now(&got);
    sleep_us(20000);
  }
  ASSERT_GE(got, 4 * block);
  // The source stalls: no write completes any more.
  net.sources[0]->send_signal(SIGSTOP);
  auto claimed = [&net] {
    std::string mask = read_file(net.mask_path);
    if (mask.size() < 32) return int64_t{-1};
    int64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(mask[24 + static_cast<size_t>(i)]);
    return v;
  };
  // Within the flush limit of the last write (a few seconds), the mask file
  // claims every block written, although far fewer than the block count
  // that starts a flush on its own are waiting.
  int64_t written = 0;
  deadline = now_ms() + 8000;
  while (now_ms() < deadline) {
    net.state_now(&written);
    if (claimed() == written) break;
    sleep_us(50000);
  }
  EXPECT_EQ(claimed(), written);
  EXPECT_LT(written, 20 * block);
  net.sources[0]->send_signal(SIGCONT);
}
