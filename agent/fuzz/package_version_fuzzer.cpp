// Package versions as package managers and the server write them: the Debian, RPM and dotted orders and
// the version patterns of update rules. Nothing crashes; a valid version is never less than itself, and
// of two valid versions at most one is less than the other.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "package_versions/debian_version.h"
#include "package_versions/dotted_version.h"
#include "package_versions/package_version.h"
#include "package_versions/rpm_version.h"
#include "package_versions/version_pattern.h"

namespace {

const std::array<const char*, 4> kPackageTypes = {"DEB", "rpm", "MSI", ""};

template <typename Less>
void CheckOrder(const std::string& a, const std::string& b, Less less) {
  if (less(a, a) || less(b, b) || (less(a, b) && less(b, a))) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qxfuzz::InstallDroppingLogSink();
  FuzzedDataProvider provider(data, size);
  const std::string type =
      kPackageTypes[provider.ConsumeIntegralInRange<std::size_t>(0, kPackageTypes.size() - 1)];
  const std::string a = provider.ConsumeRandomLengthString(256);
  const std::string b = provider.ConsumeRemainingBytesAsString();

  if (qxagent::IsValidDebVersion(a) && qxagent::IsValidDebVersion(b)) {
    CheckOrder(a, b, qxagent::IsDebVersionLess);
  } else {
    (void)qxagent::IsDebVersionLess(a, b);
  }
  if (qxagent::IsValidRpmVersion(a) && qxagent::IsValidRpmVersion(b)) {
    CheckOrder(a, b, qxagent::IsRpmVersionLess);
  } else {
    (void)qxagent::IsRpmVersionLess(a, b);
  }
  if (qxagent::IsValidGenericVersion(a) && qxagent::IsValidGenericVersion(b)) {
    CheckOrder(a, b, qxagent::IsGenericVersionLess);
  } else {
    (void)qxagent::IsGenericVersionLess(a, b);
  }
  (void)qxagent::ParseGenericVersion(a);
  (void)qxagent::IsValidVersion(a, type);
  (void)qxagent::IsVersionLess(a, b, type);

  // `a` as the version of a package, `b` as a rule's pattern.
  (void)qxagent::VersionMatchesPattern(a, b);
  if (qxagent::IsLessThanPattern(b)) {
    (void)qxagent::GetLessThanPatternVersion(b);
  }
  if (qxagent::IsGreaterThanPattern(b)) {
    (void)qxagent::GetGreaterThanPatternVersion(b);
  }
  return 0;
}
