// Launch preparation: turns a program name, its arguments and an environment map into the argv and envp
// vectors that exec needs, and imposes the agent's fixed locale on everything it starts.
//
// Environment precedence, lowest first: the agent's own environment (only when inherited), the caller's
// map, then the seven forced locale entries (LANG and six LC_ categories set to "en_US.UTF-8"; LC_ALL and
// every other variable are left alone).
//
// Threads: no state of its own. ReadInheritedEnvironment reads the process environment, which SetEnv
//          (processes/environment.h) changes; the C library does not make them safe against one another.
// Errors:  PrepareArgAndEnvForLaunch(AsUser) raises quorvex_error kLaunchPreparationFailed carrying the text
//          of the first coded error inside (lookup kPathIsDirectory to kExecutableNotFoundInPath, copy
//          kFailedToAllocateBuffer), after logging "Failed to prepare parameters {}"; argv and envp are then
//          empty. Other errors (a failed allocation) pass unchanged.
#pragma once

#include <filesystem>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/json/json.h"

namespace process_tools {

using EnvironmentMap = std::unordered_map<std::string, std::string>;

// The locale every started program gets, whatever the agent or the caller had.
inline constexpr const char* kForcedLocaleValue = "en_US.UTF-8";
inline constexpr const char* kForcedLocaleNames[] = {"LANG",        "LC_COLLATE", "LC_CTYPE", "LC_MESSAGES",
                                                     "LC_MONETARY", "LC_NUMERIC", "LC_TIME"};

// A desktop session to run a child in, as the user that owns it.
class IUserSession {
 public:
  // The session record: "uid" (decimal text), "name", "display", "x_authority", "xdg_runtime_dir".
  virtual qxagent::Json GetSessionInfo() = 0;
  virtual ~IUserSession() = default;
};

// The session record's "uid" read as a decimal number (leading digits only; none reads as 0). A child
// launched for the session sets its group id to that user's primary group (FindUserGroupId) and then its
// user id to this number before exec.
unsigned int SessionUserId(const qxagent::Json& session);

void PrepareArgAndEnvForLaunch(const std::filesystem::path& path, std::filesystem::path& resolved_path,
                               const std::vector<std::string>& arguments, std::vector<char*>& argv,
                               const EnvironmentMap& environment, bool inherit_environment,
                               std::vector<char*>& envp);

// As PrepareArgAndEnvForLaunch, with HOME (the user's home from the password database, else "/home/" and the
// record's "name"), DISPLAY, XAUTHORITY and XDG_RUNTIME_DIR from the session record added unless the caller's
// map already holds them. Raises kLaunchPreparationFailed when the record's "uid" is not plainly a user id
// (ParseSessionUserId), so that a bad record never runs a program as root.
void PrepareArgAndEnvForLaunchAsUser(const std::filesystem::path& program,
                                     std::filesystem::path& resolved_program, const qxagent::Json& session,
                                     const std::vector<std::string>& arguments, std::vector<char*>& argv,
                                     const EnvironmentMap& environment, bool inherit_environment,
                                     std::vector<char*>& envp);

// strdup copies of the resolved path and then each argument, followed by a null pointer. 1805 when a copy
// cannot be made.
std::vector<char*> BuildArgv(std::string resolved_path, const std::vector<std::string>& arguments);
// One strdup "NAME=VALUE" per entry in the map's order, followed by a null pointer. 1805 likewise.
std::vector<char*> BuildEnvp(const EnvironmentMap& environment);
// The agent's environment; entries without "=" are skipped; the first occurrence of a name wins.
EnvironmentMap ReadInheritedEnvironment();
// Frees every entry and empties the vector.
void FreeCStrings(std::vector<char*>& strings);

// Frees argv and envp on every path out of a scope.
class CStringsGuard {
 public:
  CStringsGuard(std::vector<char*>& argv, std::vector<char*>& envp) : argv_(argv), envp_(envp) {}
  ~CStringsGuard() {
    FreeCStrings(argv_);
    FreeCStrings(envp_);
  }
  CStringsGuard(const CStringsGuard&) = delete;
  CStringsGuard& operator=(const CStringsGuard&) = delete;

 private:
  std::vector<char*>& argv_;
  std::vector<char*>& envp_;
};

}  // namespace process_tools
