// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include "harness.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  harness::parse_arguments(argc, argv);
  // A zone of our own, ahead of UTC by a fraction of an hour, so that local time is told from UTC
  // and nothing depends on the zone of whoever runs the tests. The program inherits it.
  setenv("TZ", "<+0530>-5:30", 1);
  tzset();
  return RUN_ALL_TESTS();
}
