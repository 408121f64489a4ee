#include "messages/handlers/data_set_request.h"

namespace qxagent {

Json MakeDataSetRequest(const std::string& messageType, const std::string& agentId, const std::string& eTag) {
  return Json(Json::object{{"message_type", messageType}, {"agent_id", agentId}, {"eTag", eTag}});
}

}  // namespace qxagent
