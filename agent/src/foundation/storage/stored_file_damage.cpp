#include "foundation/storage/stored_file_damage.h"

#include <mutex>
#include <utility>
#include <vector>

#include "foundation/log/logger.h"

namespace qxagent {
namespace {

struct HeldReport {
  std::string path;
  std::string error;
  std::string copy;
};

std::mutex& HeldMutex() {
  static std::mutex mutex;
  return mutex;
}

// Guarded by HeldMutex().
std::vector<HeldReport>& Held() {
  static std::vector<HeldReport> held;
  return held;
}

void Log(const HeldReport& report) {
  QXLOG(qxlogger::TL::Error,
        "Stored file {} cannot be parsed ({}); it reads as nothing stored and is kept as {}", report.path,
        report.error, report.copy);
}

}  // namespace

void ReportStoredFileDamage(const std::filesystem::path& path, const std::string& error,
                            const std::filesystem::path& copy) {
  HeldReport report{path.string(), error, copy.string()};
  if (qxlogger::AnySinkTakes(qxlogger::GetGlobalLogger(), qxlogger::TL::Error)) {
    Log(report);
    return;
  }
  const std::lock_guard lock(HeldMutex());
  if (Held().size() < kHeldDamageReports) {
    Held().push_back(std::move(report));
  }
}

void LogStoredFileDamageFoundBeforeTheLog() {
  std::vector<HeldReport> held;
  {
    const std::lock_guard lock(HeldMutex());
    held.swap(Held());
  }
  for (const HeldReport& report : held) {
    Log(report);
  }
}

}  // namespace qxagent
