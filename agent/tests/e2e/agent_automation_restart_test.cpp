// An automation of three run-script steps through the whole agent, the agent stopped with SIGTERM during
// the second step and started again: the stop is the agent's, not the run's, so the run resumes with the
// step that was cut short, completes, and the server sees one final status, a successful one. And the
// server's stop of a run waiting in the queue outlives a restart of the agent: that run never runs and
// gets one final report.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/agent_e2e_fixture.h"
#include "foundation/storage/file_storage.h"
#include "foundation/time/date_time.h"

namespace qxtest {
namespace {

using qxagent::Json;

constexpr char kRestartAutomationId[] = "automation-restart-e2e";

class AgentAutomationRestartTest : public AgentEndToEndTest {
 protected:
  AgentAutomationRestartTest() {
    // Installed an hour ago, so that the automation's settings decide when it takes effect.
    const auto installed = qxagent::NowSeconds().Seconds() - 3600;
    std::filesystem::create_directories(home_.StatesFolder());
    std::ofstream(home_.StatesFolder() / "first_install.json")
        << R"({"first_install_timestamp": ")" << installed << R"("})";
  }

  std::filesystem::path Journal() const { return dir_.path() / "journal.txt"; }
  std::filesystem::path Go() const { return dir_.path() / "go"; }

  // One run, a few seconds ahead, of three bash steps that each append their word to the journal; the
  // second then waits for the "go" file.
  Json Automation() const {
    const qxagent::Timestamp now = qxagent::NowSeconds();
    const std::string when = qxagent::FormatDateTimeForFileName(qxagent::Timestamp(now.Seconds() + 2));
    const std::string settings = "ENABLED ONCE:" + when.substr(0, 10) + " AT:" + when.substr(11, 8);
    const auto step = [&](int number, const std::string& word, const std::string& then) {
      return Json(Json::object{
          {"id", "action-" + std::to_string(number)},
          {"name", "Step " + word},
          {"template_id", "run_script"},
          {"params", Json::object{{"run_script_language", "Bash"},
                                  {"run_script_text", "echo " + word + " >> '" + Journal().string() + "'\n" +
                                                          then + "echo step " + word + " done\n"}}},
      });
    };
    const std::string wait = "while [ ! -e '" + Go().string() + "' ]; do sleep 0.1; done\n";
    return Json(Json::array{Json::object{
        {"id", kRestartAutomationId},
        {"name", "Three scripts"},
        {"settings", settings},
        {"settings_timezone", "UTC"},
        {"settings_last_modified", qxagent::FormatDateTime(qxagent::Timestamp(now.Seconds() - 60))},
        {"retry_minutes", "60"},
        {"actions", Json::array{step(1, "one", ""), step(2, "two", wait), step(3, "three", "")}},
    }});
  }

  // Two automations due at once, a few seconds ahead: "blocker" appends "blocker" to the journal and waits
  // for the "go" file, "waiter" queues behind it and appends "waiter".
  Json BlockerAndWaiter() const {
    const qxagent::Timestamp now = qxagent::NowSeconds();
    const std::string when = qxagent::FormatDateTimeForFileName(qxagent::Timestamp(now.Seconds() + 2));
    const std::string settings = "ENABLED ONCE:" + when.substr(0, 10) + " AT:" + when.substr(11, 8);
    const auto automation = [&](const std::string& id, const std::string& then) {
      return Json(Json::object{
          {"id", id},
          {"name", "Automation " + id},
          {"settings", settings},
          {"settings_timezone", "UTC"},
          {"settings_last_modified", qxagent::FormatDateTime(qxagent::Timestamp(now.Seconds() - 60))},
          {"retry_minutes", "60"},
          {"actions",
           Json::array{Json::object{
               {"id", "action-" + id},
               {"name", "Step of " + id},
               {"template_id", "run_script"},
               {"params", Json::object{{"run_script_language", "Bash"},
                                       {"run_script_text",
                                        "echo " + id + " >> '" + Journal().string() + "'\n" + then}}},
           }}},
      });
    };
    const std::string wait = "while [ ! -e '" + Go().string() + "' ]; do sleep 0.1; done\n";
    return Json(Json::array{automation("blocker", wait), automation("waiter", "")});
  }

