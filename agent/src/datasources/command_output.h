// The COMMAND_OUTPUT replies that carry a finished query back to the server.
//
// Every reply has "message_type" "COMMAND_OUTPUT", "agent_id", "agent_version", "command_id" and
// "command_instance_id" (the header's, as strings), "packet_index" "0" (a text) and "total_packet_count"
// 1 (a number), and "command_keep_stats" when the header's is a non-empty string. A successful reply has
// "command_result" "ok" and, for a non-empty table, its "column_names" and "command_output"; a failed one
// has "command_name" and the error's text as "command_result".
//
// Threads:  no state; any thread.
// Errors:   only MakeCommandOutputMessage raises (below).
#pragma once

#include <string>

#include "foundation/json/json.h"

namespace qxagent {

// A COMMAND's header is the COMMAND itself; a rule's is {"command_id": its "query_id", "command_name":
// its "name"}.
Json MakeCommandHeader(const Json& query);

// The successful reply of `result`, a table (or null). Raises quorvex_error kUnexpectedDataSourceOutput for a
// record list (an array), which no COMMAND_OUTPUT can carry.
Json MakeCommandOutputMessage(const Json& header, const Json& result, const std::string& agent_id,
                              const std::string& agent_version);

// The failed reply with `error_text` as its result.
Json MakeQueryErrorMessage(const Json& header, const std::string& error_text, const std::string& agent_id,
                           const std::string& agent_version);

}  // namespace qxagent
