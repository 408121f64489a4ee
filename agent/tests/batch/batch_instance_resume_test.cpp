// A run whose step the agent's stop cut short, resumed by a new pool after the "restart": the real pool,
// the real instance and real bash scripts. The step runs again from its start and sends its lines again;
// the run's final status must be that of the run that finished, as if it had never been cut short.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "batch/batch_subsystem.h"
#include "fakes/messages/recording_message_queue.h"
#include "foundation/time/date_time.h"
#include "support/temp_dir.h"
#include "support/test_settings.h"

namespace qxagent {
namespace {

using Enqueued = qxtest::RecordingMessageQueue::Enqueued;

constexpr char kConditionWarning[] =
    "Automation condition return code: 1. Proceeding to run the automation script.";

Json ScriptStep(const std::string& id, Json::object params, const std::string& depends_on = "") {
  params["run_script_language"] = "bash";
  return Json::object{{"id", id},
                      {"name", "Step " + id},
                      {"template_id", "run_script"},
                      {"depends_on", depends_on},
                      {"params", Json(std::move(params))}};
}

// Step s1: `condition`, then a main script that waits to be stopped until the file "go" exists; step s2
// depends on s1 and writes the file "two". Each run gets its own `suffix`, so its own batch instance id.
Json ResumeRecord(const std::filesystem::path& folder, const std::string& condition,
                  const std::string& suffix) {
  const std::string go = "'" + (folder / "go").string() + "'";
  const std::string two = "'" + (folder / "two").string() + "'";
  return Json::object{
      {"id", "sched-4"},
      {"name", "Cut short"},
      {"actions",
       Json::array{ScriptStep("s1", {{"condition_script_text", condition},
                                     {"run_script_text",
                                      "if [ -e " + go + " ]; then echo done; else exec sleep 60; fi"}}),
                   ScriptStep("s2", {{"run_script_text", "echo two > " + two}}, "s1")}},
      {"instance_start_time", FormatDateTime(NowSeconds())},
      {"instance_id_suffix", suffix},
      {"instance_completion_deadline", ""}};
}

const Enqueued* FindFinal(const std::vector<Enqueued>& messages) {
  for (const Enqueued& enqueued : messages) {
    if (enqueued.message["action_id"] == Json("") && enqueued.message["percent_completed"] == Json(100)) {
      return &enqueued;
    }
  }
  return nullptr;
}

int CountDescribed(const std::vector<Enqueued>& messages, const std::string& prefix) {
  int count = 0;
  for (const Enqueued& enqueued : messages) {
    count += enqueued.message["description"].string_value().starts_with(prefix) ? 1 : 0;
  }
  return count;
}

class BatchInstanceResumeTest : public qxtest::TempDirTest {
 protected:
  std::shared_ptr<IBatchInstancePool> MakePool() {
    return MakeBatchInstancePoolSubsystem({}, {}, {}, queue_, settings_);
  }

  std::shared_ptr<qxtest::RecordingMessageQueue> queue_ = std::make_shared<qxtest::RecordingMessageQueue>();
  AgentSettingsManager::Ptr settings_ = qxtest::MakeTestSettings(dir_, "agent-4");
};

TEST_F(BatchInstanceResumeTest, StepCutShortByAnAgentStopEndsTheRunAsAnUninterruptedRun) {
  const struct {
    const char* name;
    std::string condition;
    int error_lines_before_stop;
  } cases[] = {
      {"condition script exits 1", "exit 1", 0},
      // Before the stop the condition script also wrote to its error stream: an "Error" line, and a failed
      // mark that skipped step s2 although the step that finished did not fail.
      {"error line before the stop", "[ -e '" + (dir_.path() / "go").string() + "' ] || echo bad >&2; exit 1",
       1},
  };
  int runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_.path() / "two");

    // Control: the main script finishes at once.
    queue_ = std::make_shared<qxtest::RecordingMessageQueue>();
    std::ofstream(dir_.path() / "go").close();
    {
      auto pool = MakePool();
      pool->Start();
      pool->AddBatchInstance(
          ResumeRecord(dir_.path(), c.condition, "2026-03-01_10-0" + std::to_string(++runs) + "-00"));
      ASSERT_TRUE(queue_->WaitFor([](const auto& messages) { return FindFinal(messages) != nullptr; }));
      pool->Stop();
    }
    const Json control = FindFinal(queue_->Messages())->message;
    EXPECT_EQ(control["status"].int_value(), 2);
    EXPECT_EQ(control["description"].string_value(), "The action completed with 1 warnings(s).");
    ASSERT_TRUE(std::filesystem::exists(dir_.path() / "two"));
    std::filesystem::remove(dir_.path() / "two");
    std::filesystem::remove(dir_.path() / "go");

    // The agent stops while the main script waits, after the condition's lines were sent.
    queue_ = std::make_shared<qxtest::RecordingMessageQueue>();
    {
      auto pool = MakePool();
      pool->Start();
      pool->AddBatchInstance(
          ResumeRecord(dir_.path(), c.condition, "2026-03-01_10-0" + std::to_string(++runs) + "-00"));
      ASSERT_TRUE(queue_->WaitFor(
          [](const auto& messages) { return CountDescribed(messages, kConditionWarning) == 1; }));
      pool->Stop();
    }
    ASSERT_EQ(FindFinal(queue_->Messages()), nullptr);
    std::ofstream(dir_.path() / "go").close();
    {
      auto pool = MakePool();
      pool->Start();
      ASSERT_TRUE(queue_->WaitFor([](const auto& messages) { return FindFinal(messages) != nullptr; }));
      pool->Stop();
    }
    const std::vector<Enqueued> messages = queue_->Messages();
    const Json& final = FindFinal(messages)->message;
    EXPECT_EQ(final["status"].int_value(), control["status"].int_value());
    EXPECT_EQ(final["description"].string_value(), control["description"].string_value());
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / "two"));
    // The lines of the cut-short step stay sent.
    EXPECT_EQ(CountDescribed(messages, kConditionWarning), 2);
    EXPECT_EQ(CountDescribed(messages, "bad"), c.error_lines_before_stop);
    std::filesystem::remove(dir_.path() / "go");
  }
}

}  // namespace
}  // namespace qxagent
