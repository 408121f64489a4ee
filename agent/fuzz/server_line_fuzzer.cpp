// Server lines through the message processor's Receive with all eleven handlers of the roster registered,
// as the agent core registers them, over stand-ins for the components behind them: the whole dispatch of each
// line, the handlers' reads of its fields included. The input is a few lines (cut at "\n"); its first byte
// says whether the handshake gate is opened first, so that lines reach the handlers instead of being
// held. An exception out of Receive would end the connection worker: it counts as a finding.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "batch/automation_manager.h"
#include "datasources/data_source_manager.h"
#include "datasources/rule_manager.h"
#include "downloads/download_manager.h"
#include "foundation/json/json.h"
#include "fuzz_support.h"
#include "messages/handlers/handler_roster.h"
#include "messages/message_processor.h"
#include "messages/message_queue.h"
#include "toolkits/autoupdate/auto_updater.h"
#include "transport/busy_mode.h"
#include "transport/heartbeat_engine.h"
#include "transport/transport.h"

namespace {

using qxagent::Json;

// Stand-ins that take everything and keep nothing, so that millions of inputs use no growing memory.
class DroppingTransport final : public qxagent::ITransport {
 public:
  void RegisterClient(const std::weak_ptr<qxagent::IConnectionConsumer>& /*consumer*/) override {}
  void UnregisterClient() override {}
  // What the agent writes must be one line of JSON.
  bool SendMessage(const std::string& text) override {
    if (!text.ends_with("\r\n") || Json::parse(text.substr(0, text.size() - 2)).is_null()) {
      std::abort();
    }
    return true;
  }
};

class DroppingQueue final : public qxagent::IMessageQueue {
 public:
  void Enqueue(Json /*message*/, const std::string& /*id*/) override {}
  void Dequeue(const std::string& /*id*/) override {}
  void Wake() override {}
};

class DroppingDataSourceManager final : public qxagent::IDataSourceManager {
 public:
  void SetRules(Json /*rules*/) override {}
  Json GetRules() override { return nullptr; }
  Json GetRule(const std::string& /*key*/) override { return nullptr; }
  void RunQuery(Json /*query*/) override {}
  bool HoldQuery(const Json& /*query*/) override { return true; }
  void ReleaseQuery(const Json& /*query*/) override {}
  void AnswerBusy(const Json& /*query*/) override {}
  void ForceRun() override {}
};

class DroppingRuleManager final : public qxagent::IRuleManager {
 public:
  void Start() override {}
  void Stop() override {}
  void OnRules(Json /*message*/) override {}
  Json GetRules() override { return nullptr; }
};

class DroppingAutomationManager final : public qxagent::IAutomationManager {
 public:
  void Start() override {}
  void Stop() override {}
  void SetSchedules(const Json& /*automations*/) override {}
  Json GetSchedules() const override { return nullptr; }
  void StopBatchInstance(const Json& /*message*/) override {}
};

class DroppingDownloadManager final : public qxagent::IDownloadManager {
 public:
  void Start() override {}
  void Stop() override {}
  void OnMetadataReceived(Json /*message*/) override {}
  void RequestDownload(Json /*config*/) override {}
  Json GetDownloadStatus(Json /*config*/) override { return {}; }
};

// Calls for an upgrade to a version that ends in '9'; a direct download succeeds for a link of even
// length and fails otherwise, at once; an install writes the package into the scratch folder.
class StandInUpdater final : public auto_update::IAutoUpdater {
 public:
  explicit StandInUpdater(std::filesystem::path package_path) : package_path_(std::move(package_path)) {}
  auto_update::UpdateState GetUpdateState() override { return auto_update::UpdateState::NONE; }
  auto_update::UpdateType GetUpdateType() override { return auto_update::UpdateType::UNKNOWN; }
  bool IsDownloadUpdateRequired(const std::string& version) override {
    return !version.empty() && version.back() == '9';
  }
  void StartDirectUpdateDownload(const std::string& /*version*/, const std::string& link, int /*timeout*/,
                                 std::function<void()> on_success,
                                 std::function<void()> on_failure) override {
    (link.size() % 2 == 0 ? on_success : on_failure)();
  }
  bool On_NewVersionDownloaded(
      const Json& message, std::function<bool(const Json&, const std::filesystem::path&)> writer) override {
    return writer && writer(message, package_path_);
  }
  void Stop() override {}

