/*
 * Exercises the maintainer, which reports on a run from outside it: reasons for waiting, a final
 * failure, and the cleanup of storage. The fixture builds a new maintainer for each call over the
 * same folder, so what one report must know of an earlier one has to come from the stored state. A
 * recording output catches the messages, and the clock is a plain member, which makes the expected
 * stamps exact. A second fixture runs CleanupInstanceFolder against real folders below a temporary
 * directory.
 */
#include "batch/batch_instance_maintainer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "batch/actions/generic_output.h"
#include "batch/batch_instance_id.h"
#include "batch/instance_state.h"
#include "fakes/batch/recording_batch_output.h"
#include "foundation/settings/config_mgr.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qxagent {
namespace {

const Timestamp kStart = MakeTimestamp(2026, 3, 1, 10, 0, 0);

Json Instance() {
  return Json::object{{"id", "sched-7"},
                      {"name", "Nightly patching"},
                      {"instance_start_time", FormatDateTime(kStart)},
                      {"instance_id_suffix", "2026-03-01_10-00-00"}};
}

class BatchInstanceMaintainerTest : public qxtest::TempDirTest {
 protected:
  // The output maker and the clock go through this and read output_ and now_ when they are called,
  // so a test can replace the output or move the time between two reports.
  std::shared_ptr<IBatchInstanceMaintainer> Maintainer(std::function<bool()> cleanup = [] { return true; }) {
    return MakeBatchInstanceMaintainer(
        Instance(), MakeInstanceStorageMaker(Instance(), dir_.path()),
        MakeGenericOutputMaker([this](Json) { return output_; }), std::move(cleanup),
        [] { return "agent-1"; }, [this] { return ToWallTime(now_); });
  }

  std::filesystem::path StatePath() const {
    return dir_.path() / "instance" / MakeInstanceFolderName(Instance()) / "instance_state.json";
  }

  // Opens the state anew over the storage the maintainer uses. Setters called on the result
  // therefore prepare what the next maintainer reads, and getters show what was really stored.
  BatchInstanceState State() const {
    return BatchInstanceState(MakeInstanceStorageMaker(Instance(), dir_.path())->Make("instance_state"));
  }

  // Puts the state where a run that has sent its own start message leaves it; pending reasons are
  // no longer reported after that.
  void MarkStarted() { State().SetStartMessageSent(); }

  // The messages sent so far, parsed.
  std::vector<Json> Messages() const {
    std::vector<Json> messages;
    // A report is one JSON text; the level stays empty and the data null.
    for (const qxtest::OutputLine& line : output_->Lines()) {
      EXPECT_EQ(line.level, "");
      EXPECT_TRUE(line.data.is_null());
      messages.push_back(Json::parse(line.text));
    }
    return messages;
  }

  std::shared_ptr<qxtest::RecordingBatchOutput> output_ = std::make_shared<qxtest::RecordingBatchOutput>();
  // One minute after the start, so that stamps normally come from the clock and not from the rule
  // that avoids the start second.
  Timestamp now_ = Timestamp(kStart.Seconds() + 60);
};

TEST_F(BatchInstanceMaintainerTest, ReportPendingSendsEachNewReasonOnlyBeforeTheStart) {
  // A reason is compared with the last one sent, not with all earlier ones: the first text goes
  // out again in the fourth step because another came in between. In the last step the reason is
  // new, but the start mark holds it back.
  const struct {
    const char* reason;
    bool start_first;
    bool sends;
  } steps[] = {{"Waiting for another automation", false, true},
               {"Waiting for another automation", false, false},
               {"Waiting for the network", false, true},
               {"Waiting for another automation", false, true},
               {"Still waiting", true, false}};
  std::size_t sent = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.reason);
    if (step.start_first) {
      MarkStarted();
    }
    Maintainer()->ReportPending(step.reason);
    const std::vector<Json> messages = Messages();
    ASSERT_EQ(messages.size(), sent + (step.sends ? 1 : 0));
    if (step.sends) {
      const Json& message = messages.back();
      EXPECT_EQ(message["description"], Json(step.reason));
      EXPECT_EQ(message["status"], Json(1));
      EXPECT_EQ(message["percent_completed"], Json(0));
      EXPECT_EQ(message["agent_id"], Json("agent-1"));
      EXPECT_EQ(message["action_id"], Json(""));
      EXPECT_EQ(State().GetPendingReason(), step.reason);
    }
    // Carries the total into the next step; over the five steps it runs 1, 1, 2, 3, 3.
    sent = messages.size();
  }
}

