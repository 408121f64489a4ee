#include "toolkits/uninstall_agent/linux/uninstall_agent.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/processes/recording_systemd_run.h"
#include "foundation/json/json.h"
#include "support/log_capture.h"
#include "support/proxy_test_settings.h"
#include "support/stub_program.h"
#include "support/temp_dir.h"
#include "support/test_settings.h"

namespace {

using qxagent::PackageType;

// Polls `done` every 10 ms until it holds; false after `timeout`.
bool PollFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class UninstallAgentTest : public qxtest::TempDirTest {
 protected:
  UninstallAgent::UninstallPlatform Platform(PackageType type, std::filesystem::path tool = {}) {
    const auto stubs = qxtest::StubPlatform(dir_.path(), type);
    qxtest::AssertStubPlatform(stubs, dir_.path());
    UninstallAgent::UninstallPlatform platform;
    platform.package_type = [type] { return type; };
    platform.package_manager_tool = [tool] { return tool; };
    platform.detached = stubs.detached;
    return platform;
  }

  qxtest::LogCapture log_;
};

TEST_F(UninstallAgentTest, RemovesThePackageThroughTheManagerOfItsKind) {
  const auto settings = qxtest::MakeTestSettings(dir_);
  const std::string logs = (dir_.path() / "logs").string();
  struct Case {
    const char* name;
    PackageType type;
    const char* tool;
    std::string command;
  } cases[] = {
      {"deb", PackageType::DEB, "",
       "/usr/bin/apt-get remove -y \"quorvex-agent\" > \"" + logs + "/agent_deb_uninstall.log\" 2>&1"},
      {"dnf", PackageType::RPM, "/usr/bin/dnf",
       "/usr/bin/dnf remove \"quorvex-agent\" --quiet -y > \"" + logs + "/agent_rpm_uninstall.log\" 2>&1"},
      {"yum", PackageType::RPM, "/usr/sbin/yum",
       "/usr/sbin/yum remove \"quorvex-agent\" --quiet -y > \"" + logs + "/agent_rpm_uninstall.log\" 2>&1"},
      {"zypper", PackageType::RPM, "/usr/bin/zypper",
       "/usr/bin/zypper --non-interactive --quiet --no-color remove \"quorvex-agent\"  > \"" + logs +
           "/agent_rpm_uninstall.log\" 2>&1"},
  };
  std::size_t calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The shell could not open a log in a missing folder, and the package manager would never run.
    std::filesystem::remove_all(logs);
    ASSERT_TRUE(UninstallAgent::RunUninstall(settings, {}, Platform(c.type, c.tool)));
    EXPECT_TRUE(std::filesystem::is_directory(logs));
    ASSERT_TRUE(qxtest::WaitForSystemdRunCalls(dir_.path(), ++calls));
    // The server's road records the removal's outcome in the data folder for the agent that is left.
    const std::string status = "\"" + UninstallAgent::ServerRemovalStatusFile(settings).string() + "\"";
    EXPECT_EQ(qxtest::DetachedCommand(dir_.path()),
              "echo $$ > " + status + "; " + c.command + "; echo $? >> " + status);
  }
  EXPECT_TRUE(log_->Contains("Uninstalling deb package quorvex-agent"));
  EXPECT_TRUE(log_->Contains("Uninstalling rpm package quorvex-agent"));
}

// Each kind's removal writes its log into the folder it is given, which it makes when missing.
TEST_F(UninstallAgentTest, EachKindsRemovalLogsIntoTheFolderItIsGiven) {
  const auto settings = qxtest::MakeTestSettings(dir_);
  const std::filesystem::path logs = dir_.path() / "other" / "logs";
  ASSERT_TRUE(UninstallAgent::UninstallDebPackage(settings, logs, Platform(PackageType::DEB)));
  ASSERT_TRUE(qxtest::WaitForSystemdRunCalls(dir_.path(), 1));
  EXPECT_EQ(qxtest::DetachedCommand(dir_.path()), "/usr/bin/apt-get remove -y \"quorvex-agent\" > \"" +
                                                      logs.string() + "/agent_deb_uninstall.log\" 2>&1");
  ASSERT_TRUE(
      UninstallAgent::UninstallRpmPackage(settings, logs, Platform(PackageType::RPM, "/usr/bin/dnf")));
  ASSERT_TRUE(qxtest::WaitForSystemdRunCalls(dir_.path(), 2));
  EXPECT_EQ(qxtest::DetachedCommand(dir_.path()), "/usr/bin/dnf remove \"quorvex-agent\" --quiet -y > \"" +
                                                      logs.string() + "/agent_rpm_uninstall.log\" 2>&1");
  EXPECT_TRUE(std::filesystem::is_directory(logs));
  EXPECT_FALSE(
      UninstallAgent::UninstallRpmPackage(settings, logs, Platform(PackageType::RPM, "/usr/bin/apt")));
}

