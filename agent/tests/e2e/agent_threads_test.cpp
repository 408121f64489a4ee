// The real agent's threads as top -H, gdb and a core file show them: every thread but the main one
// carries the name of its work, idle and while a COMMAND runs.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>

#include "e2e/agent_e2e_fixture.h"

namespace qxtest {
namespace {

using ::testing::Contains;
using ::testing::StartsWith;

// Each task of process `pid` (the task id) with its name; a task that ends while being read is left out.
std::map<int, std::string> ThreadNamesOf(int pid) {
  std::map<int, std::string> names;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) {
      names[std::stoi(entry.path().filename().string())] = name;
    }
  }
  return names;
}

// Only the main thread keeps the executable's name; the others are named by their owners, none left at
// the worker's default, and no two alike.
void ExpectNamedForTheirWork(int pid, const std::map<int, std::string>& names) {
  ASSERT_TRUE(names.contains(pid));
  EXPECT_EQ(names.at(pid), "quorvex_agent");
  std::string listed;
  std::set<std::string> distinct;
  for (const auto& [tid, name] : names) {
    listed += " " + name;
    EXPECT_TRUE(distinct.insert(name).second) << name << " names two threads";
    if (tid != pid) {
      EXPECT_THAT(name, StartsWith("qx-")) << "thread " << tid;
      EXPECT_NE(name, "qx-worker") << "thread " << tid;
    }
  }
  std::cout << names.size() << " threads:" << listed << "\n";
}

std::vector<std::string> Values(const std::map<int, std::string>& names) {
  std::vector<std::string> values;
  for (const auto& [tid, name] : names) {
    values.push_back(name);
  }
  return values;
}

TEST_F(AgentEndToEndTest, NamesEveryThreadButTheMainOneForItsWork) {
  const int pid = StartAgent("daemon").pid();
  WaitUntilSettled();
  WaitUntilArmed();

  const std::map<int, std::string> idle = ThreadNamesOf(pid);
  ExpectNamedForTheirWork(pid, idle);
  for (const std::string expected : {"qx-core", "qx-stop-waiter", "qx-connection", "qx-reader", "qx-writer",
                                     "qx-msg-queue", "qx-query-pool", "qx-tick-1000ms"}) {
    EXPECT_THAT(Values(idle), Contains(expected));
  }

  // While a COMMAND's script runs.
  const std::filesystem::path open = dir_.path() / "open";
  const std::string hold = "for i in $(seq 600); do [ -e '" + open.string() + "' ] && break; sleep 0.1; done";
  ASSERT_TRUE(server_->Send(MakeCommand("hold", hold)));
  ASSERT_TRUE(home_.WaitForLog("Process COMMAND message: command_id=hold", 1, kAgentTimeout));
  const std::map<int, std::string> busy = ThreadNamesOf(pid);
  ExpectNamedForTheirWork(pid, busy);
  std::ofstream(open).put('\n');
  ASSERT_TRUE(WaitForCommandOutput("hold"));

  ExpectOrderedStop(SIGTERM);
}

}  // namespace
}  // namespace qxtest
