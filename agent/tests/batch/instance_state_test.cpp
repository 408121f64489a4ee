/*
 * Checks BatchInstanceState against the JSON document that keeps one run's progress on disk. The
 * tests mostly put a document in place by hand, open a state over the storage that
 * MakeInstanceStorageMaker gives for the same run, change it, and look at the result in the file
 * or through a second state object. This way a value that changed in memory but was not stored is
 * noticed. Where the number of writes matters, a FakeStorage around the real storage counts them.
 * The last two tests turn to the storage itself: a write that fails, and a states folder given as
 * a relative path.
 */
#include "batch/instance_state.h"

#include <gtest/gtest.h>

#include "batch/batch_instance_id.h"
#include "fakes/foundation/fake_storage.h"
#include "foundation/storage/file_storage.h"
#include "support/temp_dir.h"

namespace qxagent {
namespace {

// The id and start time pick the run's folder, so the hand-written documents and the storage under
// test must both be derived from this one value.
const Json kInstance = Json::object{{"id", "sched-1"}, {"instance_start_time", "2026/03/01 10:00:00"}};

class InstanceStateTest : public qxtest::TempDirTest {
 protected:
  // Has to match the place where the storage maker keeps "instance_state". If the two parted, the
  // state would find no document and the tests would compare defaults.
  std::filesystem::path DocumentPath() const {
    return dir_.path() / "instance" / MakeInstanceFolderName(kInstance) / "instance_state.json";
  }
};

// From 40 to 100 is a change of 60, which is added to the incremental 10 and gives 70. One write
// for both numbers means the file never holds the new percentage beside the old increment.
TEST_F(InstanceStateTest, SetPercentCompletedMovesIncrementalByTheChangeInOneWrite) {
  dir_.Write(DocumentPath().lexically_relative(dir_.path()),
             R"({"pcent_completed": "40", "pcent_completed_incremental": "10", "errors_count": "2"})");
  auto storage = std::make_shared<qxtest::FakeStorage>(
      MakeInstanceStorageMaker(kInstance, dir_.path())->Make("instance_state"));
  BatchInstanceState state(storage);
  state.SetPercentCompleted(100);
  EXPECT_EQ(storage->Writes(), 1);
  const Json stored = Json::parse(qxtest::ReadFile(DocumentPath()));
  EXPECT_EQ(stored["pcent_completed"], Json("100"));
  EXPECT_EQ(stored["pcent_completed_incremental"], Json("70"));
  // A key that the call does not touch has to survive the rewrite of the document.
  EXPECT_EQ(stored["errors_count"], Json("2"));
  EXPECT_EQ(state.GetIncrementalPercent(), 70);
}

TEST_F(InstanceStateTest, MissingEmptyOrNonObjectDocumentReadsAsDefaults) {
  const struct {
    const char* name;
    const char* content;  // nullptr: no file
  } cases[] = {{"missing", nullptr},
               {"empty", ""},
               {"not json", "{oops"},
               {"array", R"(["yes"])"},
               {"string", R"("start_message_sent")"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ends by writing a document, which would otherwise be the next case's starting
    // point.
    std::filesystem::remove_all(dir_.path() / "instance");
    if (c.content != nullptr) {
      dir_.Write(DocumentPath().lexically_relative(dir_.path()), c.content);
    }
    BatchInstanceState state(MakeInstanceStorageMaker(kInstance, dir_.path())->Make("instance_state"));
    EXPECT_EQ(state.GetPendingReason(), "");
    EXPECT_EQ(state.GetPercentCompleted(), 0);
    EXPECT_EQ(state.GetIncrementalPercent(), 0);
    EXPECT_EQ(state.GetLastProgressTimestamp(), Timestamp(0));
    EXPECT_EQ(state.GetErrorsCount(), 0);
    EXPECT_EQ(state.GetWarningsCount(), 0);
    EXPECT_EQ(state.GetMessagesCount(), 0);
    EXPECT_EQ(state.GetLastProgressStatus(), "");
    EXPECT_FALSE(state.IsStartMessageSent());
    EXPECT_FALSE(state.IsFinalStatusReported());
    // The first change writes a fresh object with only what was set.
    state.IncrementWarningsCount();
    // The counter is stored as the string "1", and the defaults read before have left no keys
    // behind.
    EXPECT_EQ(Json::parse(qxtest::ReadFile(DocumentPath())), Json(Json::object{{"warnings_count", "1"}}));
  }
}

// "3x" gives 3 and "abc" gives 0, while "YES" in capitals does not count as set.
TEST_F(InstanceStateTest, NumbersReadLikeAtoiAndFlagsOnlyByYes) {
  dir_.Write(
      DocumentPath().lexically_relative(dir_.path()),
      R"({"errors_count": "3x", "warnings_count": "abc", "messages_count": 5, "start_message_sent": "YES",)"
      R"( "final_status_reported": "yes", "last_progress_timestamp": "2026/03/01 10:00:07"})");
  BatchInstanceState state(MakeInstanceStorageMaker(kInstance, dir_.path())->Make("instance_state"));
  EXPECT_EQ(state.GetErrorsCount(), 3);
  EXPECT_EQ(state.GetWarningsCount(), 0);
  EXPECT_EQ(state.GetMessagesCount(), 0);  // a number, not a string
  EXPECT_FALSE(state.IsStartMessageSent());
  EXPECT_TRUE(state.IsFinalStatusReported());
  EXPECT_EQ(state.GetLastProgressTimestamp(), MakeTimestamp(2026, 3, 1, 10, 0, 7));
  // Counts on from the 3 read out of "3x", so the file then holds 4.
  state.IncrementErrorsCount();
  state.CountMessage("Warning");
  // A second object over the same file shows that the changes were stored and not just remembered.
  BatchInstanceState reread(MakeInstanceStorageMaker(kInstance, dir_.path())->Make("instance_state"));
  EXPECT_EQ(reread.GetErrorsCount(), 4);
  EXPECT_EQ(reread.GetMessagesCount(), 1);
  EXPECT_EQ(reread.GetLastProgressStatus(), "Warning");
}

// What a step cut short put back: the four counters of its lines in one write, the rest untouched.
TEST_F(InstanceStateTest, LineCountersArePutBackInOneWriteAndLeaveTheRest) {
  dir_.Write(DocumentPath().lexically_relative(dir_.path()),
             R"({"errors_count": "3x", "warnings_count": "2", "messages_count": "5",)"
             R"( "last_progress_status": "Warning", "pcent_completed": "40", "start_message_sent": "yes"})");
  auto storage = std::make_shared<qxtest::FakeStorage>(
      MakeInstanceStorageMaker(kInstance, dir_.path())->Make("instance_state"));
  BatchInstanceState state(storage);
  // The snapshot holds the values as they are read, so "3x" is already "3" here and goes back into
  // the file in that form.
  const Json::object start = state.GetLineCounters();
  EXPECT_EQ(Json(start).dump(), Json(Json::object{{"errors_count", "3"},
                                                  {"warnings_count", "2"},
                                                  {"messages_count", "5"},
                                                  {"last_progress_status", "Warning"}})
                                    .dump());
  state.IncrementErrorsCount();
  state.CountMessage("Error");
  // Taken after the two changes above, so that the difference is the cost of SetLineCounters
  // alone.
  const int writes = storage->Writes();
  state.SetLineCounters(start);
  EXPECT_EQ(storage->Writes(), writes + 1);
  const BatchInstanceState reread(MakeInstanceStorageMaker(kInstance, dir_.path())->Make("instance_state"));
  EXPECT_EQ(Json(reread.GetLineCounters()).dump(), Json(start).dump());
  EXPECT_EQ(reread.GetPercentCompleted(), 40);
  EXPECT_TRUE(reread.IsStartMessageSent());

  // Keys missing from what is put back, or not strings, read as their defaults.
  state.SetLineCounters({{"errors_count", 7}, {"warnings_count", "1"}});
  // The 7 is a number and not a string, so it reads as 0. The message count and status put back
  // earlier, 5 and "Warning", are cleared because their keys are absent.
  EXPECT_EQ(state.GetErrorsCount(), 0);
  EXPECT_EQ(state.GetWarningsCount(), 1);
  EXPECT_EQ(state.GetMessagesCount(), 0);
  EXPECT_EQ(state.GetLastProgressStatus(), "");
}

TEST_F(InstanceStateTest, FailedWriteLeavesMemoryEqualToFile) {
  BatchInstanceState state(MakeInstanceStorageMaker(kInstance, dir_.path())->Make("instance_state"));
  // A first write that succeeds gives the file and the memory a common value of 30 to fall back
  // to.
  state.SetPercentCompleted(30);
  // A folder where the temporary file should be makes the atomic write fail (a folder at the file's own
  // name is left and refuses the write before it starts).
  std::filesystem::create_directories(DocumentPath().string() + ".tmp/blocker");
  EXPECT_ANY_THROW(state.SetPercentCompleted(60));
  // Had memory kept the 60, a repeated SetPercentCompleted(60) would see no change and the
  // increment would lose 30.
  EXPECT_EQ(state.GetPercentCompleted(), 30);
  EXPECT_EQ(state.GetIncrementalPercent(), 30);
}

TEST_F(InstanceStateTest, RelativeStatesFolderStillCreatesTheRunFolder) {
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  // The relative folder has to be resolved by now: the write below happens after the working
  // directory is restored, yet the file is expected under the temporary folder.
  auto storage = MakeInstanceStorageMaker(kInstance, "states")->Make("action_states");
  std::filesystem::current_path(previous);
  storage->Write(Json::object{{"action_states", Json::object{}}});
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "states" / "instance" /
                                      MakeInstanceFolderName(kInstance) / "action_states.json"));
}

}  // namespace
}  // namespace qxagent