  // The batch instance id of the queued run of automation `id`; empty while there is none.
  std::string QueuedRunOf(const std::string& id) const {
    const Json stored = qxagent::MakeFileStorage(home_.StatesFolder() / "instance_pool.json")->Read();
    for (const Json& record : stored["queue"].array_items()) {
      if (record["id"].string_value() == id) {
        return id + "_" + record["instance_id_suffix"].string_value();
      }
    }
    return "";
  }

  static bool IsOurs(const ReceivedLine& line) {
    return line.message["batch_schedule_id"].string_value() == kRestartAutomationId;
  }

  static bool IsFinalReport(const ReceivedLine& line) {
    return IsOurs(line) && line.message["action_id"].string_value().empty() &&
           line.message["percent_completed"].int_value() == 100;
  }

  std::vector<std::string> JournalLines() const {
    std::vector<std::string> lines;
    std::istringstream text(ReadWholeTextFile(Journal()));
    for (std::string line; std::getline(text, line);) {
      lines.push_back(line);
    }
    return lines;
  }
};

TEST_F(AgentAutomationRestartTest, AgentStoppedDuringTheSecondStepResumesItAndCompletesTheRunOnce) {
  server_->SetAutomations(Automation());
  StartAgent("daemon");
  ASSERT_TRUE(PollUntil(
      [this] {
        const std::vector<std::string> lines = JournalLines();
        return std::find(lines.begin(), lines.end(), "two") != lines.end();
      },
      std::chrono::seconds(120)))
      << "the second step did not start";
  WaitUntilArmed();
  ExpectOrderedStop(SIGTERM);
  EXPECT_GE(home_.CountLog("was cut short by the agent's stop"), 1u);
  EXPECT_TRUE(std::filesystem::exists(home_.StatesFolder() / "instance_pool.json"));

  std::ofstream(Go()) << "go\n";
  StartAgent("daemon");
  WaitUntilSettled(2);
  // Reports stored before the stop wait for their resend time; an acknowledgement, even of an id the agent
  // does not know, sets the queue going.
  ASSERT_TRUE(server_->Send(Json(Json::object{{"message_type", "BATCH_INSTANCE_PROGRESS_ACK"},
                                              {"progress_id", "no-such-report"},
                                              {"status", "ok"}})));
  const std::optional<ReceivedLine> final =
      server_->WaitForMessage("BATCH_INSTANCE_PROGRESS", IsFinalReport, std::chrono::seconds(120));
  ASSERT_TRUE(final) << "the run did not complete after the restart";

  const std::vector<std::string> lines = JournalLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "one"), 1);
  EXPECT_GE(std::count(lines.begin(), lines.end(), "two"), 1);
  EXPECT_LE(std::count(lines.begin(), lines.end(), "two"), 2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "three"), 1);

  // One final status, a successful one; no step failed or was skipped for the stop. A report sent again
  // after the restart has the same progress id.
  std::set<std::string> finals;
  for (const ReceivedLine& line : server_->Messages("BATCH_INSTANCE_PROGRESS")) {
    if (!IsOurs(line)) {
      continue;
    }
    if (IsFinalReport(line)) {
      finals.insert(line.message["progress_id"].string_value());
      EXPECT_EQ(line.message["status"].int_value(), 1) << line.text;
    }
    EXPECT_NE(line.message["status"].int_value(), 3) << line.text;
    EXPECT_EQ(line.message["description"].string_value().find("Skipping"), std::string::npos) << line.text;
  }
  EXPECT_EQ(finals.size(), 1u);
  EXPECT_EQ(final->message["description"].string_value(), "The action completed successfully.");
  EXPECT_TRUE(PollUntil(
      [this] {
        return ReadWholeTextFile(home_.StatesFolder() / "instance_pool.json").find(kRestartAutomationId) ==
               std::string::npos;
      },
      kAgentTimeout));

  WaitUntilArmed(2);
  ExpectOrderedStop(SIGTERM);
}

