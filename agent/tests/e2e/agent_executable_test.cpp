// The executable's one-shot commands and its error path, run as shipped: what reaches standard output and
// standard error, the exit code, and the archives of `compress` as zipinfo reads them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/agent_e2e_fixture.h"
#include "support/shell_command.h"
#include "support/text_lines.h"

namespace qxtest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Runs one command at a time to its end and keeps the ended process, so that a test can read its
// output after the exit code.
class AgentExecutableTest : public TempDirTest {
 protected:
  // Runs the executable with `arguments` on `home` and waits for its end.
  int Run(const AgentHome& home, const std::vector<std::string>& arguments) {
    // Each run replaces the process of the run before, so its output must be read before the next
    // call.
    process_ = std::make_unique<AgentProcess>(AgentPath(), arguments, home);
    const std::optional<int> status = process_->WaitForExit(kAgentTimeout);
    // A fatal ASSERT cannot be used in a function that returns a value. The -1 returned instead
    // differs from the exit codes the tests expect (0, 1 and 2), so the caller's comparison fails
    // as well.
    EXPECT_TRUE(status) << "the command did not end";
    return status.value_or(-1);
  }

  std::unique_ptr<AgentProcess> process_;
};

TEST_F(AgentExecutableTest, MissingOrganisationIdFailsWithItsTextOnStandardError) {
  const AgentHome home(dir_.path() / "agent", AgentHomeOptions{.org_id = ""});
  for (const char* command : {"daemon", "console"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(Run(home, {command, home.CfgArgument()}), 1);
    const std::vector<std::string> error_lines = SplitLines(process_->StandardError());
    // Fatal, because the next check indexes the first line; it also proves that nothing else is
    // printed beside the error.
    ASSERT_EQ(error_lines.size(), 1u) << process_->StandardError();
    EXPECT_THAT(error_lines[0], HasSubstr("Cannot open file '" + (home.CfgFolder() / "org_id.txt").string() +
                                          "' for reading"));
  }
}

TEST_F(AgentExecutableTest, VersionPrintsOneLineAndReadsNoConfiguration) {
  // A configuration that would change the version is not read.
  const AgentHome home(dir_.path() / "agent");
  // Replaces the configuration with one that carries a version of its own, which the output is
  // then checked against.
  dir_.Write("agent/agent.cfg",
             R"({"test_version": "9.9.9.9", "logs_path": ")" + home.LogsFolder().string() + R"("})");
  EXPECT_EQ(Run(home, {"version", home.CfgArgument()}), 0);
  const std::vector<std::string> lines = SplitLines(process_->StandardOutput());
  ASSERT_EQ(lines.size(), 1u) << process_->StandardOutput();
  EXPECT_THAT(lines[0], ::testing::MatchesRegex("[0-9]+(\\.[0-9]+)+"));
  EXPECT_NE(lines[0], "9.9.9.9");
  EXPECT_EQ(process_->StandardError(), "");
  EXPECT_FALSE(std::filesystem::exists(home.LogFile()));
}

// The entry names of `zip`, and whether every entry is stored without compression.
struct ZipListing {
  std::vector<std::string> names;
  bool all_stored = false;
};

// Asks zipinfo twice: -1 gives bare names, one to a line, and -l gives the long listing that shows
// the compression method.
ZipListing ListZip(const std::filesystem::path& zip) {
  ZipListing listing;
  const ShellResult names = RunShell("zipinfo -1 " + ShellQuote(zip.string()));
  EXPECT_EQ(names.exit_code, 0) << zip.string();
  listing.names = SplitLines(names.output);
  const ShellResult details = RunShell("zipinfo -l " + ShellQuote(zip.string()));
  std::size_t stored = 0;
  std::size_t files = 0;
  for (const std::string& line : SplitLines(details.output)) {
    // Picks file entries by the permissions that open their lines; folder entries start with "d",
    // and the header and totals lines do not match either.
    if (line.rfind("-rw", 0) == 0 || line.rfind("?rw", 0) == 0) {
      ++files;
      stored += line.find(" stor ") != std::string::npos ? 1 : 0;
    }
  }
  // Requiring at least one file keeps an empty or failed listing from passing as stored. Two files
  // with one "stor" give 1 against 2, so false.
  listing.all_stored = files > 0 && stored == files;
  return listing;
}

TEST_F(AgentExecutableTest, CompressArchivesTheFileOrTheFolderWithRelativePaths) {
  const AgentHome home(dir_.path() / "agent");
  const auto file = dir_.Write("input/report.txt", "report\n");
  dir_.Write("input/tree/top.txt", "top\n");
  dir_.Write("input/tree/sub/deep.txt", "deep\n");
  const std::filesystem::path tree = dir_.path() / "input" / "tree";

  {
    SCOPED_TRACE("file and folder: only one could be archived, so neither is");
    const auto zip = dir_.path() / "both.zip";
    // A clash of parameters exits with 2, whereas a missing parameter in the later blocks exits
    // with 1.
    EXPECT_EQ(Run(home, {"compress", home.CfgArgument(), "zip=" + zip.string(), "folder=" + tree.string(),
                         "file=" + file.string()}),
              2);
    // Only the start is compared, so more text may follow the reason.
    EXPECT_THAT(process_->StandardError(),
                ::testing::StartsWith("parameter \"file\" cannot be given with \"folder\"\n"));
    EXPECT_FALSE(std::filesystem::exists(zip));
  }
  {
    SCOPED_TRACE("file: the file alone, without its folders");
    const auto zip = dir_.path() / "file.zip";
    EXPECT_EQ(Run(home, {"compress", home.CfgArgument(), "zip=" + zip.string(), "file=" + file.string()}), 0);
    EXPECT_THAT(ListZip(zip).names, ElementsAre("report.txt"));
  }
  {
    SCOPED_TRACE("folder: its contents, relative to it, stored");
    const auto zip = dir_.path() / "folder.zip";
    // This run separates name and value with ":" where the others use "=", so both forms are
    // covered.
    EXPECT_EQ(Run(home, {"compress", home.CfgArgument(), "zip:" + zip.string(), "folder:" + tree.string()}),
              0);
    const ZipListing listing = ListZip(zip);
    std::vector<std::string> files;
    // Folder entries end in "/" and are dropped, so the check holds whether or not the archive
    // records folders.
    std::copy_if(listing.names.begin(), listing.names.end(), std::back_inserter(files),
                 [](const std::string& name) { return name.back() != '/'; });
    EXPECT_THAT(files, UnorderedElementsAre("top.txt", "sub/deep.txt"));
    EXPECT_TRUE(listing.all_stored);
    // Listing reads only the directory of the archive; unzip -t also extracts each entry in memory
    // and checks its CRC.
    EXPECT_EQ(RunShell("unzip -tq " + ShellQuote(zip.string())).exit_code, 0);
  }
  {
    SCOPED_TRACE("no zip: nothing written, exit 1, the reason on standard error and in the log");
    EXPECT_EQ(Run(home, {"compress", home.CfgArgument(), "file=" + file.string()}), 1);
    EXPECT_EQ(process_->StandardError(), "Param zip not found\n");
    // All blocks share one home and so one log; the count of 1 shows that the reason was logged by
    // this run and not repeated.
    EXPECT_EQ(home.CountLog("Param zip not found"), 1u);
  }
  {
    SCOPED_TRACE("neither file nor folder");
    EXPECT_EQ(Run(home, {"compress", home.CfgArgument(), "zip=" + (dir_.path() / "none.zip").string()}), 1);
    EXPECT_EQ(process_->StandardError(), "Param file or folder not found\n");
    EXPECT_EQ(home.CountLog("Param file or folder not found"), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "none.zip"));
  }
}

