#include "agent/agent_commands.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/core/recording_agent_parts.h"
#include "fakes/transport/tcp_transport_fixture.h"
#include "foundation/json/json.h"
#include "foundation/settings/config_mgr.h"
#include "support/helper_process.h"
#include "support/log_capture.h"
#include "support/shell_command.h"
#include "support/stub_program.h"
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
  for (const std::string& arguments : std::vector<std::string>{"version", "version: " + CfgArgument()}) {
    SCOPED_TRACE(arguments);
    const qxtest::ShellResult result = Run(arguments, "2>&1");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, expected);
  }
  EXPECT_NE(expected, "9.9.9.9\n");
  EXPECT_FALSE(std::filesystem::exists(logs()));
}

TEST_F(CommandsProgramTest, NoCommandPrintsTheUsageOnStandardErrorAndExitsWithTwo) {
  for (const std::string& arguments :
       std::vector<std::string>{"", "--daemon " + CfgArgument(), "Console", "daemon version"}) {
    SCOPED_TRACE(arguments);
    const qxtest::ShellResult result = Run(arguments, "2>&1 >/dev/null");
    EXPECT_EQ(result.exit_code, 2);
    std::vector<std::string> lines = qxtest::SplitLines(result.output);
    if (!arguments.empty()) {
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(lines[0].rfind("unknown command \"", 0) == 0 ||
                  lines[0].rfind("unexpected argument \"", 0) == 0)
          << lines[0];
      lines.erase(lines.begin());
    }
    ASSERT_EQ(lines.size(), 9u) << result.output;
    EXPECT_EQ(lines[0], "Usage: quorvex_agent <command> [name=value ...]");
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
// fail later on folders the caller never meant (for uninstall, remove the agent with its logs in the
// default folder). The program's removal raises when no QX_TEST_REMOVAL is set, so an uninstall that went
// on would say so on standard error.
TEST_F(CommandsProgramTest, CommandsRefuseAConfigurationFileThatDoesNotExist) {
  const std::string missing = (dir_.path() / "missing" / "agent.cfg").string();
  for (const char* command : {"daemon", "console", "uninstall", "notify-uninstall"}) {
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

// notify-uninstall, uninstall and compress once read a FIFO or a folder as "use the defaults":
// notify-uninstall told the server the default install's agent was removed. Each command now refuses them
// as daemon does, before anything is built; the control is the command on the good file.
TEST_F(CommandsProgramTest, EveryCommandRefusesAConfigurationItCannotUse) {
  const std::filesystem::path fifo = dir_.path() / "agent.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::filesystem::path folder = dir_.path() / "cfg";
  dir_.Write("bad.cfg", "{\"logs_path\": 5}");
  const std::vector<std::pair<std::filesystem::path, std::string>> files = {
      {fifo, "it is not a regular file"},
      {folder, "it is a folder"},
      {dir_.path() / "bad.cfg", "\"logs_path\" must be the path of a folder, not a number"}};
  const std::filesystem::path zip = dir_.path() / "none.zip";
  for (const std::string& command :
       {std::string("daemon"), std::string("console"),
        "compress zip=" + zip.string() + " file=" + (dir_.path() / "agent.cfg").string(),
        std::string("uninstall"), std::string("notify-uninstall")}) {
    for (const auto& [file, reason] : files) {
      SCOPED_TRACE(command + " " + file.string());
      const qxtest::ShellResult result = qxtest::RunShell(
          "env -i PATH=/usr/bin:/bin QX_TEST_DIR=" + qxtest::ShellQuote(dir_.path().string()) +
          " timeout 60 " + qxtest::ShellQuote(kProgram) + " " + command + " " +
          qxtest::ShellQuote("cfg=" + file.string()) + " 2>&1 >/dev/null");
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_EQ(result.output,
                "Configuration file \"" + file.string() + "\" cannot be used: " + reason + "\n");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(logs()));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "data"));
  EXPECT_FALSE(std::filesystem::exists(zip));
}

// A damaged install is exactly when an operator removes it: uninstall and compress once failed on a missing
// "org_id.txt" and wrote a new "agent_id.txt" (or failed on its ".tmp" with the folder gone). Neither needs
// or writes the agent's identity now; the removal runs (the stand-in of the commands program).
TEST_F(CommandsProgramTest, UninstallAndCompressNeedAndWriteNoIdentityFile) {
  for (const bool folder_gone : {false, true}) {
    SCOPED_TRACE(folder_gone ? "configuration folder gone" : "identity files gone");
    std::filesystem::remove_all(cfg());
    if (!folder_gone) {
      std::filesystem::create_directories(cfg());
    }
    {
      qxtest::HelperProcess program({kProgram, "uninstall", CfgArgument()},
                                    Environment({"QX_TEST_REMOVAL=wait"}));
      ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(dir_.path() / "removal-started"); }));
      dir_.Write("removal-release", "");
      EXPECT_EQ(program.Wait(), 0);
    }
    std::filesystem::remove(dir_.path() / "removal-started");
    std::filesystem::remove(dir_.path() / "removal-release");
    const std::filesystem::path zip = dir_.path() / "out.zip";
    const qxtest::ShellResult compressed = Run("compress " + CfgArgument() + " zip=" + zip.string() +
                                                   " file=" + (dir_.path() / "agent.cfg").string(),
                                               "2>&1");
    EXPECT_EQ(compressed.exit_code, 0) << compressed.output;
    EXPECT_TRUE(std::filesystem::exists(zip));
    EXPECT_EQ(LogText().find("OrgId"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(cfg() / "agent_id.txt"));
    EXPECT_FALSE(std::filesystem::exists(cfg() / "org_id.txt"));
    std::filesystem::remove(zip);
  }
}

// "daemon cfgg=<cfg>" once ran on the default configuration and wrote /var/opt/quorvex/agent_id.txt;
// "cfg=A cfg=B" took A and "compress file=A folder=B" zipped A. Each is a usage error now, naming the
// parameter, and runs nothing.
TEST_F(CommandsProgramTest, UnknownRepeatedAndConflictingParametersExitWithTwo) {
  const std::string cfg_file = (dir_.path() / "agent.cfg").string();
  const std::string zip = (dir_.path() / "a.zip").string();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"daemon cfgg=" + cfg_file, "unknown parameter \"cfgg\""},
      {"daemon=" + cfg_file, "the command \"daemon\" takes no value: \"daemon=" + cfg_file + "\""},
      {"console:cfg=" + cfg_file, "the command \"console\" takes no value: \"console:cfg=" + cfg_file + "\""},
      {"console " + CfgArgument() + " cfg=" + cfg_file, "repeated parameter \"cfg\""},
      {"version zip=" + zip, "unknown parameter \"zip\""},
      {"uninstall " + CfgArgument() + " zip=" + zip, "unknown parameter \"zip\""},
      {"notify-uninstall cfg:" + cfg_file + " cfg=" + cfg_file, "repeated parameter \"cfg\""},
      {"compress zip=" + zip + " file=" + cfg_file + " folder=" + dir_.path().string(),
       "parameter \"folder\" cannot be given with \"file\""},
  };
  for (const auto& [arguments, error] : cases) {
    SCOPED_TRACE(arguments);
    const qxtest::ShellResult result = Run(arguments, "2>&1 >/dev/null");
    EXPECT_EQ(result.exit_code, 2);
    const std::vector<std::string> lines = qxtest::SplitLines(result.output);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], error);
  }
  EXPECT_FALSE(std::filesystem::exists(logs()));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "data"));
  EXPECT_FALSE(std::filesystem::exists(zip));
}

