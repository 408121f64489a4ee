/*
 * Checks the path of a log line from the call to the sinks: a level gate on the registry,
 * formatting of the text, then delivery to registered sinks whose own level admits the line. Tests
 * of registration and delivery build a local registry, so they leave the process-wide one alone.
 * Tests that need to decide which process-wide sinks exist run in a child process and report
 * through its exit code. The formatting tests compare finished records with literal texts, taking
 * fmt's error wording from fmt itself. Recording sinks keep the texts they receive, and the
 * assertions read those after the writes.
 */
#include "foundation/log/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace qxlogger {
namespace {

using qxtest::RecordingLogSink;

// The fmt library's own message for a format text, so that tests never depend on fmt's wording.
template <typename... Args>
std::string FmtError(const std::string& format, const Args&... args) {
  // vformat parses the format text at run time, so a malformed one throws here instead of failing
  // to compile.
  try {
    (void)fmt::vformat(format, fmt::make_format_args(args...));
  } catch (const fmt::format_error& error) {
    return error.what();
  }
  // An empty result means fmt accepted the text. A fallback case built on it would then expect an
  // empty error text, which is why a later test checks that two of these results are not empty.
  return "";
}

// Counts how often fmt formats it.
struct CountsFormatting {
  // A pointer, because formatters receive the value as const: the count lives in the test's own
  // variable and is still seen there.
  int* count;
};

}  // namespace
}  // namespace qxlogger

// A specialization of a fmt template cannot be written inside qxlogger, so the namespace is closed
// before it and opened again after it.
template <>
struct fmt::formatter<qxlogger::CountsFormatting> : fmt::formatter<int> {
  auto format(const qxlogger::CountsFormatting& value, fmt::format_context& context) const {
    // The incremented count is also the text printed, so the first formatting gives "1" and a
    // second one would give "2".
    return fmt::formatter<int>::format(++*value.count, context);
  }
};

