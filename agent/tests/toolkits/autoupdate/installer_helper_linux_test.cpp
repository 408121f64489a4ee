/*
 * Runs the Linux installer helper for deb and rpm packages against a temporary folder, so that
 * nothing is really installed. The fixture builds a platform whose rpm tools are stub scripts;
 * control files beside a stub, such as rpm.out or cpio.org, decide its behaviour, and files such
 * as rpm.args record what it was given. An rpm test therefore writes control files, calls the
 * helper, then reads the records, while deb tests read packages made by BuildTestDeb. Install
 * tests inspect the command handed to the systemd-run stub, and one of them also runs that command
 * in real bash.
 */
#include "toolkits/autoupdate/linux/installer_helper_linux.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/log_capture.h"
#include "support/proxy_test_settings.h"
#include "support/test_settings.h"
#include "toolkits/autoupdate/package_fixture.h"

namespace {

using auto_update::LinuxPackagePlatform;
using qxagent::PackageType;

// Shared setup for both package families. Make fills platform_ afresh at each call, so a test that
// overrides a field of it must do so after Make and then build the helper again.
class InstallerHelperLinuxTest : public qxtest::TempDirTest {
 protected:
  std::unique_ptr<auto_update::IPlatformInstallerHelper> Make(PackageType type) {
    platform_ = qxtest::StubPlatform(dir_.path(), type);
    // Appends its arguments to rpm.args, one per line. With -Kv it prints rpm.out and exits with
    // the number in rpm.code, or 0 when that file is missing; a call of another kind prints 2.0.1
    // whatever the package. Because the file is appended to, an exact comparison of rpm.args holds
    // only while a single call has been made.
    platform_.rpm = qxtest::WriteStubProgram(
        dir_.path(), "rpm",
        "printf '%s\\n' \"$@\" >> \"$0.args\"\n"
        "if [ \"$1\" = -Kv ]; then cat \"$0.out\" 2>/dev/null; exit $(cat \"$0.code\" 2>/dev/null || echo 0); fi\n"
        "printf '2.0.1\\n'");
    // Extracts the organisation file that "$0.org" holds (or the link "$0.link" names) into its own
    // working folder, and notes where the test process works meanwhile.
    platform_.rpm2cpio = qxtest::WriteStubProgram(dir_.path(), "rpm2cpio",
                                                  "printf '%s\\n' \"$1\" > \"$0.args\"\nprintf 'cpio-data'");
    // Reads its input to the end first, so that a program writing into the pipe is not cut off.
    // The pid is put into the script here, in the test process, so cpio.test-cwd shows the folder
    // of the test and not of the stub. cpio.link is looked at before cpio.org, and with neither
    // present the stub exits with 1.
    platform_.cpio = qxtest::WriteStubProgram(
        dir_.path(), "cpio",
        "cat > /dev/null\nmkdir -p var/opt/quorvex\n"
        "readlink /proc/" +
            std::to_string(::getpid()) +
            "/cwd > \"$0.test-cwd\"\n"
            "if [ -e \"$0.link\" ]; then ln -s \"$(cat \"$0.link\")\" var/opt/quorvex/org_id.txt; exit 0; fi\n"
            "[ -e \"$0.org\" ] || exit 1\ncp \"$0.org\" var/opt/quorvex/org_id.txt");
    // Reads tool_ at the moment of the call, so a test can switch the package manager after Make
    // without a new helper. The captured pointer ties the helper's use to the fixture's lifetime.
    platform_.package_manager_tool = [this] { return tool_; };
    // Comes after the last override, so the check sees the replaced rpm tools as well.
    qxtest::AssertStubPlatform(platform_, dir_.path());
    return auto_update::MakeInstallerHelperLinux(platform_);
  }

  // A null org_id builds a package without org_id.txt, which differs from one whose file is empty.
  // Callers in a loop need a new name for each package, since they all land in pkgs.
  std::filesystem::path Deb(const std::string& name, const std::string& version, const char* org_id) {
    const std::filesystem::path path = dir_.path() / "pkgs" / name;
    qxtest::BuildTestDeb(dir_.path(), path, version, org_id);
    return path;
  }

