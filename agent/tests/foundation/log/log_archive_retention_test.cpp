/*
 * Real files in temporary folders, with sizes and write times set by hand, are put through the
 * retention passes, and both the log lines and the names left in the folder are checked. A pass
 * logs its thresholds, lists the files of its extension, sorts them newest first and deletes from
 * the old end until the count and size limits hold. The later tests cover which files a pass may
 * touch at all: entries that fail the name or ownership rules are reported at level Error and
 * left. Those reports are remembered for the whole process, so a path is named once even over
 * several passes.
 */
#include "foundation/log/log_archive_retention.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "foundation/files/owned_removal.h"
#include "support/temp_dir.h"

namespace qxlogger {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// The factor for sizes in the tests: 2 * kMiB is 2097152 bytes, which the log prints as "2 MB
// (2097152)".
constexpr std::uint64_t kMiB = 1 << 20;
// A threshold of zero keeps the low-space rule out of a test, however full the disk of the machine
// is.
constexpr std::uint64_t kNoLowSpace = 0;
// No file system has this much space available, so this threshold forces the low-space rule.
constexpr std::uint64_t kAlwaysLowSpace = std::numeric_limits<std::uint64_t>::max();
// 2024/05/01 10:00:00 UTC.
constexpr std::int64_t kBaseTime = 1714557600;

// A file of `size` bytes (sparse, so that many large archives cost nothing) last written at `seconds`,
// of the mode the agent's log gives its archives.
fs::path MakeFile(const qxtest::TempDir& dir, const std::string& name, std::uint64_t size,
                  std::int64_t seconds) {
  // The order matters: resizing a file updates its write time, so the time is set last. The mode
  // is set outright because the umask could otherwise leave a group write bit, and the pass
  // refuses such files.
  const fs::path path = dir.Write(name, "");
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  fs::resize_file(path, size);
  fs::last_write_time(
      path, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(seconds))));
  return path;
}

// Three digits make the order of names equal the order of indices, a002 before a010, so that an
// expected list built by counting up matches the sorted folder listing.
std::string ArchiveName(int index) {
  return fmt::format("a{:03}.archive", index);
}

// Archives a000.archive, a001.archive, ... each a minute newer than the one before, made in a shuffled
// order so that neither the listing order nor the names say anything about age.
void MakeArchives(const qxtest::TempDir& dir, int count, std::uint64_t size) {
  std::vector<int> order(count);
  for (int i = 0; i < count; ++i) {
    order[i] = i;
  }
  // The fixed seed repeats the same shuffle on each run, so a failure can be reproduced.
  std::shuffle(order.begin(), order.end(), std::mt19937(4242));
  for (int index : order) {
    // Index 0 is the oldest: a000 is written at 10:00:00, a001 at 10:01:00, and so on.
    MakeFile(dir, ArchiveName(index), size, kBaseTime + 60 * index);
  }
}

// Sorts what a pass logs into two lists, so that tests can compare the ordinary lines exactly
// while refusals are looked at apart.
class LogArchiveRetentionTest : public qxtest::TempDirTest {
 protected:
  // Info lines go to lines_; the Error lines that name a foreign entry to error_lines_.
  LogArchiveLogFunction Recorder() {
    // The function holds a pointer to the fixture and must not outlive the test. An Error line
    // with another ending falls through to the level check and fails the test.
    return [this](TL level, const std::string& line) {
      if (level == TL::Error && line.ends_with(" was not made by the agent; it is left")) {
        error_lines_.push_back(line);
        return;
      }
      EXPECT_EQ(level, TL::Info) << line;
      lines_.push_back(line);
    };
  }

  // Lines pile up over all the passes of one test; a test that checks a later pass alone has to
  // clear the list first.
  std::vector<std::string> lines_;
  std::vector<std::string> error_lines_;
};

TEST_F(LogArchiveRetentionTest, FolderWithoutArchivesLogsThresholdsAndAnEmptyCount) {
  dir_.Write("agent.log", "live file");
  // The thresholds stand in the order count, total size, free-space threshold, count under low
  // space, as the first expected line shows.
  CleanupLogArchives(dir_.path(), {50, 100 * kMiB, kNoLowSpace, 2}, Recorder());
  EXPECT_THAT(
      lines_,
      ElementsAre(
          "Thresholds: max_archive_count: 50. max_archive_total_size: 100 MB (104857600), max_free_space_threshold: 0 bytes (0), max_archive_count_low_space: 2",
          "Archived files count: 0. Size: 0 bytes (0)"));
  EXPECT_THAT(qxtest::FileNamesIn(dir_.path()), ElementsAre("agent.log"));
}