 private:
  const std::filesystem::path package_path_;
};

struct Agent {
  std::shared_ptr<qxagent::MessageProcessor> processor;
  // The stand-ins live as long as the processor, which holds most of them weakly.
  std::vector<std::shared_ptr<void>> owners;
};

Agent MakeAgent(const std::filesystem::path& folder) {
  const auto settings = qxfuzz::MakeFuzzSettings(folder);
  const auto transport = std::make_shared<DroppingTransport>();
  const auto engine = std::make_shared<qxagent::HeartbeatEngine>(settings->GetAgentIdHolder(), [] {
    return std::chrono::steady_clock::time_point(std::chrono::hours(1));
  });
  qxagent::HandshakeSources sources;
  sources.version = [] { return "1.0.0.1"; };
  sources.install_type = [] { return "deb"; };
  sources.host_name = [] { return "fuzz-host"; };
  sources.os_description = [] { return "Linux;Fuzz"; };
  sources.hardware_id = [] { return "fuzz-hardware"; };
  sources.now = [] { return qxagent::ToWallTime(qxagent::Timestamp(1700000000)); };
  const auto processor = std::make_shared<qxagent::MessageProcessor>(transport, engine, settings, sources);

  const auto queue = std::make_shared<DroppingQueue>();
  const auto data_sources = std::make_shared<DroppingDataSourceManager>();
  const auto rules = std::make_shared<DroppingRuleManager>();
  const auto automations = std::make_shared<DroppingAutomationManager>();
  const auto downloads = std::make_shared<DroppingDownloadManager>();
  const auto updater = std::make_shared<StandInUpdater>(folder / "data" / "autoupdate" / "package.deb");
  qxagent::HandlerParts parts;
  parts.processor = processor;
  parts.settings = settings;
  parts.stop = [] { return false; };
  parts.service_mode = true;
  parts.auto_updater = updater;
  parts.heartbeat_engine = engine;
  parts.busy_state = busy_mode::MakeMutableBusyState();
  parts.handshake.install_type = [] { return "deb"; };
  parts.handshake.set_clock = [](const timespec&) { return 0; };
  parts.handshake.now = [] { return qxagent::ToWallTime(qxagent::Timestamp(1700000000)); };
  // No zip program: a dump build fails at its first archive, after the agent's own checks of the request.
  parts.zip = qxagent::ZipProgram{folder / "no-zip", std::chrono::milliseconds(1000)};
  parts.uninstall.make_ack = [](const std::string& agent_id) {
    return Json(Json::object{{"message_type", "UNINSTALL_ACK"}, {"agent_id", agent_id}});
  };
  parts.uninstall.run_uninstall = [](const qxagent::AgentSettingsManager::Ptr&,
                                     process_tools::StopPendingFunc) { return true; };
  parts.uninstall.raise_stop_signal = [] {};
  parts.message_queue = queue;
  parts.data_source_manager = data_sources;
  parts.download_manager = downloads;
  parts.automation_manager = automations;
  parts.rule_manager = rules;
  parts.update_writer = DownloadBinary;
  for (const qxagent::HandlerRow& row : qxagent::HandlerRoster()) {
    processor->RegisterHandler(row.make(parts));
  }
  return Agent{processor, {transport, engine, queue, data_sources, rules, automations, downloads, updater}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qxfuzz::InstallDroppingLogSink();
  if (size == 0) {
    return 0;
  }
  // Every input starts from an agent with no state on disk.
  const std::filesystem::path folder = qxfuzz::ScratchFolder() / "agent";
  std::filesystem::remove_all(folder);
  const Agent agent = MakeAgent(folder);

  const std::uint8_t mode = data[0];
  if ((mode & 1U) != 0) {
    agent.processor->Receive(R"({"message_type": "HANDSHAKE", "handshake_status": "ok"})");
  }
  if ((mode & 2U) != 0) {
    agent.processor->ResetEvent(qxagent::kWaitForAdvancedSettings);
  }
  const std::string text = qxfuzz::AsText(data + 1, size - 1);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    agent.processor->Receive(text.substr(start, end - start));
    start = end + 1;
  }
  return 0;
}
