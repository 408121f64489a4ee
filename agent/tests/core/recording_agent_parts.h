// Recording stand-ins for the agent core's parts: every Start, Stop and handler registration goes into one
// journal in the order it happened, so that a test can check the core's order of work across threads.
// A part can be told to raise from its Start or Stop. The stop-signal wait is a gate that the test opens.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "core/agent_core.h"
#include "core/agent_parts.h"
#include "fakes/datasources/fake_data_source_manager.h"
#include "fakes/datasources/fake_data_source_pool.h"
#include "fakes/recording_message_queue.h"

namespace qxtest {

// The shared record of what the parts were asked to do, e.g. "start rule manager", "stop transport".
class PartJournal {
 public:
  void Add(const std::string& entry) {
    {
      const std::lock_guard lock(mutex_);
      entries_.push_back(entry);
    }
    changed_.notify_all();
  }

  std::vector<std::string> Entries() const {
    const std::lock_guard lock(mutex_);
    return entries_;
  }

  // The entries that begin with `prefix`, in order.
  std::vector<std::string> EntriesStartingWith(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const std::string& entry : Entries()) {
      if (entry.starts_with(prefix)) {
        found.push_back(entry);
      }
    }
    return found;
  }

  // Waits until `entry` has been added; false after `timeout`.
  bool WaitFor(const std::string& entry, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const std::string& added : entries_) {
        if (added == entry) {
          return true;
        }
      }
      return false;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  std::vector<std::string> entries_;
};

// Which parts raise, by name ("transport", "rule manager", ...), from Start or Stop.
struct PartFaults {
  std::set<std::string> failingStart;
  std::set<std::string> failingStop;
};

class RecordingSubsystem {
 public:
  RecordingSubsystem(std::string name, std::shared_ptr<PartJournal> journal, PartFaults faults)
      : name_(std::move(name)), journal_(std::move(journal)), faults_(std::move(faults)) {}

  void RecordStart() {
    journal_->Add("start " + name_);
    if (faults_.failingStart.contains(name_)) {
      throw std::runtime_error(name_ + " cannot start");
    }
  }
  void RecordStop() {
    journal_->Add("stop " + name_);
    if (faults_.failingStop.contains(name_)) {
      throw std::runtime_error(name_ + " cannot stop");
    }
  }

 private:
  const std::string name_;
  const std::shared_ptr<PartJournal> journal_;
  const PartFaults faults_;
};

// Records each registration as "register" and keeps the handlers' types in order.
class RecordingMessageProcessor : public qxagent::IMessageProcessor {
 public:
  explicit RecordingMessageProcessor(std::shared_ptr<PartJournal> journal) : journal_(std::move(journal)) {}

  void RegisterHandler(std::shared_ptr<qxagent::IMessageHandler> handler) override {
    {
      const std::lock_guard lock(mutex_);
      const qxagent::IMessageHandler& registered = *handler;
      types_.emplace_back(typeid(registered));
      handlers_.push_back(std::move(handler));
    }
    journal_->Add("register");
  }
  void SetEvent(const std::string& /*name*/) override {}
  void ResetEvent(const std::string& /*name*/) override {}
  bool Send_Message(const qxagent::Json& /*message*/) override { return false; }

  std::vector<std::type_index> HandlerTypes() const {
    const std::lock_guard lock(mutex_);
    return types_;
  }

 private:
  const std::shared_ptr<PartJournal> journal_;
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::vector<std::type_index> types_;
  std::vector<std::shared_ptr<qxagent::IMessageHandler>> handlers_;
};

// Owns the processor and the queue, as the real transport does.
class RecordingTransportPart : public qxagent::ISubsystem, public RecordingSubsystem {
 public:
  RecordingTransportPart(std::shared_ptr<PartJournal> journal, PartFaults faults)
      : RecordingSubsystem("transport", journal, std::move(faults)),
        processor_(std::make_shared<RecordingMessageProcessor>(journal)),
        queue_(std::make_shared<RecordingMessageQueue>()) {}

  void Start() override {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    sigterm_blocked_on_start_ = sigismember(&mask, SIGTERM) == 1;
    sigint_blocked_on_start_ = sigismember(&mask, SIGINT) == 1;
    RecordStart();
  }
  void Stop() override { RecordStop(); }

  // Whether the thread that started the transport had SIGTERM, SIGINT blocked.
  std::atomic<bool> sigterm_blocked_on_start_{false};
  std::atomic<bool> sigint_blocked_on_start_{false};
  const std::shared_ptr<RecordingMessageProcessor> processor_;
  const std::shared_ptr<RecordingMessageQueue> queue_;
};

class RecordingRuleManager : public qxagent::IRuleManager, public RecordingSubsystem {
 public:
  using RecordingSubsystem::RecordingSubsystem;
  void Start() override { RecordStart(); }
  void Stop() override { RecordStop(); }
  void OnRules(qxagent::Json /*message*/) override {}
  qxagent::Json GetRules() override { return {}; }
};

class RecordingDownloadManager : public qxagent::IDownloadManager, public RecordingSubsystem {
 public:
  using RecordingSubsystem::RecordingSubsystem;
  void Start() override { RecordStart(); }
  void Stop() override { RecordStop(); }
  void RequestDownload(qxagent::Json /*config*/) override {}
  void OnMetadataReceived(qxagent::Json /*message*/) override {}
  qxagent::Json GetDownloadStatus(qxagent::Json /*config*/) override { return {}; }
};