TEST_F(LogArchiveRetentionTest, LogsEveryFileTwiceThenDeletesTheOldest) {
  MakeFile(dir_, "b.archive", 2048, kBaseTime + 60);
  MakeFile(dir_, "a.archive", 1024, kBaseTime);
  MakeFile(dir_, "c.archive", 3072, kBaseTime + 120);
  CleanupLogArchives(dir_.path(), {2, 100 * kMiB, kNoLowSpace, 2}, Recorder());

  // One line of thresholds, two for each of the three files while listing, one count, three for
  // the sorted list, one deletion and one remaining size: 1 + 6 + 1 + 3 + 1 + 1 = 13.
  ASSERT_EQ(lines_.size(), 13u);
  const std::string folder = dir_.path().string();
  // The listing order is the file system's: these six lines are checked as a set.
  EXPECT_THAT(std::vector<std::string>(lines_.begin() + 1, lines_.begin() + 7),
              UnorderedElementsAreArray(std::vector<std::string>{
                  "Found old log file a.archive. Size: 1 KB (1024)",
                  "Found old log file b.archive. Size: 2 KB (2048)",
                  "Found old log file c.archive. Size: 3 KB (3072)",
                  "File " + folder + "/a.archive, size 1 KB (1024), date 2024/05/01 10:00:00",
                  "File " + folder + "/b.archive, size 2 KB (2048), date 2024/05/01 10:01:00",
                  "File " + folder + "/c.archive, size 3 KB (3072), date 2024/05/01 10:02:00",
              }));
  // From here the order is fixed, newest first. Three files against a limit of two drop a.archive,
  // and 6144 - 1024 leaves 5120 bytes.
  EXPECT_THAT(std::vector<std::string>(lines_.begin() + 7, lines_.end()),
              ElementsAre("Archived files count: 3. Size: 6 KB (6144)",
                          "File c.archive, size 3 KB (3072), date 2024/05/01 10:02:00",
                          "File b.archive, size 2 KB (2048), date 2024/05/01 10:01:00",
                          "File a.archive, size 1 KB (1024), date 2024/05/01 10:00:00",
                          "Delete file a.archive, size 1 KB (1024), date 2024/05/01 10:00:00",
                          "Remaining size 5 KB (5120)"));
  EXPECT_THAT(qxtest::FileNamesIn(dir_.path()), ElementsAre("b.archive", "c.archive"));
}

