/*
 * Feeds handshake answers as JSON text to a real message processor and checks everything the
 * handshake handler lets happen: the result for the connection, the events set and reset, the
 * heartbeat and busy state, the upgrade, the system clock and the install time. A test first calls
 * Build, which wires processor, handler and recorder around the shared settings, engine, busy
 * state and transport, then sends answers through Answer and reads the effects from the recorder,
 * the log and the fakes. Clock, time bounds and updater are injected, so no test touches the
 * machine's clock or starts a download. The last tests need no Build: they check the request
 * texts, the time bounds and the heartbeat acknowledgement directly.
 */
#include "messages/handlers/handshake_handler.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/messages/recording_handler.h"
#include "fakes/toolkits/autoupdate/fake_auto_updater.h"
#include "fakes/transport/recording_transport.h"
#include "foundation/json/json.h"
#include "foundation/time/clocks.h"
#include "foundation/time/date_time.h"
#include "messages/handlers/heartbeat_ack_handler.h"
#include "messages/handshake_message.h"
#include "messages/message_processor.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_settings.h"
#include "transport/busy_mode.h"
#include "transport/heartbeat_engine.h"

namespace {

using qxagent::Json;
using qxtest::FakeAutoUpdater;

// Fixed values for all the probes, so that the text of a handshake can be compared character by
// character. The clock stands at 2024/03/01 12:00:05.
qxagent::HandshakeSources FakeSources() {
  qxagent::HandshakeSources sources;
  sources.version = [] { return "1.2.3.4"; };
  sources.install_type = [] { return "deb"; };
  sources.host_name = [] { return "host-a"; };
  sources.os_description = [] { return "Linux;Test 1;Kernel 6.1;Arch x86_64"; };
  sources.hardware_id = [] { return "hw-1"; };
  sources.now = [] { return qxagent::ToWallTime(qxagent::MakeTimestamp(2024, 3, 1, 12, 0, 5)); };
  return sources;
}

// A processor on a recording transport, a handshake handler over it and a recorder of the events.
class HandshakeHandlerTest : public qxtest::TempDirTest {
 protected:
  // May be called several times in one test: each call makes a new processor, handler and
  // recorder, while settings, engine, busy state and transport carry over with whatever earlier
  // answers did to them. The clock setter returns 0 for success or an errno value, so the default
  // pretends that setting the clock worked.
  void Build(
      std::shared_ptr<auto_update::IAutoUpdater> updater,
      qxagent::ClockSetter set_clock = [](const timespec&) { return 0; },
      qxagent::WallClock now = std::chrono::system_clock::now) {
    updater_ = updater;
    processor_ = std::make_shared<qxagent::MessageProcessor>(transport_, engine_, settings_, FakeSources());
    // Follows the three events and records each set and reset it is told about, in order.
    recorder_ = std::make_shared<qxtest::RecordingHandler>(
        std::vector<std::string>{},
        std::vector<std::string>{qxagent::kWaitHandshake, qxagent::kWaitForAdvancedSettings,
                                 qxagent::kWaitForAgentUpgrade});
    qxagent::HandshakeHandlerOptions options;
    options.install_type = [] { return "deb"; };
    options.set_clock = std::move(set_clock);
    options.now = std::move(now);
    // Reads bounds_ when the handler asks, not when it is built, so a test may change the bounds
    // between answers.
    options.server_time_bounds = [this] { return bounds_; };
    handler_ = std::make_shared<qxagent::HANDSHAKE_handler>(
        processor_, updater_, engine_, settings_->GetAgentIdHolder(), settings_->GetFirstInstallHolder(),
        busy_, options);
    processor_->RegisterHandler(handler_);
    processor_->RegisterHandler(recorder_);
    // Whatever the recorder was told while it was being registered is dropped here, so Events()
    // starts with the first effect of an answer.
    recorder_->Clear();
  }

  // Sends the message as text, so it passes the processor's parser and dispatch as a server line
  // would. False is the result expected for an answer that does not establish the connection.
  bool Answer(const Json& message) { return processor_->Receive(message.dump()); }

