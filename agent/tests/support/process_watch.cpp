/*
 * Looks into /proc to see which processes, threads and descriptors exist, and waits for other
 * processes to change, end or write to a FIFO. The queries by parent and by group share one scan
 * that parses the stat line of each process. Such a scan is no snapshot: a process that ends
 * between the listing and the reading is left out. NoChildLeftTest builds on these queries to
 * report what a test left behind.
 */
#include "support/process_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qxtest {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as no limit.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

std::optional<ProcessStat> ReadProcessStat(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) {
    return std::nullopt;
  }
  // The command name is in parentheses and may hold blanks; the fields follow the last ')'.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) {
    return std::nullopt;
  }
  // Skips the parenthesis and the blank after it: "42 (my app) S 7 42 42 ..." gives state S,
  // parent 7, group 42 and session 42.
  std::istringstream fields(text.substr(close + 2));
  ProcessStat stat;
  stat.pid = pid;
  fields >> stat.state >> stat.ppid >> stat.pgid >> stat.sid;
  return stat;
}

namespace {

template <typename Keep>
std::vector<ProcessStat> ProcessesWhere(Keep keep) {
  std::vector<ProcessStat> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // /proc also holds entries such as "self" and "meminfo"; only names made of digits are
    // processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    if (auto stat = ReadProcessStat(std::stoi(name)); stat && keep(*stat)) {
      found.push_back(*stat);
    }
  }
  return found;
}

}  // namespace

// A thread that is ending can still be listed under /proc/self/task, so counting the entries alone
// could give too many.
std::size_t LiveThreadsOfThisProcess() {
  constexpr unsigned long kExitingFlag = 0x4;  // PF_EXITING in the kernel's flags of a task
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(entry.path() / "stat");
    std::string text;
    if (!std::getline(in, text)) {
      continue;  // gone since the listing
    }
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
      continue;
    }
    // After the name: state, parent, group, session, terminal, terminal group, flags.
    std::istringstream fields(text.substr(close + 2));
    std::string skipped;
    for (int i = 0; i < 6; ++i) {
      fields >> skipped;
    }
    unsigned long flags = 0;
    if (fields >> flags && (flags & kExitingFlag) == 0) {
      ++count;
    }
  }
  return count;
}

// Children that have ended but are not reaped yet are included, in state Z.
std::vector<ProcessStat> ChildrenOfThisProcess() {
  const int self = ::getpid();
  return ProcessesWhere([self](const ProcessStat& stat) { return stat.ppid == self; });
}

std::vector<ProcessStat> ProcessesInGroup(int pgid) {
  return ProcessesWhere([pgid](const ProcessStat& stat) { return stat.pgid == pgid; });
}

std::vector<ProcessStat> LiveMembersOfGroup(int pgid) {
  // A process in state Z has ended and only waits for its parent to reap it, so it does not count
  // as live.
  return ProcessesWhere([pgid](const ProcessStat& stat) { return stat.pgid == pgid && stat.state != 'Z'; });
}

GroupCleanup::~GroupCleanup() {
  // A negative pid makes kill address a whole group. 0 would mean the caller's own group and -1
  // every process it may signal, hence the bound.
  if (group > 1 && !LiveMembersOfGroup(group).empty()) {
    ::kill(-group, SIGKILL);
  }
}

bool WaitForProcessEnd(int pid, std::chrono::milliseconds timeout) {
  // A pidfd becomes readable when its process ends, even before it is reaped, and the process need
  // not be a child of this one. ESRCH means that it is already gone, which counts as ended.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    return errno == ESRCH;
  }
  struct pollfd entry {
    pidfd, POLLIN, 0
  };
  const int ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
  ::close(pidfd);
  return ready > 0;
}

bool WaitForProcessState(int pid, char state, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // With a timeout of 0 the state is not looked at and the result is false.
  while (Clock::now() < deadline) {
    const auto stat = ReadProcessStat(pid);
    if (stat && stat->state == state) {
      return true;
    }
    // No event announces a state change of another process; look again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// mkfifo fails if `path` already exists. The destructor closes the descriptor but leaves the FIFO
// in its folder.
Fifo::Fifo(const std::filesystem::path& path) : path_(path) {
  if (::mkfifo(path.c_str(), 0666) != 0) {
    throw std::runtime_error("mkfifo " + path.string());
  }
  // Open for reading without waiting for a writer, so that the child's open for writing succeeds.
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    throw std::runtime_error("open fifo " + path.string());
  }
}

Fifo::~Fifo() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

// Returns the first line without its line feed, put together from several reads if needed. Bytes
// that arrived after that line feed in the same read are dropped.
std::optional<std::string> Fifo::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string text;
  for (;;) {
    struct pollfd entry {
      fd_, POLLIN, 0
    };
    // Linux reports no hang-up on a FIFO that never had a writer, so this waits for the first one.
    const int ready = ::poll(&entry, 1, RemainingMs(deadline));
    if (ready <= 0) {
      return std::nullopt;
    }
    char buffer[256];
    const ssize_t count = ::read(fd_, buffer, sizeof(buffer));
    if (count > 0) {
      text.append(buffer, static_cast<std::size_t>(count));
      if (const std::size_t newline = text.find('\n'); newline != std::string::npos) {
        return text.substr(0, newline);
      }
    } else if (count == 0 && RemainingMs(deadline) == 0) {
      return std::nullopt;
    }
  }
}

std::vector<int> OpenDescriptors() {
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.push_back(std::stoi(entry.path().filename().string()));
  }
  // std::set_difference in TearDown needs both lists sorted.
  std::sort(fds.begin(), fds.end());
  return fds;
}

void NoChildLeftTest::SetUp() {
  descriptors_before_ = OpenDescriptors();
}

void NoChildLeftTest::TearDown() {
  // ADD_FAILURE records a failure and goes on, so each child and descriptor left behind is
  // reported.
  for (const ProcessStat& child : ChildrenOfThisProcess()) {
    ADD_FAILURE() << "child process " << child.pid << " left behind in state " << child.state;
  }
  std::vector<int> leaked;
  const std::vector<int> after = OpenDescriptors();
  // Keeps what is open now but was not in SetUp: {0,1,2,5} before and {0,1,2,5,7} after gives 7.
  std::set_difference(after.begin(), after.end(), descriptors_before_.begin(), descriptors_before_.end(),
                      std::back_inserter(leaked));
  for (int fd : leaked) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    ADD_FAILURE() << "descriptor " << fd << " (" << target.string() << ") left open";
  }
}

// A match counts only at the start of the text or after a blank or line feed: in "ppid=3 pid=7"
// the key "pid" first matches inside "ppid", is passed over, and yields "7". A missing key and an
// empty value both give an empty string.
std::string FieldOf(const std::string& text, const std::string& key) {
  const std::string marker = key + "=";
  std::size_t at = text.find(marker);
  while (at != std::string::npos && at != 0 && text[at - 1] != ' ' && text[at - 1] != '\n') {
    at = text.find(marker, at + 1);
  }
  if (at == std::string::npos) {
    return {};
  }
  const std::size_t start = at + marker.size();
  // The value ends before the next blank or line feed, or at the end of the text for the last
  // field.
  const std::size_t end = text.find_first_of(" \n", start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace qxtest
