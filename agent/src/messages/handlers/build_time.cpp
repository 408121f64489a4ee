/*
 * Turns the build-time constant QX_BUILD_TIME_SECONDS into the agent's build Timestamp.
 */
#include "messages/handlers/clock_sync.h"

namespace qxagent {

Timestamp AgentBuildTime() {
  return Timestamp(QX_BUILD_TIME_SECONDS);
}

}  // namespace qxagent
