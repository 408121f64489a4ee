/*
 * Checks the wrapper that runs a callable and returns its result, or the caller's fallback when a
 * standard exception comes out. An error with a code is logged and also written to standard error,
 * other standard exceptions are only logged, and anything else passes through to the caller. The
 * tests read the captured log and standard error to tell these paths apart.
 */
#include "foundation/errors/invoke_safely.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "foundation/errors/errors.h"
#include "foundation/log/logger.h"
#include "support/log_capture.h"

namespace qxagent {
namespace {

TEST(InvokeSafelyTest, ReturnsTheResultOfTheCall) {
  // The fallback is the opposite of the call's result, so returning it by mistake would show.
  EXPECT_TRUE(InvokeSafely(false, [] { return true; }));
  EXPECT_FALSE(InvokeSafely(true, [] { return false; }));
}

TEST(InvokeSafelyTest, CodedErrorIsLoggedWrittenToStandardErrorAndGivesTheFallback) {
  const qxtest::LogCapture log;
  const qxerrors::quorvex_error error(qxerrors::kFailedToSetSystemTime, "clock refused");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(InvokeSafely(false, [&]() -> bool { throw error; }));
  EXPECT_TRUE(InvokeSafely(true, [&]() -> bool { throw error; }));
  const std::string standard_error = testing::internal::GetCapturedStderr();

  // Code 515 is 0x203 in decimal. The line is expected twice, once for each of the two calls
  // above.
  const std::string line = fmt::format("EXCEPTION. {}. Code: 515", error.what());
  ASSERT_EQ(log->Count(line), 2) << testing::PrintToString(log->Texts());
  EXPECT_EQ(log->Records().front().level, qxlogger::TL::Error);
  EXPECT_EQ(standard_error, std::string(error.what()) + "\n" + error.what() + "\n");
}

TEST(InvokeSafelyTest, OtherStandardErrorsAreLoggedOnly) {
  const qxtest::LogCapture log;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(InvokeSafely(false, []() -> bool { throw std::out_of_range("index 7"); }));
  // An empty callable raises std::bad_function_call, a standard error too.
  EXPECT_FALSE(InvokeSafely(false, std::function<bool()>()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(log->Records().size(), 2u);
  EXPECT_EQ(log->Records()[0].level, qxlogger::TL::Error);
  EXPECT_EQ(log->Records()[0].text, "EXCEPTION. index 7");
  EXPECT_EQ(log->Records()[1].text.rfind("EXCEPTION. ", 0), 0u);
}

TEST(InvokeSafelyTest, AnythingElseThrownPassesThrough) {
  // An int does not derive from std::exception, so no fallback replaces it.
  EXPECT_THROW(InvokeSafely(false, []() -> bool { throw 42; }), int);
}

// The registry keeps its sinks for the whole process, so the quiet logger is set up in a child.
TEST(InvokeSafelyDeathTest, CodedErrorReachesStandardErrorEvenWhenTheLogLevelIsAboveError) {
  // The child exits with 0 only if the quiet sink recorded nothing; 4 means that a record got past
  // its level. The last argument is matched against the child's standard error.
  EXPECT_EXIT(
      {
        qxtest::EmptyProcessRegistryInChild();
        static qxtest::RecordingLogSink quiet(qxlogger::TL::Critical);
        qxlogger::RegisterLogger(qxlogger::GetGlobalLogger(), &quiet);
        InvokeSafely(false, []() -> bool {
          throw qxerrors::quorvex_error(qxerrors::kFailedToSetSystemTime, "seen on the console");
        });
        std::exit(quiet.Records().empty() ? 0 : 4);
      },
      testing::ExitedWithCode(0), "seen on the console");
}

}  // namespace
}  // namespace qxagent
