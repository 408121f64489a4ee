/*
 * Checks Base64 encoding, decoding and the test for a character of the alphabet. Random data of
 * each length from 0 to 70 is compared with the output of the base64 program, while fixed tables
 * pin down the padding, the place where decoding stops and the alphabet itself.
 */
#include "foundation/text/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/shell_command.h"
#include "support/temp_dir.h"

namespace qxagent {
namespace {

std::vector<unsigned char> Bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

std::string Encode(const std::string& text) {
  return Base64Encode(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
}

TEST(Base64Test, AgreesWithTheBase64ProgramInBothDirections) {
  qxtest::TempDir dir;
  // The fixed seed gives the same bytes in every run, so a failing length fails again.
  std::mt19937 engine(64);
  for (int length = 0; length <= 70; ++length) {
    SCOPED_TRACE(length);
    std::string data(length, '\0');
    for (char& c : data) {
      c = static_cast<char>(engine());
    }
    const auto file = dir.Write("data", data);
    // Without -w0 the program breaks lines after 76 characters, and 70 bytes already encode to 96.
    const auto expected = qxtest::RunShell("base64 -w0 " + qxtest::ShellQuote(file.string()));
    ASSERT_EQ(expected.exit_code, 0);
    EXPECT_EQ(Encode(data), expected.output);
    EXPECT_EQ(Base64Decode(expected.output), Bytes(data));
  }
}

TEST(Base64Test, PadsTheLastGroupToFourCharacters) {
  EXPECT_EQ(Encode(""), "");
  EXPECT_EQ(Encode("M"), "TQ==");
  EXPECT_EQ(Encode("Ma"), "TWE=");
  EXPECT_EQ(Encode("Man"), "TWFu");
  EXPECT_EQ(Base64Encode(nullptr, 0), "");
  // In groups of six bits these bytes are 62, 63, 62, 63, the two values written as "+" and "/".
  const unsigned char high[] = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(Base64Encode(high, 3), "+/+/");
}

TEST(Base64Test, DecodingStopsAtTheFirstCharacterOutsideTheAlphabet) {
  struct Case {
    const char* name;
    std::string text;
    std::string bytes;
  };
  // A character carries six bits: "TQ" has 12, one byte with 4 left over; "TWE" has 18, two bytes
  // with 2 left over; a lone "T" has too few for a byte.
  const Case cases[] = {
      {"line break after eight characters", "TWFuTWFu\nTWFu", "ManMan"},
      {"blank", "TWFu TWFu", "Man"},
      {"padding ends the text", "TQ==TWFu", "M"},
      {"lone final character is dropped", "TWFuT", "Man"},
      {"two final characters give one byte", "TWFuTQ", "ManM"},
      {"three final characters give two bytes", "TWFuTWE", "ManMa"},
      {"byte above 0x7f", "TWFu\xc3\xa9TWFu", "Man"},
      {"url-safe alphabet is not this one", "TWFu-_", "Man"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Base64Decode(c.text), Bytes(c.bytes));
  }
}

TEST(Base64Test, AlphabetIsAsciiLettersDigitsPlusAndSlash) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    SCOPED_TRACE(byte);
    EXPECT_EQ(IsBase64Char(c), alphabet.find(c) != std::string::npos);
  }
}

}  // namespace
}  // namespace qxagent
