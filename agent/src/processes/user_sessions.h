// User sessions: the graphical desktop sessions of logged-in users, each described as an IUserSession
// that a child process can be launched in (as that user, with the session's display variables).
//
// The sessions come from "loginctl" (the session list, then the details of every listed session, of which
// the x11 and wayland sessions of class "user" are kept) and from the environment of the users' processes
// under "/proc" (DISPLAY, XAUTHORITY and XDG_RUNTIME_DIR). A computer without login sessions gives an
// empty list.
//
// Threads:  no state; any thread may call.
// Errors:   quorvex_error kFailedToFetchUserSessions when a loginctl run fails or gives no output (also when
//           loginctl cannot be started); std::invalid_argument or std::out_of_range for a UID column that is
//           not a decimal user id; std::filesystem::filesystem_error when "/proc" cannot be listed. Nothing
//           is logged here.
// Blocking: up to two loginctl runs of at most 90 s each, and a walk of every process's environment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "processes/launch_preparation.h"

namespace process_tools {

// One session found; the three environment fields stay empty until a process of the user supplies all
// of them.
struct LoginSession {
  std::uint32_t uid = 0;
  std::string session_id;
  std::string name;
  std::string display;
  std::string x_authority;
  std::string xdg_runtime_dir;
};

// Where sessions are looked for. Tests put their own stand-ins here.
struct UserSessionSources {
  // A bare name is looked up as for every program the agent runs.
  std::filesystem::path loginctl = "loginctl";
  std::filesystem::path proc_root = "/proc";
};

// One entry per graphical user session, in the order of the session list. Each entry's GetSessionInfo
// gives an object with the texts "uid" (decimal), "name", "session_id", "display", "x_authority" and
// "xdg_runtime_dir", whether or not the environment fields were found.
std::vector<std::shared_ptr<IUserSession>> GetUserSessions(const UserSessionSources& sources = {});

// The steps of GetUserSessions.

// "loginctl list-sessions --no-legend --no-pager": one record per line with at least three columns
// (session, uid, user). No output with exit code 0 is no session.
std::vector<LoginSession> ListLoginSessions(const std::filesystem::path& loginctl = "loginctl");

// "loginctl show-session <ids...>": removes the sessions whose details do not show a Type of "x11" or
// "wayland" together with the Class "user"; sessions the details do not mention stay. An empty list is
// left as it is, without running loginctl.
void KeepGraphicalUserSessions(std::vector<LoginSession>& sessions,
                               const std::filesystem::path& loginctl = "loginctl");

// Fills DISPLAY, XAUTHORITY and XDG_RUNTIME_DIR of the first session of each user from the environment of
// one of that user's processes that carries all three. Processes that cannot be read are passed over.
void FillSessionEnvironment(std::vector<LoginSession>& sessions,
                            const std::filesystem::path& proc_root = "/proc");

}  // namespace process_tools
