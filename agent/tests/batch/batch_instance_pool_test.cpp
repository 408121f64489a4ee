#include "batch/batch_instance_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "batch/batch_instance_id.h"
#include "batch/ended_runs.h"
#include "fakes/batch/pool_fakes.h"
#include "fakes/foundation/fake_storage.h"
#include "foundation/errors/errors.h"
#include "foundation/errors/message_texts.h"
#include "foundation/time/date_time.h"
#include "support/log_capture.h"
#include "support/process_watch.h"
#include "support/qx_error.h"
#include "support/temp_dir.h"

namespace qxagent {
namespace {

using qxtest::FakeRun;
using qxtest::PoolEvent;
using qxtest::PoolWorld;

const Timestamp kNow = MakeTimestamp(2026, 3, 1, 10, 30, 0);

constexpr char kTerminatedByUser[] = "The action has been terminated at the user's request.";
constexpr char kTerminatedByTimeLimit[] =
    "The action was terminated because it ran longer than its maximum allowed time.";

std::string WaitingFor(const std::string& name) {
  return "Another automation named " + name +
         " is performing a software deployment or update installation activity. Waiting for that activity to finish before proceeding.";
}

// A batch instance record of schedule `id`, started at 10:00, without a deadline.
Json PoolRecord(const std::string& id, const std::string& suffix = "2026-03-01_10-00-00") {
  return Json::object{{"id", id},
                      {"name", "Automation " + id},
                      {"instance_start_time", "2026/03/01 10:00:00"},
                      {"instance_id_suffix", suffix},
                      {"actions", Json::array{Json::object{{"id", "1"}, {"template_id", "run_script"}}}}};
}

Json RecordWith(const Json& record, const std::string& key, const Json& value) {
  Json::object fields = record.object_items();
  fields[key] = value;
  return fields;
}

Json RecordWithout(const Json& record, const std::string& key) {
  Json::object fields = record.object_items();
  fields.erase(key);
  return fields;
}

std::string Id(const Json& record) {
  return GetBatchInstanceId(record);
}

Json StopMessage(const std::string& batch_instance_id) {
  return Json::object{{"message_type", "STOP_BATCH_INSTANCE"}, {"batch_instance_id", batch_instance_id}};
}

std::vector<std::string> IdsOf(const std::vector<PoolEvent>& events) {
  std::vector<std::string> ids;
  for (const PoolEvent& event : events) {
    ids.push_back(event.id);
  }
  return ids;
}

// One pool over a states folder, with its fakes and a test clock. Stop runs before the pool goes, so that
// a blocked run never holds up a failing test.
class PoolRig {
 public:
  explicit PoolRig(std::filesystem::path folder)
      : folder_(std::move(folder)),
        storage_(std::make_shared<qxtest::FakeStorage>(MakeInstancePoolStorage(folder_),
                                                       qxtest::FakeStorage::Hooks{}, "instance_pool.json")) {}

  ~PoolRig() {
    if (pool_) {
      pool_->Stop();
    }
  }

  // Makes the pool (again, as after a restart of the agent, when one exists). A failing head waits
  // `backoff`, doubled up to `max_backoff`.
  IBatchInstancePool& Make(std::chrono::milliseconds backoff = std::chrono::milliseconds(10),
                           std::chrono::milliseconds max_backoff = std::chrono::milliseconds(40)) {
    if (pool_) {
      pool_->Stop();
      pool_.reset();
    }
    pool_ = MakeBatchInstancePool(
        storage_, std::make_shared<qxtest::FakeInstanceMaker>(world_),
        qxtest::MakeRecordingMaintainerMaker(world_),
        [world = world_] {
          world->Record({"completed", "", ""});
        },
        [this] { return ToWallTime(Timestamp(now_.load())); }, backoff, max_backoff, InstanceFolders(),
        ends_);
    return *pool_;
  }

  std::filesystem::path InstanceFolders() const { return folder_ / "instance"; }

  IBatchInstancePool& pool() { return *pool_; }
  PoolWorld& world() { return *world_; }
  qxtest::FakeStorage& storage() { return *storage_; }
  qxtest::FakeStorage& ends() { return *ends_; }
  void Advance(int seconds) { now_ += seconds; }

  std::filesystem::path File() const { return folder_ / "instance_pool.json"; }
  std::filesystem::path EndsFile() const { return folder_ / "instance_pool_ends.json"; }

  // The batch instance ids in the queue file, head first.
  std::vector<std::string> QueuedIds() const {
    const Json stored = MakeInstancePoolStorage(folder_)->Read();
    std::vector<std::string> ids;
    for (const Json& record : stored["queue"].array_items()) {
      ids.push_back(Id(record));
    }
    return ids;
  }

  bool WaitCompleted(int count) { return world_->WaitForCount("completed", "", count); }

