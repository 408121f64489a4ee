// The stop-signal waiter with real signals, sent to this test's own process (or, in the death tests, to
// the child that gtest made) only once /proc/self/status shows the waited signal caught.
#include "core/stop_signal_waiter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakes/transport/recording_transport.h"
#include "foundation/json/json.h"
#include "messages/handlers/handler_roster.h"
#include "messages/handlers/uninstall_handler.h"
#include "messages/handshake_message.h"
#include "messages/message_processor.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_settings.h"
#include "transport/heartbeat_engine.h"

namespace {

using namespace std::chrono_literals;
using qxagent::Json;

// Whether the process has a handler installed for `signal` (the SigCgt mask of /proc/self/status).
bool SignalCaught(int signal) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("SigCgt:")) {
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (signal - 1)) & 1U;
    }
  }
  return false;
}

// Waits until the waiter has set up its signal set: its line after the set-up is logged (which also orders
// the set-up before this thread for ThreadSanitizer, since a signal handler on this thread reads what the
// set-up wrote), and /proc/self/status shows the signal caught.
bool WaitUntilArmed(qxtest::RecordingLogSink& log, int signal) {
  return log.WaitFor("Run stop handler. after async_wait") && SignalCaught(signal);
}

// Either stop signal ends the wait in either mode: a service manager sends SIGTERM, an operator Ctrl+C.

TEST(StopSignalWaiterTest, ReturnsOnceItsSignalWasHandled) {
  struct Case {
    std::string name;
    bool service_mode;
    int signal;
    std::string handled;
  };
  const std::vector<Case> cases = {
      {"service, SIGTERM", true, SIGTERM, "Signal 15 handled, err: 0"},
      {"console, SIGINT", false, SIGINT, "Signal 2 handled, err: 0"},
      {"service, SIGINT", true, SIGINT, "Signal 2 handled, err: 0"},
      {"console, SIGTERM", false, SIGTERM, "Signal 15 handled, err: 0"},
      // A closed terminal and Ctrl+\ once ended the agent at once.
      {"console, SIGHUP", false, SIGHUP, "Signal 1 handled, err: 0"},
      {"service, SIGQUIT", true, SIGQUIT, "Signal 3 handled, err: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::LogCapture log;
    ASSERT_FALSE(SignalCaught(c.signal));
    std::promise<void> returned;
    std::future<void> done = returned.get_future();
    std::thread waiter([&] {
      qxagent::RunStopHandler(c.service_mode);
      returned.set_value();
    });
    if (!WaitUntilArmed(log.sink(), c.signal)) {
      ADD_FAILURE() << "the waiter never set up its signal";
      waiter.detach();
      return;
    }
    EXPECT_TRUE(SignalCaught(SIGTERM) && SignalCaught(SIGINT) && SignalCaught(SIGHUP) &&
                SignalCaught(SIGQUIT));
    EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
    ASSERT_EQ(kill(getpid(), c.signal), 0);
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    waiter.join();

    const std::vector<std::string> lines = log->Texts();
    const std::vector<std::string> expected = {"Run stop handler", "Run stop handler. after async_wait",
                                               c.handled, "Run stop handler. after io.run"};
    EXPECT_EQ(lines, expected);
    // Every stop signal's default action is back.
    for (const int signal_number : qxagent::kStopSignals) {
      EXPECT_FALSE(SignalCaught(signal_number)) << signal_number;
    }
  }
}

TEST(StopSignalWaiterDeathTest, AnotherSignalKeepsItsDefaultAction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string name;
    bool service_mode;
    int waited;
    int other;
  };
  const std::vector<Case> cases = {
      {"service, SIGALRM", true, SIGTERM, SIGALRM},
      {"console, SIGUSR1", false, SIGINT, SIGUSR1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          qxtest::LogCapture log;
          std::thread waiter([&] { qxagent::RunStopHandler(c.service_mode); });
          if (!WaitUntilArmed(log.sink(), c.waited)) {
            std::_Exit(2);
          }
          kill(getpid(), c.other);
          std::_Exit(3);
        },
        ::testing::KilledBySignal(c.other), "");
  }
}

// In the agent every thread keeps both stop signals blocked and only the waiter unblocks them. A signal
// sent before the wait began must complete it, not end the process by its default action; a second one
// during the stop that follows must end nothing. Each case runs in a child whose threads all block both.
TEST(StopSignalWaiterDeathTest, EarlyAndRepeatedStopSignalsNeverEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string name;
    int first;
    int second;
  };
  const std::vector<Case> cases = {
      {"SIGTERM before the wait", SIGTERM, 0},
      {"SIGINT before the wait", SIGINT, 0},
      {"SIGTERM before the wait, SIGINT after it", SIGTERM, SIGINT},
      {"SIGINT twice", SIGINT, SIGINT},
      {"SIGQUIT before the wait, SIGHUP after it", SIGQUIT, SIGHUP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          sigset_t stop;
          sigemptyset(&stop);
          for (const int signal_number : qxagent::kStopSignals) {
            sigaddset(&stop, signal_number);
          }
          pthread_sigmask(SIG_BLOCK, &stop, nullptr);
          qxtest::LogCapture log;
          kill(getpid(), c.first);
          std::thread waiter([] { qxagent::RunStopHandler(true); });
          waiter.join();
          if (!log->Contains("Signal " + std::to_string(c.first) + " handled, err: 0")) {
            std::_Exit(2);
          }
          if (c.second != 0) {
            kill(getpid(), c.second);
          }
          // A second signal is pending now, blocked everywhere, with the default action back.
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST(StopSignalWaiterDeathTest, UninstallInTheConsoleEndsTheAgentThroughItsWaiter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        qxtest::TempDir dir;
        const auto settings = qxtest::MakeTestSettings(dir);
        const auto transport = std::make_shared<qxtest::RecordingTransport>();
        const auto engine = std::make_shared<qxagent::HeartbeatEngine>(settings->GetAgentIdHolder());
        // The HANDSHAKE is never built here, so its sources stay as they are.
        const auto processor = std::make_shared<qxagent::MessageProcessor>(transport, engine, settings,
                                                                           qxagent::HandshakeSources{});
        qxagent::UninstallFunctions functions;
        functions.make_ack = [](const std::string& agent_id) {
          return Json(Json::object{{"message_type", "UNINSTALL_ACK"}, {"agent_id", agent_id}});
        };
        functions.run_uninstall = [](const qxagent::AgentSettingsManager::Ptr&,
                                     process_tools::StopPendingFunc) {
          std::_Exit(4);
          return false;
        };
        // The real way to stop: SIGINT to the process.
        processor->RegisterHandler(qxagent::MakeGatedHandler("UNINSTALL_handler", [&] {
          return std::make_unique<qxagent::UNINSTALL_handler>(
              processor, /*service_mode=*/false, settings, [] { return false; }, functions);
        }));
        qxtest::LogCapture log;
        std::thread waiter([] { qxagent::RunStopHandler(false); });
        if (!WaitUntilArmed(log.sink(), SIGINT)) {
          std::_Exit(2);
        }
        processor->ResetEvent(qxagent::kWaitHandshake);
        const bool kept = processor->Receive(R"({"message_type": "UNINSTALL", "agent_id": "agent-1"})");
        // The agent's core would now stop everything and return from main.
        waiter.join();
        // A console removes nothing and says nothing that would tell the server it did.
        const bool silent = transport->Written().empty();
        std::_Exit(!kept && silent ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