// Runs one pass for each row in a folder of its own, with archives of 1 MiB, and derives the names
// that must remain from the number kept.
TEST(LogArchiveRetentionLimitsTest, KeepsTheNewestWithinCountSizeAndLowSpaceLimits) {
  struct Case {
    const char* name;
    int archives;
    LogArchiveThresholds thresholds;
    int kept;  // the newest `kept` archives remain
    const char* last_line;
  };
  // Five archives under a 2 MiB limit lose the three oldest. Under low space the smaller of the
  // two counts holds: 50 and 2 give 2, while 1 and 2 give 1. The count -1 becomes 4294967295 as an
  // unsigned number, so nothing is deleted and the last line is the one the sorted list ends with,
  // for the oldest archive a000.
  const Case cases[] = {
      {"count limit", 3, {2, 100 * kMiB, kNoLowSpace, 2}, 2, "Remaining size 2 MB (2097152)"},
      {"total size limit", 5, {50, 2 * kMiB, kNoLowSpace, 2}, 2, "Remaining size 2 MB (2097152)"},
      {"sixty archives under the default limits",
       60,
       {50, 100 * kMiB, kNoLowSpace, 2},
       50,
       "Remaining size 50 MB (52428800)"},
      {"low space lowers the count",
       5,
       {50, 100 * kMiB, kAlwaysLowSpace, 2},
       2,
       "Remaining size 2 MB (2097152)"},
      {"low space never raises the count",
       5,
       {1, 100 * kMiB, kAlwaysLowSpace, 2},
       1,
       "Remaining size 1 MB (1048576)"},
      {"count 0 deletes every archive", 3, {0, 100 * kMiB, kNoLowSpace, 2}, 0, "Remaining size 0 bytes (0)"},
      {"a negative count limits nothing",
       3,
       {static_cast<std::uint32_t>(-1), 100 * kMiB, kNoLowSpace, 2},
       3,
       "File a000.archive, size 1 MB (1048576), date 2024/05/01 10:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::TempDir dir;
    MakeArchives(dir, c.archives, kMiB);
    std::vector<std::string> lines;

    CleanupLogArchives(dir.path(), c.thresholds,
                       [&lines](TL, const std::string& line) { lines.push_back(line); });

    std::vector<std::string> expected;
    // The newest have the highest indices: of 5 archives with 2 kept, a003 and a004 remain.
    for (int i = c.archives - c.kept; i < c.archives; ++i) {
      expected.push_back(ArchiveName(i));
    }
    EXPECT_EQ(qxtest::FileNamesIn(dir.path()), expected);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.last_line);
    EXPECT_EQ(
        lines.front(),
        fmt::format(
            "Thresholds: max_archive_count: {}. max_archive_total_size: {}, max_free_space_threshold: {}, max_archive_count_low_space: 2",
            c.thresholds.max_archive_count,
            c.thresholds.max_archive_total_size == 2 * kMiB ? "2 MB (2097152)" : "100 MB (104857600)",
            c.thresholds.max_free_space_threshold == kNoLowSpace ? "0 bytes (0)"
                                                                 : "16 EB (18446744073709551615)"));
    // The amount of available space differs between machines, so the line is found by its start
    // and checked by its end.
    const auto low_space_line = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.starts_with("Low disk space detected: available ");
    });
    const bool low_space = c.thresholds.max_free_space_threshold == kAlwaysLowSpace;
    // Checked in both directions: the line must be there when the rule applies and absent when it
    // does not.
    ASSERT_EQ(low_space_line != lines.end(), low_space);
    if (low_space) {
      EXPECT_TRUE(low_space_line->ends_with(fmt::format(" set max_archive_count to {}", c.kept)))
          << *low_space_line;
    }
  }
}

// Each entry breaks a different condition of the listing: extension, depth, kind of entry, or a
// link whose target is missing.
TEST_F(LogArchiveRetentionTest, LooksOnlyAtRegularFilesOfItsOwnExtension) {
  MakeFile(dir_, "old.archive", 1024, kBaseTime);
  MakeFile(dir_, ".archive", 1024, kBaseTime);  // no extension: the whole name is a stem
  MakeFile(dir_, "agent.log", 1024, kBaseTime);
  MakeFile(dir_, "old.zip", 1024, kBaseTime);
  // The listing does not go down into subfolders, so this archive is neither found nor deleted.
  MakeFile(dir_, "sub/inner.archive", 1024, kBaseTime);
  fs::create_directory(dir_.path() / "folder.archive");
  MakeFile(dir_, "target.bin", 2048, kBaseTime + 60);
  // Its size in the log is 2048, that of target.bin and not of the link itself.
  fs::create_symlink(dir_.path() / "target.bin", dir_.path() / "link.archive");
  fs::create_symlink(dir_.path() / "missing.bin", dir_.path() / "dangling.archive");

  const std::vector<LogArchiveFile> archives = FindLogArchives(dir_.path(), ".archive", Recorder());
  std::vector<std::string> found;
  for (const LogArchiveFile& file : archives) {
    found.push_back(fs::path(file.path).filename().string());
  }
  EXPECT_THAT(found, UnorderedElementsAre("old.archive", "link.archive"));
  EXPECT_THAT(lines_, UnorderedElementsAre("Found old log file old.archive. Size: 1 KB (1024)",
                                           "Found old log file link.archive. Size: 2 KB (2048)"));

  // A link is counted by its target when found, but the agent never made one: it is reported and left.
  std::vector<std::string> errors;
  // Limits of zero would remove all that was found, so what is left afterwards was spared by the
  // rules on ownership and kind, not by a limit. Of the two files found above, old.archive goes
  // and the link stays.
  CleanupLogArchives(dir_.path(), {0, 0, kNoLowSpace, 0}, [&errors](TL level, const std::string& line) {
    if (level == TL::Error) {
      errors.push_back(line);
    }
  });
  EXPECT_THAT(errors, ElementsAre("File " + (dir_.path() / "link.archive").string() +
                                  " was not made by the agent; it is left"));
  // The folder and the dangling link were named by the listing above, once for good.
  EXPECT_THAT(error_lines_, UnorderedElementsAre("File " + (dir_.path() / "folder.archive").string() +
                                                     " was not made by the agent; it is left",
                                                 "File " + (dir_.path() / "dangling.archive").string() +
                                                     " was not made by the agent; it is left"));
  // The target of the link is still there too: the pass neither removed the link nor followed it
  // to delete the file behind it.
  EXPECT_THAT(qxtest::FileNamesIn(dir_.path()),
              ElementsAre(".archive", "agent.log", "dangling.archive", "folder.archive", "link.archive",
                          "old.zip", "sub", "target.bin"));
  EXPECT_TRUE(fs::exists(dir_.path() / "sub/inner.archive"));
}

