// AgentDataLock: keeps one agent per data folder. daemon and console take it before they read or write any
// state: two agents on one configuration would run each ONCE automation twice, introduce one agent id to
// the server twice and interleave one log. The lock is an exclusive flock on "quorvex_agent.lock" in the
// data folder, which the holder's process id is written into so that the refused start can name it.
//
// The kernel drops a flock with the last descriptor of its open file, so the lock ends with the process
// however it ends (SIGKILL included) and a stale file never keeps the next agent out. The descriptor is
// close-on-exec: no child of the agent inherits the lock.
//
// Threads:   no shared state; made and released on the command's thread.
// Ownership: the lock is held while the object lives.
// Errors:    Take reports every failure in its result, never raises.
// Blocking:  Take never waits for the holder; it reads a refused lock's pid for up to `pid_wait` (the
//            holder writes it right after it takes the lock).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace qxagent {

inline constexpr char kAgentLockFileName[] = "quorvex_agent.lock";

class AgentDataLock {
 public:
  ~AgentDataLock();
  AgentDataLock(const AgentDataLock&) = delete;
  AgentDataLock& operator=(const AgentDataLock&) = delete;

  // Makes `data_folder` when it is missing and takes the lock in it. Null with `failure` set, one line for
  // the one who started the agent: "The data folder "{}" cannot be made: {}", "The data folder "{}" is in
  // use by another agent (pid {})" (the pid "unknown" when the holder wrote none within `pid_wait`), "The
  // lock file "{}" is held by another process that is not a running agent: the pid it names, {}, does not
  // run" (a process that opened the file, not an agent, holds it; the file is left as it is), or "The lock
  // file "{}" cannot be used: {}" (also for a link, a hard link or another user's file at the lock's name,
  // which is neither locked nor written).
  static std::unique_ptr<AgentDataLock> Take(const std::filesystem::path& data_folder, std::string& failure,
                                             std::chrono::milliseconds pid_wait = std::chrono::seconds(1));

 private:
  explicit AgentDataLock(int fd) : fd_(fd) {}

  // Constant after construction.
  const int fd_;
};

}  // namespace qxagent
