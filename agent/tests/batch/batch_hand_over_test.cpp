// The hand-over of due runs from the batch scheduler to the batch instance pool, through the real
// scheduler, pool and files: a real kill (SIGKILL) of a child process between the pool's queue write and
// the schedule state's write loses no run and runs none twice, and an automation whose runs outlast its
// period keeps the queue file flat.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "batch/batch_instance_id.h"
#include "batch/batch_instance_pool.h"
#include "batch/batch_scheduler_internal.h"
#include "batch/schedule_state_storage.h"
#include "fakes/batch/pool_fakes.h"
#include "fakes/foundation/fake_storage.h"
#include "foundation/errors/errors.h"
#include "foundation/settings/first_install_holder.h"
#include "foundation/storage/file_storage.h"
#include "support/helper_process.h"
#include "support/log_capture.h"
#include "support/qx_error.h"
#include "support/temp_dir.h"

extern char** environ;

namespace qxagent {
namespace {

constexpr char kFolderVariable[] = "QX_HAND_OVER_TEST_FOLDER";
constexpr char kBlockVariable[] = "QX_HAND_OVER_TEST_BLOCK_AFTER";

const Timestamp kDue = ParseDateTime("2024/05/06 09:00:00");  // a Monday

Json Automations(const std::string& settings, const std::string& retry) {
  return Json::object{
      {"eTag", "e1"},
      {"timestamp", 1},
      {"batch_schedules", Json::array{Json::object{{"id", "w"},
                                                   {"name", "Weekly"},
                                                   {"settings", settings},
                                                   {"settings_timezone", ""},
                                                   {"settings_last_modified", "2024/01/01 00:00:00"},
                                                   {"retry_minutes", retry},
                                                   {"actions", Json::array{Json::object{{"id", "a1"}}}}}}}};
}

// Counts the writes of every storage it wraps; the write numbered `block_after` is announced and then the
// process waits to be killed.
struct WriteGate {
  int block_after = 0;
  std::atomic<int> writes{0};

  void After(const std::string& what) {
    const int count = ++writes;
    std::printf("WROTE %s\n", what.c_str());
    std::fflush(stdout);
    if (count == block_after) {
      std::printf("BLOCKED\n");
      std::fflush(stdout);
      for (;;) {
        ::pause();
      }
    }
  }
};

// Hooks that pass each stored write of `what` through the gate.
qxtest::FakeStorage::Hooks Gated(const std::shared_ptr<WriteGate>& gate, const std::string& what) {
  qxtest::FakeStorage::Hooks hooks;
  hooks.after_write = [gate, what](const Json& /*value*/) { gate->After(what); };
  return hooks;
}

// The scheduler and a pool over one states folder, as the agent wires them; the pool runs fake
// instances of `world`.
struct Agent {
  // `state_hooks` wraps the schedule state's storages when no gate does.
  Agent(const std::filesystem::path& folder, const std::shared_ptr<qxtest::PoolWorld>& world,
        const std::shared_ptr<WriteGate>& gate, const WallClock& clock,
        const std::optional<qxtest::FakeStorage::Hooks>& state_hooks = std::nullopt) {
    std::shared_ptr<IStorage> pool_storage = MakeInstancePoolStorage(folder);
    std::shared_ptr<IStorageMaker> state = MakeAutomationStateStorageMaker(folder, clock);
    if (gate) {
      pool_storage = std::make_shared<qxtest::FakeStorage>(pool_storage, Gated(gate, "pool"));
      state = std::make_shared<qxtest::FakeStorageMaker>(
          state, qxtest::FakeStorageMaker::ForEveryKey(Gated(gate, "state")));
    } else if (state_hooks) {
      state = std::make_shared<qxtest::FakeStorageMaker>(state,
                                                         qxtest::FakeStorageMaker::ForEveryKey(*state_hooks));
    }
    pool = MakeBatchInstancePool(
        pool_storage, std::make_shared<qxtest::FakeInstanceMaker>(world),
        qxtest::MakeRecordingMaintainerMaker(world),
        [world] {
          world->Record({"completed", "", ""});
        },
        clock, std::chrono::milliseconds(10), std::chrono::milliseconds(10), folder / "instance",
        MakeInstancePoolEndsStorage(folder));
    scheduler = MakeBatchSchedulerSync(
        state, MakeTimezoneConverter,
        std::make_shared<FirstInstallHolder>(folder / "first_install.json",
                                             [] { return ToWallTime(ParseDateTime("2023/01/01 00:00:00")); }),
        pool);
  }
  ~Agent() { pool->Stop(); }

