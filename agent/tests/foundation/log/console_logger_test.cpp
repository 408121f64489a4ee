/*
 * Log lines are checked as text: time of day, padded process and thread ids, then the message.
 * Tests of format give the logger a string stream and a fixed clock, so the expected text is known
 * to the millisecond. Tests of threads number the lines of each writer and follow those numbers
 * when reading back, which shows lost, torn and reordered lines alike. Work that touches
 * process-wide state, the time zone or standard output, runs in a child that reports through its
 * exit code.
 */
#include "foundation/log/console_logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/text_lines.h"

namespace qxlogger {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// 2024/05/01 08:15:12.045 UTC.
const system_clock::time_point kTime = system_clock::time_point(1714551312s) + 45ms;

// Passed to the logger in place of the real clock, so that the milliseconds are 045 on each line.
system_clock::time_point FixedClock() {
  return kTime;
}

TEST(ConsoleLoggerTest, PrintsLinesAtOrAboveItsLevelWithTheTextUnformatted) {
  std::ostringstream out;
  ConsoleLogger sink(TL::Info, out, FixedClock);
  EXPECT_EQ(sink.GetLevel(), TL::Info);
  sink.Log(TL::Debug, "not printed");
  // Braces would be read as placeholders if the sink formatted the text again, and the unclosed
  // pair would come out changed.
  sink.Log(TL::Info, "braces {} stay {{");
  // An empty text still makes a line, which then ends right after the ids.
  sink.Log(TL::Critical, "");

  const std::string ids = fmt::format("[{:5}-{:5}] ", ::getpid(), ::gettid());
  const auto lines = qxtest::SplitLines(out.str());
  ASSERT_EQ(lines.size(), 2u) << out.str();
  // The hour depends on the time zone of the machine, so the pattern pins just the milliseconds of
  // the fixed clock.
  const std::regex time(R"(^\d{2}:\d{2}:\d{2}\.045$)");
  for (const std::string& line : lines) {
    const std::size_t bracket = line.find('[');
    ASSERT_NE(bracket, std::string::npos) << line;
    EXPECT_TRUE(std::regex_match(line.substr(0, bracket), time)) << line;
  }
  // The time "hh:mm:ss.mmm" takes 12 characters, so the ids start at index 12.
  EXPECT_EQ(lines[0].substr(12), ids + "braces {} stay {{");
  EXPECT_EQ(lines[1].substr(12), ids);
  EXPECT_EQ(out.str().back(), '\n');
}

// A POSIX zone string counts westward, so IST-5:30 lies 5:30 ahead of UTC and 08:15:12 prints as
// 13:45:12.
TEST(ConsoleLoggerTest, LineCarriesLocalTimeOfDay) {
  // The time zone is process-wide: the child sets its own.
  EXPECT_EXIT(
      {
        ::setenv("TZ", "IST-5:30", 1);
        ::tzset();
        std::ostringstream out;
        ConsoleLogger(TL::Debug, out, FixedClock).Log(TL::Debug, "text");
        const std::string expected = fmt::format("13:45:12.045[{:5}-{:5}] text\n", ::getpid(), ::gettid());
        if (out.str() != expected) {
          std::fprintf(stderr, "got '%s' expected '%s'", out.str().c_str(), expected.c_str());
          std::_Exit(1);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ConsoleLoggerTest, LinesOfConcurrentThreadsNeverMix) {
  std::ostringstream out;
  ConsoleLogger sink(TL::Debug, out);
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&sink, t] {
      for (int i = 0; i < kLines; ++i) {
        sink.Log(TL::Info,
                 fmt::format("thread {} line {} {}", t, i, std::string(100, static_cast<char>('a' + t))));
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // The back reference asks for 99 more of the captured letter, 100 in all, so a piece of another
  // thread's line inside the run fails the match.
  const std::regex line_form(
      R"(^\d{2}:\d{2}:\d{2}\.\d{3}\[ *\d+- *\d+\] thread (\d) line (\d+) ([a-h])\3{99}$)");
  // Holds the line number due next from each thread; a lost, repeated or overtaken line breaks the
  // count.
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : qxtest::SplitLines(out.str())) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, line_form)) << "mixed line: " << line;
    const int thread = std::stoi(match[1]);
    ASSERT_EQ(match[3].str()[0], 'a' + thread) << line;
    ASSERT_EQ(std::stoi(match[2]), next[thread]) << line;
    ++next[thread];
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
}

// The agent's own sink on the real standard output, which the child points at a file.
TEST(ConsoleLoggerTest, InstanceKeepsItsFirstLevelAndWritesWholeLinesToStandardOutput) {
  qxtest::TempDir dir;
  const std::string output = (dir.path() / "stdout").string();
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  // The child keeps both the redirected descriptor and the shared instance away from the other
  // tests. It leaves by _Exit, which runs no exit handlers, so the lines must have reached the
  // file without their help.
  EXPECT_EXIT(
      {
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ConsoleLogger* first = ConsoleLogger::Instance(TL::Warning);
        ConsoleLogger* second = ConsoleLogger::Instance(TL::Debug);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
          // Logging goes through the pointer asked for at Debug, yet the Info lines must be
          // missing from the file because the first call set Warning.
          threads.emplace_back([second, t] {
            for (int i = 0; i < kLines; ++i) {
              second->Log(TL::Info, "below the first level");
              second->Log(TL::Warning, fmt::format("thread {} line {}", t, i));
            }
          });
        }
        for (auto& thread : threads) {
          thread.join();
        }
        std::_Exit(first == second && second->GetLevel() == TL::Warning ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  const std::regex line_form(R"(^\d{2}:\d{2}:\d{2}\.\d{3}\[ *\d+- *\d+\] thread (\d) line (\d+)$)");
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : qxtest::SplitLines(qxtest::ReadFile(output))) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, line_form)) << line;
    const int thread = std::stoi(match[1]);
    ASSERT_EQ(std::stoi(match[2]), next[thread]) << line;
    ++next[thread];
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
}

}  // namespace
}  // namespace qxlogger
