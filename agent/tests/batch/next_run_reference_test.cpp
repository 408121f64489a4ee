// The schedule rules as a second, independent python3 writing has them (next_run_reference.py), against
// the agent's own code in the probe program (next_run_probe.cpp), once per time zone.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "batch/scoped_time_zone.h"
#include "support/shell_command.h"

namespace qxagent {
namespace {

// Fixed, so that a failure can be run again as it was.
constexpr const char* kSeed = "20240331";

class NextRunReferenceTest : public ::testing::TestWithParam<const char*> {};

TEST_P(NextRunReferenceTest, AgentComputesTheSameRunsAsTheReference) {
  const std::string zone = GetParam();
  if (!qxtest::IsZoneInstalled(zone)) {
    GTEST_SKIP() << "time zone " << zone << " is not installed in /usr/share/zoneinfo";
  }
  const qxtest::ShellResult result = qxtest::RunShell(
      std::string(qxtest::kPython3) + " " + qxtest::ShellQuote(QX_NEXT_RUN_REFERENCE_PATH) + " " +
      qxtest::ShellQuote(QX_NEXT_RUN_PROBE_PATH) + " " + qxtest::ShellQuote(zone) + " " + kSeed);
  EXPECT_EQ(result.exit_code, 0) << result.output;
  // The summary line, so that a reference that checked nothing cannot pass.
  std::smatch summary;
  ASSERT_TRUE(std::regex_search(result.output, summary, std::regex(R"(checked (\d+) cases, (\d+) differ)")))
      << result.output;
  EXPECT_GT(std::stoi(summary[1].str()), 3000);
  EXPECT_EQ(summary[2].str(), "0");
}

std::string ReferenceZoneTestName(const ::testing::TestParamInfo<const char*>& info) {
  std::string name = info.param;
  for (char& c : name) {
    if (c == '/') {
      c = '_';
    }
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Zones, NextRunReferenceTest,
                         ::testing::Values("UTC", "Europe/Berlin", "America/New_York", "Europe/Dublin",
                                           "Africa/Casablanca", "Australia/Sydney", "Australia/Lord_Howe",
                                           "America/Santiago", "Asia/Kolkata", "Pacific/Chatham"),
                         ReferenceZoneTestName);

}  // namespace
}  // namespace qxagent
