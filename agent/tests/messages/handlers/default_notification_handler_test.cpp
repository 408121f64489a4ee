/*
 * Exercises the gate that holds messages while awaited events are set and replays them once the
 * last one is reset. Most tests register a handler with a real MessageProcessor, feed it numbered
 * messages and event changes, and compare one shared trace in which steps and handled messages
 * appear in the order they happened. Others drive the gate directly to check its queue, flags and
 * hooks. The last two reset events from a second thread, where errors must stay contained and each
 * message must still be handled once, in order.
 */
#include "messages/handlers/default_notification_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/errors/errors.h"
#include "messages/handlers/gate_test_handlers.h"
#include "messages/message_processor.h"
#include "messages/processor_fixture.h"
#include "support/log_capture.h"

namespace qxagent {
namespace {

using qxtest::DeferringTestHandler;
using qxtest::DroppingTestHandler;
using qxtest::Trace;

// Longest wait for progress in the threaded test; it runs out only if held messages stop being
// replayed.
constexpr auto kBound = std::chrono::seconds(30);

// Steps of a test, written into the trace as they run: a number receives that message (type "T"),
// "+X" / "-X" set / reset an event (H = "WaitHandshake", S = "WaitForAdvancedSettings",
// U = "WaitForAgentUpgrade"), "D" is the end of a connection. Handling message n adds "h<n>".
class GateTest : public qxtest::ProcessorTest {
 protected:
  // An unknown letter makes at() throw, so a mistyped step fails the test instead of passing
  // unnoticed.
  static std::string EventName(char letter) {
    static const std::map<char, std::string> names = {
        {'H', kWaitHandshake}, {'S', kWaitForAdvancedSettings}, {'U', kWaitForAgentUpgrade}};
    return names.at(letter);
  }

