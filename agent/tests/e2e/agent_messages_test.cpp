// The server's messages through the whole agent: COMMAND answered with COMMAND_OUTPUT (also one that came
// before the settings), lines the agent must refuse without harm, and a diagnostic dump fetched in pieces.
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/agent_e2e_fixture.h"
#include "foundation/text/base64.h"
#include "support/shell_command.h"
#include "support/text_lines.h"

namespace qxtest {
namespace {

using qxagent::Json;

TEST_F(AgentEndToEndTest, AnswersCommandsWithParsedRowsOrTheScriptsError) {
  struct Case {
    std::string name;
    std::string script;
    std::function<void(const Json& output)> check;
  };
  const std::vector<Case> cases = {
      {"keyed rows",
       "printf 'QX_KEY: host-1\\nName: alpha\\nSize: 1\\n\\nQX_KEY: host-2\\nName: beta\\nSize: 2\\n'",
       [](const Json& output) {
         EXPECT_EQ(output["command_result"], Json("ok"));
         EXPECT_EQ(output["column_names"], Json(Json::object{{"Name", "0"}, {"Size", "1"}}));
         EXPECT_EQ(output["command_output"],
                   Json(Json::object{{"host-1", Json::object{{"0", "alpha"}, {"1", "1"}}},
                                     {"host-2", Json::object{{"0", "beta"}, {"1", "2"}}}}));
         EXPECT_TRUE(output["command_name"].is_null());
       }},
      {"failing script", "echo 'Name: lost'; echo 'broken' >&2; exit 3",
       [](const Json& output) {
         EXPECT_EQ(output["command_result"], Json("Rule engine failed with code 3."));
         EXPECT_EQ(output["command_name"], Json("query failing script"));
         EXPECT_TRUE(output["column_names"].is_null());
         EXPECT_TRUE(output["command_output"].is_null());
       }},
      {"silent script", "true",
       [](const Json& output) {
         EXPECT_EQ(output["command_result"], Json("ok"));
         EXPECT_TRUE(output["column_names"].is_null());
         EXPECT_TRUE(output["command_output"].is_null());
       }},
  };

  StartAgent("daemon");
  WaitUntilSettled();
  // All at once: the pool runs them one after the other and each gets its own answer.
  for (const Case& c : cases) {
    ASSERT_TRUE(server_->Send(MakeCommand(c.name, c.script)));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<ReceivedLine> output = WaitForCommandOutput(c.name);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->message["agent_id"], Json(AgentIdOf(home_)));
    EXPECT_EQ(output->message["command_instance_id"], Json("instance-" + c.name));
    EXPECT_EQ(output->message["packet_index"], Json("0"));
    EXPECT_EQ(output->message["total_packet_count"].int_value(), 1);
    EXPECT_TRUE(output->message["agent_version"].is_string());
    c.check(output->message);
  }
  EXPECT_EQ(server_->Messages("COMMAND_OUTPUT").size(), cases.size());

  WaitUntilArmed();
  ExpectOrderedStop(SIGTERM);
}

// Three instances of one COMMAND wait behind a script that holds the pool: each is answered under its
// own instance id. Control: three COMMANDs of three ids behind the same wait.
TEST_F(AgentEndToEndTest, AnswersEveryInstanceOfOneCommandWhileTheyWait) {
  StartAgent("daemon");
  WaitUntilSettled();
  const std::filesystem::path open = dir_.path() / "open";
  const std::string hold = "for i in $(seq 600); do [ -e '" + open.string() + "' ] && break; sleep 0.1; done";
  ASSERT_TRUE(server_->Send(MakeCommand("hold", hold)));
  for (const std::string instance : {"i-1", "i-2", "i-3"}) {
    Json::object command = MakeCommand("same", "echo 'Instance: " + instance + "'").object_items();
    command["command_instance_id"] = instance;
    ASSERT_TRUE(server_->Send(Json(command)));
    ASSERT_TRUE(server_->Send(MakeCommand("control-" + instance, "echo 'Instance: " + instance + "'")));
  }
  ASSERT_TRUE(home_.WaitForLog("Process COMMAND message: command_id=hold", 1, kAgentTimeout));
  std::ofstream(open).put('\n');

  for (const std::string instance : {"i-1", "i-2", "i-3"}) {
    SCOPED_TRACE(instance);
    ASSERT_TRUE(WaitForCommandOutput("control-" + instance));
    const std::optional<ReceivedLine> answer = server_->WaitForMessage(
        "COMMAND_OUTPUT",
        [&instance](const ReceivedLine& line) {
          return line.message["command_id"] == Json("same") &&
                 line.message["command_instance_id"] == Json(instance);
        },
        kAgentTimeout);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->message["command_output"]["none"]["0"], Json(instance));
  }
  ASSERT_TRUE(WaitForCommandOutput("hold"));
  EXPECT_EQ(server_->Messages("COMMAND_OUTPUT").size(), 7u);
  EXPECT_EQ(home_.CountLog("Skipping duplicate data source query result"), 0u);

