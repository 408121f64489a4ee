/*
 * Drives a real AgentCore through start, countdown and stop, with recording parts in place of the
 * real ones, and checks what it did from three sources: the parts' journal, the captured log and
 * the result of Run. A test adjusts the options, starts Run on a second thread, waits for an entry
 * or line showing that the core has reached a certain point, then opens the gate or sends a real
 * signal and collects the result. Tests that loop over cases renew the shared parts, gate and log
 * before each case and destroy the core after it. The last test puts a real pool and scheduler
 * over prepared state files.
 */
#include "core/agent_core.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <vector>

#include "batch/automation_manager.h"
#include "batch/batch_instance_pool.h"
#include "batch/batch_subsystem.h"
#include "fakes/batch/pool_fakes.h"
#include "fakes/batch/recording_automation_manager.h"
#include "fakes/core/recording_agent_parts.h"
#include "foundation/json/json.h"
#include "foundation/time/date_time.h"
#include "messages/handlers/ack_handler.h"
#include "messages/handlers/advanced_settings_handler.h"
#include "messages/handlers/batch_schedules_handler.h"
#include "messages/handlers/command_handler.h"
#include "messages/handlers/dmp_request_handler.h"
#include "messages/handlers/download_update_handler.h"
#include "messages/handlers/gated_message_handler.h"
#include "messages/handlers/handler_roster.h"
#include "messages/handlers/handshake_handler.h"
#include "messages/handlers/heartbeat_ack_handler.h"
#include "messages/handlers/metadata_handler.h"
#include "messages/handlers/rules_handler.h"
#include "messages/handlers/uninstall_handler.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_settings.h"