  // A step is traced before it runs, so whatever it causes follows it: "-S h1 h2" means the reset
  // replayed both. Being static and taking the processor, it can also be called from inside a
  // handler while an outer Run is still in progress.
  static void Run(MessageProcessor& processor, Trace& trace, const std::string& steps) {
    std::istringstream stream(steps);
    std::string step;
    while (stream >> step) {
      trace.Add(step);
      if (step == "D") {
        processor.OnDisconnected();
      } else if (step[0] == '+') {
        processor.SetEvent(EventName(step[1]));
      } else if (step[0] == '-') {
        processor.ResetEvent(EventName(step[1]));
      } else {
        // Receive has to return true for a held or dropped message as well as for a handled one.
        EXPECT_TRUE(processor.Receive(qxtest::NumberedLine("T", std::stoi(step)))) << step;
      }
    }
  }
};

// Deferring replays at the reset that clears the last event. Requesting also holds messages, but
// answers the settings reset with a request and leaves them queued. Dropping keeps nothing and
// discards what arrives while the handshake is pending.
enum class Kind { Deferring, Requesting, Dropping };

std::shared_ptr<qxtest::GateTestHandler> MakeHandler(Kind kind, Trace& trace) {
  switch (kind) {
    case Kind::Deferring:
      return std::make_shared<DeferringTestHandler>("DEFER_handler", "T", trace);
    case Kind::Requesting:
      return std::make_shared<DeferringTestHandler>("REQUEST_handler", "T", trace, false);
    case Kind::Dropping:
      return std::make_shared<DroppingTestHandler>("DROP_handler", "T", trace);
  }
  // Each enumerator returns above; this only gives the function a value for the paths the compiler
  // can't rule out.
  return nullptr;
}

TEST_F(GateTest, EventSequencesDecideWhenEachMessageIsHandled) {
  struct Case {
    const char* name;
    Kind kind;
    std::string steps;
    std::string trace;
    // Steps run while message 2 is handled, traced before "end2".
    std::string during2;
  };
  // A new gate starts with H and S set and U clear. "D" sets H again but not S, which is why "-H"
  // alone replays after a reconnect. In the row where message 2 runs "-U", h3 comes after "end2":
  // a reset made during a replay must not start a second replay inside the first. In the row with
  // "+U", message 3 stays queued, 4 joins behind it, and the later "-U" releases both in order.
  const Case cases[] = {
      {"held until the last event is reset", Kind::Deferring, "1 -H 2 -S 3", "1 -H 2 -S h1 h2 3 h3", ""},
      {"a reset that leaves another event set replays nothing", Kind::Deferring, "1 -U -H", "1 -U -H", ""},
      {"a pending upgrade holds past the handshake answer", Kind::Deferring, "-H -S +U 1 D 2 -H -U",
       "-H -S +U 1 D 2 -H -U h1 h2", ""},
      {"a reconnect keeps what is held for the next answer", Kind::Deferring, "-H -S 1 D 2 3 -H 4",
       "-H -S 1 h1 D 2 3 -H h2 h3 4 h4", ""},
      {"a reset by a replayed message lets the replay go on", Kind::Deferring, "1 2 3 -H -S",
       "1 2 3 -H -S h1 h2 -U end2 h3", "-U"},
      {"an event set by a replayed message holds the rest and fresh ones", Kind::Deferring,
       "1 2 3 -H -S 4 -U", "1 2 3 -H -S h1 h2 +U end2 4 -U h3 h4", "+U"},
      {"the settings reset requests instead of replaying; the next message brings the held ones first",
       Kind::Requesting, "1 -H -S 2 3", "1 -H -S request 2 h1 h2 3 h3", ""},
      {"after a request, a later reset replays", Kind::Requesting, "-H 1 -S +U 2 -U",
       "-H 1 -S request +U 2 -U h1 h2", ""},
      {"dropping while the handshake is pending only", Kind::Dropping, "1 -H 2 +U 3 D 4 -H -S -U 5",
       "1 -H 2 h2 +U 3 h3 D 4 -H -S -U 5 h5", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own processor and handler, since event states and held messages would
    // carry over.
    const auto processor = MakeProcessor(transport_);
    Trace trace;
    const auto handler = MakeHandler(c.kind, trace);
    MessageProcessor& p = *processor;
    if (!c.during2.empty()) {
      // Runs after "h2" is traced, so the nested steps land between "h2" and "end2". The captured
      // references stay valid because the handler is used only within this iteration.
      handler->on_handle = [&](const Json& message) {
        if (qxtest::MessageNumber(message) == 2) {
          Run(p, trace, c.during2);
          trace.Add("end2");
        }
      };
    }
    processor->RegisterHandler(handler);
    Run(*processor, trace, c.steps);
    EXPECT_EQ(trace.Text(), c.trace);
  }
}

TEST_F(GateTest, HoldsAtMostAHundredMessagesAndReplaysThemInOrder) {
  Trace trace;
  processor_->RegisterHandler(std::make_shared<DeferringTestHandler>("DEFER_handler", "T", trace));
  const qxtest::LogCapture log;
  for (int n = 1; n <= 101; ++n) {
    ASSERT_TRUE(processor_->Receive(qxtest::NumberedLine("T", n)));
  }
  EXPECT_EQ(log->Count("Temporary queue already at max size, skip message"), 1);
  // The size is logged before the message is added and before the limit is checked. The 100th
  // message therefore logs 99, and this single line comes from the 101st, which is then skipped.
  EXPECT_EQ(log->Count("Add message to queue. Queue size is 100"), 1);
  EXPECT_TRUE(trace.Entries().empty());

  AcceptHandshake();
  // This clears the last awaited event, so the replay happens inside this call.
  processor_->ResetEvent(kWaitForAdvancedSettings);
  std::vector<std::string> expected;
  for (int n = 1; n <= 100; ++n) {
    expected.push_back("h" + std::to_string(n));
  }
  EXPECT_EQ(trace.Entries(), expected);
  EXPECT_EQ(log->Count("Process deffered messages"), 100);

  // With the queue drained, a fresh message is handled at once; the skipped 101 never turns up.
  processor_->Receive(qxtest::NumberedLine("T", 102));
  expected.push_back("h102");
  EXPECT_EQ(trace.Entries(), expected);
}

// The schedules and rules handlers request their data at the settings reset and leave what they hold
// in the gate; a fresh message then comes with nothing awaited and must join them, not be dropped
// because 100 are held. The control: with an event still set, the 101st is dropped as before.
TEST_F(GateTest, TheHundredBoundHoldsOnlyWhileAnEventIsAwaited) {
  // Without "+U", message 101 finds nothing awaited, joins the 100 left by the request, and all
  // 101 are handled. With "+U" it meets a full queue while an event is set and is lost, so "-U"
  // brings back only 100.
  for (const bool awaiting : {false, true}) {
    SCOPED_TRACE(awaiting ? "an event still awaited" : "nothing awaited");
    const auto processor = MakeProcessor(transport_);
    Trace trace;
    processor->RegisterHandler(std::make_shared<DeferringTestHandler>("REQUEST_handler", "T", trace, false));
    for (int n = 1; n <= 100; ++n) {
      ASSERT_TRUE(processor->Receive(qxtest::NumberedLine("T", n)));
    }
    std::string steps = "-H -S";
    if (awaiting) {
      steps += " +U";
    }
    Run(*processor, trace, steps + " 101");
    if (awaiting) {
      Run(*processor, trace, "-U");
    }
    const std::vector<std::string> entries = trace.Entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back(), awaiting ? "h100" : "h101");
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "h101"), awaiting ? 0 : 1);
    // Step entries start with a digit or a sign and the request entry with "r", so a leading "h"
    // picks out handled messages alone.
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](const std::string& e) { return e[0] == 'h'; }),
              awaiting ? 100 : 101);
  }
}

