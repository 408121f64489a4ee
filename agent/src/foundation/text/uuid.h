// Random identifiers: the agent id and the progress ids of batch runs.
//
// Threads: any thread.
#pragma once

#include <string>

namespace qxagent {

// A new random (version 4) UUID as 36 lower-case characters in groups of 8-4-4-4-12 joined by "-".
std::string MakeUuid();

}  // namespace qxagent
