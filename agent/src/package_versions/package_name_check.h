// IsAcceptedPackageName: whether a package name that the server sent may stand as a word of a package
// manager's command line. Quoting keeps a name from the shell, and "--" keeps it from the option parser,
// but neither keeps it from the package manager's own reading of the word: apt-get removes a package whose
// name ends in '-', installs a local file for a word holding '/', reads "?installed" as a pattern of every
// installed package and "bash/bookworm-backports" as a release; dnf and zypper expand '*' to every
// package. So a name passes only when it is made of the characters real package names of its format have.
// Passing is not enough for apt-get: it reads a name holding '.' or '+' (python3.11, g++) as a regular
// expression when no package has exactly that name, so a caller must first make sure that one has.
//
// Threads: a pure function; any thread.
#pragma once

#include <string>

#include "processes/package_type.h"

namespace qxagent {

// DEB: a lower-case ASCII letter or a digit, then lower-case letters, digits, '+', '-' and '.' (the
// Debian name rule), optionally followed by ':' and an architecture of lower-case letters, digits and
// '-' ("libc6:i386"). RPM: an ASCII letter or a digit, then letters, digits, '+', '-', '.' and '_' (no
// glob or capability character). Under both, a name ending in '-' is refused. Every other type refuses
// every name, as does the empty name.
bool IsAcceptedPackageName(const std::string& name, PackageType type);

}  // namespace qxagent