  WaitUntilArmed();
  ExpectOrderedStop(SIGTERM);
}

// The agent is stopped while 20 COMMANDs wait behind one that runs: the stop stores the answer of each
// (one line counts them) and the server has them all after the restart. Control: the COMMAND answered
// before the stop is not answered again.
TEST_F(AgentEndToEndTest, CommandsLeftByTheStopAreAnsweredAfterTheRestart) {
  StartAgent("daemon");
  WaitUntilSettled();
  ASSERT_TRUE(server_->Send(MakeCommand("before", "echo 'State: before'")));
  ASSERT_TRUE(WaitForCommandOutput("before"));
  ASSERT_TRUE(server_->Send(MakeCommand("hold", "sleep 600")));
  ASSERT_TRUE(home_.WaitForLog("Process COMMAND message: command_id=hold", 1, kAgentTimeout));
  constexpr int kLeft = 20;
  for (int i = 0; i < kLeft; ++i) {
    ASSERT_TRUE(server_->Send(MakeCommand("left-" + std::to_string(i), "echo 'State: never'")));
  }
  ASSERT_TRUE(home_.WaitForLog("COMMAND_handler::Process", kLeft + 2, kAgentTimeout));
  WaitUntilArmed();
  ExpectOrderedStop(SIGTERM);
  EXPECT_EQ(home_.CountLog("The stop left 21 data source COMMANDs unanswered: 21 answers stored"), 1u);
  ASSERT_EQ(server_->Messages("COMMAND_OUTPUT").size(), 1u);

  StartAgent("daemon");
  WaitUntilSettled(2);
  // Nothing wakes the queue when the connection comes up (its pass comes within 60 s); a new answer does,
  // and the stored ones go before it.
  ASSERT_TRUE(server_->Send(MakeCommand("nudge", "true")));
  ASSERT_TRUE(WaitForCommandOutput("nudge"));
  const std::optional<ReceivedLine> hold = WaitForCommandOutput("hold");
  ASSERT_TRUE(hold);
  EXPECT_EQ(hold->message["command_result"], Json("Rule engine run was terminated."));
  EXPECT_EQ(hold->message["command_instance_id"], Json("instance-hold"));
  for (int i = 0; i < kLeft; ++i) {
    SCOPED_TRACE(i);
    const std::optional<ReceivedLine> left = WaitForCommandOutput("left-" + std::to_string(i));
    ASSERT_TRUE(left);
    EXPECT_EQ(left->message["command_result"], Json("Operation was terminated."));
    EXPECT_EQ(left->connection, 2);
  }
  EXPECT_EQ(server_->Messages("COMMAND_OUTPUT").size(), kLeft + 3u);

  WaitUntilArmed(2);
  ExpectOrderedStop(SIGTERM);
  EXPECT_EQ(server_->Messages("COMMAND_OUTPUT").size(), kLeft + 3u);
}

