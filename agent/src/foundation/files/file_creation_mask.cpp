/*
 * Replaces the process-wide umask and logs the old and new values.
 */
#include "foundation/files/file_creation_mask.h"

#include <sys/stat.h>

#include "foundation/log/logger.h"

namespace qxagent {

void SetUmask() {
  constexpr mode_t kMask = 027;
  // umask returns the mask it replaces, so no separate read is needed.
  const mode_t previous = ::umask(kMask);
  QXLOG(qxlogger::TL::Info, "Prev umask: {}, new {}", static_cast<unsigned>(previous),
        static_cast<unsigned>(kMask));
}

}  // namespace qxagent
