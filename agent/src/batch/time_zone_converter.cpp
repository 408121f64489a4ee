/*
 * Picks the converter between UTC and a schedule's zone by comparing the whole zone name, folded
 * to upper case, with the two known names; the converter then either uses the process's local zone
 * or returns times unchanged.
 */
#include "batch/time_zone_converter.h"

#include "foundation/errors/errors.h"

namespace qxagent {
namespace {

class LocaltimeConverter : public IBatchTimezoneConverter {
 public:
  // An invalid time skips the conversion, because a zone offset could make it look valid: 0
  // shifted by two hours would become 7200.
  Timestamp FromUtc(Timestamp utc) const override { return utc.IsValid() ? UtcToLocal(utc) : utc; }
  Timestamp ToUtc(Timestamp zone) const override { return zone.IsValid() ? LocalToUtc(zone) : zone; }
};

class UtcToUtcConverter : public IBatchTimezoneConverter {
 public:
  Timestamp FromUtc(Timestamp utc) const override { return utc; }
  Timestamp ToUtc(Timestamp zone) const override { return zone; }
};

// ASCII only: zone names are plain words, and the process's locale must not change what matches.
std::string ToUpper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return text;
}

}  // namespace

bool IsLocaltimeZone(const std::string& zone) {
  return !zone.empty() && ToUpper(zone) == "LOCALTIME";
}

bool IsUtcZone(const std::string& zone) {
  return zone.empty() || ToUpper(zone) == "UTC";
}

std::shared_ptr<IBatchTimezoneConverter> MakeTimezoneConverter(const std::string& zone) {
  if (IsLocaltimeZone(zone)) {
    return std::make_shared<LocaltimeConverter>();
  }
  if (IsUtcZone(zone)) {
    return std::make_shared<UtcToUtcConverter>();
  }
  throw qxerrors::quorvex_error(qxerrors::kScheduleInvalidTimezone);
}

}  // namespace qxagent
