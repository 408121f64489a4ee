// DMP_REQUEST_handler through the message processor, registered in the core's order, with the real zip
// program: dropped before the handshake is accepted, answered by the handler's worker afterwards while
// the reader goes on, and the connection ended when a deletion cannot be done.
#include "messages/handlers/dmp_request_handler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json/json.h"
#include "messages/handlers/handler_fixture.h"
#include "messages/handlers/handler_roster.h"
#include "messages/message_processor.h"
#include "support/stub_program.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qxagent::Json;

class DmpRequestHandlerTest : public qxtest::HandlersTest {
 protected:
  void SetUp() override {
    dir_.Write("logs/quorvex_agent.log", "a line\n");
    RegisterHandlers();
  }

  static Json::object Request(const std::string& file) {
    return {{"message_type", "DOWNLOAD_DMP_REQUEST"}, {"file", file}, {"start_offset", 0}, {"length", 0}};
  }
  fs::path Dumps() const { return settings_->GetAppFolders()->GetDumpsPath(); }

  // The answers once `count` of them are written; the test fails after a generous bound.
  std::vector<Json> WaitForAnswers(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<Json> answers = Answers();
    while (answers.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      answers = Answers();
    }
    EXPECT_GE(answers.size(), count);
    return answers;
  }

  // Whether `path` exists within a generous bound.
  static bool WaitForFile(const fs::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return fs::exists(path);
  }

  // A zip that marks its first start and waits until the test releases it, then runs the real zip.
  void UseBlockingZip() {
    zip_.path = qxtest::WriteStubProgram(dir_.path(), "slow-zip",
                                         "touch '" + Started().string() + "'\n" + "while [ ! -e '" +
                                             Release().string() + "' ]; do sleep 0.01; done\n" +
                                             "exec /usr/bin/zip \"$@\"\n");
  }
  fs::path Started() const { return dir_.path() / "zip-started"; }
  fs::path Release() const { return dir_.path() / "zip-release"; }

  // The DOWNLOAD_DMP_RESPONSE lines written so far, parsed.
  std::vector<Json> Answers() const {
    std::vector<Json> answers;
    for (const std::string& line : tracing_->Written()) {
      const Json message = Json::parse(line);
      if (message["message_type"].string_value() == "DOWNLOAD_DMP_RESPONSE") {
        answers.push_back(message);
      }
    }
    return answers;
  }
};

TEST_F(DmpRequestHandlerTest, DroppedBeforeTheHandshakeAnswerAndNeverHandledLater) {
  EXPECT_TRUE(Receive(Request("early.zip")));
  EXPECT_TRUE(Receive({{"message_type", "DELETE_DMP"}, {"file", ""}}));
  EXPECT_EQ(LoggedExactly("Waiting for handshake event before start processing messages"), 2);
  OpenAllGates();
  processor_->ResetEvent(qxagent::kWaitForAgentUpgrade);
  EXPECT_TRUE(Answers().empty());
  EXPECT_FALSE(fs::exists(Dumps() / "early.zip"));
}

TEST_F(DmpRequestHandlerTest, AnsweredOnceTheHandshakeIsAccepted) {
  // The advanced settings are still awaited: that does not hold dumps back.
  ASSERT_TRUE(HandshakeOk());
  EXPECT_TRUE(Receive(Request("d.zip")));
  std::vector<Json> answers = WaitForAnswers(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["result"], Json("ok"));
  EXPECT_EQ(answers[0]["agent_id"], Json("agent-1"));
  EXPECT_EQ(answers[0]["total_size"], Json(static_cast<long long>(fs::file_size(Dumps() / "d.zip"))));
  EXPECT_EQ(LoggedExactly("Process message type: DOWNLOAD_DMP_REQUEST"), 1);
  const std::string request = Json(Request("d.zip")).dump();
  EXPECT_EQ(LoggedExactly("DMP REQUEST: [DOWNLOAD_DMP_REQUEST, " + std::to_string(request.size()) +
                          " bytes] " + request),
            1);

  // An answer that cannot be written is logged; the piece is not kept, and the next request asks again.
  tracing_->RefuseWrites(true);
  EXPECT_TRUE(Receive(Request("d.zip")));
  EXPECT_TRUE(log_->WaitFor("DOWNLOAD_DMP_RESPONSE for d.zip was not sent"));
  tracing_->RefuseWrites(false);
  EXPECT_EQ(Answers().size(), 1u);
}