  // Wide enough for the 2024 times of these tests.
  qxagent::ServerTimeBounds bounds_{qxagent::MakeTimestamp(2020, 1, 1, 0, 0, 0), qxagent::Timestamp(),
                                    qxagent::Timestamp(), qxagent::Timestamp()};

  // The two fixed fields are written last and so win over fields of the same name in `extra`.
  static Json Ok(Json::object extra = {}) {
    extra["message_type"] = "HANDSHAKE";
    extra["handshake_status"] = "ok";
    return Json(std::move(extra));
  }

  // DOWNLOAD_AGENT_UPDATE lines written so far.
  int UpdateRequestsWritten() const {
    // Counts written texts that contain the type, so a text adds at most one however often the
    // type occurs in it.
    int count = 0;
    for (const auto& text : transport_->Written()) {
      count += text.find("DOWNLOAD_AGENT_UPDATE") != std::string::npos ? 1 : 0;
    }
    return count;
  }

  // Members are initialised in the order of their declaration: the log capture comes first and so
  // sees what the others log, and settings_ must stay above engine_, whose initialiser takes the
  // agent id holder from it.
  qxtest::LogCapture log_;
  qxagent::AgentSettingsManager::Ptr settings_ = qxtest::MakeTestSettings(dir_);
  // Handed to the processor inside Build, so a test that wants a fresh transport must replace it
  // before calling Build.
  std::shared_ptr<qxtest::RecordingTransport> transport_ = std::make_shared<qxtest::RecordingTransport>();
  std::shared_ptr<qxagent::HeartbeatEngine> engine_ =
      std::make_shared<qxagent::HeartbeatEngine>(settings_->GetAgentIdHolder());
  std::shared_ptr<busy_mode::IMutableBusyState> busy_ = busy_mode::MakeMutableBusyState();
  std::shared_ptr<auto_update::IAutoUpdater> updater_;
  std::shared_ptr<qxagent::MessageProcessor> processor_;
  std::shared_ptr<qxtest::RecordingHandler> recorder_;
  std::shared_ptr<qxagent::HANDSHAKE_handler> handler_;
};

TEST_F(HandshakeHandlerTest, StatusDecidesTheConnectionAndOnlyOkOpensTheGate) {
  struct Case {
    std::string name;
    Json message;
    bool result;
    // Looked for as a part of the log, so a case may give just the start of a line, as the two
    // without a usable status do.
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"ok alone", Ok(), true, "Server time is empty"},
      {"duplicate", Json(Json::object{{"message_type", "HANDSHAKE"}, {"handshake_status", "duplicate"}}),
       false, "Duplicate agent: ignore"},
      {"unknown status", Json(Json::object{{"message_type", "HANDSHAKE"}, {"handshake_status", "xyz"}}),
       false, "HANDSHAKE failed with error xyz"},
      {"missing status", Json(Json::object{{"message_type", "HANDSHAKE"}}), false,
       "HANDSHAKE failed with error "},
      {"status not a text", Json(Json::object{{"message_type", "HANDSHAKE"}, {"handshake_status", 1}}), false,
       "HANDSHAKE failed with error "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh processor for each case, since an "ok" in an earlier one would leave the gate open
    // for the next.
    Build(std::make_shared<FakeAutoUpdater>(false, FakeAutoUpdater::Download::Keep));
    log_->Clear();
    EXPECT_EQ(Answer(c.message), c.result);
    EXPECT_TRUE(log_->Contains(c.logged));
    // LastOf gives an empty text for an event the recorder heard nothing about, so "" means that
    // the handshake wait was not touched.
    EXPECT_EQ(recorder_->LastOf(qxagent::kWaitHandshake), c.result ? "reset" : "");
    // Sending shows the gate from the other side: the processor takes an outgoing message after
    // "ok" and refuses it after any other status in the table.
    EXPECT_EQ(processor_->Send_Message(Json(Json::object{{"message_type", "X"}})), c.result);
  }
}

TEST_F(HandshakeHandlerTest, OkAloneGivesZeroHeartbeatAndAsksAboutAnEmptyVersion) {
  auto updater = std::make_shared<FakeAutoUpdater>(false, FakeAutoUpdater::Download::Keep);
  Build(updater);
  // Non-zero parameters are put in force first, so the zeros checked below must come from the
  // answer and not from the engine's initial state.
  engine_->SetParams(30, 300);
  ASSERT_TRUE(Answer(Ok()));
  // The engine got (0, 0): no heartbeat timeout is in force, so an idle connection is dropped.
  EXPECT_TRUE(log_->Contains("Heartbeat params: timeout=0, period=0"));
  Json heartbeat;
  EXPECT_FALSE(engine_->Check(heartbeat));
  // Without a latest version in the answer the updater is still asked, once, about an empty one.
  EXPECT_EQ(updater->AskedVersions(), std::vector<std::string>{""});
  // The order counts: the handshake gate opens before the upgrade decision ends its own wait.
  EXPECT_EQ(recorder_->Events(),
            (std::vector<std::string>{"reset:WaitHandshake", "reset:WaitForAgentUpgrade"}));
  EXPECT_TRUE(transport_->Written().empty());
}

TEST_F(HandshakeHandlerTest, BusyAnswerOpensABusyWindowOfTheServersLength) {
  Build(std::make_shared<FakeAutoUpdater>(false, FakeAutoUpdater::Download::Keep));
  // The handler reads the clock somewhere between `before` and `after`, so the window ends between
  // before + 600000 and after + 600000 ms. One millisecond under the first is surely busy and the
  // second surely free, however slowly the test runs.
  const long long before = busy_mode::NowMilliseconds();
  EXPECT_FALSE(Answer(Json(Json::object{
      {"message_type", "HANDSHAKE"}, {"handshake_status", "busy"}, {"reconnect_interval_secs", "600"}})));
  const long long after = busy_mode::NowMilliseconds();
  EXPECT_TRUE(log_->Contains("Entering busy mode for 600 seconds"));
  EXPECT_TRUE(busy_->IsBusy(after));
  EXPECT_TRUE(busy_->IsBusy(before + 600000 - 1));
  EXPECT_FALSE(busy_->IsBusy(after + 600000));
  // A busy answer neither opens the gate nor decides about an upgrade.
  EXPECT_TRUE(recorder_->Events().empty());
}

TEST_F(HandshakeHandlerTest, BusyIntervalAsANumberCountsAsMissingAndGetsARandomLength) {
  Build(std::make_shared<FakeAutoUpdater>(false, FakeAutoUpdater::Download::Keep));
  const long long before = busy_mode::NowMilliseconds();
  // The interval is the number 600 here, where the test above sends the text "600". It is read as
  // a text, so it comes out empty, as the quotes in the log line show.
  EXPECT_FALSE(Answer(Json(Json::object{
      {"message_type", "HANDSHAKE"}, {"handshake_status", "busy"}, {"reconnect_interval_secs", 600}})));
  const long long after = busy_mode::NowMilliseconds();
  EXPECT_TRUE(log_->Contains(
      "The specified busy mode timeout \"\" is invalid, using random interval up to 840 seconds"));
  // At least one second and at most 840.
  EXPECT_TRUE(busy_->IsBusy(after));
  // The shortest random window, one second, ends no earlier than before + 1000 ms, so 999 ms must
  // still lie inside whatever length was drawn.
  EXPECT_TRUE(busy_->IsBusy(before + 999));
  EXPECT_FALSE(busy_->IsBusy(after + 840000));
}

// The decision as a table. No upgrade: the wait is just reset. Upgrade required: the wait is set,
// then usable info starts a direct download; if that fails, or the info is unusable, an update
// request goes to the server. The wait is reset when the download succeeds or the request cannot
// be written, since no update would then arrive to end it; in the other cases it stays set.
TEST_F(HandshakeHandlerTest, UpgradeDecisionDrivesTheUpgradeWait) {
  const Json complete_info(Json::object{
      {"link", "https://127.0.0.1/agent.deb"}, {"version", "2.0.0.0"}, {"link_expiration_timeout_secs", 60}});
  // Differs from the complete info only in its timeout of 0, which is enough to rule out the
  // direct download.
  const Json unusable_info(Json::object{
      {"link", "https://127.0.0.1/agent.deb"}, {"version", "2.0.0.0"}, {"link_expiration_timeout_secs", 0}});
  struct Case {
    std::string name;
    bool required;
    FakeAutoUpdater::Download download;
    Json info;
    bool refuse_writes;
    // The sets and resets of the upgrade wait alone, in order. A lone "set" means that the wait is
    // still on once the answer has been processed.
    std::vector<std::string> upgrade_events;
    int requests_written;
    int downloads_started;
  };
  const std::vector<Case> cases = {
      {"no upgrade", false, FakeAutoUpdater::Download::Keep, complete_info, false, {"reset"}, 0, 0},
      {"direct download succeeds",
       true,
       FakeAutoUpdater::Download::SucceedAtOnce,
       complete_info,
       false,
       {"set", "reset"},
       0,
       1},
      {"direct download fails, request sent",
       true,
       FakeAutoUpdater::Download::FailAtOnce,
       complete_info,
       false,
       {"set"},
       1,
       1},
      {"direct download fails, request refused",
       true,
       FakeAutoUpdater::Download::FailAtOnce,
       complete_info,
       true,
       {"set", "reset"},
       0,
       1},
      {"unusable info, request sent",
       true,
       FakeAutoUpdater::Download::Keep,
       unusable_info,
       false,
       {"set"},
       1,
       0},
      {"no info, request refused",
       true,
       FakeAutoUpdater::Download::Keep,
       Json(),
       true,
       {"set", "reset"},
       0,
       0},
      {"download still running", true, FakeAutoUpdater::Download::Keep, complete_info, false, {"set"}, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before Build, which passes the transport on. A new one starts with no written
    // lines and with writes allowed again after a case that refused them.
    transport_ = std::make_shared<qxtest::RecordingTransport>();
    auto updater = std::make_shared<FakeAutoUpdater>(c.required, c.download);
    Build(updater);
    transport_->RefuseWrites(c.refuse_writes);
    log_->Clear();
    Json::object extra{{"latest_version", "1.9.0.0"}};
    // A null info leaves the field out of the answer altogether, which differs from sending an
    // unusable one.
    if (!c.info.is_null()) {
      extra["latest_version_info"] = c.info;
    }
    EXPECT_TRUE(Answer(Ok(extra)));
    std::vector<std::string> upgrade_events;
    for (const auto& call : recorder_->Events()) {
      // Events read like "set:WaitForAgentUpgrade"; cutting at the colon keeps "set", and those of
      // the other two events are skipped.
      if (call.ends_with(":WaitForAgentUpgrade")) {
        upgrade_events.push_back(call.substr(0, call.find(':')));
      }
    }
    EXPECT_EQ(upgrade_events, c.upgrade_events);
    EXPECT_EQ(UpdateRequestsWritten(), c.requests_written);
    EXPECT_EQ(static_cast<int>(updater->Downloads().size()), c.downloads_started);
    const bool usable = c.info == complete_info;
    EXPECT_EQ(updater->AskedVersions(), std::vector<std::string>{usable ? "2.0.0.0" : "1.9.0.0"});
    if (c.refuse_writes && c.required) {
      EXPECT_TRUE(log_->Contains("Send download update request failed"));
    }
  }
}

TEST_F(HandshakeHandlerTest, DirectDownloadEndingLaterOnItsOwnThreadEndsTheUpgradeWait) {
  // Keep leaves the download running: the fake stores the callbacks, and the test calls them when
  // it chooses.
  auto updater = std::make_shared<FakeAutoUpdater>(true, FakeAutoUpdater::Download::Keep);
  Build(updater);
  const Json info(Json::object{
      {"link", "https://127.0.0.1/a.deb"}, {"version", "2.0"}, {"link_expiration_timeout_secs", 30}});
  ASSERT_TRUE(Answer(Ok({{"latest_version_info", info}})));
  ASSERT_EQ(updater->Downloads().size(), 1u);
  EXPECT_EQ(updater->Downloads()[0].link, "https://127.0.0.1/a.deb");
  EXPECT_EQ(updater->Downloads()[0].link_timeout, 30);
  EXPECT_EQ(recorder_->LastOf(qxagent::kWaitForAgentUpgrade), "set");

  // The callbacks hold nothing of the handler: they still work after it is gone.
  auto on_failure = updater->OnFailure();
  auto on_success = updater->OnSuccess();
  handler_.reset();
  // Run on another thread, as a real download would end; the join makes sure the callback has
  // finished before its effects are checked.
  std::thread([&] { on_failure(); }).join();
  EXPECT_EQ(UpdateRequestsWritten(), 1);
  // The failure sent an update request instead, so the wait goes on until that brings a result.
  EXPECT_EQ(recorder_->LastOf(qxagent::kWaitForAgentUpgrade), "set");
  std::thread([&] { on_success(); }).join();
  EXPECT_EQ(recorder_->LastOf(qxagent::kWaitForAgentUpgrade), "reset");

  // With the processor gone too, a late callback does nothing.
  processor_.reset();
  on_success();
  on_failure();
}

TEST_F(HandshakeHandlerTest, SameAnswerTwiceTellsSubscribersBothTimes) {
  Build(std::make_shared<FakeAutoUpdater>(false, FakeAutoUpdater::Download::Keep));
  ASSERT_TRUE(Answer(Ok()));
  ASSERT_TRUE(Answer(Ok()));
  // Reports are not limited to changes: the second answer resets events that are already reset,
  // and the recorder still hears of both.
  EXPECT_EQ(recorder_->Events(),
            (std::vector<std::string>{"reset:WaitHandshake", "reset:WaitForAgentUpgrade",
                                      "reset:WaitHandshake", "reset:WaitForAgentUpgrade"}));
}

TEST_F(HandshakeHandlerTest, ServerTimeTenMinutesAwaySetsTheClockOrLogsWhyNot) {
  const qxagent::Timestamp agent_now = qxagent::MakeTimestamp(2024, 3, 1, 12, 0, 0);
  const qxagent::Timestamp server_now = qxagent::MakeTimestamp(2024, 3, 1, 12, 10, 0);
  // The lambdas given to Build refer to locals of this test while the handler lives on in the
  // fixture, so no answer may be sent after the body has ended.
  std::vector<time_t> set_to;
  // Ten minutes lie beyond the five the log line names, so the clock must be set, and to the
  // server's time rather than by the difference.
  Build(
      std::make_shared<FakeAutoUpdater>(false, FakeAutoUpdater::Download::Keep),
      [&](const timespec& time) {
        set_to.push_back(time.tv_sec);
        return 0;
      },
      [&] { return qxagent::ToWallTime(agent_now); });
  EXPECT_TRUE(Answer(Ok({{"server_time_UTC", "2024/03/01 12:10:00"}})));
  EXPECT_EQ(set_to, std::vector<time_t>{static_cast<time_t>(server_now.Seconds())});
  EXPECT_FALSE(log_->Contains("Time sync issue"));

  // The same answer again, now with a setter that fails as it does for a process without the right
  // to set the clock.
  Build(
      std::make_shared<FakeAutoUpdater>(false, FakeAutoUpdater::Download::Keep),
      [](const timespec&) { return EPERM; }, [&] { return qxagent::ToWallTime(agent_now); });
  log_->Clear();
  // The failure is logged and the answer is still processed: the gate opens.
  EXPECT_TRUE(Answer(Ok({{"server_time_UTC", "2024/03/01 12:10:00"}})));
  // The text ends before the reason for the failure, which is left unchecked.
  EXPECT_TRUE(log_->Contains(
      "Time sync issue: the system time 2024/03/01 12:00:00 is more than 5 minutes different from the server time 2024/03/01 12:10:00. This agent will not be able to function properly. An attempt to adjust the system time failed: "));
  EXPECT_EQ(recorder_->LastOf(qxagent::kWaitHandshake), "reset");
}

TEST_F(HandshakeHandlerTest, ServerTimeBeforeTheInstallTimeMovesTheInstallTimeBack) {
  const auto holder = settings_->GetFirstInstallHolder();
  const qxagent::Timestamp agent_now = qxagent::MakeTimestamp(2024, 3, 1, 12, 0, 0);
  // The holder keeps the time as decimal seconds in a text. Installed at 12:00:00 by the agent's
  // clock, the agent then hears 11:50:00 from the server, which puts the installation in the
  // future.
  holder->SetTimestamp(std::to_string(agent_now.Seconds()));
  int clock_sets = 0;
  Build(
      std::make_shared<FakeAutoUpdater>(false, FakeAutoUpdater::Download::Keep),
      [&](const timespec&) {
        ++clock_sets;
        return 0;
      },
      [&] { return qxagent::ToWallTime(agent_now); });
  EXPECT_TRUE(Answer(Ok({{"server_time_UTC", "2024/03/01 11:50:00"}})));
  // The install time becomes the server's time: 12:00:00 less 600 seconds is 11:50:00.
  EXPECT_EQ(holder->GetTimestamp(), std::to_string(agent_now.Seconds() - 600));
  EXPECT_EQ(clock_sets, 1);

  // A time that does not parse changes nothing.
  log_->Clear();
  EXPECT_TRUE(Answer(Ok({{"server_time_UTC", "yesterday"}})));
  EXPECT_EQ(holder->GetTimestamp(), std::to_string(agent_now.Seconds() - 600));
  EXPECT_EQ(clock_sets, 1);
  EXPECT_TRUE(log_->Contains("Server time is invalid"));
}

// A server time of 2001 once set the clock and moved the install time back; with the clock there the
// server's own certificate is not yet valid, and no later connection could correct it.
TEST_F(HandshakeHandlerTest, ServerTimeThatCannotBeRightLeavesTheClockAndInstallTimeAlone) {
  const qxagent::Timestamp agent_now = qxagent::MakeTimestamp(2024, 3, 1, 12, 0, 0);
  // The fields are earliest, latest, and the certificate's notBefore and notAfter. A default
  // Timestamp is not valid and stands for a bound that is not set, so this window tests the first
  // two alone.
  const qxagent::ServerTimeBounds window{qxagent::MakeTimestamp(2024, 1, 1, 0, 0, 0),
                                         qxagent::MakeTimestamp(2025, 1, 1, 0, 0, 0), qxagent::Timestamp(),
                                         qxagent::Timestamp()};
  // The server certificate of the connection is valid from February to June 2024.
  const qxagent::ServerTimeBounds certificate{
      qxagent::MakeTimestamp(2020, 1, 1, 0, 0, 0), qxagent::Timestamp(),
      qxagent::MakeTimestamp(2024, 2, 1, 0, 0, 0), qxagent::MakeTimestamp(2024, 6, 1, 0, 0, 0)};
  struct Case {
    const char* name;
    std::optional<qxagent::ServerTimeBounds> bounds;  // none: the agent's own bounds
    std::string server_time;
    bool refused;
    // Null for accepted times. It may be used only where `refused` is true, since adding a null
    // pointer to a std::string is undefined.
    const char* reason;
  };
  // All bounds are inclusive: 2025/01/01 00:00:00 is accepted as the latest time and one second
  // more is refused. The first case gives no date in its reason because the build time changes
  // with each build.
  const std::vector<Case> cases = {
      {"before the build", std::nullopt, "2001/01/01 00:00:00", true,
       "is earlier than the agent's build time"},
      {"before the earliest", window, "2023/12/31 23:59:59", true,
       "is earlier than the agent's build time 2024/01/01 00:00:00"},
      {"after the latest", window, "2025/01/01 00:00:01", true, "is later than 2025/01/01 00:00:00"},
      {"at the earliest", window, "2024/01/01 00:00:00", false, nullptr},
      {"at the latest", window, "2025/01/01 00:00:00", false, nullptr},
      {"within", window, "2024/03/01 11:50:00", false, nullptr},
      {"before the certificate's notBefore", certificate, "2024/01/31 23:59:59", true,
       "is before the server certificate's notBefore 2024/02/01 00:00:00"},
      {"after the certificate's notAfter", certificate, "2024/06/01 00:00:01", true,
       "is after the server certificate's notAfter 2024/06/01 00:00:00"},
      {"at the certificate's notBefore", certificate, "2024/02/01 00:00:00", false, nullptr},
      {"at the certificate's notAfter", certificate, "2024/06/01 00:00:00", false, nullptr},
      {"within the certificate", certificate, "2024/03/01 11:50:00", false, nullptr},
  };
  const auto holder = settings_->GetFirstInstallHolder();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The holder is shared by all cases, and an accepted time before the install time moves it
    // back, so it is put back before each one.
    holder->SetTimestamp(std::to_string(agent_now.Seconds()));
    bounds_ = c.bounds ? *c.bounds : qxagent::AgentServerTimeBounds();
    std::vector<time_t> set_to;
    Build(
        std::make_shared<FakeAutoUpdater>(false, FakeAutoUpdater::Download::Keep),
        [&](const timespec& time) {
          set_to.push_back(time.tv_sec);
          return 0;
        },
        [&] { return qxagent::ToWallTime(agent_now); });
    log_->Clear();
    EXPECT_TRUE(Answer(Ok({{"server_time_UTC", c.server_time}})));
    // The answer is processed either way: the gate opens.
    EXPECT_EQ(recorder_->LastOf(qxagent::kWaitHandshake), "reset");
    if (c.refused) {
      EXPECT_TRUE(set_to.empty());
      EXPECT_EQ(holder->GetTimestamp(), std::to_string(agent_now.Seconds()));
      // For example "Server time 2025/01/01 00:00:01 refused: it is later than 2025/01/01
      // 00:00:00".
      const std::string line = "Server time " + c.server_time + " refused: it " + c.reason;
      bool at_error = false;
      // The level matters as well as the text, so the records are searched instead of using
      // Contains.
      for (const qxtest::LogRecord& record : log_->Records()) {
        at_error =
            at_error || (record.level == qxlogger::TL::Error && record.text.find(line) != std::string::npos);
      }
      EXPECT_TRUE(at_error) << line;
    } else {
      // Each accepted time in the table is at least ten minutes from the agent's 12:00:00, so the
      // clock must be set exactly once. A new case closer than the five-minute limit would fail
      // here.
      EXPECT_EQ(set_to,
                std::vector<time_t>{static_cast<time_t>(qxagent::ParseDateTime(c.server_time).Seconds())});
      EXPECT_FALSE(log_->Contains("refused"));
    }
  }
  // The agent's own bounds begin at its build, which lies before this test runs.
  EXPECT_LE(qxagent::AgentBuildTime(), qxagent::NowSeconds());
  // A build time stuck at the epoch would pass the check above; this one catches it.
  EXPECT_GT(qxagent::AgentBuildTime(), qxagent::MakeTimestamp(2024, 1, 1, 0, 0, 0));
}

// The connection's certificate window joins the build time; without a certificate only the build time
// bounds the server's time.
TEST(ConnectionServerTimeBoundsTest, CertificateWindowJoinsTheBuildTime) {
  const qxagent::ServerTimeBounds none = qxagent::ConnectionServerTimeBounds(std::nullopt);
  EXPECT_EQ(none.earliest, qxagent::AgentBuildTime());
  EXPECT_FALSE(none.latest.IsValid());
  EXPECT_FALSE(none.certificate_not_before.IsValid());
  EXPECT_FALSE(none.certificate_not_after.IsValid());

  const qxagent::Timestamp not_before = qxagent::MakeTimestamp(2026, 2, 1, 0, 0, 0);
  const qxagent::Timestamp not_after = qxagent::MakeTimestamp(2027, 2, 1, 0, 0, 0);
  // The 999 ms on notBefore must be cut off, not rounded up: the bound expected below is the whole
  // second 00:00:00.
  const qxagent::ServerTimeBounds bounds = qxagent::ConnectionServerTimeBounds(qxagent::CertificateValidity{
      std::chrono::system_clock::from_time_t(static_cast<time_t>(not_before.Seconds())) +
          std::chrono::milliseconds(999),
      std::chrono::system_clock::from_time_t(static_cast<time_t>(not_after.Seconds()))});
  EXPECT_EQ(bounds.earliest, qxagent::AgentBuildTime());
  EXPECT_EQ(bounds.certificate_not_before, not_before);
  EXPECT_EQ(bounds.certificate_not_after, not_after);
  // An empty text means no fault. One second past notAfter must give a reason.
  EXPECT_NE(qxagent::FindServerTimeFault(qxagent::MakeTimestamp(2027, 2, 1, 0, 0, 1), bounds), "");
}

TEST_F(HandshakeHandlerTest, HandshakeAndUpdateRequestTextsAreExact) {
  const Json handshake =
      qxagent::MakeHandshakeMessage("10.1.2.3", "aa:bb:cc:dd:ee:ff", settings_, FakeSources());
  // The keys stand in byte order, so the capitals of "MAC_address" and "OS" come before the
  // lower-case names. A new field has to be placed here accordingly.
  EXPECT_EQ(
      handshake.dump(),
      R"({"MAC_address": "aa:bb:cc:dd:ee:ff", "OS": "Linux;Test 1;Kernel 6.1;Arch x86_64", )"
      R"("agent_id": "agent-1", "agent_time_UTC": "2024/03/01 12:00:05", "customer_id": "org-1", )"
      R"("hardware_id": "hw-1", "install_type": "deb", "local_address": "10.1.2.3", )"
      R"("message_type": "HANDSHAKE", "name": "host-a", "protocol_version": "1.0", "version": "1.2.3.4"})");
  EXPECT_EQ(qxagent::MakeDownloadAgentUpdateRequest("agent-1", [] { return "rpm"; }).dump(),
            R"({"agent_id": "agent-1", "install_type": "rpm", "message_type": "DOWNLOAD_AGENT_UPDATE"})");
}

TEST_F(HandshakeHandlerTest, HandshakeWithTheRealProbesDescribesThisMachine) {
  // Just the version and the install type are replaced; the other sources keep their defaults,
  // which ask the machine.
  qxagent::HandshakeSources sources;
  sources.version = [] { return "1.67.82.1"; };
  sources.install_type = [] { return "deb"; };
  const qxagent::Timestamp before = qxagent::NowSeconds();
  const Json handshake = qxagent::MakeHandshakeMessage("127.0.0.1", "", settings_, sources);
  // All twelve fields are there although the MAC address is empty: an empty value does not remove
  // its field.
  EXPECT_EQ(handshake.object_items().size(), 12u);
  EXPECT_EQ(handshake["name"].string_value(), qxagent::GetHostName());
  EXPECT_FALSE(handshake["name"].string_value().empty());
  EXPECT_TRUE(handshake["OS"].string_value().starts_with("Linux;"));
  EXPECT_FALSE(handshake["hardware_id"].string_value().empty());
  const qxagent::Timestamp sent = qxagent::ParseDateTime(handshake["agent_time_UTC"].string_value());
  // The message carries whole seconds, and so do both limits. With a finer `before`, a handshake
  // made in the same second could seem to be sent too early.
  EXPECT_GE(sent, before);
  EXPECT_LE(sent, qxagent::NowSeconds());
}

TEST_F(HandshakeHandlerTest, HeartbeatAckReachesTheEngineAndAGoneEngineIsHarmless) {
  qxagent::HEARTBEAT_ACK_handler handler(engine_);
  EXPECT_EQ(handler.GetMessageTypes(), std::vector<std::string>{"HEARTBEAT_ACK"});
  EXPECT_TRUE(handler.GetEventNames().empty());
  engine_->SetParams(30, 300);
  Json heartbeat;
  // A heartbeat is made first, so the acknowledgement arrives while the engine has one
  // outstanding.
  ASSERT_TRUE(engine_->Check(heartbeat));
  ASSERT_FALSE(heartbeat.is_null());
  EXPECT_TRUE(handler.Process(Json(Json::object{{"message_type", "HEARTBEAT_ACK"}, {"timestamp", "x"}})));
  EXPECT_TRUE(log_->Contains("HEARTBEAT_ACK_handler::Process: "));

  // The handler takes a weak pointer and so does not keep the engine alive. With an empty one,
  // Process must still return true, as a false result would count against the connection.
  qxagent::HEARTBEAT_ACK_handler orphan{std::weak_ptr<qxagent::HeartbeatEngine>()};
  EXPECT_TRUE(orphan.Process(Json(Json::object{{"message_type", "HEARTBEAT_ACK"}})));
}

}  // namespace
