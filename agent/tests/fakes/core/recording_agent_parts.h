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
#include "fakes/batch/recording_automation_manager.h"
#include "fakes/batch/recording_batch_instance_pool.h"
#include "fakes/datasources/fake_data_source_manager.h"
#include "fakes/datasources/fake_data_source_pool.h"
#include "fakes/datasources/recording_rule_manager.h"
#include "fakes/downloads/recording_download_manager.h"
#include "fakes/messages/recording_message_processor.h"
#include "fakes/messages/recording_message_queue.h"
#include "fakes/toolkits/autoupdate/fake_auto_updater.h"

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
  std::set<std::string> failing_start;
  std::set<std::string> failing_stop;
};

class RecordingSubsystem {
 public:
  RecordingSubsystem(std::string name, std::shared_ptr<PartJournal> journal, PartFaults faults)
      : name_(std::move(name)), journal_(std::move(journal)), faults_(std::move(faults)) {}

  void RecordStart() {
    journal_->Add("start " + name_);
    if (faults_.failing_start.contains(name_)) {
      throw std::runtime_error(name_ + " cannot start");
    }
  }
  void RecordStop() {
    journal_->Add("stop " + name_);
    if (faults_.failing_stop.contains(name_)) {
      throw std::runtime_error(name_ + " cannot stop");
    }
  }

 private:
  const std::string name_;
  const std::shared_ptr<PartJournal> journal_;
  const PartFaults faults_;
};

// Owns the processor and the queue, as the real transport does.
class RecordingTransportPart : public qxagent::ISubsystem, public RecordingSubsystem {
 public:
  RecordingTransportPart(std::shared_ptr<PartJournal> journal, PartFaults faults)
      : RecordingSubsystem("transport", journal, std::move(faults)),
        processor(MakeProcessor(journal)),
        queue(std::make_shared<RecordingMessageQueue>()) {}

  void Start() override {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    sigterm_blocked_on_start = sigismember(&mask, SIGTERM) == 1;
    sigint_blocked_on_start = sigismember(&mask, SIGINT) == 1;
    RecordStart();
  }
  void Stop() override { RecordStop(); }

  // Whether the thread that started the transport had SIGTERM, SIGINT blocked.
  std::atomic<bool> sigterm_blocked_on_start{false};
  std::atomic<bool> sigint_blocked_on_start{false};
  const std::shared_ptr<RecordingMessageProcessor> processor;
  const std::shared_ptr<RecordingMessageQueue> queue;

 private:
  // Journals each registration as "register" and refuses every message, as a processor without a
  // connection does.
  static std::shared_ptr<RecordingMessageProcessor> MakeProcessor(
      const std::shared_ptr<PartJournal>& journal) {
    auto processor = std::make_shared<RecordingMessageProcessor>();
    processor->SetAccepting(false);
    processor->OnRegister([journal] { journal->Add("register"); });
    return processor;
  }
};

// The parts a recording core is made of, and what the factories were given.
struct RecordingParts {
  std::shared_ptr<PartJournal> journal = std::make_shared<PartJournal>();
  PartFaults faults;
  // Set by the factories.
  std::shared_ptr<RecordingTransportPart> transport;
  bool updater_console_mode = false;

  qxagent::AgentParts Factories() {
    qxagent::AgentParts parts;
    parts.make_transport = [this](const qxagent::AgentSettingsManager::Ptr&,
                                  std::shared_ptr<qxagent::HeartbeatEngine>,
                                  std::shared_ptr<busy_mode::IMutableBusyState>) {
      transport = std::make_shared<RecordingTransportPart>(journal, faults);
      return qxagent::TransportParts{transport, transport->processor, transport->queue, {}};
    };
    parts.make_data_sources = [](const qxagent::AgentSettingsManager::Ptr&,
                                 std::weak_ptr<qxagent::IMessageQueue>) {
      return qxagent::DataSourceParts{std::make_shared<FakeDataSourcePool>(),
                                      std::make_shared<FakeDataSourceManager>()};
    };
    parts.make_rule_manager = [this](std::shared_ptr<qxagent::IDataSourceManager>,
                                     const std::filesystem::path&) {
      const auto subsystem = std::make_shared<RecordingSubsystem>("rule manager", journal, faults);
      RecordingRuleManager::Hooks hooks;
      hooks.start = [subsystem] { subsystem->RecordStart(); };
      hooks.stop = [subsystem] { subsystem->RecordStop(); };
      return std::make_shared<RecordingRuleManager>(std::move(hooks));
    };
    parts.make_download_manager = [this](std::weak_ptr<qxagent::IMessageProcessor>,
                                         qxagent::AgentSettingsManager::Ptr) {
      const auto subsystem = std::make_shared<RecordingSubsystem>("download manager", journal, faults);
      RecordingDownloadManager::Hooks hooks;
      hooks.start = [subsystem] { subsystem->RecordStart(); };
      hooks.stop = [subsystem] { subsystem->RecordStop(); };
      return std::make_shared<RecordingDownloadManager>(std::move(hooks));
    };
    parts.make_batch_instance_pool =
        [this](std::weak_ptr<qxagent::IDownloadManager>, std::weak_ptr<qxagent::IDataSourceManager>,
               std::weak_ptr<qxagent::IDataSourcePool>, std::weak_ptr<qxagent::IMessageQueue>,
               std::shared_ptr<qxagent::AgentSettingsManager>) {
          const auto subsystem = std::make_shared<RecordingSubsystem>("batch instance pool", journal, faults);
          auto pool = std::make_shared<RecordingBatchInstancePool>();
          pool->OnStart([subsystem] { subsystem->RecordStart(); });
          pool->OnStop([subsystem] { subsystem->RecordStop(); });
          return pool;
        };
    parts.make_automation_manager = [this](std::weak_ptr<qxagent::IBatchInstancePool>,
                                           std::shared_ptr<qxagent::AgentSettingsManager>) {
      const auto subsystem = std::make_shared<RecordingSubsystem>("automation manager", journal, faults);
      RecordingAutomationManager::Hooks hooks;
      hooks.start = [subsystem] { subsystem->RecordStart(); };
      hooks.stop = [subsystem] { subsystem->RecordStop(); };
      return std::make_shared<RecordingAutomationManager>(std::move(hooks));
    };
    parts.make_auto_updater = [this](const qxagent::AgentSettingsManager::Ptr&, bool console_mode) {
      updater_console_mode = console_mode;
      const auto subsystem = std::make_shared<RecordingSubsystem>("self-updater", journal, faults);
      FakeAutoUpdater::Hooks hooks;
      hooks.stop = [subsystem] { subsystem->RecordStop(); };
      return std::make_shared<FakeAutoUpdater>(false, FakeAutoUpdater::Download::Keep, std::move(hooks));
    };
    return parts;
  }
};

// The core's stop-signal wait as a gate: the wait records its mode and returns once the test opens it.
class StopGate {
 public:
  // The wait function for AgentCoreOptions.
  std::function<void(bool)> Wait() {
    return [this](bool service_mode) {
      std::unique_lock lock(mutex_);
      waiting_ = true;
      service_mode_ = service_mode;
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
