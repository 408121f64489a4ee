// AgentCore: the running agent. The constructor builds every long-lived part and wires them; Run runs the
// core thread, which registers the eleven server-message handlers, starts the transport, starts the
// offline starter (local work begins after a countdown even when the server never answers), waits for the
// stop signal (kStopSignals, in either mode) and then stops the parts in a fixed order:
// automation manager, batch instance pool, download manager, rule manager, transport, self-updater last.
//
// Once the core thread has begun, the stop sequence always runs, also after an error in an earlier step:
// no thread is left joinable and no worker outlives the core. Run tells whether the agent ended by its
// stop signal; anything else is a failure that the command reports with exit code 1.
//
// Threads:   Run blocks its caller; inside it run the core thread, the stop-waiter thread and the offline
//            starter. Run blocks the stop signals in every thread it starts; only the stop waiter
//            unblocks them, once its handler is in place, and blocks them again before it removes it.
//            Run restores the caller's mask when it returns.
// Ownership: owns the parts (shared); the parts hold each other weakly. The handlers are kept by the core
//            and by the message processor.
// Errors:    the constructor passes on what a factory raises (the command does not catch it). Errors on
//            the core thread and the starter are logged ("EXCEPTION. {}...") and never leave them.
// Blocking:  Run returns after the stop signal and the ordered stop; a stop ends the countdown at once.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/agent_parts.h"
#include "core/stop_signal_waiter.h"
#include "core/uninstall_ack.h"
#include "foundation/settings/agent_settings_manager.h"
#include "foundation/system/mutex.h"
#include "messages/message_handler.h"

namespace qxagent {

// The core's timings and its wait for the stop signal, the real ones by default.
struct AgentCoreOptions {
  // The offline starter's wait before it looks at the advanced settings.
  std::chrono::milliseconds countdown = std::chrono::seconds(60);
  // How often the starter reads the eTag while none is stored, and how often the fallback wait for the
  // stop signal looks at its flag.
  std::chrono::milliseconds poll = std::chrono::milliseconds(100);
  // Returns once a stop signal (kStopSignals) has been handled; raises when the wait cannot be set
  // up, and the core then waits through a plain signal handler.
  std::function<void(bool service_mode)> wait_for_stop_signal = RunStopHandler;
};

// kStopSignals as a set: the service manager stops a service with SIGTERM and an operator a console with
// SIGINT, SIGHUP or SIGQUIT, but any may reach either mode, and each must stop the agent in order.
sigset_t StopSignalSet();

class AgentCore {
 public:
  // Builds the parts in this order: busy state, heartbeat engine, transport (with processor and queue),
  // data sources, rule manager, download manager, batch instance pool, automation manager, self-updater.
  // Raises std::invalid_argument when a factory is missing.
  AgentCore(AgentSettingsManager::Ptr settings, bool service_mode, AgentParts parts = RealAgentParts(),
            AgentCoreOptions options = {});
  ~AgentCore();
  AgentCore(const AgentCore&) = delete;
  AgentCore& operator=(const AgentCore&) = delete;

  // Runs the agent until it has stopped; true when it stopped because of its stop signal. Called once.
  bool Run();

  // Tells the server, over a short-lived connection of its own, that this agent is being removed
  // (uninstall_ack.h); gives up after the window. True when the acknowledgement was written.
  static bool SendUninstallAckMessage(const AgentSettingsManager::Ptr& settings,
                                      const UninstallAckOptions& options = {});

 private:
  void CoreThreadBody();
  void StartTransportSubsystem();
  void RegisterHandler(const std::shared_ptr<IMessageProcessor>& processor,
                       std::shared_ptr<IMessageHandler> handler);
  void ScheduleOfflineStarter();
  void OfflineStarterBody();
  // Waits up to `time`; true when the stop flag is set (at once when it is set during the wait).
  bool WaitForStop(std::chrono::milliseconds time);
  void WaitToStop();
  void StopWaiterBody();
  void Stop();
  bool IsStopping() const { return stop_.load(); }

  // Constant after construction; destroyed in the reverse order, the transport last.
  std::shared_ptr<ISubsystem> transport_;
  std::weak_ptr<IMessageProcessor> processor_;
  std::weak_ptr<IMessageQueue> message_queue_;
  std::function<std::optional<CertificateValidity>()> server_certificate_validity_;
  std::shared_ptr<IRuleManager> rule_manager_;
  std::shared_ptr<IDownloadManager> download_manager_;
  std::shared_ptr<IBatchInstancePool> batch_instance_pool_;
  std::shared_ptr<IAutomationManager> automation_manager_;
  std::shared_ptr<IDataSourceManager> data_source_manager_;
  std::shared_ptr<auto_update::IAutoUpdater> auto_updater_;
  std::shared_ptr<HeartbeatEngine> heartbeat_engine_;
  const AgentSettingsManager::Ptr settings_;
  std::shared_ptr<busy_mode::IMutableBusyState> busy_state_;
  const bool service_mode_;
  const AgentCoreOptions options_;

  // Read without a lock by the starter and the handlers' stop predicates; written under wake_mutex_.
  std::atomic<bool> stop_{false};
  // Set by the stop waiter when the signal came; read by Run after the core thread has been joined.
  std::atomic<bool> stopped_by_signal_{false};
  // Taken by Stop only; serialises the stop sequence.
  Mutex core_mutex_ QX_ACQUIRED_BEFORE(wake_mutex_);
  // Pairs with wake_: the starter's waits end at once when Stop sets the flag.
  Mutex wake_mutex_;
  CondVar wake_;

  // Written on the core thread only, in registration order.
  std::vector<std::shared_ptr<IMessageHandler>> handlers_;
  // The core thread is joined by Run; the other two by the core thread.
  std::thread core_thread_;
  std::thread stop_waiter_thread_;
  std::thread offline_starter_thread_;
};

}  // namespace qxagent
