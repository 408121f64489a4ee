/*
 * Checks the table of message texts and its lookup, which is kept apart from the error table
 * although both use some of the same codes. The tests cover the order of the rows, the texts
 * returned with their placeholders unfilled, the answer for unknown codes, and lookups by several
 * threads released together.
 */
#include "foundation/errors/message_texts.h"

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "foundation/errors/coded_text_tables.h"
#include "foundation/errors/errors.h"

namespace {

TEST(MessageTableTest, Has36RowsInStrictlyAscendingOrder) {
  const auto table = qxerrors::detail::MessageTable();
  ASSERT_EQ(table.size(), 36u);
  for (std::size_t i = 1; i < table.size(); ++i) {
    // Strictly less, so a repeated code fails here as well as a wrong order.
    EXPECT_LT(table[i - 1].code, table[i].code) << "row " << i;
  }
  EXPECT_EQ(table.front().code, 513);
  EXPECT_EQ(table.back().code, 801);
}

TEST(MessageTableTest, LookupIsSeparateFromTheErrorTable) {
  struct Case {
    const char* name;
    int code;
    std::string expected;
  };
  // The rows hit both ends, 513 and 801, and miss at 802 and in the gap at 516. The code 0x101
  // exists only in the error table, so finding a text for it here would mean that the two lookups
  // were mixed.
  const Case cases[] = {
      {"command description, not the error text of 513", 513, "Print version of this executable"},
      {"last command description", qxerrors::kMsgConsoleCommand, "Start in console mode"},
      {"step text, not the error text of 769", 769, "Starting the action."},
      {"placeholders stay unfilled", 772,
       "Compliant: already installed version {} of {} is the same or more recent."},
      {"last reboot text", 799,
       "Installation of {} has been initiated. It will be completed after the next reboot."},
      {"last code", 801, "The action was not run because its automation was disabled or rescheduled."},
      {"unknown", 1, "Unknown error"},
      {"gap between the groups", 516, "Unknown error"},
      {"just past the last code", 802, "Unknown error"},
      {"error-only code", 0x101, "Unknown error"},
      {"ends with a blank", qxerrors::kMsgNotApplicable, "'{}' is not applicable to this system. "},
      {"doubled s kept", 780, "{} warnings(s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qxerrors::GetMessageText(c.code), c.expected);
  }
  EXPECT_NE(qxerrors::GetMessageText(513), qxerrors::GetErrorMessage(513));
}

TEST(MessageTableTest, InstallingTextsShareOneText) {
  EXPECT_EQ(qxerrors::GetMessageText(771), "Installing {}.");
  EXPECT_EQ(qxerrors::GetMessageText(781), qxerrors::GetMessageText(771));
}

TEST(MessageTableTest, FirstLookupsFromManyThreadsAllSeeTheWholeTable) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Holds each thread until all eight are ready, so that the lookups overlap.
      start.arrive_and_wait();
      for (const auto& entry : qxerrors::detail::MessageTable()) {
        if (qxerrors::GetMessageText(entry.code) != entry.text) {
          // Each thread writes only its own element, which is read after the joins.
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
