// An automation of two run-script steps through the whole agent: its progress reports in order, each
// acknowledged, nothing left behind; and the same run surviving a kill -9 with no report lost.
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/agent_e2e_fixture.h"
#include "foundation/time/date_time.h"

namespace qxtest {
namespace {

using qxagent::Json;

constexpr char kAutomationId[] = "automation-e2e";

class AgentAutomationTest : public AgentEndToEndTest {
 protected:
  AgentAutomationTest() {
    // Installed an hour ago, so that the automation's settings, not the installation, decide when it
    // takes effect.
    const auto installed = qxagent::NowSeconds().Seconds() - 3600;
    std::filesystem::create_directories(home_.StatesFolder());
    std::ofstream(home_.StatesFolder() / "first_install.json")
        << R"({"first_install_timestamp": ")" << installed << R"("})";
  }

  std::filesystem::path StepFile(int step) const {
    return dir_.path() / ("step-" + std::to_string(step) + ".txt");
  }

  // One run, a few seconds ahead, of two bash steps; each writes its file, takes `pause`, then prints
  // its line.
  Json Automation(const std::string& pause) const {
    const qxagent::Timestamp now = qxagent::NowSeconds();
    const std::string when = qxagent::FormatDateTimeForFileName(qxagent::Timestamp(now.Seconds() + 2));
    const std::string settings = "ENABLED ONCE:" + when.substr(0, 10) + " AT:" + when.substr(11, 8);
    const auto step = [&](int number, const std::string& word) {
      return Json(Json::object{
          {"id", "action-" + std::to_string(number)},
          {"name", "Step " + word},
          {"template_id", "run_script"},
          {"params",
           Json::object{{"run_script_language", "Bash"},
                        {"run_script_text", "echo " + word + " > '" + StepFile(number).string() + "'\n" +
                                                pause + "\necho step " + word + " done\n"}}},
      });
    };
    return Json(Json::array{Json::object{
        {"id", kAutomationId},
        {"name", "Two scripts"},
        {"settings", settings},
        {"settings_timezone", "UTC"},
        {"settings_last_modified", qxagent::FormatDateTime(qxagent::Timestamp(now.Seconds() - 60))},
        {"retry_minutes", "60"},
        {"actions", Json::array{step(1, "one"), step(2, "two")}},
    }});
  }

  static bool IsFinalReport(const ReceivedLine& line) {
    return line.message["batch_schedule_id"].string_value() == kAutomationId &&
           line.message["action_id"].string_value().empty() &&
           line.message["percent_completed"].int_value() == 100;
  }

  std::vector<std::filesystem::path> StoredMessages() const {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(home_.MessagesFolder(), error)) {
      files.push_back(entry.path());
    }
    return files;
  }

  // The stored messages and the runs' folders still there.
  std::vector<std::string> LeftOver() const {
    std::vector<std::string> left;
    for (const auto& file : StoredMessages()) {
      left.push_back(file.filename().string());
    }
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(home_.StatesFolder() / "instance", error)) {
      left.push_back("instance/" + entry.path().filename().string());
    }
    return left;
  }

  bool NothingLeft() const { return LeftOver().empty(); }

  // For a failure: each stored message, what the agent logged of it and whether the server had it.
  std::string DescribeLeftOver() const {
    std::string text = ::testing::PrintToString(LeftOver());
    for (const auto& file : StoredMessages()) {
      const std::string id = file.stem().string().substr(4);
      text += "\n" + file.filename().string() + ": " + ReadWholeTextFile(file);
      for (const std::string& line : home_.LogLines()) {
        if (line.find(id) != std::string::npos) {
          text += "\n  log: " + line.substr(0, 300);
        }
      }
      for (const ReceivedLine& line : server_->Messages()) {
        if (line.text.find(id) != std::string::npos) {
          text += "\n  server got it on connection " + std::to_string(line.connection);
        }
      }
    }
    return text;
  }

