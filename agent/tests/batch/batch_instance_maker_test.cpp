/*
 * Runs whole batch records through the assembled maker, with real bash steps, real state folders
 * below a temporary directory and a recording queue in place of the message queue. Perform carries
 * out the steps of a record, and the tests read the progress messages back from the queue and sort
 * them by action id. State is kept in a folder named after the record, so a later instance of the
 * same record continues where the earlier one ended. The stop predicate passed with the record is
 * how the tests interrupt a run.
 */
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

// Wraps the script in a single bash step, "s1". Id and suffix are fixed, so records made here
// share one run folder within a test even when their scripts differ.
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
  // Passes on the queue_ of this moment, so a test that replaces the queue has to make its maker
  // afterwards.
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
    // A single empty id would pass the check for repeats, so it is ruled out separately.
    EXPECT_FALSE(ids.count(""));
    return messages;
  }

  // Returns the lines of one action in the order they were sent; an empty action id selects the
  // messages about the run as a whole.
  static std::vector<std::string> Descriptions(const std::vector<Json>& messages,
                                               const std::string& action_id) {
    std::vector<std::string> descriptions;
    for (const Json& message : messages) {
      if (message["action_id"].string_value() == action_id) {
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
  // What the script prints becomes the description of its result line, newline included. A silent
  // script gets a fixed success text instead, which a later test relies on.
  EXPECT_EQ(Descriptions(messages, "s1"), (std::vector<std::string>{"Starting the action.", "hello\n"}));
  EXPECT_EQ(messages.back()["action_id"], Json(""));
  for (const Json& message : messages) {
    EXPECT_EQ(message["batch_instance_id"], messages.front()["batch_instance_id"]);
    EXPECT_EQ(message["batch_schedule_id"], Json("sched-1"));
  }
  EXPECT_TRUE(std::filesystem::exists(RunFolder(record) / "instance_state.json"));

  // A second instance of the same record works over the same folder: the completed run is not repeated.
  const std::size_t sent = messages.size();
  // The maker and the instance are both new here, so the knowledge that the run is done can come
  // only from the run folder.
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
                                                // Asks for the stop from the first question on, so
                                                // the run gets no chance to report the script's
                                                // output.
                                                return RunStop::kServerStop;
                                              })
                          ->Perform(Json());
  // Null marks a run that was stopped before its end, as opposed to one that completed.
  EXPECT_TRUE(result.is_null());
  EXPECT_GT(asked.load(), 0);
  // Whether the start message went out before the stop was noticed is left open; the output line
  // is what must not appear.
  for (const std::string& description : Descriptions(Messages(), "s1")) {
    EXPECT_NE(description, "never\n");
  }
}

TEST_F(BatchInstanceMakerTest, MaintainerReportsThroughTheQueueAndCleansTheRunFolder) {
  const Json record = Record("true");
  const BatchInstanceMaintainerMaker maintainers = MakeBatchInstanceMaintainerMaker(queue_, settings_);

  // The report alone creates the run folder, since it stores its state there before any run was
  // performed.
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
  // is_empty throws for a path that does not exist, so this also checks that the folder itself was
  // kept.
  EXPECT_TRUE(std::filesystem::is_empty(extracted));
}

TEST_F(BatchInstanceMakerTest, ReportsOfARunWhoseQueueIsGoneAreDropped) {
  qxtest::LogCapture log;
  const auto maker = Maker();
  // Must come after Maker(), which was given the queue. The maker does not keep it alive, so each
  // send finds it gone; the run still has to complete, with its reports going to the log.
  queue_.reset();
  EXPECT_EQ(maker->MakeBatchInstance(Record("echo hello"), [] { return RunStop::kNone; })->Perform(Json()),
            (Json::object{{"status", "completed"}}));
  EXPECT_TRUE(log->Contains("Failed to lock MessageQueue to send Success: "));
}