// A deferring owner's hooks: what it refuses is not held and goes to `refuse` after the gate's lock, and
// every held message is released as it leaves the queue.
TEST(DefaultNotificationHandlerTest, HoldHooksCountWhatIsHeldAndGetWhatIsRefused) {
  int held = 0;
  std::vector<int> refused;
  std::vector<int> handled;
  Default_notification_handler::HoldHooks hooks;
  // Refuses multiples of three: of 1 to 6, messages 3 and 6 are turned away and the other four are
  // counted as held.
  hooks.hold = [&](const Json& message) {
    if (message.int_value() % 3 == 0) {
      return false;
    }
    ++held;
    return true;
  };
  hooks.release = [&](const Json&) { --held; };
  // The hooks are passed to the constructor before the gate exists, so refuse reaches it through
  // this pointer, which must be set before the first message.
  Default_notification_handler* self = nullptr;
  hooks.refuse = [&](const Json& message) {
    // Would deadlock were the gate's lock still held.
    static_cast<void>(self->IsWaiting());
    refused.push_back(message.int_value());
  };
  Default_notification_handler gate(hooks);
  self = &gate;
  const auto handle = [&](const Json& message) {
    handled.push_back(message.int_value());
    return true;
  };
  for (int n = 1; n <= 6; ++n) {
    // A refused message also returns true, so the caller can't tell it from a held one.
    EXPECT_TRUE(gate.DeferOrHandle(Json(n), handle));
  }
  EXPECT_EQ(held, 4);
  EXPECT_EQ(refused, (std::vector<int>{3, 6}));
  // Clears one flag without replaying. The settings event is then the last one, and ResetAndReplay
  // both clears it and empties the queue.
  gate.OnResetEvent(kWaitHandshake);
  gate.ResetAndReplay(kWaitForAdvancedSettings, handle);
  EXPECT_EQ(handled, (std::vector<int>{1, 2, 4, 5}));
  EXPECT_EQ(held, 0);
  // Handled at once: nothing is held, nothing asked.
  EXPECT_TRUE(gate.DeferOrHandle(Json(9), handle));
  // 9 is a multiple of three, so the hold hook would have refused it. That it is handled, with the
  // refused count still 2, shows the hook isn't consulted when nothing is awaited.
  EXPECT_EQ(handled.back(), 9);
  EXPECT_EQ(refused.size(), 2u);
}

// The lines of the gate and its owner, without the processor's own.
std::vector<std::string> GateLines(const qxtest::LogCapture& log) {
  std::vector<std::string> lines;
  for (const std::string& text : log->Texts()) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (text.rfind("MessageProcessor", 0) != 0 && text.rfind("Message [", 0) != 0) {
      lines.push_back(text);
    }
  }
  return lines;
}

