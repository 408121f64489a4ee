#include "messages/handlers/data_set_request.h"

namespace qxagent {

Json MakeDataSetRequest(const std::string& message_type, const std::string& agent_id,
                        const std::string& e_tag) {
  return Json(Json::object{{"message_type", message_type}, {"agent_id", agent_id}, {"eTag", e_tag}});
}

}  // namespace qxagent
