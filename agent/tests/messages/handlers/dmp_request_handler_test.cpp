// DMP_REQUEST_handler through the message processor, registered in the core's order, with the real zip
// program: dropped before the handshake is accepted, answered at once afterwards, and the connection
// ended when the answer cannot be written or a deletion cannot be done.
#include "messages/handlers/dmp_request_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/json/json.h"
#include "messages/handlers/handler_fixture.h"
#include "messages/message_processor.h"

namespace {

namespace fs = std::filesystem;
using qxagent::Json;

class DmpRequestHandlerTest : public qxtest::HandlersTest {
 protected:
  void SetUp() override {
    dir_.Write("logs/quorvex_agent.log", "a line\n");
    RegisterHandlers();
  }

  static Json::object Request(const std::string& file) {
    return {{"message_type", "DOWNLOAD_DMP_REQUEST"}, {"file", file}, {"start_offset", 0}, {"length", 0}};
  }
  fs::path Dumps() const { return settings_->GetAppFolders()->GetDumpsPath(); }

  // The DOWNLOAD_DMP_RESPONSE lines written so far, parsed.
  std::vector<Json> Answers() const {
    std::vector<Json> answers;
    for (const std::string& line : tracing_->Written()) {
      const Json message = Json::parse(line);
      if (message["message_type"].string_value() == "DOWNLOAD_DMP_RESPONSE") {
        answers.push_back(message);
      }
    }
    return answers;
  }
};

TEST_F(DmpRequestHandlerTest, DroppedBeforeTheHandshakeAnswerAndNeverHandledLater) {
  EXPECT_TRUE(Receive(Request("early.zip")));
  EXPECT_TRUE(Receive({{"message_type", "DELETE_DMP"}, {"file", ""}}));
  EXPECT_EQ(LoggedExactly("Waiting for handshake event before start processing messages"), 2);
  OpenAllGates();
  processor_->ResetEvent(qxagent::kWaitForAgentUpgrade);
  EXPECT_TRUE(Answers().empty());
  EXPECT_FALSE(fs::exists(Dumps() / "early.zip"));
}

TEST_F(DmpRequestHandlerTest, AnsweredAtOnceOnceTheHandshakeIsAccepted) {
  // The advanced settings are still awaited: that does not hold dumps back.
  ASSERT_TRUE(HandshakeOk());
  EXPECT_TRUE(Receive(Request("d.zip")));
  std::vector<Json> answers = Answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["result"], Json("ok"));
  EXPECT_EQ(answers[0]["agent_id"], Json("agent-1"));
  EXPECT_EQ(answers[0]["total_size"], Json(static_cast<long long>(fs::file_size(Dumps() / "d.zip"))));
  EXPECT_EQ(LoggedExactly("Process message type: DOWNLOAD_DMP_REQUEST"), 1);
  const std::string request = Json(Request("d.zip")).dump();
  EXPECT_EQ(LoggedExactly("DMP REQUEST: [DOWNLOAD_DMP_REQUEST, " + std::to_string(request.size()) +
                          " bytes] " + request),
            1);

  // The answer is the send's: a refused write ends the connection, and the piece is not kept.
  tracing_->RefuseWrites(true);
  EXPECT_FALSE(Receive(Request("d.zip")));
  tracing_->RefuseWrites(false);
  EXPECT_EQ(Answers().size(), 1u);
}

TEST_F(DmpRequestHandlerTest, DeletionEndsTheConnectionOnlyWhenItCannotBeDone) {
  OpenAllGates();
  ASSERT_TRUE(Receive(Request("d.zip")));
  ASSERT_TRUE(fs::exists(Dumps() / "d.zip"));
  EXPECT_TRUE(Receive({{"message_type", "DELETE_DMP"}, {"file", "d.zip"}}));
  EXPECT_FALSE(fs::exists(Dumps() / "d.zip"));
  EXPECT_TRUE(Receive({{"message_type", "DELETE_DMP"}, {"file", "d.zip"}}));
  EXPECT_FALSE(Receive({{"message_type", "DELETE_DMP"}, {"file", ""}}));
  EXPECT_FALSE(Receive({{"message_type", "DELETE_DMP"}, {"file", "../d.zip"}}));
  // Neither is answered.
  EXPECT_EQ(Answers().size(), 1u);
}

TEST_F(DmpRequestHandlerTest, WithTheProcessorGoneTheAnswerIsBuiltAndDropped) {
  auto gone = MakeProcessor(transport_);
  const auto handler = std::make_shared<qxagent::DMP_REQUEST_handler>(gone, settings_, Stop());
  gone.reset();
  handler->OnResetEvent(qxagent::kWaitHandshake);
  EXPECT_TRUE(handler->Process(Json(Request("late.zip"))));
  EXPECT_TRUE(fs::exists(Dumps() / "late.zip"));
  EXPECT_TRUE(tracing_->Written().empty());
}

}  // namespace