TEST_F(GateTest, HoldingAndReplayingAreLoggedStepByStep) {
  Trace trace;
  processor_->RegisterHandler(std::make_shared<DeferringTestHandler>("DEFER_handler", "T", trace));
  {
    // Created after registration, which already tells the handler its event states, so those lines
    // stay out of the comparison.
    const qxtest::LogCapture log;
    Run(*processor_, trace, "1 -H -S -U");
    // Both sizes are taken before the queue changes: adding the first message logs 0, removing it
    // logs 1, and the attempt that finds nothing logs 0 and ends the replay.
    EXPECT_EQ(GateLines(log), (std::vector<std::string>{
                                  "DEFER_handler::Process",
                                  "WaitForAdvancedSettings=true",
                                  "Waiting for some event before start processing messages",
                                  "Add message to queue. Queue size is 0",
                                  "DEFER_handler::OnResetEvent. name: WaitHandshake",
                                  "WaitForAdvancedSettings=true",
                                  "DEFER_handler::OnResetEvent. name: WaitForAdvancedSettings",
                                  "Remove message from queue. Queue size is 1",
                                  "Process deffered messages",
                                  "Remove message from queue. Queue size is 0",
                                  "No message in temporary queue",
                                  // Even a replay of nothing ends with these two lines.
                                  "DEFER_handler::OnResetEvent. name: WaitForAgentUpgrade",
                                  "Remove message from queue. Queue size is 0",
                                  "No message in temporary queue",
                              }));
  }

  const auto processor = MakeProcessor(transport_);
  processor->RegisterHandler(std::make_shared<DroppingTestHandler>("DROP_handler", "T", trace));
  const qxtest::LogCapture log;
  Run(*processor, trace, "1 -H 2");
  // A dropping handler has no queue lines: message 1 is gone, and the reset logs only its own
  // arrival.
  EXPECT_EQ(GateLines(log), (std::vector<std::string>{
                                "DROP_handler::Process.",
                                "WaitHandshake=true",
                                "Waiting for handshake event before start processing messages",
                                "DROP_handler::OnResetEvent. name: WaitHandshake",
                                "DROP_handler::Process.",
                                "WaitHandshake=false",
                            }));
}

TEST(DefaultNotificationHandlerTest, FlagsAndQueueFollowTheirOwnOperations) {
  Default_notification_handler gate;
  const qxtest::LogCapture log;
  EXPECT_TRUE(gate.IsWaiting());
  EXPECT_TRUE(gate.IsEventSet(kWaitHandshake));
  EXPECT_FALSE(gate.IsEventSet("Unknown"));
  // IsWaiting names one set event and stops, although both are set; IsEventSet logs the event it
  // was asked about, and an unknown name logs nothing.
  EXPECT_EQ(log->Texts(), (std::vector<std::string>{"WaitForAdvancedSettings=true", "WaitHandshake=true"}));

  gate.OnResetEvent(kWaitHandshake);
  gate.OnResetEvent(kWaitForAdvancedSettings);
  log->Clear();
  EXPECT_FALSE(gate.IsWaiting());
  EXPECT_TRUE(log->Texts().empty());
  // A name the gate did not know is kept from its first set on.
  gate.OnSetEvent("Custom");
  EXPECT_TRUE(gate.IsWaiting());
  EXPECT_TRUE(gate.IsEventSet("Custom"));

  for (int n = 0; n < 100; ++n) {
    // "Custom" is still set, so the bound of 100 applies and the push after this loop is refused.
    ASSERT_TRUE(gate.PushMessage(Json(n)));
  }
  EXPECT_FALSE(gate.PushMessage(Json(100)));
  Json out;
  for (int n = 0; n < 100; ++n) {
    // Popping doesn't look at the events: messages come out oldest first even while "Custom" is
    // set.
    ASSERT_TRUE(gate.PopMessage(out));
    EXPECT_EQ(out, Json(n));
  }
  EXPECT_FALSE(gate.PopMessage(out));
  // A pop from an empty queue leaves its argument untouched, so the last message is still there.
  EXPECT_EQ(out, Json(99));
}