  LinuxPackagePlatform platform_;
  // Starting value for rpm installs; tests assign another path to choose a different manager.
  std::filesystem::path tool_ = "/usr/bin/dnf";
  qxtest::LogCapture log_;
};

TEST_F(InstallerHelperLinuxTest, DebVersionIsTheControlFieldOnly) {
  auto helper = Make(PackageType::DEB);
  // A version of four parts has to come back whole, with nothing from the package name or the
  // organisation mixed in.
  EXPECT_EQ(helper->GetVersion(Deb("a.deb", "1.67.83.5", "org-1"), {}), "1.67.83.5");
  EXPECT_EQ(helper->GetInstallerFilename(), "quorvex-agent.deb");
  EXPECT_EQ(helper->GetInstallType(), "deb");
  EXPECT_TRUE(helper->CheckSign(dir_.path() / "any.deb", {}));
  EXPECT_TRUE(log_->Contains("Assume deb package " + (dir_.path() / "any.deb").string() + " is valid."));
}

// Line endings are dropped from both sides before the comparison, so "org-1\r\n" in the package
// equals "org-1". The package text "org id" matches whichever organisation is current, here org-9.
// A package without the file is a mismatch even for an empty current id, so a failed read cannot
// pass as two equal empty strings.
TEST_F(InstallerHelperLinuxTest, DebOrganisationComparedWithoutSurroundingLineFeeds) {
  auto helper = Make(PackageType::DEB);
  struct Case {
    const char* name;
    const char* package_id;  // nullptr: the package has no org_id.txt
    std::string current_id;
    bool matches;
  } cases[] = {
      {"same", "org-1", "org-1", true},
      {"final line feed in package", "org-1\n", "org-1", true},
      {"final line feed in current id", "org-1", "org-1\n", true},
      {"carriage return and line feed", "org-1\r\n", "org-1", true},
      {"foreign", "org-2", "org-1", false},
      {"any organisation", "org id", "org-9", true},
      {"missing", nullptr, "org-1", false},
      {"missing, empty current id", nullptr, "", false},
  };
  // Numbers the packages o1.deb to o8.deb, so that no case reads the package of another.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = Deb("o" + std::to_string(++n) + ".deb", "1.0", c.package_id);
    EXPECT_EQ(helper->CheckOrgId(path, c.current_id, {}), c.matches);
  }
}

// Both damaged files come from a package that carries the matching org-1. The log line with the
// path shows that the refusal came from the read and not from comparing ids.
TEST_F(InstallerHelperLinuxTest, DamagedDebIsRefusedBecauseTheReadFails) {
  auto helper = Make(PackageType::DEB);
  const auto good = Deb("good.deb", "1.2.3", "org-1");
  const std::string bytes = qxtest::ReadFile(good);
  const auto truncated = dir_.Write("truncated.deb", bytes.substr(0, bytes.size() / 2));
  std::string corrupted_bytes = bytes;
  // Leaves the first 200 bytes as they were and changes bytes 200, 207, 214 and so on. XOR with a
  // value other than zero alters every byte it touches, so the damage does not depend on the
  // content.
  for (std::size_t i = 200; i < corrupted_bytes.size(); i += 7) {
    corrupted_bytes[i] = static_cast<char>(corrupted_bytes[i] ^ 0x5a);
  }
  const auto corrupted = dir_.Write("corrupted.deb", corrupted_bytes);
  for (const auto& path : {truncated, corrupted}) {
    SCOPED_TRACE(path.filename().string());
    EXPECT_FALSE(helper->CheckOrgId(path, "org-1", {}));
    EXPECT_TRUE(log_->Contains("Failed to get org_id for the deb package " + path.string() + "."));
  }
}

TEST_F(InstallerHelperLinuxTest, DebPathWithBlanksQuotesAndSubstitutionsStaysOnePath) {
  auto helper = Make(PackageType::DEB);
  // Unquoted in a shell, the blanks would split this name and $(echo x) would turn into x, so the
  // tools would look for files that do not exist. Reading both the version and the organisation
  // shows that each route keeps the name intact.
  const auto path = Deb("we ird \"q\" $(echo x) `echo y` \\z 'w'.deb", "3.4.5", "org-1");
  EXPECT_EQ(helper->GetVersion(path, {}), "3.4.5");
  EXPECT_TRUE(helper->CheckOrgId(path, "org-1", {}));
}