TEST_F(DmpRequestHandlerTest, DeletionEndsTheConnectionOnlyWhenItCannotBeDone) {
  OpenAllGates();
  ASSERT_TRUE(Receive(Request("d.zip")));
  WaitForAnswers(1);
  ASSERT_TRUE(fs::exists(Dumps() / "d.zip"));
  EXPECT_TRUE(Receive({{"message_type", "DELETE_DMP"}, {"file", "d.zip"}}));
  EXPECT_FALSE(fs::exists(Dumps() / "d.zip"));
  EXPECT_TRUE(Receive({{"message_type", "DELETE_DMP"}, {"file", "d.zip"}}));
  EXPECT_FALSE(Receive({{"message_type", "DELETE_DMP"}, {"file", ""}}));
  EXPECT_FALSE(Receive({{"message_type", "DELETE_DMP"}, {"file", "../d.zip"}}));
  // Neither is answered, and the log says why the connection ends.
  EXPECT_EQ(Answers().size(), 1u);
  EXPECT_EQ(LoggedExactly("DELETE_DMP for  failed"), 1);
  EXPECT_EQ(LoggedExactly("DELETE_DMP for ../d.zip failed"), 1);
}

// The agent never removes what it did not make, and refusing that is no failure of the server's request:
// a DELETE_DMP for a file no dump built, a link, a folder or another user's file keeps the connection, so
// the COMMAND read right after it is handled, and the entry stays, named once at level Error however often
// it is asked for. Control: an empty name still ends the connection.
TEST_F(DmpRequestHandlerTest, ARefusedDeletionKeepsTheConnectionForTheMessageAfterIt) {
  OpenAllGates();
  const fs::path outside = dir_.Write("outside/data.db", "precious");
  fs::create_directories(Dumps());
  std::ofstream(Dumps() / "notes.zip") << "not a dump";
  fs::create_symlink(outside, Dumps() / "link.zip");
  fs::create_directory(Dumps() / "folder.zip");
  std::vector<std::string> refused = {"notes.zip", "link.zip", "folder.zip"};
  if (::geteuid() == 0) {
    const fs::path other = Dumps() / "other.zip";
    fs::copy_file(outside, other);
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
    refused.push_back("other.zip");
  }
  int n = 0;
  for (int round = 0; round < 2; ++round) {
    for (const std::string& name : refused) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(Receive({{"message_type", "DELETE_DMP"}, {"file", name}}));
      const std::size_t mark = Mark();
      EXPECT_TRUE(Receive({{"message_type", "COMMAND"}, {"n", ++n}}));
      EXPECT_EQ(TraceSince(mark), std::vector<std::string>{"query:" + std::to_string(n)});
      EXPECT_TRUE(fs::exists(fs::symlink_status(Dumps() / name)));
    }
  }
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    int errors = 0;
    for (const qxtest::LogRecord& record : log_->Records()) {
      errors += record.level == qxlogger::TL::Error &&
                        record.text.find("Not removing " + (Dumps() / name).string()) != std::string::npos
                    ? 1
                    : 0;
    }
    EXPECT_EQ(errors, 1);
  }
  EXPECT_EQ(qxtest::ReadFile(outside), "precious");
  EXPECT_FALSE(Receive({{"message_type", "DELETE_DMP"}, {"file", ""}}));
}