 private:
  const std::filesystem::path folder_;
  const std::shared_ptr<PoolWorld> world_ = std::make_shared<PoolWorld>();
  const std::shared_ptr<qxtest::FakeStorage> storage_;
  const std::shared_ptr<qxtest::FakeStorage> ends_ = std::make_shared<qxtest::FakeStorage>(
      MakeInstancePoolEndsStorage(folder_), qxtest::FakeStorage::Hooks{}, "instance_pool_ends.json");
  std::atomic<std::int64_t> now_{kNow.Seconds()};
  std::shared_ptr<IBatchInstancePool> pool_;
};

class BatchInstancePoolTest : public qxtest::TempDirTest {
 protected:
  qxtest::LogCapture log_;
  PoolRig rig_{dir_.path()};
  const Json a_ = PoolRecord("A");
  const Json b_ = PoolRecord("B");
  const Json c_ = PoolRecord("C");
};

TEST_F(BatchInstancePoolTest, RunsHeadFirstAndTellsEachWaitingRecordWhomItWaitsFor) {
  rig_.world().Script(Id(a_), {FakeRun::kBlock});
  IBatchInstancePool& pool = rig_.Make();
  pool.Start();
  pool.AddBatchInstance(a_);
  ASSERT_TRUE(rig_.world().WaitRunning(Id(a_)));
  pool.AddBatchInstance(b_);
  pool.AddBatchInstance(c_);
  ASSERT_TRUE(rig_.world().WaitFor("pending", Id(b_)));
  ASSERT_TRUE(rig_.world().WaitFor("pending", Id(c_)));
  EXPECT_EQ(rig_.QueuedIds(), (std::vector<std::string>{Id(a_), Id(b_), Id(c_)}));

  rig_.world().Finish(Id(a_));
  ASSERT_TRUE(rig_.WaitCompleted(3));

  const std::vector<PoolEvent> events = rig_.world().Events();
  EXPECT_EQ(IdsOf(rig_.world().EventsOf("run")), (std::vector<std::string>{Id(a_), Id(b_), Id(c_)}));
  EXPECT_EQ(IdsOf(rig_.world().EventsOf("cleanup")), (std::vector<std::string>{Id(a_), Id(b_), Id(c_)}));
  EXPECT_TRUE(rig_.world().EventsOf("failure").empty());
  bool b_started = false;
  for (const PoolEvent& event : events) {
    SCOPED_TRACE(::testing::PrintToString(event));
    b_started = b_started || (event.kind == "run" && event.id == Id(b_));
    if (event.kind != "pending") {
      continue;
    }
    // Each record waits for the one directly ahead, and a head is never reported as waiting.
    EXPECT_NE(event.id, Id(a_));
    if (event.id == Id(b_)) {
      EXPECT_EQ(event.text, WaitingFor("Automation A"));
      EXPECT_FALSE(b_started);
    } else {
      EXPECT_EQ(event.text, WaitingFor("Automation B"));
    }
  }
  // A head leaves the queue before the next one starts.
  const auto position = [&](const PoolEvent& wanted) {
    return std::find(events.begin(), events.end(), wanted) - events.begin();
  };
  EXPECT_LT(position({"cleanup", Id(a_), ""}), position({"run", Id(b_), ""}));
  EXPECT_LT(position({"cleanup", Id(b_), ""}), position({"run", Id(c_), ""}));
  EXPECT_TRUE(rig_.QueuedIds().empty());
  EXPECT_EQ(log_->Count("Starting BatchInstancePool"), 1);
}

TEST_F(BatchInstancePoolTest, RecordsAddedBeforeStartAreStoredAndRunOnStart) {
  IBatchInstancePool& pool = rig_.Make();
  pool.AddBatchInstance(a_);
  pool.AddBatchInstance(b_);
  EXPECT_EQ(rig_.QueuedIds(), (std::vector<std::string>{Id(a_), Id(b_)}));
  EXPECT_TRUE(rig_.world().Events().empty());

  pool.Start();
  ASSERT_TRUE(rig_.WaitCompleted(2));
  EXPECT_EQ(IdsOf(rig_.world().EventsOf("run")), (std::vector<std::string>{Id(a_), Id(b_)}));
  EXPECT_TRUE(rig_.QueuedIds().empty());
}

TEST_F(BatchInstancePoolTest, StoredQueueRunsBeforeRecordsAddedLater) {
  dir_.Write("instance_pool.json", Json(Json::object{{"queue", Json::array{b_, c_}}}).dump());
  IBatchInstancePool& pool = rig_.Make();
  pool.AddBatchInstance(a_);
  EXPECT_EQ(rig_.QueuedIds(), (std::vector<std::string>{Id(b_), Id(c_), Id(a_)}));
  pool.Start();
  ASSERT_TRUE(rig_.WaitCompleted(3));
  EXPECT_EQ(IdsOf(rig_.world().EventsOf("run")), (std::vector<std::string>{Id(b_), Id(c_), Id(a_)}));
}

TEST_F(BatchInstancePoolTest, MissingOrCorruptQueueFileReadsAsEmptyQueue) {
  struct Case {
    std::string name;
    std::string content;  // "-" for no file
  };
  const std::vector<Case> cases = {
      {"missing", "-"},
      {"empty", ""},
      {"not JSON", "{\"queue\": [{"},
      {"queue not an array", "{\"queue\": 5}"},
      {"an array", "[1, 2]"},
      {"no queue key", "{\"other\": []}"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::filesystem::path folder = dir_.path() / test.name;
    std::filesystem::create_directories(folder);
    if (test.content != "-") {
      dir_.Write(std::filesystem::path(test.name) / "instance_pool.json", test.content);
    }
    PoolRig rig(folder);
    rig.Make().AddBatchInstance(a_);
    EXPECT_EQ(MakeInstancePoolStorage(folder)->Read(), Json(Json::object{{"queue", Json::array{a_}}}));
    rig.pool().Start();
    ASSERT_TRUE(rig.WaitCompleted(1));
    EXPECT_EQ(IdsOf(rig.world().EventsOf("run")), std::vector<std::string>{Id(a_)});
  }
}

TEST_F(BatchInstancePoolTest, RecordWithoutStartTimeOrSuffixIsLoggedAndNotQueued) {
  struct Case {
    std::string name;
    Json record;
    std::string line;
  };
  const std::string no_start = "instance_start_time not found for A";
  const std::string no_suffix = "instance_id_suffix not found for A";
  const std::vector<Case> cases = {
      {"empty start time", RecordWith(a_, "instance_start_time", ""), no_start},
      {"unparsable start time", RecordWith(a_, "instance_start_time", "2026-03-01 10:00"), no_start},
      {"start time before 1970", RecordWith(a_, "instance_start_time", "1969/12/31 23:00:00"), no_start},
      {"start time not a string", RecordWith(a_, "instance_start_time", 1772359200), no_start},
      {"no start time", RecordWithout(a_, "instance_start_time"), no_start},
      {"empty suffix", RecordWith(a_, "instance_id_suffix", ""), no_suffix},
      {"no suffix", RecordWithout(a_, "instance_id_suffix"), no_suffix},
  };
  IBatchInstancePool& pool = rig_.Make();
  pool.Start();
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    log_->Clear();
    pool.AddBatchInstance(test.record);
    EXPECT_EQ(log_->Count(test.line), 1);
    EXPECT_FALSE(std::filesystem::exists(rig_.File()));
  }
  // Nothing was queued behind the pool's back: the next good record runs alone.
  pool.AddBatchInstance(b_);
  ASSERT_TRUE(rig_.WaitCompleted(1));
  EXPECT_EQ(IdsOf(rig_.world().EventsOf("run")), std::vector<std::string>{Id(b_)});
}

TEST_F(BatchInstancePoolTest, RecordAlreadyQueuedIsNotQueuedAgain) {
  rig_.world().Script(Id(a_), {FakeRun::kBlock});
  IBatchInstancePool& pool = rig_.Make();
  pool.Start();
  pool.AddBatchInstance(a_);
  ASSERT_TRUE(rig_.world().WaitRunning(Id(a_)));
  pool.AddBatchInstance(b_);
  const std::string file_before = qxtest::ReadFile(rig_.File());

  // The running head and a waiting record, each again under the same batch instance id.
  pool.AddBatchInstance(RecordWith(a_, "name", "Renamed"));
  pool.AddBatchInstance(b_);
  EXPECT_EQ(log_->Count("is already queued"), 2);
  EXPECT_TRUE(log_->Contains(Id(a_)));
  EXPECT_EQ(qxtest::ReadFile(rig_.File()), file_before);

  // Another run of the same schedule has another id and is queued.
  const Json a_later = RecordWith(a_, "instance_id_suffix", "2026-03-01_11-00-00");
  pool.AddBatchInstance(a_later);
  EXPECT_EQ(rig_.QueuedIds(), (std::vector<std::string>{Id(a_), Id(b_), Id(a_later)}));

  rig_.world().Finish(Id(a_));
  ASSERT_TRUE(rig_.WaitCompleted(3));
  EXPECT_EQ(IdsOf(rig_.world().EventsOf("run")), (std::vector<std::string>{Id(a_), Id(b_), Id(a_later)}));

  // Once it has left the queue and its hand-over window (10:00 plus a minute) has passed, the same id may
  // come again.
  pool.AddBatchInstance(a_);
  ASSERT_TRUE(rig_.WaitCompleted(4));
  EXPECT_EQ(rig_.world().Count("run", Id(a_)), 2);
}

TEST_F(BatchInstancePoolTest, MalformedStopRequestIsLoggedAndIgnored) {
  const std::vector<std::string> ids = {"A2026-03-01_10-00-00", "", "A_yesterday", "_2026-03-01_10-00-00",
                                        "A_1969-12-31_23-00-00"};
  rig_.world().Script(Id(a_), {FakeRun::kBlock});
  IBatchInstancePool& pool = rig_.Make();
  pool.Start();
  pool.AddBatchInstance(a_);
  ASSERT_TRUE(rig_.world().WaitRunning(Id(a_)));
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    log_->Clear();
    pool.StopBatchInstance(StopMessage(id));
    EXPECT_TRUE(log_->Contains("StopBatchInstance: invalid instance ID: " + id));
  }
  pool.StopBatchInstance(Json::object{{"message_type", "STOP_BATCH_INSTANCE"}});
  EXPECT_TRUE(log_->Contains("StopBatchInstance: invalid instance ID: "));

