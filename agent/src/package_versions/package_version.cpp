/*
 * Turns the type's name into a PackageType on each call and hands the texts unchanged to the order
 * or the validity rule of that format; nothing is kept between calls.
 */
#include "package_versions/package_version.h"

#include "package_versions/debian_version.h"
#include "package_versions/dotted_version.h"
#include "package_versions/rpm_version.h"
#include "processes/package_type.h"

namespace qxagent {
namespace {

PackageType TypeNamed(const std::string& name) {
  // Starting from Unsupported sends a name for which the parser stores nothing to the fallback of
  // both callers.
  PackageType type = PackageType::Unsupported;
  ParsePackageType(name, &type, true);
  return type;
}

}  // namespace

bool IsVersionLess(const std::string& a, const std::string& b, const std::string& package_type) {
  switch (TypeNamed(package_type)) {
    case PackageType::DEB:
      return IsDebVersionLess(a, b);
    case PackageType::RPM:
      return IsRpmVersionLess(a, b);
    default:
      return IsGenericVersionLess(a, b);
  }
}

bool IsValidVersion(const std::string& version, const std::string& package_type) {
  return TypeNamed(package_type) == PackageType::RPM ? IsValidRpmVersion(version)
                                                     : IsValidDebVersion(version);
}

}  // namespace qxagent