TEST_F(InstallerHelperLinuxTest, RpmReadsThroughItsToolsWithQuotedPaths) {
  auto helper = Make(PackageType::RPM);
  const auto path = dir_.path() / "p \"1\" $(x).rpm";
  EXPECT_EQ(helper->GetVersion(path, {}), "2.0.1");
  // Four lines mean four arguments: the path with its quotes, blank and $(x) arrived as one
  // argument, unchanged.
  EXPECT_EQ(qxtest::ReadFile(dir_.path() / "rpm.args"),
            "-qp\n--queryformat\n%{VERSION}\n" + path.string() + "\n");
  qxtest::WriteText(dir_.path() / "cpio.org", "org-1\n");
  const std::filesystem::path before = std::filesystem::current_path();
  EXPECT_TRUE(helper->CheckOrgId(path, "org-1", {}));
  EXPECT_EQ(qxtest::ReadFile(dir_.path() / "rpm2cpio.args"), path.string() + "\n");
  // The test process kept its working folder while the tools extracted, and the scratch folder is gone.
  EXPECT_EQ(qxtest::ReadFile(dir_.path() / "cpio.test-cwd"), before.string() + "\n");
  EXPECT_EQ(std::filesystem::current_path(), before);
  EXPECT_TRUE(qxtest::FileNamesIn(platform_.temporary_base).empty());
  EXPECT_EQ(helper->GetInstallerFilename(), "quorvex-agent.rpm");
  EXPECT_EQ(helper->GetInstallType(), "rpm");
}

// Drives one helper through four states of the cpio stub: nothing extracted, a link, a foreign id,
// and the text that matches any organisation. The last one shows that the earlier refusals were
// not caused by the setup.
TEST_F(InstallerHelperLinuxTest, RpmOrganisationFailuresAreMismatches) {
  auto helper = Make(PackageType::RPM);
  const auto path = dir_.path() / "p.rpm";
  // Nothing extracted: the read fails, whatever the current id.
  EXPECT_FALSE(helper->CheckOrgId(path, "", {}));
  EXPECT_TRUE(log_->Contains("Failed to get org_id for the rpm package " + path.string() + "."));
  // A link planted in the package is not followed, even to a file with the right id.
  const auto secret = dir_.Write("secret", "org-1");
  // The file behind the link holds the matching id, so following the link would give true and fail
  // the test.
  qxtest::WriteText(dir_.path() / "cpio.link", secret.string());
  EXPECT_FALSE(helper->CheckOrgId(path, "org-1", {}));
  // The stub prefers cpio.link to cpio.org. Were the link left in place, the next refusal would
  // again come from the link and org-2 would not be tested.
  std::filesystem::remove(dir_.path() / "cpio.link");
  qxtest::WriteText(dir_.path() / "cpio.org", "org-2");
  EXPECT_FALSE(helper->CheckOrgId(path, "org-1", {}));
  qxtest::WriteText(dir_.path() / "cpio.org", "org id\n");
  EXPECT_TRUE(helper->CheckOrgId(path, "org-1", {}));
}

