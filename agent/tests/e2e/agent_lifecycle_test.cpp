// The agent's life as a process: its introduction to the server, its ordered stop on the mode's signal
// (also while a script runs and while the server stays silent), and its removal as the server and as the
// computer announce it.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <set>
#include <string>

#include "e2e/agent_e2e_fixture.h"
#include "support/process_watch.h"

namespace qxtest {
namespace {

using qxagent::Json;
using ::testing::HasSubstr;

TEST_F(AgentEndToEndTest, IntroducesItselfThenAsksForSettingsSchedulesAndRulesInOrder) {
  StartAgent("daemon");
  WaitUntilSettled();

  const std::optional<ReceivedLine> handshake = server_->WaitForMessage("HANDSHAKE");
  ASSERT_TRUE(handshake);
  const Json::object& members = handshake->message.object_items();
  const std::set<std::string> expected_keys = {
      "MAC_address",  "OS",          "agent_id",         "agent_time_UTC",
      "customer_id",  "hardware_id", "install_type",     "local_address",
      "message_type", "name",        "protocol_version", "version"};
  std::set<std::string> keys;
  for (const auto& [key, value] : members) {
    keys.insert(key);
    EXPECT_TRUE(value.is_string()) << key << " is not a string in " << handshake->text;
  }
  EXPECT_EQ(keys, expected_keys);
  EXPECT_EQ(handshake->message["agent_id"].string_value(), AgentIdOf(home_));
  EXPECT_NE(AgentIdOf(home_), "");
  EXPECT_EQ(handshake->message["customer_id"].string_value(), "org-e2e");
  EXPECT_EQ(handshake->message["local_address"].string_value(), "127.0.0.1");
  EXPECT_EQ(handshake->message["protocol_version"].string_value(), "1.0");

  // The handshake opens the connection; the three requests follow in this order, each once.
  std::vector<std::string> types;
  for (const ReceivedLine& line : server_->Messages()) {
    if (line.type() != "HEARTBEAT") {
      types.push_back(line.type());
    }
  }
  EXPECT_THAT(types, ::testing::ElementsAre("HANDSHAKE", "DOWNLOAD_ADVANCED_SETTINGS",
                                            "DOWNLOAD_BATCH_SCHEDULES", "DOWNLOAD_RULES"));
  EXPECT_TRUE(server_->RefusedLines().empty());

  WaitUntilArmed();
  ExpectOrderedStop(SIGTERM);
}

// How the agent is run and what it is doing when its stop signal comes.
struct StopCase {
  std::string name;
  std::string command;
  int signal_number;
  // "idle": settled with the server; "script": a COMMAND runs `sleep 600`; "silent": the server never
  // answers the handshake.
  std::string state;
};

void PrintTo(const StopCase& c, std::ostream* out) {
  *out << c.name;
}

class AgentStopTest : public AgentEndToEndTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(AgentStopTest, StopsInOrderWithinTheBoundAndLeavesNoChild) {
  const StopCase& c = GetParam();
  if (c.state == "silent") {
    server_->WithholdAcks("HANDSHAKE");
  }
  StartAgent(c.command);
  int sleeper = 0;
  if (c.state == "silent") {
    ASSERT_TRUE(server_->WaitForMessage("HANDSHAKE", {}, kAgentTimeout));
  } else {
    WaitUntilSettled();
  }
  if (c.state == "script") {
    // The script's shell becomes the sleep, so the number it writes is the sleep's.
    const std::filesystem::path pid_file = dir_.path() / "sleeper.pid";
    ASSERT_TRUE(
        server_->Send(MakeCommand("sleeper", "echo $$ > '" + pid_file.string() + "'; exec sleep 600")));
    ASSERT_TRUE(PollUntil(
        [&] {
          const std::string text = ReadWholeTextFile(pid_file);
          return !text.empty() && text.back() == '\n';
        },
        kAgentTimeout));
    sleeper = std::stoi(ReadWholeTextFile(pid_file));
    ASSERT_TRUE(PollUntil(
        [&] { return ReadWholeTextFile("/proc/" + std::to_string(sleeper) + "/comm") == "sleep\n"; },
        kAgentTimeout));
  }
  WaitUntilArmed();