  rig_.world().Finish(Id(a_));
  ASSERT_TRUE(rig_.WaitCompleted(1));
  EXPECT_TRUE(rig_.world().EventsOf("failure").empty());
}

TEST_F(BatchInstancePoolTest, StoppedWaitingRecordLeavesWithoutRunning) {
  // A suffix with a zone part: the request names the run exactly as the server knows it.
  const Json b = PoolRecord("B", "2026-03-01_10-00-00_Europe-Paris");
  rig_.world().Script(Id(a_), {FakeRun::kBlock});
  IBatchInstancePool& pool = rig_.Make();
  pool.Start();
  pool.AddBatchInstance(a_);
  ASSERT_TRUE(rig_.world().WaitRunning(Id(a_)));
  pool.AddBatchInstance(b);
  pool.AddBatchInstance(c_);
  pool.StopBatchInstance(StopMessage("B_2026-03-01_10-00-00_Europe-Paris"));

  rig_.world().Finish(Id(a_));
  ASSERT_TRUE(rig_.WaitCompleted(3));
  EXPECT_EQ(IdsOf(rig_.world().EventsOf("run")), (std::vector<std::string>{Id(a_), Id(c_)}));
  EXPECT_EQ(rig_.world().EventsOf("failure"),
            (std::vector<PoolEvent>{{"failure", Id(b), kTerminatedByUser}}));
  EXPECT_EQ(IdsOf(rig_.world().EventsOf("cleanup")), (std::vector<std::string>{Id(a_), Id(b), Id(c_)}));
  EXPECT_TRUE(rig_.QueuedIds().empty());
  bool warned = false;
  for (const qxtest::LogRecord& record : log_->Records()) {
    warned =
        warned || (record.level == qxlogger::TL::Warning && record.text.find(Id(b)) != std::string::npos &&
                   record.text.find(kTerminatedByUser) != std::string::npos);
  }
  EXPECT_TRUE(warned);
}

TEST_F(BatchInstancePoolTest, StopRequestDuringRunEndsItReportsFailureAndGoesOn) {
  rig_.world().Script(Id(a_), {FakeRun::kBlock});
  IBatchInstancePool& pool = rig_.Make();
  pool.Start();
  pool.AddBatchInstance(a_);
  pool.AddBatchInstance(b_);
  ASSERT_TRUE(rig_.world().WaitRunning(Id(a_)));
  pool.StopBatchInstance(StopMessage(Id(a_)));

  ASSERT_TRUE(rig_.WaitCompleted(2));
  EXPECT_EQ(rig_.world().EventsOf("failure"),
            (std::vector<PoolEvent>{{"failure", Id(a_), kTerminatedByUser}}));
  EXPECT_EQ(IdsOf(rig_.world().EventsOf("run")), (std::vector<std::string>{Id(a_), Id(b_)}));
  EXPECT_EQ(IdsOf(rig_.world().EventsOf("cleanup")), (std::vector<std::string>{Id(a_), Id(b_)}));
  EXPECT_TRUE(rig_.QueuedIds().empty());
}

TEST_F(BatchInstancePoolTest, CompletionDeadlineDecidesBeforeTheRun) {
  struct Case {
    std::string name;
    Json record;
    bool stop_request;
    std::string failure;  // empty: the record runs
  };
  const std::vector<Case> cases = {
      {"one second past",
       RecordWith(a_, "instance_completion_deadline", FormatDateTime(Timestamp(kNow.Seconds() - 1))), false,
       kTerminatedByTimeLimit},
      {"equal to now", RecordWith(a_, "instance_completion_deadline", FormatDateTime(kNow)), false,
       kTerminatedByTimeLimit},
      {"one second ahead",
       RecordWith(a_, "instance_completion_deadline", FormatDateTime(Timestamp(kNow.Seconds() + 1))), false,
       ""},
      {"empty", RecordWith(a_, "instance_completion_deadline", ""), false, ""},
      {"unparsable", RecordWith(a_, "instance_completion_deadline", "tomorrow"), false, ""},
      {"missing", a_, false, ""},
      {"past and stop requested", RecordWith(a_, "instance_completion_deadline", FormatDateTime(kNow)), true,
       kTerminatedByUser},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& test = cases[i];
    SCOPED_TRACE(test.name);
    PoolRig rig(dir_.path() / std::to_string(i));
    IBatchInstancePool& pool = rig.Make();
    pool.AddBatchInstance(test.record);
    if (test.stop_request) {
      pool.StopBatchInstance(StopMessage(Id(test.record)));
    }
    pool.Start();
    ASSERT_TRUE(rig.WaitCompleted(1));
    EXPECT_EQ(rig.world().Count("run", Id(a_)), test.failure.empty() ? 1 : 0);
    const std::vector<PoolEvent> failures = rig.world().EventsOf("failure");
    if (test.failure.empty()) {
      EXPECT_TRUE(failures.empty());
    } else {
      EXPECT_EQ(failures, (std::vector<PoolEvent>{{"failure", Id(a_), test.failure}}));
    }
    EXPECT_EQ(rig.world().Count("cleanup", Id(a_)), 1);
    EXPECT_TRUE(rig.QueuedIds().empty());
  }
}

TEST_F(BatchInstancePoolTest, DeadlinePassingDuringRunEndsIt) {
  const Json a =
      RecordWith(a_, "instance_completion_deadline", FormatDateTime(Timestamp(kNow.Seconds() + 60)));
  rig_.world().Script(Id(a), {FakeRun::kBlock});
  IBatchInstancePool& pool = rig_.Make();
  pool.Start();
  pool.AddBatchInstance(a);
  ASSERT_TRUE(rig_.world().WaitRunning(Id(a)));
  rig_.Advance(60);

  ASSERT_TRUE(rig_.WaitCompleted(1));
  EXPECT_EQ(rig_.world().EventsOf("failure"),
            (std::vector<PoolEvent>{{"failure", Id(a), kTerminatedByTimeLimit}}));
  EXPECT_EQ(rig_.world().Count("run", Id(a)), 1);
  EXPECT_TRUE(rig_.QueuedIds().empty());
}

TEST_F(BatchInstancePoolTest, UnfinishedRunIsPerformedAgainUntilItCompletes) {
  struct Case {
    std::string name;
    std::vector<FakeRun> runs;
  };
  const std::vector<Case> cases = {
      {"returns null once", {FakeRun::kReturnNull, FakeRun::kComplete}},
      {"throws once", {FakeRun::kThrow, FakeRun::kComplete}},
      {"throws, returns null, throws",
       {FakeRun::kThrow, FakeRun::kReturnNull, FakeRun::kThrow, FakeRun::kComplete}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& test = cases[i];
    SCOPED_TRACE(test.name);
    log_->Clear();
    PoolRig rig(dir_.path() / std::to_string(i));
    rig.world().Script(Id(a_), test.runs);
    IBatchInstancePool& pool = rig.Make();
    pool.AddBatchInstance(a_);
    pool.AddBatchInstance(b_);
    pool.Start();
    ASSERT_TRUE(rig.WaitCompleted(2));
    EXPECT_EQ(rig.world().Count("run", Id(a_)), static_cast<int>(test.runs.size()));
    EXPECT_EQ(IdsOf(rig.world().EventsOf("cleanup")), (std::vector<std::string>{Id(a_), Id(b_)}));
    EXPECT_TRUE(rig.world().EventsOf("failure").empty());
    const int throws = static_cast<int>(std::count(test.runs.begin(), test.runs.end(), FakeRun::kThrow));
    EXPECT_EQ(log_->Count("failed (1 in a row): fake run failed for " + Id(a_)), throws);
  }
}

TEST_F(BatchInstancePoolTest, StopDuringRunKeepsTheHeadAndARestartRunsItFirst) {
  rig_.world().Script(Id(a_), {FakeRun::kBlock});
  IBatchInstancePool& pool = rig_.Make();
  pool.Start();
  pool.AddBatchInstance(a_);
  pool.AddBatchInstance(b_);
  ASSERT_TRUE(rig_.world().WaitRunning(Id(a_)));
  pool.Start();
  // The server's stop of a waiting run is stored: the restart keeps it.
  pool.StopBatchInstance(StopMessage(Id(b_)));

  pool.Stop();
  EXPECT_EQ(IdsOf(rig_.world().EventsOf("run")), std::vector<std::string>{Id(a_)});
  EXPECT_TRUE(rig_.world().EventsOf("failure").empty());
  EXPECT_TRUE(rig_.world().EventsOf("cleanup").empty());
  EXPECT_TRUE(rig_.world().EventsOf("completed").empty());
  EXPECT_EQ(rig_.QueuedIds(), (std::vector<std::string>{Id(a_), Id(b_)}));
  EXPECT_TRUE(log_->Contains("BatchInstancePool stopped"));

  // Stopped for good: Start makes no workers, an addition is only stored.
  pool.Start();
  pool.AddBatchInstance(c_);
  EXPECT_EQ(log_->Count("Starting BatchInstancePool"), 1);
  EXPECT_EQ(rig_.QueuedIds(), (std::vector<std::string>{Id(a_), Id(b_), Id(c_)}));

  rig_.Make().Start();
  ASSERT_TRUE(rig_.WaitCompleted(3));
  EXPECT_EQ(IdsOf(rig_.world().EventsOf("run")), (std::vector<std::string>{Id(a_), Id(a_), Id(c_)}));
  EXPECT_EQ(rig_.world().EventsOf("failure"),
            (std::vector<PoolEvent>{{"failure", Id(b_), kTerminatedByUser}}));
  EXPECT_TRUE(rig_.QueuedIds().empty());
}

TEST_F(BatchInstancePoolTest, FailedWriteOfAnAdditionQueuesNothing) {
  IBatchInstancePool& pool = rig_.Make();
  pool.AddBatchInstance(a_);
  rig_.storage().FailNextWrites(1);
  EXPECT_QX_ERROR(pool.AddBatchInstance(b_), qxerrors::kFailedToWriteFile);
  pool.AddBatchInstance(c_);
  EXPECT_EQ(rig_.QueuedIds(), (std::vector<std::string>{Id(a_), Id(c_)}));

  pool.Start();
  ASSERT_TRUE(rig_.WaitCompleted(2));
  EXPECT_EQ(IdsOf(rig_.world().EventsOf("run")), (std::vector<std::string>{Id(a_), Id(c_)}));
  // Memory never held it, so it is not refused as already queued.
  pool.AddBatchInstance(b_);
  ASSERT_TRUE(rig_.WaitCompleted(3));
  EXPECT_EQ(rig_.world().Count("run", Id(b_)), 1);
}

TEST_F(BatchInstancePoolTest, FailedRemovalOfAFinishedHeadIsTriedAgain) {
  struct Case {
    std::string name;
    bool stop_request;
    int runs;
    int failures;
  };
  // The head's end is stored before the queue write that fails: the next attempt takes it off without
  // running it or reporting it again.
  const std::vector<Case> cases = {{"stopped before its run", true, 0, 1}, {"completed", false, 1, 0}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& test = cases[i];
    SCOPED_TRACE(test.name);
    PoolRig rig(dir_.path() / std::to_string(i));
    IBatchInstancePool& pool = rig.Make();
    pool.AddBatchInstance(a_);
    if (test.stop_request) {
      pool.StopBatchInstance(StopMessage(Id(a_)));
    }
    rig.storage().FailNextWrites(1);
    pool.Start();
    ASSERT_TRUE(rig.WaitCompleted(1));
    EXPECT_EQ(rig.world().Count("run", Id(a_)), test.runs);
    EXPECT_EQ(rig.world().Count("failure", Id(a_)), test.failures);
    EXPECT_EQ(rig.world().Count("cleanup", Id(a_)), 1);
    EXPECT_TRUE(rig.QueuedIds().empty());
  }
}

// Random additions (duplicates and further runs of an automation that has one waiting included), completions
// of the running head, stop requests (also for ids not queued yet, which stop them once they reach the head)
// and restarts (which keep the stops of queued runs only), against a deque of ids. Six ids and about as many
// completions as additions keep the queue short, so that ids come back often. After each step the pool
// settles: the file holds the model's queue and the model's head is the run in progress.
TEST_F(BatchInstancePoolTest, ModelOfAdditionsCompletionsStopsAndRestarts) {
  std::mt19937 random(20261212);
  const auto pick = [&random](int count) {
    return static_cast<int>(random() % static_cast<unsigned>(count));
  };
  rig_.world().SetDefaultRun(FakeRun::kBlock);
  rig_.Make().Start();

  std::deque<std::string> model;
  std::set<std::string> stop_requested;
  std::vector<std::string> removed;
  std::vector<std::string> failed;
  int duplicates = 0;
  int refused_while_waiting = 0;
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE(step);
    const int operation = pick(11);
    if (operation < 4) {
      const int schedule = pick(3);
      const int day = 1 + pick(2);
      const std::string automation = "S" + std::to_string(schedule);
      const Json record = PoolRecord(automation, fmt::format("2026-03-0{}_10-00-00", day));
      rig_.pool().AddBatchInstance(record);
      const bool run_of_it_waits =
          std::any_of(model.begin() + (model.empty() ? 0 : 1), model.end(),
                      [&automation](const std::string& id) { return id.starts_with(automation + "_"); });
      if (std::find(model.begin(), model.end(), Id(record)) != model.end()) {
        ++duplicates;
      } else if (run_of_it_waits) {
        ++refused_while_waiting;
      } else {
        model.push_back(Id(record));
      }
    } else if (operation < 8) {
      if (model.empty()) {
        continue;
      }
      rig_.world().Finish(model.front());
      removed.push_back(model.front());
      model.pop_front();
    } else if (operation < 10) {
      const int schedule = pick(3);
      const int day = 1 + pick(2);
      const std::string id = fmt::format("S{}_2026-03-0{}_10-00-00", schedule, day);
      rig_.pool().StopBatchInstance(StopMessage(id));
      stop_requested.insert(id);
    } else {
      rig_.Make().Start();
      std::erase_if(stop_requested, [&model](const std::string& id) {
        return std::find(model.begin(), model.end(), id) == model.end();
      });
    }
    while (!model.empty() && stop_requested.erase(model.front()) != 0) {
      failed.push_back(model.front());
      removed.push_back(model.front());
      model.pop_front();
    }

    ASSERT_TRUE(rig_.WaitCompleted(static_cast<int>(removed.size())));
    if (!model.empty()) {
      ASSERT_TRUE(rig_.world().WaitRunning(model.front()));
    }
    ASSERT_EQ(rig_.QueuedIds(), std::vector<std::string>(model.begin(), model.end()));
  }
  EXPECT_EQ(rig_.world().EventsOf("completed").size(), removed.size());
  EXPECT_EQ(IdsOf(rig_.world().EventsOf("cleanup")), removed);
  EXPECT_EQ(IdsOf(rig_.world().EventsOf("failure")), failed);
  // The seed reaches every kind of step.
  EXPECT_GT(failed.size(), 0u);
  EXPECT_GT(duplicates, 0);
  EXPECT_GT(refused_while_waiting, 0);
}

// The run learns why it is to stop: an agent stop only pauses it (no report, the record stays for the
// restart), a server's stop and a passed deadline end it with its final report.
TEST_F(BatchInstancePoolTest, StopPredicateTellsTheRunWhyAndOnlyAnAgentStopKeepsTheRecord) {
  struct Case {
    std::string name;
    std::function<void(PoolRig&)> stop;
    std::string why;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"agent stop", [](PoolRig& rig) { rig.pool().Stop(); }, "shutdown", ""},
      {"server stop", [this](PoolRig& rig) { rig.pool().StopBatchInstance(StopMessage(Id(a_))); }, "server",
       kTerminatedByUser},
      {"deadline", [](PoolRig& rig) { rig.Advance(3600); }, "deadline", kTerminatedByTimeLimit},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    PoolRig rig(dir_.path() / std::to_string(i));
    rig.world().Script(Id(a_), {FakeRun::kBlock});
    IBatchInstancePool& pool = rig.Make();
    pool.Start();
    pool.AddBatchInstance(RecordWith(a_, "instance_completion_deadline", "2026/03/01 11:00:00"));
    ASSERT_TRUE(rig.world().WaitRunning(Id(a_)));
    c.stop(rig);
    ASSERT_TRUE(rig.world().WaitFor("stopped", Id(a_)));
    EXPECT_EQ(rig.world().EventsOf("stopped")[0].text, c.why);
    if (c.failure.empty()) {
      EXPECT_TRUE(rig.world().EventsOf("failure").empty());
      EXPECT_EQ(rig.QueuedIds(), std::vector<std::string>{Id(a_)});
      // The restart resumes it.
      rig.Make().Start();
      ASSERT_TRUE(rig.WaitCompleted(1));
      EXPECT_EQ(rig.world().Count("run", Id(a_)), 2);
    } else {
      ASSERT_TRUE(rig.WaitCompleted(1));
      EXPECT_EQ(rig.world().EventsOf("failure"), (std::vector<PoolEvent>{{"failure", Id(a_), c.failure}}));
      EXPECT_TRUE(rig.QueuedIds().empty());
    }
  }
}

