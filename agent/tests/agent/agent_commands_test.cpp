#include "agent/agent_commands.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/recording_agent_parts.h"
#include "fakes/transport/tcp_transport_fixture.h"
#include "foundation/json/json.h"
#include "foundation/settings/config_mgr.h"
#include "support/helper_process.h"
#include "support/log_capture.h"
#include "support/shell_command.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"
#include "support/test_settings.h"
#include "support/text_lines.h"
#include "support/tls_peer.h"
#include "toolkits/autoupdate/agent_version.h"

namespace {

using namespace std::chrono_literals;
using qxagent::Json;

const std::string kProgram = QX_AGENT_COMMANDS_PROGRAM_PATH;

// Waits until `predicate` holds; false after `timeout`. Only for what a child process writes to files.
bool Eventually(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A folder with an agent.cfg that keeps every folder of the agent inside it, and the two identity files.
class CommandsProgramTest : public qxtest::TempDirTest {
 protected:
  CommandsProgramTest() {
    WriteConfig(Json::object{});
    dir_.Write("cfg/agent_id.txt", "agent-1");
    dir_.Write("cfg/org_id.txt", "org-1");
  }

  void WriteConfig(Json::object extra) {
    Json::object config{{"cfg_path", cfg().string()},
                        {"data_path", (dir_.path() / "data").string()},
                        {"logs_path", logs().string()},
                        {"loglevel", 0}};
    for (auto& [key, value] : extra) {
      config[key] = value;
    }
    dir_.Write("agent.cfg", Json(config).dump());
  }

  std::filesystem::path cfg() const { return dir_.path() / "cfg"; }
  std::filesystem::path logs() const { return dir_.path() / "logs"; }
  std::string CfgArgument() const { return "cfg=" + (dir_.path() / "agent.cfg").string(); }
  std::string LogText() const { return qxtest::ReadFile(logs() / "quorvex_agent.log"); }

  // The program's environment: the test's own, without proxies, plus `extra`.
  std::vector<std::string> Environment(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "TMPDIR=" + dir_.path().string(),
                                            "QX_TEST_DIR=" + dir_.path().string()};
    environment.insert(environment.end(), extra.begin(), extra.end());
    return environment;
  }

  qxtest::ShellResult Run(const std::string& arguments, const std::string& redirect = "2>/dev/null") const {
    return qxtest::RunShell("env -i PATH=/usr/bin:/bin TMPDIR=" + qxtest::ShellQuote(dir_.path().string()) +
                            " " + qxtest::ShellQuote(kProgram) + " " + arguments + " " + redirect);
  }
};

TEST_F(CommandsProgramTest, VersionPrintsOnlyTheBuiltInVersionLine) {
  WriteConfig(Json::object{{"test_version", "9.9.9.9"}});
  const std::string expected =
      GetAgentVersion(qxagent::MakeConfigMgr("", qxagent::kDefaultConfigText)) + "\n";
  for (const std::string& arguments :
       std::vector<std::string>{"version", "version:1 " + CfgArgument(), "daemon version"}) {
    SCOPED_TRACE(arguments);
    const qxtest::ShellResult result = Run(arguments, "2>&1");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, expected);
  }
  EXPECT_NE(expected, "9.9.9.9\n");
  EXPECT_FALSE(std::filesystem::exists(logs()));
}

TEST_F(CommandsProgramTest, NoCommandPrintsTheUsageOnStandardErrorAndExitsWithTwo) {
  for (const std::string& arguments : std::vector<std::string>{"", "--daemon " + CfgArgument(), "Console"}) {
    SCOPED_TRACE(arguments);
    const qxtest::ShellResult result = Run(arguments, "2>&1 >/dev/null");
    EXPECT_EQ(result.exit_code, 2);
    const std::vector<std::string> lines = qxtest::SplitLines(result.output);
    ASSERT_EQ(lines.size(), 8u) << result.output;
    EXPECT_EQ(lines[0], "Usage: quorvex_agent <command> [name:value ...]");
    const char* commands[] = {"version", "daemon", "console", "compress", "uninstall", "notify-uninstall"};
    for (std::size_t i = 0; i < std::size(commands); ++i) {
      EXPECT_EQ(lines[i + 1].rfind(std::string("  ") + commands[i] + " ", 0), 0u) << lines[i + 1];
    }
    EXPECT_EQ(Run(arguments, "2>/dev/null").output, "");
  }
  EXPECT_FALSE(std::filesystem::exists(logs()));
}

