/*
 * Builds the agent's parts from factories, runs them under one core thread and stops them in
 * order. Run blocks the stop signals, then starts and joins the core thread. That thread registers
 * the message handlers, starts the transport, and launches a starter thread that holds the four
 * managers back until a countdown has passed and the advanced settings have arrived. It then waits
 * for a stop signal, which a further thread takes. Stop ends the starter first and the parts after
 * it, so nothing is started while the parts are being stopped.
 */
#include "core/agent_core.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "foundation/errors/invoke_safely.h"
#include "foundation/files/file_creation_mask.h"
#include "foundation/log/logger.h"
#include "foundation/system/thread_name.h"
#include "messages/handlers/clock_sync.h"
#include "messages/handlers/handler_roster.h"
#include "toolkits/autoupdate/installer_helper.h"
#include "toolkits/uninstall_agent/linux/uninstall_agent.h"

namespace qxagent {

// The mask in Run and the unblocking in the fallback wait both come from this set, so they cannot
// disagree about which signals count.
sigset_t StopSignalSet() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal_number : kStopSignals) {
    sigaddset(&signals, signal_number);
  }
  return signals;
}

namespace {

// The signal that the plain handler of the fallback wait took, 0 before; lock-free, so the handler may
// store it.
std::atomic<int> g_fallback_stop_signal{0};
// With a lock inside, the handler could interrupt the very thread that holds it and wait forever,
// so the build fails instead.
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void OnFallbackStopSignal(int signal_number) {
  g_fallback_stop_signal.store(signal_number);
}

template <typename Factory>
void RequireFactory(const Factory& factory, const char* name) {
  if (!factory) {
    throw std::invalid_argument(std::string("AgentCore: no factory for ") + name);
  }
}

void RequireFactories(const AgentParts& parts) {
  RequireFactory(parts.make_transport, "the transport");
  RequireFactory(parts.make_data_sources, "the data sources");
  RequireFactory(parts.make_rule_manager, "the rule manager");
  RequireFactory(parts.make_download_manager, "the download manager");
  RequireFactory(parts.make_batch_instance_pool, "the batch instance pool");
  RequireFactory(parts.make_automation_manager, "the automation manager");
  RequireFactory(parts.make_auto_updater, "the self-updater");
}

// Runs one step of the stop sequence; its error is logged and the sequence goes on.
void StopSafely(const std::function<void()>& stop) {
  InvokeSafely(false, [&] {
    stop();
    return true;
  });
}

}  // namespace

AgentCore::AgentCore(AgentSettingsManager::Ptr settings, bool service_mode, AgentParts parts,
                     AgentCoreOptions options)
    : settings_(std::move(settings)), service_mode_(service_mode), options_(std::move(options)) {
  // All factories are checked before the first is called, so a missing one throws before any part
  // has been built.
  RequireFactories(parts);
  busy_state_ = busy_mode::MakeMutableBusyState();
  heartbeat_engine_ = std::make_shared<HeartbeatEngine>(settings_->GetAgentIdHolder());
  // The order follows what each factory takes: the transport yields the processor and the queue
  // that later parts need, and the batch pool needs the download manager and the data sources.
  TransportParts transport = parts.make_transport(settings_, heartbeat_engine_, busy_state_);
  processor_ = transport.processor;
  message_queue_ = transport.queue;
  transport_ = std::move(transport.transport);
  server_certificate_validity_ = std::move(transport.server_certificate_validity);
  const DataSourceParts data_sources = parts.make_data_sources(settings_, message_queue_);
  rule_manager_ = parts.make_rule_manager(data_sources.manager, settings_->GetAppFolders()->GetStatesPath());
  download_manager_ = parts.make_download_manager(processor_, settings_);
  batch_instance_pool_ = parts.make_batch_instance_pool(download_manager_, data_sources.manager,
                                                        data_sources.pool, message_queue_, settings_);
  automation_manager_ = parts.make_automation_manager(batch_instance_pool_, settings_);
  data_source_manager_ = data_sources.manager;
  auto_updater_ = parts.make_auto_updater(settings_, !service_mode_);
}

AgentCore::~AgentCore() {
  // Run joins every thread it starts; these guard a core whose Run was left by an error of the
  // thread library itself.
  for (std::thread* thread : {&offline_starter_thread_, &stop_waiter_thread_, &core_thread_}) {
    // Destroying a std::thread that is still joinable would terminate the process.
    if (thread->joinable()) {
      thread->join();
    }
  }
}

