// The state documents the agent loads at start, damaged as a crash or a disk fault may leave them: each
// is written into an agent's folders and loaded by the component that owns it, as at start. A damaged
// document is logged and refused or set aside; nothing crashes or hangs. The first byte chooses the
// document, the rest is its contents.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "batch/batch_instance_id.h"
#include "batch/instance_state.h"
#include "datasources/data_source_manager.h"
#include "datasources/data_source_pool.h"
#include "datasources/query_ordering.h"
#include "datasources/rule_manager.h"
#include "foundation/advanced_settings.h"
#include "foundation/app_folders.h"
#include "foundation/config_mgr.h"
#include "foundation/errors.h"
#include "foundation/file_storage.h"
#include "foundation/first_install_holder.h"
#include "foundation/id_holder.h"
#include "foundation/json.h"
#include "foundation/schedule_state_storage.h"
#include "fuzz_support.h"
#include "messages/message_policy.h"
#include "messages/message_queue.h"
#include "messages/message_queue_storage.h"
#include "messages/sync_message_queue.h"
#include "toolkits/autoupdate/update_state.h"
#include "transport/proxy_settings.h"
#include "transport/proxy_state.h"
#include "transport/proxy_url.h"

namespace {

using qxagent::Json;
namespace fs = std::filesystem;

constexpr std::int64_t kNow = 1700000000;

enum Document : std::uint8_t {
  kQueuedMessage,
  kRules,
  kRuleStates,
  kScheduleStates,
  kInstanceState,
  kUpdateState,
  kProxyState,
  kAdvancedSettings,
  kFirstInstall,
  kConfiguration,
  kAgentId,
  kDocumentCount,
};

// The queue loads its folder in its first pass and sends what is due.
void LoadQueuedMessage(const qxagent::AgentSettingsManager::Ptr& settings, const std::string& contents) {
  qxfuzz::WriteFile(settings->GetAppFolders()->GetMessagesPath() / "msg_fuzz.json", contents);
  const auto queue = qxagent::MakeSyncMessageQueue(
      qxagent::MakeMessageQueueStorage(settings->GetAppFolders()),
      qxagent::MakeSpecifiedIntervalsPolicy({900000, 1800000, 2700000}, 604800000LL), 300000,
      [](const Json&) { return true; }, [] { return false; });
  queue->Process(kNow * 1000);
  queue->Process(kNow * 1000 + 604800000LL);
}

class DroppingQueue final : public qxagent::IMessageQueue {
 public:
  void Enqueue(Json /*message*/, const std::string& /*id*/) override {}
  void Dequeue(const std::string& /*id*/) override {}
};

// Every query has run at once, with no rows.
class AnsweringPool final : public qxagent::IDataSourcePool {
 public:
  qxagent::DataSourceQueryFuture Enqueue(Json /*query*/) override {
    std::promise<Json> answer;
    answer.set_value(
        Json(Json::object{{"column_names", Json::object{}}, {"command_output", Json::object{}}}));
    return {answer.get_future().share(), false};
  }
};

// Counts the passes of the data-source manager by its clock, which each pass reads first.
class PassClock {
 public:
  qxagent::Timestamp Read() {
    {
      const std::lock_guard lock(mutex_);
      ++passes_;
    }
    changed_.notify_all();
    return qxagent::Timestamp(kNow);
  }
  int Passes() {
    const std::lock_guard lock(mutex_);
    return passes_;
  }
  // Waits until more than `passes` passes have begun (bounded, so that a stuck worker shows as a timeout
  // of the fuzzer and not as a silent skip).
  void WaitBeyond(int passes) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(4), [&] { return passes_ > passes; });
  }

 private:
  // Guarded by mutex_.
  std::mutex mutex_;
  std::condition_variable changed_;
  int passes_ = 0;
};

