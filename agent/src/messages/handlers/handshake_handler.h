// HANDSHAKE_handler: turns the server's answer to the agent's HANDSHAKE into the connection's working
// state: the heartbeat timing, a check of the system clock against the server's, the opening of the
// "WaitHandshake" gate, and the decision whether the agent must upgrade (a direct download of the new
// version, or a DOWNLOAD_AGENT_UPDATE request). "busy" sends the agent into busy mode; "busy",
// "duplicate" and any other status drop the connection.
//
// Threads:   Process runs on the reader thread without the processor lock. The update callbacks run on the
//            self-updater's download thread (or at once on the reader thread); they capture only what they
//            use, never the handler.
// Ownership: collaborators are held weakly (processor, self-updater, heartbeat engine) or shared (id and
//            first-install holders, busy state). The handler subscribes to no event.
// Errors:    a failed clock change is logged ("Time sync issue: ...") and the answer is still processed; a
//            server time outside options.server_time_bounds is logged at error level and changes nothing;
//            an error in an update callback is logged and never leaves the download thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/json/json.h"
#include "foundation/settings/first_install_holder.h"
#include "foundation/settings/id_holder.h"
#include "foundation/time/clocks.h"
#include "foundation/time/date_time.h"
#include "messages/handlers/clock_sync.h"
#include "messages/message_handler.h"
#include "messages/message_processor.h"
#include "toolkits/autoupdate/auto_updater.h"
#include "transport/busy_mode.h"
#include "transport/heartbeat_engine.h"

namespace qxagent {

struct HandshakeHandlerOptions {
  // The installation type for DOWNLOAD_AGENT_UPDATE (GetInstallType of a fresh installer helper).
  std::function<std::string()> install_type;
  ClockSetter set_clock = SetRealtimeClock;
  WallClock now = std::chrono::system_clock::now;
  // What the server's time may be; outside it the clock and the install time are left alone.
  std::function<ServerTimeBounds()> server_time_bounds = AgentServerTimeBounds;
};

class HANDSHAKE_handler final : public IMessageHandler {
 public:
  HANDSHAKE_handler(std::weak_ptr<IMessageProcessor> processor,
                    std::weak_ptr<auto_update::IAutoUpdater> auto_updater,
                    std::weak_ptr<HeartbeatEngine> heartbeat_engine,
                    std::shared_ptr<IdHolder> agent_id_holder,
                    std::shared_ptr<FirstInstallHolder> first_install_holder,
                    std::shared_ptr<busy_mode::IBusyStateSetter> busy_state, HandshakeHandlerOptions options);
  ~HANDSHAKE_handler() override;

  // True only for "ok".
  bool Process(const Json& message) override;
  std::vector<std::string> GetMessageTypes() override;
  std::vector<std::string> GetEventNames() override;
  void OnSetEvent(const std::string& name) override;
  void OnResetEvent(const std::string& name) override;

 private:
  void ProcessHeartbeatParams(const Json& message);
  void CheckTimeSync(const Json& message);
  void ProcessUpdate(const Json& message);
  bool IsUpdateRequired(const Json& message);

  // Constant after construction.
  const std::vector<std::string> message_types_;
  const std::weak_ptr<IMessageProcessor> processor_;
  const std::weak_ptr<auto_update::IAutoUpdater> auto_updater_;
  const std::weak_ptr<HeartbeatEngine> heartbeat_engine_;
  const std::shared_ptr<IdHolder> agent_id_holder_;
  const std::shared_ptr<FirstInstallHolder> first_install_holder_;
  const std::shared_ptr<busy_mode::IBusyStateSetter> busy_state_;
  const HandshakeHandlerOptions options_;
};

// Reads "latest_version_info": true when it is an object with a non-empty "link" and "version" and a
// positive "link_expiration_timeout_secs". When it is not an object the outputs stay as they were.
bool ReadLatestVersionInfo(const Json& message, std::string& link, std::string& version, int& link_timeout);

}  // namespace qxagent