bool AgentCore::Run() {
  SetUmask();
  QXLOG(qxlogger::TL::Info, "Run core");
  // Clears what an earlier Run may have left: with stop_ still set, WaitForStop would return at
  // once and the managers would never start.
  stop_.store(false);
  stopped_by_signal_.store(false);
  // Threads inherit the mask: only the stop waiter, which reads the pending signal, ever takes it.
  const sigset_t stop_signal = StopSignalSet();
  sigset_t previous_mask;
  pthread_sigmask(SIG_BLOCK, &stop_signal, &previous_mask);
  core_thread_ = std::thread([this] {
    SetCurrentThreadName("qx-core");
    CoreThreadBody();
  });
  core_thread_.join();
  // The caller's mask returns only after the core thread has ended. A stop signal still pending
  // then is delivered now if that mask lets it through.
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  QXLOG(qxlogger::TL::Info, "Exit core");
  // False means that the core ended without taking a stop signal, because its start failed or the
  // wait could not be set up.
  return stopped_by_signal_.load();
}

bool AgentCore::SendUninstallAckMessage(const AgentSettingsManager::Ptr& settings,
                                        const UninstallAckOptions& options) {
  return SendUninstallAck(settings, options);
}

void AgentCore::CoreThreadBody() {
  // If the transport fails to start, the starter and the wait are skipped and control goes
  // straight to Stop.
  InvokeSafely(false, [this] {
    QXLOG(qxlogger::TL::Info, "Core thread started");
    StartTransportSubsystem();
    ScheduleOfflineStarter();
    WaitToStop();
    return true;
  });
  // Also after an error above: the starter must be joined and the workers stopped before the core goes.
  Stop();
  QXLOG(qxlogger::TL::Info, "Core thread stopped");
}

void AgentCore::RegisterHandler(const std::shared_ptr<IMessageProcessor>& processor,
                                std::shared_ptr<IMessageHandler> handler) {
  processor->RegisterHandler(handler);
  handlers_.push_back(std::move(handler));
}

void AgentCore::StartTransportSubsystem() {
  const std::shared_ptr<IMessageProcessor> processor = processor_.lock();
  // The core does not own the processor; it can only be used while another part still holds it.
  if (!processor) {
    throw std::logic_error("AgentCore: the message processor is gone");
  }
  HandlerParts parts;
  parts.processor = processor;
  parts.settings = settings_;
  // This captures the bare core pointer, so whoever keeps the function must not call it after the
  // core is destroyed.
  parts.stop = [this] { return IsStopping(); };
  parts.service_mode = service_mode_;
  parts.auto_updater = auto_updater_;
  parts.heartbeat_engine = heartbeat_engine_;
  parts.busy_state = busy_state_;
  parts.handshake.install_type = [] { return MakeInstallerHelper()->GetInstallType(); };
  // The server's time must also lie within the certificate it presented on the connection bringing it.
  parts.handshake.server_time_bounds = [validity = server_certificate_validity_] {
    return validity ? ConnectionServerTimeBounds(validity()) : AgentServerTimeBounds();
  };
  parts.uninstall.make_ack = MakeUninstallAck;
  parts.uninstall.run_uninstall = [](const AgentSettingsManager::Ptr& settings,
                                     process_tools::StopPendingFunc stop_pending) {
    return UninstallAgent::RunUninstall(settings, std::move(stop_pending));
  };
  parts.uninstall.report_removal = [](const AgentSettingsManager::Ptr& settings) {
    UninstallAgent::ReportServerRemoval(settings);
  };
  parts.message_queue = message_queue_;
  parts.data_source_manager = data_source_manager_;
  parts.download_manager = download_manager_;
  parts.automation_manager = automation_manager_;
  parts.rule_manager = rule_manager_;
  parts.update_writer = DownloadBinary;
  for (const HandlerRow& row : HandlerRoster()) {
    RegisterHandler(processor, row.make(parts));
  }

  // Starting comes last, so that a message arriving at once already finds its handler registered.
  transport_->Start();
}

void AgentCore::ScheduleOfflineStarter() {
  offline_starter_thread_ = std::thread([this] {
    SetCurrentThreadName("qx-offline");
    InvokeSafely(false, [this] {
      OfflineStarterBody();
      return true;
    });
  });
}

// Gives true when a stop was requested and false when the time ran out. The predicate makes a stop
// requested before the call return at once and a spurious wake-up wait on.
bool AgentCore::WaitForStop(std::chrono::milliseconds time) {
  UniqueLock lock(wake_mutex_);
  return wake_.WaitFor(lock, time, [this] { return IsStopping(); });
}

