// A termination request in the middle of a fast download: the agent must
// leave within its grace time and leave files that a restart can trust.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/platform.h"
#include "daderarav/fileblock.h"
#include "daderarav/filestorage.h"
#include "tests/support_lab.h"

namespace {

// Empty string when the mask is absent or verifies and every block it claims
// holds the media's bytes; otherwise what is wrong.
std::string mask_fault(const lab_network& net, int32_t* claimed) {
  *claimed = 0;
  std::string mask = read_file(net.mask_path);
  if (mask.empty()) return "";
  mask_layout l = layout_for(net.size);
  const uint8_t* image = reinterpret_cast<const uint8_t*>(mask.data());
  if (static_cast<int32_t>(mask.size()) != l.image_size) return "mask size";
  if (!mask_checksum_ok(image, l.image_size)) return "mask checksum";
  if (mask_file_size(image) == 0) return "";  // created, never flushed
  if (mask_file_size(image) != net.size) return "mask file size";
  if (!mask_claims_consistent(image, net.size)) return "mask claims";
  std::string store = read_file(net.store_path);
  std::string media = read_file(net.media_path);
  for (int32_t i = 0; i < l.n_blocks; ++i) {
    if (!bitmap_test(mask_bitmap(image), static_cast<uint32_t>(i))) continue;
    ++*claimed;
    size_t at = static_cast<size_t>(i) * block_size;
    size_t len = static_cast<size_t>(block_length(net.size, static_cast<uint32_t>(i)));
    if (store.size() < at + len || store.compare(at, len, media, at, len) != 0) {
      return "claimed block " + std::to_string(i) + " differs";
    }
  }
  return "";
}

}  // namespace

TEST(shutdown, sigterm_during_a_full_speed_download_exits_in_time_with_a_sound_mask) {
  lab_network net;
  ASSERT_TRUE(net.make_media(128 * static_cast<int64_t>(block_size) + 123));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(net.start_source());
  ASSERT_TRUE(net.start_tracker());
  ASSERT_TRUE(net.start_agent());
  net.ctl("setting", "upspeed=0&dlspeed=2000000000");
  ASSERT_EQ(net.start_download(true).body, "{\"ret\": 200}");
  // In the transfer, with blocks arriving from the sources.
  ASSERT_TRUE(net.agent->wait_output("block geted:", 20000)) << net.agent->out().substr(0, 3000);
  int64_t finished = 0;
  net.state_now(&finished);
  ASSERT_LT(finished, net.size) << "finished before the signal; make the file larger";
  net.agent->send_signal(SIGTERM);
  int64_t sent = now_ms();
  ASSERT_TRUE(net.agent->wait_exit(6000)) << "still running 6 s after SIGTERM";
  int64_t took = now_ms() - sent;
  EXPECT_LE(took, 6000);
  EXPECT_EQ(net.agent->exit_code(), 0);
  int32_t claimed = 0;
  EXPECT_EQ(mask_fault(net, &claimed), "");
  // Progress that the agent had counted is not thrown away by the exit.
  EXPECT_GT(claimed, 0) << "finished " << finished << " at the signal";
  printf("exit %lld ms after the signal; finished at the signal %lld of %lld, claimed blocks "
         "after the exit %d\n",
         static_cast<long long>(took), static_cast<long long>(finished),
         static_cast<long long>(net.size), claimed);
}
