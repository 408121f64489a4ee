#include "batch/ended_runs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "batch/batch_instance_id.h"
#include "fakes/foundation/fake_storage.h"
#include "foundation/json/json.h"
#include "foundation/storage/memory_storage.h"
#include "foundation/time/date_time.h"

namespace qxagent {
namespace {

const Timestamp kFirstRunStart = MakeTimestamp(2026, 3, 1, 10, 0, 0);

Timestamp At(std::int64_t minutes_after_start) {
  return Timestamp(kFirstRunStart.Seconds() + minutes_after_start * 60);
}

// The run of automation `id` that starts `minutes` after kFirstRunStart, with a retry window of `retry`
// minutes.
Json EndedTestRun(const std::string& id, std::int64_t minutes, const std::string& retry = "30") {
  const Timestamp start = At(minutes);
  return Json::object{{"id", id},
                      {"instance_start_time", FormatDateTime(start)},
                      {"instance_id_suffix", FormatDateTimeForFileName(start)},
                      {"retry_minutes", retry}};
}

// EndedRuns over one storage with a clock and a queue that the test sets.
class EndedRunsRig {
 public:
  explicit EndedRunsRig(std::shared_ptr<IStorage> storage = MakeMemoryStorage(), Timestamp now = At(0))
      : storage_(std::move(storage)),
        now_(now),
        ends_(
            storage_, [this] { return ToWallTime(now_); },
            [this](const std::string& id) { return queued_.contains(id); }, kMaxStopsOfRunsNotQueued) {
    ends_.LoadEnds();
  }

  EndedRuns& ends() { return ends_; }
  IStorage& storage() { return *storage_; }
  void SetNow(Timestamp now) { now_ = now; }
  void Queue(const std::string& id) { queued_.insert(id); }