TEST_F(AgentAutomationRestartTest, StopOfAQueuedRunOutlivesARestartAndItsRunNeverStarts) {
  server_->SetAutomations(BlockerAndWaiter());
  StartAgent("daemon");
  std::string waiter;
  ASSERT_TRUE(PollUntil(
      [&] {
        waiter = QueuedRunOf("waiter");
        const std::vector<std::string> lines = JournalLines();
        return !waiter.empty() && std::find(lines.begin(), lines.end(), "blocker") != lines.end();
      },
      std::chrono::seconds(120)))
      << "the blocker did not start with the waiter queued behind it";
  ASSERT_TRUE(server_->Send(
      Json(Json::object{{"message_type", "STOP_BATCH_INSTANCE"}, {"batch_instance_id", waiter}})));
  ASSERT_TRUE(PollUntil(
      [&] {
        return ReadWholeTextFile(home_.StatesFolder() / "instance_pool_ends.json").find(waiter) !=
               std::string::npos;
      },
      kAgentTimeout))
      << "the stop was not stored";
  WaitUntilArmed();
  ExpectOrderedStop(SIGTERM);
  EXPECT_FALSE(QueuedRunOf("waiter").empty());

  std::ofstream(Go()) << "go\n";
  StartAgent("daemon");
  WaitUntilSettled(2);
  ASSERT_TRUE(server_->Send(Json(Json::object{{"message_type", "BATCH_INSTANCE_PROGRESS_ACK"},
                                              {"progress_id", "no-such-report"},
                                              {"status", "ok"}})));
  const auto is_waiter_final = [](const ReceivedLine& line) {
    return line.message["batch_schedule_id"].string_value() == "waiter" &&
           line.message["action_id"].string_value().empty() &&
           line.message["percent_completed"].int_value() == 100;
  };
  const std::optional<ReceivedLine> final =
      server_->WaitForMessage("BATCH_INSTANCE_PROGRESS", is_waiter_final, std::chrono::seconds(120));
  ASSERT_TRUE(final) << "the stopped run got no final report after the restart";
  EXPECT_EQ(final->message["description"].string_value(),
            "The action has been terminated at the user's request.");
  EXPECT_TRUE(PollUntil([this] { return QueuedRunOf("waiter").empty(); }, kAgentTimeout));

  const std::vector<std::string> lines = JournalLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "waiter"), 0);
  EXPECT_GE(std::count(lines.begin(), lines.end(), "blocker"), 1);
  std::set<std::string> finals;
  for (const ReceivedLine& line : server_->Messages("BATCH_INSTANCE_PROGRESS")) {
    if (is_waiter_final(line)) {
      finals.insert(line.message["progress_id"].string_value());
    }
  }
  EXPECT_EQ(finals.size(), 1u);

  WaitUntilArmed(2);
  ExpectOrderedStop(SIGTERM);
}