TEST_F(LogArchiveRetentionTest, ZipPassCountsZipsAndLeavesArchivesAlone) {
  MakeFile(dir_, "old.archive", 1024, kBaseTime);
  MakeFile(dir_, "older.zip", 1024, kBaseTime);
  MakeFile(dir_, "newer.zip", 1024, kBaseTime + 60);
  // With a limit of one, the older zip goes. The archive has the same age as that zip and would
  // show up in the count if the pass looked beyond its own extension.
  ApplyLogArchiveRetention(dir_.path(), kZippedLogArchives, {1, 100 * kMiB, kNoLowSpace, 1}, Recorder());
  EXPECT_THAT(lines_, ::testing::Contains("Zipped files count: 2. Size: 2 KB (2048)"));
  EXPECT_THAT(qxtest::FileNamesIn(dir_.path()), ElementsAre("newer.zip", "old.archive"));
}

TEST_F(LogArchiveRetentionTest, FailedDeleteLeavesTheCountButNotTheSize) {
  const fs::path newest = MakeFile(dir_, "newest.archive", 1024, kBaseTime + 120);
  const fs::path middle = MakeFile(dir_, "middle.archive", 1024, kBaseTime + 60);
  // The list is given newest first, as deletion takes files from its back. The last entry names a
  // file that was never made, so it borrows the time of another.
  std::vector<LogArchiveFile> files = {
      {newest.string(), 1024, fs::last_write_time(newest)},
      {middle.string(), 1024, fs::last_write_time(middle)},
      {(dir_.path() / "gone.archive").string(), 1024, fs::last_write_time(middle)},
  };

  // The total of 3072 is over the limit of 2048. Removing gone.archive fails and the total stays;
  // removing middle.archive brings it to 2048, which is within the limit, so newest.archive is
  // kept. The count limit of 50 plays no part.
  DeleteOldLogArchives(3072, 50, 2048, files, Recorder());

  // The vanished file leaves the list but its size stays counted, so the next oldest goes too.
  EXPECT_THAT(lines_, ElementsAre("Delete file gone.archive, size 1 KB (1024), date 2024/05/01 10:01:00",
                                  "Delete file failed. 0",
                                  "Delete file middle.archive, size 1 KB (1024), date 2024/05/01 10:01:00",
                                  "Remaining size 2 KB (2048)"));
  EXPECT_THAT(files, ::testing::SizeIs(1));
  EXPECT_THAT(qxtest::FileNamesIn(dir_.path()), ElementsAre("newest.archive"));
}

TEST_F(LogArchiveRetentionTest, RemainingSizeNeverGoesBelowZero) {
  const fs::path file = MakeFile(dir_, "big.archive", 1024, kBaseTime);
  std::vector<LogArchiveFile> files = {{file.string(), 1024, fs::last_write_time(file)}};
  // The total passed in, 100, is smaller than the file's 1024 bytes. The deletion goes ahead, a
  // warning is logged and the remaining size is held at 0.
  DeleteOldLogArchives(100, 0, 0, files, Recorder());
  EXPECT_THAT(lines_, ElementsAre("Delete file big.archive, size 1 KB (1024), date 2024/05/01 10:00:00",
                                  "Warning. remaining size 100 bytes (100) less than 1 KB (1024)",
                                  "Remaining size 0 bytes (0)"));
  EXPECT_THAT(files, IsEmpty());
}