// The real executable and the real zip under the caller's umask: the archive is as private as the most
// private file it holds, and never wider than the agent's 0640, whatever the mask.
TEST_F(CommandsProgramTest, CompressMakesArchivesAsPrivateAsWhatTheyHoldWhateverTheUmask) {
  const std::filesystem::path secret = dir_.Write("private/quorvex_agent.log", "a private log");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const std::filesystem::path open = dir_.Write("open/notes.txt", "open to all");
  ASSERT_EQ(::chmod(open.c_str(), 0644), 0);
  struct Case {
    const char* name;
    const char* umask;
    std::string parameters;
    mode_t mode;
  };
  const std::string private_folder = "folder=" + (dir_.path() / "private").string();
  const std::string open_folder = "folder=" + (dir_.path() / "open").string();
  const std::vector<Case> cases = {
      {"0600 log folder, umask 022", "022", private_folder, 0600},
      {"0600 log folder, umask 027", "027", private_folder, 0600},
      {"0600 log file, umask 022", "022", "file=" + secret.string(), 0600},
      {"0644 folder, umask 022 (control)", "022", open_folder, 0640},
      {"0644 folder, umask 027 (control)", "027", open_folder, 0640},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path zip = dir_.path() / ("archive" + std::to_string(index++) + ".zip");
    const qxtest::ShellResult result =
        qxtest::RunShell(std::string("umask ") + c.umask + "; env -i PATH=/usr/bin:/bin " +
                         qxtest::ShellQuote(kProgram) + " compress " + CfgArgument() +
                         " zip=" + qxtest::ShellQuote(zip.string()) + " " + c.parameters + " 2>&1");
    ASSERT_EQ(result.exit_code, 0) << result.output;
    struct stat status {};
    ASSERT_EQ(::stat(zip.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, c.mode) << std::oct << (status.st_mode & 07777);
  }
}

TEST_F(CommandsProgramTest, CompressArchivesTheFileAloneAndTheFolderWithRelativePaths) {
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
    std::string log_line;
  };
  const std::vector<Case> cases = {
      {"file", file, "a.txt\n", "Compress file "},
      {"folder", folder, "sub/\nsub/b.txt\ntop.txt\n", "Compress folder: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path zip = dir_.path() / (std::string(c.name) + ".zip");
    const qxtest::ShellResult result =
        Run("compress " + CfgArgument() + " zip=" + qxtest::ShellQuote(zip.string()) + " " + c.parameters,
            "2>&1");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, "");
    EXPECT_NE(LogText().find(c.log_line), std::string::npos);
    EXPECT_EQ(qxtest::RunShell("zipinfo -1 " + qxtest::ShellQuote(zip.string()) + " | sort").output,
              c.entries);
    if (std::string(c.name) == "folder") {
      // Stored, not deflated.
      EXPECT_EQ(qxtest::RunShell("zipinfo " + qxtest::ShellQuote(zip.string()) + " | grep -c defN").output,
                "0\n");
    }
  }
}

