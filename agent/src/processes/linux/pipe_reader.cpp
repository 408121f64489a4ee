#include "processes/linux/pipe_reader.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "foundation/log/logger.h"

namespace process_tools::unix_like {

namespace {

constexpr std::size_t kReadSize = 65536;
// Up to this size a capped text grows by doubling.
constexpr std::size_t kDoublingBytes = std::size_t{1} << 20;
// A cap up to this size is reserved whole once the text passes kDoublingBytes; a larger one (no cap at
// all, say) keeps doubling.
constexpr std::size_t kLargestWholeCap = std::size_t{1} << 30;

}  // namespace

void CappedOutput::Append(const char* bytes, std::size_t count) {
  const std::size_t room = cap > text.size() ? cap - text.size() : 0;
  const std::size_t kept = std::min(count, room);
  if (kept < count) {
    cut = true;
  }
  if (kept == 0) {
    return;
  }
  const std::size_t needed = text.size() + kept;
  if (needed > text.capacity()) {
    // Doubling while the text is small; past that, the whole cap at once, so that a long output leaves
    // no trail of freed copies behind it (the pages of the cap are only taken as the bytes come). A
    // fresh string is reserved because reserve on a grown one may round up to twice its capacity.
    const bool whole_cap = needed > kDoublingBytes && cap <= kLargestWholeCap;
    const std::size_t capacity = whole_cap ? cap : std::min(cap, std::max(needed, text.capacity() * 2));
    std::string grown;
    grown.reserve(capacity);
    grown.append(text);
    text.swap(grown);
  }
  text.append(bytes, kept);
}

ReadOutcome ReadOnce(int fd, CappedOutput& out) {
  char buffer[kReadSize];
  const ssize_t count = ::read(fd, buffer, sizeof(buffer));
  if (count > 0) {
    out.Append(buffer, static_cast<std::size_t>(count));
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

void ReadWhatIsThere(int fd, CappedOutput& out) {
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
    out.Append(buffer, static_cast<std::size_t>(count));
    available -= static_cast<int>(count);
  }
}

std::vector<unsigned char> ReadPipeToEnd(int fd, int cancel_fd) {
  CappedOutput out;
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
  return std::vector<unsigned char>(out.text.begin(), out.text.end());
}

void SignalCancel(int event_fd) {
  const std::uint64_t one = 1;
  while (::write(event_fd, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

}  // namespace process_tools::unix_like