TEST_F(AgentEndToEndTest, HoldsACommandThatComesBeforeTheSettingsAndAnswersItAfterThem) {
  server_->WithholdAcks("DOWNLOAD_ADVANCED_SETTINGS");
  StartAgent("console");
  ASSERT_TRUE(server_->WaitForMessage("DOWNLOAD_ADVANCED_SETTINGS", {}, kAgentTimeout));

  const std::filesystem::path marker = dir_.path() / "command-ran";
  ASSERT_TRUE(server_->Send(MakeCommand("early", "touch '" + marker.string() + "'; echo 'Answer: 42'")));
  ASSERT_TRUE(home_.WaitForLog("Waiting for some event before start processing messages", 1, kAgentTimeout));
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the COMMAND ran before the settings came";
  EXPECT_TRUE(server_->Messages("COMMAND_OUTPUT").empty());

  ASSERT_TRUE(server_->Send(Json(Json::object{
      {"message_type", "DOWNLOAD_ADVANCED_SETTINGS_OUTPUT"},
      {"eTag", "settings-late"},
      {"timestamp", 1},
      {"settings",
       Json::array{Json::object{{"name", "Use Proxy in Agent"}, {"value", "no"}, {"value_type", "string"}}}},
  })));
  const std::optional<ReceivedLine> output = WaitForCommandOutput("early");
  ASSERT_TRUE(output);
  EXPECT_EQ(output->message["command_result"], Json("ok"));
  EXPECT_EQ(output->message["command_output"]["none"]["0"], Json("42"));
  EXPECT_TRUE(std::filesystem::exists(marker));
  // The settings' arrival is what let it through: the schedules request follows them.
  EXPECT_TRUE(server_->WaitForMessage("DOWNLOAD_BATCH_SCHEDULES", {}, kAgentTimeout));

  WaitUntilArmed();
  ExpectOrderedStop(SIGINT);
}

TEST_F(AgentEndToEndTest, RefusesBadLinesAndStillAnswersTheNextCommand) {
  StartAgent("daemon");
  WaitUntilSettled();

  struct BadLine {
    std::string name;
    std::string bytes;
    // A text the agent logs for it.
    std::string logged;
  };
  const std::vector<BadLine> lines = {
      {"not JSON", "this is not json", "Invalid server message: this is not json"},
      {"null", "null", "Invalid server message: null"},
      {"array", "[1, 2]", "Unknown message type received: "},
      {"number as type", "{\"message_type\": 5}", "Unknown message type received: "},
      {"unknown type", "{\"message_type\": \"NO_SUCH_MESSAGE\"}",
       "Unknown message type received: NO_SUCH_MESSAGE"},
      {"invalid UTF-8", "{\"message_type\": \"\xff\xfe\"}", "Invalid server message: "},
  };
  for (const BadLine& line : lines) {
    SCOPED_TRACE(line.name);
    const std::size_t before = home_.CountLog(line.logged);
    ASSERT_TRUE(server_->SendLine(line.bytes));
    EXPECT_TRUE(home_.WaitForLog(line.logged, before + 1, kAgentTimeout));
  }
  ASSERT_TRUE(server_->Send(MakeCommand("after-bad-lines", "echo 'State: alive'")));
  const std::optional<ReceivedLine> first = WaitForCommandOutput("after-bad-lines");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->connection, 1) << "a bad line cost the connection";
  EXPECT_EQ(first->message["command_output"]["none"]["0"], Json("alive"));

  // One byte past the longest line the agent takes: it gives the connection up and makes a new one.
  constexpr std::size_t kLineCap = std::size_t{32} * 1024 * 1024;
  ASSERT_TRUE(server_->SendRepeated("x", kLineCap + 1));
  // 32 MiB through TLS: a minute under the sanitizers on a busy machine.
  ASSERT_TRUE(home_.WaitForLog("bytes without a line end. Reconnect.", 1, std::chrono::minutes(5)));
  WaitUntilSettled(2);
  ASSERT_TRUE(server_->Send(MakeCommand("after-long-line", "echo 'State: alive'")));
  const std::optional<ReceivedLine> second = WaitForCommandOutput("after-long-line");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->connection, 2);
  EXPECT_TRUE(server_->RefusedLines().empty());

  WaitUntilArmed();
  ExpectOrderedStop(SIGTERM);
}