TEST_F(UninstallAgentTest, RemovalGetsTheProxyOverTheAgentsEnvironment) {
  qxtest::ScopedProxyVariables variables;
  // The removal makes its logs folder: it must lie in the test's folder.
  dir_.Write("cfg/org_id.txt", "org-1");
  const auto config = dir_.Write(
      "agent.cfg",
      qxagent::Json(qxagent::Json::object{{"cfg_path", (dir_.path() / "cfg").string()},
                                          {"data_path", (dir_.path() / "data").string()},
                                          {"logs_path", (dir_.path() / "logs").string()},
                                          {"proxy", qxtest::ProxyConfig("http://u:p@127.0.0.1:3128", "yes")}})
          .dump());
  const auto settings = qxagent::MakeAgentSettingsManager(config.string(), "{}");
  ASSERT_TRUE(UninstallAgent::RunUninstall(settings, {}, Platform(PackageType::DEB)));
  ASSERT_TRUE(qxtest::WaitForSystemdRunCalls(dir_.path(), 1));
  const std::string status = "\"" + (dir_.path() / "data" / "agent_uninstall.status").string() + "\"";
  EXPECT_EQ(qxtest::DetachedCommand(dir_.path()),
            "echo $$ > " + status + "; /usr/bin/apt-get remove -y \"quorvex-agent\" > \"" +
                (dir_.path() / "logs").string() + "/agent_deb_uninstall.log\" 2>&1; echo $? >> " + status);
  EXPECT_TRUE(qxtest::HasSetenv(dir_.path(), "HTTPS_PROXY"));
  EXPECT_TRUE(qxtest::HasVariable(dir_.path(), "http_proxy=http://u:p@127.0.0.1:3128"));
  // The child starts from the agent's own environment.
  EXPECT_TRUE(qxtest::HasVariable(dir_.path(), "PATH=" + std::string(std::getenv("PATH"))));
  EXPECT_FALSE(qxtest::HasSetenv(dir_.path(), "PATH"));
}

TEST_F(UninstallAgentTest, UnsupportedKindsAndManagersStartNothing) {
  const auto settings = qxtest::MakeTestSettings(dir_);
  EXPECT_FALSE(UninstallAgent::RunUninstall(settings, {}, Platform(PackageType::RPM, "/usr/bin/apt")));
  EXPECT_TRUE(log_->Contains("No remove command for the package manager /usr/bin/apt"));
  for (PackageType type : {PackageType::Unsupported, PackageType::MSI, PackageType::PKG}) {
    SCOPED_TRACE(qxagent::PackageTypeToString(type));
    EXPECT_FALSE(UninstallAgent::RunUninstall(settings, {}, Platform(type)));
    EXPECT_TRUE(
        log_->Contains("Uninstall is not supported for package type " + qxagent::PackageTypeToString(type)));
  }
  EXPECT_TRUE(qxtest::StubCalls(dir_.path(), "systemd-run").empty());
}

