/*
 * Runs an agent process against a test server and checks how it behaves and how it ends. The
 * constructor prepares the server and the certificates before a test calls StartAgent; the test
 * then waits on log lines or received messages, and ExpectOrderedStop signals the agent and reads
 * its log. The helpers share home_, server_ and agent_, so those that signal need a started agent.
 * An ASSERT that fails inside a helper returns from that helper only, and the test body goes on.
 */
#include "e2e/agent_e2e_fixture.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>

#include "support/process_watch.h"

#ifndef QX_AGENT_PATH
#error "QX_AGENT_PATH must name the agent executable"
#endif

namespace qxtest {
namespace {

using qxagent::Json;

// Cuts the end only; leading blanks stay. For "ab \n" the last kept index is 1, so erasing starts
// at 2; text of blanks alone gives npos and is erased from 0.
std::string Trimmed(std::string text) {
  const auto last = text.find_last_not_of(" \t\r\n");
  text.erase(last == std::string::npos ? 0 : last + 1);
  return text;
}

// The command line holds the arguments with NUL bytes between them, so the name is searched for
// anywhere in it rather than compared with the whole.
bool IsTestServer(int pid) {
  return ReadWholeTextFile("/proc/" + std::to_string(pid) + "/cmdline").find("test_management_server") !=
         std::string::npos;
}

}  // namespace

const char* AgentPath() {
  return QX_AGENT_PATH;
}

std::string AgentIdOf(const AgentHome& home) {
  return Trimmed(ReadWholeTextFile(home.CfgFolder() / "agent_id.txt"));
}

Json MakeCommand(const std::string& command_id, const std::string& script) {
  return Json(Json::object{
      {"message_type", "COMMAND"},
      {"command_id", command_id},
      {"command_instance_id", "instance-" + command_id},
      {"command_name", "query " + command_id},
      {"command_lang", "bash"},
      {"command_text", script},
  });
}

std::vector<int> LiveChildrenExcept(const std::vector<int>& except) {
  std::vector<int> live;
  for (const ProcessStat& child : ChildrenOfThisProcess()) {
    if (std::find(except.begin(), except.end(), child.pid) != except.end()) {
      continue;
    }
    // This test must come before IsTestServer: a zombie's command line reads as empty, so a dead
    // test server would count as a live process. WNOHANG keeps the reaping from blocking.
    if (child.state == 'Z') {
      // An orphan that ended after its parent: reap it, it holds nothing.
      ::waitpid(child.pid, nullptr, WNOHANG);
      continue;
    }
    if (!IsTestServer(child.pid)) {
      live.push_back(child.pid);
    }
  }
  return live;
}

AgentEndToEndTest::AgentEndToEndTest() : home_(dir_.path() / "agent") {
  // Orphans of the agent become this process's children, where TearDown finds them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  server_ = std::make_unique<TestManagementServer>(dir_.path() / "server");
  server_->InstallAgentCertificates(home_.CfgFolder());
}

void AgentEndToEndTest::TearDown() {
  std::vector<int> except;
  // The agent has to end before the scan below, because its children pass to this process only
  // then.
  if (agent_ && !agent_->HasExited()) {
    ADD_FAILURE() << "the agent still runs at the end of the test; killing it";
    agent_->Kill();
  }
  for (int pid : LiveChildrenExcept(except)) {
    // The command line is read before the kill, since it is empty afterwards.
    ADD_FAILURE() << "process " << pid << " ("
                  << ReadWholeTextFile("/proc/" + std::to_string(pid) + "/cmdline")
                  << ") was left running by the agent";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  if (HasFailure() && agent_) {
    std::cerr << "--- agent standard error:\n" << agent_->StandardError() << "--- end\n";
  }
}

AgentProcess& AgentEndToEndTest::StartAgent(const std::string& command) {
  // A second call replaces agent_, which ends the life of the earlier object and of references to
  // it; TearDown looks at the latest one only.
  agent_ = std::make_unique<AgentProcess>(AgentPath(), std::vector<std::string>{command, home_.CfgArgument()},
                                          home_);
  return *agent_;
}

void AgentEndToEndTest::WaitUntilArmed(std::size_t occurrence) {
  ASSERT_TRUE(home_.WaitForLog(kStopWaiterArmedLine, occurrence, kAgentTimeout))
      << "the stop waiter of run " << occurrence << " was not armed";
}

void AgentEndToEndTest::WaitUntilSettled(int connection) {
  // Without the connection number, messages from an earlier run would satisfy the waits of a later
  // one.
  const auto on_connection = [connection](const ReceivedLine& line) { return line.connection == connection; };
  ASSERT_TRUE(server_->WaitForMessage("HANDSHAKE", on_connection, kAgentTimeout));
  ASSERT_TRUE(server_->WaitForMessage("DOWNLOAD_ADVANCED_SETTINGS", on_connection, kAgentTimeout));
  ASSERT_TRUE(server_->WaitForMessage("DOWNLOAD_BATCH_SCHEDULES", on_connection, kAgentTimeout));
  ASSERT_TRUE(server_->WaitForMessage("DOWNLOAD_RULES", on_connection, kAgentTimeout));
}

std::optional<ReceivedLine> AgentEndToEndTest::WaitForCommandOutput(const std::string& command_id) {
  return server_->WaitForMessage(
      "COMMAND_OUTPUT",
      [&command_id](const ReceivedLine& line) {
        return line.message["command_id"].string_value() == command_id;
      },
      kAgentTimeout);
}

void AgentEndToEndTest::ExpectOrderedStop(int signal_number) {
  ASSERT_TRUE(agent_->Signal(signal_number)) << "the agent ended before the signal";
  const std::optional<int> status = agent_->WaitForExit(kAgentTimeout);
  ASSERT_TRUE(status.has_value()) << "the agent did not stop within the bound";
  EXPECT_EQ(*status, 0);
  ExpectStopLinesInOrder();
}

void AgentEndToEndTest::ExpectStopLinesInOrder() {
  const std::vector<std::string> lines = home_.LogLines();
  std::size_t position = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Keeps the last match, so the stop lines of an earlier run in the same log cannot count. With
    // "Run core" at 0 and 5, the search starts at 5.
    if (lines[i].find("Run core") != std::string::npos) {
      position = i;
    }
  }
  for (const char* expected : {"Stop signal received", "Initiate stop agent", "Agent stopped", "Exit core"}) {
    const auto found = std::find_if(
        lines.begin() + static_cast<std::ptrdiff_t>(position), lines.end(),
        [expected](const std::string& line) { return line.find(expected) != std::string::npos; });
    // Must be fatal: end() would otherwise become the next start position.
    ASSERT_NE(found, lines.end()) << "no \"" << expected << "\" after the previous stop line";
    position = static_cast<std::size_t>(found - lines.begin());
  }
}

}  // namespace qxtest
