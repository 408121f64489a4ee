// The state documents the agent loads at start, damaged as a crash or a disk fault may leave them: each
// is written into an agent's folders and loaded by the component that owns it, as at start. A damaged
// document is logged and refused or set aside; nothing crashes or hangs. The first byte chooses the
// document, the rest is its contents. The automations also come as the server's document, which the
// automation manager weighs against its stored one at start.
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

#include "batch/automation_manager.h"
#include "batch/batch_instance_id.h"
#include "batch/batch_instance_pool.h"
#include "batch/batch_scheduler.h"
#include "batch/instance_state.h"
#include "batch/schedule_state_storage.h"
#include "batch/time_zone_converter.h"
#include "datasources/data_source_manager.h"
#include "datasources/data_source_pool.h"
#include "datasources/query_ordering.h"
#include "datasources/rule_manager.h"
#include "foundation/errors/errors.h"
#include "foundation/files/app_folders.h"
#include "foundation/json/json.h"
#include "foundation/settings/advanced_settings.h"
#include "foundation/settings/config_mgr.h"
#include "foundation/settings/first_install_holder.h"
#include "foundation/settings/id_holder.h"
#include "foundation/storage/file_storage.h"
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

using qxfuzz::kNow;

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
  kAutomations,
  kOfferedAutomations,
  kInstancePool,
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

class DroppingMessageQueue final : public qxagent::IMessageQueue {
 public:
  void Enqueue(Json /*message*/, const std::string& /*id*/) override {}
  void Dequeue(const std::string& /*id*/) override {}
  void Wake() override {}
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
  const auto queue = std::make_shared<DroppingMessageQueue>();
  const auto clock = std::make_shared<qxfuzz::PassClock>(kNow);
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
  const auto maker = qxagent::MakeAutomationStateStorageMaker(
      states, [] { return qxagent::ToWallTime(qxagent::Timestamp(kNow)); });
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
  qxagent::FirstInstallHolder holder(file, [] { return qxagent::ToWallTime(qxagent::Timestamp(kNow)); });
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
  try {
    const qxagent::IdHolder holder(file, true);
    (void)holder.GetId();
  } catch (const qxerrors::quorvex_error& error) {
    // Content without an id's form is refused as a file that cannot be read is; nothing else may raise.
    if (error.GetCode() != qxerrors::kCannotOpenFileForReading) {
      throw;
    }
  }
}

// What the fuzzer waits for from a component's worker: a flag raised once, with a bounded wait.
class Signal {
 public:
  void Raise() {
    {
      const std::lock_guard lock(mutex_);
      raised_ = true;
    }
    raised_changed_.notify_all();
  }
  // Bounded (4 s), so that a stuck worker shows as a timeout of the fuzzer and not as a silent skip.
  void Wait() {
    std::unique_lock lock(mutex_);
    raised_changed_.wait_for(lock, std::chrono::seconds(4), [&] { return raised_; });
  }

 private:
  // Guarded by mutex_.
  std::mutex mutex_;
  std::condition_variable raised_changed_;
  bool raised_ = false;
};

// Takes every due run the scheduler hands over and drops it; it never starts anything.
class DroppingPool final : public qxagent::IBatchInstancePool {
 public:
  void Start() override {}
  void Stop() override {}
  void AddBatchInstance(Json batch_instance) override { (void)qxagent::GetBatchInstanceId(batch_instance); }
  void AddBatchInstances(Json::array batch_instances) override {
    for (const Json& batch_instance : batch_instances) {
      (void)qxagent::GetBatchInstanceId(batch_instance);
    }
  }
  void ReviseWaitingRuns(const Json& /*scheduleItems*/, const qxagent::WaitingRunJudge& /*judge*/,
                         const qxagent::WithdrawnRunsListener& /*onWithdrawing*/) override {}
  void StopBatchInstance(Json /*message*/) override {}
};

// The real scheduler behind a front that tells the fuzzer which scheduler pass is the first to see the
// automations handed over.
class SignallingScheduler final : public qxagent::IBatchScheduler {
 public:
  SignallingScheduler(std::shared_ptr<qxagent::IBatchScheduler> inner,
                      std::shared_ptr<qxfuzz::PassClock> clock)
      : inner_(std::move(inner)), clock_(std::move(clock)) {}

  void SetSchedules(const Json& automations) override {
    inner_->SetSchedules(automations);
    // Every pass that begins from here on works on `automations`.
    passes_after_handover_ = clock_->Passes();
    handed_over_.Raise();
  }
  Json GetSchedules() const override { return inner_->GetSchedules(); }
  void StopBatchInstance(const Json& message) override { inner_->StopBatchInstance(message); }

  // Waits (bounded) for the first hand-over and then for a scheduler pass over what was handed over.
  void WaitForPassOverHandover() {
    handed_over_.Wait();
    clock_->WaitBeyond(passes_after_handover_);
  }

