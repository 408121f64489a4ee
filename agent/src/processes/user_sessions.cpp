/*
 * Finds the desktop sessions of logged-in users by parsing loginctl output and then searching the
 * process folders for each user's display settings. GetUserSessions takes one list through three
 * steps whose order matters: listing fills it, the graphical filter erases from it, and the
 * environment scan completes what is left. A failed loginctl run or a malformed user id throws and
 * ends the whole search, while a process that cannot be read is only skipped. The parsing
 * functions work on plain text and start no program.
 */
#include "processes/user_sessions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "foundation/errors/errors.h"
#include "processes/launch_process.h"
#include "processes/linux/owned_descriptor.h"
#include "processes/user_sessions_internal.h"

namespace process_tools {

namespace {

constexpr std::chrono::milliseconds kLoginctlTimeLimit{90000};
constexpr std::chrono::milliseconds kLoginctlPoll{50};

// Holds a snapshot taken when the list was built; it does not follow later changes of the session.
class UserSession : public IUserSession {
 public:
  explicit UserSession(qxagent::Json info) : info_(std::move(info)) {}
  qxagent::Json GetSessionInfo() override { return info_; }

 private:
  // Constant after construction.
  const qxagent::Json info_;
};

// Splits at '\n'; a last line without its '\n' counts too.
std::vector<std::string_view> Lines(std::string_view text) {
  // Empty lines inside the text are kept, since RemoveNonGraphicalSessions needs them as block
  // ends: "a\n\nb" gives "a", "" and "b", while "a\n" gives only "a". The views point into `text`,
  // which must outlive them.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::string_view> Columns(std::string_view line) {
  constexpr std::string_view kBlanks = " \t\r";
  std::vector<std::string_view> columns;
  std::size_t position = 0;
  while ((position = line.find_first_not_of(kBlanks, position)) != std::string_view::npos) {
    // The last column has no blank after it; the search then returns npos, and min turns that into
    // the line's end.
    const std::size_t end = std::min(line.find_first_of(kBlanks, position), line.size());
    columns.push_back(line.substr(position, end - position));
    position = end;
  }
  return columns;
}

std::uint32_t ParseUserId(std::string_view text) {
  // stoull alone would accept leading blanks and a sign, and would wrap "-1" to a huge number, so
  // anything but digits is refused first. A number too long for 64 bits makes stoull itself throw
  // out_of_range.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    throw std::invalid_argument("user id is not a decimal number: " + std::string(text));
  }
  const unsigned long long value = std::stoull(std::string(text));
  if (value > UINT32_MAX) {
    throw std::out_of_range("user id out of range: " + std::string(text));
  }
  return static_cast<std::uint32_t>(value);
}

LaunchResult RunLoginctl(const std::filesystem::path& loginctl, const std::vector<std::string>& arguments) {
  return LaunchProcess(loginctl, arguments, {}, kLoginctlTimeLimit, StopPendingFunc(), Encoding::Utf8,
                       kLoginctlPoll, {}, ChildLifetime::kDiesWithAgent);
}

[[noreturn]] void RaiseFetchFailure(const LaunchResult& result) {
  throw qxerrors::quorvex_error(qxerrors::kFailedToFetchUserSessions, result.exit_code, result.GetStdErr());
}

// Process folders are named by their number, so names such as "self" or "sys" are left out.
bool IsProcessFolderName(const std::string& name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

// The rest of an open file; none when reading fails (the process may have ended meanwhile).
std::optional<std::string> ReadRest(int fd) {
  std::string content;
  char buffer[4096];
  for (;;) {
    // Reads until the end is reported instead of asking for a size first, because files under
    // /proc report a size of 0.
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count == 0) {
      return content;
    }
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::nullopt;
    }
    content.append(buffer, static_cast<std::size_t>(count));
  }
}

}  // namespace

std::vector<LoginSession> ParseSessionList(const std::string& output) {
  std::vector<LoginSession> sessions;
  for (std::string_view line : Lines(output)) {
    const std::vector<std::string_view> columns = Columns(line);
    // A line with fewer than three columns is skipped, but a bad user id in a longer line throws
    // and fails the whole list. From "2 1000 ubuntu seat0" come session "2", uid 1000 and name
    // "ubuntu"; further columns are ignored.
    if (columns.size() < 3) {
      continue;
    }
    LoginSession session;
    session.session_id = std::string(columns[0]);
    session.uid = ParseUserId(columns[1]);
    session.name = std::string(columns[2]);
    sessions.push_back(std::move(session));
  }
  return sessions;
}

// Reads one block of key=value lines per session, with an empty line between blocks. For "Id=2,
// Type=tty, Class=user", an empty line, then "Id=5, Type=wayland, Class=user", the empty line
// erases session 2 and the final settle keeps 5. A session that `details` does not mention stays
// in the list.
void RemoveNonGraphicalSessions(const std::string& details, std::vector<LoginSession>& sessions) {
  std::string current;
  bool graphical = false;
  bool user = false;
  // Erases the current session unless both flags are set. Running it twice for one block, as with
  // a trailing empty line, changes nothing more.
  const auto settle = [&] {
    if (!(graphical && user)) {
      std::erase_if(sessions, [&](const LoginSession& session) { return session.session_id == current; });
    }
  };
  for (std::string_view line : Lines(details)) {
    if (line.empty()) {
      settle();
      continue;
    }
    const std::size_t equals = line.find('=');
    const std::string_view key = line.substr(0, equals);
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : line.substr(equals + 1);
    if (key == "Id") {
      // A new Id clears both flags, so Id has to come before Type and Class in its block; flags
      // set earlier would be lost.
      current = std::string(value);
      graphical = false;
      user = false;
    } else if (key == "Type") {
      graphical = value == "x11" || value == "wayland";
    } else if (key == "Class") {
      user = value == "user";
    }
  }
  // The last block may end without an empty line, so it is settled here.
  settle();
}