TEST_F(BatchInstancePoolTest, AnAutomationHasAtMostOneRunWaitingBehindTheHead) {
  rig_.world().Script(Id(a_), {FakeRun::kBlock});
  IBatchInstancePool& pool = rig_.Make();
  pool.Start();
  pool.AddBatchInstance(a_);
  ASSERT_TRUE(rig_.world().WaitRunning(Id(a_)));
  const Json a2 = PoolRecord("A", "2026-03-01_10-01-00");
  const Json a3 = PoolRecord("A", "2026-03-01_10-02-00");
  pool.AddBatchInstance(a2);
  pool.AddBatchInstance(b_);
  pool.AddBatchInstance(a3);
  EXPECT_EQ(rig_.QueuedIds(), (std::vector<std::string>{Id(a_), Id(a2), Id(b_)}));
  EXPECT_TRUE(log_->Contains("Batch instance " + Id(a3) + " is not queued: batch instance " + Id(a2) +
                             " of the same automation waits"));

  // Once the waiting run became the head, the next one may wait again.
  rig_.world().Script(Id(a2), {FakeRun::kBlock});
  rig_.world().Finish(Id(a_));
  ASSERT_TRUE(rig_.world().WaitRunning(Id(a2)));
  pool.AddBatchInstance(a3);
  EXPECT_EQ(rig_.QueuedIds(), (std::vector<std::string>{Id(a2), Id(b_), Id(a3)}));
  rig_.world().Finish(Id(a2));
  ASSERT_TRUE(rig_.WaitCompleted(4));
  EXPECT_EQ(IdsOf(rig_.world().EventsOf("run")), (std::vector<std::string>{Id(a_), Id(a2), Id(b_), Id(a3)}));
}

