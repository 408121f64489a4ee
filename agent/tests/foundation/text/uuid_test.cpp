/*
 * Checks MakeUuid from two sides: a regular expression and a set test the shape and distinctness
 * of a thousand results in the process, and python3's uuid module then decodes fifty more to
 * confirm the version and variant bits, which the expression leaves open.
 */
#include "foundation/text/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "support/shell_command.h"
#include "support/temp_dir.h"

namespace qxagent {
namespace {

TEST(UuidTest, EveryCallGivesANewLowerCaseTextOfTheUsualForm) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string uuid = MakeUuid();
    ASSERT_TRUE(std::regex_match(uuid, form)) << uuid;
    EXPECT_TRUE(seen.insert(uuid).second) << "repeated: " << uuid;
  }
}

TEST(UuidTest, PythonReadsRandomVersionAndStandardVariant) {
  qxtest::TempDir dir;
  std::string uuids;
  for (int i = 0; i < 50; ++i) {
    uuids += MakeUuid() + "\n";
  }
  const auto input = dir.Write("uuids", uuids);
  const auto result = qxtest::RunShell(std::string(qxtest::kPython3) +
                                       " -c 'import sys, uuid\n"
                                       "for line in sys.stdin:\n"
                                       "    u = uuid.UUID(line.strip())\n"
                                       "    print(u.version, u.variant == uuid.RFC_4122)' < " +
                                       qxtest::ShellQuote(input.string()));
  ASSERT_EQ(result.exit_code, 0);
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    // One line for each UUID: version 4 is the random kind, and True says that the variant bits
    // are those of RFC 4122.
    expected += "4 True\n";
  }
  EXPECT_EQ(result.output, expected);
}

}  // namespace
}  // namespace qxagent
