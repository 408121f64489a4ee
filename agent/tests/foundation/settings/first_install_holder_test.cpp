/*
 * Checks a holder that settles its timestamp while it is constructed: from the JSON file if there
 * is one, otherwise from the clock, whose value it then stores. The tests compare GetTimestamp,
 * the text held in memory, with the raw bytes on disk, because the two part ways when a write
 * fails. A fixed clock makes the expected bytes exact. One log capture spans a whole test, so
 * steps that count lines clear it first.
 */
#include "foundation/settings/first_install_holder.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "foundation/time/clocks.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qxagent {
namespace {

// Stored values in these tests are 1500000000 or 1600000000, so a 1700000000 in a result can only
// have come from this clock.
std::chrono::system_clock::time_point FixedInstallClock() {
  return ToWallTime(Timestamp(1700000000));
}

class FirstInstallHolderTest : public qxtest::TempDirTest {
 protected:
  // The "states" folder is not there at the start, so a holder's first write has to make it unless
  // the test did.
  std::filesystem::path file() const { return dir_.path() / "states" / "first_install.json"; }
  qxtest::LogCapture log_;
};

TEST_F(FirstInstallHolderTest, FirstStartWritesTheClockAsTextInMissingFolders) {
  const std::filesystem::path nested = dir_.path() / "a" / "b" / "first_install.json";
  FirstInstallHolder holder(nested, FixedInstallClock);
  EXPECT_EQ(holder.GetTimestamp(), "1700000000");
  // The seconds are stored as a JSON string. A bare number in the same member is read as no
  // timestamp, so this form must not change.
  EXPECT_EQ(qxtest::ReadFile(nested), R"({"first_install_timestamp": "1700000000"})");
}

TEST_F(FirstInstallHolderTest, DefaultClockIsTheSystemClockInWholeSeconds) {
  // Reading the clock on both sides of the construction brackets the stored value. The bounds are
  // inclusive because all three readings may fall in one second.
  const std::int64_t before = NowSeconds().Seconds();
  FirstInstallHolder holder(file());
  const std::int64_t after = NowSeconds().Seconds();
  // std::stoll throws on empty text, so a holder left without a timestamp fails here.
  const std::int64_t stored = std::stoll(holder.GetTimestamp());
  EXPECT_GE(stored, before);
  EXPECT_LE(stored, after);
  EXPECT_EQ(qxtest::ReadFile(file()), R"({"first_install_timestamp": ")" + holder.GetTimestamp() + R"("})");
}

TEST_F(FirstInstallHolderTest, StoredFileIsReadAsItIsAndNeverRewrittenOnStart) {
  struct Case {
    const char* name;
    const char* content;
    const char* timestamp;
  };
  // Any file that is present counts as an earlier start, even an empty one. The clock is not used
  // as a fallback: the bare number 1500000000 gives "", not "1700000000".
  for (const Case& c : {Case{"text", R"({"first_install_timestamp": "1500000000"})", "1500000000"},
                        Case{"number instead of text", R"({"first_install_timestamp": 1500000000})", ""},
                        Case{"broken JSON", R"({"first_install_timestamp": )", ""},
                        Case{"empty file", "", ""}, Case{"other members", R"({"x": "1"})", ""}}) {
    SCOPED_TRACE(c.name);
    dir_.Write("states/first_install.json", c.content);
    FirstInstallHolder holder(file(), FixedInstallClock);
    EXPECT_EQ(holder.GetTimestamp(), c.timestamp);
    EXPECT_EQ(qxtest::ReadFile(file()), c.content);
  }
}

TEST_F(FirstInstallHolderTest, SetTimestampReplacesTheFile) {
  FirstInstallHolder holder(file(), FixedInstallClock);
  // The constructor has already stored 1700000000, so this call has a file to replace.
  holder.SetTimestamp("1600000000");
  EXPECT_EQ(holder.GetTimestamp(), "1600000000");
  EXPECT_EQ(qxtest::ReadFile(file()), R"({"first_install_timestamp": "1600000000"})");
  // A second holder with the same clock reports 1600000000, which it can only have read from the
  // file.
  EXPECT_EQ(FirstInstallHolder(file(), FixedInstallClock).GetTimestamp(), "1600000000");
}

TEST_F(FirstInstallHolderTest, FailuresAreLoggedAndNeverRaised) {
  // A regular file where the folder should be: nothing below it can be made or read.
  dir_.Write("blocker", "x");
  const std::filesystem::path blocked = dir_.path() / "blocker" / "first_install.json";
  std::unique_ptr<FirstInstallHolder> holder;
  // Fatal on failure, because the lines below use the holder.
  ASSERT_NO_THROW(holder = std::make_unique<FirstInstallHolder>(blocked, FixedInstallClock));
  EXPECT_EQ(log_->Count("Failed to write agent install time to file. "), 1);
  // A clock value that could not be stored is dropped. SetTimestamp differs: after its failed
  // write the new value still stands in memory.
  EXPECT_EQ(holder->GetTimestamp(), "");

  log_->Clear();
  ASSERT_NO_THROW(holder->SetTimestamp("1600000000"));
  EXPECT_EQ(log_->Count("Failed to write agent install time to file. "), 1);
  EXPECT_EQ(holder->GetTimestamp(), "1600000000");

  // A folder or a named pipe in the file's place: named at level Error, never opened, never written over.
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "FIFO" : "folder");
    log_->Clear();
    // The second pass must clear the folder of the first, contents included, or mkfifo would find
    // the name taken. The "states" folder stays, which mkfifo needs because it makes no parents.
    std::filesystem::remove_all(file());
    if (fifo) {
      ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    } else {
      std::filesystem::create_directories(file() / "inside");
    }
    FirstInstallHolder unreadable(file(), FixedInstallClock);
    unreadable.SetTimestamp("1600000000");
    // Construction and SetTimestamp together log one line. The text stops at "is a" so that it
    // fits both the folder and the named pipe.
    EXPECT_EQ(log_->Count("Stored file " + file().string() + " is a"), 1);
    EXPECT_EQ(unreadable.GetTimestamp(), "1600000000");
    EXPECT_EQ(std::filesystem::is_fifo(file()), fifo);
    EXPECT_FALSE(std::filesystem::exists(file().string() + ".tmp"));
  }
}

