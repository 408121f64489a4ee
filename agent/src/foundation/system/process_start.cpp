#include "foundation/system/process_start.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace qxagent {

namespace {

// Opens /dev/null until it comes back above 2: every free slot among 0 to 2 is then filled.
void OpenStandardDescriptors() {
  for (;;) {
    const int fd = ::open("/dev/null", O_RDWR);
    if (fd < 0) {
      return;
    }
    if (fd > 2) {
      ::close(fd);
      return;
    }
  }
}

}  // namespace

void PrepareProcessStart() {
  OpenStandardDescriptors();
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace qxagent