TEST(HeadFailureBackoffTest, DoublesFromTheFirstPauseUpToTheLongest) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const struct {
    int failures;
    milliseconds expected;
  } cases[] = {{1, seconds(1)}, {2, seconds(2)}, {3, seconds(4)},  {4, seconds(8)},
               {5, seconds(8)}, {9, seconds(8)}, {50, seconds(8)}, {100000, seconds(8)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    EXPECT_EQ(HeadFailureBackoff(c.failures, kDefaultErrorBackoff, kMaxHeadFailureBackoff), c.expected);
  }
}

// A head that fails every time leaves after ten failures with a final report, so that the others run;
// one that fails a few times and then runs stays.
TEST_F(BatchInstancePoolTest, FailingHeadBacksOffAndLeavesAfterTenFailuresInARow) {
  rig_.world().Script(Id(a_), std::vector<FakeRun>(20, FakeRun::kThrow));
  rig_.world().Script(Id(b_), {FakeRun::kThrow, FakeRun::kThrow, FakeRun::kComplete});
  IBatchInstancePool& pool = rig_.Make(std::chrono::milliseconds(1), std::chrono::milliseconds(8));
  pool.AddBatchInstance(a_);
  pool.AddBatchInstance(b_);
  pool.Start();
  ASSERT_TRUE(rig_.WaitCompleted(2));
  EXPECT_EQ(rig_.world().Count("run", Id(a_)), kMaxHeadFailures);
  EXPECT_EQ(rig_.world().Count("run", Id(b_)), 3);
  EXPECT_EQ(
      rig_.world().EventsOf("failure"),
      (std::vector<PoolEvent>{{"failure", Id(a_), "Batch action failed. fake run failed for " + Id(a_)}}));
  EXPECT_EQ(IdsOf(rig_.world().EventsOf("cleanup")), (std::vector<std::string>{Id(a_), Id(b_)}));
  EXPECT_TRUE(log_->Contains("Batch instance " + Id(a_) + " leaves the queue after 10 failures in a row"));
  EXPECT_TRUE(rig_.QueuedIds().empty());
}

// A pause after a failure may be minutes long; a stop request for the head or the pool's Stop ends it.
TEST_F(BatchInstancePoolTest, StopRequestOrStopEndsTheFailurePauseAtOnce) {
  for (const bool server_stop : {true, false}) {
    SCOPED_TRACE(server_stop ? "server stop" : "pool stop");
    PoolRig rig(dir_.path() / (server_stop ? "server" : "pool"));
    rig.world().SetDefaultRun(FakeRun::kThrow);
    IBatchInstancePool& pool = rig.Make(std::chrono::hours(1), std::chrono::hours(1));
    pool.AddBatchInstance(a_);
    pool.Start();
    ASSERT_TRUE(rig.world().WaitFor("run", Id(a_)));
    if (server_stop) {
      pool.StopBatchInstance(StopMessage(Id(a_)));
      ASSERT_TRUE(rig.WaitCompleted(1));
      EXPECT_EQ(rig.world().EventsOf("failure"),
                (std::vector<PoolEvent>{{"failure", Id(a_), kTerminatedByUser}}));
    } else {
      pool.Stop();
      EXPECT_EQ(rig.QueuedIds(), std::vector<std::string>{Id(a_)});
    }
    EXPECT_EQ(rig.world().Count("run", Id(a_)), 1);
  }
}

// Stop returns with the pool's threads ended, also while additions race with it from another thread.
TEST_F(BatchInstancePoolTest, StopReturnsOnlyAfterThePoolsThreadsHaveEnded) {
  rig_.world().SetDefaultRun(FakeRun::kComplete);
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    IBatchInstancePool& pool = rig_.Make();
    std::atomic<bool> adding{true};
    std::atomic<int> added{0};
    std::thread adder([&] {
      for (int i = 0; adding; ++i) {
        pool.AddBatchInstance(PoolRecord("R" + std::to_string(round),
                                         fmt::format("2026-03-01_10-{:02}-{:02}", i / 60 % 60, i % 60)));
        ++added;
        added.notify_all();
      }
    });
    const std::size_t base = qxtest::LiveThreadsOfThisProcess();  // the test's threads and the adder
    pool.Start();
    for (int seen = added; seen < 3; seen = added) {
      added.wait(seen);
    }
    pool.Stop();
    EXPECT_EQ(qxtest::LiveThreadsOfThisProcess(), base);
    adding = false;
    adder.join();
  }
}