// "rules.json" and "rule_state.json" as the agent uses them: the rule manager reads the rules back and
// hands them to the data-source manager, whose pass reads the state of each due rule and starts it.
void LoadRules(const qxagent::AgentSettingsManager::Ptr& settings) {
  const fs::path states = settings->GetAppFolders()->GetStatesPath();
  Json rules;
  try {
    rules = qxagent::MakeRulesStorage(states)->Read();
  } catch (const qxerrors::quorvex_error&) {
    return;
  }
  const auto queue = std::make_shared<DroppingQueue>();
  const auto clock = std::make_shared<PassClock>();
  {
    const auto manager = qxagent::MakeDataSourceManager(
        qxagent::MakeRuleStateStorageMaker(states), std::make_shared<AnsweringPool>(),
        qxagent::DefaultDataSourceQueryLess, queue, settings, [] { return std::string("1.0.0.1"); },
        [clock] { return clock->Read(); }, std::chrono::hours(1));
    const int before = clock->Passes();
    manager->SetRules(rules);
    // A pass that began after SetRules finishes before the manager is gone.
    clock->WaitBeyond(before);
  }
}

void LoadScheduleStates(const fs::path& states) {
  const auto maker =
      qxagent::MakeAutomationStateStorageMaker(states, [] { return qxagent::Timestamp(kNow); });
  const auto storage = maker->Make("fuzz-schedule");
  try {
    storage->Write(storage->Read());
  } catch (const qxerrors::quorvex_error&) {
  }
}

void LoadInstanceState(const fs::path& states, const std::string& contents) {
  const Json instance(Json::object{{"id", "fuzz-automation"}, {"instance_start_time", "1700000000"}});
  qxfuzz::WriteFile(states / "instance" / qxagent::MakeInstanceFolderName(instance) / "instance_state.json",
                    contents);
  const auto storage = qxagent::MakeInstanceStorageMaker(instance, states)->Make("instance_state");
  const qxagent::BatchInstanceState state(storage);
  (void)state.GetPendingReason();
  (void)state.GetPercentCompleted();
  (void)state.GetIncrementalPercent();
  (void)state.GetLastProgressTimestamp();
  (void)state.GetErrorsCount();
  (void)state.GetWarningsCount();
  (void)state.GetMessagesCount();
  (void)state.GetLastProgressStatus();
}

void LoadUpdateState(const qxagent::AgentSettingsManager::Ptr& settings, const std::string& contents) {
  const fs::path file = GetUpdateStateFilePath(settings->GetAppFolders());
  qxfuzz::WriteFile(file, contents);
  auto_update::UpdateStateStore store(qxagent::MakeFileStorage(file));
  store.Load();
  (void)auto_update::GetUpdateStateName(store.LoadUpdateState());
  (void)store.LoadLastUpdateTime();
}

class FixedProxy final : public qxagent::proxy::IProxySettings {
 public:
  bool IsEnabled() override { return true; }
  Json GetSettings() override {
    return Json(Json::object{{"agent.proxy.hostname", "proxy.invalid"}, {"agent.proxy.port", "3128"}});
  }
  std::string GetUrl() override { return "http://proxy.invalid:3128"; }
  std::string GetName() override { return "fuzz"; }
};

void LoadProxyState(const qxagent::AgentSettingsManager::Ptr& settings, const std::string& contents) {
  qxfuzz::WriteFile(settings->GetAppFolders()->GetStatesPath() / "agent_proxy.json", contents);
  const auto state = qxagent::proxy::MakeProxyState(settings, std::make_shared<FixedProxy>());
  (void)state->GetProxySettings();
  state->OnConnectionFailed();
}

// Every setting the document names, read as each type the agent reads settings as.
void LoadAdvancedSettings(const qxagent::AgentSettingsManager::Ptr& settings, const std::string& contents) {
  const fs::path file = qxagent::AdvancedSettings::GetFilePath(settings->GetAppFolders());
  qxfuzz::WriteFile(file, contents);
  std::shared_ptr<qxagent::AdvancedSettings> loaded;
  try {
    loaded = std::make_shared<qxagent::AdvancedSettings>(qxagent::MakeFileStorage(file));
  } catch (const qxerrors::quorvex_error&) {
    return;
  }
  const Json document = Json::parse(contents);
  for (const Json& item : document["settings"].array_items()) {
    const std::string& name = item["name"].string_value();
    (void)loaded->GetString(name, "");
    (void)loaded->GetBool(name, true);
    (void)loaded->GetNumber(name, 7);
    (void)loaded->GetJson(name, "{}");
    (void)loaded->GetImage(name, "");
  }
}