namespace {

using namespace std::chrono_literals;
using qxagent::Json;

// The local parts in start order; the core starts them only after the transport, once the
// countdown is over and an ETag is stored.
const std::vector<std::string> kLocalStarts = {"start rule manager", "start download manager",
                                               "start batch instance pool", "start automation manager"};
// The local parts in reverse start order, then the transport, then the self-updater. The tests
// expect this whole list even when the local parts were never started or one of them raised.
const std::vector<std::string> kStops = {"stop automation manager", "stop batch instance pool",
                                         "stop download manager",   "stop rule manager",
                                         "stop transport",          "stop self-updater"};

// The class of each handler; for a gated one, the class behind its gate.
std::vector<std::type_index> HandlerClasses(
    const std::vector<std::shared_ptr<qxagent::IMessageHandler>>& handlers) {
  std::vector<std::type_index> classes;
  for (const auto& handler : handlers) {
    // The cast yields null for a handler without a gate, which then counts under its own class.
    if (const auto* gated = dynamic_cast<const qxagent::GatedMessageHandler*>(handler.get())) {
      // typeid on a reference to a polymorphic object gives the class of the object itself, not
      // the interface's.
      const qxagent::IGatedMessageHandler& inner = gated->Handler();
      classes.emplace_back(typeid(inner));
    } else {
      const qxagent::IMessageHandler& plain = *handler;
      classes.emplace_back(typeid(plain));
    }
  }
  return classes;
}

// `first` is taken by value, so the constants passed in stay unchanged.
std::vector<std::string> Concat(std::vector<std::string> first, const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// Members are destroyed in reverse order of declaration, and the order here matters: run_ goes
// first, then core_, and only then the options, gate, parts and log that a running core still
// uses.
class AgentCoreTest : public qxtest::TempDirTest {
 protected:
  AgentCoreTest() : settings_(qxtest::MakeTestSettings(dir_)) {
    // The wait function keeps a bare pointer to the gate, so the gate must live until Run has
    // returned.
    options_.wait_for_stop_signal = gate_->Wait();
    // Long enough that only the core's own wake-up ends it within a test.
    options_.countdown = 1h;
    // Short, so that a core waiting for advanced settings notices a stored ETag quickly.
    options_.poll = 10ms;
  }

  // Gives the settings an ETag, the condition on which the core starts its local parts when the
  // countdown ends. Works before the core starts as well as while it is polling.
  void StoreETag() {
    settings_->GetAdvancedSettings()->Update(
        Json(Json::object{{"eTag", "etag-1"}, {"timestamp", 1}, {"settings", Json::array{}}}));
    ASSERT_EQ(settings_->GetAdvancedSettings()->GetETag(), "etag-1");
  }

  // Fresh parts, gate and log for the next case of a table; the previous core must be gone.
  void NewRound() {
    // This also clears the faults, and the wait function is replaced below, so a case must set its
    // own faults or wait after this call and before StartCore.
    parts_ = qxtest::RecordingParts();
    // A gate stays open once opened; with the old one the next core's wait would return at once.
    gate_ = std::make_unique<qxtest::StopGate>();
    options_.wait_for_stop_signal = gate_->Wait();
    // Otherwise a WaitFor in the next case could be satisfied by a line from the previous one.
    log_->Clear();
  }

  // Makes the core and starts Run on a thread of its own.
  void StartCore(bool service_mode) {
    core_ = std::make_unique<qxagent::AgentCore>(settings_, service_mode, parts_.Factories(), options_);
    // The async policy forces a real thread; a deferred Run would not begin until its result was
    // asked for. An exception that leaves Run is kept in the future and rethrown by RunResult.
    run_ = std::async(std::launch::async, [this] { return core_->Run(); });
  }

  // Run's result. A core that does not return can neither be awaited nor abandoned, so the program ends.
  bool RunResult() {
    // The destructor of a future from std::async blocks until the task ends, so merely failing the
    // test here would hang it. May be called once per started core, as get() empties the future.
    if (run_.wait_for(30s) != std::future_status::ready) {
      std::fprintf(stderr, "AgentCore::Run did not return within 30 s\n");
      std::abort();
    }
    return run_.get();
  }

  std::vector<std::string> Journal() const { return parts_.journal->Entries(); }

  // Whether the log holds these lines, in this order (others may come between).
  bool LoggedInOrder(const std::vector<std::string>& lines) const {
    // `next` is the index of the line still looked for. For lines {A, B} and a log of A, X, B it
    // goes 1, 1, 2 and the result is true; for a log of B, A it stops at 1 and the result is
    // false. The bounds check keeps later log lines from reading past the end once all are found.
    std::size_t next = 0;
    for (const std::string& text : log_->Texts()) {
      if (next < lines.size() && text == lines[next]) {
        ++next;
      }
    }
    return next == lines.size();
  }

  qxtest::LogCapture log_;
  qxagent::AgentSettingsManager::Ptr settings_;
  // The factories capture this object's address and store the transport they make in it, so it
  // must stay in place while a core uses them.
  qxtest::RecordingParts parts_;
  std::unique_ptr<qxtest::StopGate> gate_ = std::make_unique<qxtest::StopGate>();
  qxagent::AgentCoreOptions options_;
  std::unique_ptr<qxagent::AgentCore> core_;
  // Declared last so that it is destroyed first: its destructor waits for Run, which still uses
  // core_. When a test fails before opening the gate, the gate's own time limit lets that wait
  // end.
  std::future<bool> run_;
};

// No ETag is stored and the countdown lasts an hour, so no local part can start and disturb the
// exact journal checked here.
TEST_F(AgentCoreTest, RegistersTheElevenHandlersInOrderBeforeTheTransportStarts) {
  for (const bool service_mode : {true, false}) {
    SCOPED_TRACE(service_mode ? "service" : "console");
    NewRound();

    StartCore(service_mode);
    ASSERT_TRUE(gate_->WaitUntilWaiting());
    const std::vector<std::type_index> expected = {typeid(qxagent::HANDSHAKE_handler),
                                                   typeid(qxagent::HEARTBEAT_ACK_handler),
                                                   typeid(qxagent::DMP_REQUEST_handler),
                                                   typeid(qxagent::UNINSTALL_handler),
                                                   typeid(qxagent::ACK_handler),
                                                   typeid(qxagent::COMMAND_handler),
                                                   typeid(qxagent::METADATA_handler),
                                                   typeid(qxagent::BATCH_SCHEDULES_handler),
                                                   typeid(qxagent::RULES_handler),
                                                   typeid(qxagent::ADVANCED_SETTINGS_handler),
                                                   typeid(qxagent::DOWNLOAD_UPDATE_handler)};
    EXPECT_EQ(HandlerClasses(parts_.transport->processor->Handlers()), expected);
    // Made from the roster, row by row: each takes its row's message types.
    const auto handlers = parts_.transport->processor->Handlers();
    // Fatal on a mismatch, because the loop below indexes both lists with the same i.
    ASSERT_EQ(handlers.size(), qxagent::HandlerRoster().size());
    for (std::size_t i = 0; i < handlers.size(); ++i) {
      EXPECT_EQ(handlers[i]->GetMessageTypes(), qxagent::HandlerRoster()[i].message_types)
          << qxagent::HandlerRoster()[i].name;
    }
    // The whole journal is compared: a registration after the transport's start, or a twelfth one,
    // would fail here.
    EXPECT_EQ(Journal(), Concat(std::vector<std::string>(11, "register"), {"start transport"}));
    // The core's threads leave both stop signals to the stop waiter, in either mode.
    EXPECT_TRUE(parts_.transport->sigterm_blocked_on_start.load());
    EXPECT_TRUE(parts_.transport->sigint_blocked_on_start.load());
    EXPECT_EQ(gate_->ServiceMode(), service_mode);
    EXPECT_EQ(parts_.updater_console_mode, !service_mode);

    gate_->Open();
    EXPECT_TRUE(RunResult());
    EXPECT_TRUE(LoggedInOrder({"Run core", "Core thread started", "Start to wait for stop signal",
                               "Stop signal received", "Initiate stop agent", "Agent stopped",
                               "Core thread stopped", "Exit core"}));
    // The core must go before NewRound replaces the parts and the gate it was made with.
    core_.reset();
  }
}

// The ETag is stored, so the countdown alone holds the local parts back. They are still asked to
// stop, although none was started.
TEST_F(AgentCoreTest, StopDuringTheCountdownStartsNothingAndStopsEveryPartTheSelfUpdaterLast) {
  StoreETag();
  StartCore(true);
  ASSERT_TRUE(gate_->WaitUntilWaiting());
  // Makes sure that the stop falls inside the countdown and not before it.
  ASSERT_TRUE(log_->WaitFor("Starting offline mode countdown"));

  gate_->Open();
  // The countdown lasts an hour: only the stop's wake-up lets Run return.
  EXPECT_TRUE(RunResult());
  EXPECT_EQ(parts_.journal->EntriesStartingWith("start "), std::vector<std::string>{"start transport"});
  EXPECT_EQ(parts_.journal->EntriesStartingWith("stop "), kStops);
  EXPECT_FALSE(log_->Contains("Offline mode countdown is complete"));
}

TEST_F(AgentCoreTest, StoredETagStartsTheFourLocalPartsInOrderRightAfterTheCountdown) {
  StoreETag();
  options_.countdown = 20ms;
  StartCore(true);
  // The automation manager is the last to start, so its entry means that the other starts are in
  // the journal too.
  ASSERT_TRUE(parts_.journal->WaitFor("start automation manager"));
  EXPECT_EQ(parts_.journal->EntriesStartingWith("start "), Concat({"start transport"}, kLocalStarts));
  // With an ETag at hand the core must not enter the polling wait at all.
  EXPECT_FALSE(log_->Contains("Advanced settings are still not received"));
  EXPECT_TRUE(LoggedInOrder({"Starting offline mode countdown",
                             "Offline mode countdown is complete, starting now if not started yet"}));

  gate_->Open();
  EXPECT_TRUE(RunResult());
  EXPECT_EQ(parts_.journal->EntriesStartingWith("stop "), kStops);
}

TEST_F(AgentCoreTest, WithoutETagNothingStartsUntilAdvancedSettingsArrive) {
  options_.countdown = 0ms;
  StartCore(false);
  ASSERT_TRUE(log_->WaitFor("Advanced settings are still not received"));
  // The log line above is written once the countdown is over, so this shows that its end alone
  // starts nothing.
  EXPECT_EQ(parts_.journal->EntriesStartingWith("start "), std::vector<std::string>{"start transport"});

  // Stored from the test's thread while the core polls; the next poll finds it.
  StoreETag();
  ASSERT_TRUE(parts_.journal->WaitFor("start automation manager"));
  EXPECT_EQ(parts_.journal->EntriesStartingWith("start "), Concat({"start transport"}, kLocalStarts));
  gate_->Open();
  EXPECT_TRUE(RunResult());
}

TEST_F(AgentCoreTest, StopEndsTheWaitForAdvancedSettingsAtOnce) {
  options_.countdown = 0ms;
  // Only the stop's wake-up ends a poll this long.
  options_.poll = 1h;
  StartCore(true);
  ASSERT_TRUE(log_->WaitFor("Advanced settings are still not received"));
  ASSERT_TRUE(gate_->WaitUntilWaiting());
  gate_->Open();
  EXPECT_TRUE(RunResult());
  EXPECT_EQ(parts_.journal->EntriesStartingWith("start "), std::vector<std::string>{"start transport"});
  EXPECT_EQ(parts_.journal->EntriesStartingWith("stop "), kStops);
}

// Each case makes one part raise from Start or Stop. A failure must neither keep the other parts
// from being stopped nor change the result of Run, which is true exactly when the core got as far
// as the stop signal.
TEST_F(AgentCoreTest, PartThatRaisesLeavesEveryOtherPartStoppedAndRunSaysWhetherTheSignalCame) {
  struct Case {
    const char* name;
    // The first set names the parts that raise from Start, the second those that raise from Stop.
    qxtest::PartFaults faults;
    // The core thread fails before it waits for the signal.
    bool fails_before_the_wait;
    std::string exception_line;
    // A part journals its start before it raises, so the failing part is listed itself. When the
    // rule manager fails, the list ends with it, as the three parts after it are not started.
    std::vector<std::string> starts;
  };
  const std::vector<Case> cases = {
      {"transport start",
       {{"transport"}, {}},
       true,
       "EXCEPTION. transport cannot start",
       {"start transport"}},
      {"rule manager start in the offline starter",
       {{"rule manager"}, {}},
       false,
       "EXCEPTION. rule manager cannot start",
       {"start transport", "start rule manager"}},
      {"rule manager stop",
       {{}, {"rule manager"}},
       false,
       "EXCEPTION. rule manager cannot stop",
       Concat({"start transport"}, kLocalStarts)},
      {"transport stop",
       {{}, {"transport"}},
       false,
       "EXCEPTION. transport cannot stop",
       Concat({"start transport"}, kLocalStarts)},
  };
  StoreETag();
  options_.countdown = 0ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewRound();
    // Set after NewRound, which clears the faults, and before the core makes its parts, which take
    // a copy.
    parts_.faults = c.faults;

    StartCore(true);
    if (!c.fails_before_the_wait) {
      // Waits for the last start expected, so that the stop cannot cut the sequence short.
      ASSERT_TRUE(parts_.journal->WaitFor(c.starts.back()));
      ASSERT_TRUE(gate_->WaitUntilWaiting());
      // The part journals its start before raising, so the journal entry does not yet prove that
      // the failure was handled; the log line does. Failures from Stop cannot be awaited here,
      // because they come only after the gate opens.
      if (c.faults.failing_start.contains("rule manager")) {
        ASSERT_TRUE(log_->WaitFor(c.exception_line));
      }
      gate_->Open();
    }
    EXPECT_EQ(RunResult(), !c.fails_before_the_wait);
    EXPECT_EQ(parts_.journal->EntriesStartingWith("start "), c.starts);
    // The same list in every case: a part also journals its stop before it raises, and the parts
    // after it must still get their turn.
    EXPECT_EQ(parts_.journal->EntriesStartingWith("stop "), kStops);
    EXPECT_TRUE(log_->Contains(c.exception_line));
    EXPECT_TRUE(LoggedInOrder({"Initiate stop agent", "Agent stopped", "Core thread stopped", "Exit core"}));
    core_.reset();
  }
}

TEST_F(AgentCoreTest, SignalWaitThatCannotBeSetUpFallsBackToAPlainHandler) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    NewRound();
    // Replaces the gate that NewRound has just installed, so the signal below is what ends this
    // core.
    options_.wait_for_stop_signal = [](bool) { throw std::runtime_error("no signal set"); };
    StartCore(false);
    // The signal may be sent only after this line; before the handler is in place, its default
    // action would end the whole test program.
    ASSERT_TRUE(log_->WaitFor("Waiting for signal 15 or 2 by polling"));
    EXPECT_TRUE(log_->Contains("Stop signal wait failed: no signal set"));
    ASSERT_EQ(::kill(::getpid(), signal_number), 0);
    EXPECT_TRUE(RunResult());
    // For SIGINT, for instance, the first line reads "Signal 2 handled by polling".
    EXPECT_TRUE(LoggedInOrder({"Signal " + std::to_string(signal_number) + " handled by polling",
                               "Stop signal received", "Initiate stop agent", "Agent stopped", "Exit core"}));
    EXPECT_EQ(parts_.journal->EntriesStartingWith("stop "), kStops);
    core_.reset();
  }
}

