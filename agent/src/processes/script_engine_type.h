// Script engines: their numbers and their names, each found from the other.
//
// Threads: constant tables only; any thread may call.
// Errors:  none; an unknown number reads as bash, and an unknown name is reported by the result.
#pragma once

#include <string>
#include <string_view>

namespace process_tools {

// Script engines by number; there is no engine 0.
enum ScriptEngineType : int { Bash = 1, PowerShell = 2, Cmd = 3 };

// The engine's name; a number without an engine gives "bash".
std::string GetEngineName(ScriptEngineType type);
// Finds the engine named `name` (ignoring letter case when asked); when none, sets `type` to bash and
// returns false.
bool GetEngineType(std::string_view name, ScriptEngineType& type, bool ignore_case);

}  // namespace process_tools
