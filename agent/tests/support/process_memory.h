// The resident memory of a process, from /proc/<pid>/status: what a test measures in a child (a death test)
// that does the work once and judges the rise of its peak, or what it reads of the agent it started.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace qxtest {

// A field of the status file at `path` ("VmRSS", "VmHWM", "RssAnon" in KiB; "Threads" as a count); -1
// when the file or the field is missing.
inline long StatusFieldOf(const std::string& path, const std::string& field) {
  std::ifstream status(path);
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

// "VmRSS" (resident now) or "VmHWM" (the resident peak) of this process in KiB; -1 when the field is missing.
inline long StatusKiB(const std::string& field) {
  return StatusFieldOf("/proc/self/status", field);
}

// The same of another process (a child it started); -1 when the field or the process is missing, as it is
// once the process has ended.
inline long StatusKiB(pid_t pid, const std::string& field) {
  return StatusFieldOf("/proc/" + std::to_string(pid) + "/status", field);
}

// Sets the resident peak to what is resident now, so that only what follows counts, and returns that.
inline long ResetPeakKiB() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return StatusKiB("VmRSS");
}

}  // namespace qxtest