// The cases cover both signals in both modes, since neither signal may depend on the mode.
TEST_F(AgentCoreTest, EitherStopSignalEndsTheCoreThroughTheRealStopWaiterInEitherMode) {
  struct Case {
    bool service_mode;
    int signal_number;
  };
  for (const Case& c : {Case{true, SIGTERM}, Case{false, SIGINT}, Case{true, SIGINT}, Case{false, SIGTERM}}) {
    SCOPED_TRACE(c.signal_number);
    NewRound();
    // The real waiter takes the place of the gate, so only a signal to the process can end this
    // core.
    options_.wait_for_stop_signal = qxagent::RunStopHandler;
    StartCore(c.service_mode);
    // Armed: from here on the signal completes the wait instead of ending the process.
    ASSERT_TRUE(log_->WaitFor("Run stop handler. after async_wait"));
    ASSERT_EQ(::kill(::getpid(), c.signal_number), 0);
    EXPECT_TRUE(RunResult());
    EXPECT_TRUE(log_->Contains("Signal " + std::to_string(c.signal_number) + " handled, err: 0"));
    EXPECT_EQ(parts_.journal->EntriesStartingWith("stop "), kStops);
    core_.reset();
  }
}

TEST_F(AgentCoreTest, MissingFactoryIsRefusedWhenTheCoreIsMade) {
  // A copy of the factories, so clearing one leaves parts_ as it was.
  qxagent::AgentParts parts = parts_.Factories();
  parts.make_download_manager = nullptr;
  EXPECT_THROW({ qxagent::AgentCore core(settings_, true, parts, options_); }, std::invalid_argument);
}

