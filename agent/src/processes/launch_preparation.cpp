/*
 * Prepares what exec needs: a resolved program path and null-terminated argv and envp arrays of
 * strdup copies. The environment is merged in a map, where later writes win, and only then turned
 * into C strings. The session variant checks the user id, adds the session's variables to the
 * caller's map and hands over to the plain variant. The caller owns the filled arrays and releases
 * them with FreeCStrings, directly or through CStringsGuard.
 */
#include "processes/launch_preparation.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "foundation/errors/errors.h"
#include "foundation/log/logger.h"
#include "processes/executable_lookup.h"
#include "processes/session_user_id.h"

extern char** environ;

namespace process_tools {

namespace {

char* CopyOrThrow(const std::string& text) {
  char* copy = ::strdup(text.c_str());
  if (copy == nullptr) {
    throw qxerrors::quorvex_error(qxerrors::kFailedToAllocateBuffer);
  }
  return copy;
}

// Builds into `out`; on an error the copies made so far are freed.
template <typename Fill>
std::vector<char*> BuildCStrings(Fill fill) {
  std::vector<char*> out;
  try {
    fill(out);
  } catch (...) {
    // The copies are raw pointers that the vector's destructor would not free.
    FreeCStrings(out);
    throw;
  }
  // exec finds the end of the array by this null; free ignores it later.
  out.push_back(nullptr);
  return out;
}

std::string HomeOf(unsigned int uid, const std::string& name) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // getpwuid_r returns 0 with a null result for an unknown user, so both are tested; any failure
  // leads to the /home fallback.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "/home/" + name;
}

}  // namespace

unsigned int SessionUserId(const qxagent::Json& session) {
  unsigned long long value = 0;
  for (char c : session["uid"].string_value()) {
    if (c < '0' || c > '9') {
      break;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Testing after each digit keeps value far below the 64-bit limit. "4294967296" stops here,
    // while "1000" builds up as 1, 10, 100, 1000.
    if (value > 0xFFFFFFFFull) {
      // An id past the range of uid_t cannot be a real user; it would wrap onto another one.
      return 0xFFFFFFFFu;
    }
  }
  return static_cast<unsigned int>(value);
}

std::vector<char*> BuildArgv(std::string resolved_path, const std::vector<std::string>& arguments) {
  return BuildCStrings([&](std::vector<char*>& out) {
    out.push_back(CopyOrThrow(resolved_path));
    for (const std::string& argument : arguments) {
      out.push_back(CopyOrThrow(argument));
    }
  });
}

std::vector<char*> BuildEnvp(const EnvironmentMap& environment) {
  return BuildCStrings([&](std::vector<char*>& out) {
    for (const auto& [name, value] : environment) {
      out.push_back(CopyOrThrow(name + "=" + value));
    }
  });
}

EnvironmentMap ReadInheritedEnvironment() {
  EnvironmentMap map;
  // environ itself can be null, for instance after clearenv.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) {
      continue;
    }
    // The split is at the first "=", so "A=b=c" gives the name A and the value "b=c".
    map.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return map;
}

void FreeCStrings(std::vector<char*>& strings) {
  for (char* entry : strings) {
    std::free(entry);
  }
  // Emptying the vector makes a second call harmless, as when a CStringsGuard runs after a failed
  // preparation has already freed the copies.
  strings.clear();
}

// argv and envp must come in empty, because the assignments below replace their pointers without
// freeing them.
void PrepareArgAndEnvForLaunch(const std::filesystem::path& path, std::filesystem::path& resolved_path,
                               const std::vector<std::string>& arguments, std::vector<char*>& argv,
                               const EnvironmentMap& environment, bool inherit_environment,
                               std::vector<char*>& envp) {
  try {
    resolved_path = FindExecutable(path, true);
    // The program sees its resolved path as argv[0], not the name the caller gave.
    argv = BuildArgv(resolved_path.string(), arguments);
    EnvironmentMap working = inherit_environment ? ReadInheritedEnvironment() : EnvironmentMap{};
    for (const auto& [name, value] : environment) {
      working[name] = value;
    }
    // Written last, so neither the inherited environment nor the caller's map can override the
    // locale.
    for (const char* name : kForcedLocaleNames) {
      working[name] = kForcedLocaleValue;
    }
    envp = BuildEnvp(working);
  } catch (const qxerrors::quorvex_error& error) {
    QXLOG(qxlogger::TL::Error, "Failed to prepare parameters {}", error.what());
    FreeCStrings(argv);
    FreeCStrings(envp);
    // Lookup and copy errors all leave under this one code, with the original text kept as the
    // detail.
    throw qxerrors::quorvex_error(qxerrors::kLaunchPreparationFailed, error.what());
  } catch (...) {
    FreeCStrings(argv);
    FreeCStrings(envp);
    throw;
  }
}

void PrepareArgAndEnvForLaunchAsUser(const std::filesystem::path& program,
                                     std::filesystem::path& resolved_program, const qxagent::Json& session,
                                     const std::vector<std::string>& arguments, std::vector<char*>& argv,
                                     const EnvironmentMap& environment, bool inherit_environment,
                                     std::vector<char*>& envp) {
  // This check must precede SessionUserId, which reads a text without leading digits as 0, the id
  // of root.
  if (!ParseSessionUserId(session)) {
    throw qxerrors::quorvex_error(qxerrors::kLaunchPreparationFailed,
                                  "session user id '" + session["uid"].string_value() + "' is not a user id");
  }
  const unsigned int uid = SessionUserId(session);
  EnvironmentMap with_session = environment;
  // emplace keeps a HOME the caller set. An inherited HOME is still replaced, since this map is
  // laid over the agent's own environment.
  with_session.emplace("HOME", HomeOf(uid, session["name"].string_value()));
  with_session.emplace("DISPLAY", session["display"].string_value());
  with_session.emplace("XAUTHORITY", session["x_authority"].string_value());
  with_session.emplace("XDG_RUNTIME_DIR", session["xdg_runtime_dir"].string_value());
  PrepareArgAndEnvForLaunch(program, resolved_program, arguments, argv, with_session, inherit_environment,
                            envp);
}

}  // namespace process_tools
