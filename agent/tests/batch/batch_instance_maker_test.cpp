#include "batch/batch_instance_maker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "batch/batch_instance_id.h"
#include "fakes/messages/recording_message_queue.h"
#include "foundation/time/date_time.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_settings.h"

namespace qxagent {
namespace {

const Timestamp kMakerStart = MakeTimestamp(2026, 3, 1, 10, 0, 0);

Json Record(const std::string& script) {
  const Json step =
      Json::object{{"id", "s1"},
                   {"name", "Say hello"},
                   {"template_id", "run_script"},
                   {"params", Json::object{{"run_script_language", "bash"}, {"run_script_text", script}}}};
  return Json::object{{"id", "sched-1"},
                      {"name", "Greeting"},
                      {"actions", Json::array{step}},
                      {"instance_start_time", FormatDateTime(kMakerStart)},
                      {"instance_id_suffix", "2026-03-01_10-00-00"}};
}

class BatchInstanceMakerTest : public qxtest::TempDirTest {
 protected:
  std::shared_ptr<IBatchInstanceMaker> Maker() {
    return MakeBatchInstanceMaker({}, {}, {}, queue_, settings_);
  }

  std::filesystem::path RunFolder(const Json& record) const {
    return settings_->GetAppFolders()->GetStatesPath() / "instance" / MakeInstanceFolderName(record);
  }

  // The messages enqueued so far; each must be under its own fresh "progress_id".
  std::vector<Json> Messages() const {
    std::vector<Json> messages;
    std::set<std::string> ids;
    for (const auto& enqueued : queue_->Messages()) {
      EXPECT_EQ(enqueued.id, enqueued.message["progress_id"].string_value());
      EXPECT_TRUE(ids.insert(enqueued.id).second) << "id repeated: " << enqueued.id;
      EXPECT_EQ(enqueued.message["message_type"], Json("BATCH_INSTANCE_PROGRESS"));
      EXPECT_EQ(enqueued.message["agent_id"], Json("agent-7"));
      messages.push_back(enqueued.message);
    }
    EXPECT_FALSE(ids.count(""));
    return messages;
  }

  static std::vector<std::string> Descriptions(const std::vector<Json>& messages,
                                               const std::string& actionId) {
    std::vector<std::string> descriptions;
    for (const Json& message : messages) {
      if (message["action_id"].string_value() == actionId) {
        descriptions.push_back(message["description"].string_value());
      }
    }
    return descriptions;
  }

  std::shared_ptr<qxtest::RecordingMessageQueue> queue_ = std::make_shared<qxtest::RecordingMessageQueue>();
  AgentSettingsManager::Ptr settings_ = qxtest::MakeTestSettings(dir_, "agent-7");
};

TEST_F(BatchInstanceMakerTest, RunsARecordThroughBashAndReportsToTheQueue) {
  const Json record = Record("echo hello");
  EXPECT_EQ(Maker()->MakeBatchInstance(record, [] { return RunStop::kNone; })->Perform(Json()),
            (Json::object{{"status", "completed"}}));
  std::vector<Json> messages = Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(Descriptions(messages, "s1"), (std::vector<std::string>{"Starting the action.", "hello\n"}));
  EXPECT_EQ(messages.back()["action_id"], Json(""));
  for (const Json& message : messages) {
    EXPECT_EQ(message["batch_instance_id"], messages.front()["batch_instance_id"]);
    EXPECT_EQ(message["batch_schedule_id"], Json("sched-1"));
  }
  EXPECT_TRUE(std::filesystem::exists(RunFolder(record) / "instance_state.json"));

  // A second instance of the same record works over the same folder: the completed run is not repeated.
  const std::size_t sent = messages.size();
  EXPECT_EQ(Maker()->MakeBatchInstance(record, [] { return RunStop::kNone; })->Perform(Json()),
            (Json::object{{"status", "completed"}}));
  EXPECT_EQ(Messages().size(), sent);
}

TEST_F(BatchInstanceMakerTest, StopPredicateReachesTheRun) {
  std::atomic<int> asked{0};
  const Json result = Maker()
                          ->MakeBatchInstance(Record("echo never"),
                                              [&asked] {
                                                ++asked;
                                                return RunStop::kServerStop;
                                              })
                          ->Perform(Json());
  EXPECT_TRUE(result.is_null());
  EXPECT_GT(asked.load(), 0);
  for (const std::string& description : Descriptions(Messages(), "s1")) {
    EXPECT_NE(description, "never\n");
  }
}

TEST_F(BatchInstanceMakerTest, MaintainerReportsThroughTheQueueAndCleansTheRunFolder) {
  const Json record = Record("true");
  const BatchInstanceMaintainerMaker maintainers = MakeBatchInstanceMaintainerMaker(queue_, settings_);

  maintainers(record)->ReportPending("Waiting for another automation");
  std::vector<Json> messages = Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["description"], Json("Waiting for another automation"));
  EXPECT_EQ(messages[0]["status"], Json(1));
  EXPECT_EQ(messages[0]["percent_completed"], Json(0));
  ASSERT_TRUE(std::filesystem::exists(RunFolder(record)));

  const std::filesystem::path extracted = settings_->GetAppFolders()->GetTempPath("extracted");
  std::filesystem::create_directories(extracted / "pkg");
  maintainers(record)->Cleanup();
  EXPECT_FALSE(std::filesystem::exists(RunFolder(record)));
  EXPECT_TRUE(std::filesystem::is_empty(extracted));
}

TEST_F(BatchInstanceMakerTest, ReportsOfARunWhoseQueueIsGoneAreDropped) {
  qxtest::LogCapture log;
  const auto maker = Maker();
  queue_.reset();
  EXPECT_EQ(maker->MakeBatchInstance(Record("echo hello"), [] { return RunStop::kNone; })->Perform(Json()),
            (Json::object{{"status", "completed"}}));
  EXPECT_TRUE(log->Contains("Failed to lock MessageQueue to send Success: "));
}

}  // namespace
}  // namespace qxagent
