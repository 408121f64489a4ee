#include "processes/escape_for_double_quotes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/shell_command.h"
#include "support/temp_dir.h"

namespace qxagent {
namespace {

TEST(EscapeForDoubleQuotesTest, OnlyTheFourSpecialBytesGetABackslash) {
  EXPECT_EQ(EscapeForDoubleQuotes("a\"b`c\\d$e"), "a\\\"b\\`c\\\\d\\$e");
  EXPECT_EQ(EscapeForDoubleQuotes("it's\n!{}\t\xff"), "it's\n!{}\t\xff");
  EXPECT_EQ(EscapeForDoubleQuotes(""), "");
}

// Between double quotes in a bash script, the escaped text reads back as the text itself and runs nothing.
TEST(EscapeForDoubleQuotesTest, BashReadsTheTextBack) {
  const qxtest::TempDir dir;
  const std::string pwned = (dir.path() / "pwned").string();
  const std::vector<std::string> texts = {
      "$(touch " + pwned + ")",
      "`touch " + pwned + "`",
      "\"; touch " + pwned + "; \"",
      "${HOME}",
      "$((1+1))",
      "end\\",
      "\\\"",
      "it's",
      "a\nb",
      "!!",
      "*",
      "\x01\xfe",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::string script = "printf '%s' \"" + EscapeForDoubleQuotes(text) + "\"";
    const qxtest::ShellResult result = qxtest::RunShell("bash -c " + qxtest::ShellQuote(script));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, text);
  }
  EXPECT_FALSE(std::filesystem::exists(pwned));
}

}  // namespace
}  // namespace qxagent