// The waiter, queued behind the blocker, is moved a few seconds on by a new list that leaves its last
// modification before its waiting run. `move` false sends the same list again, as a control: the waiter
// runs once after the blocker. Moved, it leaves the queue with one final report that says why; the agent
// is then stopped and started again (the state is on disk), and the waiter runs once, at its new time.
class AgentWaiterMovedTest : public AgentAutomationRestartTest {
 protected:
  void RunWaiterMovedOrNot(bool move) {
    const Json first = BlockerAndWaiter();
    const qxagent::Timestamp moved_to(qxagent::NowSeconds().Seconds() + 4);
    Json::array second = first.array_items();
    if (move) {
      const std::string when = qxagent::FormatDateTimeForFileName(moved_to);
      Json::object waiter = second[1].object_items();
      waiter["settings"] = "ENABLED ONCE:" + when.substr(0, 10) + " AT:" + when.substr(11, 8);
      second[1] = Json(std::move(waiter));
    }
    server_->SetAutomations(first);
    StartAgent("daemon");
    std::string waiting;
    ASSERT_TRUE(PollUntil(
        [&] {
          waiting = QueuedRunOf("waiter");
          const std::vector<std::string> lines = JournalLines();
          return !waiting.empty() && std::find(lines.begin(), lines.end(), "blocker") != lines.end();
        },
        std::chrono::seconds(120)))
        << "the blocker did not start with the waiter queued behind it";

    server_->SetAutomations(Json(second));
    ASSERT_TRUE(server_->Send(Json(Json::object{{"message_type", "BATCH_SCHEDULES_CHANGED"}})));
    ASSERT_TRUE(
        PollUntil([this] { return home_.CountLog("Message DOWNLOAD_BATCH_SCHEDULES_OUTPUT received") >= 2; },
                  kAgentTimeout))
        << "the new list was not taken";
    const auto is_waiter_final = [](const ReceivedLine& line) {
      return line.message["batch_schedule_id"].string_value() == "waiter" &&
             line.message["action_id"].string_value().empty() &&
             line.message["percent_completed"].int_value() == 100;
    };
    if (move) {
      const std::optional<ReceivedLine> withdrawn =
          server_->WaitForMessage("BATCH_INSTANCE_PROGRESS", is_waiter_final, kAgentTimeout);
      ASSERT_TRUE(withdrawn) << "the waiting run was not withdrawn";
      EXPECT_EQ(withdrawn->message["batch_instance_id"].string_value(), waiting);
      EXPECT_EQ(withdrawn->message["description"].string_value(),
                "The action was not run because its automation was disabled or rescheduled.");
      EXPECT_TRUE(PollUntil([&] { return QueuedRunOf("waiter").empty(); }, kAgentTimeout));
      WaitUntilArmed();
      ExpectOrderedStop(SIGTERM);
      std::ofstream(Go()) << "go\n";
      StartAgent("daemon");
      WaitUntilSettled(2);
      ASSERT_TRUE(server_->Send(Json(Json::object{{"message_type", "BATCH_INSTANCE_PROGRESS_ACK"},
                                                  {"progress_id", "no-such-report"},
                                                  {"status", "ok"}})));
    } else {
      std::ofstream(Go()) << "go\n";
    }
    const auto is_waiter_success = [&](const ReceivedLine& line) {
      return is_waiter_final(line) && line.message["status"].int_value() == 1;
    };
    const std::optional<ReceivedLine> ran =
        server_->WaitForMessage("BATCH_INSTANCE_PROGRESS", is_waiter_success, std::chrono::seconds(120));
    ASSERT_TRUE(ran) << "the waiter never ran";
    EXPECT_EQ(ran->message["batch_instance_id"].string_value(),
              move ? "waiter_" + qxagent::FormatDateTimeForFileName(moved_to) + "_UTC" : waiting);

    const std::vector<std::string> lines = JournalLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "waiter"), 1);
    std::set<std::string> finals;
    for (const ReceivedLine& line : server_->Messages("BATCH_INSTANCE_PROGRESS")) {
      if (is_waiter_final(line)) {
        finals.insert(line.message["progress_id"].string_value());
      }
    }
    EXPECT_EQ(finals.size(), move ? 2u : 1u);
    EXPECT_TRUE(PollUntil([this] { return QueuedRunOf("waiter").empty(); }, kAgentTimeout));
    WaitUntilArmed(move ? 2 : 1);
    ExpectOrderedStop(SIGTERM);
  }
};

TEST_F(AgentWaiterMovedTest, WaiterMovedToALaterTimeLeavesTheQueueAndRunsOnceAtItsNewTimeAfterARestart) {
  RunWaiterMovedOrNot(true);
}

TEST_F(AgentWaiterMovedTest, ControlWaiterNotMovedRunsOnceAfterTheBlocker) {
  RunWaiterMovedOrNot(false);
}

}  // namespace
}  // namespace qxtest
