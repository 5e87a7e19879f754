// The time tests share one machine root with the Time Zones tree.
#include <gtest/gtest.h>

#include "tz_fixture.h"

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new TzRoot);
  return RUN_ALL_TESTS();
}
