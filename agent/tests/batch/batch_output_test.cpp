/*
 * Feeds reports to the batch output and inspects what reaches a recording message queue. The
 * output parses the report text, lays its keys over the accompanying data, fills in a status from
 * the level if none is there, and enqueues the result under its "progress_id". It doesn't keep the
 * queue alive, so the tests also cover a queue that has gone away and one that throws.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "batch/batch_instance_maker.h"
#include "fakes/messages/recording_message_queue.h"
#include "foundation/errors/errors.h"
#include "support/log_capture.h"
#include "support/qx_error.h"

namespace qxagent {
namespace {

// The report's keys go over data's, so status 3 replaces 9 while "extra" stays. The level only
// fills a gap: a report with status 1 sent as "Error" keeps 1. Text that isn't a JSON object adds
// nothing, and the message is still enqueued.
TEST(BatchOutputTest, EnqueuesTheReportUnderItsProgressId) {
  const struct {
    const char* name;
    const char* level;
    std::string text;
    Json data;
    Json message;
    const char* id;
  } cases[] = {
      {"the report's status is kept", "Error",
       R"({"message_type": "BATCH_INSTANCE_PROGRESS", "status": 1, "progress_id": "p-1"})", Json(),
       Json::object{{"message_type", "BATCH_INSTANCE_PROGRESS"}, {"status", 1}, {"progress_id", "p-1"}},
       "p-1"},
      {"a missing status comes from the level", "Warning", R"({"progress_id": "p-2"})", Json(),
       Json::object{{"status", 2}, {"progress_id", "p-2"}}, "p-2"},
      {"the report's keys win over data's", "Success", R"({"status": 3, "progress_id": "p-3"})",
       Json::object{{"status", 9}, {"extra", 1}, {"progress_id", "d-3"}},
       Json::object{{"status", 3}, {"extra", 1}, {"progress_id", "p-3"}}, "p-3"},
      {"a status of another type still counts as present", "Error", R"({"status": "x"})", Json(),
       Json::object{{"status", "x"}}, ""},
      {"level names are exact", "success", "{}", Json(), Json::object{{"status", -1}}, ""},
      {"empty level", "", "{}", Json(), Json::object{{"status", -1}}, ""},
      {"stopped", "Stopped", "{}", Json(), Json::object{{"status", 4}}, ""},
      {"a text that is not JSON keeps data and the level", "Warning", "not json {", Json::object{{"a", 1}},
       Json::object{{"a", 1}, {"status", 2}}, ""},
      {"JSON that is not an object", "Error", "[1, 2]", Json("not an object either"),
       Json::object{{"status", 3}}, ""},
      {"the id may come from data", "Success", "{}", Json::object{{"progress_id", "d-4"}},
       Json::object{{"progress_id", "d-4"}, {"status", 1}}, "d-4"},
      {"an id that is not a text is empty", "Success", R"({"progress_id": 5})", Json(),
       Json::object{{"progress_id", 5}, {"status", 1}}, ""},
      {"empty text", "Pending", "", Json(), Json::object{{"status", 0}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto queue = std::make_shared<qxtest::RecordingMessageQueue>();
    MakeBatchOutput(queue)->Output(c.level, c.text, c.data);
    const auto messages = queue->Messages();
    // Must stop the test here, as the next lines read messages[0].
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].message, c.message);
    EXPECT_EQ(messages[0].id, c.id);
  }
}

TEST(BatchOutputTest, ReportToAQueueThatIsGoneIsLoggedAndDropped) {
  qxtest::LogCapture log;
  auto queue = std::make_shared<qxtest::RecordingMessageQueue>();
  const auto output = MakeBatchOutput(queue);
  // This was the last owner of the queue, so the output's attempt to lock it now fails.
  queue.reset();
  const std::string text = R"({"progress_id": "p-1", "status": 3})";
  output->Output("Error", text, Json());
  output->Output("Error", text, Json());
  // Both reports are logged with their full text; the second is not swallowed as a repeat.
  EXPECT_EQ(log->Count("Failed to lock MessageQueue to send Error: " + text), 2);
}

TEST(BatchOutputTest, EnqueueErrorReachesTheCaller) {
  // A queue whose storage is failing.
  auto queue = std::make_shared<qxtest::RecordingMessageQueue>();
  // The hook throws from inside the enqueue call, and the error must pass through the output
  // unchanged, with its code intact.
  queue->OnEnqueue(
      [](const Json&, const std::string&) { throw qxerrors::quorvex_error(qxerrors::kOperationTerminated); });
  EXPECT_QX_ERROR(MakeBatchOutput(queue)->Output("Success", R"({"progress_id": "p"})", Json()),
                  qxerrors::kOperationTerminated);
}

}  // namespace
}  // namespace qxagent