class RecordingBatchInstancePool : public qxagent::IBatchInstancePool, public RecordingSubsystem {
 public:
  using RecordingSubsystem::RecordingSubsystem;
  void Start() override { RecordStart(); }
  void Stop() override { RecordStop(); }
  void AddBatchInstance(qxagent::Json /*batchInstance*/) override {}
  void AddBatchInstances(qxagent::Json::array /*batchInstances*/) override {}
  void ReviseWaitingRuns(const qxagent::Json::array& /*scheduleItems*/) override {}
  void StopBatchInstance(qxagent::Json /*message*/) override {}
};

class RecordingAutomationManager : public qxagent::IAutomationManager, public RecordingSubsystem {
 public:
  using RecordingSubsystem::RecordingSubsystem;
  void Start() override { RecordStart(); }
  void Stop() override { RecordStop(); }
  void SetSchedules(const qxagent::Json& /*automations*/) override {}
  qxagent::Json GetSchedules() const override { return {}; }
  void StopBatchInstance(const qxagent::Json& /*message*/) override {}
};

class RecordingAutoUpdater : public auto_update::IAutoUpdater, public RecordingSubsystem {
 public:
  using RecordingSubsystem::RecordingSubsystem;
  bool IsDownloadUpdateRequired(const std::string& /*version*/) override { return false; }
  auto_update::UpdateState GetUpdateState() override { return auto_update::UpdateState::NONE; }
  auto_update::UpdateType GetUpdateType() override { return auto_update::UpdateType::UNKNOWN; }
  void StartDirectUpdateDownload(const std::string& /*version*/, const std::string& /*link*/, int /*timeout*/,
                                 std::function<void()> /*onSuccess*/,
                                 std::function<void()> /*onFailure*/) override {}
  bool On_NewVersionDownloaded(
      const qxagent::Json& /*message*/,
      std::function<bool(const qxagent::Json&, const std::filesystem::path&)> /*writer*/) override {
    return false;
  }
  void Stop() override { RecordStop(); }
};

// The parts a recording core is made of, and what the factories were given.
struct RecordingParts {
  std::shared_ptr<PartJournal> journal = std::make_shared<PartJournal>();
  PartFaults faults;
  // Set by the factories.
  std::shared_ptr<RecordingTransportPart> transport;
  bool updaterConsoleMode = false;

  qxagent::AgentParts Factories() {
    qxagent::AgentParts parts;
    parts.makeTransport = [this](const qxagent::AgentSettingsManager::Ptr&,
                                 std::shared_ptr<qxagent::HeartbeatEngine>,
                                 std::shared_ptr<busy_mode::IMutableBusyState>) {
      transport = std::make_shared<RecordingTransportPart>(journal, faults);
      return qxagent::TransportParts{transport, transport->processor_, transport->queue_};
    };
    parts.makeDataSources = [](const qxagent::AgentSettingsManager::Ptr&,
                               std::weak_ptr<qxagent::IMessageQueue>) {
      return qxagent::DataSourceParts{std::make_shared<FakeDataSourcePool>(),
                                      std::make_shared<FakeDataSourceManager>()};
    };
    parts.makeRuleManager = [this](std::shared_ptr<qxagent::IDataSourceManager>,
                                   const std::filesystem::path&) {
      return std::make_shared<RecordingRuleManager>("rule manager", journal, faults);
    };
    parts.makeDownloadManager = [this](std::weak_ptr<qxagent::IMessageProcessor>,
                                       qxagent::AgentSettingsManager::Ptr) {
      return std::make_shared<RecordingDownloadManager>("download manager", journal, faults);
    };
    parts.makeBatchInstancePool =
        [this](std::weak_ptr<qxagent::IDownloadManager>, std::weak_ptr<qxagent::IDataSourceManager>,
               std::weak_ptr<qxagent::IDataSourcePool>, std::weak_ptr<qxagent::IMessageQueue>,
               std::shared_ptr<qxagent::AgentSettingsManager>) {
          return std::make_shared<RecordingBatchInstancePool>("batch instance pool", journal, faults);
        };
    parts.makeAutomationManager = [this](std::weak_ptr<qxagent::IBatchInstancePool>,
                                         std::shared_ptr<qxagent::AgentSettingsManager>) {
      return std::make_shared<RecordingAutomationManager>("automation manager", journal, faults);
    };
    parts.makeAutoUpdater = [this](const qxagent::AgentSettingsManager::Ptr&, bool consoleMode) {
      updaterConsoleMode = consoleMode;
      return std::make_shared<RecordingAutoUpdater>("self-updater", journal, faults);
    };
    return parts;
  }
};

// The core's stop-signal wait as a gate: the wait records its mode and returns once the test opens it.
class StopGate {
 public:
  // The wait function for AgentCoreOptions.
  std::function<void(bool)> Wait() {
    return [this](bool serviceMode) {
      std::unique_lock lock(mutex_);
      waiting_ = true;
      service_mode_ = serviceMode;
      changed_.notify_all();
      // The bound only ends a failing test.
      changed_.wait_for(lock, std::chrono::seconds(60), [this] { return open_; });
    };
  }

  bool WaitUntilWaiting(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return waiting_; });
  }

  void Open() {
    {
      const std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }

  bool ServiceMode() const {
    const std::lock_guard lock(mutex_);
    return service_mode_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  bool waiting_ = false;
  bool open_ = false;
  bool service_mode_ = false;
};

}  // namespace qxtest
