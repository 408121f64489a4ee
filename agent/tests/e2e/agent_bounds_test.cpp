// What a server or a script can make the whole agent hold: a query whose output has no end is answered
// with its cut error, and COMMANDs that would pass the bound of those waiting are answered busy at once.
// Each test prints the agent's resident peak (VmHWM) before and after, for the figures of a change.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "e2e/agent_e2e_fixture.h"
#include "support/shell_command.h"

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

TEST_F(AgentEndToEndTest, CommandsPastTheBoundOfThoseWaitingAreAnsweredBusyAtOnce) {
  AgentProcess& agent = StartAgent("daemon");
  WaitUntilSettled();
  const long before = StatusKiB(agent.pid(), "VmHWM");
  // The first query runs until the test lets it end; 20 MiB of padding each, three fit under 64 MiB.
  const std::filesystem::path go = dir_.path() / "go";
  ASSERT_TRUE(server_->Send(MakeCommand(
      "blocker", "while [ ! -e " + ShellQuote(go.string()) + " ]; do sleep 0.05; done; echo 'State: done'")));
  const std::string padding(20u << 20, 'p');
  for (int n = 1; n <= 5; ++n) {
    Json::object command = MakeCommand("padded-" + std::to_string(n), "echo 'State: ran'").object_items();
    command["padding"] = padding;
    ASSERT_TRUE(server_->Send(Json(std::move(command))));
  }
  const std::string busy = "The agent is busy: the queries waiting to run would pass 64 MiB; this query was not run.";
  for (const int n : {4, 5}) {
    SCOPED_TRACE(n);
    const std::optional<ReceivedLine> output = WaitForCommandOutput("padded-" + std::to_string(n));
    ASSERT_TRUE(output);
    EXPECT_EQ(output->message["command_result"], Json(busy));
  }
  // Answered while the first still runs: nothing else has been answered yet.
  EXPECT_EQ(server_->Messages("COMMAND_OUTPUT").size(), 2u);
  PrintPeak("five 20 MiB COMMANDs behind a running query", agent.pid(), before);

  std::ofstream(go.string()) << "";
  for (const std::string name : {"blocker", "padded-1", "padded-2", "padded-3"}) {
    SCOPED_TRACE(name);
    const std::optional<ReceivedLine> output = WaitForCommandOutput(name);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->message["command_result"], Json("ok"));
  }
  WaitUntilArmed();
  ExpectOrderedStop(SIGTERM);
}

}  // namespace
}  // namespace qxtest
