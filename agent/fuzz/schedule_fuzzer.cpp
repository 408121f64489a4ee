// Schedule strings and the next-run computation, as the batch scheduler meets them: the automation's
// "settings" text from the server, with times from the server and the stored schedule state. A text
// parses or is refused with a schedule code; a parsed schedule writes back to a text that parses to the
// same schedule; the next run is computed in finite time for any times, and nothing but quorvex_error
// (which the scheduler catches) leaves it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include "batch/next_run.h"
#include "batch/schedule_string.h"
#include "batch/time_zone_converter.h"
#include "foundation/errors/errors.h"
#include "fuzz_support.h"

namespace {

// The computer's zone of the fuzzing process has daylight-saving changes, so that LOCALTIME meets
// repeated and skipped hours.
const char kLocalZone[] = "Europe/Berlin";

// Up to the year 2200: what a running computer's clock can read.
constexpr std::int64_t kLatestNow = 7258118400;

void CheckRoundTrip(const std::string& settings, qxagent::Timestamp effective_from) {
  qxagent::BatchSchedule parsed;
  try {
    parsed = qxagent::ParseBatchSchedule(settings, effective_from);
  } catch (const qxerrors::quorvex_error&) {
    return;
  }
  const std::string written = qxagent::FormatBatchSchedule(parsed);
  const qxagent::BatchSchedule again = qxagent::ParseBatchSchedule(written, effective_from);
  if (!(again == parsed) || qxagent::FormatBatchSchedule(again) != written) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  ::setenv("TZ", kLocalZone, 1);
  ::tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qxfuzz::InstallDroppingLogSink();
  FuzzedDataProvider provider(data, size);
  const bool local = provider.ConsumeBool();
  const qxagent::Timestamp settings_from(provider.ConsumeIntegral<std::int64_t>());
  const qxagent::Timestamp previous_start(provider.ConsumeIntegral<std::int64_t>());
  const qxagent::Timestamp now(provider.ConsumeIntegralInRange<std::int64_t>(0, kLatestNow));
  const int retry_minutes = provider.ConsumeIntegral<int>();
  const std::string settings = provider.ConsumeRemainingBytesAsString();

  CheckRoundTrip(settings, settings_from);

  const auto converter = qxagent::MakeTimezoneConverter(local ? "LOCALTIME" : "UTC");
  try {
    const qxagent::NextRunTimes next = qxagent::CalculateNextRunInUtc(settings, *converter, settings_from,
                                                                      previous_start, retry_minutes, now);
    (void)next;
  } catch (const qxerrors::quorvex_error&) {
  }
  return 0;
}