// Step s1 appends "R" to the journal and then stops the agent, as a script that restarts the agent's
// service does; s2, which depends on s1, writes "two". Each Perform is one start of the agent, whose stop
// predicate says "agent shutdown" once the step has stopped the agent: the script that exits at once is
// seen to have stopped it when its line is sent (after it exited, so that no poll of the script runner
// can see the stop first); the one that waits, when it wrote the file. A step that then exits on its own
// keeps its result: the old run performed it at every start and never reached s2. A step that waits
// until the stop ends it runs again, three times at most, and then ends failed.
TEST_F(BatchInstanceMakerTest, StepThatStopsTheAgentRunsOnceOrEndsFailedAfterThreeStops) {
  const std::filesystem::path journal = dir_.path() / "journal";
  const std::filesystem::path two = dir_.path() / "two";
  const std::filesystem::path stopped = dir_.path() / "agent-stopped";
  const auto quoted = [](const std::filesystem::path& path) { return "'" + path.string() + "'"; };
  // The journal gets one "R" for each time s1 is performed. The first script prints nothing and
  // ends by itself; the second creates the stop file and then waits. Its exec puts sleep in the
  // place of bash, so ending the script's process ends the sleep as well.
  const struct {
    const char* name;
    std::string script;
    std::string journal;
    bool two_written;
    int final_status;
  } cases[] = {
      {"exits on its own after the stop", "echo R >> " + quoted(journal), "R\n", true, 1},
      {"cut short by the stop",
       "echo R >> " + quoted(journal) + "; touch " + quoted(stopped) + "; exec sleep 30", "R\nR\nR\n", false,
       3},
  };
  int runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(journal);
    std::filesystem::remove(two);
    // A new queue for each case keeps the messages of the case before out of the checks below.
    queue_ = std::make_shared<qxtest::RecordingMessageQueue>();
    std::atomic<bool> line_sent{false};
    queue_->OnEnqueue([&line_sent](const Json& message, const std::string&) {
      // This is the text for a script that ended well without output, so it serves the first case.
      // The second script never gets that far and signals its stop through the file.
      if (message["action_id"] == Json("s1") &&
          message["description"] == Json("Script completed successfully.")) {
        line_sent = true;
      }
    });
    const auto step = [](const std::string& id, const std::string& script, const std::string& depends_on) {
      return Json::object{
          {"id", id},
          {"name", "Step " + id},
          {"template_id", "run_script"},
          {"depends_on", depends_on},
          {"params", Json::object{{"run_script_language", "bash"}, {"run_script_text", script}}}};
    };
    // The counter gives each case its own suffix, "2026-03-01_10-01-00" and then
    // "2026-03-01_10-02-00", and with it its own run folder. With a shared one, the second case
    // would find the completed run of the first.
    const Json record = Json::object{
        {"id", "sched-2"},
        {"name", "Restarts the agent"},
        {"actions", Json::array{step("s1", c.script, ""), step("s2", "touch " + quoted(two), "s1")}},
        {"instance_start_time", FormatDateTime(kMakerStart)},
        {"instance_id_suffix", "2026-03-01_10-0" + std::to_string(++runs) + "-00"}};
    Json result;
    // A null result means the stop ended this start, so the record is performed again over the
    // same state. The limit of five leaves room for three interrupted performs and keeps a run
    // that never completes from looping forever.
    for (int start = 0; start < 5 && result.is_null(); ++start) {
      // A fresh start has no stop pending. Were either sign left over, the predicate would report
      // a shutdown before the step had run.
      std::filesystem::remove(stopped);
      line_sent = false;
      result = Maker()
                   ->MakeBatchInstance(record,
                                       [&stopped, &line_sent] {
                                         return line_sent || std::filesystem::exists(stopped)
                                                    ? RunStop::kAgentShutdown
                                                    : RunStop::kNone;
                                       })
                   ->Perform(Json());
    }
    // The run counts as completed even when s1 ended failed; the failure shows in the status of
    // the last message, 3 instead of 1.
    EXPECT_EQ(result, (Json::object{{"status", "completed"}}));
    EXPECT_EQ(qxtest::ReadFile(journal), c.journal);
    EXPECT_EQ(std::filesystem::exists(two), c.two_written);
    const std::vector<Json> messages = Messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back()["status"].int_value(), c.final_status);
    const std::vector<std::string> lines = Descriptions(messages, "s1");
    if (c.two_written) {
      EXPECT_EQ(lines, (std::vector<std::string>{"Starting the action.", "Script completed successfully."}));
    } else {
      // The start line appears once although the script ran three times: a repeated perform after
      // a stop is not announced again.
      EXPECT_EQ(lines,
                (std::vector<std::string>{
                    "Starting the action.",
                    "The step was cut short by the agent's stop 3 times; it is not performed again."}));
    }
  }
}

}  // namespace
}  // namespace qxagent