// Whatever keeps compress from making its archive is exit code 1, with the reason on standard error as in
// the log, and nothing written.
TEST_F(CommandsProgramTest, CompressThatMakesNoArchiveSaysWhyAndExitsWithOne) {
  const std::string file = dir_.Write("input/a.txt", "file a").string();
  const std::string zip = (dir_.path() / "out" / "a.zip").string();
  const std::string missing = (dir_.path() / "missing").string();
  std::filesystem::create_directories(dir_.path() / "out");
  struct Case {
    const char* name;
    std::string parameters;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no zip", "file=" + file, "Param zip not found"},
      {"empty zip", "zip= file=" + file, "Param zip not found"},
      {"neither file nor folder", "zip=" + zip, "Param file or folder not found"},
      {"relative zip", "zip=out/a.zip file=" + file, "No path or path is not absolute: out/a.zip"},
      {"missing folder", "zip=" + zip + " folder=" + missing,
       missing + " is not directory: it does not exist"},
      {"a file that is a folder", "zip=" + zip + " folder=" + file, file + " is not directory: it is a file"},
      {"missing file", "zip=" + zip + " file=" + missing,
       "Cannot compress file " + missing + ": it does not exist"},
      {"a folder for a file", "zip=" + zip + " file=" + (dir_.path() / "input").string(),
       "Cannot compress file " + (dir_.path() / "input").string() + ": it is a folder, not a file"},
      {"relative folder", "zip=" + zip + " folder=input", "No parent path or path is not absolute: input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qxtest::ShellResult result =
        Run("compress " + CfgArgument() + " " + c.parameters, "2>&1 >/dev/null");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.output, c.reason + "\n");
    EXPECT_NE(LogText().find(c.reason), std::string::npos);
  }
  EXPECT_EQ(qxtest::FileNamesIn(dir_.path() / "input"), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(qxtest::FileNamesIn(dir_.path() / "out"), std::vector<std::string>{});
}

// The archive already at zip= is the operator's until a new one is made: a failed run leaves it byte for
// byte, with the reason on standard error; a run that succeeds replaces it whole.
TEST_F(CommandsProgramTest, CompressKeepsTheOldArchiveUntilANewOneIsMade) {
  if (!qxtest::HasProgram("zipinfo")) {
    GTEST_SKIP() << "zipinfo is not installed";
  }
  const auto old = dir_.Write("keep/old.txt", "old content");
  const std::filesystem::path zip = dir_.path() / "keep" / "backup.zip";
  ASSERT_EQ(qxtest::RunShell("/usr/bin/zip -qj " + qxtest::ShellQuote(zip.string()) + " " +
                             qxtest::ShellQuote(old.string()))
                .exit_code,
            0);
  const std::string before = qxtest::ReadFile(zip);

  const qxtest::ShellResult failed =
      Run("compress " + CfgArgument() + " zip=" + qxtest::ShellQuote(zip.string()) +
              " file=" + qxtest::ShellQuote((dir_.path() / "missing.txt").string()),
          "2>&1 >/dev/null");
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.output,
            "Cannot compress file " + (dir_.path() / "missing.txt").string() + ": it does not exist\n");
  EXPECT_EQ(qxtest::ReadFile(zip), before);
  EXPECT_EQ(qxtest::FileNamesIn(zip.parent_path()), (std::vector<std::string>{"backup.zip", "old.txt"}));

  const auto fresh = dir_.Write("new.txt", "new content");
  const qxtest::ShellResult replaced =
      Run("compress " + CfgArgument() + " zip=" + qxtest::ShellQuote(zip.string()) +
              " file=" + qxtest::ShellQuote(fresh.string()),
          "2>&1");
  EXPECT_EQ(replaced.exit_code, 0);
  EXPECT_EQ(replaced.output, "");
  EXPECT_EQ(qxtest::RunShell("zipinfo -1 " + qxtest::ShellQuote(zip.string())).output, "new.txt\n");
  EXPECT_EQ(qxtest::FileNamesIn(zip.parent_path()), (std::vector<std::string>{"backup.zip", "old.txt"}));
}

