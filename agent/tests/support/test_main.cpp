// The main of every test binary: the process starts as the agent does, with descriptors 0 to 2 open
// and SIGPIPE ignored, so that tests see the conditions the agent's code runs in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/system/process_start.h"

int main(int argc, char** argv) {
  qxagent::PrepareProcessStart();
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