  // Position of the first report of this automation whose description contains `text`; -1 when none.
  static long PositionOf(const std::vector<ReceivedLine>& reports, const std::string& text) {
    for (const ReceivedLine& report : reports) {
      if (report.message["description"].string_value().find(text) != std::string::npos) {
        return static_cast<long>(report.index);
      }
    }
    return -1;
  }
};

TEST_F(AgentAutomationTest, ReportsEachStepInOrderAndLeavesNothingOnceAcknowledged) {
  server_->SetAutomations(Automation(""));
  StartAgent("daemon");
  const std::optional<ReceivedLine> final =
      server_->WaitForMessage("BATCH_INSTANCE_PROGRESS", IsFinalReport, std::chrono::seconds(120));
  ASSERT_TRUE(final) << "the run did not complete";
  EXPECT_EQ(final->message["status"].int_value(), 1) << final->text;

  std::vector<ReceivedLine> reports;
  for (const ReceivedLine& line : server_->Messages("BATCH_INSTANCE_PROGRESS")) {
    if (line.message["batch_schedule_id"].string_value() == kAutomationId) {
      reports.push_back(line);
    }
  }
  // Step by step: the first step's line, then the second's, then the run's status, once each.
  const long one = PositionOf(reports, "step one done");
  const long two = PositionOf(reports, "step two done");
  ASSERT_GE(one, 0);
  ASSERT_GE(two, 0);
  EXPECT_LT(one, two);
  EXPECT_LT(two, static_cast<long>(final->index));
  std::set<std::string> progress_ids;
  int last_percent = 0;
  for (const ReceivedLine& report : reports) {
    EXPECT_TRUE(progress_ids.insert(report.message["progress_id"].string_value()).second)
        << "report sent twice: " << report.text;
    EXPECT_GE(report.message["percent_completed"].int_value(), last_percent) << report.text;
    last_percent = report.message["percent_completed"].int_value();
    EXPECT_EQ(report.message["agent_id"].string_value(), AgentIdOf(home_));
  }
  EXPECT_EQ(std::count_if(reports.begin(), reports.end(), IsFinalReport), 1);
  EXPECT_EQ(ReadWholeTextFile(StepFile(1)), "one\n");
  EXPECT_EQ(ReadWholeTextFile(StepFile(2)), "two\n");

  // Each report is acknowledged by the server, so the queue ends empty and the run's folder goes.
  EXPECT_TRUE(PollUntil([this] { return NothingLeft(); }, kAgentTimeout)) << DescribeLeftOver();

  WaitUntilArmed();
  ExpectOrderedStop(SIGTERM);
}