TEST_F(GateTest, ReplayedMessageThatRaisesDoesNotHoldTheOnesBehindIt) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string logged;
  };
  // Built once, so the expected log text comes from the same object that is thrown.
  const qxerrors::quorvex_error coded(qxerrors::kCannotOpenFileForWriting, "msg_2.json", 13);
  const Case cases[] = {
      {"coded error", [&] { throw coded; },
       fmt::format("EXCEPTION. {}. Code: {}", coded.what(), coded.GetCode())},
      {"other standard error", [] { throw std::runtime_error("bad query"); }, "EXCEPTION. bad query"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto processor = MakeProcessor(transport_);
    Trace trace;
    const auto handler = std::make_shared<DeferringTestHandler>("DEFER_handler", "T", trace);
    // Raises for even numbers: 2 during the replay and 6 as a fresh message. The trace entry is
    // written before this hook runs, so "h2" appears although its handling failed.
    handler->on_handle = [&](const Json& message) {
      if (qxtest::MessageNumber(message) % 2 == 0) {
        c.raise();
      }
    };
    processor->RegisterHandler(handler);
    const qxtest::LogCapture log;
    // Keeps error output off the test's stderr. Each capture must be ended by GetCapturedStderr
    // before the next begins, as googletest allows one at a time.
    testing::internal::CaptureStderr();
    Run(*processor, trace, "1 2 3 -H -S 5");
    testing::internal::GetCapturedStderr();
    // The error from message 2 is caught inside the replay, so 3 is still handled and the "-S"
    // step returns normally.
    EXPECT_EQ(trace.Text(), "1 2 3 -H -S h1 h2 h3 5 h5");
    EXPECT_EQ(log->Count(c.logged), 1) << testing::PrintToString(log->Texts());

    // A fresh message's error still reaches the reader.
    EXPECT_ANY_THROW(processor->Receive(qxtest::NumberedLine("T", 6)));
    // An error that escapes from a fresh message must not leave the gate stuck, so the next one is
    // handled at once.
    Run(*processor, trace, "7");
    EXPECT_EQ(trace.Entries().back(), "h7");
  }
}

TEST_F(GateTest, ResetOnItsOwnThreadSurvivesARaisingSubscriberAndARaisingMessage) {
  // As the self-updater's download thread does when a direct download ends: an error escaping that
  // thread would end the agent.
  Trace trace;
  // Subscribes to the upgrade event only and takes no message types, so its error can come only
  // from an event call.
  const auto raising = std::make_shared<qxtest::RecordingHandler>(
      std::vector<std::string>{}, std::vector<std::string>{kWaitForAgentUpgrade});
  // Raises at the reset that follows a set; registration tells it the clear state first.
  raising->on_event = [was_set = false](const std::string&, bool set) mutable {
    if (set) {
      was_set = true;
    } else if (was_set) {
      throw qxerrors::quorvex_error(qxerrors::kCannotOpenFileForWriting, "msg_9.json", 13);
    }
  };
  const auto handler = std::make_shared<DeferringTestHandler>("DEFER_handler", "T", trace);
  handler->on_handle = [](const Json& message) {
    if (qxtest::MessageNumber(message) == 2) {
      throw std::runtime_error("bad query");
    }
  };
  processor_->RegisterHandler(raising);
  processor_->RegisterHandler(handler);
  // "+U" arms the raising subscriber and makes the gate hold all three messages, leaving both
  // errors to the reset on the other thread.
  Run(*processor_, trace, "-H -S +U 1 2 3");
  const qxtest::LogCapture log;
  testing::internal::CaptureStderr();
  // An exception leaving a std::thread calls std::terminate, so an uncaught error here would end
  // the whole test program rather than fail one check.
  std::thread download([this] { processor_->ResetEvent(kWaitForAgentUpgrade); });
  download.join();
  testing::internal::GetCapturedStderr();

  // No "-U" appears because the reset is called directly, not through Run.
  EXPECT_EQ(trace.Text(), "-H -S +U 1 2 3 h1 h2 h3");
  EXPECT_EQ(log->Count("EXCEPTION. bad query"), 1);
  // The shorter text matches both errors: one from the subscriber, one from message 2.
  EXPECT_EQ(log->Count("EXCEPTION. "), 2) << testing::PrintToString(log->Texts());
  Run(*processor_, trace, "4");
  EXPECT_EQ(trace.Entries().back(), "h4");
}