// Past the file line, the word after a line's single colon is the verdict. OK, NOKEY and
// NOTTRUSTED pass in any letter case, also with quotes or a carriage return around them. A second
// colon makes the line invalid and a line without one is skipped. The file line alone is accepted,
// but empty output is not.
TEST(RpmVerifyOutputTest, AcceptsOnlyKnownVerdicts) {
  struct Case {
    const char* name;
    std::string output;
    bool valid;
  } cases[] = {
      {"all ok", "p.rpm:\n    Header V4 RSA/SHA256 Signature, key ID 1: OK\n    MD5 digest: OK\n", true},
      {"mixed case verdicts", "p.rpm:\n  a: NoKey\n  b: nottrusted\n  c: \"Ok\"\r\n", true},
      {"file line only", "p.rpm:\n", true},
      {"empty", "", false},
      {"bad verdict", "p.rpm:\n  MD5 digest: BAD\n  SHA1 digest: OK\n", false},
      {"several colons", "p.rpm:\n  key ID 1: sig: OK\n", false},
      {"lines without colon skipped", "p.rpm:\n  garbage\n\n  a: OK\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps the lines of earlier cases out of the checks below.
    qxtest::LogCapture log;
    EXPECT_EQ(auto_update::IsRpmVerifyOutputValid(c.output), c.valid);
    // The name before the colon and the verdict both go into the message, so "  MD5 digest: BAD"
    // becomes "Package MD5 digest is BAD." The good SHA1 line after it leaves no record.
    if (std::string(c.name) == "bad verdict") {
      EXPECT_TRUE(log->Contains("Package MD5 digest is BAD."));
      EXPECT_FALSE(log->Contains("SHA1"));
    }
  }
}

// The output and the exit code must both be good. The failed run prints the same text as the valid
// case and differs only in its exit code of 1, which is enough to discard the output.
TEST_F(InstallerHelperLinuxTest, RpmSignatureNeedsASuccessfulRunWithOutput) {
  auto helper = Make(PackageType::RPM);
  const auto path = dir_.path() / "p.rpm";
  struct Case {
    const char* name;
    std::string output;
    int code;
    bool valid;
    const char* line;
  } cases[] = {
      {"valid", "p.rpm:\n  a: OK\n", 0, true, "is valid."},
      {"invalid", "p.rpm:\n  a: BAD\n", 0, false, "is invalid."},
      {"empty output", "", 0, false, "is invalid. No verification information present."},
      {"failed run", "p.rpm:\n  a: OK\n", 1, false, "is invalid. No verification information present."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both control files are rewritten for each case, since the stub would otherwise answer with
    // the values of the case before.
    qxtest::WriteText(dir_.path() / "rpm.out", c.output);
    qxtest::WriteText(dir_.path() / "rpm.code", std::to_string(c.code));
    qxtest::LogCapture log;
    EXPECT_EQ(helper->CheckSign(path, {}), c.valid);
    EXPECT_TRUE(log->Contains("rpm package " + path.string() + " " + c.line));
  }
}

TEST_F(InstallerHelperLinuxTest, DebInstallGoesThroughSystemdRunWithProxyAndFrontend) {
  qxtest::ScopedProxyVariables variables;
  dir_.Write("cfg/org_id.txt", "org-1");
  const std::filesystem::path logs = dir_.path() / "logs";
  const std::filesystem::path cfg = dir_.Write(
      "agent.cfg",
      qxagent::Json(qxagent::Json::object{{"cfg_path", (dir_.path() / "cfg").string()},
                                          {"data_path", (dir_.path() / "data").string()},
                                          {"logs_path", logs.string()},
                                          {"proxy", qxtest::ProxyConfig("http://u:p@127.0.0.1:3128", "yes")}})
          .dump());
  const auto settings = qxagent::MakeAgentSettingsManager(cfg.string(), "{}");
  // The shell's "> log" would follow a link planted at the log's name into the file it names.
  std::filesystem::create_directories(logs);
  const std::filesystem::path victim = dir_.Write("victim", "root's own");
  std::filesystem::create_symlink(victim, logs / "quorvex_agent_update.log");
  auto helper = Make(PackageType::DEB);
  const auto path = dir_.path() / "a b $(x).deb";
  ASSERT_TRUE(helper->UpdateOfMyself(settings, path, false, {}));
  // The install is started detached, so the stub's record may appear after UpdateOfMyself has
  // returned; reading the command without waiting could find nothing.
  ASSERT_TRUE(qxtest::WaitForSystemdRunCalls(dir_.path(), 1));
  // The path is in double quotes with its dollar sign escaped, so bash passes $(x) on as text, and
  // "--" ends the options before it. The comparison is exact, including the two blanks before the
  // redirection.
  EXPECT_EQ(qxtest::DetachedCommand(dir_.path()),
            "/usr/bin/apt-get -o DPkg::Lock::Timeout=60 -y install -- \"" + dir_.path().string() +
                "/a b \\$(x).deb\"  > \"" + (logs / "quorvex_agent_update.log").string() + "\" 2>&1");
  // The link has been replaced by a regular file and its former target keeps its text, so the log
  // was not opened through the link.
  EXPECT_EQ(std::filesystem::symlink_status(logs / "quorvex_agent_update.log").type(),
            std::filesystem::file_type::regular);
  EXPECT_EQ(qxtest::ReadFile(victim), "root's own");
  EXPECT_TRUE(qxtest::HasSetenv(dir_.path(), "DEBIAN_FRONTEND"));
  // The name and the value are checked separately. The proxy address with its user and password
  // has to appear under the upper and the lower case variable names.
  EXPECT_TRUE(qxtest::HasVariable(dir_.path(), "DEBIAN_FRONTEND=noninteractive"));
  EXPECT_TRUE(qxtest::HasSetenv(dir_.path(), "HTTPS_PROXY"));
  EXPECT_TRUE(qxtest::HasVariable(dir_.path(), "HTTPS_PROXY=http://u:p@127.0.0.1:3128"));
  EXPECT_TRUE(qxtest::HasVariable(dir_.path(), "http_proxy=http://u:p@127.0.0.1:3128"));
}

// Another user's file at the update log's name is no stale log of the agent's: it is named once and left,
// and no install starts; the agent's own entry there is replaced (the test above).
TEST_F(InstallerHelperLinuxTest, AnotherUsersFileAtTheUpdateLogsNameIsLeftAndNoInstallStarts) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give a file to another user";
  }
  const auto settings = qxtest::MakeTestSettings(dir_);
  const std::filesystem::path theirs = settings->GetAppFolders()->GetLogsPath() / "quorvex_agent_update.log";
  dir_.Write(theirs, "theirs");
  // The test runs as root at this point, so 65534 is certain to differ from the agent's own user
  // id.
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  auto helper = Make(PackageType::DEB);
  // Two attempts separate what is logged once from what is logged each time: the owner's line must
  // appear once in total, the failure line twice.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_FALSE(helper->UpdateOfMyself(settings, dir_.path() / "p.deb", false, {}));
  }
  EXPECT_EQ(qxtest::ReadFile(theirs), "theirs");
  EXPECT_EQ(log_->Count("Not removing " + theirs.string() + ": it belongs to user 65534"), 1);
  // Named by the removal rule alone: the failure's own line, at each attempt, does not name it again.
  EXPECT_EQ(log_->Count(theirs.string()), 1);
  EXPECT_EQ(log_->Count("Update of myself failed: the old update log is not the agent's to remove"), 2);
  EXPECT_TRUE(qxtest::StubCalls(dir_.path(), "systemd-run").empty());
}

