// What a script can make the whole agent hold: a query whose output passes the cap is answered with its
// cut error, and the next query still runs. The test prints the agent's resident peak (VmHWM) before and
// after, for the figures of a change.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "e2e/agent_e2e_fixture.h"
#include "support/process_memory.h"

namespace qxtest {
namespace {

using qxagent::Json;

void PrintPeak(const char* what, int pid, long before) {
  std::cout << what << ": agent VmHWM " << before << " KiB before, " << StatusKiB(pid, "VmHWM")
            << " KiB after" << std::endl;
}

TEST_F(AgentEndToEndTest, QueryWhoseOutputPassesTheCapIsAnsweredWithTheCutError) {
  AgentProcess& agent = StartAgent("daemon");
  WaitUntilSettled();
  const long before = StatusKiB(agent.pid(), "VmHWM");
  ASSERT_TRUE(server_->Send(MakeCommand("endless", "head -c 300000000 /dev/zero")));
  ASSERT_TRUE(server_->Send(MakeCommand("control", "echo 'State: alive'")));
  const std::optional<ReceivedLine> cut = WaitForCommandOutput("endless");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->message["command_result"],
            Json("Data source output passed 64 MiB and was cut; the query has no result."));
  const std::optional<ReceivedLine> control = WaitForCommandOutput("control");
  ASSERT_TRUE(control);
  EXPECT_EQ(control->message["command_result"], Json("ok"));
  PrintPeak("300 MB of script output", agent.pid(), before);

  WaitUntilArmed();
  ExpectOrderedStop(SIGTERM);
}

// `exec yes` passes the cap in a second and never ends: it is answered "cut" then, and a one-row query
// sent after it has started is answered at once, not after the endless one's 15-minute limit (the test
// above, whose script ends by itself, is the control).
TEST_F(AgentEndToEndTest, EndlessQueryIsAnsweredCutAtTheCapAndTheNextOneRuns) {
  StartAgent("daemon");
  WaitUntilSettled();
  ASSERT_TRUE(server_->Send(MakeCommand("endless", "exec yes")));
  ASSERT_TRUE(home_.WaitForLog("Process COMMAND message: command_id=endless", 1, kAgentTimeout));
  ASSERT_TRUE(server_->Send(MakeCommand("after", "echo 'State: alive'")));
  const std::optional<ReceivedLine> cut = WaitForCommandOutput("endless");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->message["command_result"],
            Json("Data source output passed 64 MiB and was cut; the query has no result."));
  const std::optional<ReceivedLine> after = WaitForCommandOutput("after");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->message["command_output"]["none"]["0"], Json("alive"));

  WaitUntilArmed();
  ExpectOrderedStop(SIGTERM);
}

}  // namespace
}  // namespace qxtest