  std::shared_ptr<IBatchInstancePool> pool;
  std::shared_ptr<IBatchSchedulerSync> scheduler;
};

Json::array QueuedRecords(const std::filesystem::path& folder) {
  return MakeInstancePoolStorage(folder)->Read()["queue"].array_items();
}

// Run only by the test below, in a process of its own: one pass at the run's time, which hands it over.
TEST(BatchHandOverKillChild, DISABLED_HandsOverOneRun) {
  const char* folder = std::getenv(kFolderVariable);
  const char* block_after = std::getenv(kBlockVariable);
  ASSERT_NE(folder, nullptr);
  ASSERT_NE(block_after, nullptr);
  auto gate = std::make_shared<WriteGate>();
  gate->block_after = std::atoi(block_after);
  // The pool starts with the schedules; its run lasts until the kill, so the queue keeps the record.
  auto world = std::make_shared<qxtest::PoolWorld>();
  world->SetDefaultRun(qxtest::FakeRun::kBlock);
  Agent agent(folder, world, gate, [] { return ToWallTime(kDue); });
  agent.scheduler->SetSchedules(Automations("ENABLED WEEKLY:Mon AT:09-00-00", "60"));
  agent.scheduler->RunDueSchedules(kDue.Seconds());
  std::printf("PASSED\n");
  std::fflush(stdout);
}

std::vector<std::string> ChildEnvironment(const std::filesystem::path& folder, int block_after) {
  std::vector<std::string> environment;
  for (char** item = environ; *item != nullptr; ++item) {
    environment.emplace_back(*item);
  }
  environment.push_back(std::string(kFolderVariable) + "=" + folder.string());
  environment.push_back(std::string(kBlockVariable) + "=" + std::to_string(block_after));
  return environment;
}

// The agent is killed after the first write of the hand-over, after the second, or not at all; the
// restarted agent's first pass leaves the run queued exactly once and stored as handed over.
TEST(BatchHandOverKillTest, KillBetweenTheQueueWriteAndTheStateWriteLosesNoRunAndQueuesNoneTwice) {
  qxtest::TempDir dir;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  const std::vector<std::string> argv = {self.string(), "--gtest_also_run_disabled_tests",
                                         "--gtest_filter=BatchHandOverKillChild.DISABLED_HandsOverOneRun"};
  for (const int block_after : {1, 2, 0}) {
    SCOPED_TRACE("killed after write " + std::to_string(block_after));
    const std::filesystem::path folder = dir.path() / std::to_string(block_after);
    std::filesystem::create_directories(folder);
    std::vector<std::string> writes;
    {
      qxtest::HelperProcess child(argv, ChildEnvironment(folder, block_after));
      const std::string end = block_after == 0 ? "PASSED" : "BLOCKED";
      for (;;) {
        const std::optional<std::string> line = child.ReadLine(std::chrono::minutes(2));
        ASSERT_TRUE(line.has_value());
        if (line->starts_with("WROTE ")) {
          writes.push_back(line->substr(6));
        }
        if (*line == end) {
          break;
        }
      }
      if (block_after != 0) {
        ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
        EXPECT_EQ(child.Wait(), 128 + SIGKILL);
      } else {
        EXPECT_EQ(child.Wait(), 0);
      }
    }
    // The queue is written first, so that a kill in between leaves the run to be handed over again.
    EXPECT_EQ(writes,
              (std::vector<std::string>(block_after == 1 ? std::vector<std::string>{"pool"}
                                                         : std::vector<std::string>{"pool", "state"})));

    qxtest::LogCapture log;
    auto world = std::make_shared<qxtest::PoolWorld>();
    world->SetDefaultRun(qxtest::FakeRun::kBlock);
    const Timestamp restart(kDue.Seconds() + 5);
    Agent restarted(folder, world, nullptr, [restart] { return ToWallTime(restart); });
    restarted.scheduler->SetSchedules(Automations("ENABLED WEEKLY:Mon AT:09-00-00", "60"));
    restarted.scheduler->RunDueSchedules(restart.Seconds());
    const Json::array queued = QueuedRecords(folder);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(GetBatchInstanceId(queued[0]), "w_2024-05-06_09-00-00");
    EXPECT_EQ(MakeFileStorage(folder / "schedule_state.json")->Read()["w"]["previous_start"],
              Json("2024/05/06 09:00:00"));
    EXPECT_EQ(log->Contains("is already queued; not queued again"), block_after == 1);

    // The run itself then goes once.
    world->Finish("w_2024-05-06_09-00-00");
    ASSERT_TRUE(world->WaitForCount("completed", "", 1));
    EXPECT_EQ(world->Count("run", "w_2024-05-06_09-00-00"), 1);
  }
}

// An EVERY:1 automation whose runs take three minutes: every minute a run is due, and the queue keeps at
// most the running one and one waiting, so that the file stays flat over a thousand occurrences.
TEST(BatchHandOverTest, AutomationWhoseRunsOutlastItsPeriodKeepsTheQueueFileFlat) {
  // In memory: the queue file and the schedule state are written durably at each of the 1000 passes.
  qxtest::TempDir dir(qxtest::TempDirPlace::kMemory);
  qxtest::LogCapture log;
  auto world = std::make_shared<qxtest::PoolWorld>();
  world->SetDefaultRun(qxtest::FakeRun::kBlock);
  std::atomic<std::int64_t> now{ParseDateTime("2024/05/06 00:00:00").Seconds()};
  Agent agent(dir.path(), world, nullptr, [&now] { return ToWallTime(Timestamp(now.load())); });
  agent.pool->Start();
  agent.scheduler->SetSchedules(Automations("ENABLED EVERY:1 AT:00-00-00 DATE:2024-05-01", "0"));

  constexpr int kOccurrences = 1000;
  std::uintmax_t largest = 0;
  std::size_t longest = 0;
  std::size_t most_ended = 0;
  int finished = 0;
  for (int minute = 0; minute < kOccurrences; ++minute) {
    SCOPED_TRACE(minute);
    agent.scheduler->RunDueSchedules(now.load());
    const Json::array queued = QueuedRecords(dir.path());
    longest = std::max(longest, queued.size());
    largest = std::max(largest, std::filesystem::file_size(dir.path() / "instance_pool.json"));
    ASSERT_LE(queued.size(), 2u);
    if (minute % 3 == 2) {
      world->Finish(GetBatchInstanceId(queued.front()));
      ASSERT_TRUE(world->WaitForCount("completed", "", ++finished));
      // The ended runs are kept only while they could be handed over again.
      most_ended = std::max(most_ended,
                            MakeInstancePoolEndsStorage(dir.path())->Read()["ended"].object_items().size());
    }
    now += 60;
  }
  EXPECT_EQ(log->Count("Due now"), kOccurrences);
  EXPECT_GT(log->Count("of the same automation waits"), kOccurrences / 2);
  EXPECT_LE(most_ended, 2u);
  RecordProperty("largest_queue_file_bytes", static_cast<int>(largest));
  RecordProperty("longest_queue", static_cast<int>(longest));
  std::printf("largest queue file %ju bytes, longest queue %zu records over %d occurrences\n", largest,
              longest, kOccurrences);
}

// The scheduler hands a run over and then stores its schedule state; while that write fails, every pass
// hands the same run over again. The run is fast and has ended before the next pass: the pool refuses it
// as ended, and it runs once, as it does when the state is stored at once.
TEST(BatchHandOverTest, FailingScheduleStateWritesRunTheOccurrenceOnce) {
  for (const int failing_passes : {3, 0}) {
    SCOPED_TRACE(std::to_string(failing_passes) + " failing passes");
    qxtest::TempDir dir;
    qxtest::LogCapture log;
    auto world = std::make_shared<qxtest::PoolWorld>();
    std::atomic<int> failing{failing_passes};
    qxtest::FakeStorage::Hooks hooks;
    hooks.before_write = [&failing](const Json& /*value*/) {
      if (failing.fetch_sub(1) > 0) {
        throw qxerrors::quorvex_error(qxerrors::kFailedToWriteFile, "schedule_state.json");
      }
    };
    std::atomic<std::int64_t> now{kDue.Seconds()};
    Agent agent(
        dir.path(), world, nullptr, [&now] { return ToWallTime(Timestamp(now.load())); }, hooks);
    agent.pool->Start();
    agent.scheduler->SetSchedules(Automations("ENABLED WEEKLY:Mon AT:09-00-00", "60"));
    for (int pass = 0; pass < failing_passes + 2; ++pass) {
      SCOPED_TRACE(pass);
      if (pass < failing_passes) {
        EXPECT_QX_ERROR(agent.scheduler->RunDueSchedules(now.load()), qxerrors::kFailedToWriteFile);
      } else {
        agent.scheduler->RunDueSchedules(now.load());
      }
      ASSERT_TRUE(world->WaitForCount("completed", "", 1));
      ASSERT_TRUE(QueuedRecords(dir.path()).empty());
      now += 1;
    }
    EXPECT_EQ(world->Count("run", "w_2024-05-06_09-00-00"), 1);
    EXPECT_EQ(log->Count("Due now"), failing_passes + 1);
    EXPECT_EQ(log->Count("has left the queue already; not queued again"), failing_passes);
    EXPECT_EQ(MakeFileStorage(dir.path() / "schedule_state.json")->Read()["w"]["previous_start"],
              Json("2024/05/06 09:00:00"));
  }
}

}  // namespace
}  // namespace qxagent