namespace qxlogger {
namespace {

TEST(GlobalLoggerTest, StartsWithoutSinksAndDropsLinesQuietly) {
  GlobalLogger registry;
  // -1 lies below Debug, which is 0, so a registry without sinks holds no level back.
  EXPECT_EQ(GetGlobalLevel(&registry), -1);
  EXPECT_NO_THROW(WriteToSinks(&registry, TL::Critical, "nobody listens"));
}

TEST(GlobalLoggerTest, RegistryLevelIsTheLowestSinkLevelAndEachSinkFiltersAgain) {
  GlobalLogger registry;
  RecordingLogSink file_like(TL::Info);
  RecordingLogSink console_like(TL::Debug);
  RegisterLogger(&registry, &file_like);
  EXPECT_EQ(GetGlobalLevel(&registry), 1);
  RegisterLogger(&registry, &console_like);
  EXPECT_EQ(GetGlobalLevel(&registry), 0);

  // The registry level is 0 by now, so this line is dropped for file_like by that sink's own
  // level, Info, and not by the registry's.
  WriteToSinks(&registry, TL::Debug, "detail");
  WriteToSinks(&registry, TL::Info, "normal");
  EXPECT_EQ(file_like.Texts(), (std::vector<std::string>{"normal"}));
  EXPECT_EQ(console_like.Texts(), (std::vector<std::string>{"detail", "normal"}));
}

TEST(GlobalLoggerTest, ThirdSinkIsNotStoredButLowersTheLevel) {
  GlobalLogger registry;
  RecordingLogSink first(TL::Warning);
  RecordingLogSink second(TL::Warning);
  RecordingLogSink third(TL::Debug);
  RegisterLogger(&registry, &first);
  RegisterLogger(&registry, &second);
  RegisterLogger(&registry, &third);
  // Both stored sinks are at Warning, so the 0 can come only from the third sink, which found no
  // free slot.
  EXPECT_EQ(GetGlobalLevel(&registry), 0);
  EXPECT_EQ(registry.slots[0].load(), &first);
  EXPECT_EQ(registry.slots[1].load(), &second);

  // Error is above the level of all three sinks. The third stays empty because it has no slot, not
  // because its level refused the line.
  WriteToSinks(&registry, TL::Error, "line");
  EXPECT_TRUE(third.Texts().empty());
  EXPECT_EQ(first.Texts().size(), 1u);
  EXPECT_EQ(second.Texts().size(), 1u);
}

TEST(GlobalLoggerTest, NullAndRepeatedRegistrationsChangeNothing) {
  GlobalLogger registry;
  RecordingLogSink sink(TL::Notice);
  RegisterLogger(&registry, nullptr);
  EXPECT_EQ(GetGlobalLevel(&registry), -1);
  RegisterLogger(&registry, &sink);
  RegisterLogger(&registry, &sink);
  // A second slot holding the same sink would make it record each line twice.
  EXPECT_EQ(registry.slots[1].load(), nullptr);
  WriteToSinks(&registry, TL::Notice, "once");
  EXPECT_EQ(sink.Texts().size(), 1u);
}

TEST(GlobalLoggerTest, ConcurrentLoggingReachesTheSinkWhole) {
  GlobalLogger registry;
  RecordingLogSink sink;
  RegisterLogger(&registry, &sink);
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads run. The registry
    // is captured by reference and outlives them, since they are joined below.
    threads.emplace_back([&registry, t] {
      for (int i = 0; i < kLines; ++i) {
        WriteToSinks(&registry, TL::Info, FormatLogRecord("thread {} line {}", t, i));
      }
    });
  }
  // The joins come before the count is read, so all 4 * 200 = 800 lines have been written by then.
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(sink.Texts().size(), static_cast<size_t>(kThreads * kLines));
  EXPECT_EQ(sink.Count("thread 3 line 199"), 1);
}

// The actual text is computed while the table is built, so an exception from FormatLogRecord would
// end the test before the first comparison.
struct FormatCase {
  const char* name;
  std::string actual;
  std::string expected;
};

TEST(FormatLogRecordTest, FormatsOrFallsBackWithoutThrowing) {
  // In the cut cases the prefix counts towards the limit: "n: " takes 3 bytes, which leaves
  // kMaxLogRecordBytes - 3 for the argument, while the size named is that of the full text,
  // kMaxLogRecordBytes + 3. In the whole-character case the two-byte character starts one byte
  // before the limit, so it is left out entirely and the record is cut at kMaxLogRecordBytes - 1.
  const std::vector<FormatCase> cases = {
      {"placeholders filled", FormatLogRecord("Send message: {} to {}", std::string("x"), 5),
       "Send message: x to 5"},
      {"doubled braces without arguments", FormatLogRecord("{{\"a\": 1}}"), "{\"a\": 1}"},
      {"extra arguments ignored", FormatLogRecord("only {}", 1, 2, 3), "only 1"},
      {"every argument type", FormatLogRecord("{} {} {} {} {} {} {}", 1, 2u, -3LL, 4ULL, true, 0.5, "c"),
       "1 2 -3 4 true 0.5 c"},
      {"null C string printed as (null)", FormatLogRecord("path {}", static_cast<const char*>(nullptr)),
       "path (null)"},
      {"missing argument", FormatLogRecord("{} and {}", 5),
       "Error formating log record. Error text: " + FmtError("{} and {}", 5) +
           ", format string: '{} and {}', args(1): '5', "},
      {"single brace without arguments", FormatLogRecord("open { brace"),
       "Error formating log record. Error text: " + FmtError("open { brace") +
           ", format string: 'open { brace', args(0): "},
      {"bad format specifier keeps every argument", FormatLogRecord("{:d}", std::string("text"), 7),
       "Error formating log record. Error text: " + FmtError("{:d}", std::string("text"), 7) +
           ", format string: '{:d}', args(2): 'text', '7', "},
      // A server's text of many MiB logged whole: the record keeps its start and names its size.
      {"exactly the longest record", FormatLogRecord("{}", std::string(kMaxLogRecordBytes, 'a')),
       std::string(kMaxLogRecordBytes, 'a')},
      {"one byte more", FormatLogRecord("n: {}", std::string(kMaxLogRecordBytes, 'a')),
       "n: " + std::string(kMaxLogRecordBytes - 3, 'a') + "... (" + std::to_string(kMaxLogRecordBytes + 3) +
           " bytes)"},
      {"cut before a whole character",
       FormatLogRecord("{}\xc3\xa9z", std::string(kMaxLogRecordBytes - 1, 'a')),
       std::string(kMaxLogRecordBytes - 1, 'a') + "... (" + std::to_string(kMaxLogRecordBytes + 2) +
           " bytes)"},
      {"thirty MiB", FormatLogRecord("name: {}", std::string(std::size_t{30} << 20, 'x')),
       "name: " + std::string(kMaxLogRecordBytes - 6, 'x') + "... (" +
           std::to_string((std::size_t{30} << 20) + 6) + " bytes)"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.expected);
  }
}

TEST(FormatLogRecordTest, FallbackNamesTheFmtErrorText) {
  // Guards the table above: fmt must really have refused these texts.
  EXPECT_FALSE(FmtError("{} and {}", 5).empty());
  EXPECT_FALSE(FmtError("open { brace").empty());
}

// The process-wide registry is checked in a child process, where the test decides which sinks exist.
TEST(QxlogTest, ClosedGateNeitherFormatsNorEvaluatesArguments) {
  // The verdict travels as the exit code, because what the child does to its registry and
  // variables is not visible to the parent. The Debug call is below the sink's Info level and must
  // skip count(), so the Info call is the first to run it and prints "shown 1".
  EXPECT_EXIT(
      {
        qxtest::EmptyProcessRegistryInChild();
        static RecordingLogSink sink(TL::Info);
        RegisterLogger(GetGlobalLogger(), &sink);
        int evaluations = 0;
        auto count = [&evaluations] { return ++evaluations; };
        QXLOG(TL::Debug, "hidden {}", count());
        QXLOG(TL::Info, "shown {}", count());
        const bool ok = evaluations == 1 && sink.Texts() == std::vector<std::string>{"shown 1"};
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(QxlogTest, WithoutSinksEveryLevelPassesTheGateAndIsDropped) {
  // The gate is open at level -1, so the argument's side effect happens once even though no sink
  // receives the line.
  EXPECT_EXIT(
      {
        qxtest::EmptyProcessRegistryInChild();
        int evaluations = 0;
        QXLOG(TL::Debug, "dropped {}", ++evaluations);
        std::exit(evaluations == 1 && GetGlobalLevel(GetGlobalLogger()) == -1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(QxlogTest, LevelMayComeFromAVariable) {
  qxtest::LogCapture capture;
  TL level = TL::Warning;
  QXLOG(level, "forwarded {}", "line");
  // An assertion that stops the test, since the next lines index the first record.
  ASSERT_EQ(capture->Records().size(), 1u);
  EXPECT_EQ(capture->Records()[0].level, TL::Warning);
  EXPECT_EQ(capture->Records()[0].text, "forwarded line");
}

TEST(QxlogTest, NothingIsFormattedUnlessARegisteredSinkTakesTheLevel) {
  // One counter is followed through three calls: it must stay 0 without sinks, stay 0 for Info
  // when both stored sinks want Warning, and become 1 for Warning. Both sinks showing "taken 1"
  // proves that the text is formatted once and shared, not formatted again for each sink.
  EXPECT_EXIT(
      {
        qxtest::EmptyProcessRegistryInChild();
        GlobalLogger* registry = GetGlobalLogger();
        int formatted = 0;
        const CountsFormatting counted{&formatted};
        // No sink yet: the arguments are evaluated (the gate is open), but nothing is formatted.
        QXLOG(TL::Error, "no sink {}", counted);
        const bool without_sinks = formatted == 0;
        // Two sinks at Warning and a third at Debug that finds no free slot: the gate is open for Info,
        // yet no registered sink takes Info.
        static RecordingLogSink first(TL::Warning);
        static RecordingLogSink second(TL::Warning);
        static RecordingLogSink third(TL::Debug);
        RegisterLogger(registry, &first);
        RegisterLogger(registry, &second);
        RegisterLogger(registry, &third);
        QXLOG(TL::Info, "taken by none {}", counted);
        const bool below_every_sink = formatted == 0;
        QXLOG(TL::Warning, "taken {}", counted);
        const bool taken = formatted == 1 && first.Texts() == std::vector<std::string>{"taken 1"} &&
                           second.Texts() == first.Texts() && third.Texts().empty();
        std::exit(without_sinks && below_every_sink && taken ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(FormatLogRecordTest, RecordsOfOneThreadDoNotShareTheirText) {
  // A sink that logs from its own Log (as a rollover callback might) formats that line on the same thread
  // while the outer record is still being handed to the sinks: the outer text must reach the next sink
  // as it was. The inner line goes to the process-wide registry, the outer one to a registry of its own.
  qxtest::LogCapture capture;
  struct Reentering : RecordingLogSink {
    void Log(TL level, const std::string& text) override {
      // Only the outer text triggers the nested call, so a line logged from here cannot set off
      // another one.
      if (text == "outer") {
        QXLOG(TL::Info, "inner {}", 1);
      }
      // Recording comes after the nested call, so a text overwritten by the inner formatting would
      // show up in this sink as well.
      RecordingLogSink::Log(level, text);
    }
  };
  GlobalLogger own;
  Reentering reentering;
  RecordingLogSink after;
  // Registered ahead of the plain sink, so that the nested call happens before the outer text is
  // handed on to it.
  RegisterLogger(&own, &reentering);
  RegisterLogger(&own, &after);
  // Called directly because QXLOG takes no registry, and the outer line has to go to the local
  // one.
  detail::FormatAndWrite(&own, TL::Info, "{}", std::string("outer"));
  EXPECT_EQ(after.Texts(), std::vector<std::string>{"outer"});
  EXPECT_EQ(reentering.Texts(), std::vector<std::string>{"outer"});
  EXPECT_TRUE(capture->Contains("inner 1"));
}

}  // namespace
}  // namespace qxlogger
