// The user and group ids a session launch switches to: the user id read strictly from the session record,
// the group id that user's primary group in the password database.
//
// A launch for a session runs the program under the record's "uid" instead of the agent's root. A text
// that is not plainly a user id must refuse the launch: read leniently it would become 0, and the
// program would run as root in a user's desktop session. The record carries no group id, and the number
// of the user id names an unrelated group (user 5 is no member of group 5), so the group comes from the
// user's own entry, and a user without one is refused.
#pragma once

#include <optional>

#include "foundation/json/json.h"

namespace process_tools {

// The record's "uid" when it is a text of decimal digits only, naming an id below 4294967295 (the
// all-ones id means "no id" to the system's id calls); none otherwise.
std::optional<unsigned int> ParseSessionUserId(const qxagent::Json& session);

// The primary group id of user `uid` in the password database (getpwuid_r); none when the database has
// no entry for the user or cannot be read. Not for a forked child: it may take locks and allocate.
std::optional<unsigned int> FindUserGroupId(unsigned int uid);

}  // namespace process_tools
