// The version the agent reports: the configuration's "test_version" when it is a non-empty text, else the
// built-in version.
#pragma once

#include <memory>
#include <string>

#include "foundation/settings/config_mgr.h"

std::string GetAgentVersion(std::shared_ptr<qxagent::ConfigMgr> config);
