// Time-zone converters: between true UTC instants and zone time points of a schedule's zone, which are
// Timestamps whose UTC calendar fields are the wall-clock date and time in that zone (next_run.h works on
// them). A schedule item names its zone in "settings_timezone": "LOCALTIME" for the computer's own zone,
// "UTC" or "" for UTC.
//
// Both directions hand back a value that is not a valid time (0 or below, "no time") unchanged, so that
// "never ran" stays "never ran" in every zone.
//
// Threads:  converters have no state; any thread. The local one reads the process's zone (TZ) at each call,
//           as foundation/time/date_time.h's UtcToLocal and LocalToUtc do.
// Errors:   MakeTimezoneConverter raises quorvex_error kScheduleInvalidTimezone for any other zone name;
//           conversions raise nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "foundation/time/date_time.h"

namespace qxagent {

class IBatchTimezoneConverter {
 public:
  // The zone time point of a UTC instant.
  virtual Timestamp FromUtc(Timestamp utc) const = 0;
  // The UTC instant of a zone time point. A wall-clock time that the zone repeats gives its first
  // instant; one that it skips is read with the offset in force before the change, so that it lands
  // just after the gap. The same input always gives the same instant.
  virtual Timestamp ToUtc(Timestamp zone) const = 0;

  virtual ~IBatchTimezoneConverter() = default;
};

// How the batch scheduler is handed MakeTimezoneConverter.
using BatchTimezoneConverterFactory = std::function<std::shared_ptr<IBatchTimezoneConverter>(std::string)>;

// "LOCALTIME" in any case; false for "".
bool IsLocaltimeZone(const std::string& zone);
// "UTC" in any case, or "".
bool IsUtcZone(const std::string& zone);

// A new converter for the zone name: the computer's local zone for IsLocaltimeZone, the identity for
// IsUtcZone; quorvex_error kScheduleInvalidTimezone ("Invalid schedule timezone.") for anything else, blanks
// included.
std::shared_ptr<IBatchTimezoneConverter> MakeTimezoneConverter(const std::string& zone);

}  // namespace qxagent