TEST_F(CommandsProgramTest, ErrorReachingMainPutsItsTextOnStandardErrorAndExitsWithOne) {
  std::filesystem::remove(cfg() / "org_id.txt");
  for (const char* command : {"daemon", "console"}) {
    SCOPED_TRACE(command);
    const qxtest::ShellResult result = Run(std::string(command) + " " + CfgArgument(), "2>&1 >/dev/null");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.output.find((cfg() / "org_id.txt").string()), std::string::npos) << result.output;
    EXPECT_EQ(result.output.back(), '\n');
  }
}

// A "cfg" that names no file is refused before anything is built: going on with the defaults would only
// fail later on folders the caller never meant.
TEST_F(CommandsProgramTest, ServiceCommandsRefuseAConfigurationFileThatDoesNotExist) {
  const std::string missing = (dir_.path() / "missing" / "agent.cfg").string();
  for (const char* command : {"daemon", "console"}) {
    for (const std::string& cfg : {missing, std::string()}) {
      SCOPED_TRACE(std::string(command) + " cfg=" + cfg);
      const qxtest::ShellResult result =
          Run(std::string(command) + " " + qxtest::ShellQuote("cfg=" + cfg), "2>&1 >/dev/null");
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_EQ(result.output, "Configuration file \"" + cfg + "\" does not exist\n");
      EXPECT_EQ(Run(std::string(command) + " " + qxtest::ShellQuote("cfg=" + cfg), "2>/dev/null").output, "");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(logs()));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "data"));
}

TEST_F(CommandsProgramTest, CompressArchivesTheFileOverTheFolderAndTheFolderWithRelativePaths) {
  if (!qxtest::HasProgram("zipinfo")) {
    GTEST_SKIP() << "zipinfo is not installed";
  }
  dir_.Write("input/a.txt", "file a");
  dir_.Write("tree/top.txt", "top");
  dir_.Write("tree/sub/b.txt", "bottom");
  const std::string file = "file=" + (dir_.path() / "input" / "a.txt").string();
  const std::string folder = "folder=" + (dir_.path() / "tree").string();
  struct Case {
    const char* name;
    std::string parameters;
    std::string entries;
    std::string logLine;
  };
  const std::vector<Case> cases = {
      {"file beats folder", file + " " + folder, "a.txt\n", "Compress file "},
      {"folder", folder, "sub/\nsub/b.txt\ntop.txt\n", "Compress folder: "},
      {"neither", "", "", "Param file or folder not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path zip = dir_.path() / (std::string(c.name) + ".zip");
    const qxtest::ShellResult result =
        Run("compress " + CfgArgument() + " zip=" + qxtest::ShellQuote(zip.string()) + " " + c.parameters);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_NE(LogText().find(c.logLine), std::string::npos);
    if (c.entries.empty()) {
      EXPECT_FALSE(std::filesystem::exists(zip));
      continue;
    }
    EXPECT_EQ(qxtest::RunShell("zipinfo -1 " + qxtest::ShellQuote(zip.string()) + " | sort").output,
              c.entries);
    if (std::string(c.name) == "folder") {
      // Stored, not deflated.
      EXPECT_EQ(qxtest::RunShell("zipinfo " + qxtest::ShellQuote(zip.string()) + " | grep -c defN").output,
                "0\n");
    }
  }
}

TEST_F(CommandsProgramTest, CompressWithoutZipLogsItAndExitsWithZero) {
  dir_.Write("input/a.txt", "file a");
  const qxtest::ShellResult result =
      Run("compress " + CfgArgument() + " file=" + (dir_.path() / "input" / "a.txt").string());
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(LogText().find("Param zip not found"), std::string::npos);
  EXPECT_EQ(qxtest::FileNamesIn(dir_.path() / "input"), std::vector<std::string>{"a.txt"});
}

TEST_F(CommandsProgramTest, UninstallOutlivesSigtermAndFailsWithOneOnAnError) {
  const std::string uninstallCfg = "QX_TEST_UNINSTALL_CFG=" + (dir_.path() / "agent.cfg").string();
  {
    qxtest::HelperProcess program({kProgram, "uninstall"},
                                  Environment({uninstallCfg, "QX_TEST_REMOVAL=wait"}));
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(dir_.path() / "removal-started"); }));
    // An ignored signal is discarded when it is sent: once kill returns, it can do nothing more.
    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    dir_.Write("removal-release", "");
    EXPECT_EQ(program.Wait(), 0);
  }
  {
    qxtest::HelperProcess program({kProgram, "uninstall"},
                                  Environment({uninstallCfg, "QX_TEST_REMOVAL=fail"}));
    EXPECT_EQ(program.Wait(), 1);
  }
}

