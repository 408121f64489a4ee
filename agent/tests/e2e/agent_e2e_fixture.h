// The fixture of the end-to-end tests: the shipped agent executable (QX_AGENT_PATH) against the test
// management server on 127.0.0.1:22543, each test in its own temporary folder.
//
// The test process becomes a child subreaper, so that whatever the agent leaves running when it ends
// (a script's process, a grandchild) becomes this process's child; TearDown fails the test for every
// such process that still lives, kills it, and reaps the dead ones.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/agent_process.h"
#include "fakes/test_management_server.h"
#include "foundation/json/json.h"
#include "support/temp_dir.h"

namespace qxtest {

// The bound of waits for the agent's own work (start-up, a reply, the ordered stop); only a failing test
// waits this long.
inline constexpr std::chrono::milliseconds kAgentTimeout = std::chrono::seconds(60);

// The agent executable as the build made it.
const char* AgentPath();

// The id the agent wrote to "agent_id.txt" in `home` (trimmed); "" before its first start.
std::string AgentIdOf(const AgentHome& home);

// A COMMAND running `script` with bash.
qxagent::Json MakeCommand(const std::string& command_id, const std::string& script);

// The processes, other than those in `except`, that are children of this process and still live.
std::vector<int> LiveChildrenExcept(const std::vector<int>& except);

class AgentEndToEndTest : public TempDirTest {
 protected:
  AgentEndToEndTest();
  void TearDown() override;

  // Starts `command` ("daemon", "console", ...) on home_, with the "cfg" argument.
  AgentProcess& StartAgent(const std::string& command);
  // Waits until the stop waiter of the `occurrence`-th run in this home is armed.
  void WaitUntilArmed(std::size_t occurrence = 1);
  // Waits until connection `connection` has carried the handshake and the three requests that follow the
  // advanced settings (so the agent holds no message back any more).
  void WaitUntilSettled(int connection = 1);
  // The first COMMAND_OUTPUT for `command_id`.
  std::optional<ReceivedLine> WaitForCommandOutput(const std::string& command_id);
  // Sends `signal_number`, then expects exit code 0 within kAgentTimeout and the four lines of the
  // ordered stop, in order, after the last "Run core" line of the log.
  void ExpectOrderedStop(int signal_number);
  // The lines of the ordered stop of the last run, in order; a failure names the missing one.
  void ExpectStopLinesInOrder();

  AgentHome home_;
  std::unique_ptr<TestManagementServer> server_;
  std::unique_ptr<AgentProcess> agent_;
};

}  // namespace qxtest
