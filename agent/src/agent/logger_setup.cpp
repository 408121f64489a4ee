/*
 * Makes the file and console sinks at the configured level and adds them to the global logger.
 * Both entry points take everything from the settings and do nothing when that pointer is null. In
 * the file setup the sink must be registered before anything is logged, since the lines about
 * damaged stored files and the ids are meant for it.
 */
#include "agent/logger_setup.h"

#include <string>
#include <utility>

#include "foundation/json/json.h"
#include "foundation/log/console_logger.h"
#include "foundation/log/logger.h"
#include "foundation/log/trace.h"
#include "foundation/storage/stored_file_damage.h"
#include "logging/file_logger_params_reader.h"
#include "logging/log_packer.h"

namespace qxagent {

namespace {

qxlogger::TL ConfiguredLevel(const AgentSettingsManager::Ptr& settings) {
  // Without a "loglevel" the default is a null Json, whose int_value() is 0.
  return static_cast<qxlogger::TL>(settings->GetConfigMgr()->GetValue("loglevel", Json()).int_value());
}

}  // namespace

void SetupFileLogger(const AgentSettingsManager::Ptr& settings, std::function<void()> rollover_callback) {
  if (!settings) {
    return;
  }
  const FileLoggerParamsReader reader(settings->GetConfigMgr(), std::move(rollover_callback));
  qxlogger::Trace* sink = qxlogger::Trace::Instance(
      kAgentLogName, ConfiguredLevel(settings), settings->GetAppFolders()->GetLogsPath(), 1,
      [reader](qxlogger::Trace* trace) { reader.Apply(trace); });
  qxlogger::RegisterLogger(qxlogger::GetGlobalLogger(), sink);
  // The settings read stored files before any sink was there to name their damage.
  LogStoredFileDamageFoundBeforeTheLog();
  const std::string org_id = settings->GetOrgIdHolder()->GetId();
  const std::string agent_id = settings->GetAgentIdHolder()->GetId();
  // Settings made without the identity files have no ids to name.
  if (!org_id.empty() || !agent_id.empty()) {
    // One id is enough for the line; a missing one shows as empty text.
    QXLOG(qxlogger::TL::Notice, "OrgId {}, agentId {}", org_id, agent_id);
  }
}

void SetupConsoleLogger(const AgentSettingsManager::Ptr& settings) {
  if (!settings) {
    return;
  }
  qxlogger::RegisterLogger(qxlogger::GetGlobalLogger(),
                           qxlogger::ConsoleLogger::Instance(ConfiguredLevel(settings)));
}

}  // namespace qxagent
