// ScopedTimeZone: sets the process's time zone (TZ) for one test and puts the one before back when it
// goes. Only for tests in which no other thread reads the zone or the environment meanwhile.
#pragma once

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

namespace qxtest {

// Whether the zone's data is installed where the C library and python3 look for it.
inline bool IsZoneInstalled(const std::string& zone) {
  return std::filesystem::is_regular_file(std::filesystem::path("/usr/share/zoneinfo") / zone);
}

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& zone) {
    if (const char* value = std::getenv("TZ"); value != nullptr) {
      saved_ = value;
    }
    Set(zone);
  }
  ~ScopedTimeZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  static void Set(const std::string& zone) {
    ::setenv("TZ", zone.c_str(), 1);
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace qxtest
