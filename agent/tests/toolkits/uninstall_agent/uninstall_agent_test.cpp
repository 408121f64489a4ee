#include "toolkits/uninstall_agent/linux/uninstall_agent.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/proxy_test_settings.h"
#include "support/test_settings.h"
#include "toolkits/autoupdate/package_fixture.h"

namespace {

using qxagent::PackageType;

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
    ASSERT_TRUE(UninstallAgent::RunUninstall(settings, {}, Platform(c.type, c.tool)));
    ASSERT_TRUE(qxtest::WaitForSystemdRunCalls(dir_.path(), ++calls));
    EXPECT_EQ(qxtest::DetachedCommand(dir_.path()), c.command);
  }
  EXPECT_TRUE(log_->Contains("Uninstalling deb package quorvex-agent"));
  EXPECT_TRUE(log_->Contains("Uninstalling rpm package quorvex-agent"));
}

TEST_F(UninstallAgentTest, RemovalGetsTheProxyOverTheAgentsEnvironment) {
  qxtest::ScopedProxyVariables variables;
  const auto settings =
      qxtest::MakeProxyTestSettings(dir_, qxtest::ProxyConfig("http://u:p@127.0.0.1:3128", "yes"));
  ASSERT_TRUE(UninstallAgent::RunUninstall(settings, {}, Platform(PackageType::DEB)));
  ASSERT_TRUE(qxtest::WaitForSystemdRunCalls(dir_.path(), 1));
  EXPECT_EQ(
      qxtest::DetachedCommand(dir_.path()),
      "/usr/bin/apt-get remove -y \"quorvex-agent\" > \"/var/log/quorvex/agent_deb_uninstall.log\" 2>&1");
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
  UninstallAgent::UninstallPlatform noSystemdRun = Platform(PackageType::DEB);
  noSystemdRun.detached.systemd_run = dir_.path() / "missing-systemd-run";
  const std::vector<Case> cases = {
      {"unsupported", Platform(PackageType::Unsupported),
       "Uninstall is not supported for package type Unsupported"},
      {"MSI", Platform(PackageType::MSI), "Uninstall is not supported for package type MSI"},
      {"unknown manager", Platform(PackageType::RPM, "/sbin/apk"),
       "No remove command for the package manager /sbin/apk"},
      {"start fails", noSystemdRun, "The removal process could not be started"},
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

TEST(UninstallAckTest, CarriesTheAgentIdAsGiven) {
  qxtest::LogCapture log;
  EXPECT_EQ(MakeUninstallAck("").dump(), R"({"agent_id": "", "message_type": "UNINSTALL_ACK"})");
  EXPECT_EQ(MakeUninstallAck("a\"1").dump(), R"({"agent_id": "a\"1", "message_type": "UNINSTALL_ACK"})");
  EXPECT_TRUE(log->Contains("Get uninstall ACK."));
}

}  // namespace
