// Test entry: the logger runs quietly for every test program and committed
// lines are captured, so tests can look for the lines the system logs.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/logger.h"
#include "common/platform.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  seed_random();
  start_logger("", getenv("DADERARAV_TEST_LOG") != nullptr ? 0 : 1);
  set_all_levels(0);
  set_log_capture(true);
  int rc = RUN_ALL_TESTS();
  set_log_capture(false);
  stop_logger();
  return rc;
}
