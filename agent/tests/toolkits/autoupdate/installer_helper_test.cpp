/*
 * Tests the part of the installer helper that does not depend on the platform, and the function
 * that judges the result of an install script. A RecordingPlatform takes the place of the real one
 * and writes the calls it receives into a vector owned by the test, so their order and arguments
 * can be compared. Initialize gives the helper a stop predicate and an organisation id, which
 * later calls pass on to the platform. CheckScriptResult is called directly with a filled
 * LaunchResult and needs no helper.
 */
#include "toolkits/autoupdate/installer_helper.h"

#include <gtest/gtest.h>

#include <vector>

#include "fakes/toolkits/autoupdate/recording_platform.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "toolkits/autoupdate/platform_installer_helper.h"

namespace {

using qxlogger::TL;

// The organisation is not asked for once the signature has failed, so that case records "sign"
// alone. The entry "org org-7" shows that the id given to Initialize is the one handed to the
// platform.
TEST(InstallerHelperTest, VerifiesSignatureBeforeOrganisation) {
  struct Case {
    const char* name;
    bool sign;
    bool org;
    bool verified;
    std::vector<std::string> calls;
    const char* warning;
  } cases[] = {
      {"both pass", true, true, true, {"sign", "org org-7"}, nullptr},
      {"signature fails", false, true, false, {"sign"}, "[AutoUpdate]: Signature chack failed for /p/x.deb"},
      {"organisation fails",
       true,
       false,
       false,
       {"sign", "org org-7"},
       "[AutoUpdate]: Organization mismatch for /p/x.deb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the helper, so that it is destroyed after the platform that holds its
    // address.
    std::vector<std::string> calls;
    auto helper =
        auto_update::MakeInstallerHelper(std::make_unique<qxtest::RecordingPlatform>(c.sign, c.org, &calls));
    helper->Initialize([] { return false; }, "org-7");
    qxtest::LogCapture log;
    EXPECT_EQ(helper->VerifyInstaller("/p/x.deb"), c.verified);
    EXPECT_EQ(calls, c.calls);
    if (c.warning != nullptr) {
      EXPECT_EQ(log->Count(c.warning), 1);
    }
    // With a good signature the signature warning must be absent; with a bad one the organisation
    // warning must be, since that check was not reached.
    EXPECT_FALSE(log->Contains(c.sign ? "Signature chack failed" : "Organization mismatch"));
  }
}

TEST(InstallerHelperTest, HandsTheStoredStopPredicateOn) {
  std::vector<std::string> calls;
  auto helper =
      auto_update::MakeInstallerHelper(std::make_unique<qxtest::RecordingPlatform>(true, true, &calls));
  // Runs before Initialize on purpose: an update without a stored predicate must still go through,
  // and it is recorded without "stop". After Initialize the predicate returns true, which adds
  // "stop" to the second entry, and the last argument turns "up" into "down".
  EXPECT_TRUE(helper->UpdateOfMyself(nullptr, "/p/x.deb", false));
  helper->Initialize([] { return true; }, "");
  EXPECT_TRUE(helper->UpdateOfMyself(nullptr, "/p/x.deb", true));
  EXPECT_EQ(calls, (std::vector<std::string>{"update up", "update down stop"}));
}

TEST(InstallerHelperTest, DeleteFileReportsAMissingFile) {
  qxtest::TempDir dir;
  std::vector<std::string> calls;
  auto helper =
      auto_update::MakeInstallerHelper(std::make_unique<qxtest::RecordingPlatform>(true, true, &calls));
  const auto file = dir.Write("quorvex-agent.deb", "x");
  EXPECT_TRUE(helper->FileExists(file));
  EXPECT_TRUE(helper->DeleteFile(file));
  EXPECT_FALSE(helper->FileExists(file));
  qxtest::LogCapture log;
  // Removing a file that is not there is no error for the filesystem library, so the reason in the
  // log is the message of an error code of zero, while the result is still false.
  EXPECT_FALSE(helper->DeleteFile(file));
  EXPECT_TRUE(log->Contains("Unable to delete file " + file.string() + " from disk - " +
                            std::error_code().message()));
}

// The package is deleted under the name the platform gives it and as a regular file only; a file of
// another name, or a link in the package's place, stays and is reported.
TEST(InstallerHelperTest, DeleteFileRemovesOnlyTheUpdatePackage) {
  qxtest::TempDir dir;
  std::vector<std::string> calls;
  auto helper =
      auto_update::MakeInstallerHelper(std::make_unique<qxtest::RecordingPlatform>(true, true, &calls));
  // Lies outside the update folder and serves as the link's target; its text is read again later
  // to show that the deletion did not reach through the link.
  const auto target = dir.Write("outside/keep.txt", "must stay");
  const auto other = dir.Write("autoupdate/other.deb", "someone else's package");
  qxtest::LogCapture log;
  EXPECT_FALSE(helper->DeleteFile(other));
  EXPECT_TRUE(std::filesystem::exists(other));
  // The link has the package's right name, so this refusal can only come from the kind of file,
  // whereas other.deb was refused for its name.
  std::filesystem::create_symlink(target, dir.path() / "autoupdate/quorvex-agent.deb");
  EXPECT_FALSE(helper->DeleteFile(dir.path() / "autoupdate/quorvex-agent.deb"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "autoupdate/quorvex-agent.deb"));
  EXPECT_EQ(qxtest::ReadFile(target), "must stay");
  EXPECT_EQ(log->Count("Not removing "), 2);
  // Control: the package itself goes.
  std::filesystem::remove(dir.path() / "autoupdate/quorvex-agent.deb");
  const auto package = dir.Write("autoupdate/quorvex-agent.deb", "package");
  EXPECT_TRUE(helper->DeleteFile(package));
  EXPECT_FALSE(std::filesystem::exists(package));
}

// A timeout is judged first, then a stop request, then the exit code; the first two give false
// even with exit code 0. A success may still log warnings, with stderr before stdout. A failure is
// one record, with the code in brackets and then stderr and stdout on indented lines of their own.
TEST(CheckScriptResultTest, JudgesAndLogsEachOutcome) {
  struct Case {
    const char* name;
    int exit;
    bool timed_out;
    bool stop;
    std::optional<std::string> out;
    std::optional<std::string> err;
    bool expected;
    std::vector<qxtest::LogRecord> lines;
  } cases[] = {
      {"timeout wins over stop",
       0,
       true,
       true,
       std::nullopt,
       std::nullopt,
       false,
       {{TL::Error, "Step script execution timeout."}}},
      {"stop", 0, false, true, "o", std::nullopt, false, {{TL::Error, "Step Stop requested."}}},
      {"success without output",
       0,
       false,
       false,
       std::nullopt,
       std::nullopt,
       true,
       {{TL::Warning, "Step script succeeded but stdout is empty"}}},
      {"success with both",
       0,
       false,
       false,
       "out",
       "err",
       true,
       {{TL::Warning, "Step succeeded but have stderr:\n\terr"},
        {TL::Warning, "Step script succeeded. Stdout:\n\tout"}}},
      {"failure",
       2,
       false,
       false,
       "out",
       "err",
       false,
       {{TL::Error, "Step script execution failed (2).\n\terr\n\tout"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    process_tools::LaunchResult result;
    result.exit_code = c.exit;
    result.timed_out = c.timed_out;
    result.std_out = c.out;
    result.std_err = c.err;
    qxtest::LogCapture log;
    const bool stop = c.stop;
    EXPECT_EQ(auto_update::CheckScriptResult(result, "Step", [stop] { return stop; }), c.expected);
    const auto records = log->Records();
    // Ends the test when the counts differ, because the loop below uses one index for both lists
    // and would run past the end of the shorter one.
    ASSERT_EQ(records.size(), c.lines.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].level, c.lines[i].level);
      EXPECT_EQ(records[i].text, c.lines[i].text);
    }
  }
  // An empty predicate has to count as no stop requested, so exit code 0 alone gives success.
  process_tools::LaunchResult ok;
  ok.exit_code = 0;
  EXPECT_TRUE(auto_update::CheckScriptResult(ok, "Step", {}));
}

}  // namespace
