// Settings for tests: a settings manager whose folders all lie in a test's temporary folder, with known
// agent and organisation ids.
#pragma once

#include <filesystem>
#include <string>

#include "foundation/settings/agent_settings_manager.h"
#include "support/temp_dir.h"

namespace qxtest {

// Writes "cfg/agent_id.txt" and "cfg/org_id.txt" in `dir` and builds the manager from a
// configuration that puts the configuration, data, states and logs folders there too.
qxagent::AgentSettingsManager::Ptr MakeTestSettings(const TempDir& dir,
                                                    const std::string& agent_id = "agent-1",
                                                    const std::string& org_id = "org-1");

}  // namespace qxtest
