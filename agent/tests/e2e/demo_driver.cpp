// qx_demo_driver: the agent's main job in one run, for scripts/demo.sh. In a new temporary folder it
// starts the test management server on 127.0.0.1:22543 and `quorvex_agent console cfg=...` pointed at
// that folder, sends one COMMAND (host name and kernel release as a row), prints the COMMAND and the
// COMMAND_OUTPUT, stops the agent with SIGINT, checks that it exits with 0 and removes the folder.
//
// Usage: qx_demo_driver [path of quorvex_agent]. Exit code 0 when the COMMAND was answered and the agent
// stopped cleanly, else 1 (the agent's log stays in the folder then, and its path is printed).
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "e2e/agent_process.h"
#include "fakes/test_management_server.h"
#include "foundation/files/temporary_path.h"
#include "foundation/json/json.h"

namespace {

using qxagent::Json;
using qxtest::AgentHome;
using qxtest::AgentProcess;
using qxtest::TestManagementServer;

constexpr std::chrono::seconds kTimeout(60);

// The query, as the server would send it: one row keyed by the host name.
const char kQuery[] =
    "echo \"QX_KEY: $(hostname)\"\n"
    "echo \"Host name: $(hostname)\"\n"
    "echo \"Kernel release: $(uname -r)\"\n";

std::filesystem::path MakeFolder() {
  return qxagent::TemporaryDirectory("quorvex-demo-", "", {}).Release();
}

bool RunDemo(const std::filesystem::path& agent_path, const std::filesystem::path& folder) {
  TestManagementServer server(folder / "server");
  // Every line so that the stop waiter's readiness shows in the log; the file stays in the folder.
  const AgentHome home(folder / "agent", qxtest::AgentHomeOptions{.org_id = "org-demo", .log_level = 0});
  server.InstallAgentCertificates(home.CfgFolder());

  std::cout << "== agent: " << agent_path.string() << " console " << home.CfgArgument() << "\n";
  AgentProcess agent(agent_path, {"console", home.CfgArgument()}, home);
  if (!server.WaitForMessage("DOWNLOAD_RULES", {}, kTimeout)) {
    std::cerr << "the agent did not connect and ask for its rules\n";
    return false;
  }

  const Json command(Json::object{{"message_type", "COMMAND"},
                                  {"command_id", "demo-1"},
                                  {"command_instance_id", "demo-instance-1"},
                                  {"command_name", "host and kernel"},
                                  {"command_lang", "bash"},
                                  {"command_text", kQuery}});
  std::cout << "== server sends:\n" << command.dump() << "\n";
  if (!server.Send(command)) {
    std::cerr << "the connection is gone\n";
    return false;
  }
  const auto output = server.WaitForMessage("COMMAND_OUTPUT", {}, kTimeout);
  if (!output) {
    std::cerr << "no COMMAND_OUTPUT came\n";
    return false;
  }
  std::cout << "== agent answers:\n" << output->text << "\n";

  if (!home.WaitForLog(qxtest::kStopWaiterArmedLine, 1, kTimeout)) {
    std::cerr << "the agent's stop waiter never got ready\n";
    return false;
  }
  agent.Signal(SIGINT);
  const std::optional<int> status = agent.WaitForExit(kTimeout);
  if (!status) {
    std::cerr << "the agent did not stop after SIGINT\n";
    return false;
  }
  std::cout << "== agent stopped on SIGINT, exit code " << *status << "\n";
  return *status == 0 && output->message["command_result"].string_value() == "ok";
}

}  // namespace

int main(int argc, char* argv[]) {
  const std::filesystem::path agent_path = argc > 1 ? argv[1] : QX_AGENT_PATH;
  std::filesystem::path folder;
  try {
    folder = MakeFolder();
    if (!RunDemo(agent_path, folder)) {
      std::cerr << "demo failed; the agent's files are in " << folder.string() << "\n";
      return 1;
    }
    std::filesystem::remove_all(folder);
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "demo failed: " << error.what() << "\n";
    if (!folder.empty()) {
      std::cerr << "the agent's files are in " << folder.string() << "\n";
    }
    return 1;
  }
}
