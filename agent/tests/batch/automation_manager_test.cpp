/*
 * Drives the automation manager against a real file in a temporary directory and a fake scheduler
 * that records what it gets. Documents are offered with SetSchedules before or after Start; the
 * manager weighs them by eTag and timestamp, stores the accepted one and then hands it to the
 * scheduler. The scheduler's work runs apart from the calls, so the tests wait for call counts or
 * log lines before they compare. Atomics and semaphores in the fixture let a test hold a step
 * inside the scheduler or make it fail. Later tests cover retries, stopping, destruction and
 * concurrent callers.
 */
#include "batch/automation_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/batch/recording_batch_scheduler.h"
#include "foundation/json/json.h"
#include "foundation/log/log_excerpt.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qxagent {
namespace {

using namespace std::chrono_literals;

// The backoff given to the managers. It is short so that a failed step is soon run again within a
// test.
constexpr std::chrono::milliseconds kBackoff{20};

// A DOWNLOAD_BATCH_SCHEDULES_OUTPUT with one schedule item named `item`, so that two documents with one
// e_tag can still differ.
Json Doc(const std::string& e_tag, double timestamp, const std::string& item = "nightly") {
  return Json(
      Json::object{{"message_type", "DOWNLOAD_BATCH_SCHEDULES_OUTPUT"},
                   {"eTag", e_tag},
                   {"timestamp", timestamp},
                   {"batch_schedules",
                    Json::array{Json::object{{"id", item}, {"name", item}, {"settings", "ENABLED DAILY"}}}}});
}

// Works on a copy of the members, so the document passed in stays as it was. An existing key is
// replaced and a missing one added.
Json With(const Json& document, const std::string& key, Json value) {
  Json::object members = document.object_items();
  members[key] = std::move(value);
  return Json(std::move(members));
}

Json Without(const Json& document, const std::string& key) {
  Json::object members = document.object_items();
  members.erase(key);
  return Json(std::move(members));
}

// Ties a manager to the file under states_ and to a recording scheduler. Each scheduler call comes
// back into OnSchedulerCall, which notes what the file holds at that moment and can then block or
// throw.
class AutomationManagerTest : public qxtest::TempDirTest {
 protected:
  // Uses whatever scheduler_ points to now, so ResetScheduler has to come before it. A second
  // manager made this way shares the file with the first, which is how a restart is played.
  std::shared_ptr<IAutomationManager> MakeManager() {
    return MakeAutomationManager(MakeAutomationStorage(states_), scheduler_, kBackoff);
  }

  std::shared_ptr<qxtest::RecordingBatchScheduler> NewScheduler() {
    return std::make_shared<qxtest::RecordingBatchScheduler>([this](const Json&) { OnSchedulerCall(); });
  }

  // A fresh scheduler and file record, for one more case in the same test.
  void ResetScheduler() {
    scheduler_ = NewScheduler();
    const std::lock_guard lock(mutex_);
    file_at_call_.clear();
  }

  // "automations.json" as text; "" when it is missing.
  std::string StoredText() const { return qxtest::ReadFile(states_ / "automations.json"); }

  // What "automations.json" held when the scheduler got each document.
  std::vector<std::string> FileAtCalls() {
    const std::lock_guard lock(mutex_);
    return file_at_call_;
  }

  // The lines that tell which documents were dropped or stored, in order.
  std::vector<std::string> Notices() const {
    std::vector<std::string> notices;
    for (const std::string& text : log_->Texts()) {
      for (const char* prefix : {"Saving automations: ", "Automations with lower timestamp received: ",
                                 "Unchanged automations received: "}) {
        if (text.find(prefix) != std::string::npos) {
          notices.push_back(text);
        }
      }
    }
    return notices;
  }

  qxtest::LogCapture log_;
  const std::filesystem::path states_ = dir_.path() / "states";
  // Made while the members below do not exist yet. That works because NewScheduler only captures
  // this, and the callback touches the other members no earlier than the first scheduler call.
  std::shared_ptr<qxtest::RecordingBatchScheduler> scheduler_ = NewScheduler();

