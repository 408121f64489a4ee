// HandlersTest: the eleven message handlers of the roster (handler_roster.h) registered on a real
// MessageProcessor in the agent core's order, the real handshake handler included, over a tracing
// transport. The owners are fakes (owner_fakes.h) that write into the shared `trace_`; a recording handler
// registered last shows how the three events were told. The settings are real (MakeTestSettings), so the
// advanced settings are a real AdvancedSettings in the test's folder.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json/json.h"
#include "messages/handlers/download_update_handler.h"
#include "messages/handlers/handler_roster.h"
#include "messages/handlers/owner_fakes.h"
#include "messages/handlers/uninstall_handler.h"
#include "messages/processor_fixture.h"
#include "messages/test_handlers.h"
#include "support/log_capture.h"
#include "transport/busy_mode.h"

namespace qxtest {

class HandlersTest : public ProcessorTest {
 protected:
  HandlersTest() {
    transport_ = tracing_;
    processor_ = MakeProcessor(transport_);
  }

  // The handlers go first, on this thread, before the trace and the fixture they write into: the dump
  // handler's worker holds the processor while it answers, so the fixture waits for it to let go.
  ~HandlersTest() override { ReleaseProcessor(); }

  void ReleaseProcessor() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (processor_.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    processor_.reset();
  }

  void RegisterHandlers(bool service_mode = true) {
    const qxagent::HandlerParts parts = Parts(service_mode);
    for (const qxagent::HandlerRow& row : qxagent::HandlerRoster()) {
      processor_->RegisterHandler(row.make(parts));
    }
    processor_->RegisterHandler(events_);
  }

  // The owners of the handlers, as the roster makes them.
  qxagent::HandlerParts Parts(bool service_mode = true) {
    qxagent::HandlerParts parts;
    parts.processor = processor_;
    parts.settings = settings_;
    parts.stop = Stop();
    parts.service_mode = service_mode;
    parts.auto_updater = updater_;
    parts.heartbeat_engine = engine_;
    parts.busy_state = busy_mode::MakeMutableBusyState();
    parts.handshake.install_type = [] { return std::string("deb"); };
    parts.handshake.set_clock = [](const timespec&) { return 0; };
    parts.zip = zip_;
    parts.uninstall = UninstallStandIns();
    parts.message_queue = queue_;
    parts.data_source_manager = data_sources_;
    parts.download_manager = downloads_;
    parts.automation_manager = automations_;
    parts.rule_manager = rules_;
    parts.update_writer = PackageWriter();
    return parts;
  }

  // What the core passes for the removal, traced: "uninstall.run" (":stopping" when the stop predicate
  // said so) and "raise:SIGINT".
  qxagent::UninstallFunctions UninstallStandIns() {
    qxagent::UninstallFunctions functions;
    functions.make_ack = [](const std::string& agent_id) {
      return qxagent::Json(qxagent::Json::object{{"message_type", "UNINSTALL_ACK"}, {"agent_id", agent_id}});
    };
    functions.run_uninstall = [this](const qxagent::AgentSettingsManager::Ptr& settings,
                                     process_tools::StopPendingFunc stop) {
      trace_.Add(std::string("uninstall.run") + (stop() ? ":stopping" : "") +
                 (settings == settings_ ? "" : ":other-settings"));
      return uninstall_starts_;
    };
    functions.raise_stop_signal = [this] { trace_.Add("raise:SIGINT"); };
    return functions;
  }

  // The writer the update handler hands on: traces "writer:<agent_binary>".
  qxagent::DOWNLOAD_UPDATE_handler::BinaryWriter PackageWriter() {
    return [this](const qxagent::Json& message, const std::filesystem::path& /*path*/) {
      trace_.Add("writer:" + message["agent_binary"].string_value());
      return true;
    };
  }

  process_tools::StopPendingFunc Stop() {
    return [this] { return stopping_.load(); };
  }

  // One line from the server, as the reader hands it over.
  bool Dispatch(const qxagent::Json& message) { return processor_->Receive(message.dump()); }
  bool Receive(qxagent::Json::object message) { return Dispatch(qxagent::Json(std::move(message))); }

  // The server's "ok" to the handshake.
  bool HandshakeOk() { return Receive({{"message_type", "HANDSHAKE"}, {"handshake_status", "ok"}}); }
  // The server's advanced settings.
  bool AdvancedSettingsAnswer(const std::string& e_tag, double timestamp = 1) {
    return Receive({{"message_type", "DOWNLOAD_ADVANCED_SETTINGS_OUTPUT"},
                    {"eTag", e_tag},
                    {"timestamp", timestamp},
                    {"settings", qxagent::Json::array{}}});
  }
  // Handshake accepted and advanced settings handled: no event is left set.
  void OpenAllGates() {
    ASSERT_TRUE(HandshakeOk());
    ASSERT_TRUE(AdvancedSettingsAnswer("as-1"));
  }

  // The trace entries added since `mark` (a size of the trace taken earlier).
  std::vector<std::string> TraceSince(std::size_t mark) const {
    const std::vector<std::string> all = trace_.Entries();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())),
                                    all.end());
  }
  std::size_t Mark() const { return trace_.Entries().size(); }

  // How many logged lines are exactly `text`.
  int LoggedExactly(const std::string& text) const {
    int count = 0;
    for (const std::string& line : log_->Texts()) {
      count += line == text ? 1 : 0;
    }
    return count;
  }

  static std::string Line(const qxagent::Json::object& message) {
    return qxagent::Json(message).dump() + "\r\n";
  }

  LogCapture log_;
  // The zip program the dump handler runs.
  qxagent::ZipProgram zip_;
  Trace trace_;
  std::shared_ptr<RecordingTransport> tracing_ = MakeTracingTransport(trace_);
  std::shared_ptr<RecordingMessageQueue> queue_ = MakeTracingMessageQueue(trace_);
  std::shared_ptr<FakeDataSourceManager> data_sources_ = MakeTracingDataSourceManager(trace_);
  std::shared_ptr<RecordingRuleManager> rules_ = MakeTracingRuleManager(trace_);
  std::shared_ptr<RecordingAutomationManager> automations_ = MakeTracingAutomationManager(trace_);
  std::shared_ptr<RecordingDownloadManager> downloads_ = MakeTracingDownloadManager(trace_);
  std::shared_ptr<FakeAutoUpdater> updater_ = MakeTracingUpdater(trace_);
  std::shared_ptr<RecordingHandler> events_ = std::make_shared<RecordingHandler>(
      std::vector<std::string>{},
      std::vector<std::string>{qxagent::kWaitHandshake, qxagent::kWaitForAdvancedSettings,
                               qxagent::kWaitForAgentUpgrade});
  std::atomic<bool> stopping_{false};
  bool uninstall_starts_ = true;
};

}  // namespace qxtest
