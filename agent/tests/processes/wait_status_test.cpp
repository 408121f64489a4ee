/*
 * Checks with a table of raw Linux wait statuses how DecodeWaitStatus tells an ended process from
 * a stopped or continued one, and which exit code it reports.
 */
#include "processes/linux/wait_status.h"

#include <gtest/gtest.h>

namespace process_tools::unix_like {
namespace {

TEST(WaitStatusTest, DecodesExitSignalStopAndContinue) {
  struct Case {
    const char* name;
    int status;
    bool ended;
    bool exited_normally;
    int code;  // -7: left unchanged
  };
  // An exit code sits in the second byte, so 0x0300 gives 3. A signal gives 128 plus its number: 9
  // becomes 137, and 0x80 | 11 becomes 139 because the core dump bit is left out.
  const Case cases[] = {
      {"exit 0", 0x0000, true, true, 0},
      {"exit 3", 0x0300, true, true, 3},
      {"exit 255", 0xff00, true, true, 255},
      {"SIGINT", 2, true, false, 130},
      {"SIGKILL", 9, true, false, 137},
      {"SIGSEGV with core dump", 0x80 | 11, true, false, 139},
      {"stopped by SIGSTOP", 0x137f, false, false, -7},
      {"continued", 0xffff, false, false, -7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int code = -7;
    const DecodedWaitStatus decoded = DecodeWaitStatus(c.status, code);
    EXPECT_EQ(decoded.ended, c.ended);
    EXPECT_EQ(decoded.exited_normally, c.exited_normally);
    EXPECT_EQ(code, c.code);
  }
}

}  // namespace
}  // namespace process_tools::unix_like