TEST_F(InstallerHelperLinuxTest, RpmInstallCommandFollowsTheManager) {
  const auto settings = qxtest::MakeTestSettings(dir_);
  const std::string log = "\"" + (dir_.path() / "logs" / "quorvex_agent_update.log").string() + "\"";
  // The installer path /p/q"1".rpm as it must appear in the command: inside double quotes, with
  // its own quotes escaped.
  const std::string pkg = "\"/p/q\\\"1\\\".rpm\"";
  struct Case {
    const char* tool;
    std::string command;
  } cases[] = {
      {"/usr/bin/dnf",
       "/usr/bin/dnf install --quiet --assumeyes --nogpgcheck -- " + pkg + " > " + log + " 2>&1"},
      {"/usr/bin/yum",
       "/usr/bin/yum install --quiet --assumeyes --nogpgcheck -- " + pkg + " > " + log + " 2>&1"},
      {"/usr/bin/zypper",
       "/usr/bin/zypper --non-interactive --non-interactive-include-reboot-patches --quiet --no-color install --auto-agree-with-licenses --no-allow-downgrade --allow-unsigned-rpm -- " +
           pkg + " > " + log + " 2>&1"},
  };
  auto helper = Make(PackageType::RPM);
  // The stub's records pile up over the loop, so the wait is for one more call each time and not
  // for a first call.
  std::size_t calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    // The same helper serves all three managers, because the platform asks for the tool again at
    // each update.
    tool_ = c.tool;
    ASSERT_TRUE(helper->UpdateOfMyself(settings, "/p/q\"1\".rpm", false, {}));
    ASSERT_TRUE(qxtest::WaitForSystemdRunCalls(dir_.path(), ++calls));
    EXPECT_EQ(qxtest::DetachedCommand(dir_.path()), c.command);
    EXPECT_FALSE(qxtest::HasSetenv(dir_.path(), "DEBIAN_FRONTEND"));
  }
}