// A crash between the head's removal from the file and the removal of its folder left the folder; the
// next start removes every run folder that no queued record names, and nothing else.
TEST_F(BatchInstancePoolTest, StartRemovesRunFoldersThatNoQueuedRecordNames) {
  const std::filesystem::path instances = rig_.InstanceFolders();
  const std::filesystem::path queued = instances / MakeInstanceFolderName(a_);
  const std::filesystem::path finished = instances / MakeInstanceFolderName(b_);
  dir_.Write(std::filesystem::relative(queued / "instance_state.json", dir_.path()), "{}");
  dir_.Write(std::filesystem::relative(finished / "instance_state.json", dir_.path()), "{}");
  dir_.Write(std::filesystem::relative(finished / "action_states.json.tmp", dir_.path()), "{");
  dir_.Write(std::filesystem::relative(finished / "failed_actions.json.unreadable", dir_.path()), "{");
  dir_.Write(std::filesystem::relative(instances / "notes.txt", dir_.path()), "keep");
  // Folders of a run folder's name that hold what no run stores: another program's data, a folder, a
  // second name of a file kept elsewhere.
  const std::vector<std::filesystem::path> look_alikes = {instances / "ALIEN001", instances / "ALIEN002",
                                                          instances / "ALIEN003"};
  dir_.Write(std::filesystem::relative(look_alikes[0] / "precious.db", dir_.path()), "precious");
  dir_.Write(std::filesystem::relative(look_alikes[1] / "sub/data.bin", dir_.path()), "precious");
  const std::filesystem::path kept = dir_.Write("kept/instance_state.json", "{}");
  std::filesystem::create_directories(look_alikes[2]);
  std::filesystem::create_hard_link(kept, look_alikes[2] / "instance_state.json");
  // A folder of someone else's data: not of a run folder's name, so it stays however unnamed it is.
  dir_.Write(std::filesystem::relative(instances / "project/data/precious.db", dir_.path()), "precious");
  dir_.Write("elsewhere/keep.txt", "keep");
  std::filesystem::create_directory_symlink(dir_.path() / "elsewhere", instances / "LINKED00");
  // A file of a run folder's name.
  dir_.Write(std::filesystem::relative(instances / "QQQQQQQQ", dir_.path()), "keep");

  rig_.world().Script(Id(a_), {FakeRun::kBlock});
  IBatchInstancePool& pool = rig_.Make();
  pool.AddBatchInstance(a_);
  pool.Start();
  ASSERT_TRUE(rig_.world().WaitRunning(Id(a_)));
  EXPECT_TRUE(std::filesystem::exists(queued / "instance_state.json"));
  EXPECT_FALSE(std::filesystem::exists(finished));
  EXPECT_TRUE(std::filesystem::exists(instances / "notes.txt"));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "elsewhere" / "keep.txt"));
  EXPECT_EQ(qxtest::ReadFile(instances / "project/data/precious.db"), "precious");
  EXPECT_TRUE(log_->Contains("Not removing " + (instances / "project").string()));
  // A link and a file of a run folder's name are left and named once each, as a foreign folder is.
  EXPECT_EQ(log_->Count("Not removing " + (instances / "LINKED00").string()), 1);
  EXPECT_EQ(log_->Count("Not removing " + (instances / "QQQQQQQQ").string()), 1);
  EXPECT_EQ(qxtest::ReadFile(instances / "QQQQQQQQ"), "keep");
  EXPECT_TRUE(log_->Contains("Removed the folder " + finished.string()));
  for (const std::filesystem::path& look_alike : look_alikes) {
    SCOPED_TRACE(look_alike.string());
    EXPECT_TRUE(std::filesystem::is_directory(look_alike));
    EXPECT_EQ(log_->Count("Not removing " + look_alike.string()), 1);
  }
  EXPECT_EQ(qxtest::ReadFile(look_alikes[0] / "precious.db"), "precious");
  EXPECT_EQ(qxtest::ReadFile(kept), "{}");
  rig_.world().Finish(Id(a_));
  ASSERT_TRUE(rig_.WaitCompleted(1));
}

// A queue file cut in half by a disk fault, or left by a restore or a hand edit as JSON of another shape,
// reads as an empty queue, but the folders of its runs are all that is left of them: the start removes none
// and names the file, which is kept beside. The test above is the control with the file intact.
TEST_F(BatchInstancePoolTest, StartRemovesNoRunFolderWhileTheQueueFileIsDamaged) {
  const std::string whole = Json(Json::object{{"queue", Json::array{a_, b_}}}).dump();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {whole.substr(0, whole.size() / 2), "cannot be parsed"},
      {"[1, 2]", "(it is JSON, but not an object)"},
      {"null", "(it is JSON, but not an object)"},
      {"{}", R"((it is JSON, but its member "queue" is not an array))"},
      {R"({"queue": "x"})", R"((it is JSON, but its member "queue" is not an array))"},
      {R"({"queue": {}})", R"((it is JSON, but its member "queue" is not an array))"},
      {R"({"queue": [1]})", R"((it is JSON, but an item of its member "queue" is not an object))"},
  };
  int index = 0;
  for (const auto& [text, why] : cases) {
    SCOPED_TRACE(text);
    log_->Clear();
    const std::filesystem::path folder = dir_.path() / ("case" + std::to_string(index++));
    PoolRig rig(folder);
    const std::filesystem::path run = rig.InstanceFolders() / MakeInstanceFolderName(a_);
    dir_.Write(std::filesystem::relative(run / "instance_state.json", dir_.path()), "{}");
    dir_.Write(std::filesystem::relative(rig.File(), dir_.path()), text);

    IBatchInstancePool& pool = rig.Make();
    pool.Start();
    ASSERT_TRUE(log_->WaitFor("no batch instance folder is removed"));
    EXPECT_EQ(log_->Count("Stored file " + rig.File().string() + " cannot be parsed"), 1);
    EXPECT_TRUE(log_->Contains(why));
    EXPECT_TRUE(std::filesystem::exists(run / "instance_state.json"));
    EXPECT_EQ(qxtest::ReadFile(rig.File().string() + ".unreadable"), text);
    EXPECT_FALSE(log_->Contains("Removed the folder"));
  }
}

// A record due at kNow with a retry window of `retry` minutes.
Json FreshRecord(const std::string& id, const std::string& retry = "5") {
  return RecordWith(RecordWith(PoolRecord(id), "instance_start_time", FormatDateTime(kNow)), "retry_minutes",
                    retry);
}

TEST(EndedRunRememberedUntilTest, CoversTheSchedulersHandOverWindowAndAMinuteMore) {
  const struct {
    std::string name;
    Json record;
    Timestamp expected;
  } cases[] = {
      {"retry 30", FreshRecord("A", "30"), Timestamp(kNow.Seconds() + 31 * 60)},
      {"retry 1", FreshRecord("A", "1"), Timestamp(kNow.Seconds() + 2 * 60)},
      // The scheduler hands a run over for at least one minute.
      {"retry 0", FreshRecord("A", "0"), Timestamp(kNow.Seconds() + 2 * 60)},
      {"negative retry", FreshRecord("A", "-5"), Timestamp(kNow.Seconds() + 2 * 60)},
      {"no retry", RecordWithout(FreshRecord("A"), "retry_minutes"), Timestamp(kNow.Seconds() + 2 * 60)},
      {"no start time", RecordWithout(FreshRecord("A"), "instance_start_time"), Timestamp()},
      // Read as the largest int, one minute more must neither wrap to the past nor drop the record at once.
      {"retry beyond any int", FreshRecord("A", "99999999999"),
       Timestamp(kNow.Seconds() + (std::int64_t{2147483647} + 1) * 60)},
      {"retry 43200", FreshRecord("A", "43200"), Timestamp(kNow.Seconds() + 43201 * 60)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EndedRunRememberedUntil(c.record), c.expected);
  }
}

// However a run left the queue, the same run handed over again is refused while the scheduler could hand
// it over, also after a restart; once that time has passed it is a run like any other.
TEST_F(BatchInstancePoolTest, EndedRunIsRefusedWithinItsHandOverWindowAlsoAfterARestart) {
  struct Case {
    std::string name;
    Json record;
    std::vector<FakeRun> runs;
    bool server_stop;
    int runs_before;
  };
  const Json a = FreshRecord("A");
  const std::vector<Case> cases = {
      {"completed", a, {FakeRun::kComplete}, false, 1},
      {"stopped by the server", a, {}, true, 0},
      {"expired", RecordWith(a, "instance_completion_deadline", FormatDateTime(kNow)), {}, false, 0},
      {"failed too often", a, std::vector<FakeRun>(kMaxHeadFailures, FakeRun::kThrow), false,
       kMaxHeadFailures},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    log_->Clear();
    PoolRig rig(dir_.path() / std::to_string(i));
    rig.world().Script(Id(a), c.runs);
    IBatchInstancePool& pool = rig.Make(std::chrono::milliseconds(1), std::chrono::milliseconds(1));
    pool.AddBatchInstance(c.record);
    if (c.server_stop) {
      pool.StopBatchInstance(StopMessage(Id(a)));
    }
    pool.Start();
    ASSERT_TRUE(rig.WaitCompleted(1));
    const std::string refused = "Batch instance " + Id(a) + " has left the queue already; not queued again";

    pool.AddBatchInstance(c.record);
    rig.Make().Start();
    rig.pool().AddBatchInstance(c.record);
    rig.Advance(6 * 60 - 1);
    rig.pool().AddBatchInstance(c.record);
    EXPECT_EQ(log_->Count(refused), 3);
    EXPECT_TRUE(rig.QueuedIds().empty());
    EXPECT_EQ(rig.world().Count("run", Id(a)), c.runs_before);

    rig.Advance(1);
    rig.pool().AddBatchInstance(FreshRecord("A"));
    ASSERT_TRUE(rig.WaitCompleted(2));
    EXPECT_EQ(rig.world().Count("run", Id(a)), c.runs_before + 1);
    EXPECT_EQ(log_->Count(refused), 3);
  }
}