 private:
  const std::shared_ptr<IStorage> storage_;
  Timestamp now_;
  std::set<std::string> queued_;
  EndedRuns ends_;
};

// The newest ended run of an automation stands for every earlier run of it while its window lasts; after
// the clock went back below its start, only the run itself is refused, so that the schedule going on from
// now is not silenced.
TEST(EndedRunsTest, NewestEndOfAnAutomationRefusesItsEarlierRunsWhileItsWindowLasts) {
  EndedRunsRig rig;
  rig.SetNow(At(1));
  rig.ends().StoreEnd(EndedTestRun("A", 0));
  const struct {
    std::string name;
    Json record;
    std::int64_t now;
    bool refused;
  } cases[] = {
      {"the ended run", EndedTestRun("A", 0), 10, true},
      {"an earlier run never ended", EndedTestRun("A", -5), 10, true},
      {"a later run", EndedTestRun("A", 1), 10, false},
      {"another automation's earlier run", EndedTestRun("B", -5), 10, false},
      {"the ended run at the window's last second", EndedTestRun("A", 0), 30, true},
      // EndedRunRememberedUntil: the window and a minute more.
      {"the ended run after its window", EndedTestRun("A", 0), 31, false},
      {"an earlier run after the window", EndedTestRun("A", -5), 31, false},
      {"the ended run, the clock gone back", EndedTestRun("A", 0), -10, true},
      {"an earlier run, the clock gone back below the end's start", EndedTestRun("A", -5), -10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.SetNow(At(c.now));
    EXPECT_EQ(rig.ends().HasEnded(c.record), c.refused);
  }
}

// An ended run that is queued again (its window over) is no longer ended: a restart must not take the
// queued run for the ended one, also when the load had dropped its end from memory only.
TEST(EndedRunsTest, EndOfARunQueuedAgainIsForgottenInTheFileToo) {
  for (const bool reload : {false, true}) {
    SCOPED_TRACE(reload ? "after a reload" : "same memory");
    const auto storage = MakeMemoryStorage();
    const std::string id = GetBatchInstanceId(EndedTestRun("A", 0));
    {
      EndedRunsRig rig(storage);
      rig.ends().StoreEnd(EndedTestRun("A", 0));
      ASSERT_TRUE(rig.ends().HasStoredEnd(id));
    }
    // The load at a time past the end's window drops it from memory, but not yet from the file.
    EndedRunsRig rig(storage, reload ? At(40) : At(0));
    if (!reload) {
      rig.ends().StoreEnd(EndedTestRun("A", 0));
      rig.SetNow(At(40));
    }
    EXPECT_FALSE(rig.ends().HasEnded(EndedTestRun("A", 0)));
    rig.Queue(id);
    rig.ends().ForgetEndsOf({id});
    EXPECT_FALSE(storage->Read()["ended"].object_items().contains(id));
    EXPECT_FALSE(storage->Read()["latest_ended"].object_items().contains("A"));
    EndedRunsRig restarted(storage);
    EXPECT_FALSE(restarted.ends().HasStoredEnd(id));
  }
}

// About a week of an EVERY:1 automation with the longest window, in the layout of one entry per run:
// it loads, its newest runs are still refused at once, and the next end writes a file of a few entries
// that still refuses every run of the window.
TEST(EndedRunsTest, FileOfEveryRunsEndLoadsAndShrinksToAFewEntriesPerAutomation) {
  constexpr int kRuns = 10000;
  Json::object ended;
  for (int minute = 0; minute < kRuns; ++minute) {
    ended[GetBatchInstanceId(EndedTestRun("A", minute))] = FormatDateTime(At(minute + 43201));
  }
  ended[GetBatchInstanceId(EndedTestRun("B", 5))] = FormatDateTime(At(5 + 43201));
  // An automation in a zone whose name holds "_" too.
  for (int minute = 0; minute < 50; ++minute) {
    ended["Z_" + FormatDateTimeForFileName(At(minute)) + "_America/Port_of_Spain"] =
        FormatDateTime(At(minute + 43201));
  }
  const std::string stop_id = GetBatchInstanceId(EndedTestRun("C", kRuns));
  const auto storage = MakeMemoryStorage();
  storage->Write(Json::object{{"ended", ended}, {"stops", Json::object{{stop_id, "stopped"}}}});
  const std::size_t old_bytes = storage->Read().dump().size();

  const auto counting = std::make_shared<qxtest::FakeStorage>(storage);
  EndedRunsRig rig(counting, At(kRuns));
  rig.Queue(stop_id);
  EXPECT_LE(rig.ends().EndedCount(), 3 * kEndedRunsKeptPerAutomation);
  EXPECT_TRUE(rig.ends().HasEnded(EndedTestRun("A", kRuns - 1)));
  EXPECT_TRUE(rig.ends().HasEnded(EndedTestRun("B", 5)));
  EXPECT_EQ(rig.ends().StopOf(stop_id).reason, "stopped");
  EXPECT_EQ(counting->Writes(), 0);

  rig.ends().StoreEnd(EndedTestRun("A", kRuns, "43200"));
  const Json stored = storage->Read();
  const std::size_t new_bytes = stored.dump().size();
  EXPECT_LT(new_bytes, 1024u) << stored.dump();
  EXPECT_EQ(stored["ended"].object_items().size(), 2 * kEndedRunsKeptPerAutomation + 1);
  EXPECT_TRUE(stored["ended"].object_items().contains("Z_" + FormatDateTimeForFileName(At(49)) +
                                                      "_America/Port_of_Spain"));
  // The entries keep the layout that older agents read.
  EXPECT_EQ(stored["ended"][GetBatchInstanceId(EndedTestRun("A", kRuns))],
            Json(FormatDateTime(At(kRuns + 43201))));
  EXPECT_EQ(stored["stops"], Json(Json::object{{stop_id, "stopped"}}));
  for (const int minute : {0, kRuns / 2, kRuns - 5, kRuns}) {
    SCOPED_TRACE(minute);
    EXPECT_TRUE(rig.ends().HasEnded(EndedTestRun("A", minute, "43200")));
    EXPECT_TRUE(EndedRunsRig(storage, At(kRuns)).ends().HasEnded(EndedTestRun("A", minute, "43200")));
  }
  EXPECT_FALSE(rig.ends().HasEnded(EndedTestRun("A", kRuns + 1, "43200")));
  std::printf("ends file: %zu bytes in the layout of one entry per run, %zu bytes after the next end\n",
              old_bytes, new_bytes);
}

// Stops of runs that never come are forgotten, the oldest first, beyond kMaxStopsOfRunsNotQueued; the
// newest and those of queued runs stay, and a stop sent again does not count twice.
TEST(EndedRunsTest, StopsOfRunsNeverQueuedStayBounded) {
  EndedRunsRig rig;
  const StopRequest stop{RunStop::kServerStop, "stopped"};
  rig.Queue("Q_2026-03-01_10-00-00");
  rig.ends().RecordStop("Q_2026-03-01_10-00-00", stop);
  rig.ends().RecordStop("FIRST_2026-03-01_10-00-00", stop);
  constexpr int kStops = 20000;
  for (int i = 0; i < kStops; ++i) {
    rig.ends().RecordStop(fmt::format("N{}_2026-03-01_10-00-00", i), stop);
    rig.ends().RecordStop(fmt::format("N{}_2026-03-01_10-00-00", i), stop);
    ASSERT_LE(rig.ends().StopCount(), kMaxStopsOfRunsNotQueued + 1);
  }
  EXPECT_TRUE(rig.ends().IsStoppedByServer("Q_2026-03-01_10-00-00"));
  EXPECT_FALSE(rig.ends().HasStop("FIRST_2026-03-01_10-00-00"));
  EXPECT_FALSE(
      rig.ends().HasStop(fmt::format("N{}_2026-03-01_10-00-00", kStops - kMaxStopsOfRunsNotQueued - 1)));
  EXPECT_TRUE(rig.ends().IsStoppedByServer(
      fmt::format("N{}_2026-03-01_10-00-00", kStops - kMaxStopsOfRunsNotQueued)));
  EXPECT_TRUE(rig.ends().IsStoppedByServer(fmt::format("N{}_2026-03-01_10-00-00", kStops - 1)));
}

}  // namespace
}  // namespace qxagent