TEST_F(AgentAutomationTest, KilledDuringTheRunLosesNoReportAfterRestart) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);

  server_->SetAutomations(Automation("sleep 0.5"));
  StartAgent("daemon");
  ASSERT_TRUE(server_->WaitForMessage("DOWNLOAD_BATCH_SCHEDULES", {}, kAgentTimeout));
  ASSERT_TRUE(PollUntil(
      [this] {
        return ReadWholeTextFile(home_.StatesFolder() / "automations.json").find(kAutomationId) !=
               std::string::npos;
      },
      kAgentTimeout))
      << "the automation was not taken";
  // From now on nothing reaches the server: every report of the run stays stored.
  server_->StopListening();
  server_->DropConnection();

  ASSERT_TRUE(PollUntil([this] { return !StoredMessages().empty(); }, kAgentTimeout))
      << "the run did not start";
  // Somewhere in the run (two steps of about half a second each), or just after it.
  std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(random)));
  agent_->Kill();

  // Each stored report's id, with its file's name.
  std::map<std::string, std::string> stored;
  const std::regex progress_id(R"re("progress_id": "([^"]+)")re");
  for (const auto& file : StoredMessages()) {
    // A report that the kill caught while it was written to its temporary file was not stored yet (the
    // restart removes that file).
    if (file.extension() == ".tmp") {
      continue;
    }
    const std::string text = ReadWholeTextFile(file);
    std::smatch match;
    if (std::regex_search(text, match, progress_id)) {
      stored.emplace(match[1], file.filename().string());
    }
  }
  ASSERT_FALSE(stored.empty());

  server_->ResumeListening();
  StartAgent("daemon");
  WaitUntilSettled(2);
  // The stored reports wait for their resend time; an acknowledgement, even of an id the agent does not
  // know, sets the queue going.
  ASSERT_TRUE(server_->Send(Json(Json::object{{"message_type", "BATCH_INSTANCE_PROGRESS_ACK"},
                                              {"progress_id", "no-such-report"},
                                              {"status", "ok"}})));

  ASSERT_TRUE(server_->WaitForMessage("BATCH_INSTANCE_PROGRESS", IsFinalReport, std::chrono::seconds(120)))
      << "the run did not complete after the restart";
  for (const auto& entry : stored) {
    const std::string& id = entry.first;
    EXPECT_TRUE(server_->WaitForMessage(
        "BATCH_INSTANCE_PROGRESS",
        [&id](const ReceivedLine& line) { return line.message["progress_id"].string_value() == id; },
        kAgentTimeout))
        << "stored report " << id << " (" << entry.second << ") never arrived";
  }
  const std::vector<ReceivedLine> reports = server_->Messages("BATCH_INSTANCE_PROGRESS");
  EXPECT_GE(PositionOf(reports, "step one done"), 0);
  EXPECT_GE(PositionOf(reports, "step two done"), 0);
  EXPECT_EQ(ReadWholeTextFile(StepFile(2)), "two\n");
  EXPECT_TRUE(PollUntil([this] { return NothingLeft(); }, kAgentTimeout)) << DescribeLeftOver();

  WaitUntilArmed(2);
  ExpectOrderedStop(SIGTERM);
}

// The run's clean-up empties the temporary folder "extracted": a link put at its name is named once and
// what it leads to stays; in the real folder, the agent's own entries go and another user's file stays,
// named once.
class AgentRunCleanupTest : public AgentAutomationTest {
 protected:
  std::filesystem::path Extracted() const { return home_.DataFolder() / "temp" / "extracted"; }

  // Runs the automation to its end and waits until its folder is gone, which happens just before
  // "extracted" is emptied, and then for the agent's stop.
  void RunToTheCleanup() {
    server_->SetAutomations(Automation(""));
    StartAgent("daemon");
    ASSERT_TRUE(server_->WaitForMessage("BATCH_INSTANCE_PROGRESS", IsFinalReport, std::chrono::seconds(120)))
        << "the run did not complete";
    EXPECT_TRUE(PollUntil([this] { return NothingLeft(); }, kAgentTimeout)) << DescribeLeftOver();
    WaitUntilArmed();
    ExpectOrderedStop(SIGTERM);
  }
};

TEST_F(AgentRunCleanupTest, ALinkAtTheExtractedFolderIsNamedOnceAndNothingBehindItGoes) {
  const std::filesystem::path outside = dir_.path() / "outside";
  std::filesystem::create_directories(outside / "folder");
  std::ofstream(outside / "precious.db") << "must stay";
  std::filesystem::create_directories(Extracted().parent_path());
  std::filesystem::create_directory_symlink(outside, Extracted());

  RunToTheCleanup();
  EXPECT_EQ(ReadWholeTextFile(outside / "precious.db"), "must stay");
  EXPECT_TRUE(std::filesystem::is_directory(outside / "folder"));
  EXPECT_TRUE(std::filesystem::is_symlink(Extracted()));
  EXPECT_EQ(home_.CountLog("Not removing " + Extracted().string() + ": it is a symbolic link"), 1u);
}

TEST_F(AgentRunCleanupTest, TheExtractedFolderLosesTheAgentsEntriesAndKeepsAnotherUsersFile) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give a file to another user";
  }
  const std::filesystem::path outside = dir_.path() / "outside.txt";
  std::ofstream(outside) << "must stay";
  std::filesystem::create_directories(Extracted() / "unpacked" / "deeper");
  std::ofstream(Extracted() / "unpacked" / "deeper" / "script.sh") << "echo";
  std::ofstream(Extracted() / "left.txt") << "agent's";
  std::filesystem::create_symlink(outside, Extracted() / "link");
  std::ofstream(Extracted() / "theirs.txt") << "theirs";
  ASSERT_EQ(::chown((Extracted() / "theirs.txt").c_str(), 65534, 65534), 0);

  RunToTheCleanup();
  // The agent's own entries went, a link as a link; another user's file stays.
  EXPECT_FALSE(std::filesystem::exists(Extracted() / "unpacked"));
  EXPECT_FALSE(std::filesystem::exists(Extracted() / "left.txt"));
  EXPECT_FALSE(std::filesystem::is_symlink(Extracted() / "link"));
  EXPECT_EQ(ReadWholeTextFile(outside), "must stay");
  EXPECT_EQ(ReadWholeTextFile(Extracted() / "theirs.txt"), "theirs");
  EXPECT_EQ(
      home_.CountLog("Not removing " + (Extracted() / "theirs.txt").string() + ": it belongs to user 65534"),
      1u);
}