// A crash after the head's end was stored and before the queue file lost it: the restart takes it off
// without running or reporting it again. A missing or corrupt ends file holds nothing.
TEST_F(BatchInstancePoolTest, StoredEndOfAQueuedRunTakesItOffUnrunAtStart) {
  struct Case {
    std::string name;
    std::string ends;  // "-" for no file
    int runs;
  };
  const Json a = FreshRecord("A");
  const std::vector<Case> cases = {
      {"ended", Json(Json::object{{"ended", Json::object{{Id(a), "2026/03/01 10:36:00"}}}}).dump(), 0},
      // Its time is past, but the queue still names it: it is still the ended run.
      {"ended long ago", Json(Json::object{{"ended", Json::object{{Id(a), "2020/01/01 00:00:00"}}}}).dump(),
       0},
      {"missing", "-", 1},
      {"corrupt", "{\"ended\": {", 1},
      {"another run ended",
       Json(Json::object{{"ended", Json::object{{"B_x", "2026/03/01 10:36:00"}}}}).dump(), 1},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::filesystem::path folder = dir_.path() / std::to_string(i);
    std::filesystem::create_directories(folder);
    dir_.Write(std::filesystem::path(std::to_string(i)) / "instance_pool.json",
               Json(Json::object{{"queue", Json::array{a}}}).dump());
    if (c.ends != "-") {
      dir_.Write(std::filesystem::path(std::to_string(i)) / "instance_pool_ends.json", c.ends);
    }
    PoolRig rig(folder);
    rig.Make().Start();
    ASSERT_TRUE(rig.WaitCompleted(1));
    EXPECT_EQ(rig.world().Count("run", Id(a)), c.runs);
    EXPECT_TRUE(rig.world().EventsOf("failure").empty());
    EXPECT_EQ(rig.world().Count("cleanup", Id(a)), 1);
    EXPECT_TRUE(rig.QueuedIds().empty());
  }
}

// The server's stop of a queued run is in the ends file when StopBatchInstance returns; a pool made
// again over the same files (the agent killed right after) does not run it and sends its final report.
// A stop that cannot be stored raises and still holds until the agent stops; the stop of a run not queued
// is not stored.
TEST_F(BatchInstancePoolTest, StopOfAQueuedRunIsStoredBeforeItReturnsAndOutlivesARestart) {
  const Json a = FreshRecord("A");
  {
    PoolRig rig(dir_.path() / "stored");
    rig.Make().AddBatchInstance(a);
    rig.pool().StopBatchInstance(StopMessage(Id(a)));
    EXPECT_EQ(MakeInstancePoolEndsStorage(dir_.path() / "stored")->Read()["stops"],
              Json(Json::object{{Id(a), kTerminatedByUser}}));
    rig.Make().Start();
    ASSERT_TRUE(rig.WaitCompleted(1));
    EXPECT_EQ(rig.world().Count("run", Id(a)), 0);
    EXPECT_EQ(rig.world().EventsOf("failure"),
              (std::vector<PoolEvent>{{"failure", Id(a), kTerminatedByUser}}));
    // Once it has left, its stop is gone from the file.
    EXPECT_EQ(MakeInstancePoolEndsStorage(dir_.path() / "stored")->Read()["stops"], Json(Json::object{}));
  }
  {
    PoolRig rig(dir_.path() / "failed");
    rig.Make().AddBatchInstance(a);
    rig.ends().FailNextWrites(1);
    EXPECT_QX_ERROR(rig.pool().StopBatchInstance(StopMessage(Id(a))), qxerrors::kFailedToWriteFile);
    rig.pool().Start();
    ASSERT_TRUE(rig.WaitCompleted(1));
    EXPECT_EQ(rig.world().Count("run", Id(a)), 0);
    EXPECT_EQ(rig.world().Count("failure", Id(a)), 1);
  }
  {
    // The server sending the same STOP again costs no further write.
    PoolRig rig(dir_.path() / "repeated");
    rig.Make().AddBatchInstance(a);
    rig.pool().StopBatchInstance(StopMessage(Id(a)));
    const int writes = rig.ends().Writes();
    for (int i = 0; i < 5; ++i) {
      rig.pool().StopBatchInstance(StopMessage(Id(a)));
    }
    EXPECT_EQ(rig.ends().Writes(), writes);
    rig.Make().Start();
    ASSERT_TRUE(rig.WaitCompleted(1));
    EXPECT_EQ(rig.world().Count("run", Id(a)), 0);
    EXPECT_EQ(rig.world().Count("failure", Id(a)), 1);
  }
  {
    PoolRig rig(dir_.path() / "not queued");
    rig.Make().StopBatchInstance(StopMessage(Id(a)));
    EXPECT_FALSE(std::filesystem::exists(rig.EndsFile()));
    rig.Make().Start();
    rig.pool().AddBatchInstance(a);
    ASSERT_TRUE(rig.WaitCompleted(1));
    EXPECT_EQ(rig.world().Count("run", Id(a)), 1);
  }
}

// A stop may come just before its run is queued, and stops it then; the stops of runs that never come are
// kept only among the newest kMaxStopsOfRunsNotQueued, so that a run whose stop has that many newer ones
// behind it runs.
TEST_F(BatchInstancePoolTest, StopOfARunNotYetQueuedHoldsAmongTheNewestStopsOnly) {
  const Json a = FreshRecord("A");
  for (const bool forgotten : {false, true}) {
    SCOPED_TRACE(forgotten ? "followed by as many newer stops as are kept" : "followed by one fewer");
    PoolRig rig(dir_.path() / (forgotten ? "forgotten" : "kept"));
    IBatchInstancePool& pool = rig.Make();
    pool.Start();
    pool.StopBatchInstance(StopMessage(Id(a)));
    const std::size_t others = forgotten ? kMaxStopsOfRunsNotQueued : kMaxStopsOfRunsNotQueued - 1;
    for (std::size_t i = 0; i < others; ++i) {
      pool.StopBatchInstance(StopMessage(fmt::format("Never{}_2026-03-01_10-00-00", i)));
    }
    pool.AddBatchInstance(a);
    ASSERT_TRUE(rig.WaitCompleted(1));
    EXPECT_EQ(rig.world().Count("run", Id(a)), forgotten ? 1 : 0);
    EXPECT_EQ(rig.world().Count("failure", Id(a)), forgotten ? 0 : 1);
  }
}

// An automation with the longest window whose runs each end: every run of the window handed over again
// is refused, also after a restart, while the ends file stays the size of a few runs.
TEST_F(BatchInstancePoolTest, EndsFileStaysAFewRunsLongAndRefusesEveryEndedRunOfTheWindow) {
  constexpr int kRuns = 60;
  const auto run = [](int minute) {
    const Timestamp start(kNow.Seconds() + minute * 60);
    return RecordWith(RecordWith(PoolRecord("A", FormatDateTimeForFileName(start)), "instance_start_time",
                                 FormatDateTime(start)),
                      "retry_minutes", "43200");
  };
  IBatchInstancePool* pool = &rig_.Make();
  pool->Start();
  std::uintmax_t largest = 0;
  for (int minute = 0; minute < kRuns; ++minute) {
    SCOPED_TRACE(minute);
    pool->AddBatchInstance(run(minute));
    ASSERT_TRUE(rig_.WaitCompleted(minute + 1));
    largest = std::max(largest, std::filesystem::file_size(rig_.EndsFile()));
    if (minute == kRuns / 2) {
      pool = &rig_.Make();
      pool->Start();
    }
    for (const int again : {0, minute / 2, minute}) {
      pool->AddBatchInstance(run(again));
    }
    rig_.Advance(60);
  }
  EXPECT_EQ(rig_.world().EventsOf("run").size(), static_cast<std::size_t>(kRuns));
  EXPECT_EQ(log_->Count("has left the queue already; not queued again"), 3 * kRuns);
  EXPECT_TRUE(rig_.QueuedIds().empty());
  EXPECT_LT(largest, 1024u);
}