// Found from outside: damaged bytes whose copy name was taken by a folder gave no line and left
// "first_install.json.unreadable.tmp". Now one Error line names both, the file stays as it is (no Save
// replaces it) and no temporary file stays. Control: with nothing there the bytes are kept.
TEST_F(FirstInstallHolderTest, DamagedFileWhoseCopyCannotBeKeptIsNamedAndLeft) {
  const std::filesystem::path copy = file().string() + ".unreadable";
  for (const bool blocked : {false, true}) {
    SCOPED_TRACE(blocked ? "a folder at the copy's name" : "control");
    log_->Clear();
    // Clears the copy kept by the control pass as well. That regular file would stop the blocked
    // pass from making a folder at the same name.
    std::filesystem::remove_all(dir_.path() / "states");
    dir_.Write("states/first_install.json", "garbage");
    if (blocked) {
      std::filesystem::create_directories(copy / "inside");
    }
    FirstInstallHolder holder(file(), FixedInstallClock);
    holder.SetTimestamp("1600000000");
    EXPECT_FALSE(std::filesystem::exists(copy.string() + ".tmp"));
    if (blocked) {
      EXPECT_EQ(qxtest::ReadFile(file()), "garbage");
      EXPECT_TRUE(std::filesystem::exists(copy / "inside"));
      // The message is matched in two pieces because the reason for the parse failure stands
      // between them.
      EXPECT_EQ(log_->Count("Stored file " + file().string() + " cannot be parsed ("), 1);
      EXPECT_EQ(log_->Count("and cannot be kept as " + copy.string() + ": it is a folder"), 1);
    } else {
      EXPECT_EQ(qxtest::ReadFile(copy), "garbage");
      EXPECT_EQ(qxtest::ReadFile(file()), R"({"first_install_timestamp": "1600000000"})");
    }
  }
}

TEST_F(FirstInstallHolderTest, HolderWithoutPathNeitherReadsNorWrites) {
  const auto before = std::filesystem::current_path();
  FirstInstallHolder holder("", FixedInstallClock);
  // Without a path the clock's value is not taken either: the result is empty, not 1700000000.
  EXPECT_EQ(holder.GetTimestamp(), "");
  holder.SetTimestamp("1600000000");
  EXPECT_EQ(holder.GetTimestamp(), "1600000000");
  // Having no path is not a failed write, so the failure message, which contains these words, must
  // be absent.
  EXPECT_FALSE(log_->Contains("agent install time"));
  EXPECT_EQ(std::filesystem::current_path(), before);
}

}  // namespace
}  // namespace qxagent
