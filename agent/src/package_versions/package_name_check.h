// IsAcceptedPackageName: whether a package name that the server sent may stand as a word of a package
// manager's command line. Quoting keeps a name from the shell, but not from the package manager: a word
// that begins with '-' is read as an option (apt reads "-o" words as configuration, and its hooks run
// commands as root), and a control character has no place in any package name.
//
// Threads: a pure function; any thread.
#pragma once

#include <string>

namespace qxagent {

// False for the empty name, a name beginning with '-', and a name holding a control character (below
// 0x20, or 0x7f).
bool IsAcceptedPackageName(const std::string& name);

}  // namespace qxagent
