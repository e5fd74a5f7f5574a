// The control tool's own logic: signing, links, encoding and reading replies.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "lab/ctlclient.h"
#include "protocol/tarvolink.h"

namespace {

// A file in a fresh temporary directory, removed with it.
class temp_file {
 public:
  // mkdtemp rewrites the X's of pattern in place and returns it, so the directory name is copied
  // into dir before pattern leaves scope; the file itself is created only by write.
  explicit temp_file(const std::string& name) {
    char pattern[] = "/tmp/ctl-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    dir = made != nullptr ? made : "";
    path = dir + "/" + name;
  }
  // The file is unlinked before the directory because rmdir removes only an empty directory;
  // neither result is checked, so a file that was never written causes no failure here.
  ~temp_file() {
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
  // "wb" truncates, so each call replaces the whole contents; the ASSERT macros return from this
  // helper only, not from the calling test.
  void write(const std::string& data) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
    fclose(f);
  }

  std::string dir;
  std::string path;
};

}  // namespace

TEST(ctl_sign, matches_digests_computed_independently) {
  // MD5 over "&~%", the decimal text and the 8 little-endian bytes, from a
  // separate implementation.
  struct row {
    int64_t t;
    const char* k;
  };
  const row rows[] = {
      {1700000000, "c55f536f338bc1daef33c13a823f6533"},
      {-5, "248bcdbfc5da7267aad1d95ec2f57de3"},
      {0, "c267d30e3f56e686b1c1a4ab0c8640b2"},
  };
  // Each row's time goes through ctl_sign alone, and streaming r.t names the failing row.
  for (const row& r : rows) EXPECT_EQ(ctl_sign(r.t), r.k) << r.t;
}

TEST(ctl_client, target_carries_the_query_first_then_t_k_and_callback) {
  ctl_client c;
  c.callback = "cb 1";
  c.time_offset = 1000000;
  std::string target = c.build_target("stat", "fileid=AB");
  // 18 is the length of "/stat?fileid=AB&t=", so the query comes first and t follows it directly.
  ASSERT_EQ(target.compare(0, 18, "/stat?fileid=AB&t="), 0) << target;
  // The +3 skips "&t="; strtoll then stops at the '&' that opens "&k=".
  size_t t_at = target.find("&t=") + 3;
  size_t k_at = target.find("&k=");
  int64_t t = std::strtoll(target.c_str() + t_at, nullptr, 10);
  int64_t expected = static_cast<int64_t>(time(nullptr)) + c.time_offset;
  // Together with the next check, t must equal the expected second or the one before it.
  EXPECT_LE(expected - t, 1);  // the clock may tick between the two reads
  EXPECT_LE(t, expected);
  EXPECT_EQ(target.substr(k_at + 3, 32), ctl_sign(t));
  // k_at + 35 skips the 3 characters of "&k=" and the 32 digest characters, so only the callback,
  // with its space encoded as %20, may follow.
  EXPECT_EQ(target.substr(k_at + 35), "&callback=cb%201");

  c.sign = false;
  c.callback.clear();
  // With signing off and no callback, the target is the path, '?', and the query as given, even
  // when the query is empty.
  EXPECT_EQ(c.build_target("speed", ""), "/speed?");
  EXPECT_EQ(c.build_target("stat", "x=1"), "/stat?x=1");
}