TEST_F(DmpRequestHandlerTest, WithTheProcessorGoneTheAnswerIsBuiltAndDropped) {
  auto gone = MakeProcessor(transport_);
  const auto handler = qxagent::MakeGatedHandler("DMP_REQUEST_handler", [&] {
    return std::make_unique<qxagent::DMP_REQUEST_handler>(gone, settings_, Stop());
  });
  gone.reset();
  handler->OnResetEvent(qxagent::kWaitHandshake);
  EXPECT_TRUE(handler->Process(Json(Request("late.zip"))));
  EXPECT_TRUE(WaitForFile(Dumps() / "late.zip"));
  EXPECT_TRUE(log_->WaitFor("DOWNLOAD_DMP_RESPONSE. result: ok, file: late.zip"));
  EXPECT_TRUE(tracing_->Written().empty());
}

// The handlers with a zip that waits for the test.
class DmpRequestHandlerSlowZipTest : public DmpRequestHandlerTest {
 protected:
  void SetUp() override {
    UseBlockingZip();
    DmpRequestHandlerTest::SetUp();
  }
};

// A dump of 300 MB of logs took the reader 15 s: other messages waited behind it.
TEST_F(DmpRequestHandlerSlowZipTest, BuildRunsOffTheReaderAndASecondRequestForTheNameWaitsForIt) {
  OpenAllGates();
  EXPECT_TRUE(Receive(Request("slow.zip")));
  ASSERT_TRUE(WaitForFile(Started()));
  // While zip is held: the same name again, a removal behind it, and a message of another handler.
  EXPECT_TRUE(Receive(Request("slow.zip")));
  EXPECT_TRUE(Receive({{"message_type", "DELETE_DMP"}, {"file", "slow.zip"}}));
  const std::size_t mark = Mark();
  EXPECT_TRUE(
      Receive({{"message_type", "BATCH_INSTANCE_PROGRESS_ACK"}, {"status", "ok"}, {"progress_id", "p-1"}}));
  EXPECT_EQ(TraceSince(mark), std::vector<std::string>{"dequeue:p-1"});
  EXPECT_TRUE(Answers().empty());

  dir_.Write(Release().filename().string(), "");
  const std::vector<Json> answers = WaitForAnswers(2);
  ASSERT_EQ(answers.size(), 2u);
  for (const Json& answer : answers) {
    EXPECT_EQ(answer["result"], Json("ok"));
    EXPECT_EQ(answer["file"], Json("slow.zip"));
    EXPECT_GT(answer["total_size"].int64_value(), 0);
  }
  EXPECT_EQ(answers[0]["total_size"], answers[1]["total_size"]);
  // One build, and the removal only after both requests were answered.
  EXPECT_EQ(LoggedExactly("Cleanup old dmp requests"), 1);
  EXPECT_TRUE(log_->WaitFor("Process message type: DELETE_DMP"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (fs::exists(Dumps() / "slow.zip") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(fs::exists(Dumps() / "slow.zip"));
}

TEST_F(DmpRequestHandlerSlowZipTest, DestroyingTheHandlerEndsTheBuildInProgressAndJoinsItsWorker) {
  auto handler = qxagent::MakeGatedHandler("DMP_REQUEST_handler", [&] {
    return std::make_unique<qxagent::DMP_REQUEST_handler>(processor_, settings_, Stop(), zip_);
  });
  handler->OnResetEvent(qxagent::kWaitHandshake);
  EXPECT_TRUE(handler->Process(Json(Request("held.zip"))));
  EXPECT_TRUE(handler->Process(Json(Request("queued.zip"))));
  ASSERT_TRUE(WaitForFile(Started()));
  // Returns once zip is stopped and the worker joined; the queued request is not started.
  handler.reset();
  EXPECT_TRUE(Answers().empty());
  EXPECT_FALSE(fs::exists(Dumps() / "held.zip"));
  EXPECT_FALSE(fs::exists(Dumps() / "queued.zip"));
  EXPECT_EQ(LoggedExactly("Cleanup old dmp requests"), 1);
}

}  // namespace
