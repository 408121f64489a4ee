// Every handler that replies, on the reader thread, while another thread's upload is being written: the
// reply never waits for the upload, the next server message is read at once, and the replies go out after
// the upload in the order they were made. The UNINSTALL_ACK alone waits, since the removal must follow it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/transport/tcp_transport_fixture.h"
#include "foundation/json/json.h"
#include "messages/handlers/handler_fixture.h"
#include "messages/message_processor.h"

namespace {

using qxagent::Json;

constexpr char kUpload[] = "held-upload";

class ReaderRepliesTest : public qxtest::HandlersTest {
 protected:
  void SetUp() override {
    dir_.Write("logs/quorvex_agent.log", "a line\n");
    RegisterHandlers();
    OpenAllGates();
    // The upload's write waits until the test lets it go, as one to a slow server does.
    tracing_->BeforeWrite([this](const std::string& text) {
      if (text.find(kUpload) == std::string::npos) {
        return;
      }
      std::unique_lock lock(mutex_);
      holding_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
    });
  }

  void TearDown() override {
    Release();
    // The writer thread and the dump worker go before the trace they write into.
    ReleaseProcessor();
  }

  // The message queue's worker, writing a large COMMAND_OUTPUT; returns once its write is held.
  std::future<bool> StartUpload() {
    auto upload = std::async(std::launch::async, [this] {
      return processor_->Send_Message(
          Json(Json::object{{"message_type", "COMMAND_OUTPUT"}, {"note", kUpload}}));
    });
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(30), [this] { return holding_; }));
    return upload;
  }

  void Release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

  // The message types written since `mark`, in order.
  std::vector<std::string> TypesWrittenSince(std::size_t mark) const {
    std::vector<std::string> types;
    const std::vector<std::string> written = tracing_->Written();
    for (std::size_t i = mark; i < written.size(); ++i) {
      types.push_back(Json::parse(written[i])["message_type"].string_value());
    }
    return types;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool released_ = false;
};

TEST_F(ReaderRepliesTest, NoHandlersReplyWaitsForAnUploadAndTheRepliesFollowItInOrder) {
  struct Case {
    std::string name;
    Json::object message;
    // The replies' types, in order.
    std::vector<std::string> replies;
  };
  const std::vector<Case> cases = {
      {"rules", {{"message_type", "RULES_CHANGED"}}, {"DOWNLOAD_RULES"}},
      {"automations", {{"message_type", "BATCH_SCHEDULES_CHANGED"}}, {"DOWNLOAD_BATCH_SCHEDULES"}},
      // The request, then the reset of the settings event that asks for schedules and rules.
      {"advanced settings",
       {{"message_type", "ADVANCED_SETTINGS_CHANGED"}},
       {"DOWNLOAD_ADVANCED_SETTINGS", "DOWNLOAD_BATCH_SCHEDULES", "DOWNLOAD_RULES"}},
      {"dump",
       {{"message_type", "DOWNLOAD_DMP_REQUEST"}, {"file", "d.zip"}, {"start_offset", 0}, {"length", 0}},
       {"DOWNLOAD_DMP_RESPONSE"}},
      {"handshake",
       {{"message_type", "HANDSHAKE"}, {"handshake_status", "ok"}},
       {"DOWNLOAD_ADVANCED_SETTINGS"}},
  };
  const std::size_t mark = tracing_->Written().size();
  auto upload = StartUpload();
  std::vector<std::string> expected = {"COMMAND_OUTPUT"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each is handled, and the reader free for the next message, while the upload is still held.
    qxtest::RunWithin(c.name, [&] { EXPECT_TRUE(Receive(c.message)); });
    expected.insert(expected.end(), c.replies.begin(), c.replies.end());
  }
  EXPECT_EQ(upload.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(TypesWrittenSince(mark), std::vector<std::string>{});

  Release();
  EXPECT_TRUE(upload.get());
  ASSERT_TRUE(tracing_->WaitForWrites(mark + expected.size()));
  // The dump is built on its own worker, so its answer goes out when the archive is ready, wherever that
  // falls among the others; every reply made on the reader keeps its order.
  const auto without_dump = [](std::vector<std::string> types) {
    std::erase(types, std::string("DOWNLOAD_DMP_RESPONSE"));
    return types;
  };
  const std::vector<std::string> written = TypesWrittenSince(mark);
  EXPECT_EQ(std::count(written.begin(), written.end(), "DOWNLOAD_DMP_RESPONSE"), 1);
  EXPECT_EQ(without_dump(written), without_dump(expected));
}

TEST_F(ReaderRepliesTest, RepliesQueuedForAConnectionThatEndedNeverReachTheNext) {
  const std::size_t mark = tracing_->Written().size();
  auto upload = StartUpload();
  qxtest::RunWithin("rules", [&] { EXPECT_TRUE(Receive({{"message_type", "RULES_CHANGED"}})); });
  auto worker = std::async(std::launch::async, [this] { processor_->OnDisconnected(); });
  ASSERT_TRUE(log_->WaitFor("messages queued for the ended connection were not written"));
  Release();
  worker.get();
  EXPECT_TRUE(upload.get());
  // The next connection's HANDSHAKE is the next line.
  ASSERT_TRUE(processor_->OnConnected("10.0.0.5", "mac"));
  EXPECT_EQ(TypesWrittenSince(mark), (std::vector<std::string>{"COMMAND_OUTPUT", "HANDSHAKE"}));
}

TEST_F(ReaderRepliesTest, UninstallAcknowledgementStillGoesOutBeforeTheRemovalStarts) {
  auto upload = StartUpload();
  auto uninstall = std::async(std::launch::async, [this] {
    return Receive({{"message_type", "UNINSTALL"}});
  });
  ASSERT_TRUE(log_->WaitFor("Process message type: UNINSTALL"));
  Release();
  EXPECT_FALSE(uninstall.get());
  EXPECT_TRUE(upload.get());
  const std::vector<std::string> trace = trace_.Entries();
  const auto ack = std::find(trace.begin(), trace.end(), "send:UNINSTALL_ACK");
  const auto run = std::find(trace.begin(), trace.end(), "uninstall.run");
  ASSERT_NE(ack, trace.end()) << ::testing::PrintToString(trace);
  EXPECT_LT(ack, run) << ::testing::PrintToString(trace);
  EXPECT_LT(std::find(trace.begin(), trace.end(), "send:COMMAND_OUTPUT"), ack);
}

}  // namespace