// The `uninstall` command tells its user why nothing was removed: the reason comes back in the words of
// the line that was logged.
TEST_F(UninstallAgentTest, StartThatStartsNothingTellsWhy) {
  const auto settings = qxtest::MakeTestSettings(dir_);
  struct Case {
    const char* name;
    UninstallAgent::UninstallPlatform platform;
    std::string reason;
  };
  UninstallAgent::UninstallPlatform no_systemd_run = Platform(PackageType::DEB);
  no_systemd_run.detached.systemd_run = dir_.path() / "missing-systemd-run";
  const std::vector<Case> cases = {
      {"unsupported", Platform(PackageType::Unsupported),
       "Uninstall is not supported for package type Unsupported"},
      {"MSI", Platform(PackageType::MSI), "Uninstall is not supported for package type MSI"},
      {"unknown manager", Platform(PackageType::RPM, "/sbin/apk"),
       "No remove command for the package manager /sbin/apk"},
      {"start fails", no_systemd_run, "The removal process could not be started"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UninstallAgent::UninstallResult result = UninstallAgent::StartUninstall(settings, c.platform);
    EXPECT_FALSE(result.started);
    EXPECT_EQ(result.failure, c.reason);
  }
  EXPECT_TRUE(qxtest::StubCalls(dir_.path(), "systemd-run").empty());

  const UninstallAgent::UninstallResult started =
      UninstallAgent::StartUninstall(settings, Platform(PackageType::DEB));
  EXPECT_TRUE(started.started);
  EXPECT_EQ(started.failure, "");
  ASSERT_TRUE(qxtest::WaitForSystemdRunCalls(dir_.path(), 1));
}

// The operator's road through the real bash and the double fork (no systemd marker), with a stand-in
// apt-get in the test's folder: never the real one.
class UninstallAndWaitTest : public UninstallAgentTest {
 protected:
  // `name` keeps the stand-ins of one test apart.
  UninstallAgent::UninstallPlatform WaitingPlatform(const std::string& apt_get_body,
                                                    const std::string& name = "apt-get") {
    UninstallAgent::UninstallPlatform platform;
    platform.package_type = [] { return PackageType::DEB; };
    platform.apt_get = qxtest::WriteStubProgram(dir_.path() / "bin", name, apt_get_body);
    platform.detached.systemd_marker = dir_.path() / "no-systemd";
    platform.status_poll = std::chrono::milliseconds(10);
    return platform;
  }
  std::filesystem::path logs() const { return dir_.path() / "logs"; }
  std::filesystem::path Log() const { return logs() / "agent_deb_uninstall.log"; }
};

TEST_F(UninstallAndWaitTest, ReportsTheRemovalsExitCodeAndItsLog) {
  const auto settings = qxtest::MakeTestSettings(dir_);
  struct Case {
    const char* name;
    int exit_code;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"removed", 0, ""},
      {"apt-get fails", 100,
       "The removal ended with exit code 100; see " +
           (dir_.path() / "logs" / "agent_deb_uninstall.log").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A report of an earlier removal must not stand for this one.
    std::filesystem::create_directories(logs());
    dir_.Write("logs/agent_deb_uninstall.status", "1\n0\n");
    const UninstallAgent::UninstallResult result = UninstallAgent::UninstallAndWait(
        settings, nullptr, WaitingPlatform("echo \"apt-get $*\"\nexit " + std::to_string(c.exit_code)));
    EXPECT_TRUE(result.started);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.failure, c.failure);
    EXPECT_EQ(result.log, Log());
    EXPECT_EQ(qxtest::ReadFile(Log()), "apt-get remove -y quorvex-agent\n");
  }
  EXPECT_TRUE(log_->Contains("The removal ended with exit code 100"));
}

// The shell's "> log" and "> status" follow a link planted at the name: root's shell wrote into the file it
// led to. The files are made anew first; without a link (the control) the same files result.
TEST_F(UninstallAndWaitTest, LinksPlantedAtTheLogAndStatusNamesAreNeverWrittenThrough) {
  const auto settings = qxtest::MakeTestSettings(dir_);
  for (const bool planted : {false, true}) {
    SCOPED_TRACE(planted ? "links planted" : "no links (control)");
    std::filesystem::remove_all(logs());
    std::filesystem::create_directories(logs());
    const std::filesystem::path victim = dir_.Write("victim", "root's own\n");
    const std::filesystem::path status = logs() / "agent_deb_uninstall.status";
    if (planted) {
      std::filesystem::create_symlink(victim, Log());
      std::filesystem::create_symlink(victim, status);
    }
    const UninstallAgent::UninstallResult result =
        UninstallAgent::UninstallAndWait(settings, nullptr, WaitingPlatform("echo \"apt-get $*\""));
    EXPECT_EQ(result.exit_code, 0) << result.failure;
    EXPECT_EQ(qxtest::ReadFile(victim), "root's own\n");
    EXPECT_EQ(std::filesystem::symlink_status(Log()).type(), std::filesystem::file_type::regular);
    EXPECT_EQ(std::filesystem::symlink_status(status).type(), std::filesystem::file_type::regular);
    EXPECT_EQ(qxtest::ReadFile(Log()), "apt-get remove -y quorvex-agent\n");
  }
}

