#include "foundation/storage/stored_file_damage.h"

#include <utility>
#include <vector>

#include "foundation/log/logger.h"
#include "foundation/system/mutex.h"

namespace qxagent {
namespace {

struct HeldReport {
  std::string path;
  std::string error;
  std::string copy;
};

struct HeldReports {
  Mutex mutex;
  std::vector<HeldReport> reports QX_GUARDED_BY(mutex);
};

HeldReports& Held() {
  static HeldReports held;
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
  HeldReports& held = Held();
  MutexLock lock(held.mutex);
  if (held.reports.size() < kHeldDamageReports) {
    held.reports.push_back(std::move(report));
  }
}

void LogStoredFileDamageFoundBeforeTheLog() {
  std::vector<HeldReport> reports;
  {
    HeldReports& held = Held();
    MutexLock lock(held.mutex);
    reports.swap(held.reports);
  }
  for (const HeldReport& report : reports) {
    Log(report);
  }
}

}  // namespace qxagent