 private:
  // Constant after construction.
  const std::shared_ptr<qxagent::IBatchScheduler> inner_;
  const std::shared_ptr<qxfuzz::PassClock> clock_;
  // Written by the manager's worker before handed_over_ is raised, read by the fuzzer after it waited.
  std::atomic<int> passes_after_handover_{0};
  Signal handed_over_;
};

// "automations.json" as the automation manager loads it at start, and a server's automations document
// offered before that first step: the manager hands the newer of the two to the real batch scheduler,
// whose pass computes the next run of every schedule item (the clock moves a minute and more per pass,
// so that every pass recomputes) and hands the due ones to a pool that drops them.
void LoadAutomations(const fs::path& states, const Json& offered) {
  const auto clock = std::make_shared<qxfuzz::PassClock>(kNow, 61);
  const auto pool = std::make_shared<DroppingPool>();
  const auto install = std::make_shared<qxagent::FirstInstallHolder>(states / "first_install.json", [] {
    return qxagent::ToWallTime(qxagent::Timestamp(kNow - 30 * 86400));
  });
  const auto scheduler = std::make_shared<SignallingScheduler>(
      qxagent::MakeBatchScheduler(
          qxagent::MakeAutomationStateStorageMaker(
              states, [] { return qxagent::ToWallTime(qxagent::Timestamp(kNow)); }),
          qxagent::MakeTimezoneConverter, install, pool, [clock] { return clock->Read(); },
          std::chrono::milliseconds(5)),
      clock);
  const auto manager = qxagent::MakeAutomationManager(qxagent::MakeAutomationStorage(states), scheduler,
                                                      std::chrono::milliseconds(5));
  manager->SetSchedules(offered);
  manager->Start();
  // The first step hands over the stored document, the offered one or none (null), always once.
  scheduler->WaitForPassOverHandover();
  manager->Stop();
}

// A queued run: completes the moment it runs.
class CompletedAction final : public IBatchAction {
 public:
  Json Perform(Json /*input*/) const override { return Json(Json::object{{"status", "completed"}}); }
};

class CompletingInstanceMaker final : public qxagent::IBatchInstanceMaker {
 public:
  std::shared_ptr<IBatchAction> MakeBatchInstance(Json /*batch_instance*/,
                                                  qxagent::RunStopPredicate /*stop*/) const override {
    return std::make_shared<CompletedAction>();
  }
};

// Reports nothing and removes no file: a queued record's id may name any folder.
class IdleMaintainer final : public qxagent::IBatchInstanceMaintainer {
 public:
  void ReportFailure(const std::string& /*reason*/) override {}
  void ReportPending(const std::string& /*reason*/) override {}
  void Cleanup() override {}
};

// The pool's queue file in front of the fuzzer: raises `drained` once a document with no queued record
// was read or written, which ends the pool's work.
class DrainWatchingStorage final : public qxagent::IStorage {
 public:
  explicit DrainWatchingStorage(std::shared_ptr<qxagent::IStorage> inner) : inner_(std::move(inner)) {}

  Json Read() override {
    Json document = inner_->Read();
    Watch(document);
    return document;
  }
  void Write(const Json& value) override {
    inner_->Write(value);
    Watch(value);
  }
  void WaitDrained() { drained_.Wait(); }

 private:
  void Watch(const Json& document) {
    if (document["queue"].array_items().empty()) {
      drained_.Raise();
    }
  }

  // Constant after construction.
  const std::shared_ptr<qxagent::IStorage> inner_;
  Signal drained_;
};

// "instance_pool.json" as the batch instance pool loads it at start: every queued record runs (and
// completes at once) or leaves the queue unrun; a damaged file is an empty queue.
void LoadInstancePool(const fs::path& states, const std::string& contents) {
  qxfuzz::WriteFile(states / "instance_pool.json", contents);
  const auto storage = std::make_shared<DrainWatchingStorage>(qxagent::MakeInstancePoolStorage(states));
  const auto pool = qxagent::MakeBatchInstancePool(
      storage, std::make_shared<CompletingInstanceMaker>(),
      [](Json record) {
        (void)qxagent::MakeInstanceFolderName(record);
        return std::make_shared<IdleMaintainer>();
      },
      nullptr, [] { return qxagent::ToWallTime(qxagent::Timestamp(kNow)); }, std::chrono::milliseconds(5));
  pool->Start();
  storage->WaitDrained();
  pool->Stop();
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
    case kAutomations:
      qxfuzz::WriteFile(states / "automations.json", contents);
      LoadAutomations(states, Json());
      break;
    case kOfferedAutomations: {
      // Weighed against a stored document of timestamp 1, which wins over an offered one below that.
      qxfuzz::WriteFile(
          states / "automations.json",
          R"({"batch_schedules": [{"id": "stored", "name": "stored", "retry_minutes": "30",)"
          R"( "settings": "ENABLED WEEKLY:Mon AT:09-00-00"}], "eTag": "stored", "timestamp": 1})");
      std::string error;
      LoadAutomations(states, Json::parse(contents, error));
      break;
    }
    case kInstancePool:
      LoadInstancePool(states, contents);
      break;
    default:
      break;
  }
  return 0;
}