  ExpectOrderedStop(c.signal_number);
  if (sleeper != 0) {
    const auto stat = ReadProcessStat(sleeper);
    EXPECT_TRUE(!stat || stat->state == 'Z') << "the script's sleep still runs";
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, AgentStopTest,
                         ::testing::Values(StopCase{"DaemonIdle", "daemon", SIGTERM, "idle"},
                                           StopCase{"ConsoleIdle", "console", SIGINT, "idle"},
                                           StopCase{"DaemonDuringScript", "daemon", SIGTERM, "script"},
                                           StopCase{"ConsoleDuringScript", "console", SIGINT, "script"},
                                           StopCase{"DaemonSilentServer", "daemon", SIGTERM, "silent"},
                                           StopCase{"ConsoleSilentServer", "console", SIGINT, "silent"},
                                           // A closed terminal (SIGHUP) and Ctrl+\ (SIGQUIT) once killed the
                                           // agent at once, its script left running, the COMMAND unanswered.
                                           StopCase{"ConsoleHangupDuringScript", "console", SIGHUP, "script"},
                                           StopCase{"DaemonHangupIdle", "daemon", SIGHUP, "idle"},
                                           StopCase{"DaemonQuitDuringScript", "daemon", SIGQUIT, "script"},
                                           StopCase{"ConsoleQuitIdle", "console", SIGQUIT, "idle"}),
                         [](const ::testing::TestParamInfo<StopCase>& param) { return param.param.name; });

// SIGUSR1 once killed the agent at once (SIGUSR2 and SIGPIPE would have too): each is ignored, the agent
// still answers a COMMAND after them, and the control, SIGTERM, stops it in order.
TEST_F(AgentEndToEndTest, UserSignalsAndBrokenPipesAreIgnored) {
  StartAgent("daemon");
  WaitUntilSettled();
  WaitUntilArmed();
  for (const int signal_number : {SIGUSR1, SIGUSR2, SIGPIPE}) {
    ASSERT_TRUE(agent_->Signal(signal_number)) << signal_number;
  }
  ASSERT_TRUE(server_->Send(MakeCommand("after-signals", "echo still here")));
  const std::optional<ReceivedLine> output = WaitForCommandOutput("after-signals");
  ASSERT_TRUE(output) << "the agent did not answer after the signals";
  EXPECT_FALSE(agent_->HasExited());
  ExpectOrderedStop(SIGTERM);
}

// A console removes nothing, so it no longer tells the server that it was removed: no UNINSTALL_ACK, and
// it stops as before.
TEST_F(AgentEndToEndTest, ConsoleAgentSendsNoAcknowledgementOfAnUninstallAndStops) {
  StartAgent("console");
  WaitUntilSettled();
  WaitUntilArmed();
  ASSERT_TRUE(
      server_->Send(Json(Json::object{{"message_type", "UNINSTALL"}, {"agent_id", AgentIdOf(home_)}})));

  // The agent raises its own stop signal: no signal comes from the test.
  const std::optional<int> status = agent_->WaitForExit(kAgentTimeout);
  ASSERT_TRUE(status) << "the console agent did not stop after UNINSTALL";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(
      home_.CountLog(
          "Uninstall request received in console mode - nothing is removed and no ACK is sent; exiting."),
      1u);
  ExpectStopLinesInOrder();
  for (const ReceivedLine& line : server_->Messages()) {
    EXPECT_NE(line.type(), "UNINSTALL_ACK") << line.text;
  }
  // The removal itself never runs in console mode.
  EXPECT_EQ(home_.CountLog("Uninstall requested"), 0u);
}

// A second agent on one configuration once ran each ONCE automation twice and introduced one agent id to the
// server twice. A second daemon or console now exits 1 naming the data folder and the holder's pid, before
// it writes anything; the commands that are no agent (compress) still run beside it; and the lock ends with
// its holder, even one killed by SIGKILL.
TEST_F(AgentEndToEndTest, OneAgentPerConfiguration) {
  StartAgent("daemon");
  WaitUntilSettled();
  WaitUntilArmed();
  const std::string holding = "The data folder \"" + home_.DataFolder().string() +
                              "\" is in use by another agent (pid " + std::to_string(agent_->pid()) + ")\n";
  for (const char* command : {"daemon", "console"}) {
    SCOPED_TRACE(command);
    AgentProcess second(AgentPath(), {command, home_.CfgArgument()}, home_);
    EXPECT_EQ(second.WaitForExit(kAgentTimeout), std::optional<int>(1));
    EXPECT_EQ(second.StandardError(), holding);
    EXPECT_EQ(second.StandardOutput(), "");
  }
  EXPECT_EQ(home_.CountLog("Start in service mode"), 1u);
  EXPECT_EQ(home_.CountLog("Start in console dbg mode"), 0u);
  EXPECT_EQ(server_->OpenedConnections(), 1);

  const std::filesystem::path zip = dir_.path() / "cfg.zip";
  AgentProcess compress(
      AgentPath(),
      {"compress", home_.CfgArgument(), "zip=" + zip.string(), "file=" + home_.ConfigFile().string()}, home_);
  EXPECT_EQ(compress.WaitForExit(kAgentTimeout), std::optional<int>(0)) << compress.StandardError();
  EXPECT_TRUE(std::filesystem::exists(zip));

  agent_->Kill();
  StartAgent("console");
  WaitUntilArmed(2);
  EXPECT_EQ(ReadWholeTextFile(home_.DataFolder() / "quorvex_agent.lock"),
            std::to_string(agent_->pid()) + "\n");
  ExpectOrderedStop(SIGINT);
}

TEST_F(AgentEndToEndTest, NotifyUninstallSendsTheAcknowledgementAndReturns) {
  // The first start writes the agent id; notify-uninstall must report that same id.
  StartAgent("daemon");
  WaitUntilSettled();
  WaitUntilArmed();
  ExpectOrderedStop(SIGTERM);
  const std::string agent_id = AgentIdOf(home_);

  StartAgent("notify-uninstall");
  const std::optional<int> status = agent_->WaitForExit(kAgentTimeout);
  ASSERT_TRUE(status) << "notify-uninstall did not return";
  EXPECT_EQ(*status, 0);

  const std::optional<ReceivedLine> ack = server_->WaitForMessage(
      "UNINSTALL_ACK", [](const ReceivedLine& line) { return line.connection == 2; }, kAgentTimeout);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->message, Json(Json::object{{"agent_id", agent_id}, {"message_type", "UNINSTALL_ACK"}}));
  // Its lines go to standard output and to the log file alike.
  const char* sending = "Manual uninstall. Sending UNINSTALL_ACK_MESSAGE";
  EXPECT_THAT(agent_->StandardOutput(), HasSubstr(sending));
  EXPECT_EQ(home_.CountLog(sending), 1u);
  EXPECT_EQ(home_.CountLog("Send uninstall ack timeout. Uninstall anyway."), 0u);
}

}  // namespace
}  // namespace qxtest