TEST_F(GateTest, MessagesReadWhileAnotherThreadTogglesAnEventAreEachHandledOnceInOrder) {
  constexpr int kMessages = 2000;
  // Lower limit on toggles, so the event still changes often if the reader finishes quickly.
  constexpr int kMinToggles = 200;
  Trace trace;
  std::mutex mutex;
  std::condition_variable handled_changed;
  int handled = 0;  // Guarded by mutex.
  const auto handler = std::make_shared<DeferringTestHandler>("DEFER_handler", "T", trace);
  // With one reader, a message handled while another is still being handled has overtaken it or been
  // handled twice.
  std::atomic<int> handling{0};
  std::atomic<bool> overlap{false};
  handler->on_handle = [&](const Json&) {
    // A previous count other than zero means another thread is inside the handler at this moment.
    if (handling.fetch_add(1) != 0) {
      overlap = true;
    }
    // Gives the other thread a chance to run while this message is still being handled, which
    // makes an overlap likelier to show.
    std::this_thread::yield();
    handling.fetch_sub(1);
    {
      // The count changes under the mutex that the reader waits with, so the reader can't miss a
      // wake-up between testing its condition and going to sleep.
      std::lock_guard lock(mutex);
      ++handled;
    }
    handled_changed.notify_all();
  };
  processor_->RegisterHandler(handler);
  AcceptHandshake();
  processor_->ResetEvent(kWaitForAdvancedSettings);

  std::atomic<bool> reader_done{false};
  std::atomic<bool> reader_stalled{false};
  std::thread reader([&] {
    for (int n = 0; n < kMessages; ++n) {
      // Fewer than 100 unhandled at any time, so the queue limit never drops one.
      std::unique_lock lock(mutex);
      // Before message n is sent, n have gone out, so n - handled are still queued or being
      // handled. At n = 150 with 50 handled the difference is 100 and the reader waits; at 51
      // handled it sends, bringing the total back to 100.
      if (!handled_changed.wait_for(lock, kBound, [&] { return n - handled < 100; })) {
        reader_stalled = true;
        break;
      }
      // Receive may run the handler on this thread, and the handler locks the same mutex, so
      // keeping it locked here would deadlock.
      lock.unlock();
      processor_->Receive(qxtest::NumberedLine("T", n));
    }
    // Set after a stall too, since the toggler would otherwise never stop.
    reader_done = true;
  });
  std::thread toggler([&] {
    // Each round ends with a reset, so the event is clear when the thread finishes and nothing
    // waits for a later one.
    for (int i = 0; i < kMinToggles || !reader_done.load(); ++i) {
      processor_->SetEvent(kWaitForAgentUpgrade);
      processor_->ResetEvent(kWaitForAgentUpgrade);
    }
  });
  reader.join();
  toggler.join();

  // Checked only after both joins: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable would terminate the program.
  ASSERT_FALSE(reader_stalled.load()) << "held messages were never replayed";
  EXPECT_FALSE(overlap.load());
  std::vector<std::string> expected;
  for (int n = 0; n < kMessages; ++n) {
    expected.push_back("h" + std::to_string(n));
  }
  // One comparison covers loss, duplication and order, since each number must appear once and in
  // its place.
  EXPECT_EQ(trace.Entries(), expected);
  // Nothing is left held: a fresh message is handled at once.
  processor_->Receive(qxtest::NumberedLine("T", kMessages));
  EXPECT_EQ(trace.Entries().back(), "h" + std::to_string(kMessages));
  EXPECT_EQ(trace.Entries().size(), kMessages + 1u);
}

}  // namespace
}  // namespace qxagent