// zip runs in a process group of its own, which a Ctrl+C at the terminal does not reach: a stopped
// compress once died and left zip running and its half-made archive beside the old one. The file is a
// sparse 64 GiB of zeros, which zip cannot finish before the signal.
TEST_F(CommandsProgramTest, CompressStoppedBySignalStopsZipAndLeavesTheOldArchiveAlone) {
  const std::filesystem::path zip = dir_.path() / "out" / "backup.zip";
  const std::string before = "old archive bytes";
  dir_.Write("out/backup.zip", before);
  const std::filesystem::path big = dir_.path() / "big.bin";
  { std::ofstream(big).close(); }
  std::filesystem::resize_file(big, std::uintmax_t{64} << 30);
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    qxtest::HelperProcess program(
        {kProgram, "compress", CfgArgument(), "zip=" + zip.string(), "file=" + big.string()}, Environment());
    // zip has begun once its temporary stands beside the archive.
    ASSERT_TRUE(Eventually([&] { return qxtest::FileNamesIn(zip.parent_path()).size() > 1; }));
    ASSERT_EQ(::kill(program.pid(), signal_number), 0);
    EXPECT_EQ(program.Wait(), 1);
    EXPECT_EQ(qxtest::FileNamesIn(zip.parent_path()), std::vector<std::string>{"backup.zip"});
    EXPECT_EQ(qxtest::ReadFile(zip), before);
    // No zip of this archive runs on.
    // ("[z]ip" keeps the pattern from matching the shell that runs pgrep.)
    EXPECT_EQ(
        qxtest::RunShell("pgrep -f -- " + qxtest::ShellQuote("[z]ip .*" + big.string()) + " || true").output,
        "");
  }
}