// Another user's file at a fixed name the removal writes (its log, or its status file on either road) is
// no stale file of the agent's: it is named once, by the removal rule, however often it is met (the
// failure's own line named it again at each attempt), it is left, and no removal starts. The agent's own
// files there are replaced (the tests above).
TEST_F(UninstallAndWaitTest, AnotherUsersFileAtAFixedNameIsNamedOnceAndNoRemovalStarts) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give a file to another user";
  }
  const auto settings = qxtest::MakeTestSettings(dir_);
  const UninstallAgent::UninstallPlatform platform = WaitingPlatform("echo \"apt-get $*\"");
  struct Case {
    std::string name;
    std::filesystem::path theirs;
    // Runs the removal; whether it started.
    std::function<bool()> run;
    std::string failure;
  };
  const auto and_wait = [&] {
    const UninstallAgent::UninstallResult result =
        UninstallAgent::UninstallAndWait(settings, nullptr, platform);
    EXPECT_EQ(result.failure.find(dir_.path().string()), std::string::npos) << result.failure;
    return result.started;
  };
  const auto server_road = [&] { return UninstallAgent::RunUninstall(settings, {}, platform); };
  const std::vector<Case> cases = {
      {"the removal's log", Log(), and_wait,
       "Cannot remove the old removal log, which is not the agent's; it is left as it is."},
      {"the status file beside it", logs() / "agent_deb_uninstall.status", and_wait,
       "Cannot remove the old removal status file, which is not the agent's; it is left as it is."},
      {"the server road's status file", UninstallAgent::ServerRemovalStatusFile(settings), server_road,
       "Cannot remove the old removal status file, which is not the agent's; it is left as it is."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(logs());
    dir_.Write(c.theirs, "theirs\n");
    ASSERT_EQ(::chown(c.theirs.c_str(), 65534, 65534), 0);
    const int failures_before = log_->Count(c.failure);
    for (int attempt = 0; attempt < 2; ++attempt) {
      SCOPED_TRACE("attempt " + std::to_string(attempt));
      EXPECT_FALSE(c.run());
    }
    EXPECT_EQ(log_->Count(c.failure) - failures_before, 2);
    EXPECT_EQ(qxtest::ReadFile(c.theirs), "theirs\n");
    EXPECT_EQ(log_->Count(c.theirs.string()), 1);
    EXPECT_EQ(log_->Count("Not removing " + c.theirs.string() + ": it belongs to user 65534"), 1);
    std::filesystem::remove(c.theirs);
  }
  EXPECT_FALSE(log_->Contains("apt-get remove"));
}

// Without its folder the shell cannot open the log, and apt-get would never run.
TEST_F(UninstallAndWaitTest, MissingLogsFolderIsMadeAndTheRemovalRuns) {
  const auto settings = qxtest::MakeTestSettings(dir_);
  ASSERT_FALSE(std::filesystem::exists(logs()));
  const UninstallAgent::UninstallResult result = UninstallAgent::UninstallAndWait(
      settings, nullptr, WaitingPlatform("touch '" + (dir_.path() / "ran").string() + "'"));
  EXPECT_EQ(result.exit_code, 0) << result.failure;
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "ran"));
  EXPECT_TRUE(std::filesystem::exists(Log()));
}

