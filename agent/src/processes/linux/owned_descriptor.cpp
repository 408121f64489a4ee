#include "processes/linux/owned_descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "foundation/errors/errors.h"

namespace process_tools {

void OwnedDescriptor::Reset(int fd) {
  const int old = std::exchange(fd_, fd);
  if (old >= 0) {
    // Linux frees the descriptor even when close reports EINTR; retrying could close another thread's.
    ::close(old);
  }
}

void MakePipe(OwnedDescriptor& read_end, OwnedDescriptor& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw qxerrors::quorvex_error(qxerrors::kFailedToCreatePipes, std::system_category().message(errno));
  }
  read_end.Reset(fds[0]);
  write_end.Reset(fds[1]);
}

}  // namespace process_tools