// The install command that the detached bash would run, run here by real bash against managers that
// print their arguments: a hostile installer path reaches them as one word after "--", and nothing in it
// runs.
TEST_F(InstallerHelperLinuxTest, HostileInstallerPathReachesTheManagerAsOneWordAfterTheOptions) {
  const auto settings = qxtest::MakeTestSettings(dir_);
  // Bash opens the log before it starts the manager, so a missing folder would make the command
  // fail without running anything.
  std::filesystem::create_directories(dir_.path() / "logs");
  const std::filesystem::path pwned = dir_.path() / "pwned";
  // Holds an apt option, quotes, both forms of command substitution, a backslash and a variable.
  // Either substitution would create the file pwned if a shell ran it, which the check after the
  // loop would notice.
  const std::string hostile = "-o APT::Update::Pre-Invoke::=touch \"$(touch " + pwned.string() +
                              ")\" `touch " + pwned.string() + "` \\ $HOME.deb";
  const std::filesystem::path path = dir_.path() / "pkgs" / hostile;
  struct Case {
    PackageType type;
    const char* manager;
    std::vector<std::string> options;
  } cases[] = {
      {PackageType::DEB, "apt-get", {"-o", "DPkg::Lock::Timeout=60", "-y", "install", "--"}},
      {PackageType::RPM, "dnf", {"install", "--quiet", "--assumeyes", "--nogpgcheck", "--"}},
      {PackageType::RPM, "yum", {"install", "--quiet", "--assumeyes", "--nogpgcheck", "--"}},
      {PackageType::RPM,
       "zypper",
       {"--non-interactive", "--non-interactive-include-reboot-patches", "--quiet", "--no-color", "install",
        "--auto-agree-with-licenses", "--no-allow-downgrade", "--allow-unsigned-rpm", "--"}},
  };
  std::size_t calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manager);
    // Each stub bears its manager's real name in a folder of its own. The options are chosen by
    // that name and not by a fixed location such as /usr/bin.
    const std::filesystem::path bin = dir_.path() / "bin" / c.manager;
    const std::filesystem::path manager = qxtest::WriteStubProgram(
        bin, c.manager, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.argv\"");
    // Make resets platform_, so apt_get has to be set after it, and the helper is then built again
    // from the changed platform.
    auto helper = Make(c.type);
    platform_.apt_get = manager;
    tool_ = manager;
    helper = auto_update::MakeInstallerHelperLinux(platform_);
    ASSERT_TRUE(helper->UpdateOfMyself(settings, path, false, {}));
    ASSERT_TRUE(qxtest::WaitForSystemdRunCalls(dir_.path(), ++calls));
    // ShellQuote carries the whole command through the outer shell as one word. The "--" after -c
    // ends bash's own options, so the command text is taken as the command whatever it starts
    // with.
    const qxtest::ShellResult ran =
        qxtest::RunShell("/bin/bash -c -- " + qxtest::ShellQuote(qxtest::DetachedCommand(dir_.path())));
    EXPECT_EQ(ran.exit_code, 0);
    std::vector<std::string> expected = c.options;
    // The path must be the last line of the record and equal to the original. A split or expanded
    // path would add lines or change this one.
    expected.push_back(path.string());
    EXPECT_EQ(qxtest::SplitLines(qxtest::ReadFile(manager.string() + ".argv")), expected);
  }
  EXPECT_FALSE(std::filesystem::exists(pwned));
}

// Covers three reasons to refuse: a downgrade, an rpm manager without a known command, and a
// package type that is not for Linux. The last check looks at the systemd-run records of them all
// together.
TEST_F(InstallerHelperLinuxTest, RefusedInstallsStartNothing) {
  const auto settings = qxtest::MakeTestSettings(dir_);
  {
    auto helper = Make(PackageType::DEB);
    EXPECT_FALSE(helper->UpdateOfMyself(settings, "/p.deb", true, {}));
    EXPECT_TRUE(log_->Contains("Downgrade is not supported for Deb packages."));
  }
  {
    auto helper = Make(PackageType::RPM);
    EXPECT_FALSE(helper->UpdateOfMyself(settings, "/p.rpm", true, {}));
    EXPECT_TRUE(log_->Contains("Downgrade is not supported for Rpm packages."));
    tool_ = "/usr/bin/apt";
    EXPECT_FALSE(helper->UpdateOfMyself(settings, "/p.rpm", false, {}));
    EXPECT_TRUE(log_->Contains("No install command for the package manager /usr/bin/apt"));
  }
  for (PackageType type : {PackageType::Unsupported, PackageType::MSI, PackageType::PKG}) {
    SCOPED_TRACE(qxagent::PackageTypeToString(type));
    auto helper = Make(type);
    // The downgrade refusals above have left lines in the same capture. Clearing it lets the check
    // below show that an unsupported type answers with false or empty text and logs nothing.
    log_->Clear();
    EXPECT_FALSE(helper->UpdateOfMyself(settings, "/p", false, {}));
    EXPECT_FALSE(helper->CheckSign("/p", {}));
    EXPECT_FALSE(helper->CheckOrgId("/p", "", {}));
    EXPECT_EQ(helper->GetVersion("/p", {}), "");
    EXPECT_EQ(helper->GetInstallerFilename(), "");
    EXPECT_EQ(helper->GetInstallType(), "");
    EXPECT_TRUE(log_->Records().empty());
  }
  EXPECT_TRUE(qxtest::StubCalls(dir_.path(), "systemd-run").empty());
}

}  // namespace
