// PackageType: the package formats the agent knows, with the one table of their names that both parsing
// and printing use, so a name printed into a message or a stored record always parses back.
//
// Threads: pure functions over a constant table; safe from any thread.
// Errors:  none; an unknown name or value reads as Unsupported.
#pragma once

#include <string>
#include <string_view>

namespace qxagent {

enum class PackageType : int { Unsupported = 0, MSI = 1, DEB = 2, RPM = 3, PKG = 4 };

// Finds the table row named `text` (with `ignore_case`, letters compare after ASCII case folding, so
// "deb" and "Deb" name DEB; otherwise exactly). Found: writes its value to `out` and returns true. Not
// found: writes Unsupported and returns false. A null `out` is allowed for a bare membership test.
bool ParsePackageType(std::string_view text, PackageType* out, bool ignore_case);

// The table name of `type`; "Unsupported" for a value outside the table.
std::string PackageTypeToString(PackageType type);

}  // namespace qxagent
