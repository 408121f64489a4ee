// The real agent's threads as top -H, gdb and a core file show them: every thread but the main one
// carries the name of its work, idle and while a COMMAND runs.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>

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

// ThreadSanitizer's runtime starts a background thread of its own in the agent, which keeps the
// executable's name.
#if defined(__SANITIZE_THREAD__)
constexpr int kSanitizerThreads = 1;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int kSanitizerThreads = 1;
#else
constexpr int kSanitizerThreads = 0;
#endif
#else
constexpr int kSanitizerThreads = 0;
#endif

// Only the main thread keeps the executable's name; the others are named by their owners, none left at
// the worker's default, and (when `distinct_names`) no two alike: while work goes on, a thread that ends
// may still be listed beside its successor of the same name.
void ExpectNamedForTheirWork(int pid, const std::map<int, std::string>& names, bool distinct_names) {
  ASSERT_TRUE(names.contains(pid));
  EXPECT_EQ(names.at(pid), "quorvex_agent");
  std::string listed;
  std::set<std::string> distinct;
  int unnamed_left = kSanitizerThreads;
  for (const auto& [tid, name] : names) {
    listed += " " + name;
    if (tid != pid && name == "quorvex_agent" && unnamed_left > 0) {
      --unnamed_left;
      continue;
    }
    EXPECT_TRUE(distinct.insert(name).second || !distinct_names) << name << " names two threads";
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

  // A thread just started carries its starter's name until it names itself: the names are read again
  // until no name is on two threads but the sanitizer's (bounded, then judged as they are).
  std::map<int, std::string> idle = ThreadNamesOf(pid);
  const auto has_twins = [](const std::map<int, std::string>& names) {
    std::set<std::string> seen;
    int twins = 0;
    for (const auto& [tid, name] : names) {
      twins += seen.insert(name).second ? 0 : 1;
    }
    return twins > kSanitizerThreads;
  };
  for (int i = 0; i < 200 && has_twins(idle); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    idle = ThreadNamesOf(pid);
  }
  ExpectNamedForTheirWork(pid, idle, true);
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
  ExpectNamedForTheirWork(pid, busy, false);
  std::ofstream(open).put('\n');
  ASSERT_TRUE(WaitForCommandOutput("hold"));

  ExpectOrderedStop(SIGTERM);
}

}  // namespace
}  // namespace qxtest