  // While set, the scheduler's SetSchedules signals entered_ and waits for release_.
  std::atomic<bool> block_{false};
  // Being semaphores, both remember a signal that comes before the wait for it, so neither side
  // has to arrive first.
  std::counting_semaphore<> entered_{0};
  std::counting_semaphore<> release_{0};
  // While set, the scheduler's SetSchedules throws.
  std::atomic<bool> refuse_{false};

 private:
  // The file is read first, before any blocking or throwing, so a refused call leaves an entry as
  // well. In a test that sets refuse_, file_at_call_ can therefore be longer than the scheduler's
  // list of documents.
  void OnSchedulerCall() {
    {
      const std::lock_guard lock(mutex_);
      file_at_call_.push_back(StoredText());
    }
    if (block_) {
      entered_.release();
      // The wait is bounded so that a test that fails before it releases the scheduler cannot hang
      // the run for good.
      release_.try_acquire_for(30s);
    }
    if (refuse_) {
      throw std::runtime_error("scheduler refused");
    }
  }

  // Guarded by mutex_.
  std::mutex mutex_;
  std::vector<std::string> file_at_call_;
};

enum class Op { kOffer, kStart, kStop, kRestart };

// One call on the manager, and how many documents the scheduler has got once the call has had its effect.
struct Step {
  Op op;
  Json document;
  // A running total for the whole case, not the number this step adds. It goes on across a
  // restart, because both managers share one scheduler: Start, an offer and a restart give 1, 2
  // and 3.
  std::size_t calls;
};

Step Offer(Json document, std::size_t calls) {
  return {Op::kOffer, std::move(document), calls};
}
Step StartStep(std::size_t calls) {
  return {Op::kStart, Json(), calls};
}
Step StopStep(std::size_t calls) {
  return {Op::kStop, Json(), calls};
}
// The manager destroyed, a new one made on the same file and started.
Step RestartStep(std::size_t calls) {
  return {Op::kRestart, Json(), calls};
}

std::string Saving(const Json& document) {
  return "Saving automations: " + qxlogger::MessageLogExcerpt(document);
}

// Each case plays its steps on a fresh file, scheduler and log. Two comparisons are at work. With
// A at 100 stored, B at 50 is accepted before Start because nothing was received earlier, yet
// Start applies A. C at 80 is newer than the received B, so it is not logged as lower, but it is
// older than the applied A and goes no further. D at 120 passes both and is saved.
TEST_F(AutomationManagerTest, DocumentSequencesReachTheSchedulerAndTheFileByETagAndTimestamp) {
  struct Case {
    const char* name;
    // Without a value no file is written at all, which is a different start from a file that
    // cannot be parsed.
    std::optional<std::string> stored;  // "automations.json" before the first manager is made
    std::vector<Step> steps;
    std::vector<Json> applied;  // the documents the scheduler got, in order
    std::string file;           // "automations.json" at the end; "" for none
    std::vector<std::string> notices;
  };
  const Json a = Doc("A", 100);
  const Json b = Doc("B", 200);
  // An object in place of the array: it must be treated like a missing list, not like an empty
  // one.
  const Json object_schedules = With(a, "batch_schedules", Json::object{});
  const Case cases[] = {
      {"stored automations are applied at Start and not saved again",
       a.dump(),
       {StartStep(1)},
       {a},
       a.dump(),
       {}},
      {"nothing stored or received: a null document, then the first arrival",
       std::nullopt,
       {StartStep(1), Offer(b, 2)},
       {Json(), b},
       b.dump(),
       {Saving(b)}},
      {"a new eTag received before Start replaces the stored one",
       a.dump(),
       {Offer(b, 0), StartStep(1)},
       {b},
       b.dump(),
       {Saving(b)}},
      {"a new eTag with the stored timestamp received before Start replaces it",
       a.dump(),
       {Offer(Doc("B", 100), 0), StartStep(1)},
       {Doc("B", 100)},
       Doc("B", 100).dump(),
       {Saving(Doc("B", 100))}},
      {"received before Start but older than the stored one: offers weigh against received, apply against stored",
       a.dump(),
       {Offer(Doc("B", 50), 0), StartStep(1), Offer(Doc("C", 80), 1), Offer(Doc("D", 120), 2)},
       {a, Doc("D", 120)},
       Doc("D", 120).dump(),
       {Saving(Doc("D", 120))}},
      {"the stored eTag received before Start: the stored document as it was read",
       Doc("A", 100, "stored").dump(),
       {Offer(Doc("A", 300, "received"), 0), StartStep(1)},
       {Doc("A", 100, "stored")},
       Doc("A", 100, "stored").dump(),
       {}},
      {"one eTag twice before Start: the first is kept, the second dropped without a line",
       std::nullopt,
       {Offer(Doc("A", 100, "first"), 0), Offer(Doc("A", 200, "second"), 0), StartStep(1)},
       {Doc("A", 100, "first")},
       Doc("A", 100, "first").dump(),
       {Saving(Doc("A", 100, "first"))}},
      {"a lower timestamp before Start is logged in whole 64-bit numbers and dropped",
       std::nullopt,
       {Offer(Doc("A", 1700000000000.0), 0), Offer(Doc("B", 1699999999999.5), 0), StartStep(1)},
       {Doc("A", 1700000000000.0)},
       Doc("A", 1700000000000.0).dump(),
       {"Automations with lower timestamp received: 1699999999999 < 1700000000000",
        Saving(Doc("A", 1700000000000.0))}},
      {"after Start: the same eTag is ignored, a lower timestamp dropped, an equal one applied",
       std::nullopt,
       {StartStep(1), Offer(a, 2), Offer(Doc("A", 300, "again"), 2), Offer(Doc("B", 99.7), 2),
        Offer(Doc("C", 100), 3)},
       {Json(), a, Doc("C", 100)},
       Doc("C", 100).dump(),
       {Saving(a), "Automations with lower timestamp received: 99 < 100", Saving(Doc("C", 100))}},
      {"a missing timestamp reads as 0",
       std::nullopt,
       {StartStep(1), Offer(Without(a, "timestamp"), 2), Offer(Without(b, "timestamp"), 3),
        Offer(Doc("C", -1), 3)},
       {Json(), Without(a, "timestamp"), Without(b, "timestamp")},
       Without(b, "timestamp").dump(),
       {Saving(Without(a, "timestamp")), Saving(Without(b, "timestamp")),
        "Automations with lower timestamp received: -1 < 0"}},
      {"no batch_schedules array: logged and dropped before and after Start; an empty array is applied",
       std::nullopt,
       {Offer(Without(a, "batch_schedules"), 0), StartStep(1), Offer(object_schedules, 1),
        Offer(With(b, "batch_schedules", "x"), 1), Offer(a, 2),
        Offer(With(b, "batch_schedules", Json::array{}), 3)},
       {Json(), a, With(b, "batch_schedules", Json::array{})},
       With(b, "batch_schedules", Json::array{}).dump(),
       {"Unchanged automations received: " + qxlogger::MessageLogExcerpt(Without(a, "batch_schedules")),
        "Unchanged automations received: " + qxlogger::MessageLogExcerpt(object_schedules),
        "Unchanged automations received: " + qxlogger::MessageLogExcerpt(With(b, "batch_schedules", "x")),
        Saving(a), Saving(With(b, "batch_schedules", Json::array{}))}},
      {"no eTag: dropped without a line",
       std::nullopt,
       {StartStep(1), Offer(Doc("", 500), 1), Offer(Json(), 1), Offer(Json("text"), 1),
        Offer(Without(Doc("X", 600), "eTag"), 1), Offer(With(Doc("X", 600), "eTag", 7), 1), Offer(a, 2)},
       {Json(), a},
       a.dump(),
       {Saving(a)}},
      {"after Stop nothing is accepted and Start does nothing",
       std::nullopt,
       {StartStep(1), Offer(a, 2), StopStep(2), Offer(b, 2), StartStep(2)},
       {Json(), a},
       a.dump(),
       {Saving(a)}},
      {"Stop before the first Start: the received document is never applied",
       std::nullopt,
       {Offer(a, 0), StopStep(0), StartStep(0)},
       {},
       "",
       {}},
      {"a restart applies the stored document and weighs offers against it",
       std::nullopt,
       {StartStep(1), Offer(a, 2), RestartStep(3), Offer(a, 3), Offer(Doc("B", 150), 4)},
       {Json(), a, a, Doc("B", 150)},
       Doc("B", 150).dump(),
       {Saving(a), Saving(Doc("B", 150))}},
      {"an unparsable file reads as nothing stored",
       "{not json",
       {StartStep(1), Offer(a, 2)},
       {Json(), a},
       a.dump(),
       {Saving(a)}},
      {"a stored document without an eTag is not applied",
       Without(a, "eTag").dump(),
       {StartStep(1)},
       {Json()},
       Without(a, "eTag").dump(),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(states_);
    if (c.stored) {
      dir_.Write("states/automations.json", *c.stored);
    }
    ResetScheduler();
    // Clears the lines of the previous case, which Notices would otherwise return as well.
    log_->Clear();
    auto manager = MakeManager();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      switch (step.op) {
        case Op::kOffer:
          manager->SetSchedules(step.document);
          break;
        case Op::kStart:
          manager->Start();
          break;
        case Op::kStop:
          manager->Stop();
          break;
        case Op::kRestart:
          // The old manager must be gone before the new one is made. A plain assignment would
          // build the new one first, and for a moment both would work on one file and scheduler.
          manager.reset();
          manager = MakeManager();
          manager->Start();
          break;
      }
      // Waiting after each step keeps the next offer from overtaking a document that has not been
      // applied yet. Where a step should add no call the count is reached already, so an unwanted
      // call shows at the latest in the comparison of the lists below.
      ASSERT_TRUE(scheduler_->WaitForCount(step.calls));
    }
    // Destroying the manager waits for a step under way, so the scheduler's list, the file and the
    // log are final when they are read.
    manager.reset();

    const std::vector<Json> applied = scheduler_->Schedules();
    EXPECT_EQ(applied, c.applied);
    EXPECT_EQ(StoredText(), c.file);
    EXPECT_EQ(Notices(), c.notices);
    // Whatever the scheduler gets is in the file already.
    const std::vector<std::string> file_at_calls = FileAtCalls();
    ASSERT_EQ(file_at_calls.size(), applied.size());
    for (std::size_t i = 0; i < applied.size(); ++i) {
      // With nothing stored or received the scheduler gets a null document, which has no text in
      // the file to compare with.
      if (!applied[i].is_null()) {
        EXPECT_EQ(file_at_calls[i], applied[i].dump()) << "document " << i;
      }
    }
  }
}

TEST_F(AutomationManagerTest, FirstStepThatCannotStoreTheDocumentIsRunAgainUntilItSucceeds) {
  // A directory at the path of the temporary file makes storing fail. Removing it later lets the
  // repeated step succeed.
  const std::filesystem::path blocker = states_ / "automations.json.tmp";
  std::filesystem::create_directories(blocker);
  const auto manager = MakeManager();
  manager->SetSchedules(Doc("A", 100));
  manager->Start();
  ASSERT_TRUE(log_->WaitFor("Async operation failed."));
  // Storing comes before the scheduler call, so a failed store must leave the scheduler without a
  // document and the start unreported.
  EXPECT_TRUE(scheduler_->Schedules().empty());
  EXPECT_FALSE(log_->Contains("AutomationManager started"));

  std::filesystem::remove(blocker);
  ASSERT_TRUE(log_->WaitFor("AutomationManager started"));
  EXPECT_EQ(scheduler_->Schedules(), std::vector<Json>{Doc("A", 100)});
  EXPECT_EQ(StoredText(), Doc("A", 100).dump());

  // Later documents go to the update step, not to the first step again.
  manager->SetSchedules(Doc("B", 50));
  // B at 50 is lower than the applied 100 and is dropped; C at 150 is applied. That makes two
  // scheduler calls in all.
  manager->SetSchedules(Doc("C", 150));
  ASSERT_TRUE(scheduler_->WaitForCount(2));
  EXPECT_EQ(scheduler_->Schedules(), (std::vector<Json>{Doc("A", 100), Doc("C", 150)}));
  EXPECT_EQ(log_->Count("AutomationManager started"), 1);
}

TEST_F(AutomationManagerTest, UpdateThatTheSchedulerRefusesIsRunAgainUntilItSucceeds) {
  const auto manager = MakeManager();
  manager->Start();
  // The first step's null document has to be through before refuse_ is set, or the refusal would
  // strike that step instead of the update.
  ASSERT_TRUE(scheduler_->WaitForCount(1));
  refuse_ = true;
  manager->SetSchedules(Doc("A", 100));
  ASSERT_TRUE(log_->WaitFor("Async operation failed."));
  // The document is in the file although the scheduler refused it, since it is stored first. The
  // repeated step still has to deliver it.
  EXPECT_EQ(StoredText(), Doc("A", 100).dump());

  refuse_ = false;
  ASSERT_TRUE(scheduler_->WaitForCount(2));
  manager->Stop();
  EXPECT_EQ(scheduler_->Schedules(), (std::vector<Json>{Json(), Doc("A", 100)}));
}

TEST_F(AutomationManagerTest, GetSchedulesAndStopBatchInstanceNeitherWaitForAStepNorChangeAnything) {
  const Json stop = Json(Json::object{{"message_type", "STOP_BATCH_INSTANCE"},
                                      {"batch_instance_id", "nightly_2024-05-06_09-00-00_LOCALTIME"},
                                      {"extra", Json::array{1, "two"}}});
  dir_.Write("states/automations.json", Doc("A", 100).dump());
  // Set before Start, so that the very first step is caught inside the scheduler.
  block_ = true;
  const auto manager = MakeManager();
  manager->Start();
  // The first step now holds the manager's mutex inside the scheduler.
  ASSERT_TRUE(entered_.try_acquire_for(30s));
  // Runs on another thread, so that a call that did wait for the step would show as a timeout
  // instead of locking up the test.
  auto answer = std::async(std::launch::async, [&] {
    const Json schedules = manager->GetSchedules();
    manager->StopBatchInstance(stop);
    return schedules;
  });
  // Has to be taken before the release below. Afterwards the answer would be ready even if it had
  // waited for the step. The check itself comes after the release, so the step is let go in either
  // case.
  const bool answered_during_step = answer.wait_for(30s) == std::future_status::ready;
  block_ = false;
  release_.release();
  EXPECT_TRUE(answered_during_step);
  EXPECT_EQ(answer.get(), Doc("A", 100));
  EXPECT_EQ(scheduler_->Stops(), std::vector<Json>{stop});

  // Each call reads the file afresh, whoever wrote it.
  dir_.Write("states/automations.json", Doc("Z", 1).dump());
  EXPECT_EQ(manager->GetSchedules(), Doc("Z", 1));
  std::filesystem::remove(states_ / "automations.json");
  EXPECT_TRUE(manager->GetSchedules().is_null());
  ASSERT_TRUE(scheduler_->WaitForCount(1));
  // Neither the reads nor the changes made to the file from outside led to another scheduler call.
  EXPECT_EQ(scheduler_->Schedules(), std::vector<Json>{Doc("A", 100)});
}

TEST_F(AutomationManagerTest, DestroyingTheManagerStopsItAfterTheStepUnderWay) {
  auto manager = MakeManager();
  manager->Start();
  ASSERT_TRUE(scheduler_->WaitForCount(1));
  block_ = true;
  manager->SetSchedules(Doc("A", 100));
  ASSERT_TRUE(entered_.try_acquire_for(30s));
  // The call already inside still waits for release_; clearing the flag only keeps later calls
  // from blocking.
  block_ = false;

  std::promise<std::size_t> recorded_when_destroyed;
  // The thread takes over the only pointer the test holds, so reset destroys the manager there.
  // The count is read straight after, which shows whether the step had ended by then.
  std::thread destroyer([this, &recorded_when_destroyed, owner = std::move(manager)]() mutable {
    owner.reset();
    recorded_when_destroyed.set_value(scheduler_->Schedules().size());
  });
  // The step is let go only once destruction has begun; otherwise it might be over before the
  // destructor had anything to wait for. This is an EXPECT because the release and the join must
  // still run: destroying a joinable thread ends the process.
  EXPECT_TRUE(log_->WaitFor("Stopping AutomationManager"));
  release_.release();
  destroyer.join();
  // The null document from Start, and A, whose step was under way.
  EXPECT_EQ(recorded_when_destroyed.get_future().get(), 2u);
  EXPECT_EQ(log_->Count("AutomationManager stopped"), 1);
  EXPECT_EQ(StoredText(), Doc("A", 100).dump());
}

TEST_F(AutomationManagerTest, StopIsFinalAndLogsBothLinesOnEveryCall) {
  auto manager = MakeManager();
  manager->Stop();
  manager->Start();
  manager->SetSchedules(Doc("A", 100));
  manager->Stop();
  EXPECT_EQ(log_->Count("Starting AutomationManager"), 0);
  EXPECT_EQ(log_->Count("Stopping AutomationManager"), 2);
  EXPECT_EQ(log_->Count("AutomationManager stopped"), 2);
  manager.reset();
  // The destructor stops the manager once more, which adds a third pair of lines.
  EXPECT_EQ(log_->Count("Stopping AutomationManager"), 3);
  EXPECT_EQ(log_->Count("AutomationManager stopped"), 3);
  const std::vector<std::string> texts = log_->Texts();
  ASSERT_FALSE(texts.empty());
  // Nothing may be logged after the manager has reported that it stopped.
  EXPECT_NE(texts.back().find("AutomationManager stopped"), std::string::npos);
  EXPECT_TRUE(scheduler_->Schedules().empty());
  EXPECT_FALSE(std::filesystem::exists(states_ / "automations.json"));
}

TEST_F(AutomationManagerTest, ConcurrentOffersEndWithTheNewestAppliedAfterRisingPredecessors) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  const auto id = [](int thread, int i) { return "E" + std::to_string(thread) + "-" + std::to_string(i); };
  // Gives every offer its own timestamp, rising within each thread. They run from 1 to 200: thread
  // 3 at i = 49 gives 49 * 4 + 3 + 1 = 200. Starting at 1 keeps all of them above the 0 that a
  // null document reads as.
  const auto timestamp = [](int thread, int i) { return static_cast<double>(i * kThreads + thread + 1); };
  const Json stop = Json(Json::object{{"batch_instance_id", "x"}});
  const auto manager = MakeManager();

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        manager->SetSchedules(Doc(id(t, i), timestamp(t, i)));
        if (i % 10 == 0) {
          manager->GetSchedules();
          manager->StopBatchInstance(stop);
        }
      }
    });
  }
  // Two threads race to start the manager while offers arrive; the log counts at the end allow
  // just one start.
  for (int starter = 0; starter < 2; ++starter) {
    threads.emplace_back([&] { manager->Start(); });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }

  const Json newest = Doc(id(kThreads - 1, kPerThread - 1), timestamp(kThreads - 1, kPerThread - 1));
  // The newest document has the highest timestamp, so no order of arrival can make it count as
  // old. Which earlier ones get through depends on the threads, so only the last is awaited.
  ASSERT_TRUE(
      scheduler_->WaitUntil([&](const std::vector<Json>& s) { return !s.empty() && s.back() == newest; }));
  manager->Stop();
  const std::vector<Json> applied = scheduler_->Schedules();
  // Compares neighbours for a strict rise. A null document from an early Start reads as 0 and so
  // may stand first.
  for (std::size_t i = 1; i < applied.size(); ++i) {
    EXPECT_LT(applied[i - 1]["timestamp"].number_value(), applied[i]["timestamp"].number_value()) << i;
  }
  EXPECT_EQ(applied.back(), newest);
  EXPECT_EQ(StoredText(), newest.dump());
  // Each thread sends a stop at i = 0, 10, 20, 30 and 40, so four threads give 20.
  EXPECT_EQ(scheduler_->Stops().size(), static_cast<std::size_t>(kThreads * kPerThread / 10));
  EXPECT_EQ(log_->Count("Starting AutomationManager"), 1);
  EXPECT_EQ(log_->Count("AutomationManager started"), 1);
}

}  // namespace
}  // namespace qxagent
