// Version comparison by package type: the order of a package format chosen by the type's name, as
// requests and missing-update rows name it ("DEB", "RPM"; letter case ignored).
//
// DEB takes the Debian order (debian_version.h), RPM the RPM order (rpm_version.h), and every other name,
// known or not, the dotted order (dotted_version.h). Validity follows another split: RPM takes the RPM
// rule and every other name the Debian rule, so IsValidVersion('1.0~rc1', "MSI") is true although
// IsVersionLess with "MSI" reads that text as an invalid dotted version (false both ways).
//
// Like the orders below it, IsVersionLess is no strict weak order over texts that may be invalid; never
// use it as a sort or map comparator over such texts.
//
// Threads: pure functions; any thread.
#pragma once

#include <string>

namespace qxagent {

bool IsVersionLess(const std::string& a, const std::string& b, const std::string& package_type);

bool IsValidVersion(const std::string& version, const std::string& package_type);

}  // namespace qxagent
