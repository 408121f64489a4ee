/*
 * Acts on the server's answer to the handshake. For "ok", Process hands the heartbeat values to
 * the engine, checks the clock, resets kWaitHandshake and then looks for an update; other statuses
 * return false without those steps. An update sets kWaitForAgentUpgrade before any download or
 * request starts. The wait then ends when the direct download succeeds or when a request for the
 * package cannot be written; a failed direct download falls back to such a request.
 */
#include "messages/handlers/handshake_handler.h"

#include <exception>
#include <utility>

#include "foundation/errors/invoke_safely.h"
#include "foundation/log/log_excerpt.h"
#include "foundation/log/logger.h"
#include "messages/handshake_message.h"

namespace qxagent {
namespace {

// The clock difference, in minutes, beyond which the time check sets the clock.
constexpr int kTimeSyncLimitMinutes = 5;

// Asks the server for the new version's package. When the request cannot be written, nothing will
// answer it, so the upgrade wait ends at once.
void RequestAgentUpdate(const std::weak_ptr<IMessageProcessor>& weak_processor,
                        const IdHolder& agent_id_holder, const std::function<std::string()>& install_type) {
  auto processor = weak_processor.lock();
  if (!processor) {
    return;
  }
  // A request that was written leaves kWaitForAgentUpgrade set, because the package is still to
  // come.
  if (!processor->Send_Message(MakeDownloadAgentUpdateRequest(agent_id_holder.GetId(), install_type))) {
    QXLOG(qxlogger::TL::Info, "Send download update request failed");
    processor->ResetEvent(kWaitForAgentUpgrade);
  }
}

}  // namespace

// The outputs are filled before they are judged, so a false result can leave some of them changed:
// an object with version "2.1" and an empty link returns false with version already "2.1". Callers
// must not use the outputs after false.
bool ReadLatestVersionInfo(const Json& message, std::string& link, std::string& version, int& link_timeout) {
  const Json& info = message["latest_version_info"];
  if (!info.is_object()) {
    return false;
  }
  link = info["link"].string_value();
  version = info["version"].string_value();
  link_timeout = info["link_expiration_timeout_secs"].int_value();
  return !link.empty() && !version.empty() && link_timeout > 0;
}

// busy_state may be null, as Process checks it before use. agent_id_holder must not be: the update
// request dereferences it.
HANDSHAKE_handler::HANDSHAKE_handler(std::weak_ptr<IMessageProcessor> processor,
                                     std::weak_ptr<auto_update::IAutoUpdater> auto_updater,
                                     std::weak_ptr<HeartbeatEngine> heartbeat_engine,
                                     std::shared_ptr<IdHolder> agent_id_holder,
                                     std::shared_ptr<FirstInstallHolder> first_install_holder,
                                     std::shared_ptr<busy_mode::IBusyStateSetter> busy_state,
                                     HandshakeHandlerOptions options)
    : message_types_{"HANDSHAKE"},
      processor_(std::move(processor)),
      auto_updater_(std::move(auto_updater)),
      heartbeat_engine_(std::move(heartbeat_engine)),
      agent_id_holder_(std::move(agent_id_holder)),
      first_install_holder_(std::move(first_install_holder)),
      busy_state_(std::move(busy_state)),
      options_(std::move(options)) {
  QXLOG(qxlogger::TL::Info, "HANDSHAKE_handler created");
}

HANDSHAKE_handler::~HANDSHAKE_handler() {
  QXLOG(qxlogger::TL::Info, "HANDSHAKE_handler destroyed");
}

bool HANDSHAKE_handler::Process(const Json& message) {
  QXLOG(qxlogger::TL::Info, "HANDSHAKE_handler::Process: {}", qxlogger::MessageLogExcerpt(message));
  const std::string& status = message["handshake_status"].string_value();
  if (status == "ok") {
    // Heartbeat values and clock are dealt with before kWaitHandshake is reset, so whatever that
    // event held back starts after both. They are applied even when the processor turns out to be
    // gone and the result is false.
    ProcessHeartbeatParams(message);
    CheckTimeSync(message);
    auto processor = processor_.lock();
    if (!processor) {
      return false;
    }
    processor->ResetEvent(kWaitHandshake);
    ProcessUpdate(message);
    return true;
  }
  if (status == "busy") {
    const int seconds = busy_mode::ParseBusyModeTimeout(message["reconnect_interval_secs"].string_value());
    QXLOG(qxlogger::TL::Info, "Entering busy mode for {} seconds", seconds);
    if (busy_state_) {
      // The seconds are widened before the multiplication: 3,000,000 seconds are 3,000,000,000
      // milliseconds, which would overflow a 32-bit int.
      busy_state_->Set(busy_mode::MakeGenericBusyState(busy_mode::NowMilliseconds(),
                                                       static_cast<long long>(seconds) * 1000));
    }
    return false;
  }
  if (status == "duplicate") {
    QXLOG(qxlogger::TL::Info, "Duplicate agent: ignore");
    return false;
  }
  QXLOG(qxlogger::TL::Info, "HANDSHAKE failed with error {}", status);
  return false;
}

std::vector<std::string> HANDSHAKE_handler::GetMessageTypes() {
  QXLOG(qxlogger::TL::Info, "HANDSHAKE_handler::GetMessageTypes");
  return message_types_;
}

std::vector<std::string> HANDSHAKE_handler::GetEventNames() {
  return {};
}

void HANDSHAKE_handler::OnSetEvent(const std::string& /*name*/) {
  QXLOG(qxlogger::TL::Debug, "HANDSHAKE_handler::OnSetEvent. Do nothing");
}

void HANDSHAKE_handler::OnResetEvent(const std::string& /*name*/) {
  QXLOG(qxlogger::TL::Debug, "HANDSHAKE_handler::OnResetEvent. Do nothing");
}

void HANDSHAKE_handler::ProcessHeartbeatParams(const Json& message) {
  if (auto engine = heartbeat_engine_.lock()) {
    engine->SetParams(message["heartbeat_timeout"].int_value(), message["heartbeat_period"].int_value());
  }
}

void HANDSHAKE_handler::CheckTimeSync(const Json& message) {
  const std::string& text = message["server_time_UTC"].string_value();
  if (text.empty()) {
    QXLOG(qxlogger::TL::Info, "Server time is empty");
    return;
  }
  // The agent's time is read once, so the install-time check, the clock change and the error log
  // all work from the same moment.
  const Timestamp agent_time = ToTimestamp(options_.now());
  const Timestamp server_time = ParseDateTime(text);
  // The bounds are tested before anything is changed, because both calls in the try block below
  // can act on the server's time. An empty server_time_bounds function turns this test off.
  if (server_time.IsValid() && options_.server_time_bounds) {
    if (const std::string fault = FindServerTimeFault(server_time, options_.server_time_bounds());
        !fault.empty()) {
      QXLOG(qxlogger::TL::Error,
            "Server time {} refused: {}. The system clock and the install time are left as they are",
            FormatDateTime(server_time), fault);
      return;
    }
  }
  try {
    // A time that did not parse skips the bounds and the install-time check, but still goes to
    // SyncTime.
    if (server_time.IsValid()) {
      CheckServerTime(first_install_holder_, agent_time, server_time);
    }
    SyncTime(agent_time, server_time, options_.set_clock);
  } catch (const std::exception& error) {
    // An exception stops here, so Process goes on to open the handshake gate and check for an
    // update. The limit only fills in the text: SyncTime is not given it, so changing the constant
    // alone changes just this message.
    QXLOG(
        qxlogger::TL::Error,
        "Time sync issue: the system time {} is more than {} minutes different from the server time {}. This agent will not be able to function properly. An attempt to adjust the system time failed: {}",
        FormatDateTime(agent_time), kTimeSyncLimitMinutes, FormatDateTime(server_time), error.what());
  }
}

void HANDSHAKE_handler::ProcessUpdate(const Json& message) {
  // IsUpdateRequired does more than answer: it also sets or resets kWaitForAgentUpgrade, so it has
  // to run on each "ok" answer and before the download starts.
  if (!IsUpdateRequired(message)) {
    return;
  }
  std::string link;
  std::string version;
  int link_timeout = 0;
  // Without a usable link there is nothing to download directly, so the server is asked for the
  // package instead.
  if (!ReadLatestVersionInfo(message, link, version, link_timeout)) {
    RequestAgentUpdate(processor_, *agent_id_holder_, options_.install_type);
    return;
  }
  auto updater = auto_updater_.lock();
  if (!updater) {
    return;
  }
  // The callbacks may run on the download thread after this handler is gone, and an error there would
  // end the process: they hold only what they use, and run through InvokeSafely.
  auto on_success = [processor = processor_] {
    InvokeSafely(false, [&] {
      if (auto locked = processor.lock()) {
        locked->ResetEvent(kWaitForAgentUpgrade);
      }
      return true;
    });
  };
  // The upgrade wait is still set when this runs, and stays set while the fallback request is out.
  // The holder is shared, so the agent id is read at the time of the failure.
  auto on_failure = [processor = processor_, id_holder = agent_id_holder_,
                     install_type = options_.install_type] {
    InvokeSafely(false, [&] {
      RequestAgentUpdate(processor, *id_holder, install_type);
      return true;
    });
  };
  updater->StartDirectUpdateDownload(version, link, link_timeout, std::move(on_success),
                                     std::move(on_failure));
}

bool HANDSHAKE_handler::IsUpdateRequired(const Json& message) {
  std::string link;
  std::string version;
  int link_timeout = 0;
  if (!ReadLatestVersionInfo(message, link, version, link_timeout)) {
    // Replaces whatever a partly filled latest_version_info left in version; an answer that
    // carries only the plain latest_version can still lead to an update.
    version = message["latest_version"].string_value();
  }
  auto updater = auto_updater_.lock();
  // With the self-updater gone no update counts as required, so the agent does not wait for an
  // upgrade that nothing would carry out.
  const bool required = updater && updater->IsDownloadUpdateRequired(version);
  auto processor = processor_.lock();
  if (!processor) {
    return false;
  }
  if (required) {
    // Set before the caller starts the download: the success callback may run at once, and a set
    // that came after its reset would leave the wait on.
    processor->SetEvent(kWaitForAgentUpgrade);
    return true;
  }
  // Clears a wait that an earlier handshake may have left set.
  processor->ResetEvent(kWaitForAgentUpgrade);
  return false;
}

}  // namespace qxagent
