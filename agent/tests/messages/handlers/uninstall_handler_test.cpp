// UNINSTALL_handler through the message processor, registered in the core's order: the acknowledgement
// goes out before the removal starts, whatever else happens the connection is ended, and nothing happens
// before the handshake is accepted.
#include "messages/handlers/uninstall_handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/json/json.h"
#include "messages/handlers/handler_fixture.h"
#include "messages/handlers/handler_roster.h"
#include "messages/message_processor.h"

namespace {

using qxagent::Json;

class UninstallHandlerTest : public qxtest::HandlersTest {
 protected:
  static Json Uninstall(const std::string& agent_id = "agent-1") {
    return Json(Json::object{{"message_type", "UNINSTALL"}, {"agent_id", agent_id}});
  }
  static std::string Ack() { return Line({{"message_type", "UNINSTALL_ACK"}, {"agent_id", "agent-1"}}); }

  std::vector<std::string> AckLines() const {
    std::vector<std::string> lines;
    for (const std::string& line : tracing_->Written()) {
      if (line.find("UNINSTALL_ACK") != std::string::npos) {
        lines.push_back(line);
      }
    }
    return lines;
  }
};

TEST_F(UninstallHandlerTest, AcknowledgesBeforeTheRemovalAndEndsTheConnection) {
  RegisterHandlers(/*service_mode=*/true);
  OpenAllGates();
  struct Case {
    std::string name;
    std::string agent_id;
    bool refuse_writes;
    bool removal_starts;
    bool stopping;
    std::vector<std::string> trace;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"acknowledged, removal started",
       "agent-1",
       false,
       true,
       false,
       {"send:UNINSTALL_ACK", "uninstall.run"},
       {}},
      {"another agent's id", "agent-other", false, true, false, {"send:UNINSTALL_ACK", "uninstall.run"}, {}},
      {"acknowledgement refused",
       "agent-1",
       true,
       true,
       false,
       {"refused:UNINSTALL_ACK", "uninstall.run"},
       {"Uninstall ACK failed to be sent"}},
      {"removal not started",
       "agent-1",
       false,
       false,
       false,
       {"send:UNINSTALL_ACK", "uninstall.run"},
       {"Run uninstall failed"}},
      {"agent stopping", "agent-1", false, true, true, {"send:UNINSTALL_ACK", "uninstall.run:stopping"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tracing_->RefuseWrites(c.refuse_writes);
    uninstall_starts_ = c.removal_starts;
    stopping_ = c.stopping;
    tracing_->ClearWritten();
    log_->Clear();
    const std::size_t mark = Mark();
    EXPECT_FALSE(Dispatch(Uninstall(c.agent_id)));
    EXPECT_EQ(TraceSince(mark), c.trace);
    EXPECT_EQ(AckLines(), c.refuse_writes ? std::vector<std::string>{} : std::vector<std::string>{Ack()});
    EXPECT_EQ(LoggedExactly("Process message type: UNINSTALL, agent_id: " + c.agent_id), 1);
    EXPECT_EQ(LoggedExactly("Uninstall requested"), 1);
    for (const std::string& warning :
         {std::string("Uninstall ACK failed to be sent"), std::string("Run uninstall failed")}) {
      int expected = 0;
      for (const std::string& w : c.warnings) {
        expected += w == warning ? 1 : 0;
      }
      // A removal that did not start is a failure of the server's order, not a passing remark.
      const qxlogger::TL level =
          warning == "Run uninstall failed" ? qxlogger::TL::Error : qxlogger::TL::Warning;
      int at_level = 0;
      for (const qxtest::LogRecord& record : log_->Records()) {
        at_level += record.text == warning && record.level == level ? 1 : 0;
      }
      EXPECT_EQ(at_level, expected) << warning;
    }
  }
}

// The console once acknowledged as if the agent were removed, and removed nothing: it now only stops.
TEST_F(UninstallHandlerTest, InTheConsoleSendsNoAcknowledgementAndRaisesTheStopSignalInstead) {
  RegisterHandlers(/*service_mode=*/false);
  OpenAllGates();
  tracing_->ClearWritten();
  const std::size_t mark = Mark();
  EXPECT_FALSE(Dispatch(Uninstall()));
  EXPECT_EQ(TraceSince(mark), (std::vector<std::string>{"raise:SIGINT"}));
  EXPECT_TRUE(AckLines().empty());
  EXPECT_EQ(
      LoggedExactly(
          "Uninstall request received in console mode - nothing is removed and no ACK is sent; exiting."),
      1);
}

// The removal runs detached and stops the agent that started it; when it fails, the agent that is left,
// or the next one to start, must say so. The handler asks for that report when it is made and on every
// change of the handshake gate, and only as a service: a console starts no removal.
TEST_F(UninstallHandlerTest, AsksForTheRemovalsOutcomeWhenMadeAndOnEveryHandshakeGateChange) {
  for (const bool service_mode : {true, false}) {
    SCOPED_TRACE(service_mode ? "service" : "console");
    qxagent::UninstallFunctions functions = UninstallStandIns();
    int reports = 0;
    functions.report_removal = [&](const qxagent::AgentSettingsManager::Ptr& settings) {
      EXPECT_EQ(settings, settings_);
      ++reports;
    };
    auto handler = qxagent::MakeGatedHandler("UNINSTALL_handler", [&] {
      return std::make_unique<qxagent::UNINSTALL_handler>(processor_, service_mode, settings_, Stop(),
                                                          functions);
    });
    EXPECT_EQ(reports, service_mode ? 1 : 0);
    handler->OnSetEvent(qxagent::kWaitHandshake);
    handler->OnResetEvent(qxagent::kWaitHandshake);
    EXPECT_EQ(reports, service_mode ? 3 : 0);
  }
}

TEST_F(UninstallHandlerTest, DroppedWhileTheHandshakeIsAwaitedAndNeverReplayed) {
  RegisterHandlers(/*service_mode=*/true);
  EXPECT_TRUE(Dispatch(Uninstall()));
  EXPECT_EQ(LoggedExactly("Waiting for handshake event before start processing messages"), 1);
  OpenAllGates();
  processor_->ResetEvent(qxagent::kWaitForAgentUpgrade);
  for (const std::string& entry : trace_.Entries()) {
    EXPECT_EQ(entry.find("UNINSTALL"), std::string::npos) << entry;
    EXPECT_EQ(entry.find("uninstall"), std::string::npos) << entry;
  }
}

TEST_F(UninstallHandlerTest, WithTheProcessorGoneTheRemovalOrSignalStillFollows) {
  for (const bool service_mode : {true, false}) {
    SCOPED_TRACE(service_mode ? "service" : "console");
    auto gone = MakeProcessor(transport_);
    auto handler = qxagent::MakeGatedHandler("UNINSTALL_handler", [&] {
      return std::make_unique<qxagent::UNINSTALL_handler>(gone, service_mode, settings_, Stop(),
                                                          UninstallStandIns());
    });
    gone.reset();
    // The processor would have told it that the handshake was accepted.
    handler->OnResetEvent(qxagent::kWaitHandshake);
    log_->Clear();
    const std::size_t mark = Mark();
    EXPECT_FALSE(handler->Process(Uninstall()));
    EXPECT_EQ(TraceSince(mark), std::vector<std::string>{service_mode ? "uninstall.run" : "raise:SIGINT"});
    EXPECT_EQ(LoggedExactly("Uninstall ACK failed to be sent"), 0);
    EXPECT_TRUE(tracing_->Written().empty());
  }
}

}  // namespace
