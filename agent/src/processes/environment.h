// The agent's own environment variables, read and set by name.
//
// Threads: no state of its own. GetEnv reads the process environment, which SetEnv changes; the C library
//          does not make them safe against one another (nor against ReadInheritedEnvironment of
//          processes/launch_preparation.h).
// Errors:  none are raised; SetEnv leaves the environment as it was when the system refuses the name.
#pragma once

#include <optional>
#include <string>

namespace process_tools {

// The agent's own environment variable; empty when it is not set.
std::optional<std::string> GetEnv(const std::string& name);
void SetEnv(const std::string& name, const std::string& value);

}  // namespace process_tools
