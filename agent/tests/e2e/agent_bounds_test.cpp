// What a script can make the whole agent hold: a query whose output passes the cap is answered with its
// cut error, and the next query still runs. The test prints the agent's resident peak (VmHWM) before and
// after, for the figures of a change.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "e2e/agent_e2e_fixture.h"

namespace qxtest {
namespace {

using qxagent::Json;

// A field of /proc/<pid>/status in KiB; -1 when it cannot be read.
long StatusKiB(int pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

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

// A server line of 30 MiB is read, parsed and dropped as an unknown message, and the session goes on. The
// test prints the agent's resident peak over its resident size at connect, as a multiple of the line.
TEST_F(AgentEndToEndTest, ThirtyMiBServerLineIsParsedAndTheSessionGoesOn) {
  AgentProcess& agent = StartAgent("daemon");
  WaitUntilSettled();
  const long atConnect = StatusKiB(agent.pid(), "VmRSS");
  constexpr std::size_t kData = std::size_t{30} * 1024 * 1024;
  std::string line = "{\"message_type\": \"NO_SUCH_MESSAGE\", \"data\": \"";
  line.append(kData, 'x');
  line += "\"}";
  ASSERT_TRUE(server_->SendLine(line));
  // 30 MiB through TLS: a minute under the sanitizers on a busy machine.
  ASSERT_TRUE(home_.WaitForLog("Unknown message type received: NO_SUCH_MESSAGE", 1, std::chrono::minutes(5)));
  const long peak = StatusKiB(agent.pid(), "VmHWM");
  std::cout << "30 MiB server line: agent VmRSS " << atConnect << " KiB at connect, VmHWM " << peak
            << " KiB after; rise "
            << static_cast<double>(peak - atConnect) * 1024 / static_cast<double>(line.size())
            << " times the line" << std::endl;
  ASSERT_TRUE(server_->Send(MakeCommand("after-large-line", "echo 'State: alive'")));
  const std::optional<ReceivedLine> control = WaitForCommandOutput("after-large-line");
  ASSERT_TRUE(control);
  EXPECT_EQ(control->connection, 1);

  WaitUntilArmed();
  ExpectOrderedStop(SIGTERM);
}

}  // namespace
}  // namespace qxtest
