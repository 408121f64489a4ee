#include "messages/handlers/handler_roster.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json/json.h"
#include "messages/handlers/ack_handler.h"
#include "messages/handlers/handler_fixture.h"
#include "messages/message_processor.h"

namespace {

using qxagent::EventGate;
using qxagent::HandlerRoster;
using qxagent::HandlerRow;
using qxagent::Json;

class HandlerRosterTest : public qxtest::HandlersTest {
 protected:
  // Waits until a line of this type was written.
  bool WaitForWritten(const std::string& type) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      for (const std::string& line : tracing_->Written()) {
        if (line.find("\"" + type + "\"") != std::string::npos) {
          return true;
        }
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // The roster names whose "::Process" lines the log holds.
  std::vector<std::string> ProcessedBy() const {
    std::vector<std::string> names;
    for (const std::string& line : log_->Texts()) {
      for (const HandlerRow& row : HandlerRoster()) {
        if (line.starts_with(row.name + "::Process")) {
          names.push_back(row.name);
        }
      }
    }
    return names;
  }
};

// The core, the handler tests and the server-line fuzzer all register the roster: a server message type
// missing from it, or given to a second row, would reach no handler (or the wrong one) everywhere.
TEST_F(HandlerRosterTest, NamesEveryServerMessageTypeOnceInTheCoresOrder) {
  const std::vector<std::string> names = {
      "HANDSHAKE_handler", "HEARTBEAT_ACK_handler",     "DMP_REQUEST_handler",    "UNINSTALL_handler",
      "ACK_handler",       "COMMAND_handler",           "METADATA_handler",       "BATCH_SCHEDULES_handler",
      "RULES_handler",     "ADVANCED_SETTINGS_handler", "DOWNLOAD_UPDATE_handler"};
  const std::set<std::string> server_types = {"HANDSHAKE",
                                              "HEARTBEAT_ACK",
                                              "DOWNLOAD_DMP_REQUEST",
                                              "DELETE_DMP",
                                              "UNINSTALL",
                                              "BATCH_INSTANCE_PROGRESS_ACK",
                                              "COMMAND",
                                              "DOWNLOAD_PACKAGE_BINARY_METADATA_OUTPUT",
                                              "BATCH_SCHEDULES_CHANGED",
                                              "DOWNLOAD_BATCH_SCHEDULES_OUTPUT",
                                              "STOP_BATCH_INSTANCE",
                                              "RULES_CHANGED",
                                              "DOWNLOAD_RULES_OUTPUT",
                                              "ADVANCED_SETTINGS_CHANGED",
                                              "DOWNLOAD_ADVANCED_SETTINGS_OUTPUT",
                                              "DOWNLOAD_AGENT_UPDATE_OUTPUT"};
  std::vector<std::string> row_names;
  std::multiset<std::string> types;
  for (const HandlerRow& row : HandlerRoster()) {
    row_names.push_back(row.name);
    types.insert(row.message_types.begin(), row.message_types.end());
    EXPECT_TRUE(row.make) << row.name;
  }
  EXPECT_EQ(row_names, names);
  EXPECT_EQ(types, std::multiset<std::string>(server_types.begin(), server_types.end()));
}

// Each type goes through the real processor to the handler of its row, and only to it; a handler made
// from the row answers with the row's types, so the processor ignores none of them.
TEST_F(HandlerRosterTest, EveryTypeOfTheRosterReachesTheHandlerOfItsRow) {
  RegisterHandlers();
  OpenAllGates();
  EXPECT_FALSE(log_->Contains("Ignored handler for"));
  for (const HandlerRow& row : HandlerRoster()) {
    for (const std::string& type : row.message_types) {
      SCOPED_TRACE(type);
      log_->Clear();
      Dispatch(Json(Json::object{{"message_type", type}}));
      EXPECT_TRUE(log_->Contains("Handler found for message_type: " + type));
      EXPECT_EQ(ProcessedBy(), std::vector<std::string>{row.name});
    }
  }
  // The dump request is answered off the reader.
  EXPECT_TRUE(WaitForWritten("DOWNLOAD_DMP_RESPONSE"));
}

// Before the handshake's "ok" every event but the upgrade is set: the row's gate holds, drops or lets
// through its types.
TEST_F(HandlerRosterTest, EachRowsGateHoldsDropsOrPassesItsTypesBeforeTheHandshake) {
  RegisterHandlers();
  for (const HandlerRow& row : HandlerRoster()) {
    if (row.name == "HANDSHAKE_handler") {
      continue;  // its message is the handshake's answer itself
    }
    for (const std::string& type : row.message_types) {
      SCOPED_TRACE(type);
      log_->Clear();
      Dispatch(Json(Json::object{{"message_type", type}}));
      EXPECT_EQ(ProcessedBy(), std::vector<std::string>{row.name});
      EXPECT_EQ(log_->Contains("Waiting for some event before start processing messages"),
                row.gate == EventGate::kDefer);
      EXPECT_EQ(log_->Contains("Waiting for handshake event before start processing messages"),
                row.gate == EventGate::kDrop);
    }
  }
}

TEST_F(HandlerRosterTest, GatedHandlerIsMadeOnlyForAGatedRow) {
  for (const std::string name : {"HANDSHAKE_handler", "NO_handler"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(
        qxagent::MakeGatedHandler(name, [&] { return std::make_unique<qxagent::ACK_handler>(queue_); }),
        std::invalid_argument);
  }
  const auto gated = qxagent::MakeGatedHandler(
      "ACK_handler", [&] { return std::make_unique<qxagent::ACK_handler>(queue_); });
  EXPECT_EQ(gated->GetMessageTypes(), std::vector<std::string>{"BATCH_INSTANCE_PROGRESS_ACK"});
  EXPECT_EQ(gated->GetEventNames(),
            (std::vector<std::string>{qxagent::kWaitHandshake, qxagent::kWaitForAdvancedSettings,
                                      qxagent::kWaitForAgentUpgrade}));
}

}  // namespace