TEST_F(CommandsProgramTest, UninstallOutlivesSigtermAndFailsWithOneOnAnError) {
  {
    qxtest::HelperProcess program({kProgram, "uninstall", CfgArgument()},
                                  Environment({"QX_TEST_REMOVAL=wait"}));
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(dir_.path() / "removal-started"); }));
    // An ignored signal is discarded when it is sent: once kill returns, it can do nothing more.
    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    dir_.Write("removal-release", "");
    EXPECT_EQ(program.Wait(), 0);
  }
  {
    qxtest::HelperProcess program({kProgram, "uninstall", CfgArgument()},
                                  Environment({"QX_TEST_REMOVAL=fail"}));
    EXPECT_EQ(program.Wait(), 1);
  }
}

// Nothing removed is no success: the reason is logged on standard output (the console sink) and stands on
// standard error, and the exit code is 1.
TEST_F(CommandsProgramTest, UninstallThatRemovesNothingSaysWhyAndExitsWithOne) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"unsupported", "Uninstall is not supported for package type Unsupported"},
      {"unknown-rpm-manager", "No remove command for the package manager /sbin/apk"},
      {"fail", "removal refused"},
  };
  for (const auto& [mode, reason] : cases) {
    SCOPED_TRACE(mode);
    const std::string environment =
        "env -i PATH=/usr/bin:/bin TMPDIR=" + qxtest::ShellQuote(dir_.path().string()) +
        " QX_TEST_DIR=" + qxtest::ShellQuote(dir_.path().string()) + " QX_TEST_REMOVAL=" + mode + " ";
    const std::string command = environment + qxtest::ShellQuote(kProgram) + " uninstall " + CfgArgument();
    const qxtest::ShellResult error = qxtest::RunShell(command + " 2>&1 >/dev/null");
    const qxtest::ShellResult output = qxtest::RunShell(command + " 2>/dev/null");
    EXPECT_EQ(error.exit_code, 1);
    EXPECT_EQ(output.exit_code, 1);
    EXPECT_EQ(error.output, "Uninstall failed: " + reason + "\n");
    EXPECT_NE(output.output.find(reason), std::string::npos) << output.output;
  }
  EXPECT_FALSE(std::filesystem::exists(logs()));
}

// The removal of the package runs through the real bash and a stand-in apt-get; the command waits for it
// and succeeds only when it did. Its log goes to the logs folder of the "cfg" given, made when missing.
TEST_F(CommandsProgramTest, UninstallWaitsForTheRemovalAndExitsWithItsOutcome) {
  const std::filesystem::path other_logs = dir_.path() / "other" / "logs";
  dir_.Write("other.cfg", Json(Json::object{{"cfg_path", cfg().string()},
                                            {"data_path", (dir_.path() / "other" / "data").string()},
                                            {"logs_path", other_logs.string()}})
                              .dump());
  struct Case {
    const char* name;
    int apt_get_exit;
    std::string cfg;
    std::filesystem::path logs;
  };
  const std::vector<Case> cases = {
      {"removed", 0, CfgArgument(), logs()},
      {"apt-get fails", 100, CfgArgument(), logs()},
      {"other cfg", 0, "cfg=" + (dir_.path() / "other.cfg").string(), other_logs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(logs());
    std::filesystem::remove_all(other_logs);
    const std::filesystem::path apt_get =
        qxtest::WriteStubProgram(dir_.path() / "bin", "apt-get",
                                 "echo \"stand-in apt-get $*\"\nexit " + std::to_string(c.apt_get_exit));
    // Standard error alone; `timeout` bounds a command that would never end.
    const qxtest::ShellResult result = qxtest::RunShell(
        "timeout 120 env -i PATH=/usr/bin:/bin TMPDIR=" + qxtest::ShellQuote(dir_.path().string()) +
        " QX_TEST_DIR=" + qxtest::ShellQuote(dir_.path().string()) +
        " QX_TEST_REMOVAL=apt-get QX_TEST_APT_GET=" + qxtest::ShellQuote(apt_get.string()) + " " +
        qxtest::ShellQuote(kProgram) + " uninstall " + qxtest::ShellQuote(c.cfg) + " 2>&1 >/dev/null");
    const std::filesystem::path log = c.logs / "agent_deb_uninstall.log";
    EXPECT_EQ(qxtest::ReadFile(log), "stand-in apt-get remove -y quorvex-agent\n");
    if (c.apt_get_exit == 0) {
      EXPECT_EQ(result.exit_code, 0);
      EXPECT_EQ(result.output, "");
    } else {
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_EQ(result.output,
                "Uninstall failed: The removal ended with exit code 100; see " + log.string() + "\n");
    }
  }
}

// Whether the main thread of process `pid` has `signal_number` blocked (SigBlk of /proc/<pid>/status).
bool SignalBlockedIn(pid_t pid, int signal_number) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("SigBlk:")) {
      return (std::stoull(line.substr(7), nullptr, 16) >> (signal_number - 1)) & 1U;
    }
  }
  return false;
}