// Nothing removed is no success: the reason is logged on standard output (the console sink) and stands on
// standard error, and the exit code is 1. A removal that started is still 0 with nothing on standard error.
TEST_F(CommandsProgramTest, UninstallThatRemovesNothingSaysWhyAndExitsWithOne) {
  const std::string uninstallCfg = "QX_TEST_UNINSTALL_CFG=" + (dir_.path() / "agent.cfg").string();
  struct Case {
    const char* mode;
    int exitCode;
    std::string reason;  // empty: the removal started
  };
  const std::vector<Case> cases = {
      {"unsupported", 1, "Uninstall is not supported for package type Unsupported"},
      {"unknown-rpm-manager", 1, "No remove command for the package manager /sbin/apk"},
      {"fail", 1, "removal refused"},
      {"started", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string environment =
        "env -i PATH=/usr/bin:/bin TMPDIR=" + qxtest::ShellQuote(dir_.path().string()) +
        " QX_TEST_DIR=" + qxtest::ShellQuote(dir_.path().string()) + " " + qxtest::ShellQuote(uninstallCfg) +
        " QX_TEST_REMOVAL=" + c.mode + " ";
    const qxtest::ShellResult error =
        qxtest::RunShell(environment + qxtest::ShellQuote(kProgram) + " uninstall 2>&1 >/dev/null");
    const qxtest::ShellResult output =
        qxtest::RunShell(environment + qxtest::ShellQuote(kProgram) + " uninstall 2>/dev/null");
    EXPECT_EQ(error.exit_code, c.exitCode);
    EXPECT_EQ(output.exit_code, c.exitCode);
    if (c.reason.empty()) {
      EXPECT_EQ(error.output, "");
    } else {
      EXPECT_EQ(error.output, "Uninstall failed: " + c.reason + "\n");
      EXPECT_NE(output.output.find(c.reason), std::string::npos) << output.output;
    }
  }
}

TEST_F(CommandsProgramTest, ModeSignalStopsTheAgentInOrderAndTheOtherSignalKeepsItsDefault) {
  struct Case {
    const char* command;
    int signalNumber;
    int exitCode;
  };
  const std::vector<Case> cases = {{"console", SIGINT, 0},
                                   {"daemon", SIGTERM, 0},
                                   {"daemon", SIGINT, 128 + SIGINT},
                                   {"console", SIGTERM, 128 + SIGTERM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.signalNumber));
    std::filesystem::remove_all(logs());
    qxtest::HelperProcess program({kProgram, c.command, CfgArgument()}, Environment());
    ASSERT_TRUE(Eventually(
        [&] { return LogText().find("Run stop handler. after async_wait") != std::string::npos; }));
    ASSERT_EQ(::kill(program.pid(), c.signalNumber), 0);
    EXPECT_EQ(program.Wait(), c.exitCode);
    const std::string log = LogText();
    const std::size_t start =
        log.find(std::string(c.command) == std::string("daemon") ? "Start in service mode"
                                                                 : "Start in console dbg mode");
    EXPECT_NE(start, std::string::npos);
    if (c.exitCode == 0) {
      std::size_t position = start;
      for (const char* line : {"Stop signal received", "Initiate stop agent", "Agent stopped", "Exit core"}) {
        SCOPED_TRACE(line);
        position = log.find(line, position);
        ASSERT_NE(position, std::string::npos);
      }
    } else {
      EXPECT_EQ(log.find("Initiate stop agent"), std::string::npos);
    }
  }
}

TEST_F(CommandsProgramTest, ConsoleWritesItsLogToStandardOutputToo) {
  qxtest::HelperProcess program({kProgram, "console", CfgArgument()}, Environment());
  std::optional<std::string> line;
  bool started = false;
  while ((line = program.ReadLine())) {
    started = started || line->find("Start in console dbg mode") != std::string::npos;
    if (line->find("Run stop handler. after async_wait") != std::string::npos) {
      break;
    }
  }
  ASSERT_TRUE(line.has_value());
  EXPECT_TRUE(started);
  ASSERT_EQ(::kill(program.pid(), SIGINT), 0);
  EXPECT_EQ(program.Wait(), 0);
}

