#include "processes/linux/pipe_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <future>
#include <limits>
#include <string>

#include "processes/linux/owned_descriptor.h"

namespace process_tools::unix_like {
namespace {

using namespace std::chrono_literals;

class PipeReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakePipe(read_end_, write_end_);
    cancel_.Reset(eventfd(0, EFD_CLOEXEC));
    ASSERT_TRUE(cancel_.IsOpen());
  }

  void Write(const std::string& text) {
    ASSERT_EQ(write(write_end_.Get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  OwnedDescriptor read_end_;
  OwnedDescriptor write_end_;
  OwnedDescriptor cancel_;
};

TEST_F(PipeReaderTest, ReadsEverythingBufferedAfterTheHangUp) {
  // More than one read's worth is waiting when the writer has already gone: poll reports the hang-up
  // together with data, and nothing may be lost.
  ASSERT_GE(fcntl(write_end_.Get(), F_SETPIPE_SZ, 1 << 20), 1 << 20);
  const std::string text(700000, 'q');
  Write(text);
  write_end_.Reset();
  const std::vector<unsigned char> got = ReadPipeToEnd(read_end_.Get(), cancel_.Get());
  EXPECT_EQ(std::string(got.begin(), got.end()), text);
}

TEST_F(PipeReaderTest, CancelEndsTheReadWithWhatThePipeHolds) {
  // Another holder keeps the pipe open (the write end stays here): only the cancel ends the read.
  auto reading =
      std::async(std::launch::async, [&] { return ReadPipeToEnd(read_end_.Get(), cancel_.Get()); });
  Write("first ");
  Write("second");
  SignalCancel(cancel_.Get());
  ASSERT_EQ(reading.wait_for(60s), std::future_status::ready);
  const std::vector<unsigned char> got = reading.get();
  EXPECT_EQ(std::string(got.begin(), got.end()), "first second");
}

// The text keeps at most the cap, in bytes and in capacity (the memory a stream may cost), and grows
// without a cap as far as it is fed.
TEST(CappedOutputTest, KeepsAtMostTheCapAndNeverReservesPastIt) {
  struct Case {
    const char* name;
    std::size_t cap;
    std::size_t fed;
    std::size_t kept;
    bool cut;
  };
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const Case cases[] = {
      {"under a small cap", 100, 99, 99, false},
      {"exactly a small cap", 100, 100, 100, false},
      {"one past a small cap", 100, 101, 100, true},
      {"past a cap of several MiB", 3 * kMiB + 7, 10 * kMiB, 3 * kMiB + 7, true},
      {"no cap", std::numeric_limits<std::size_t>::max(), 5 * kMiB + 3, 5 * kMiB + 3, false},
  };
  const std::string chunk(65536 - 5, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CappedOutput output;
    output.cap = c.cap;
    std::size_t fed = 0;
    while (fed < c.fed) {
      const std::size_t count = std::min(chunk.size(), c.fed - fed);
      output.Append(chunk.data(), count);
      fed += count;
      EXPECT_LE(output.text.capacity(), std::max<std::size_t>(c.cap == SIZE_MAX ? 2 * fed : c.cap, 15));
    }
    EXPECT_EQ(output.text.size(), c.kept);
    EXPECT_EQ(output.cut, c.cut);
  }
}

}  // namespace
}  // namespace process_tools::unix_like