// The same failure reaches the caller in two ways: as an exception, or through the error code when
// the caller passes one.
TEST_F(LogArchiveRetentionTest, MissingFolderEndsThePassWithAnError) {
  const fs::path missing = dir_.path() / "missing";
  EXPECT_THROW(CleanupLogArchives(missing, {50, 100 * kMiB, kNoLowSpace, 2}, Recorder()),
               fs::filesystem_error);
  EXPECT_THROW(FindLogArchives(missing, ".archive", Recorder()), fs::filesystem_error);

  // The throwing call above had already logged its thresholds, which would spoil the exact check
  // below.
  lines_.clear();
  std::error_code error;
  EXPECT_NO_THROW(CleanupLogArchives(missing, {50, 100 * kMiB, kNoLowSpace, 2}, Recorder(), error));
  EXPECT_TRUE(error);
  // The thresholds are logged before the folder is opened, so this line appears even when the pass
  // fails.
  EXPECT_THAT(lines_, ElementsAre(::testing::StartsWith("Thresholds: ")));

  // The error code still holds the failure from the missing folder; a pass that succeeds has to
  // reset it.
  CleanupLogArchives(dir_.path(), {50, 100 * kMiB, kNoLowSpace, 2}, Recorder(), error);
  EXPECT_FALSE(error);
}

}  // namespace
}  // namespace qxlogger