// The server stops a waiting run and then drops its automation: the run leaves unrun with the stop's one
// final report; a waiting run dropped without a stop leaves with one that says its automation went.
TEST_F(BatchInstancePoolTest, WithdrawnRunThatTheServerStoppedGetsItsFinalReport) {
  rig_.world().Script(Id(a_), {FakeRun::kBlock});
  IBatchInstancePool& pool = rig_.Make();
  pool.Start();
  pool.AddBatchInstance(a_);
  ASSERT_TRUE(rig_.world().WaitRunning(Id(a_)));
  pool.AddBatchInstance(b_);
  pool.AddBatchInstance(c_);
  pool.StopBatchInstance(StopMessage(Id(b_)));
  // Only A's automation is left in the document.
  pool.ReviseWaitingRuns(Json::array{a_}, nullptr, nullptr);
  EXPECT_EQ(rig_.world().EventsOf("failure"),
            (std::vector<PoolEvent>{
                {"failure", Id(b_), kTerminatedByUser},
                {"failure", Id(c_), qxerrors::GetMessageText(qxerrors::kMsgAutomationRemoved)}}));
  EXPECT_EQ(rig_.QueuedIds(), std::vector<std::string>{Id(a_)});
  rig_.world().Finish(Id(a_));
  ASSERT_TRUE(rig_.WaitCompleted(1));
  EXPECT_EQ(rig_.world().Count("run", Id(b_)), 0);
  EXPECT_EQ(rig_.world().Count("run", Id(c_)), 0);
  EXPECT_EQ(rig_.world().Count("failure", Id(c_)), 1);
}

// The listener hears of the withdrawn runs after their final reports and before anything of the
// withdrawal is stored: when it raises, the queue and the ends file stay as they were, and the next
// revision tells it of the same runs again and withdraws them.
TEST_F(BatchInstancePoolTest, WithdrawalListenerHearsOfTheLeavingRunsBeforeTheirEndsAndTheQueueAreWritten) {
  rig_.world().Script(Id(a_), {FakeRun::kBlock});
  IBatchInstancePool& pool = rig_.Make();
  pool.Start();
  pool.AddBatchInstance(a_);
  ASSERT_TRUE(rig_.world().WaitRunning(Id(a_)));
  pool.AddBatchInstance(b_);
  pool.AddBatchInstance(c_);
  const int queue_writes = rig_.storage().Writes();
  const int ends_writes = rig_.ends().Writes();
  std::vector<std::vector<std::string>> heard;
  const auto listener = [&](bool fail) {
    return [&heard, &pool_rig = rig_, fail](const std::vector<Json>& withdrawn) {
      std::vector<std::string> ids;
      for (const Json& record : withdrawn) {
        ids.push_back(Id(record));
        EXPECT_EQ(pool_rig.world().Count("failure", Id(record)), static_cast<int>(heard.size()) + 1);
      }
      heard.push_back(std::move(ids));
      if (fail) {
        throw std::runtime_error("schedule state cannot be written");
      }
    };
  };
  // Only A's automation is left in the document, and C's is disabled.
  const auto still_scheduled = [](const Json& run, const Json&) { return Id(run) != Id(PoolRecord("C")); };
  EXPECT_ANY_THROW(pool.ReviseWaitingRuns(Json::array{a_, c_}, still_scheduled, listener(true)));
  EXPECT_EQ(rig_.QueuedIds(), (std::vector<std::string>{Id(a_), Id(b_), Id(c_)}));
  EXPECT_EQ(rig_.storage().Writes(), queue_writes);
  EXPECT_EQ(rig_.ends().Writes(), ends_writes);

  pool.ReviseWaitingRuns(Json::array{a_, c_}, still_scheduled, listener(false));
  EXPECT_EQ(heard, (std::vector<std::vector<std::string>>(2, {Id(b_), Id(c_)})));
  EXPECT_EQ(rig_.QueuedIds(), std::vector<std::string>{Id(a_)});
  // Nothing left to withdraw: the listener hears of nothing.
  pool.ReviseWaitingRuns(Json::array{a_}, nullptr, listener(true));
  EXPECT_EQ(heard.size(), 2u);
  rig_.world().Finish(Id(a_));
  ASSERT_TRUE(rig_.WaitCompleted(1));
  EXPECT_EQ(rig_.world().Count("run", Id(b_)), 0);
  EXPECT_EQ(rig_.world().Count("run", Id(c_)), 0);
}

// A head whose final report fails too (its run folder is broken) still leaves after its last failure, and
// the run behind it runs.
TEST_F(BatchInstancePoolTest, FailingHeadWhoseFinalReportFailsStillLeaves) {
  rig_.world().Script(Id(a_), std::vector<FakeRun>(20, FakeRun::kThrow));
  rig_.world().FailReportsOf(Id(a_));
  IBatchInstancePool& pool = rig_.Make(std::chrono::milliseconds(1), std::chrono::milliseconds(8));
  pool.AddBatchInstance(a_);
  pool.AddBatchInstance(b_);
  pool.Start();
  ASSERT_TRUE(rig_.WaitCompleted(2));
  EXPECT_EQ(rig_.world().Count("run", Id(a_)), kMaxHeadFailures);
  EXPECT_EQ(rig_.world().Count("failed report", Id(a_)), 1);
  EXPECT_EQ(rig_.world().Count("run", Id(b_)), 1);
  EXPECT_TRUE(log_->Contains("The final report of batch instance " + Id(a_) +
                             " cannot be made: the run folder of " + Id(a_) + " cannot be written"));
  EXPECT_TRUE(rig_.QueuedIds().empty());
}

// Every failure of the head stands for the pause that follows it at the agent's own back-off, on the
// pool's clock; the run behind it, whose window is two minutes, still runs once the head has left.
TEST_F(BatchInstancePoolTest, FailingHeadLeavesWithinAMinuteAndAShortWindowRunBehindItStillRuns) {
  auto world = std::make_shared<PoolWorld>();
  std::atomic<std::int64_t> now{kNow.Seconds()};
  const Json head = FreshRecord("A");
  const Json behind = RecordWith(FreshRecord("B", "2"), "instance_completion_deadline",
                                 FormatDateTime(Timestamp(kNow.Seconds() + 120)));
  // The head cannot be made; each failure but the last moves the clock past its backoff.
  std::atomic<int> failures{0};
  const auto pausing = [&now, &failures, failing = Id(head)](const Json& record) {
    if (GetBatchInstanceId(record) == failing) {
      const int failed = ++failures;
      if (failed < kMaxHeadFailures) {
        now += std::chrono::duration_cast<std::chrono::seconds>(
                   HeadFailureBackoff(failed, kDefaultErrorBackoff, kMaxHeadFailureBackoff))
                   .count();
      }
      throw std::runtime_error("cannot make " + failing);
    }
  };
  const auto pool = MakeBatchInstancePool(
      MakeInstancePoolStorage(dir_.path()), std::make_shared<qxtest::FakeInstanceMaker>(world, pausing),
      qxtest::MakeRecordingMaintainerMaker(world),
      [world] {
        world->Record({"completed", "", ""});
      },
      [&now] { return ToWallTime(Timestamp(now.load())); }, std::chrono::milliseconds(1),
      std::chrono::milliseconds(8));
  pool->AddBatchInstance(head);
  pool->AddBatchInstance(behind);
  pool->Start();
  ASSERT_TRUE(world->WaitForCount("completed", "", 2));
  pool->Stop();
  EXPECT_LE(now.load() - kNow.Seconds(), 60);
  EXPECT_EQ(world->Count("run", Id(behind)), 1);
  EXPECT_EQ(world->Count("failure", Id(behind)), 0);
  EXPECT_EQ(world->Count("failure", Id(head)), 1);
}

// Without a retry window to keep it in, a first pause of a second doubled up to the longest adds up to
// about a minute over the attempts of a failing head.
TEST(HeadFailureBackoffTest, PausesOfAFailingHeadAddUpToAboutAMinute) {
  std::chrono::milliseconds total{0};
  for (int failures = 1; failures < kMaxHeadFailures; ++failures) {
    total += HeadFailureBackoff(failures, kDefaultErrorBackoff, kMaxHeadFailureBackoff);
  }
  EXPECT_LE(total, std::chrono::seconds(60));
  EXPECT_GE(total, std::chrono::seconds(30));
}

}  // namespace
}  // namespace qxagent
