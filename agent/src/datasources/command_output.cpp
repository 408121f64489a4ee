/*
 * Builds the replies for finished queries from a common base, which the success and failure paths
 * then extend. A query is first turned into a header with MakeCommandHeader, so that rules and
 * COMMANDs are read through the same member names afterwards. Nothing is kept between calls.
 */
#include "datasources/command_output.h"

#include <utility>

#include "foundation/errors/errors.h"
#include "foundation/log/log_excerpt.h"
#include "foundation/log/logger.h"

namespace qxagent {

namespace {

Json::object MakeReply(const Json& header, const std::string& result, const std::string& agent_id,
                       const std::string& agent_version) {
  Json::object reply{
      {"message_type", "COMMAND_OUTPUT"},
      {"agent_id", agent_id},
      {"agent_version", agent_version},
      {"command_id", header["command_id"].string_value()},
      {"command_instance_id", header["command_instance_id"].string_value()},
      {"command_result", result},
      {"packet_index", "0"},
      {"total_packet_count", 1},
  };
  const std::string& keep_stats = header["command_keep_stats"].string_value();
  if (!keep_stats.empty()) {
    reply.emplace("command_keep_stats", keep_stats);
  }
  return reply;
}

// False for null, for an array and for {}, so a caller needs no separate check for a missing
// member.
bool IsNonEmptyObject(const Json& value) {
  return value.is_object() && value.size() > 0;
}

}  // namespace

Json MakeCommandHeader(const Json& query) {
  // A rule {"query_id": "q7", "name": "disk"} gives {"command_id": "q7", "command_name": "disk"}.
  // Having no "command_instance_id", its reply carries that member as an empty string.
  if (query["command_id"].string_value().empty()) {
    return Json(Json::object{{"command_id", query["query_id"].string_value()},
                             {"command_name", query["name"].string_value()}});
  }
  return query;
}

Json MakeCommandOutputMessage(const Json& header, const Json& result, const std::string& agent_id,
                              const std::string& agent_version) {
  // Checked before any reply is built. DataSourceManager::MakeAnswer catches the error and sends
  // its text as a failed reply instead.
  if (result.is_array()) {
    QXLOG(qxlogger::TL::Info, "Unexpected datasource output: {}", qxlogger::JsonLogExcerpt(result));
    throw qxerrors::quorvex_error(qxerrors::kUnexpectedDataSourceOutput);
  }
  Json::object reply = MakeReply(header, "ok", agent_id, agent_version);
  const Json& columns = result["column_names"];
  const Json& rows = result["command_output"];
  // Both parts must have content: columns with rows of {} leave out the two members together, and
  // the reply is still "ok". A null result takes this branch too.
  if (!IsNonEmptyObject(columns) || !IsNonEmptyObject(rows)) {
    QXLOG(qxlogger::TL::Info, "Returning empty results to server");
  } else {
    QXLOG(qxlogger::TL::Info, "Returning non-empty results to server");
    reply.emplace("column_names", columns);
    reply.emplace("command_output", rows);
  }
  return Json(std::move(reply));
}

Json MakeQueryErrorMessage(const Json& header, const std::string& error_text, const std::string& agent_id,
                           const std::string& agent_version) {
  QXLOG(qxlogger::TL::Info, "Query error: {}", error_text);
  // The error's text takes the place that "ok" has in a successful reply, so "command_result"
  // alone tells the two apart.
  Json::object reply = MakeReply(header, error_text, agent_id, agent_version);
  reply.emplace("command_name", header["command_name"].string_value());
  return Json(std::move(reply));
}

}  // namespace qxagent