TEST_F(AgentEndToEndTest, DumpFetchedInPiecesIsAValidArchiveAndDeleteRemovesIt) {
  StartAgent("daemon");
  WaitUntilSettled();
  const std::string name = "diagnostics.zip";
  const auto request = [&](int offset, int length) {
    EXPECT_TRUE(server_->Send(Json(Json::object{{"message_type", "DOWNLOAD_DMP_REQUEST"},
                                                {"file", name},
                                                {"start_offset", offset},
                                                {"length", length}})));
    return server_->WaitForMessage(
        "DOWNLOAD_DMP_RESPONSE",
        [offset, length](const ReceivedLine& line) {
          return line.message["start_offset"].int_value() == offset &&
                 (length == 0) == (line.message["length"].int_value() == 0);
        },
        kAgentTimeout);
  };

  const std::optional<ReceivedLine> size_only = request(0, 0);
  ASSERT_TRUE(size_only);
  ASSERT_EQ(size_only->message["result"], Json("ok")) << size_only->text;
  const int total = size_only->message["total_size"].int_value();
  ASSERT_GT(total, 0);

  // Pieces small enough that the archive takes several, the last one short.
  const int piece = std::max(512, total / 5 + 1);
  std::string archive;
  for (int offset = 0; offset < total; offset += piece) {
    SCOPED_TRACE("offset " + std::to_string(offset));
    const std::optional<ReceivedLine> answer = request(offset, piece);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->message["result"], Json("ok")) << answer->text;
    EXPECT_EQ(answer->message["total_size"].int_value(), total);
    const std::vector<unsigned char> bytes = qxagent::Base64Decode(answer->message["data"].string_value());
    EXPECT_EQ(static_cast<int>(bytes.size()), std::min(piece, total - offset));
    EXPECT_EQ(answer->message["length"].int_value(), static_cast<int>(bytes.size()));
    archive.append(bytes.begin(), bytes.end());
  }
  ASSERT_EQ(static_cast<int>(archive.size()), total);

  const std::filesystem::path fetched = dir_.path() / "fetched.zip";
  std::ofstream(fetched, std::ios::binary) << archive;
  EXPECT_EQ(RunShell("unzip -tq " + ShellQuote(fetched.string())).exit_code, 0);
  bool has_logs = false;
  bool has_states = false;
  for (const std::string& entry : SplitLines(RunShell("zipinfo -1 " + ShellQuote(fetched.string())).output)) {
    has_logs = has_logs || (entry.rfind("logs/", 0) == 0 && entry != "logs/");
    has_states = has_states || (entry.rfind("states/", 0) == 0 && entry != "states/");
  }
  EXPECT_TRUE(has_logs) << "no log entry in the dump";
  EXPECT_TRUE(has_states) << "no state entry in the dump";

  const std::filesystem::path stored = home_.DataFolder() / "dump_requests" / name;
  EXPECT_TRUE(std::filesystem::exists(stored));
  ASSERT_TRUE(server_->Send(Json(Json::object{{"message_type", "DELETE_DMP"}, {"file", name}})));
  EXPECT_TRUE(PollUntil([&] { return !std::filesystem::exists(stored); }, kAgentTimeout));
  EXPECT_EQ(server_->OpenedConnections(), 1);

  WaitUntilArmed();
  ExpectOrderedStop(SIGTERM);
}

