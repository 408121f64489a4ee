// The request for one of the server-pushed data sets (DOWNLOAD_ADVANCED_SETTINGS, DOWNLOAD_BATCH_SCHEDULES,
// DOWNLOAD_RULES): {"agent_id": ..., "eTag": ..., "message_type": ...}. The eTag names the copy the agent
// holds and is always present, empty when the agent holds none.
//
// Threads: a pure function; any thread.
#pragma once

#include <string>

#include "foundation/json/json.h"

namespace qxagent {

Json MakeDataSetRequest(const std::string& messageType, const std::string& agentId, const std::string& eTag);

}  // namespace qxagent