class NotifyUninstallTest : public CommandsProgramTest {
 protected:
  static void SetUpTestSuite() { qxtest::TransportCertificates(); }

  NotifyUninstallTest() {
    qxtest::InstallAgentCertificates(cfg(), qxtest::TransportCertificates().pki->ca().certificate,
                                     qxtest::TransportCertificates().client);
  }

  // Runs notify-uninstall against `port`; returns its exit status and standard output.
  std::pair<int, std::string> NotifyUninstall(int port, const std::string& windowMs) {
    qxtest::HelperProcess program(
        {kProgram, "notify-uninstall", CfgArgument()},
        Environment({"QX_TEST_ACK_PORT=" + std::to_string(port), "QX_TEST_ACK_WINDOW_MS=" + windowMs}));
    std::string output;
    while (const std::optional<std::string> line = program.ReadLine(60s)) {
      output += *line + "\n";
    }
    return {program.Wait(), output};
  }
};

TEST_F(NotifyUninstallTest, SendsTheAcknowledgementAndLogsToTheFileAndStandardOutput) {
  qxtest::TlsPeerOptions peerOptions;
  peerOptions.server = qxtest::TransportCertificates().server;
  peerOptions.clientCa = qxtest::TransportCertificates().pki->ca().certificate;
  qxtest::TlsPeer peer(dir_.path(), peerOptions,
                       qxtest::TlsPeerScript()
                           .Expect("\"message_type\": \"HANDSHAKE\"")
                           .Send("{\"handshake_status\": \"ok\", \"message_type\": \"HANDSHAKE\"}\r\n")
                           .Expect("UNINSTALL_ACK"));
  const auto [exitCode, output] = NotifyUninstall(peer.port(), "3600000");
  EXPECT_EQ(exitCode, 0);
  EXPECT_NE(peer.Received().find("{\"agent_id\": \"agent-1\", \"message_type\": \"UNINSTALL_ACK\"}\r\n"),
            std::string::npos);
  for (const std::string& text : {output, LogText()}) {
    EXPECT_NE(text.find("Manual uninstall. Sending UNINSTALL_ACK_MESSAGE"), std::string::npos) << text;
    EXPECT_EQ(text.find("Send uninstall ack timeout"), std::string::npos);
  }
}

TEST_F(NotifyUninstallTest, UnreachableServerStillExitsWithZeroAfterTheWindow) {
  qxtest::RefusedPort refused;
  const auto [exitCode, output] = NotifyUninstall(refused.port(), "300");
  EXPECT_EQ(exitCode, 0);
  for (const std::string& text : {output, LogText()}) {
    EXPECT_NE(text.find("Send uninstall ack timeout. Uninstall anyway."), std::string::npos) << text;
  }
}

// The part of daemon and console after their logger set-up, in this process over recording parts.
TEST(RunAgentServiceTest, ResultSaysWhetherTheAgentEndedByItsStopSignal) {
  qxtest::TempDir dir;
  qxtest::LogCapture log;
  const auto settings = qxtest::MakeTestSettings(dir);
  for (const bool transportFails : {false, true}) {
    SCOPED_TRACE(transportFails ? "transport start fails" : "stop signal");
    qxtest::RecordingParts parts;
    if (transportFails) {
      parts.faults.failingStart = {"transport"};
    }
    qxtest::StopGate gate;
    qxagent::AgentCommandsEnvironment environment;
    environment.parts = [&] { return parts.Factories(); };
    environment.core.waitForStopSignal = gate.Wait();
    environment.core.countdown = 1h;
    std::future<int> result = std::async(
        std::launch::async, [&] { return qxagent::RunAgentService(settings, false, environment); });
    if (!transportFails) {
      ASSERT_TRUE(gate.WaitUntilWaiting());
      gate.Open();
    }
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(result.get(), transportFails ? 1 : 0);
    EXPECT_TRUE(log->Contains("Start in console dbg mode"));
    EXPECT_EQ(parts.journal->EntriesStartingWith("stop ").size(), 6u);
  }
}

}  // namespace
