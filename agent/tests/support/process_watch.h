// Watching processes from tests: the test process's own children (to catch zombies and leaked children
// after each test), a process's state, group and session from /proc, the end of any process, and a FIFO
// on which a child announces that it reached a point.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qxtest {

struct ProcessStat {
  int pid = 0;
  char state = '?';  // R, S, D, T, Z...
  int ppid = 0;
  int pgid = 0;
  int sid = 0;
};

// /proc/<pid>/stat; none when the process is gone.
std::optional<ProcessStat> ReadProcessStat(int pid);
// The processes whose parent is this process, zombies included.
std::vector<ProcessStat> ChildrenOfThisProcess();
// The processes of group `pgid`.
std::vector<ProcessStat> ProcessesInGroup(int pgid);
// The members of group `pgid` that have not ended (a zombie waiting for init is not one).
std::vector<ProcessStat> LiveMembersOfGroup(int pgid);

// Kills what a script left in its group, so that a test leaves nothing running, whatever its outcome.
struct GroupCleanup {
  int group = 0;
  ~GroupCleanup();
};
// Waits until process `pid` (any process, not only a child) has ended; false after `timeout`.
bool WaitForProcessEnd(int pid, std::chrono::milliseconds timeout = std::chrono::seconds(30));
// Waits until `pid` shows `state` in /proc; false after `timeout`.
bool WaitForProcessState(int pid, char state, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A FIFO in a folder. The fake program's "notify PATH" writes one line to it; Wait returns that line.
class Fifo {
 public:
  explicit Fifo(const std::filesystem::path& path);
  ~Fifo();
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The first line written; none after `timeout`.
  std::optional<std::string> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// The descriptors open in this process.
std::vector<int> OpenDescriptors();

// The threads of this process that are not on their way out. A thread that has been joined can still be
// listed for a moment, as the kernel wakes the joiner before it removes the thread; it marks the thread
// as exiting before either, and such a thread is not counted.
std::size_t LiveThreadsOfThisProcess();

// A fixture that fails a test which leaves a child process behind (running or zombie), or a descriptor
// open that was not open before it.
class NoChildLeftTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 private:
  std::vector<int> descriptors_before_;
};

// The value of "key=" in `text` (up to the next blank or line end); "" when absent.
std::string FieldOf(const std::string& text, const std::string& key);

}  // namespace qxtest
