// The user id a session launch switches to, read strictly from the session record.
//
// A launch for a session runs the program under the record's "uid" instead of the agent's root. A text
// that is not plainly a user id must refuse the launch: read leniently it would become 0, and the
// program would run as root in a user's desktop session.
#pragma once

#include <optional>

#include "foundation/json/json.h"

namespace process_tools {

// The record's "uid" when it is a text of decimal digits only, naming an id below 4294967295 (the
// all-ones id means "no id" to the system's id calls); none otherwise.
std::optional<unsigned int> ParseSessionUserId(const qxagent::Json& session);

}  // namespace process_tools