// An operator's archive at zip= stays byte for byte when the run fails, and the failure is exit code 1
// with the file and why on standard error.
TEST_F(AgentExecutableTest, CompressOfAMissingFileKeepsTheExistingArchive) {
  const AgentHome home(dir_.path() / "agent");
  const auto kept = dir_.Write("archives/kept.txt", "kept\n");
  const std::filesystem::path zip = dir_.path() / "archives" / "kept.zip";
  // The -j option drops the folders from the stored path, so the entry is plain "kept.txt", as the
  // listings below expect.
  ASSERT_EQ(
      RunShell("/usr/bin/zip -qj " + ShellQuote(zip.string()) + " " + ShellQuote(kept.string())).exit_code,
      0);
  // The bytes are taken before the failing runs, because a rewritten archive could list the same
  // names and still differ.
  const std::string before = ReadFile(zip);

  EXPECT_EQ(Run(home, {"compress", home.CfgArgument(), "zip=" + zip.string(),
                       "file=" + (dir_.path() / "missing.txt").string()}),
            1);
  // zip alone said "Nothing to do!", naming neither the file nor why.
  const std::string missing_line =
      "Cannot compress file " + (dir_.path() / "missing.txt").string() + ": it does not exist";
  EXPECT_EQ(process_->StandardError(), missing_line + "\n");
  EXPECT_EQ(home.CountLog(missing_line), 1u);
  EXPECT_EQ(ReadFile(zip), before);
  EXPECT_THAT(ListZip(zip).names, ElementsAre("kept.txt"));
  // The folder must hold just these two names, which shows that the failed run left no partial or
  // temporary file beside the archive.
  EXPECT_EQ(FileNamesIn(zip.parent_path()), (std::vector<std::string>{"kept.txt", "kept.zip"}));

  // A folder that is not there is named so, in the system's words first. Control: the file that is there
  // is archived.
  const std::string missing_folder = (dir_.path() / "no-folder").string();
  EXPECT_EQ(Run(home, {"compress", home.CfgArgument(), "zip=" + zip.string(), "folder=" + missing_folder}),
            1);
  EXPECT_EQ(process_->StandardError(), missing_folder + " is not directory: it does not exist\n");
  // Compared again after the folder failure, which is a separate path from the missing file above.
  EXPECT_EQ(ReadFile(zip), before);
  EXPECT_EQ(Run(home, {"compress", home.CfgArgument(), "zip=" + zip.string(), "file=" + kept.string()}), 0)
      << process_->StandardError();
  EXPECT_EQ(process_->StandardError(), "");
  // The archive already held an entry of this name before the successful run, and the name must
  // still appear just once.
  EXPECT_THAT(ListZip(zip).names, ElementsAre("kept.txt"));
}

}  // namespace
}  // namespace qxtest
