// Inner step of date_time.cpp, apart so that tests can drive it with a zone file and a clock of their own.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "foundation/time/clocks.h"

namespace qxagent::detail {

// The file that the C library reads the local time zone from when TZ is unset.
inline constexpr const char* kDefaultZoneFile = "/etc/localtime";

// Tells whether the local time zone may have changed, so that the C library's copy of it (tzset) is read
// again only then: rereading it at every conversion opens and examines the zone file each time.
//
// A change is the first call, a TZ value other than the previous call's, and, while TZ is unset, a
// zone file whose identity (device, inode, size, modification and change times; or its absence) differs
// from the previous look. The file is looked at no more than once per `check_interval` of `now`, and
// always on the first call after TZ became unset.
//
// Threads: not safe for concurrent use; the caller serialises.
class ZoneChangeDetector {
 public:
  explicit ZoneChangeDetector(std::filesystem::path zone_file = kDefaultZoneFile,
                              std::chrono::steady_clock::duration check_interval = std::chrono::seconds(1),
                              SteadyClock now = std::chrono::steady_clock::now);

  // `tz` is the value of TZ, or nullptr when it is unset.
  bool Changed(const char* tz);

 private:
  // The identity of the zone file as one text; "" when it cannot be examined.
  std::string ZoneFileIdentity() const;

  const std::filesystem::path zone_file_;
  const std::chrono::steady_clock::duration check_interval_;
  const SteadyClock now_;

  bool first_ = true;
  std::optional<std::string> tz_;
  std::string file_identity_;
  std::optional<std::chrono::steady_clock::time_point> last_check_;
};

}  // namespace qxagent::detail
