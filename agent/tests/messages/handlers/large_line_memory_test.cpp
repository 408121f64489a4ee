// What a server line near the cap costs the heap: framed from reads as the connection reads them, parsed
// by the processor and handed to its handler, while everything logged is recorded. The heap is counted by
// this program's own global allocation functions (the sanitizers' allocators sit below them, so their
// quarantine does not count).
#include <malloc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "datasources/data_source_manager.h"
#include "datasources/query_ordering.h"
#include "fakes/datasources/fake_data_source_pool.h"
#include "fakes/messages/recording_message_queue.h"
#include "foundation/storage/memory_storage.h"
#include "messages/handlers/advanced_settings_handler.h"
#include "messages/handlers/command_handler.h"
#include "messages/handlers/handler_roster.h"
#include "messages/handlers/heartbeat_ack_handler.h"
#include "messages/processor_fixture.h"
#include "messages/test_handlers.h"
#include "support/log_capture.h"
#include "transport/line_assembler.h"

namespace {

std::atomic<std::size_t> g_live_bytes{0};
std::atomic<std::size_t> g_peak_bytes{0};

// Out of line, as is the release below: inlined into the replaced operators, g++ would see free() meet
// memory from operator new and refuse it.
[[gnu::noinline]] void* CountedAllocation(std::size_t size) noexcept {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block != nullptr) {
    const std::size_t live = g_live_bytes += malloc_usable_size(block);
    std::size_t peak = g_peak_bytes.load();
    while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live)) {
    }
  }
  return block;
}

[[gnu::noinline]] void CountedRelease(void* block) noexcept {
  if (block != nullptr) {
    g_live_bytes -= malloc_usable_size(block);
    std::free(block);
  }
}

}  // namespace

