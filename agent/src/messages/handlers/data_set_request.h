// The request for one of the server-pushed data sets (DOWNLOAD_ADVANCED_SETTINGS, DOWNLOAD_BATCH_SCHEDULES,
// DOWNLOAD_RULES): {"agent_id": ..., "eTag": ..., "message_type": ...}. The eTag names the copy the agent
// holds and is always present, empty when the agent holds none.
//
// Threads: a pure function; any thread.
#pragma once

#include <string>

#include "foundation/json/json.h"

namespace qxagent {

Json MakeDataSetRequest(const std::string& message_type, const std::string& agent_id,
                        const std::string& e_tag);

}  // namespace qxagent
