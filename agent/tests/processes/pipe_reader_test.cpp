#include "processes/linux/pipe_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <future>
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

}  // namespace
}  // namespace process_tools::unix_like