// At its start the agent removes run folders that no queued run names: only a folder of a run folder's
// name that its own user made, holding only a run's documents, goes; another user's folder, one holding
// anything else, a link of such a name and a folder of another name are each named once and left.
TEST_F(AgentRunCleanupTest, TheStartRemovesOnlyTheAgentsOwnStaleRunFolders) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give a folder to another user";
  }
  const std::filesystem::path instances = home_.StatesFolder() / "instance";
  const std::filesystem::path outside = dir_.path() / "outside";
  std::filesystem::create_directories(outside);
  std::ofstream(outside / "instance_state.json") << "must stay";
  std::filesystem::create_directories(instances / "STALE001");
  std::ofstream(instances / "STALE001" / "instance_state.json") << "{}";
  std::ofstream(instances / "STALE001" / "action_states.json") << "{}";
  // A folder of the name form that holds what no run stores.
  std::filesystem::create_directories(instances / "ALIEN001" / "data");
  std::ofstream(instances / "ALIEN001" / "data" / "precious.db") << "must stay";
  std::filesystem::create_directories(instances / "THEIRS01");
  ASSERT_EQ(::chown((instances / "THEIRS01").c_str(), 65534, 65534), 0);
  std::filesystem::create_directory_symlink(outside, instances / "LINKED01");
  std::filesystem::create_directories(instances / "not-a-run");

  StartAgent("daemon");
  // Control: the agent's own stale folder goes.
  ASSERT_TRUE(home_.WaitForLog("Removed the folder " + (instances / "STALE001").string(), 1, kAgentTimeout));
  WaitUntilSettled();
  WaitUntilArmed();
  ExpectOrderedStop(SIGTERM);
  EXPECT_FALSE(std::filesystem::exists(instances / "STALE001"));
  EXPECT_TRUE(std::filesystem::is_directory(instances / "THEIRS01"));
  EXPECT_TRUE(std::filesystem::is_symlink(instances / "LINKED01"));
  EXPECT_EQ(ReadWholeTextFile(outside / "instance_state.json"), "must stay");
  EXPECT_TRUE(std::filesystem::is_directory(instances / "not-a-run"));
  EXPECT_EQ(ReadWholeTextFile(instances / "ALIEN001" / "data" / "precious.db"), "must stay");
  for (const char* refused : {"THEIRS01: it belongs to user 65534", "LINKED01: it is a symbolic link",
                              "not-a-run: its name is not the name of a batch instance folder",
                              "ALIEN001: it does not hold what a batch instance folder of the agent holds"}) {
    EXPECT_EQ(home_.CountLog("Not removing " + (instances / refused).string()), 1u) << refused;
  }
}

}  // namespace
}  // namespace qxtest
