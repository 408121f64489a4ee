/*
 * Builds, as JSON values for the caller to send, the message that introduces the agent to the
 * server and the one that asks for an agent update. What depends on the machine or the
 * installation comes from function values called anew for each message.
 */
#include "messages/handshake_message.h"

#include <unistd.h>

#include <cerrno>

#include "foundation/log/logger.h"

namespace qxagent {

std::string GetHostName() {
  char buffer[256] = {};
  // The length passed leaves out the last byte of the zeroed buffer: POSIX need not terminate a
  // name it cuts, and that byte still ends the text.
  if (gethostname(buffer, sizeof(buffer) - 1) != 0) {
    QXLOG(qxlogger::TL::Info, "Cann't get host name. Error: {}", errno);
    return "";
  }
  return buffer;
}

Json MakeHandshakeMessage(const std::string& local_address, const std::string& mac_address,
                          const AgentSettingsManager::Ptr& settings, const HandshakeSources& sources) {
  // The time is taken before the slow probes, so that it is the moment the agent started to introduce
  // itself.
  const std::string agent_time = FormatDateTime(ToTimestamp(sources.now()));
  Json::object message;
  message["message_type"] = "HANDSHAKE";
  message["protocol_version"] = "1.0";
  message["customer_id"] = settings->GetOrgIdHolder()->GetId();
  message["agent_id"] = settings->GetAgentIdHolder()->GetId();
  message["name"] = sources.host_name();
  // `version` and `install_type` have no default in HandshakeSources; an empty one raises
  // std::bad_function_call here.
  message["version"] = sources.version();
  message["local_address"] = local_address;
  message["MAC_address"] = mac_address;
  message["OS"] = sources.os_description();
  message["install_type"] = sources.install_type();
  message["agent_time_UTC"] = agent_time;
  message["hardware_id"] = sources.hardware_id();
  return Json(std::move(message));
}

Json MakeDownloadAgentUpdateRequest(const std::string& agent_id,
                                    const std::function<std::string()>& install_type) {
  // Unlike in the handshake, an empty `install_type` function is accepted and gives an empty text.
  return Json(Json::object{{"message_type", "DOWNLOAD_AGENT_UPDATE"},
                           {"agent_id", agent_id},
                           {"install_type", install_type ? install_type() : std::string()}});
}

}  // namespace qxagent
