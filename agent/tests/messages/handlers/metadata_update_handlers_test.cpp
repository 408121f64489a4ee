// METADATA_handler and DOWNLOAD_UPDATE_handler through the message processor, registered in the core's
// order: neither waits for any event; the update handler ends the upgrade wait whatever the self-updater
// answered, unless the message lacks what the self-updater needs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/json/json.h"
#include "messages/handlers/handler_fixture.h"
#include "messages/message_processor.h"

namespace {

using qxagent::Json;

class MetadataUpdateHandlersTest : public qxtest::HandlersTest {
 protected:
  void SetUp() override { RegisterHandlers(); }
};

TEST_F(MetadataUpdateHandlersTest, MetadataStartsTheDownloadManagerAndHandsItOverAtOnce) {
  // Before the handshake answer: nothing holds it back.
  const Json metadata(Json::object{{"message_type", "DOWNLOAD_PACKAGE_BINARY_METADATA_OUTPUT"},
                                   {"package_id", "p1"},
                                   {"links", Json::array{"https://example.invalid/a"}}});
  EXPECT_TRUE(Dispatch(metadata));
  EXPECT_EQ(trace_.Entries(), (std::vector<std::string>{"downloads.Start", "downloads.OnMetadataReceived"}));
  EXPECT_EQ(downloads_->Metadata(), std::vector<Json>{metadata});

  downloads_.reset();
  const std::size_t mark = Mark();
  EXPECT_TRUE(Dispatch(metadata));
  EXPECT_TRUE(TraceSince(mark).empty()) << trace_.Text();
}

TEST_F(MetadataUpdateHandlersTest, UpdateOutputEndsTheUpgradeWaitOnlyWhenTheUpdaterGotIt) {
  updater_->SetUpdateRequired(true);
  OpenAllGates();
  struct Case {
    std::string name;
    Json::object message;
    bool install_result;
    bool result;
    // What happens inside the handling: the install, the writer, and the held COMMAND's replay.
    std::vector<std::string> trace;
    bool incomplete = false;
    bool updater_gone = false;
  };
  const std::string type = "DOWNLOAD_AGENT_UPDATE_OUTPUT";
  // The self-updater is gone in the last case only.
  const std::vector<Case> cases = {
      {"empty binary",
       {{"message_type", type}, {"agent_version", "2.0"}, {"agent_binary", ""}},
       true,
       false,
       {},
       true},
      {"no binary", {{"message_type", type}, {"agent_version", "2.0"}}, true, false, {}, true},
      {"no version", {{"message_type", type}, {"agent_binary", "QUJD"}}, true, false, {}, true},
      {"numeric version",
       {{"message_type", type}, {"agent_version", 2}, {"agent_binary", "QUJD"}},
       true,
       false,
       {},
       true},
      {"installed",
       {{"message_type", type}, {"agent_version", "2.0"}, {"agent_binary", "QUJD"}, {"install_type", "deb"}},
       true,
       true,
       {"updater.install:2.0", "writer:QUJD", "query:5"}},
      {"refused",
       {{"message_type", type}, {"agent_version", "2.1"}, {"agent_binary", "REVG"}},
       false,
       false,
       {"updater.install:2.1", "writer:REVG", "query:6"}},
      {"updater gone",
       {{"message_type", type}, {"agent_version", "2.2"}, {"agent_binary", "R0hJ"}},
       true,
       true,
       {},
       false,
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    // An upgrade is awaited and a COMMAND is held.
    processor_->SetEvent(qxagent::kWaitForAgentUpgrade);
    ASSERT_TRUE(Receive({{"message_type", "COMMAND"}, {"n", n}}));
    updater_->SetInstallResult(c.install_result);
    if (c.updater_gone) {
      updater_.reset();
    }
    log_->Clear();
    const std::size_t mark = Mark();
    EXPECT_EQ(Receive(c.message), c.result);
    EXPECT_EQ(TraceSince(mark), c.trace);
    EXPECT_EQ(LoggedExactly("Some required attributes not found"), c.incomplete ? 1 : 0);
    // Whatever came before, the next case starts with nothing held.
    processor_->ResetEvent(qxagent::kWaitForAgentUpgrade);
    EXPECT_EQ(data_sources_->Queries().size(), static_cast<std::size_t>(n));
  }
  EXPECT_EQ(LoggedExactly("agent_version:2.2, install_type:"), 1);
}

}  // namespace
