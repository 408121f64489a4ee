/*
 * Checks how an error code becomes text: the order and texts of the table, the lookup that returns
 * a text unfilled, and the exception that carries a text and its code. The exception has two
 * forms: a code with values fills the table's text, while a code with a ready text and a flag
 * leaves the table alone. Most tests loop over rows under SCOPED_TRACE, so a failure names its
 * row. The last test releases several threads at once on the lookup and the exception, and checks
 * that each sees the complete table.
 */
#include "foundation/errors/errors.h"

#include <fmt/args.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <latch>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/errors/coded_text_tables.h"
#include "support/qx_error.h"

namespace {

using qxerrors::quorvex_error;

// Counts only the exact pair "{}", so a lone brace or a field such as "{0}" adds nothing. The text
// "Cannot open file '{}' for reading ({})" gives 2, and an empty text gives 0.
std::size_t CountPlaceholders(std::string_view text) {
  std::size_t count = 0;
  // Going on from `at + 2` steps over the pair just found; a search from `at` would find the same
  // pair again and not end.
  for (std::size_t at = text.find("{}"); at != std::string_view::npos; at = text.find("{}", at + 2)) {
    ++count;
  }
  return count;
}

// The text fmt itself throws for `format` with `args`; empty when fmt formats it.
template <typename... Args>
std::string FmtErrorText(const std::string& format, const Args&... args) {
  try {
    // vformat checks the text against its values at run time, so a mismatch arrives here as an
    // exception instead of stopping the build.
    fmt::vformat(format, fmt::make_format_args(args...));
  } catch (const fmt::format_error& error) {
    return error.what();
  }
  return {};
}

TEST(ErrorTableTest, Has156RowsInStrictlyAscendingOrder) {
  const auto table = qxerrors::detail::ErrorTable();
  // A wrong size ends the test here, so front() and back() below are not called on an empty table.
  ASSERT_EQ(table.size(), 156u);
  // Starts at 1 because each row is compared with the one before it. The strict comparison rules
  // out repeated codes as well as wrong order.
  for (std::size_t i = 1; i < table.size(); ++i) {
    EXPECT_LT(table[i - 1].code, table[i].code) << "row " << i;
  }
  EXPECT_EQ(table.front().code, 0x101);
  EXPECT_EQ(table.back().code, 0xffff);
}

// Raise sites pass as many values as a text has "{}"; a stray brace in a text would make every raise of
// that code throw fmt's error instead.
TEST(ErrorTableTest, EveryTextFormatsWithExactlyItsPlaceholderCount) {
  for (const auto& entry : qxerrors::detail::ErrorTable()) {
    SCOPED_TRACE(entry.text);
    const std::string text = entry.text;
    const std::size_t count = CountPlaceholders(text);
    ASSERT_LE(count, 8u);
    // The text takes exactly `count` values: that many fill it, one fewer makes fmt refuse it.
    fmt::dynamic_format_arg_store<fmt::format_context> all;
    fmt::dynamic_format_arg_store<fmt::format_context> one_fewer;
    for (std::size_t i = 0; i < count; ++i) {
      // The values are the letters A to H, at most eight by the check above. None is a brace, so a
      // brace found in the filled text must come from the text itself. The store copies a
      // std::string, so the temporary may end with this statement.
      all.push_back(std::string(1, static_cast<char>('A' + i)));
      // Leaves out the last value only: for a count of 2, `all` holds A and B while `one_fewer`
      // holds A.
      if (i + 1 < count) {
        one_fewer.push_back(std::string(1, static_cast<char>('A' + i)));
      }
    }
    std::string filled;
    EXPECT_NO_THROW(filled = fmt::vformat(text, all));
    // Without a placeholder there is no value to leave out, so the text must come out unchanged
    // instead. An escaped "{{" would shrink to "{" and fail this comparison.
    if (count == 0) {
      EXPECT_EQ(filled, text);
    } else {
      EXPECT_THROW(static_cast<void>(fmt::vformat(text, one_fewer)), fmt::format_error);
    }
    EXPECT_EQ(filled.find_first_of("{}"), std::string::npos) << filled;
  }
}

TEST(ErrorTableTest, LookupGivesTableTextUnfilledOrUnknownError) {
  struct Case {
    const char* name;
    int code;
    std::string expected;
  };
  // The rows try both ends of the table and its holes: 0x101 and 0xffff are found, while 0x10000,
  // one past the end, and -1 are not. Code 513 is also a key of the separate message table, so its
  // row shows that this lookup returns the error text.
  const Case cases[] = {
      {"unknown zero", 0, "Unknown error"},
      {"first code keeps its placeholders", 0x101, "Cannot open file '{}' for reading ({})"},
      {"code shared with a message text", 513, "WSAStartup failed. {}"},
      {"last code", 0xffff, "max error number and also with {}"},
      {"generic error", 0xff01, "error"},
      {"just past the last code", 0x10000, "Unknown error"},
      {"gap inside an area", 0x110, "Unknown error"},
      {"gap between areas", 0x546, "Unknown error"},
      {"negative", -1, "Unknown error"},
      {"no space before the parenthesis", 0x109, "Failed to parse configuration file({})"},
      {"lower-case start", 0x904, "failed to create the dmp folder"},
      {"named code", qxerrors::kFailedToSetSystemTime, "Failed to set system time. {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qxerrors::GetErrorMessage(c.code), c.expected);
  }
}

TEST(TextMapTest, KeepsTheFirstTextOfARepeatedCode) {
  // Code 7 appears twice and the rows are unsorted, so the result cannot depend on ascending
  // input. A size of 2 shows that the repeat was dropped, and the text "first" shows which row was
  // kept.
  const qxerrors::detail::CodedText table[] = {{7, "first"}, {3, "three"}, {7, "second"}};
  const auto texts = qxerrors::detail::BuildTextMap(table);
  EXPECT_EQ(texts.size(), 2u);
  EXPECT_EQ(qxerrors::detail::FindText(texts, 7), "first");
  EXPECT_EQ(qxerrors::detail::FindText(texts, 3), "three");
  EXPECT_EQ(qxerrors::detail::FindText(texts, 4), "Unknown error");
}

TEST(ErrorTableTest, SystemUpdateTextsShareTheHelpPageAddress) {
  EXPECT_EQ(qxerrors::GetErrorMessage(0x525), qxerrors::GetErrorMessage(0x526));
  const std::string suffix = "or read more: https://help.quorvex.com/system-updates";
  // The trace prints the code in decimal, so a failure for 0x525 is reported as 1317.
  for (int code = 0x525; code <= 0x528; ++code) {
    SCOPED_TRACE(code);
    const std::string text = qxerrors::GetErrorMessage(code);
    // Must come before the subtraction below: for a text shorter than the suffix the unsigned
    // difference would wrap to a huge position and substr would throw.
    ASSERT_GE(text.size(), suffix.size());
    EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
  }
}

TEST(QuorvexErrorTest, RaisedErrorCarriesFilledTextAndCode) {
  struct Case {
    const char* name;
    // The values differ in number and type from row to row, so each row holds a function that
    // throws instead of the values themselves.
    std::function<void()> raise;
    std::string expected_text;
    int expected_code;
  };
  const std::string path = "/etc/x";
  // A code missing from the table still reaches GetCode unchanged: 0x999 comes back as 2457 and -7
  // keeps its sign. Its text, "Unknown error", has no placeholder, so a value passed along has
  // nowhere to go and is dropped.
  const Case cases[] = {
      {"no placeholders, no values", [] { throw quorvex_error(qxerrors::kFailedToOpenConfigurationFile); },
       "Failed to open configuration file", 266},
      {"text and int", [&] { throw quorvex_error(qxerrors::kCannotOpenFileForReading, path, 13); },
       "Cannot open file '/etc/x' for reading (13)", 0x101},
      {"C string and unsigned 64-bit size",
       [] { throw quorvex_error(0x102, "/var/log/a", std::uint64_t{18446744073709551615u}); },
       "Failed to get file size (/var/log/a:18446744073709551615)", 0x102},
      {"three values in order", [] { throw quorvex_error(0x50c, "Zed", "Zed 1, Zed 2", "Zed*"); },
       "Unable to determine the status of Zed, because multiple matches were found: Zed 1, Zed 2. Adjust the display name match 'Zed*' to narrow the scope.",
       0x50c},
      {"braces in a value are not format text", [] { throw quorvex_error(0x705, std::string("{}{")); },
       "File '{}{' does not exist.", 0x705},
      {"code missing from the table ignores its values", [] { throw quorvex_error(0x999, "ignored"); },
       "Unknown error", 2457},
      {"code missing from the table, no values", [] { throw quorvex_error(0); }, "Unknown error", 0},
      {"code beyond the table keeps its sign", [] { throw quorvex_error(-7); }, "Unknown error", -7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.raise();
      // Reached only when the row threw nothing; without it such a row would pass unnoticed.
      ADD_FAILURE() << "nothing thrown";
    } catch (const quorvex_error& error) {
      EXPECT_EQ(std::string(error.what()), c.expected_text);
      EXPECT_EQ(error.GetCode(), c.expected_code);
    }
  }
}

TEST(QuorvexErrorTest, IsCaughtAsRuntimeErrorWithItsText) {
  try {
    throw quorvex_error(qxerrors::kForkFailed, "Resource temporarily unavailable");
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Fork failed with error 'Resource temporarily unavailable'.");
    // Catching by reference keeps the object's real type, so the code can still be reached from a
    // handler that knows only the base class.
    const auto* coded = dynamic_cast<const quorvex_error*>(&error);
    ASSERT_NE(coded, nullptr);
    EXPECT_EQ(coded->GetCode(), qxerrors::kForkFailed);
  }
  EXPECT_QX_ERROR(throw quorvex_error(qxerrors::kMustRunAsRoot), 0x52f);
}

// A text that does not fit its values lets fmt's own error out in place of a quorvex_error.
TEST(QuorvexErrorTest, ValuesThatDoNotFitTheTextThrowFmtsOwnError) {
  const std::string select_text = qxerrors::GetErrorMessage(qxerrors::kSelectFailed);
  const char* null_text = nullptr;
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string fmt_text;
  };
  // The expected texts come from fmt itself, given the same kind of values, so the rows hold
  // whatever wording the fmt library in use has.
  const Case cases[] = {
      {"no values for two placeholders", [] { throw quorvex_error(0x202); }, FmtErrorText(select_text)},
      {"one value for two placeholders", [] { throw quorvex_error(0x202, 4); }, FmtErrorText(select_text, 4)},
      {"null C string", [&] { throw quorvex_error(0x203, null_text); },
       FmtErrorText(qxerrors::GetErrorMessage(0x203), null_text)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty string would mean that fmt accepted the values, and the row would then test no
    // mismatch.
    ASSERT_NE(c.fmt_text, "");
    try {
      c.raise();
      ADD_FAILURE() << "nothing thrown";
    } catch (const quorvex_error& error) {
      ADD_FAILURE() << "quorvex_error thrown: " << error.what();
    } catch (const fmt::format_error& error) {
      EXPECT_EQ(std::string(error.what()), c.fmt_text);
    }
  }
}

TEST(QuorvexErrorTest, StoredTextFormAppendsUnsignedCodeUnlessSuppressed) {
  struct Case {
    const char* name;
    int code;
    std::string text;
    bool no_code_suffix;
    std::string expected;
  };
  // The code is written as an unsigned 32-bit number: -1 becomes 4294967295 and INT_MIN becomes
  // 2147483648. The ": " separator appears only after a text, so an empty text leaves just "5".
  // The braces in "own text {}" stay, as this form does no filling.
  const Case cases[] = {
      {"suffix after text", 5, "abc", false, "abc: 5"},
      {"suffix alone for empty text", 5, "", false, "5"},
      {"negative code as unsigned 32-bit", -1, "x", false, "x: 4294967295"},
      {"lowest int", INT_MIN, "x", false, "x: 2147483648"},
      {"suppressed", 5, "abc", true, "abc"},
      {"suppressed, empty", 5, "", true, ""},
      {"table code is not looked up", 0x101, "own text {}", false, "own text {}: 257"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The free function and the constructor are checked against the same expected text, so a
    // change to one alone fails here.
    EXPECT_EQ(qxerrors::BuildErrorText(c.code, c.text, c.no_code_suffix), c.expected);
    const quorvex_error error(c.code, c.text, c.no_code_suffix);
    EXPECT_EQ(std::string(error.what()), c.expected);
    // GetCode keeps the signed value: the row with -1 gives -1 although its text shows 4294967295.
    EXPECT_EQ(error.GetCode(), c.code);
  }
}

// A text literal and a bool after the code pick the stored-text form, never a table text with two values.
TEST(QuorvexErrorTest, LiteralTextAndFlagPickTheStoredTextForm) {
  // Code 0x101 has two placeholders, so if the literal and the flag were taken as values, the text
  // would be "Cannot open file 'abc' for reading (false)".
  const quorvex_error suffixed(0x101, "abc", false);
  EXPECT_STREQ(suffixed.what(), "abc: 257");
  const quorvex_error plain(0x101, "abc", true);
  EXPECT_STREQ(plain.what(), "abc");
}

TEST(QuorvexErrorTest, FirstLookupsFromManyThreadsAllSeeTheWholeTable) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  // One counter for each thread: only its owner writes it, and the main thread reads it after the
  // joins, so no lock is needed.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run. The
    // locals captured by reference outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      // Blocks until all eight threads have arrived, so their lookups start together and can
      // overlap.
      start.arrive_and_wait();
      for (const auto& entry : qxerrors::detail::ErrorTable()) {
        if (qxerrors::GetErrorMessage(entry.code) != entry.text) {
          ++mismatches[t];
        }
      }
      try {
        throw quorvex_error(qxerrors::kSelectFailed, "Interrupted system call", 4);
      } catch (const quorvex_error& error) {
        if (std::string(error.what()) != "Select operation failed. Interrupted system call(4)") {
          ++mismatches[t];
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(mismatches[t], 0) << "thread " << t;
  }
}

}  // namespace