// A run stopped or expired before its start message still ends for the server: once the waiting line or
// the skip check's error went out, nothing else would ever close the run.
TEST_F(BatchInstanceMaintainerTest, ReportFailureBeforeTheStartSendsTheFinalErrorOnce) {
  Maintainer()->ReportPending("Waiting");
  Maintainer()->ReportFailure("Terminated by the time limit");
  Maintainer()->ReportFailure("Terminated by the time limit");
  const std::vector<Json> messages = Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1]["status"], Json(3));
  EXPECT_EQ(messages[1]["description"], Json("Terminated by the time limit"));
  EXPECT_EQ(messages[1]["percent_completed"], Json(100));
  EXPECT_TRUE(State().IsFinalStatusReported());
  // The final error closes the run without pretending that it ever started.
  EXPECT_FALSE(State().IsStartMessageSent());
  // A waiting line that comes late (the reporter's pass) no longer goes out once the run ended.
  Maintainer()->ReportPending("Waiting again");
  EXPECT_EQ(Messages().size(), 2u);
}

TEST_F(BatchInstanceMaintainerTest, ReportFailureSendsOneErrorAndThenOnlyStoresStampAndPercent) {
  MarkStarted();
  // Leaves 40 percent done and no increment outstanding, so the jump to 100 has to be reported as
  // an increment of 60.
  State().SetPercentCompleted(40);
  State().ResetIncrementalPercent();
  Maintainer()->ReportFailure("Terminated by user");
  std::vector<Json> messages = Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["status"], Json(3));
  EXPECT_EQ(messages[0]["description"], Json("Terminated by user"));
  EXPECT_EQ(messages[0]["percent_completed"], Json(100));
  EXPECT_EQ(messages[0]["percent_completed_incremental"], Json(60));
  EXPECT_TRUE(State().IsFinalStatusReported());
  EXPECT_EQ(State().GetIncrementalPercent(), 0);
  // Kept because the second report, though it sends nothing, still stores a new stamp: now_ has
  // not moved, so it is this one plus one second.
  const Timestamp first_stamp = State().GetLastProgressTimestamp();

  State().SetPercentCompleted(70);  // as if something had lowered it in between
  Maintainer()->ReportFailure("Terminated by user");
  EXPECT_EQ(Messages().size(), 1u);
  EXPECT_EQ(State().GetPercentCompleted(), 100);
  EXPECT_EQ(State().GetIncrementalPercent(), 0);
  EXPECT_EQ(State().GetLastProgressTimestamp(), Timestamp(first_stamp.Seconds() + 1));
}

// A kill right after the final report went out, before the run stored that it did: the next report
// sends the same message under the same progress id, also with another reason; a clean report is one.
TEST_F(BatchInstanceMaintainerTest, FinalReportRepeatedAfterACrashCarriesItsFirstProgressId) {
  struct Crash {};
  for (const bool crash : {true, false}) {
    SCOPED_TRACE(crash ? "crash after the send" : "control: no crash");
    // Each round starts without stored state and with an empty output, so the control round cannot
    // see the final report of the crash round.
    std::filesystem::remove_all(dir_.path() / "instance");
    output_ = std::make_shared<qxtest::RecordingBatchOutput>();
    bool crashed = false;
    const auto crashing = MakeGenericOutputMaker([&](Json) {
      return MakeGenericOutput([&](const std::string& level, const std::string& text, Json data) {
        output_->Output(level, text, std::move(data));
        // Throws after the line was recorded but before the send returns to the maintainer, which
        // is thus kept from storing that the report went out. The flag limits this to the first
        // send, so the repeat gets through.
        if (crash && !crashed) {
          crashed = true;
          throw Crash{};
        }
      });
    });
    // Same as the fixture's Maintainer() except for the output, which here is the crashing one.
    const auto maintainer = [&] {
      return MakeBatchInstanceMaintainer(
          Instance(), MakeInstanceStorageMaker(Instance(), dir_.path()), crashing, [] { return true; },
          [] { return "agent-1"; }, [this] { return ToWallTime(now_); });
    };
    MarkStarted();
    if (crash) {
      EXPECT_THROW(maintainer()->ReportFailure("Terminated by user"), Crash);
      // With the clock moved on, the equality check below also shows that the repeat keeps its
      // first stamp.
      now_ = Timestamp(now_.Seconds() + 5);
    }
    maintainer()->ReportFailure("Terminated by the time limit");
    maintainer()->ReportFailure("Terminated by the time limit");
    const std::vector<Json> messages = Messages();
    // After a crash the interrupted send and its repeat make two messages, and the third call is
    // silent; without a crash the second report is the silent one.
    ASSERT_EQ(messages.size(), crash ? 2u : 1u);
    // Whole messages are compared, progress id and stamp included, so the receiver can tell the
    // repeat from a new report. The reason stored first wins over the one passed later.
    EXPECT_EQ(messages.front(), messages.back());
    EXPECT_EQ(messages.front()["description"],
              Json(crash ? "Terminated by user" : "Terminated by the time limit"));
    EXPECT_TRUE(State().IsFinalStatusReported());
  }
}