namespace qxlogger {
namespace {

// The extension is judged together with the name, so a zip is refused when archives are asked for.
TEST(RotatedLogNameTest, AcceptsExactlyTheNamesTheSinkAndThePackerGive) {
  struct Case {
    const char* name;
    const char* extension;
    bool accepted;
  };
  // The accepted forms are the log's name with a full date and time, an optional number after an
  // underscore, ".log", an optional number after a dot, and the extension; "agent-unk" may stand
  // in for the dated part. The refused rows each break one piece, such as a time without seconds,
  // a letter among the digits, or an underscore with no number behind it.
  const std::vector<Case> cases = {
      {"agent_2026-12-14_09-00-00.log.archive", ".archive", true},
      {"agent_2026-12-14_09-00-00.log.3.archive", ".archive", true},
      {"agent_2026-12-14_09-00-00_4711.log.archive", ".archive", true},
      {"agent-unk.log.archive", ".archive", true},
      {"agent_2026-12-14_09-00-00.log.zip", ".zip", true},
      {"agent_2026-12-14_09-00-00.log.12.zip", ".zip", true},
      {"agent_2026-12-14_09-00-00.log.zip", ".archive", false},
      {"x.archive", ".archive", false},
      {"backup-1.zip", ".zip", false},
      {"other_2026-12-14_09-00-00.log.archive", ".archive", false},
      {"agent.log.archive", ".archive", false},
      {"agent_2026-12-14_09-00.log.archive", ".archive", false},
      {"agent_2026-12-14_09-00-0x.log.archive", ".archive", false},
      {"agent_2026-12-14_09-00-00_.log.archive", ".archive", false},
      {"agent_2026-12-14_09-00-00.log.x.archive", ".archive", false},
      {"agent_2026-12-14_09-00-00.txt.archive", ".archive", false},
      {".archive", ".archive", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsRotatedLogName(c.name, "agent", c.extension), c.accepted);
  }
  // The same file name is accepted above for "agent"; with an empty log name it is refused.
  EXPECT_FALSE(IsRotatedLogName("agent-unk.log.archive", "", ".archive"));
}

// Has no recorder of its own: the tests below gather errors themselves, since they expect refusals
// and count them.
class NamedLogRetentionTest : public qxtest::TempDirTest {};

// The agent's passes name their log: files of the same extension that another program keeps in the folder
// are neither counted nor deleted, and each is reported at level Error; the log's own go as before.
TEST_F(NamedLogRetentionTest, DeletesOnlyTheNamedLogsOwnFiles) {
  // Both extensions follow the same rules. Refusals are remembered by path, and the extension
  // makes the paths of the two rounds differ, so the second round reports its two files anew.
  for (const char* extension : {".archive", ".zip"}) {
    SCOPED_TRACE(extension);
    const std::string own_old = std::string("agent_2024-05-01_10-00-00.log") + extension;
    const std::string own_new = std::string("agent_2024-05-01_10-05-00.log.1") + extension;
    const std::string foreign = std::string("x") + extension;
    const std::string backup = std::string("backup-1") + extension;
    MakeFile(dir_, own_old, 1024, kBaseTime);
    MakeFile(dir_, own_new, 1024, kBaseTime + 300);
    // The foreign files are older than the log's own, so they would be the first to go if the pass
    // counted them.
    MakeFile(dir_, foreign, 1024, kBaseTime - 60);
    MakeFile(dir_, backup, 1024, kBaseTime - 120);
    std::vector<std::string> errors;
    std::vector<std::string> lines;
    // The second member is the word that opens the count line, "Own files count"; the third is the
    // log name that file names are judged by.
    const LogArchiveKind kind{extension, "Own", "agent"};
    ApplyLogArchiveRetention(
        dir_.path(), kind, {1, 100 * kMiB, kNoLowSpace, 1},
        [&](TL level, const std::string& line) { (level == TL::Error ? errors : lines).push_back(line); });
    EXPECT_FALSE(fs::exists(dir_.path() / own_old));
    EXPECT_TRUE(fs::exists(dir_.path() / own_new));
    EXPECT_TRUE(fs::exists(dir_.path() / foreign));
    EXPECT_TRUE(fs::exists(dir_.path() / backup));
    // One report for each foreign file. The count line below speaks of 2 files and 2048 bytes,
    // which are the log's own two alone.
    EXPECT_EQ(errors.size(), 2u);
    EXPECT_THAT(lines, ::testing::Contains("Own files count: 2. Size: 2 KB (2048)"));
    // Empties the folder again, so that the next round starts with just the files it makes.
    fs::remove(dir_.path() / own_new);
    fs::remove(dir_.path() / foreign);
    fs::remove(dir_.path() / backup);
  }
}

// Found from outside: the file sink's pass deleted a hard link named as its archive (the packer called it
// foreign). Both judge by IsOwnLogFile and share one refusal: a file with a second name, another user's
// file and a link are left and named once, whichever meets them first; the log's own archives go.
TEST_F(NamedLogRetentionTest, LookAlikesThePackerCallsForeignAreNeverDeleted) {
  const fs::path outside = dir_.Write("outside/secret", "SECRET");
  fs::create_directories(dir_.path() / "logs");
  const fs::path logs = dir_.path() / "logs";
  const std::string own = "agent_2024-05-01_10-00-00.log.archive";
  MakeFile(dir_, "logs/" + own, 1024, kBaseTime);
  // A hard link is an ordinary regular file to look at; what gives it away is that the file now
  // has two names.
  fs::create_hard_link(outside, logs / "agent_2024-05-01_10-00-01.log.archive");
  fs::create_symlink(outside, logs / "agent_2024-05-01_10-00-02.log.archive");
  std::vector<std::string> foreign = {"agent_2024-05-01_10-00-01.log.archive",
                                      "agent_2024-05-01_10-00-02.log.archive"};
  // Giving a file to another user needs root, so this look-alike is added only when the test runs
  // as root.
  if (::geteuid() == 0) {
    const fs::path theirs = logs / "agent_2024-05-01_10-00-03.log.archive";
    std::ofstream(theirs) << "theirs";
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    foreign.push_back(theirs.filename().string());
  }
  std::vector<std::string> errors;
  // The second pass meets the same look-alikes again and must stay silent about them; without it,
  // a report on each pass would go unnoticed.
  for (int pass = 0; pass < 2; ++pass) {
    // A count limit of 0 marks each file that passes the ownership rules for deletion, so survival
    // proves a refusal.
    ApplyLogArchiveRetention(logs, {".archive", "Archived", "agent"}, {0, 100 * kMiB, kNoLowSpace, 0},
                             [&](TL level, const std::string& line) {
                               if (level == TL::Error) {
                                 errors.push_back(line);
                               }
                             });
  }
  EXPECT_FALSE(fs::exists(logs / own));
  for (const std::string& name : foreign) {
    SCOPED_TRACE(name);
    // The link is tested as a link first, because is_regular_file follows it and would say nothing
    // about the link itself.
    EXPECT_TRUE(fs::is_symlink(logs / name) || fs::is_regular_file(logs / name));
    EXPECT_FALSE(IsOwnLogFile(logs / name));
    // Already named: the packer, asking the process's memory of refusals, names it no more.
    EXPECT_FALSE(qxagent::IsNewRefusal(logs / name));
  }
  EXPECT_EQ(errors.size(), foreign.size());
  // The hard link shares its content with this file, so the check also shows that nothing was
  // written or cut short through either link.
  EXPECT_EQ(qxtest::ReadFile(outside), "SECRET");
}

// Found from outside: the zip pass pruned a root-owned look-alike of mode 0666, and FIFOs and folders of
// the zip name form were left without a line. Whatever of the log's zip name the agent did not make as it
// makes its zips (a regular file of its user that no other user may write, with one name) is never deleted
// and is named once at level Error over two passes; the agent's own 0600, 0640 and 0644 zips, older still,
// go.
TEST_F(NamedLogRetentionTest, LookAlikesOfOtherModesOrKindsAreNamedOnceAndNeverDeleted) {
  const fs::path outside = dir_.Write("outside/secret", "SECRET");
  const fs::path logs = dir_.path() / "logs";
  fs::create_directories(logs);
  // The number becomes the seconds of the time stamp in the name, padded to two digits: 4 gives
  // 10-00-04, which the name rule accepts.
  const auto name = [](int second) { return fmt::format("agent_2024-05-01_10-00-{:02}.log.zip", second); };
  // MakeFile sets mode 0600, so the wanted mode is put on afterwards; chmod is not subject to the
  // umask. A failed assertion leaves just this lambda, not the whole test.
  const auto file_of_mode = [&](int second, mode_t mode) {
    const fs::path path = MakeFile(dir_, "logs/" + name(second), 1024, kBaseTime + second);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  };
  // Others may write the first and the group may write the second. The third is writable by its
  // owner alone, yet its execute bit sets it apart from the modes accepted below.
  file_of_mode(1, 0666);
  file_of_mode(2, 0660);
  file_of_mode(3, 0700);
  ASSERT_EQ(::mkfifo((logs / name(4)).c_str(), 0600), 0);
  fs::create_directory(logs / name(5));
  ASSERT_EQ(::mkfifo((dir_.path() / "outside/fifo").c_str(), 0600), 0);
  // One link leads to a FIFO and the next to a regular file, so the refusal is shown not to depend
  // on what a link points at.
  fs::create_symlink(dir_.path() / "outside/fifo", logs / name(6));
  fs::create_symlink(outside, logs / name(7));
  // Numbers of the entries that must survive; the loop at the end turns them back into paths.
  std::vector<int> foreign = {1, 2, 3, 4, 5, 6, 7};
  if (::geteuid() == 0) {
    file_of_mode(8, 0600);
    ASSERT_EQ(::chown((logs / name(8)).c_str(), 65534, 65534), 0);
    foreign.push_back(8);
  }
  // Read access for the group or for others does not make a zip foreign, so these three must be
  // deleted.
  file_of_mode(20, 0600);
  file_of_mode(21, 0640);
  file_of_mode(22, 0644);

  std::vector<std::string> errors;
  for (int pass = 0; pass < 2; ++pass) {
    // With a limit of 0 age plays no part: a zip goes or stays by the ownership rules alone.
    ApplyLogArchiveRetention(logs, {".zip", "Zipped", "agent"}, {0, 100 * kMiB, kNoLowSpace, 0},
                             [&](TL level, const std::string& line) {
                               if (level == TL::Error) {
                                 errors.push_back(line);
                               }
                             });
  }
  EXPECT_FALSE(fs::exists(logs / name(20)));
  EXPECT_FALSE(fs::exists(logs / name(21)));
  EXPECT_FALSE(fs::exists(logs / name(22)));
  for (int second : foreign) {
    SCOPED_TRACE(name(second));
    // symlink_status looks at the entry itself, so a link counts as present whatever became of its
    // target.
    EXPECT_TRUE(fs::exists(fs::symlink_status(logs / name(second))));
    // Exactly one line over both passes: 0 would mean a look-alike left in silence, 2 a report
    // repeated.
    EXPECT_EQ(std::count(errors.begin(), errors.end(),
                         "File " + (logs / name(second)).string() + " was not made by the agent; it is left"),
              1);
  }
  // Together with the single line for each name, the equal totals rule out an Error line about
  // anything else, such as the three deleted zips.
  EXPECT_EQ(errors.size(), foreign.size());
  EXPECT_EQ(qxtest::ReadFile(outside), "SECRET");
}

}  // namespace
}  // namespace qxlogger
