// BATCH_SCHEDULES_handler, RULES_handler and ADVANCED_SETTINGS_handler through the message processor,
// registered in the core's order with the real handshake handler and a real AdvancedSettings: the chain
// of requests on every connection, the answers handed to their owners, and what is held or dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/json/json.h"
#include "messages/handlers/handler_fixture.h"
#include "messages/message_processor.h"

namespace {

using qxagent::Json;

class DataSetHandlersTest : public qxtest::HandlersTest {
 protected:
  void SetUp() override { RegisterHandlers(); }

  static std::string Request(const std::string& type, const std::string& e_tag) {
    return Line({{"message_type", type}, {"agent_id", "agent-1"}, {"eTag", e_tag}});
  }

  // The lines written since `mark` lines had been written.
  std::vector<std::string> WrittenSince(std::size_t mark) const {
    const std::vector<std::string> all = tracing_->Written();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
  }
  bool HasEvent(const std::string& told) const {
    const std::vector<std::string> events = events_->Events();
    return std::find(events.begin(), events.end(), told) != events.end();
  }
};

TEST_F(DataSetHandlersTest, EveryConnectionRequestsSettingsThenSchedulesThenRules) {
  rules_->SetStored(Json(Json::object{{"eTag", "r-1"}, {"alert_rules", Json::object{}}}));
  // First connection: nothing is held yet, so every e_tag but the stored rules' is empty, and present.
  ASSERT_TRUE(HandshakeOk());
  EXPECT_EQ(tracing_->Written(), std::vector<std::string>{Request("DOWNLOAD_ADVANCED_SETTINGS", "")});
  std::size_t mark = tracing_->Written().size();
  ASSERT_TRUE(AdvancedSettingsAnswer("as-1"));
  EXPECT_EQ(WrittenSince(mark), (std::vector<std::string>{Request("DOWNLOAD_BATCH_SCHEDULES", ""),
                                                          Request("DOWNLOAD_RULES", "r-1")}));
  EXPECT_EQ(settings_->GetAdvancedSettings()->GetETag(), "as-1");

  // The same settings again (the e_tag is held already): the event is reset again, and asked again.
  mark = tracing_->Written().size();
  ASSERT_TRUE(AdvancedSettingsAnswer("as-1"));
  EXPECT_EQ(WrittenSince(mark), (std::vector<std::string>{Request("DOWNLOAD_BATCH_SCHEDULES", ""),
                                                          Request("DOWNLOAD_RULES", "r-1")}));

  // A change notice: the request, then the reset that asks for schedules and rules.
  automations_->SetStored(Json(Json::object{{"eTag", "a-7"}}));
  mark = tracing_->Written().size();
  ASSERT_TRUE(Receive({{"message_type", "ADVANCED_SETTINGS_CHANGED"}}));
  EXPECT_EQ(WrittenSince(mark), (std::vector<std::string>{Request("DOWNLOAD_ADVANCED_SETTINGS", "as-1"),
                                                          Request("DOWNLOAD_BATCH_SCHEDULES", "a-7"),
                                                          Request("DOWNLOAD_RULES", "r-1")}));

  // Second connection: the chain runs again, with the eTags now held.
  processor_->OnDisconnected();
  mark = tracing_->Written().size();
  ASSERT_TRUE(HandshakeOk());
  EXPECT_EQ(WrittenSince(mark), std::vector<std::string>{Request("DOWNLOAD_ADVANCED_SETTINGS", "as-1")});
  mark = tracing_->Written().size();
  ASSERT_TRUE(AdvancedSettingsAnswer("as-2", 2));
  EXPECT_EQ(WrittenSince(mark), (std::vector<std::string>{Request("DOWNLOAD_BATCH_SCHEDULES", "a-7"),
                                                          Request("DOWNLOAD_RULES", "r-1")}));
  EXPECT_EQ(settings_->GetAdvancedSettings()->GetETag(), "as-2");
}

TEST_F(DataSetHandlersTest, MessagesHeldBeforeTheSettingsWaitForALaterReset) {
  EXPECT_TRUE(Receive({{"message_type", "RULES_CHANGED"}}));
  EXPECT_TRUE(Receive({{"message_type", "STOP_BATCH_INSTANCE"}, {"batch_instance_id", "s1_x"}}));
  OpenAllGates();
  // The settings' reset sent one request each and replayed nothing.
  const std::vector<std::string> after_settings = trace_.Entries();
  EXPECT_EQ(after_settings,
            (std::vector<std::string>{"send:DOWNLOAD_ADVANCED_SETTINGS", "send:DOWNLOAD_BATCH_SCHEDULES",
                                      "send:DOWNLOAD_RULES"}));

  // The next reset that leaves no event set replays them: RULES_CHANGED asks again.
  const std::size_t mark = Mark();
  processor_->ResetEvent(qxagent::kWaitForAgentUpgrade);
  EXPECT_EQ(TraceSince(mark),
            (std::vector<std::string>{"automations.StopBatchInstance:s1_x", "send:DOWNLOAD_RULES"}));
  EXPECT_EQ(log_->Count("Message RULES_CHANGED received"), 1);
}

TEST_F(DataSetHandlersTest, AnswersGoWholeToTheirOwners) {
  rules_->SetStored(Json(Json::object{{"eTag", "r-1"}}));
  OpenAllGates();
  const Json rules(Json::object{{"message_type", "DOWNLOAD_RULES_OUTPUT"},
                                {"eTag", "r-1"},
                                {"timestamp", 5},
                                {"alert_rules", Json::object{{"k", Json::object{{"query_id", "q"}}}}}});
  const Json schedules(Json::object{{"message_type", "DOWNLOAD_BATCH_SCHEDULES_OUTPUT"},
                                    {"eTag", "a-1"},
                                    {"timestamp", 5},
                                    {"batch_schedules", Json::array{Json::object{{"id", "s1"}}}}});
  const Json stop(Json::object{{"message_type", "STOP_BATCH_INSTANCE"}, {"batch_instance_id", "s1_x"}});

  std::size_t mark = Mark();
  // Rules with the e_tag already held still start the rule manager.
  EXPECT_TRUE(Dispatch(rules));
  EXPECT_TRUE(Dispatch(schedules));
  EXPECT_TRUE(Dispatch(stop));
  EXPECT_EQ(TraceSince(mark),
            (std::vector<std::string>{"rules.OnRules:r-1", "rules.Start", "automations.SetSchedules:a-1",
                                      "automations.Start", "automations.StopBatchInstance:s1_x"}));
  EXPECT_EQ(rules_->Received(), std::vector<Json>{rules});
  EXPECT_EQ(automations_->Received(), (std::vector<Json>{schedules, stop}));

  // A stop that cannot be stored is logged, and the reader goes on.
  automations_->FailStopsWith("disk full");
  EXPECT_TRUE(Dispatch(stop));
  EXPECT_EQ(log_->Count("The stop could not be stored: disk full"), 1);
  automations_->FailStopsWith("");

  // With the owners gone the answers do nothing, and requests go out with an empty e_tag.
  rules_.reset();
  automations_.reset();
  mark = Mark();
  EXPECT_TRUE(Dispatch(rules));
  EXPECT_TRUE(Dispatch(schedules));
  EXPECT_TRUE(Dispatch(stop));
  EXPECT_TRUE(TraceSince(mark).empty()) << trace_.Text();
  const std::size_t written = tracing_->Written().size();
  EXPECT_TRUE(Receive({{"message_type", "RULES_CHANGED"}}));
  EXPECT_TRUE(Receive({{"message_type", "BATCH_SCHEDULES_CHANGED"}}));
  EXPECT_EQ(WrittenSince(written), (std::vector<std::string>{Request("DOWNLOAD_RULES", ""),
                                                             Request("DOWNLOAD_BATCH_SCHEDULES", "")}));
}

TEST_F(DataSetHandlersTest, AnUnwrittenSettingsRequestDropsTheConnectionAndKeepsWaiting) {
  ASSERT_TRUE(HandshakeOk());
  EXPECT_TRUE(Receive({{"message_type", "COMMAND"}, {"n", 1}}));
  tracing_->RefuseWrites(true);
  EXPECT_FALSE(Receive({{"message_type", "ADVANCED_SETTINGS_CHANGED"}}));
  EXPECT_EQ(LoggedExactly("Send message failed"), 1);
  EXPECT_FALSE(HasEvent("reset:WaitForAdvancedSettings"));
  EXPECT_TRUE(data_sources_->Queries().empty());

  tracing_->RefuseWrites(false);
  EXPECT_TRUE(Receive({{"message_type", "ADVANCED_SETTINGS_CHANGED"}}));
  EXPECT_TRUE(HasEvent("reset:WaitForAdvancedSettings"));
  EXPECT_EQ(data_sources_->Queries().size(), 1u);
}

TEST_F(DataSetHandlersTest, OnlyTheHandshakeHoldsTheSettingsHandlerBack) {
  EXPECT_TRUE(Receive({{"message_type", "ADVANCED_SETTINGS_CHANGED"}}));
  EXPECT_TRUE(AdvancedSettingsAnswer("as-early"));
  EXPECT_EQ(LoggedExactly("Waiting for handshake event before start processing messages"), 2);
  EXPECT_TRUE(tracing_->Written().empty());
  EXPECT_EQ(settings_->GetAdvancedSettings()->GetETag(), "");

  // Dropped, not held: after "ok" the request still names no settings, and nothing else is handled.
  updater_->SetUpdateRequired(true);
  ASSERT_TRUE(HandshakeOk());
  EXPECT_EQ(tracing_->Written()[0], Request("DOWNLOAD_ADVANCED_SETTINGS", ""));
  EXPECT_EQ(settings_->GetAdvancedSettings()->GetETag(), "");

  // An upgrade awaited holds the schedules handler back, not the settings handler.
  std::size_t mark = Mark();
  EXPECT_TRUE(Receive({{"message_type", "BATCH_SCHEDULES_CHANGED"}}));
  EXPECT_TRUE(TraceSince(mark).empty()) << trace_.Text();
  EXPECT_TRUE(Receive({{"message_type", "ADVANCED_SETTINGS_CHANGED"}}));
  EXPECT_EQ(TraceSince(mark),
            (std::vector<std::string>{"send:DOWNLOAD_ADVANCED_SETTINGS", "send:DOWNLOAD_BATCH_SCHEDULES",
                                      "send:DOWNLOAD_RULES"}));
  mark = Mark();
  processor_->ResetEvent(qxagent::kWaitForAgentUpgrade);
  EXPECT_EQ(TraceSince(mark), std::vector<std::string>{"send:DOWNLOAD_BATCH_SCHEDULES"});
}

}  // namespace
