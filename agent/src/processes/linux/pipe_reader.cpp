#include "processes/linux/pipe_reader.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "foundation/logger.h"

namespace process_tools::unix_like {

namespace {

constexpr std::size_t kReadSize = 65536;

}  // namespace

ReadOutcome ReadOnce(int fd, std::string& out) {
  char buffer[kReadSize];
  const ssize_t count = ::read(fd, buffer, sizeof(buffer));
  if (count > 0) {
    out.append(buffer, static_cast<std::size_t>(count));
    return ReadOutcome::Data;
  }
  if (count == 0) {
    return ReadOutcome::End;
  }
  if (errno == EINTR || errno == EAGAIN) {
    return ReadOutcome::Again;
  }
  QXLOG(qxlogger::TL::Info, "Read pipe failed with error {}", std::system_category().message(errno));
  return ReadOutcome::Failed;
}

void ReadWhatIsThere(int fd, std::string& out) {
  int available = 0;
  if (::ioctl(fd, FIONREAD, &available) != 0) {
    return;
  }
  char buffer[kReadSize];
  while (available > 0) {
    const std::size_t want = std::min(sizeof(buffer), static_cast<std::size_t>(available));
    const ssize_t count = ::read(fd, buffer, want);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      return;
    }
    out.append(buffer, static_cast<std::size_t>(count));
    available -= static_cast<int>(count);
  }
}

std::vector<unsigned char> ReadPipeToEnd(int fd, int cancel_fd) {
  std::string out;
  for (;;) {
    struct pollfd entries[2] = {{cancel_fd, POLLIN, 0}, {fd, POLLIN, 0}};
    if (::poll(entries, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      QXLOG(qxlogger::TL::Info, "Read pipe poll failed with error {}", std::system_category().message(errno));
      break;
    }
    if (entries[0].revents != 0) {
      ReadWhatIsThere(fd, out);
      break;
    }
    if (entries[1].revents == 0) {
      continue;
    }
    // Data, hang-up or error alike: the read tells which.
    const ReadOutcome outcome = ReadOnce(fd, out);
    if (outcome == ReadOutcome::End || outcome == ReadOutcome::Failed) {
      break;
    }
  }
  return std::vector<unsigned char>(out.begin(), out.end());
}

void SignalCancel(int event_fd) {
  const std::uint64_t one = 1;
  while (::write(event_fd, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

}  // namespace process_tools::unix_like
