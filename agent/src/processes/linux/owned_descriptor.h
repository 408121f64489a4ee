// OwnedDescriptor: one file descriptor with a single owner, closed when replaced or destroyed.
// MakePipe: a pipe whose two ends are close-on-exec, so that a program started from another thread
// never holds a pipe end that is not its own (a dup2 onto 0-2 clears the flag for the child's own ends).
//
// Threads: an OwnedDescriptor is a plain value; callers guard shared ones.
// Errors:  MakePipe raises quorvex_error kFailedToCreatePipes with the system's text when no pipe can be
//          made.
#pragma once

#include <utility>

namespace process_tools {

class OwnedDescriptor {
 public:
  OwnedDescriptor() = default;
  explicit OwnedDescriptor(int fd) : fd_(fd) {}
  ~OwnedDescriptor() { Reset(); }
  OwnedDescriptor(OwnedDescriptor&& other) noexcept : fd_(other.Release()) {}
  OwnedDescriptor& operator=(OwnedDescriptor&& other) noexcept {
    if (this != &other) {
      Reset(other.Release());
    }
    return *this;
  }
  OwnedDescriptor(const OwnedDescriptor&) = delete;
  OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;

  int Get() const { return fd_; }
  bool IsOpen() const { return fd_ >= 0; }
  // Closes the descriptor held (if any) and holds `fd` instead.
  void Reset(int fd = -1);
  // Gives up ownership without closing.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

void MakePipe(OwnedDescriptor& read_end, OwnedDescriptor& write_end);

}  // namespace process_tools
