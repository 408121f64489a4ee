// ACK_handler and COMMAND_handler through the message processor, registered in the core's order: what
// leaves the queue for each acknowledgement, and how both hold their messages until every event is clear.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/json/json.h"
#include "messages/handlers/ack_handler.h"
#include "messages/handlers/handler_fixture.h"
#include "messages/handlers/handler_roster.h"
#include "messages/message_processor.h"
#include "messages/message_queue.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_settings.h"

namespace {

using qxagent::Json;

class AckCommandHandlersTest : public qxtest::HandlersTest {
 protected:
  void SetUp() override { RegisterHandlers(); }

  bool Command(int n) { return Receive({{"message_type", "COMMAND"}, {"n", n}}); }
  bool Ack(const std::string& progress_id) {
    return Receive(
        {{"message_type", "BATCH_INSTANCE_PROGRESS_ACK"}, {"status", "ok"}, {"progress_id", progress_id}});
  }
};

TEST_F(AckCommandHandlersTest, StatusAndProgressIdDecideWhatLeavesTheQueue) {
  OpenAllGates();
  struct Case {
    std::string name;
    Json::object message;
    std::vector<std::string> trace;
    std::vector<std::string> logged;
    bool queue_gone = false;
  };
  const std::string type = "BATCH_INSTANCE_PROGRESS_ACK";
  // The queue is gone in the last case only.
  const std::vector<Case> cases = {
      {"ok", {{"message_type", type}, {"status", "ok"}, {"progress_id", "p-1"}}, {"dequeue:p-1"}, {}},
      {"ignored",
       {{"message_type", type}, {"status", "ignored"}, {"progress_id", "p-2"}},
       {"dequeue:p-2"},
       {}},
      {"status in capitals",
       {{"message_type", type}, {"status", "OK"}, {"progress_id", "p-3"}},
       {},
       {"ACK error: OK"}},
      {"empty status", {{"message_type", type}, {"status", ""}, {"progress_id", "p-4"}}, {}, {"ACK error: "}},
      {"no status", {{"message_type", type}, {"progress_id", "p-5"}}, {}, {"ACK error: "}},
      {"numeric status",
       {{"message_type", type}, {"status", 1}, {"progress_id", "p-6"}},
       {},
       {"ACK error: "}},
      {"no progress_id", {{"message_type", type}, {"status", "ok"}}, {"dequeue:"}, {"ACK has an empty ID"}},
      {"queue gone",
       {{"message_type", type}, {"status", "ok"}, {"progress_id", "p-7"}},
       {},
       {"Message queue is not available"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.queue_gone) {
      queue_.reset();
    }
    log_->Clear();
    const std::size_t mark = Mark();
    EXPECT_TRUE(Receive(c.message));
    EXPECT_EQ(TraceSince(mark), c.trace);
    for (const std::string& line :
         {std::string("ACK error: "), std::string("ACK error: OK"), std::string("ACK has an empty ID"),
          std::string("Message queue is not available")}) {
      const bool expected = std::find(c.logged.begin(), c.logged.end(), line) != c.logged.end();
      EXPECT_EQ(LoggedExactly(line), expected ? 1 : 0) << line;
    }
  }
}

TEST_F(AckCommandHandlersTest, HeldMessagesRunDuringTheSettingsResetBeforeTheNextLine) {
  EXPECT_TRUE(Command(1));
  EXPECT_TRUE(Ack("p-1"));
  ASSERT_TRUE(HandshakeOk());
  // The handshake alone does not release them: the advanced settings are still awaited.
  EXPECT_TRUE(Command(2));
  EXPECT_EQ(trace_.Entries(), std::vector<std::string>{"send:DOWNLOAD_ADVANCED_SETTINGS"});
  EXPECT_EQ(log_->Count("Waiting for some event before start processing messages"), 3);

  // Inside the handling of the settings answer: the held messages, in the order of registration and of
  // arrival, then the requests of the schedules and rules handlers.
  const std::size_t mark = Mark();
  ASSERT_TRUE(AdvancedSettingsAnswer("as-1"));
  EXPECT_EQ(TraceSince(mark),
            (std::vector<std::string>{"dequeue:p-1", "query:1", "query:2", "send:DOWNLOAD_BATCH_SCHEDULES",
                                      "send:DOWNLOAD_RULES"}));
  EXPECT_EQ(log_->Count("Process deffered messages"), 3);

  // From now on each is handled at once, whole.
  EXPECT_TRUE(Command(3));
  EXPECT_EQ(trace_.Entries().back(), "query:3");
  const std::vector<Json> queries = data_sources_->Queries();
  ASSERT_EQ(queries.size(), 3u);
  EXPECT_EQ(queries[2], Json(Json::object{{"message_type", "COMMAND"}, {"n", 3}}));
}

TEST_F(AckCommandHandlersTest, HoldsAHundredAndAnswersTheHundredAndFirstBusy) {
  for (int n = 1; n <= 101; ++n) {
    EXPECT_TRUE(Command(n));
  }
  EXPECT_EQ(LoggedExactly("Temporary queue already at max size, skip message"), 1);
  // Answered at once, never dropped in silence.
  EXPECT_EQ(trace_.Entries(), std::vector<std::string>{"busy:101"});
  OpenAllGates();
  std::vector<std::string> expected;
  for (int n = 1; n <= 100; ++n) {
    expected.push_back("query:" + std::to_string(n));
  }
  std::vector<std::string> queries;
  for (const std::string& entry : trace_.Entries()) {
    if (entry.starts_with("query:")) {
      queries.push_back(entry);
    }
  }
  EXPECT_EQ(queries, expected);
}

TEST_F(AckCommandHandlersTest, AResetThatLeavesAnEventSetReplaysNothing) {
  // The server's version calls for an upgrade: every "ok" sets "WaitForAgentUpgrade".
  updater_->SetUpdateRequired(true);
  ASSERT_TRUE(HandshakeOk());
  EXPECT_TRUE(Command(1));
  EXPECT_TRUE(Ack("p-1"));
  ASSERT_TRUE(AdvancedSettingsAnswer("as-1"));
  processor_->OnDisconnected();
  ASSERT_TRUE(HandshakeOk());
  EXPECT_EQ(events_->Events().back(), "set:WaitForAgentUpgrade");
  for (const std::string& entry : trace_.Entries()) {
    EXPECT_FALSE(entry == "query:1" || entry == "dequeue:p-1") << entry;
  }

  // The update is handled: the last reset releases everything held.
  const std::size_t mark = Mark();
  processor_->ResetEvent(qxagent::kWaitForAgentUpgrade);
  EXPECT_EQ(TraceSince(mark), (std::vector<std::string>{"dequeue:p-1", "query:1"}));
}

TEST_F(AckCommandHandlersTest, AnAckWhoseRemovalFailsIsLoggedAndIgnored) {
  queue_->FailDequeueOf({"p-bad"});
  EXPECT_TRUE(Ack("p-1"));
  EXPECT_TRUE(Ack("p-bad"));
  EXPECT_TRUE(Ack("p-3"));
  EXPECT_TRUE(Command(1));
  OpenAllGates();
  const std::vector<std::string> trace = trace_.Entries();
  const std::vector<std::string> released = {"dequeue:p-1", "dequeue:p-3", "query:1"};
  EXPECT_TRUE(std::search(trace.begin(), trace.end(), released.begin(), released.end()) != trace.end())
      << trace_.Text();
  const auto logged = [this] {
    int count = 0;
    for (const qxtest::LogRecord& record : log_->Records()) {
      count += record.level == qxlogger::TL::Error &&
               record.text == "ACK of a progress_id of 5 bytes ignored: cannot delete msg_p-bad.json";
    }
    return count;
  };
  EXPECT_EQ(logged(), 1);

  // Handled at once as well: the failed removal ends this ACK, never the connection.
  EXPECT_NO_THROW(EXPECT_TRUE(Ack("p-bad")));
  EXPECT_EQ(logged(), 2);
  EXPECT_TRUE(Ack("p-4"));
  EXPECT_EQ(trace_.Entries().back(), "dequeue:p-4");
}

// An ACK whose "progress_id" is too long for a file name once made the removal raise out of message
// handling and dropped the connection. Against the real queue and its folder: logged, ignored, and the
// next ACK (the control) still removes its stored message.
TEST(AckHandlerTest, OverLongProgressIdIsIgnoredAndTheNextAckStillRemoves) {
  qxtest::TempDir dir;
  const auto settings = qxtest::MakeTestSettings(dir);
  const auto queue = qxagent::MakeMessageQueue(settings, [](Json) { return false; });
  queue->Enqueue(Json(Json::object{{"n", 1}}), "p-1");
  const std::filesystem::path stored = settings->GetAppFolders()->GetMessagesPath() / "msg_p-1.json";
  ASSERT_TRUE(std::filesystem::exists(stored));
  const auto gated =
      qxagent::MakeGatedHandler("ACK_handler", [&] { return std::make_unique<qxagent::ACK_handler>(queue); });
  qxagent::IMessageHandler& handler = *gated;
  handler.OnResetEvent(qxagent::kWaitHandshake);
  handler.OnResetEvent(qxagent::kWaitForAdvancedSettings);
  const qxtest::LogCapture log;
  for (const std::size_t size : {247u, 4096u}) {
    SCOPED_TRACE(size);
    const Json ack(Json::object{{"message_type", "BATCH_INSTANCE_PROGRESS_ACK"},
                                {"status", "ok"},
                                {"progress_id", std::string(size, 'p')}});
    EXPECT_NO_THROW(EXPECT_TRUE(handler.Process(ack)));
  }
  EXPECT_EQ(log->Count("names no stored message; nothing removed"), 2);
  EXPECT_TRUE(handler.Process(Json(Json::object{
      {"message_type", "BATCH_INSTANCE_PROGRESS_ACK"}, {"status", "ok"}, {"progress_id", "p-1"}})));
  EXPECT_FALSE(std::filesystem::exists(stored));
}

}  // namespace
