#include "agent/agent_data_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "foundation/files/file_io.h"
#include "foundation/files/owned_entry_check.h"

namespace qxagent {

namespace {

std::string ErrnoText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// The holder's pid as it wrote it (digits and a line feed); "" while it has written none.
std::string ReadHolderPid(int fd) {
  char buffer[32] = {};
  const ssize_t size = ::pread(fd, buffer, sizeof buffer - 1, 0);
  if (size <= 1 || buffer[size - 1] != '\n') {
    return "";
  }
  const std::string text(buffer, static_cast<std::size_t>(size - 1));
  return text.find_first_not_of("0123456789") == std::string::npos ? text : "";
}

// Whether a process of that pid runs; one that cannot be signalled for lack of rights runs all the same.
bool IsRunning(const std::string& pid) {
  const long number = std::stol(pid);
  return number > 0 && (::kill(static_cast<pid_t>(number), 0) == 0 || errno != ESRCH);
}

// The pid the holder wrote, "unknown" when it wrote none within `pid_wait`; `running` tells whether it
// runs. A pid of an agent that has ended may still be read from a new holder that has not written its own
// yet: it is read again until it runs or the wait is over.
std::string WaitForHolderPid(int fd, std::chrono::milliseconds pid_wait, bool& running) {
  const auto deadline = std::chrono::steady_clock::now() + pid_wait;
  for (;;) {
    std::string pid = ReadHolderPid(fd);
    running = !pid.empty() && pid.size() < 10 && IsRunning(pid);
    if (running || std::chrono::steady_clock::now() >= deadline) {
      return pid.empty() ? "unknown" : pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Why the lock cannot be taken while another holds it. A pid that does not run is no agent: the lock is
// held through a descriptor another process opened on the file (before it was narrowed to the agent's
// user, say), and naming the ended agent's pid would send the one who reads it after the wrong process.
std::string HeldLockFailure(int fd, const std::filesystem::path& data_folder,
                            const std::filesystem::path& file, std::chrono::milliseconds pid_wait) {
  bool running = false;
  const std::string pid = WaitForHolderPid(fd, pid_wait, running);
  if (running) {
    return fmt::format("The data folder \"{}\" is in use by another agent (pid {})", data_folder.string(),
                       pid);
  }
  // An agent writes its pid as soon as it holds the lock; a holder that wrote none within the wait is
  // some other process, and calling it an agent would send the one who reads it looking for one.
  if (pid == "unknown") {
    return fmt::format("The lock file \"{}\" is held by another process that named no pid", file.string());
  }
  return fmt::format(
      "The lock file \"{}\" is held by another process that is not a running agent: the pid it names, {}, "
      "does not run",
      file.string(), pid);
}

bool WriteOwnPid(int fd) {
  const std::string text = std::to_string(::getpid()) + "\n";
  return ::ftruncate(fd, 0) == 0 &&
         ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

}  // namespace

AgentDataLock::~AgentDataLock() {
  ::close(fd_);
}

std::unique_ptr<AgentDataLock> AgentDataLock::Take(const std::filesystem::path& data_folder,
                                                   std::string& failure, std::chrono::milliseconds pid_wait) {
  // Before the log exists: a refused folder is named in the failure, on standard error.
  std::string refusal;
  if (const std::error_code error = CreateFoldersForWriting(data_folder, &refusal)) {
    failure = fmt::format("The data folder \"{}\" cannot be made: {}", data_folder.string(),
                          refusal.empty() ? error.message() : refusal);
    return nullptr;
  }
  const std::filesystem::path file = data_folder / kAgentLockFileName;
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    failure = fmt::format("The lock file \"{}\" cannot be used: {}", file.string(), ErrnoText(errno));
    return nullptr;
  }
  // O_NOFOLLOW stops a planted symbolic link, not a hard link: writing the pid through one would truncate
  // whatever file it shares its data with. Another user's file is refused before it is locked: that user
  // could hold the lock, or write the pid the refusal would name.
  struct stat status {};
  const EntryRefusal refusal_of_file =
      ::fstat(fd, &status) != 0 ? EntryRefusal::kCannotExamine
                                : CheckOwnedEntry(status, {EntryType::kRegularFile, EntryOwners::kAgent});
  if (refusal_of_file == EntryRefusal::kOtherOwner) {
    failure =
        fmt::format("The lock file \"{}\" cannot be used: it is owned by user {}, not by the agent's user",
                    file.string(), status.st_uid);
    ::close(fd);
    return nullptr;
  }
  if (refusal_of_file != EntryRefusal::kNone) {
    failure = fmt::format("The lock file \"{}\" cannot be used: it is not a regular file of its own",
                          file.string());
    ::close(fd);
    return nullptr;
  }
  // A lock file other users may open lets them hold a lock of their own on it and keep the agent from
  // starting: an older one made readable by every user is narrowed to the agent's user.
  if ((status.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
    // The lock still works with the mode it has.
  }
  int result = 0;
  while ((result = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (result != 0) {
    const int lock_error = errno;
    failure = lock_error == EWOULDBLOCK ? HeldLockFailure(fd, data_folder, file, pid_wait)
                                        : fmt::format("The lock file \"{}\" cannot be used: {}",
                                                      file.string(), ErrnoText(lock_error));
    ::close(fd);
    return nullptr;
  }
  if (!WriteOwnPid(fd)) {
    failure = fmt::format("The lock file \"{}\" cannot be used: {}", file.string(), ErrnoText(errno));
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<AgentDataLock>(new AgentDataLock(fd));
}

}  // namespace qxagent