// The states folder is a link that another user planted (as one may in a data folder open to others): the
// agent writes nothing through it and names the link once at level Error; the state writers that retry
// every second do not say it again, neither at once nor at every retry. Control: the same link made by
// root is written through.
TEST_F(AgentEndToEndTest, AStatesLinkOfAnotherUserIsNamedOnceAndNothingGoesThroughIt) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "making a link of another user needs root";
  }
  constexpr uid_t kOtherUser = 65534;
  const std::filesystem::path chosen = dir_.path() / "chosen";
  std::filesystem::create_directory(chosen);
  std::filesystem::create_directory_symlink(chosen, home_.StatesFolder());
  ASSERT_EQ(::lchown(home_.StatesFolder().c_str(), kOtherUser, kOtherUser), 0);
  const std::string named = "Not writing into folder " + home_.StatesFolder().string() + ": " +
                            home_.StatesFolder().string() + " is a symbolic link of user 65534";
  const std::string retried =
      "Async operation failed. Cannot open file '" + (home_.StatesFolder() / "rules.json.tmp").string();

  StartAgent("daemon");
  WaitUntilSettled();
  ASSERT_TRUE(home_.WaitForLog(named, 1, kAgentTimeout));
  // Time for a few retries of the writers, a second apart: each would add a line.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(home_.CountLog(named), 1u);
  // The link's line says the refusal: the writers' failures, which once said it again, add none.
  EXPECT_EQ(home_.CountLog(retried), 0u);
  EXPECT_EQ(home_.CountLog("Async operation failed. Cannot open file 'rules.json.tmp'"), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(chosen));
  // A COMMAND's answer that finds the connection gone is still unsent at the stop, which stores it for the
  // restart: not through the link either.
  const std::filesystem::path go = dir_.path() / "go";
  ASSERT_TRUE(server_->Send(MakeCommand(
      "unsent", "while [ ! -e " + ShellQuote(go.string()) + " ]; do sleep 0.05; done; echo 'Name: late'")));
  server_->StopListening();
  ASSERT_TRUE(server_->DropConnection());
  ASSERT_TRUE(server_->WaitForClose(1));
  std::ofstream(go) << "";
  ASSERT_TRUE(home_.WaitForLog("\"command_id\": \"unsent\"", 1, kAgentTimeout));
  WaitUntilArmed();
  ExpectOrderedStop(SIGTERM);
  EXPECT_EQ(home_.CountLog("The stop left "), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(chosen));

  server_->ResumeListening();
  ASSERT_EQ(::lchown(home_.StatesFolder().c_str(), 0, 0), 0);
  StartAgent("daemon");
  WaitUntilSettled(2);
  EXPECT_TRUE(PollUntil([&] { return std::filesystem::exists(chosen / "rules.json"); }, kAgentTimeout));
  EXPECT_EQ(home_.CountLog(named), 1u);
  WaitUntilArmed(2);
  ExpectOrderedStop(SIGTERM);
}

// A DELETE_DMP for another program's file in the dumps folder is refused, and the refusal keeps the
// connection: the COMMAND written behind it in the same write is answered on that connection, and the file
// stays. Control: a DELETE_DMP with an empty name still ends the connection.
TEST_F(AgentEndToEndTest, ARefusedDumpDeletionKeepsTheCommandReadWithIt) {
  const std::filesystem::path dumps = home_.DataFolder() / "dump_requests";
  std::filesystem::create_directories(dumps);
  std::ofstream(dumps / "notes.zip") << "another program's";
  StartAgent("daemon");
  WaitUntilSettled();
  const auto deletion_and_command = [](const std::string& file, const std::string& command_id) {
    return Json(Json::object{{"message_type", "DELETE_DMP"}, {"file", file}}).dump() + "\r\n" +
           MakeCommand(command_id, "echo 'State: alive'").dump() + "\r\n";
  };

  ASSERT_TRUE(server_->SendRaw(deletion_and_command("notes.zip", "after-refusal")));
  const std::optional<ReceivedLine> answer = WaitForCommandOutput("after-refusal");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->connection, 1);
  EXPECT_EQ(ReadWholeTextFile(dumps / "notes.zip"), "another program's");
  EXPECT_TRUE(home_.WaitForLog("Not removing " + (dumps / "notes.zip").string(), 1, kAgentTimeout));
  EXPECT_EQ(server_->OpenedConnections(), 1);

  ASSERT_TRUE(server_->SendRaw(deletion_and_command("", "after-empty-name")));
  WaitUntilSettled(2);
  EXPECT_EQ(server_->OpenedConnections(), 2);

  WaitUntilArmed();
  ExpectOrderedStop(SIGTERM);
}

}  // namespace
}  // namespace qxtest