TEST_F(BatchInstanceMaintainerTest, StampsRiseBySecondsWithinOneSecondAndAvoidTheStartSecond) {
  // The clock stays on the start second for all three reports. The first stamp is therefore pushed
  // to start + 1, and each later one to a second past the stamp before it, across separate
  // maintainers.
  now_ = kStart;
  Maintainer()->ReportPending("first");
  Maintainer()->ReportPending("second");
  MarkStarted();
  Maintainer()->ReportFailure("third");
  const std::vector<Json> messages = Messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0]["time_GMT"], Json(FormatDateTime(Timestamp(kStart.Seconds() + 1))));
  EXPECT_EQ(messages[1]["time_GMT"], Json(FormatDateTime(Timestamp(kStart.Seconds() + 2))));
  EXPECT_EQ(messages[2]["time_GMT"], Json(FormatDateTime(Timestamp(kStart.Seconds() + 3))));
}

TEST_F(BatchInstanceMaintainerTest, FailedCleanupIsLoggedWithTheInstanceName) {
  qxtest::LogCapture log;
  int calls = 0;
  // The comma expression counts the call and then returns true for success.
  Maintainer([&calls] { return ++calls, true; })->Cleanup();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(log->Contains("Failed to cleanup storage"));
  Maintainer([] { return false; })->Cleanup();
  EXPECT_TRUE(log->Contains("Failed to cleanup storage for batch instance Nightly patching"));
}

class CleanupInstanceFolderTest : public qxtest::TempDirTest {
 protected:
  // Both configured paths lie below the test's temporary directory, so the deletions stay inside
  // it.
  std::shared_ptr<AppFolders> Folders() const {
    return std::make_shared<AppFolders>(
        MakeConfigMgr("", Json(Json::object{{"states_path", (dir_.path() / "states").string()},
                                            {"temp_path", (dir_.path() / "temp").string()}})
                              .dump()));
  }
  std::filesystem::path RunFolder() const {
    return dir_.path() / "states" / "instance" / MakeInstanceFolderName(Instance());
  }
};

TEST_F(CleanupInstanceFolderTest, RemovesTheRunFolderAndEmptiesExtracted) {
  // Write takes paths relative to the temporary directory, hence the conversion of the absolute
  // run folder.
  dir_.Write(RunFolder().lexically_relative(dir_.path()) / "instance_state.json", "{}");
  // The folder of another run, which has to survive the cleanup of this one.
  dir_.Write("states/instance/OTHERRUN/instance_state.json", "{}");
  dir_.Write("temp/extracted/pkg/file.deb", "x");
  EXPECT_TRUE(CleanupInstanceFolder(Instance(), Folders()));
  EXPECT_FALSE(std::filesystem::exists(RunFolder()));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "states/instance/OTHERRUN/instance_state.json"));
  // The extracted folder itself must remain; its contents go.
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "temp/extracted"));
  EXPECT_TRUE(qxtest::FileNamesIn(dir_.path() / "temp/extracted").empty());
}

TEST_F(CleanupInstanceFolderTest, RunFolderThatNeverExistedStillEmptiesExtracted) {
  // No run folder is created here. Its absence counts as success and must not keep the second half
  // of the cleanup from running.
  dir_.Write("temp/extracted/leftover", "x");
  EXPECT_TRUE(CleanupInstanceFolder(Instance(), Folders()));
  EXPECT_TRUE(qxtest::FileNamesIn(dir_.path() / "temp/extracted").empty());
}

// The run folder replaced by a link: the link is refused and left, and nothing it points to is touched.
TEST_F(CleanupInstanceFolderTest, ALinkInPlaceOfTheRunFolderIsLeftAndFollowedNowhere) {
  dir_.Write("elsewhere/keep.txt", "must stay");
  // The parent has to exist before the link can be created in the run folder's place.
  std::filesystem::create_directories(RunFolder().parent_path());
  std::filesystem::create_directory_symlink(dir_.path() / "elsewhere", RunFolder());
  EXPECT_FALSE(CleanupInstanceFolder(Instance(), Folders()));
  EXPECT_TRUE(std::filesystem::is_symlink(RunFolder()));
  EXPECT_EQ(qxtest::ReadFile(dir_.path() / "elsewhere/keep.txt"), "must stay");
}

TEST_F(CleanupInstanceFolderTest, ExtractedThatCannotBeEmptiedFails) {
  // A plain file stands where a folder is expected. The run folder is missing too, which alone
  // would be no failure, so the false result comes from this file.
  dir_.Write("temp/extracted", "a file, not a folder");
  EXPECT_FALSE(CleanupInstanceFolder(Instance(), Folders()));
}

}  // namespace
}  // namespace qxagent
