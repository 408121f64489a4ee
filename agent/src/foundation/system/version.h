// The agent's built-in version text. The log banner always states this one; a version override in the
// configuration changes only what the agent reports to the server.
#pragma once

namespace qxagent {

inline constexpr const char* kAgentVersion = "1.67.82.1";

}  // namespace qxagent
