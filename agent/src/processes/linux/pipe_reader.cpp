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

constexpr std::size_t kReadBufferSize = 65536;

// Takes what the pipe holds now, without waiting for more.
void ReadWhatIsThere(int fd, std::vector<unsigned char>& out, std::vector<unsigned char>& buffer) {
  int available = 0;
  if (::ioctl(fd, FIONREAD, &available) != 0) {
    return;
  }
  while (available > 0) {
    const std::size_t want = std::min(buffer.size(), static_cast<std::size_t>(available));
    const ssize_t count = ::read(fd, buffer.data(), want);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      return;
    }
    out.insert(out.end(), buffer.begin(), buffer.begin() + count);
    available -= static_cast<int>(count);
  }
}

}  // namespace

std::vector<unsigned char> ReadPipeToEnd(int fd, int cancel_fd) {
  std::vector<unsigned char> out;
  std::vector<unsigned char> buffer(kReadBufferSize);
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
      ReadWhatIsThere(fd, out, buffer);
      break;
    }
    if (entries[1].revents == 0) {
      continue;
    }
    // Data, hang-up or error alike: the read tells which.
    const ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count > 0) {
      out.insert(out.end(), buffer.begin(), buffer.begin() + count);
      continue;
    }
    if (count == 0) {
      break;
    }
    if (errno == EINTR || errno == EAGAIN) {
      continue;
    }
    QXLOG(qxlogger::TL::Info, "Read pipe failed with error {}", std::system_category().message(errno));
    break;
  }
  return out;
}

void SignalCancel(int event_fd) {
  const std::uint64_t one = 1;
  while (::write(event_fd, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

}  // namespace process_tools::unix_like