// The three values are gathered in locals and stored only when all are non-empty, so a session is
// filled completely or left untouched. FillSessionEnvironment relies on this when it takes a
// non-empty display as the mark of a finished session. If a name occurs twice, the later entry
// wins.
bool FillFromEnvironmentBlock(const std::string& block, LoginSession& session) {
  constexpr std::string_view kDisplay = "DISPLAY=";
  constexpr std::string_view kXAuthority = "XAUTHORITY=";
  constexpr std::string_view kXdgRuntimeDir = "XDG_RUNTIME_DIR=";
  std::string display;
  std::string x_authority;
  std::string xdg_runtime_dir;
  std::string_view rest(block);
  // Only NUL-terminated entries count: a last entry without its NUL is cut off.
  for (std::size_t end = rest.find('\0'); end != std::string_view::npos; end = rest.find('\0')) {
    const std::string_view entry = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (entry.starts_with(kDisplay)) {
      display = std::string(entry.substr(kDisplay.size()));
    } else if (entry.starts_with(kXAuthority)) {
      x_authority = std::string(entry.substr(kXAuthority.size()));
    } else if (entry.starts_with(kXdgRuntimeDir)) {
      xdg_runtime_dir = std::string(entry.substr(kXdgRuntimeDir.size()));
    }
  }
  if (display.empty() || x_authority.empty() || xdg_runtime_dir.empty()) {
    return false;
  }
  session.display = std::move(display);
  session.x_authority = std::move(x_authority);
  session.xdg_runtime_dir = std::move(xdg_runtime_dir);
  return true;
}

qxagent::Json MakeSessionInfo(const LoginSession& session) {
  // The uid is written as text because ParseSessionUserId refuses a JSON number.
  return qxagent::Json::object{
      {"uid", std::to_string(session.uid)}, {"name", session.name},
      {"session_id", session.session_id},   {"display", session.display},
      {"x_authority", session.x_authority}, {"xdg_runtime_dir", session.xdg_runtime_dir}};
}

std::vector<LoginSession> ListLoginSessions(const std::filesystem::path& loginctl) {
  const LaunchResult result = RunLoginctl(loginctl, {"list-sessions", "--no-legend", "--no-pager"});
  if (result.exit_code != 0) {
    RaiseFetchFailure(result);
  }
  // loginctl prints nothing at all when nobody is logged in.
  return ParseSessionList(result.GetStdOut());
}

void KeepGraphicalUserSessions(std::vector<LoginSession>& sessions, const std::filesystem::path& loginctl) {
  if (sessions.empty()) {
    // Without ids "show-session" would describe loginctl's own session, or fail where there is none.
    return;
  }
  // All ids go into one call, so the cost is one program run however many sessions there are.
  std::vector<std::string> arguments = {"show-session"};
  for (const LoginSession& session : sessions) {
    arguments.push_back(session.session_id);
  }
  const LaunchResult result = RunLoginctl(loginctl, arguments);
  // Missing output counts as a failure here, unlike in ListLoginSessions: sessions were asked for
  // by id, so something must be described.
  if (result.exit_code != 0 || !result.std_out) {
    RaiseFetchFailure(result);
  }
  RemoveNonGraphicalSessions(*result.std_out, sessions);
}

void FillSessionEnvironment(std::vector<LoginSession>& sessions, const std::filesystem::path& proc_root) {
  for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(proc_root)) {
    // With an error code, a process that vanishes during the scan reads as no folder instead of
    // throwing.
    std::error_code ignored;
    if (!entry.is_directory(ignored) || !IsProcessFolderName(entry.path().filename().string())) {
      continue;
    }
    // A process that has ended, or whose environment the agent may not read, is passed over.
    const OwnedDescriptor file(::open((entry.path() / "environ").c_str(), O_RDONLY | O_CLOEXEC));
    // The owner is read from the open file, not by path, so it belongs to the same process as the
    // environment read below even if the process number is reused meanwhile.
    struct stat status {};
    if (!file.IsOpen() || ::fstat(file.Get(), &status) != 0) {
      continue;
    }
    const auto owner = std::find_if(sessions.begin(), sessions.end(), [&](const LoginSession& session) {
      return session.uid == status.st_uid;
    });
    // The first process with a complete set of values decides; later processes of that user are
    // not read again.
    if (owner == sessions.end() || !owner->display.empty()) {
      continue;
    }
    if (const std::optional<std::string> block = ReadRest(file.Get())) {
      // The result can be ignored: an incomplete block leaves the display empty, so the user's
      // next process gets its turn.
      FillFromEnvironmentBlock(*block, *owner);
    }
  }
}

// A session for which no process supplied the settings is still returned, with empty display,
// x_authority and xdg_runtime_dir, so callers must expect empty texts there.
std::vector<std::shared_ptr<IUserSession>> GetUserSessions(const UserSessionSources& sources) {
  std::vector<LoginSession> sessions = ListLoginSessions(sources.loginctl);
  KeepGraphicalUserSessions(sessions, sources.loginctl);
  FillSessionEnvironment(sessions, sources.proc_root);
  std::vector<std::shared_ptr<IUserSession>> result;
  result.reserve(sessions.size());
  for (const LoginSession& session : sessions) {
    result.push_back(std::make_shared<UserSession>(MakeSessionInfo(session)));
  }
  return result;
}

}  // namespace process_tools