// Every plain form is replaced, so that no pointer from one allocator reaches the other's release.
void* operator new(std::size_t size) {
  void* block = CountedAllocation(size);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  return block;
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return CountedAllocation(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return CountedAllocation(size);
}
void operator delete(void* block) noexcept {
  CountedRelease(block);
}
void operator delete[](void* block) noexcept {
  CountedRelease(block);
}
void operator delete(void* block, std::size_t) noexcept {
  CountedRelease(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  CountedRelease(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  CountedRelease(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  CountedRelease(block);
}

namespace qxagent {
namespace {

constexpr std::size_t kLineCap = std::size_t{32} * 1024 * 1024;
// What one TLS read of the connection takes at most.
constexpr std::size_t kReadSize = 16384;

class LargeLineMemoryTest : public qxtest::ProcessorTest {
 protected:
  // Frames `text` from reads of kReadSize bytes and hands each line to the processor; returns how far the
  // heap rose above where it stood before.
  std::size_t PeakRiseWhileReceiving(const std::string& text) {
    internal::LineAssembler lines(kLineCap);
    const std::size_t before = g_live_bytes.load();
    g_peak_bytes = before;
    for (std::size_t read = 0; read < text.size(); read += kReadSize) {
      const auto result = lines.Add(std::string_view(text).substr(read, kReadSize),
                                    [this](const std::string& line) { return processor_->Receive(line); });
      EXPECT_EQ(result, internal::LineAssembler::Result::kMore);
    }
    return g_peak_bytes.load() - before;
  }

  // About `size` bytes of text with an escaped line end in every 4 KiB, so the parser decodes as it goes.
  static std::string EscapedText(std::size_t size) {
    std::string piece(4094, 'x');
    piece += "\\n";
    std::string text;
    text.reserve(size + piece.size());
    while (text.size() < size) {
      text += piece;
    }
    return text;
  }
};

TEST_F(LargeLineMemoryTest, LineNearTheCapIsFramedParsedAndHandledWithinAboutTwiceItsSize) {
  const auto handler = std::make_shared<qxtest::RecordingHandler>(std::vector<std::string>{"KNOWN"},
                                                                  std::vector<std::string>{});
  processor_->RegisterHandler(handler);
  std::size_t handled_size = 0;
  handler->on_process = [&](const Json& message) {
    handled_size = message["data"].string_value().size();
    return true;
  };
  // 28 MiB of data with an escaped line end in every 4 KiB, so the parser decodes as it goes.
  std::string data;
  std::string piece(4094, 'x');
  piece += "\\n";
  while (data.size() < std::size_t{28} * 1024 * 1024) {
    data += piece;
  }
  const std::string text = R"({"message_type": "KNOWN", "data": ")" + data + "\"}\r\n";
  const std::size_t decoded_size = data.size() / piece.size() * 4095;
  data = std::string();

  const qxtest::LogCapture log;
  const std::size_t rise = PeakRiseWhileReceiving(text);
  EXPECT_EQ(handled_size, decoded_size);
  EXPECT_LT(static_cast<double>(rise), 2.2 * static_cast<double>(text.size()))
      << "the heap rose by " << static_cast<double>(rise) / static_cast<double>(text.size())
      << " times the line";
  for (const std::string& logged : log->Texts()) {
    EXPECT_LT(logged.size(), std::size_t{4096}) << logged.substr(0, 200);
  }
}

TEST_F(LargeLineMemoryTest, LargeLineThatIsNotJsonIsLoggedAsItsStartAndSize) {
  const std::string line =
      R"({"message_type": "KNOWN", "data": ")" + std::string(std::size_t{1} << 20, 'y') + "\" x}";
  const qxtest::LogCapture log;
  EXPECT_TRUE(processor_->Receive(line));
  const std::string start = "Invalid server message: {\"message_type\": \"KNOWN\", \"data\": \"yyy";
  ASSERT_EQ(log->Count(start), 1) << testing::PrintToString(log->Count("Invalid server message: "));
  for (const std::string& logged : log->Texts()) {
    EXPECT_LT(logged.size(), std::size_t{4096}) << logged.substr(0, 200);
    if (logged.starts_with(start)) {
      EXPECT_NE(logged.find("... (" + std::to_string(line.size()) + " bytes), JSON parse error text: "),
                std::string::npos)
          << logged;
    }
  }
}

// One message type of 30 MiB through the agent's own handlers: what starts it, how many lines log it (as
// its type and size, the line written as the agent prints it), what the handler must have done with it,
// and what closes it after its long string.
struct ThirtyMebibyteLine {
  const char* type;
  std::string start;
  int logged;
  std::function<void(const qxtest::FakeDataSourcePool& pool, const AgentSettingsManager::Ptr& settings)>
      check;
  std::string end = "\"}";
};

// Each type is a test of its own: a line of 30 MiB costs a while under the sanitizers.
class LargeLineThroughHandlersTest : public LargeLineMemoryTest,
                                     public testing::WithParamInterface<ThirtyMebibyteLine> {};

TEST_P(LargeLineThroughHandlersTest, LineOfThirtyMebibytesCostsAtMostThreeTimesItsSize) {
  // The agent's handlers, with everything logged recorded: COMMAND reaches a real data-source manager,
  // whose pool keeps the query (it never runs), and HEARTBEAT_ACK the heartbeat engine.
  const auto pool = std::make_shared<qxtest::FakeDataSourcePool>();
  const auto replies = std::make_shared<qxtest::RecordingMessageQueue>();
  const std::shared_ptr<IDataSourceManager> manager = MakeDataSourceManager(
      MakeMemoryStorageMaker(), pool, DefaultDataSourceQueryLess, replies, settings_,
      [] { return std::string("9.8.7"); }, [] { return ToWallTime(Timestamp(1700000000)); },
      std::chrono::hours(1));
  processor_->RegisterHandler(
      MakeGatedHandler("COMMAND_handler", [&] { return std::make_unique<COMMAND_handler>(manager); }));
  processor_->RegisterHandler(std::make_shared<HEARTBEAT_ACK_handler>(engine_));
  processor_->RegisterHandler(MakeGatedHandler("ADVANCED_SETTINGS_handler", [&] {
    return std::make_unique<ADVANCED_SETTINGS_handler>(processor_, settings_);
  }));
  // Handled at once, not held for the events.
  processor_->ResetEvent(kWaitHandshake);
  processor_->ResetEvent(kWaitForAdvancedSettings);

  const ThirtyMebibyteLine& c = GetParam();
  const std::string text = c.start + EscapedText(std::size_t{30} * 1024 * 1024) + c.end + "\r\n";
  const qxtest::LogCapture log;
  const std::size_t rise = PeakRiseWhileReceiving(text);
  EXPECT_LE(static_cast<double>(rise), 3.0 * static_cast<double>(text.size()))
      << "the heap rose by " << static_cast<double>(rise) / static_cast<double>(text.size())
      << " times the line";
  if (c.check) {
    c.check(*pool, settings_);
  }
  const std::string type_and_size =
      "[" + std::string(c.type) + ", " + std::to_string(text.size() - 2) + " bytes] {";
  int type_and_size_logged = 0;
  for (const std::string& logged : log->Texts()) {
    EXPECT_LT(logged.size(), std::size_t{4096}) << logged.substr(0, 200);
    type_and_size_logged += logged.find(type_and_size) != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(type_and_size_logged, c.logged) << testing::PrintToString(log->Texts());
}

INSTANTIATE_TEST_SUITE_P(
    Types, LargeLineThroughHandlersTest,
    testing::Values(
        ThirtyMebibyteLine{"COMMAND",
                           R"({"message_type": "COMMAND", "command_id": "c1", "command_instance_id": "i1", )"
                           R"("command_lang": "bash", "command_name": "big", "command_text": ")",
                           0,
                           [](const qxtest::FakeDataSourcePool& pool, const AgentSettingsManager::Ptr&) {
                             EXPECT_EQ(pool.Queries().size(), 1u);
                           }},
        ThirtyMebibyteLine{"HEARTBEAT_ACK", R"({"message_type": "HEARTBEAT_ACK", "timestamp": 1, "data": ")",
                           1, nullptr},
        // Kept: written to the settings file and held as the agent's advanced settings (logged as received
        // and as kept).
        ThirtyMebibyteLine{
            "DOWNLOAD_ADVANCED_SETTINGS_OUTPUT",
            R"({"message_type": "DOWNLOAD_ADVANCED_SETTINGS_OUTPUT", "eTag": "e1", "timestamp": 5, )"
            R"("settings": [{"name": "big", "value_type": "string", "value": ")",
            2,
            [](const qxtest::FakeDataSourcePool&, const AgentSettingsManager::Ptr& settings) {
              EXPECT_EQ(settings->GetAdvancedSettings()->GetETag(), "e1");
              EXPECT_GT(settings->GetAdvancedSettings()->GetString("big", "").size(), std::size_t{29} << 20);
            },
            "\"}]}"},
        ThirtyMebibyteLine{"NOBODY", R"({"message_type": "NOBODY", "data": ")", 0, nullptr}),
    [](const testing::TestParamInfo<ThirtyMebibyteLine>& line) { return std::string(line.param.type); });

}  // namespace
}  // namespace qxagent
