#include "batch/time_zone_converter.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "batch/scoped_time_zone.h"
#include "foundation/errors/errors.h"
#include "support/qx_error.h"

namespace qxagent {
namespace {

Timestamp WallAt(const char* text) {
  return ParseDateTime(text);
}

// A C library call that leaves glibc's mktime a guess of the zone's offset: summer or winter time.
void CallMktime(bool summer) {
  std::tm fields{};
  fields.tm_year = 2024 - 1900;
  fields.tm_mon = summer ? 6 : 0;
  fields.tm_mday = 15;
  fields.tm_hour = 12;
  fields.tm_isdst = summer ? 1 : 0;
  (void)std::mktime(&fields);
}

TEST(TimezoneConverterTest, ZoneNamesSelectTheirConverterAndEveryOtherNameIsRefused) {
  if (!qxtest::IsZoneInstalled("Asia/Kolkata")) {
    GTEST_SKIP() << "time zone Asia/Kolkata is not installed in /usr/share/zoneinfo";
  }
  // Always 5 h 30 min east of UTC, so the local converter shows itself on any instant.
  qxtest::ScopedTimeZone zone("Asia/Kolkata");
  const Timestamp noon = WallAt("2024/07/15 12:00:00");
  const Timestamp local_noon = WallAt("2024/07/15 17:30:00");
  struct Case {
    std::string name;
    bool local;
  };
  for (const Case& c : {Case{"LOCALTIME", true}, Case{"localtime", true}, Case{"LocalTime", true},
                        Case{"UTC", false}, Case{"utc", false}, Case{"Utc", false}, Case{"", false}}) {
    SCOPED_TRACE("'" + c.name + "'");
    EXPECT_EQ(IsLocaltimeZone(c.name), c.local);
    EXPECT_EQ(IsUtcZone(c.name), !c.local);
    const auto converter = MakeTimezoneConverter(c.name);
    ASSERT_NE(converter, nullptr);
    EXPECT_EQ(converter->FromUtc(noon), c.local ? local_noon : noon);
    EXPECT_EQ(converter->ToUtc(c.local ? local_noon : noon), noon);
  }
  const std::vector<std::string> refused = {
      "Europe/Berlin", "Asia/Kolkata", "GMT",           "Z",          " UTC",
      "UTC ",          "LOCAL",        "LOCALTIMEZONE", "LOCAL TIME", std::string("UTC\0", 4)};
  for (const std::string& name : refused) {
    SCOPED_TRACE("'" + name + "'");
    EXPECT_FALSE(IsLocaltimeZone(name));
    EXPECT_FALSE(IsUtcZone(name));
    EXPECT_QX_ERROR(MakeTimezoneConverter(name), 1345);
  }
}

// A wall time that a change of offset repeats gives its first instant; one that it skips is read with
// the offset of before the change. Whatever the C library was asked before must not matter: a run's UTC
// time that moved with an earlier call would be handed over again.
TEST(TimezoneConverterTest, LocalWallTimesAroundChangesGiveOneInstantWhateverCameBefore) {
  struct Case {
    const char* zone;
    const char* wall;
    const char* utc;
  };
  const Case cases[] = {
      {"Europe/Berlin", "2024/03/31 01:59:59", "2024/03/31 00:59:59"},
      {"Europe/Berlin", "2024/03/31 02:30:00", "2024/03/31 01:30:00"},  // skipped
      {"Europe/Berlin", "2024/03/31 03:00:00", "2024/03/31 01:00:00"},
      {"Europe/Berlin", "2024/10/27 02:30:00", "2024/10/27 00:30:00"},  // repeated
      {"Europe/Berlin", "2024/10/27 03:00:00", "2024/10/27 02:00:00"},
      // Daylight saving below standard time in the zone's data: winter is the "daylight" offset.
      {"Europe/Dublin", "2024/01/15 12:00:00", "2024/01/15 12:00:00"},
      {"Europe/Dublin", "2024/03/31 01:30:00", "2024/03/31 01:30:00"},  // skipped
      {"Europe/Dublin", "2024/10/27 01:30:00", "2024/10/27 00:30:00"},  // repeated
      {"America/New_York", "2024/03/10 02:30:00", "2024/03/10 07:30:00"},
      {"America/New_York", "2024/11/03 01:30:00", "2024/11/03 05:30:00"},
      // Half-hour changes.
      {"Australia/Lord_Howe", "2024/10/06 02:15:00", "2024/10/05 15:45:00"},
      {"Australia/Lord_Howe", "2024/04/07 01:45:00", "2024/04/06 14:45:00"},
      // Changes at midnight.
      {"America/Santiago", "2024/09/08 00:30:00", "2024/09/08 04:30:00"},
      {"America/Santiago", "2024/04/06 23:30:00", "2024/04/07 02:30:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.wall);
    if (!qxtest::IsZoneInstalled(c.zone)) {
      GTEST_SKIP() << "time zone " << c.zone << " is not installed in /usr/share/zoneinfo";
    }
    qxtest::ScopedTimeZone zone(c.zone);
    const auto converter = MakeTimezoneConverter("LOCALTIME");
    for (const bool summer : {true, false, true}) {
      CallMktime(summer);
      EXPECT_EQ(FormatDateTime(converter->ToUtc(WallAt(c.wall))), c.utc)
          << (summer ? "after summer" : "after winter");
    }
    // The instant found shows the same wall time again, except inside a gap, where it lies after it.
    const Timestamp back = converter->FromUtc(converter->ToUtc(WallAt(c.wall)));
    EXPECT_GE(back, WallAt(c.wall));
    EXPECT_LE(back.Seconds() - WallAt(c.wall).Seconds(), 3600);
  }
}

// "No time" must stay "no time": east of UTC a 0 moved by the offset would become a valid 1970 time,
// and a schedule that never ran would count as having run.
TEST(TimezoneConverterTest, TimesThatAreNotValidPassThroughBothWaysUnchanged) {
  for (const char* name : {"Europe/Berlin", "Asia/Tokyo", "America/New_York", "Pacific/Chatham"}) {
    SCOPED_TRACE(name);
    if (!qxtest::IsZoneInstalled(name)) {
      GTEST_SKIP() << "time zone " << name << " is not installed in /usr/share/zoneinfo";
    }
    qxtest::ScopedTimeZone zone(name);
    for (const char* converter_name : {"LOCALTIME", "UTC"}) {
      const auto converter = MakeTimezoneConverter(converter_name);
      for (const std::int64_t seconds : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{-7200}}) {
        EXPECT_EQ(converter->FromUtc(Timestamp(seconds)).Seconds(), seconds) << converter_name;
        EXPECT_EQ(converter->ToUtc(Timestamp(seconds)).Seconds(), seconds) << converter_name;
      }
    }
  }
}

}  // namespace
}  // namespace qxagent