// The agent was killed between the pool's queue write and the schedule state's write: the queue file
// holds the run, the schedule state does not. The restarted core starts the pool before the automation
// manager; the resumed run is over before the scheduler's first pass, which hands the same run over
// again, and the pool refuses it as ended: it runs once.
TEST_F(AgentCoreTest, RunResumedAndOverBeforeTheSchedulersFirstPassRunsOnce) {
  StoreETag();
  options_.countdown = 20ms;
  const std::filesystem::path states = settings_->GetAppFolders()->GetStatesPath();
  std::filesystem::create_directories(states);
  const qxagent::Timestamp now = qxagent::NowSeconds();
  // With now at 10:00:00 the run was due at 09:58:00. The agent was installed at 09:00:00, the
  // schedule last changed at 09:30:00 and the deadline is 10:58:00, so the run falls after both
  // and can still be made.
  const qxagent::Timestamp due(now.Seconds() - 120);
  settings_->GetFirstInstallHolder()->SetTimestamp(std::to_string(now.Seconds() - 3600));
  // Holds date and time in one string: characters 0 to 9 are the date and 11 to 18 the time, which
  // the schedule's settings below take apart.
  const std::string day = qxagent::FormatDateTimeForFileName(due);
  const Json item = Json::object{
      {"id", "resumed"},
      {"name", "Resumed"},
      {"settings", "ENABLED ONCE:" + day.substr(0, 10) + " AT:" + day.substr(11, 8)},
      {"settings_timezone", ""},
      {"settings_last_modified", qxagent::FormatDateTime(qxagent::Timestamp(now.Seconds() - 1800))},
      {"retry_minutes", "60"},
      {"actions", Json::array{}}};
  // Only the schedule itself is stored, with no state for it, so the scheduler finds no trace of
  // the run.
  qxagent::MakeAutomationStorage(states)->Write(
      Json::object{{"eTag", "a1"}, {"timestamp", 1}, {"batch_schedules", Json::array{item}}});
  // A queue record is the schedule's item plus the fields of this one run.
  Json::object record = item.object_items();
  record["instance_start_time"] = qxagent::FormatDateTime(due);
  // Must match the suffix the scheduler forms for the same due time; with another one the pool
  // would see a different run and the duplicate would not be noticed.
  record["instance_id_suffix"] = day;
  // 3600 s after the due time, in line with the item's 60 retry minutes.
  record["instance_completion_deadline"] = qxagent::FormatDateTime(qxagent::Timestamp(due.Seconds() + 3600));
  qxagent::MakeInstancePoolStorage(states)->Write(Json::object{{"queue", Json::array{record}}});
  const std::string id = "resumed_" + day;

  auto world = std::make_shared<qxtest::PoolWorld>();
  // The other parts stay recording ones; only the pool and the automation manager are replaced.
  qxagent::AgentParts parts = parts_.Factories();
  parts.make_batch_instance_pool = [world,
                                    states](auto&&...) -> std::shared_ptr<qxagent::IBatchInstancePool> {
    // A real pool over the queue file prepared above; the fake maker supplies instances that
    // report to `world` instead of doing work.
    return qxagent::MakeBatchInstancePool(
        qxagent::MakeInstancePoolStorage(states), std::make_shared<qxtest::FakeInstanceMaker>(world),
        qxtest::MakeRecordingMaintainerMaker(world),
        [world] {
          // The event that the automation manager's start hook waits for.
          world->Record({"completed", "", ""});
        },
        std::chrono::system_clock::now, qxagent::kDefaultErrorBackoff, qxagent::kMaxHeadFailureBackoff,
        states / "instance", qxagent::MakeInstancePoolEndsStorage(states));
  };
  parts.make_automation_manager = [world](std::weak_ptr<qxagent::IBatchInstancePool> pool,
                                          std::shared_ptr<qxagent::AgentSettingsManager> settings)
      -> std::shared_ptr<qxagent::IAutomationManager> {
    // The real automation manager, whose Start waits until the first run has completed: a resumed run
    // that is over before the scheduler's first pass, whatever the speed of the machine.
    qxtest::RecordingAutomationManager::Hooks hooks;
    // Can only be met because the core starts the pool first; in the opposite order this would
    // wait in vain.
    hooks.start = [world] { EXPECT_TRUE(world->WaitForCount("completed", "", 1)); };
    return std::make_shared<qxtest::RecordingAutomationManager>(
        std::move(hooks), qxagent::MakeBatchSubsystem(std::move(pool), std::move(settings)));
  };
  // Not StartCore, which would take the unchanged factories from parts_.
  core_ = std::make_unique<qxagent::AgentCore>(settings_, true, parts, options_);
  run_ = std::async(std::launch::async, [this] { return core_->Run(); });

  // The scheduler's pass hands the run over again and then stores its schedule state.
  ASSERT_TRUE(log_->WaitFor("Batch instance " + id + " has left the queue already; not queued again"));
  // Waiting for the stored state as well lets the scheduler's pass finish before the stop.
  ASSERT_TRUE(log_->WaitFor("Storing schedule state: Resumed"));
  gate_->Open();
  EXPECT_TRUE(RunResult());
  EXPECT_EQ(world->Count("run", id), 1);
  EXPECT_EQ(world->EventsOf("completed").size(), 1u);
  // Read anew from the file after Run has returned, so it shows what the next start would resume:
  // nothing.
  EXPECT_TRUE(qxagent::MakeInstancePoolStorage(states)->Read()["queue"].array_items().empty());
}

}  // namespace
