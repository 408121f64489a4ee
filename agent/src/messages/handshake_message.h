// The agent's HANDSHAKE and DOWNLOAD_AGENT_UPDATE messages, and the host name they carry.
//
// The values that come from the layers above messaging (the agent version, the installation type) reach
// these functions as function values; the probes of the machine default to the real ones, so that tests
// can replace them.
//
// Threads:   any thread; nothing is kept.
// Errors:    nothing raises but what a source raises.
// Blocking:  the hardware id and OS description may run programs (lsblk may take up to 90 seconds).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "foundation/json/json.h"
#include "foundation/settings/agent_settings_manager.h"
#include "foundation/time/clocks.h"
#include "foundation/time/date_time.h"
#include "processes/system_info.h"

namespace qxagent {

// The system host name; "" (after "Cann't get host name. Error: {}") when it cannot be read.
std::string GetHostName();

struct HandshakeSources {
  // The agent version (GetAgentVersion on the settings' configuration) and the installation type
  // (GetInstallType of a fresh installer helper), asked at each message.
  std::function<std::string()> version;
  std::function<std::string()> install_type;
  std::function<std::string()> host_name = GetHostName;
  std::function<std::string()> os_description = [] { return GetOsDescription(); };
  std::function<std::string()> hardware_id = [] { return GetHardwareId(); };
  WallClock now = std::chrono::system_clock::now;
};

// The 12-member HANDSHAKE: message type, protocol version "1.0", organisation and agent ids, host name,
// version, the connection's local address and MAC address, OS, install type, the UTC time (taken first)
// and the hardware id.
Json MakeHandshakeMessage(const std::string& local_address, const std::string& mac_address,
                          const AgentSettingsManager::Ptr& settings, const HandshakeSources& sources);

// {"agent_id": agent_id, "install_type": install_type(), "message_type": "DOWNLOAD_AGENT_UPDATE"}.
Json MakeDownloadAgentUpdateRequest(const std::string& agent_id,
                                    const std::function<std::string()>& install_type);

}  // namespace qxagent
