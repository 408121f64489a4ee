/*
 * Checks how the agent reacts to the server's time in two ways: correcting the system clock, and
 * moving a stored install time that lies after the server's now. The clock tests hand SyncTime or
 * SetSystemTime a setter from RecordingClock, then read back the recorded calls and the captured
 * log. The install-time tests seed a FirstInstallHolder in a temporary directory, run
 * CheckServerTime, and compare both the live holder and a second one opened on the same file.
 */
#include "messages/handlers/clock_sync.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "support/log_capture.h"
#include "support/qx_error.h"
#include "support/temp_dir.h"

namespace qxagent {
namespace {

// Records what the code would set the clock to; the real clock is never touched.
class RecordingClock {
 public:
  // Zero stands for success; another value is what the setter returns on each call, in the manner
  // of errno.
  explicit RecordingClock(int error = 0) : error_(error) {}
  // The returned function points back at this object, so the clock must outlive it. A call is
  // recorded before the error is returned, so a failed attempt counts too.
  ClockSetter Setter() {
    return [this](const timespec& time) {
      calls_.push_back(time);
      return error_;
    };
  }
  const std::vector<timespec>& calls() const { return calls_; }

 private:
  const int error_;
  std::vector<timespec> calls_;
};

constexpr std::int64_t kAgentTime = 1700000000;

TEST(SyncTimeTest, SetsTheClockOnlyWhenTheServerIsMoreThanFiveMinutesAway) {
  struct Case {
    std::int64_t difference;
    bool set;
  };
  // The limit is strict: 300 s either way leaves the clock alone, 301 s sets it. For -301 the
  // server time is 1699999699, and exactly that must reach the setter.
  for (const Case& c :
       std::vector<Case>{{0, false}, {300, false}, {-300, false}, {301, true}, {-301, true}}) {
    SCOPED_TRACE(c.difference);
    qxtest::LogCapture log;
    RecordingClock clock;
    const Timestamp server(kAgentTime + c.difference);
    SyncTime(Timestamp(kAgentTime), server, clock.Setter());
    // Logged whether or not the clock is set, and without the sign: -301 reads "301 sec".
    EXPECT_EQ(log->Count("Server/agent time diff: " + std::to_string(std::abs(c.difference)) + " sec"), 1);
    if (c.set) {
      ASSERT_EQ(clock.calls().size(), 1u);
      EXPECT_EQ(clock.calls()[0].tv_sec, server.Seconds());
      EXPECT_EQ(clock.calls()[0].tv_nsec, 0);
      EXPECT_EQ(log->Count("set time"), 1);
    } else {
      EXPECT_TRUE(clock.calls().empty());
      EXPECT_FALSE(log->Contains("set time"));
    }
  }
}

TEST(SyncTimeTest, InvalidServerTimeChangesNothing) {
  for (const std::int64_t server : {std::int64_t{0}, std::int64_t{-1}}) {
    SCOPED_TRACE(server);
    qxtest::LogCapture log;
    RecordingClock clock;
    SyncTime(Timestamp(kAgentTime), Timestamp(server), clock.Setter());
    EXPECT_TRUE(clock.calls().empty());
    // Comparing the whole log shows that an invalid time ends the call before the difference line
    // is written.
    EXPECT_EQ(log->Texts(),
              (std::vector<std::string>{"Server time is invalid: " + FormatDateTime(Timestamp(server))}));
  }
}

TEST(SyncTimeTest, ClockThatCannotBeSetRaisesWithTheSystemMessage) {
  qxtest::LogCapture log;
  RecordingClock clock(EPERM);
  EXPECT_QX_ERROR(SyncTime(Timestamp(kAgentTime), Timestamp(kAgentTime + 3600), clock.Setter()),
                  qxerrors::kFailedToSetSystemTime);
  EXPECT_EQ(clock.calls().size(), 1u);
  EXPECT_EQ(log->Count("set time failed: " + std::to_string(EPERM)), 1);
  try {
    SetSystemTime(Timestamp(kAgentTime), clock.Setter());
    ADD_FAILURE() << "nothing raised";
  } catch (const qxerrors::quorvex_error& error) {
    EXPECT_EQ(std::string(error.what()), "Failed to set system time. " +
                                             std::generic_category().message(EPERM) + "(" +
                                             std::to_string(EPERM) + ")");
  }
}

class CheckServerTimeTest : public qxtest::TempDirTest {
 protected:
  std::shared_ptr<FirstInstallHolder> Holder(const std::string& stored) {
    auto holder = std::make_shared<FirstInstallHolder>(dir_.path() / "first_install.json",
                                                       [] { return ToWallTime(Timestamp(kAgentTime)); });
    holder->SetTimestamp(stored);
    return holder;
  }
  // A new holder on the same file shares no memory with the first, so it shows what reached the
  // disk.
  std::string StoredText() { return FirstInstallHolder(dir_.path() / "first_install.json").GetTimestamp(); }
};

TEST_F(CheckServerTimeTest, MovesAnInstallTimeAfterTheServerTimeByTheClockError) {
  const std::int64_t server = 1600000000;
  // Installed 1000 s after the server's now, while the agent's clock runs 2000 s ahead.
  auto holder = Holder(std::to_string(server + 1000));
  qxtest::LogCapture log;
  CheckServerTime(holder, Timestamp(server + 2000), Timestamp(server));
  // The agent's clock error is 2000 s, so 1600001000 becomes 1599999000, which lies before the
  // server's now.
  EXPECT_EQ(holder->GetTimestamp(), std::to_string(server - 1000));
  EXPECT_EQ(StoredText(), std::to_string(server - 1000));
  EXPECT_EQ(log->Count("CheckServerTime: agent install time: " + FormatDateTime(Timestamp(server - 1000))),
            1);
}

TEST_F(CheckServerTimeTest, LeavesTheInstallTimeWhenNothingCallsForAMove) {
  const std::int64_t server = 1600000000;
  struct Case {
    const char* name;
    std::string stored;
    std::int64_t server_time;
  };
  // In the last row 1600001000 is later than 0 and would qualify for a move, so the server time
  // has to be validated before the comparison. "12abc" reads as 12, long before the server time.
  const std::vector<Case> cases = {
      {"install time equal to the server time", std::to_string(server), server},
      {"install time before the server time", std::to_string(server - 5), server},
      {"no stored time", "", server},
      {"stored time not a number", "soon", server},
      {"only the leading digits count", "12abc", server},
      {"server time not valid", std::to_string(server + 1000), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto holder = Holder(c.stored);
    qxtest::LogCapture log;
    CheckServerTime(holder, Timestamp(server + 2000), Timestamp(c.server_time));
    EXPECT_EQ(holder->GetTimestamp(), c.stored);
    EXPECT_EQ(StoredText(), c.stored);
    EXPECT_TRUE(log->Texts().empty()) << ::testing::PrintToString(log->Texts());
  }
  EXPECT_NO_THROW(CheckServerTime(nullptr, Timestamp(server + 2000), Timestamp(server)));
}

TEST_F(CheckServerTimeTest, DamagedHugeInstallTimeDoesNotOverflow) {
  auto holder = Holder("99999999999999999999999");
  // The clock error is 1000 - 3000 = -2000. Subtracting it from a value already at the 64-bit
  // maximum would overflow, so the result has to stay at that maximum.
  CheckServerTime(holder, Timestamp(1000), Timestamp(3000));
  EXPECT_EQ(holder->GetTimestamp(), std::to_string(std::numeric_limits<std::int64_t>::max()));
}

}  // namespace
}  // namespace qxagent