TEST_F(UninstallAndWaitTest, RemovalThatNeverReportsIsAFailureNamingTheLog) {
  const auto settings = qxtest::MakeTestSettings(dir_);
  struct Case {
    const char* name;
    UninstallAgent::UninstallPlatform platform;
    std::string failure;
  };
  // The shell is killed while apt-get runs: it can write no exit code.
  UninstallAgent::UninstallPlatform killed = WaitingPlatform("kill -KILL $PPID", "killing-apt-get");
  // A shell that runs nothing writes nothing at all.
  UninstallAgent::UninstallPlatform silent = WaitingPlatform("exit 0");
  silent.bash = qxtest::WriteStubProgram(dir_.path() / "bin", "bash", "exit 0");
  silent.start_report_limit = std::chrono::milliseconds(300);
  UninstallAgent::UninstallPlatform unstartable = WaitingPlatform("exit 0");
  unstartable.bash = dir_.path() / "no-bash";
  const std::vector<Case> cases = {
      {"shell killed", killed, "The removal ended without reporting its exit code; see " + Log().string()},
      {"no start reported", silent,
       "The removal did not report its start within 300 ms; see " + Log().string()},
      {"not started", unstartable, "The removal process could not be started"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UninstallAgent::UninstallResult result =
        UninstallAgent::UninstallAndWait(settings, nullptr, c.platform);
    EXPECT_EQ(result.exit_code, std::nullopt);
    EXPECT_EQ(result.failure, c.failure);
  }
}

// The server's removal stops the agent that started it, so its outcome is read later: apt-get exiting 100
// once went unseen, the agent reconnecting as before. The report is given once, at error level unless
// the removal succeeded, and never while the removal still runs.
TEST_F(UninstallAndWaitTest, ServerRemovalsOutcomeIsReportedOnceByTheAgentThatIsLeft) {
  const auto settings = qxtest::MakeTestSettings(dir_);
  const std::filesystem::path status = UninstallAgent::ServerRemovalStatusFile(settings);
  EXPECT_EQ(status, settings->GetAppFolders()->GetDataPath() / "agent_uninstall.status");
  const auto reported_exit_code = [&] {
    // Written by the detached shell as its last act.
    return PollFor(
        [&] {
          const std::string text = qxtest::ReadFile(status);
          return std::count(text.begin(), text.end(), '\n') == 2;
        },
        std::chrono::seconds(30));
  };
  struct Case {
    const char* name;
    int exit_code;
    qxlogger::TL level;
  };
  for (const Case& c :
       {Case{"failing-apt-get", 100, qxlogger::TL::Error}, Case{"removing-apt-get", 0, qxlogger::TL::Info}}) {
    SCOPED_TRACE(c.name);
    // An earlier report must not stand for this removal.
    dir_.Write("data/agent_uninstall.status", "1\n7\n");
    ASSERT_TRUE(UninstallAgent::RunUninstall(settings, nullptr,
                                             WaitingPlatform("exit " + std::to_string(c.exit_code), c.name)));
    ASSERT_TRUE(reported_exit_code());
    log_->Clear();
    EXPECT_EQ(UninstallAgent::ReportServerRemoval(settings), c.exit_code);
    const std::string line = "The removal requested by the server ended with exit code " +
                             std::to_string(c.exit_code) + "; see its log in " + logs().string();
    int at_level = 0;
    for (const qxtest::LogRecord& record : log_->Records()) {
      at_level += record.text == line && record.level == c.level ? 1 : 0;
    }
    EXPECT_EQ(at_level, 1) << line;
    EXPECT_FALSE(std::filesystem::exists(status));
    // Once only.
    log_->Clear();
    EXPECT_EQ(UninstallAgent::ReportServerRemoval(settings), std::nullopt);
    EXPECT_TRUE(log_->Records().empty());
  }

  // While the removal runs there is nothing to report, and the file stays for a later look.
  const std::filesystem::path release = dir_.path() / "release";
  ASSERT_TRUE(UninstallAgent::RunUninstall(
      settings, nullptr,
      WaitingPlatform("while [ ! -e '" + release.string() + "' ]; do sleep 0.01; done; exit 3", "waiting")));
  ASSERT_TRUE(PollFor([&] { return !qxtest::ReadFile(status).empty(); }, std::chrono::seconds(30)));
  EXPECT_EQ(UninstallAgent::ReportServerRemoval(settings), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(status));
  dir_.Write("release", "");
  ASSERT_TRUE(reported_exit_code());
  EXPECT_EQ(UninstallAgent::ReportServerRemoval(settings), 3);

  // A shell that ended without writing the exit code is reported as such.
  dir_.Write("data/agent_uninstall.status", "999999999\n");
  log_->Clear();
  EXPECT_EQ(UninstallAgent::ReportServerRemoval(settings), std::nullopt);
  EXPECT_TRUE(log_->Contains("The removal requested by the server ended without reporting its exit code"));
  EXPECT_FALSE(std::filesystem::exists(status));
}

TEST(UninstallAckMessageTest, CarriesTheAgentIdAsGiven) {
  qxtest::LogCapture log;
  EXPECT_EQ(MakeUninstallAck("").dump(), R"({"agent_id": "", "message_type": "UNINSTALL_ACK"})");
  EXPECT_EQ(MakeUninstallAck("a\"1").dump(), R"({"agent_id": "a\"1", "message_type": "UNINSTALL_ACK"})");
  EXPECT_TRUE(log->Contains("Get uninstall ACK."));
}

}  // namespace