TEST(ctl_link, names_the_file_and_hashes_it_across_several_reads) {
  temp_file f("movie clip.bin");
  // 5 MiB plus 7 bytes; since 251 does not divide 1048576, no two mebibytes of the data are alike.
  std::string data(5 * 1048576 + 7, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  f.write(data);
  std::string link, error;
  ASSERT_TRUE(ctl_make_link(f.path, &link, &error)) << error;
  // S is 5 * 1048576 + 7 = 5242887, and the name keeps its space unencoded.
  EXPECT_EQ(link, "tarvo://N=movie clip.bin|S=5242887|H=7954b1b045f7e4c17381e315c0e2a2b96f7216d5|");
}

TEST(ctl_link, refuses_files_it_cannot_describe) {
  temp_file empty("empty");
  empty.write("");
  std::string link, error;
  EXPECT_FALSE(ctl_make_link(empty.path, &link, &error));
  EXPECT_NE(error.find("empty"), std::string::npos) << error;
  EXPECT_FALSE(ctl_make_link(empty.dir + "/missing", &link, &error));
  EXPECT_FALSE(ctl_make_link(empty.dir, &link, &error));  // a directory cannot be read
  // None of the three failed calls may write into link, checked once after all of them.
  EXPECT_TRUE(link.empty());
  // A "|" in the name would end the N= field and start a field of its own.
  EXPECT_EQ(format_tarvo_link("a|S=0", 12, "ab"), "tarvo://N=a_S=0|S=12|H=ab|");
}

TEST(ctl_url_encode, keeps_only_unreserved_characters) {
  EXPECT_EQ(ctl_url_encode("tarvo://N=a b|S=1&x+y%"),
            "tarvo%3A%2F%2FN%3Da%20b%7CS%3D1%26x%2By%25");
  EXPECT_EQ(ctl_url_encode("A-z_0.9~"), "A-z_0.9~");
  // The second argument lists extra characters to keep, so ',' passes through while the space is
  // still encoded.
  EXPECT_EQ(ctl_url_encode("a,b c", ","), "a,b%20c");
  // The explicit length keeps the NUL byte; bytes are encoded as unsigned values, so 0xff gives
  // %FF.
  EXPECT_EQ(ctl_url_encode(std::string("\xff\x00", 2)), "%FF%00");
}

TEST(ctl_json, reads_numbers_and_counts_peers) {
  const std::string stat =
      "cb({\"state\":1, \"dspeed\":2048, \"uspeed\":0, \"file_size\":5000000000,"
      "\"finished_size\":1250000000,\"err_code\": -1001});";
  struct row {
    const char* key;
    bool found;
    int64_t value;
  };
  const row rows[] = {
      {"state", true, 1},        {"dspeed", true, 2048},
      {"file_size", true, 5000000000LL}, {"finished_size", true, 1250000000},
      {"err_code", true, -1001}, {"size", false, 0},
  };
  for (const row& r : rows) {
    int64_t v = 0;
    EXPECT_EQ(ctl_json_number(stat, r.key, &v), r.found) << r.key;
    // The "size" row finds nothing although "file_size" and "finished_size" end with it, so only
    // whole keys match; on a miss v keeps its 0.
    EXPECT_EQ(v, r.value) << r.key;
  }
  int64_t up = 0;
  // A number written inside quotes is read as well.
  EXPECT_TRUE(ctl_json_number("{\"up\":\"77\",\"runtime\":3}", "up", &up));
  EXPECT_EQ(up, 77);
  EXPECT_TRUE(ctl_json_number("{\"state\": 0}", "state", &up));
  EXPECT_EQ(up, 0);

  EXPECT_EQ(ctl_count_peers("{\"state\":5,\"dspeed\":0,\"uspeed\":0,\"srcpeer\":2,\"peers\":["
                            "{\"addr\":\"1.2.3.4:80\",\"ptype\":1,\"dspeed\":1,\"dbytes\":2,"
                            "\"uspeed\":3,\"ubytes\":4},{\"addr\":\"5.6.7.8:9\",\"ptype\":2,"
                            "\"dspeed\":1,\"dbytes\":2,\"uspeed\":3,\"ubytes\":4}],"
                            "\"freepeers\":[{\"addr\":\"9.9.9.9:1\",\"ptype\":2}]}"),
            2);
  EXPECT_EQ(ctl_count_peers("{\"peers\":[],\"freepeers\":[{\"addr\":\"a\",\"ptype\":2}]}"), 0);
  // A reply with no "peers" array gives -1, unlike an empty array's 0; entries under "freepeers"
  // are never counted.
  EXPECT_EQ(ctl_count_peers("{\"state\": 0}"), -1);
}

TEST(ctl_progress_line, shows_percent_speed_time_left_and_sources) {
  struct row {
    int64_t finished, size, speed;
    int sources;
    const char* line;
  };
  // In the first row 262144 of 1048576 bytes is 25.0%, 262144 B/s is 256.0 KiB/s, and the 786432
  // bytes left take 3 s. Zero speed before the end shows --:--:--, a source count of -1 shows "?",
  // and the last row's 7549747200 bytes at 1572864 B/s (1.5 MiB/s) take 4800 s, shown as 1:20:00.
  const row rows[] = {
      {262144, 1048576, 262144, 3, " 25.0%  256.0 KiB/s  ETA 0:00:03  sources 3  262144/1048576 bytes"},
      {0, 0, 0, -1, "  0.0%  0.0 KiB/s  ETA --:--:--  sources ?  0/0 bytes"},
      {1048576, 1048576, 0, 0, "100.0%  0.0 KiB/s  ETA 0:00:00  sources 0  1048576/1048576 bytes"},
      {1, 3, 0, 1, " 33.3%  0.0 KiB/s  ETA --:--:--  sources 1  1/3 bytes"},
      {0, 7549747200LL, 1572864, 12,
       "  0.0%  1.5 MiB/s  ETA 1:20:00  sources 12  0/7549747200 bytes"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(ctl_progress_line(r.finished, r.size, r.speed, r.sources), r.line);
  }
}
