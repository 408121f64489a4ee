// The pure steps of finding user sessions: reading loginctl's output and a process environment.
#pragma once

#include <string>
#include <vector>

#include "foundation/json/json.h"
#include "processes/user_sessions.h"

namespace process_tools {

// The records of "loginctl list-sessions" output: blank lines and lines of fewer than three columns
// (split at blanks and tabs) are skipped. Raises std::invalid_argument when the UID column is not
// decimal digits, std::out_of_range when it does not fit a user id.
std::vector<LoginSession> ParseSessionList(const std::string& output);

// Applies "loginctl show-session" output (KEY=VALUE lines, one block per session): at each blank line
// and at the end, the sessions with the current Id are removed unless its block showed a graphical Type
// and the Class "user".
void RemoveNonGraphicalSessions(const std::string& details, std::vector<LoginSession>& sessions);

// Reads DISPLAY, XAUTHORITY and XDG_RUNTIME_DIR from a NUL-separated environment block (a later entry
// wins; text after the last NUL is ignored). Only when all three are non-empty are they written into
// `session`; returns whether they were.
bool FillFromEnvironmentBlock(const std::string& block, LoginSession& session);

// The object a session launch reads: "uid" (decimal text), "name", "session_id", "display",
// "x_authority", "xdg_runtime_dir".
qxagent::Json MakeSessionInfo(const LoginSession& session);

}  // namespace process_tools