// A service manager stops with SIGTERM and an operator with Ctrl+C, Ctrl+\ or by closing the terminal:
// each stops either mode in order, also when it comes as soon as the command has blocked it, before the
// stop waiter is armed (it once met the default action there). A signal the agent neither waits for nor
// ignores keeps its default action (the control that the wait takes only its own).
TEST_F(CommandsProgramTest, EitherStopSignalStopsEitherModeInOrder) {
  struct Case {
    const char* command;
    int signal_number;
    int exit_code;
    bool early;
  };
  const std::vector<Case> cases = {{"console", SIGINT, 0, false},
                                   {"daemon", SIGTERM, 0, false},
                                   {"daemon", SIGINT, 0, false},
                                   {"console", SIGTERM, 0, false},
                                   {"daemon", SIGTERM, 0, true},
                                   {"console", SIGINT, 0, true},
                                   {"console", SIGHUP, 0, false},
                                   {"daemon", SIGQUIT, 0, true},
                                   {"daemon", SIGALRM, 128 + SIGALRM, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.signal_number) + (c.early ? " early" : ""));
    std::filesystem::remove_all(logs());
    qxtest::HelperProcess program({kProgram, c.command, CfgArgument()}, Environment());
    if (c.early) {
      ASSERT_TRUE(Eventually([&] { return SignalBlockedIn(program.pid(), c.signal_number); }, 30s));
    } else {
      ASSERT_TRUE(Eventually(
          [&] { return LogText().find("Run stop handler. after async_wait") != std::string::npos; }));
    }
    ASSERT_EQ(::kill(program.pid(), c.signal_number), 0);
    EXPECT_EQ(program.Wait(), c.exit_code);
    const std::string log = LogText();
    const std::size_t start =
        log.find(std::string(c.command) == std::string("daemon") ? "Start in service mode"
                                                                 : "Start in console dbg mode");
    EXPECT_NE(start, std::string::npos);
    if (c.exit_code == 0) {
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
  std::pair<int, std::string> NotifyUninstall(int port, const std::string& window_ms) {
    qxtest::HelperProcess program(
        {kProgram, "notify-uninstall", CfgArgument()},
        Environment({"QX_TEST_ACK_PORT=" + std::to_string(port), "QX_TEST_ACK_WINDOW_MS=" + window_ms}));
    std::string output;
    while (const std::optional<std::string> line = program.ReadLine(60s)) {
      output += *line + "\n";
    }
    return {program.Wait(), output};
  }

  // Runs notify-uninstall against `port` through the shell; its standard error alone.
  // A server of the test certificates that answers the handshake and waits for the acknowledgement.
  static qxtest::TlsPeerOptions AnsweringServerOptions() {
    qxtest::TlsPeerOptions options;
    options.server = qxtest::TransportCertificates().server;
    options.client_ca = qxtest::TransportCertificates().pki->ca().certificate;
    return options;
  }
  static qxtest::TlsPeerScript AnsweredAcknowledgement() {
    return qxtest::TlsPeerScript()
        .Expect("\"message_type\": \"HANDSHAKE\"")
        .Send("{\"handshake_status\": \"ok\", \"message_type\": \"HANDSHAKE\"}\r\n")
        .Expect("UNINSTALL_ACK");
  }

  std::string NotifyErrorOutput(int port, const std::string& window_ms = "300") {
    const qxtest::ShellResult result =
        qxtest::RunShell("env -i PATH=/usr/bin:/bin TMPDIR=" + qxtest::ShellQuote(dir_.path().string()) +
                         " QX_TEST_ACK_PORT=" + std::to_string(port) + " QX_TEST_ACK_WINDOW_MS=" + window_ms +
                         " " + qxtest::ShellQuote(kProgram) + " notify-uninstall " +
                         qxtest::ShellQuote(CfgArgument()) + " 2>&1 >/dev/null");
    return result.output;
  }
};

TEST_F(NotifyUninstallTest, SendsTheAcknowledgementAndLogsToTheFileAndStandardOutput) {
  qxtest::TlsPeer peer(dir_.path(), AnsweringServerOptions(), AnsweredAcknowledgement());
  const auto [exit_code, output] = NotifyUninstall(peer.port(), "3600000");
  EXPECT_EQ(exit_code, 0);
  EXPECT_NE(peer.Received().find("{\"agent_id\": \"agent-1\", \"message_type\": \"UNINSTALL_ACK\"}\r\n"),
            std::string::npos);
  for (const std::string& text : {output, LogText()}) {
    EXPECT_NE(text.find("Manual uninstall. Sending UNINSTALL_ACK_MESSAGE"), std::string::npos) << text;
    EXPECT_EQ(text.find("Send uninstall ack timeout"), std::string::npos);
  }
}

// A server that never answered once left the operator believing it was told: the removal goes on (exit
// code 0), and standard error says the server was not told. The control, an answering server, says nothing
// there.
TEST_F(NotifyUninstallTest, UnreachableServerStillExitsWithZeroAfterTheWindowAndSaysSo) {
  qxtest::RefusedPort refused;
  const auto [exit_code, output] = NotifyUninstall(refused.port(), "300");
  EXPECT_EQ(exit_code, 0);
  for (const std::string& text : {output, LogText()}) {
    EXPECT_NE(text.find("Send uninstall ack timeout. Uninstall anyway."), std::string::npos) << text;
  }
  EXPECT_EQ(NotifyErrorOutput(refused.port()),
            "The server was not told of the removal: no answer within 300 ms\n");

  qxtest::TlsPeer peer(dir_.path(), AnsweringServerOptions(), AnsweredAcknowledgement());
  EXPECT_EQ(NotifyErrorOutput(peer.port(), "3600000"), "");
}

// notify-uninstall speaks for the stored agent: without "agent_id.txt" it once made a new id and told the
// server of an agent it never knew.
TEST_F(NotifyUninstallTest, WithoutAnAgentIdTellsNothingAndMakesNone) {
  std::filesystem::remove(cfg() / "agent_id.txt");
  qxtest::RefusedPort refused;
  EXPECT_EQ(NotifyErrorOutput(refused.port()), "The agent id file \"" + (cfg() / "agent_id.txt").string() +
                                                   "\" is missing or empty: the server was not told\n");
  EXPECT_FALSE(std::filesystem::exists(cfg() / "agent_id.txt"));
  EXPECT_FALSE(std::filesystem::exists(logs()));
}

// The part of daemon and console after their logger set-up, in this process over recording parts.
TEST(RunAgentServiceTest, ResultSaysWhetherTheAgentEndedByItsStopSignal) {
  qxtest::TempDir dir;
  qxtest::LogCapture log;
  const auto settings = qxtest::MakeTestSettings(dir);
  for (const bool transport_fails : {false, true}) {
    SCOPED_TRACE(transport_fails ? "transport start fails" : "stop signal");
    qxtest::RecordingParts parts;
    if (transport_fails) {
      parts.faults.failing_start = {"transport"};
    }
    qxtest::StopGate gate;
    qxagent::AgentCommandsEnvironment environment;
    environment.parts = [&] { return parts.Factories(); };
    environment.core.wait_for_stop_signal = gate.Wait();
    environment.core.countdown = 1h;
    std::future<int> result = std::async(
        std::launch::async, [&] { return qxagent::RunAgentService(settings, false, environment); });
    if (!transport_fails) {
      ASSERT_TRUE(gate.WaitUntilWaiting());
      gate.Open();
    }
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(result.get(), transport_fails ? 1 : 0);
    EXPECT_TRUE(log->Contains("Start in console dbg mode"));
    EXPECT_EQ(parts.journal->EntriesStartingWith("stop ").size(), 6u);
  }
}

}  // namespace
