#include "batch/batch_subsystem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "fakes/datasources/fake_data_source_manager.h"
#include "fakes/messages/recording_message_queue.h"
#include "foundation/storage/file_storage.h"
#include "foundation/time/date_time.h"
#include "support/temp_dir.h"
#include "support/test_settings.h"

namespace qxagent {
namespace {

using Enqueued = qxtest::RecordingMessageQueue::Enqueued;

Json RunScriptStep(const std::string& id, const std::string& script) {
  return Json::object{{"id", id},
                      {"name", "Step " + id},
                      {"template_id", "run_script"},
                      {"params", Json::object{{"run_script_language", "bash"}, {"run_script_text", script}}}};
}

Json SubsystemRecord(const std::string& folder) {
  return Json::object{{"id", "sched-1"},
                      {"name", "Two steps"},
                      {"actions", Json::array{RunScriptStep("s1", "echo one > '" + folder + "/one'"),
                                              RunScriptStep("s2", "echo two > '" + folder + "/two'")}},
                      {"instance_start_time", FormatDateTime(NowSeconds())},
                      {"instance_id_suffix", "2026-03-01_10-00-00"},
                      {"instance_completion_deadline", ""}};
}

bool RunCompleted(const std::vector<Enqueued>& messages) {
  for (const auto& enqueued : messages) {
    if (enqueued.message["action_id"].string_value().empty() &&
        enqueued.message["percent_completed"].int_value() == 100) {
      return true;
    }
  }
  return false;
}

class BatchSubsystemTest : public qxtest::TempDirTest {
 protected:
  std::filesystem::path States() const { return settings_->GetAppFolders()->GetStatesPath(); }

  Json StoredQueue() const { return MakeFileStorage(States() / "instance_pool.json")->Read()["queue"]; }

  std::shared_ptr<qxtest::RecordingMessageQueue> queue_ = std::make_shared<qxtest::RecordingMessageQueue>();
  AgentSettingsManager::Ptr settings_ = qxtest::MakeTestSettings(dir_, "agent-7");
};

TEST_F(BatchSubsystemTest, AQueuedRunIsPerformedReportedAndThenEveryRuleRunsAgain) {
  auto dataSources = std::make_shared<qxtest::FakeDataSourceManager>();
  auto pool = MakeBatchInstancePoolSubsystem({}, dataSources, {}, queue_, settings_);
  pool->Start();
  pool->AddBatchInstance(SubsystemRecord(dir_.path().string()));

  ASSERT_TRUE(dataSources->WaitForForceRuns(1));
  EXPECT_TRUE(RunCompleted(queue_->Messages()));
  EXPECT_EQ(qxtest::ReadFile(dir_.path() / "one"), "one\n");
  EXPECT_EQ(qxtest::ReadFile(dir_.path() / "two"), "two\n");
  pool->Stop();
  EXPECT_EQ(StoredQueue(), Json(Json::array{}));
  EXPECT_EQ(dataSources->ForceRuns(), 1);
  for (const auto& enqueued : queue_->Messages()) {
    EXPECT_EQ(enqueued.id, enqueued.message["progress_id"].string_value());
    EXPECT_EQ(enqueued.message["message_type"], Json("BATCH_INSTANCE_PROGRESS"));
  }
}

TEST_F(BatchSubsystemTest, AGoneDataSourceManagerIsHarmless) {
  std::weak_ptr<IDataSourceManager> gone;
  {
    auto dataSources = std::make_shared<qxtest::FakeDataSourceManager>();
    gone = dataSources;
  }
  auto pool = MakeBatchInstancePoolSubsystem({}, gone, {}, queue_, settings_);
  pool->Start();
  pool->AddBatchInstance(SubsystemRecord(dir_.path().string()));
  ASSERT_TRUE(queue_->WaitFor(RunCompleted));
  pool->Stop();
  EXPECT_EQ(qxtest::ReadFile(dir_.path() / "two"), "two\n");
}

TEST_F(BatchSubsystemTest, ADueAutomationReachesThePoolThroughTheSchedulerAndRuns) {
  auto dataSources = std::make_shared<qxtest::FakeDataSourceManager>();
  auto pool = MakeBatchInstancePoolSubsystem({}, dataSources, {}, queue_, settings_);
  auto automations = MakeBatchSubsystem(pool, settings_);
  const Timestamp yesterday(NowSeconds().Seconds() - 86400);
  // Every minute since yesterday: the run of the current minute is due at once.
  std::string date = FormatDateTime(yesterday).substr(0, 10);
  std::replace(date.begin(), date.end(), '/', '-');
  Json::object item = SubsystemRecord(dir_.path().string()).object_items();
  item["settings"] = "ENABLED EVERY:1 AT:00-00-00 DATE:" + date;
  item["settings_timezone"] = "UTC";
  item["settings_last_modified"] = FormatDateTime(yesterday);
  item["retry_minutes"] = "60";
  // Installed yesterday too, so the run of the current minute is not one from before the installation.
  settings_->GetFirstInstallHolder()->SetTimestamp(std::to_string(yesterday.Seconds()));
  pool->Start();
  automations->Start();
  automations->SetSchedules(Json::object{{"message_type", "DOWNLOAD_BATCH_SCHEDULES_OUTPUT"},
                                         {"eTag", "e1"},
                                         {"timestamp", 1},
                                         {"batch_schedules", Json::array{item}}});

  ASSERT_TRUE(dataSources->WaitForForceRuns(1));
  automations->Stop();
  pool->Stop();
  EXPECT_EQ(qxtest::ReadFile(dir_.path() / "two"), "two\n");
  EXPECT_EQ(MakeFileStorage(States() / "automations.json")->Read()["eTag"], Json("e1"));
  EXPECT_TRUE(MakeFileStorage(States() / "schedule_state.json")->Read()["sched-1"].is_object());
  for (const auto& enqueued : queue_->Messages()) {
    EXPECT_EQ(enqueued.message["batch_schedule_id"], Json("sched-1"));
  }
}

}  // namespace
}  // namespace qxagent