void LoadFirstInstall(const fs::path& states, const std::string& contents) {
  const fs::path file = states / "first_install.json";
  qxfuzz::WriteFile(file, contents);
  qxagent::FirstInstallHolder holder(file, [] { return qxagent::Timestamp(kNow); });
  (void)holder.GetTimestamp();
}

// "agent.cfg": only read here, never used to make folders, since its paths may name any place.
void LoadConfiguration(const fs::path& folder, const std::string& contents) {
  const fs::path file = folder / "agent.cfg";
  qxfuzz::WriteFile(file, contents);
  const auto config = qxagent::MakeConfigMgr(file.string(), "{}");
  const qxagent::AppFolders folders(config);
  (void)folders.GetCfgPath();
  (void)folders.GetLogsPath();
  (void)folders.GetMessagesPath();
  (void)folders.GetTempPath("fuzz");
  (void)folders.GetAutoupdatePath();
  (void)folders.GetDownloadsPath();
  (void)folders.GetDumpsPath();
  for (const char* key :
       {"loglevel", "max_log_file_size_mb", "retention_count", "retention_total_size_max_mb",
        "retention_free_space_threshold_mb", "retention_low_space_count", "test_version"}) {
    (void)config->GetValue(key, Json());
  }
  (void)qxagent::proxy::ReadSettingValue(*config, "proxy\\use_proxy", "");
  (void)qxagent::proxy::ParseProxyUrl(qxagent::proxy::ReadSettingValue(*config, "proxy\\url", ""));
}

void LoadAgentId(const fs::path& folder, const std::string& contents) {
  const fs::path file = folder / "cfg" / "agent_id.txt";
  qxfuzz::WriteFile(file, contents);
  const qxagent::IdHolder holder(file, true);
  (void)holder.GetId();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qxfuzz::InstallDroppingLogSink();
  if (size == 0) {
    return 0;
  }
  const auto document = static_cast<Document>(data[0] % kDocumentCount);
  const std::string contents = qxfuzz::AsText(data + 1, size - 1);
  const fs::path folder = qxfuzz::ScratchFolder() / "agent";
  fs::remove_all(folder);

  switch (document) {
    case kConfiguration:
      LoadConfiguration(folder, contents);
      return 0;
    case kAgentId:
      LoadAgentId(folder, contents);
      return 0;
    default:
      break;
  }
  const auto settings = qxfuzz::MakeFuzzSettings(folder);
  const fs::path states = settings->GetAppFolders()->GetStatesPath();
  switch (document) {
    case kQueuedMessage:
      LoadQueuedMessage(settings, contents);
      break;
    case kRules:
      qxfuzz::WriteFile(states / "rules.json", contents);
      LoadRules(settings);
      break;
    case kRuleStates:
      qxfuzz::WriteFile(states / "rules.json",
                        R"({"eTag": "e1", "timestamp": 1, "alert_rules": {)"
                        R"("a": {"query_id": "q1", "eval_frequency": "60", "name": "A"},)"
                        R"("b": {"query_id": "q2", "eval_frequency": "3600", "name": "B"}}})");
      qxfuzz::WriteFile(states / "rule_state.json", contents);
      LoadRules(settings);
      break;
    case kScheduleStates:
      qxfuzz::WriteFile(states / "schedule_state.json", contents);
      LoadScheduleStates(states);
      break;
    case kInstanceState:
      LoadInstanceState(states, contents);
      break;
    case kUpdateState:
      LoadUpdateState(settings, contents);
      break;
    case kProxyState:
      LoadProxyState(settings, contents);
      break;
    case kAdvancedSettings:
      LoadAdvancedSettings(settings, contents);
      break;
    case kFirstInstall:
      LoadFirstInstall(states, contents);
      break;
    default:
      break;
  }
  return 0;
}