void AgentCore::OfflineStarterBody() {
  QXLOG(qxlogger::TL::Info, "Starting offline mode countdown");
  if (WaitForStop(options_.countdown)) {
    return;
  }
  const std::shared_ptr<AdvancedSettings> advanced_settings = settings_->GetAdvancedSettings();
  // With the settings already there, the managers start right after the countdown; otherwise the
  // ETag is looked at again after each poll interval.
  if (advanced_settings->GetETag().empty()) {
    QXLOG(qxlogger::TL::Info, "Advanced settings are still not received");
    while (advanced_settings->GetETag().empty()) {
      if (WaitForStop(options_.poll)) {
        return;
      }
    }
  }
  QXLOG(qxlogger::TL::Info, "Offline mode countdown is complete, starting now if not started yet");
  // No stop is checked for from here on: one that arrives now waits in Stop's join until this
  // thread is done, and the managers are stopped after that.
  rule_manager_->Start();
  download_manager_->Start();
  batch_instance_pool_->Start();
  automation_manager_->Start();
}

void AgentCore::WaitToStop() {
  // The stop signals stay blocked here and in the waiter, which takes them from the pending set, so that
  // no signal meets the default action that ends the agent without its ordered stop.
  stop_waiter_thread_ = std::thread([this] {
    SetCurrentThreadName("qx-stop-waiter");
    StopWaiterBody();
  });
  stop_waiter_thread_.join();
}

void AgentCore::StopWaiterBody() {
  QXLOG(qxlogger::TL::Info, "Start to wait for stop signal");
  try {
    // Returning normally means that a stop signal was taken; an exception means that this way of
    // waiting failed and the fallback takes over.
    options_.wait_for_stop_signal(service_mode_);
    stopped_by_signal_.store(true);
  } catch (const std::exception& error) {
    // A plain handler needs no descriptor and no thread: it only raises a flag that this thread polls.
    // It is in place before the line below, which tells that the signal is now awaited.
    g_fallback_stop_signal.store(0);
    struct sigaction action {};
    action.sa_handler = OnFallbackStopSignal;
    sigemptyset(&action.sa_mask);
    struct sigaction previous[std::size(kStopSignals)]{};
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
      if (sigaction(kStopSignals[i], &action, &previous[i]) != 0) {
        QXLOG(qxlogger::TL::Error, "Stop signal wait failed: {}. Cannot wait for signal {}: {}. Stopping",
              error.what(), kStopSignals[i], std::strerror(errno));
        // Puts back the handlers replaced so far. The return leaves stopped_by_signal_ false, and
        // the core goes on to stop without a signal.
        for (std::size_t j = 0; j < i; ++j) {
          sigaction(kStopSignals[j], &previous[j], nullptr);
        }
        return;
      }
    }
    const sigset_t own = StopSignalSet();
    // Only this thread unblocks the signals, and only once every handler is in place, so a signal
    // already pending reaches the handler and not the default action.
    pthread_sigmask(SIG_UNBLOCK, &own, nullptr);
    QXLOG(qxlogger::TL::Error, "Stop signal wait failed: {}. Waiting for signal {} or {} by polling",
          error.what(), kStopSignals[0], kStopSignals[1]);
    while (g_fallback_stop_signal.load() == 0) {
      // The handler only sets the flag, so a stop may be noticed up to about one poll interval
      // late.
      std::this_thread::sleep_for(options_.poll);
    }
    // Blocking comes before the old handlers return, or a second signal in between could meet the
    // default action.
    pthread_sigmask(SIG_BLOCK, &own, nullptr);
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
      sigaction(kStopSignals[i], &previous[i], nullptr);
    }
    QXLOG(qxlogger::TL::Info, "Signal {} handled by polling", g_fallback_stop_signal.load());
    stopped_by_signal_.store(true);
  }
  QXLOG(qxlogger::TL::Info, "Stop signal received");
}

void AgentCore::Stop() {
  QXLOG(qxlogger::TL::Info, "Initiate stop agent");
  {
    MutexLock core_lock(core_mutex_);
    {
      // The flag changes under the mutex that WaitForStop holds while it checks. Otherwise the
      // change and its notification could fall between that check and the sleep, and the starter
      // would sleep out its whole countdown.
      MutexLock wake_lock(wake_mutex_);
      stop_.store(true);
    }
    wake_.NotifyAll();
    // The starter has to be gone before the managers are stopped, or it could start one
    // afterwards. wake_mutex_ is already released here, because the starter needs it to leave its
    // wait.
    if (offline_starter_thread_.joinable()) {
      offline_starter_thread_.join();
    }
    // The managers stop in the reverse of their start order, users before what they were built on.
    // Stop is called even when the starter was cut short, so each manager must accept it without
    // an earlier Start.
    StopSafely([this] { automation_manager_->Stop(); });
    StopSafely([this] { batch_instance_pool_->Stop(); });
    StopSafely([this] { download_manager_->Stop(); });
    StopSafely([this] { rule_manager_->Stop(); });
    StopSafely([this] { transport_->Stop(); });
    StopSafely([this] { auto_updater_->Stop(); });
  }
  QXLOG(qxlogger::TL::Info, "Agent stopped");
}

}  // namespace qxagent
