// The resident memory of the test's own process, from /proc/self/status: what a test measures in a child
// (a death test) that does the work once and judges the rise of its peak.
#pragma once

#include <fstream>
#include <string>

namespace qxtest {

// "VmRSS" (resident now) or "VmHWM" (the resident peak) in KiB; -1 when the field is missing.
inline long StatusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

// Sets the resident peak to what is resident now, so that only what follows counts, and returns that.
inline long ResetPeakKiB() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return StatusKiB("VmRSS");
}

}  // namespace qxtest
