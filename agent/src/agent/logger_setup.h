// The log sinks that the commands register with the process-wide logger: the file sink
// ("quorvex_agent.log" in the logs folder) and the console sink (standard output), both at the
// configuration's "loglevel" (0, every line, when a loaded configuration has none).
//
// Threads:   the main thread, before the agent starts its threads; each sink is made once per process.
// Errors:    raise nothing; a logs folder that cannot be made drops lines (the sink says how it retries).
#pragma once

#include <functional>

#include "foundation/settings/agent_settings_manager.h"

namespace qxagent {

// The configuration the commands use when the file named by "cfg" cannot be loaded.
inline constexpr char kDefaultConfigText[] = "{\"loglevel\": 1}";

// Registers the file sink, whose configure step applies the configured limits and installs
// `rollover_callback` (may be empty), then logs "OrgId {}, agentId {}" at level Notice. Nothing without
// settings.
void SetupFileLogger(const AgentSettingsManager::Ptr& settings, std::function<void()> rollover_callback);

// Registers the console sink. Nothing without settings.
void SetupConsoleLogger(const AgentSettingsManager::Ptr& settings);

}  // namespace qxagent
