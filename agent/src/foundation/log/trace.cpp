#include "foundation/log/trace.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

#include "foundation/files/file_io.h"
#include "foundation/files/owned_entry_check.h"
#include "foundation/log/log_archive_retention.h"
#include "foundation/log/log_escape.h"
#include "foundation/log/log_line_ids.h"
#include "foundation/system/version.h"
#include "foundation/text/size_time_text.h"

namespace qxlogger {

namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

constexpr const char* kLineTimePattern = "%Y/%m/%d %H:%M:%S";
constexpr const char* kFileNameTimePattern = "%Y-%m-%d_%H-%M-%S";
constexpr std::size_t kBannerDashes = 103;
// An archive name taken this many times over is not a name collision any more; the rename is given up.
constexpr int kMaxArchiveSuffix = 10000;

std::tm LocalTime(system_clock::time_point time) {
  const std::time_t seconds = system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  std::tm tm{};
  ::localtime_r(&seconds, &tm);
  return tm;
}

// A line is built on the stack; only a line longer than this goes to the heap.
using LineBuffer = fmt::basic_memory_buffer<char, 512>;

// Appends `value` in exactly `width` decimal digits, with leading zeros; 0 <= value < 10^width.
void AppendDigits(LineBuffer& out, unsigned value, int width) {
  char digits[4];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, digits + width);
}

// "%Y/%m/%d %H:%M:%S" of `local`, written digit by digit for the years that take four digits (strftime
// otherwise, which is many times slower).
void AppendLocalTime(LineBuffer& out, const std::tm& local) {
  const int year = local.tm_year + 1900;
  if (year < 1000 || year > 9999) {
    const std::string text = qxagent::FormatTm(local, kLineTimePattern);
    out.append(text.data(), text.data() + text.size());
    return;
  }
  AppendDigits(out, static_cast<unsigned>(year), 4);
  out.push_back('/');
  AppendDigits(out, static_cast<unsigned>(local.tm_mon + 1), 2);
  out.push_back('/');
  AppendDigits(out, static_cast<unsigned>(local.tm_mday), 2);
  out.push_back(' ');
  AppendDigits(out, static_cast<unsigned>(local.tm_hour), 2);
  out.push_back(':');
  AppendDigits(out, static_cast<unsigned>(local.tm_min), 2);
  out.push_back(':');
  AppendDigits(out, static_cast<unsigned>(local.tm_sec), 2);
}

// "+hhmm" east of UTC. The sign belongs to the whole offset, so half an hour west reads -0030.
void AppendUtcOffset(LineBuffer& out, long seconds_east) {
  const long magnitude = std::labs(seconds_east);
  if (magnitude >= 100 * 3600) {
    // No zone is that far from UTC; printed as "{:02}" would print it all the same.
    fmt::format_to(std::back_inserter(out), "{}{:02}{:02}", seconds_east < 0 ? '-' : '+', magnitude / 3600,
                   magnitude % 3600 / 60);
    return;
  }
  out.push_back(seconds_east < 0 ? '-' : '+');
  AppendDigits(out, static_cast<unsigned>(magnitude / 3600), 2);
  AppendDigits(out, static_cast<unsigned>(magnitude % 3600 / 60), 2);
}

void AppendNumber(LineBuffer& out, int value) {
  char text[16];
  out.append(text, std::to_chars(text, text + sizeof(text), value).ptr);
}

// `value` right-aligned in five columns (more digits when it has them), as "{:5}" prints it.
void AppendId(LineBuffer& out, int value) {
  char text[16];
  const auto end = std::to_chars(text, text + sizeof(text), value).ptr;
  for (auto width = end - text; width < 5; ++width) {
    out.push_back(' ');
  }
  out.append(text, end);
}

// The whole line with its line end: "<local time>.<ms><offset>[<level>-<pid:5>-<tid:5>] <text>", the
// text cut at a NUL character.
void FormatLine(LineBuffer& out, system_clock::time_point now, TL level, std::string_view text) {
  const std::tm local = LocalTime(now);
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
      now - std::chrono::floor<std::chrono::seconds>(now));
  AppendLocalTime(out, local);
  out.push_back('.');
  AppendDigits(out, static_cast<unsigned>(milliseconds.count()), 3);
  AppendUtcOffset(out, local.tm_gmtoff);
  out.push_back('[');
  AppendNumber(out, static_cast<int>(level));
  out.push_back('-');
  AppendId(out, Trace::GetProcessId());
  out.push_back('-');
  AppendId(out, Trace::GetThreadId());
  out.push_back(']');
  out.push_back(' ');
  text = text.substr(0, std::min(text.size(), std::char_traits<char>::length(text.data())));
  out.append(text.data(), text.data() + text.size());
  out.push_back('\n');
}

// Whether the open file still has a name in some folder.
bool IsOpenFileLinked(std::FILE* file) {
  struct stat status {};
  return ::fstat(::fileno(file), &status) != 0 || status.st_nlink != 0;
}

// The size of the file behind `file`, read once when it is opened; 0 when it cannot be read.
std::uint64_t SizeOfOpenFile(std::FILE* file) {
  struct stat status {};
  if (::fstat(::fileno(file), &status) != 0 || status.st_size < 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(status.st_size);
}

std::uint64_t MegabytesToBytes(std::int64_t megabytes) {
  const auto value = static_cast<std::uint64_t>(megabytes);
  if (value > (std::numeric_limits<std::uint64_t>::max() >> 20)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return value << 20;
}

}  // namespace

Trace* Trace::Instance(const std::string& name, TL level, const fs::path& folder, int naming_mode,
                       std::function<void(Trace*)> configure) {
  GetGlobalLogger();
  // Never destroyed: log calls made while other statics are torn down at exit stay safe.
  static Trace* const instance = new Trace(name, level, folder, naming_mode, std::move(configure));
  return instance;
}

Trace::Trace(const std::string& name, TL level, const fs::path& folder, int naming_mode,
             std::function<void(Trace*)> configure, TraceClocks clocks)
    : clocks_(std::move(clocks)),
      naming_mode_(naming_mode),
      name_(name),
      folder_(folder),
      level_(static_cast<int>(level)) {
  if (configure) {
    configure(this);
  }
  Rollover(true);
}

Trace::~Trace() = default;

void Trace::Log(TL level, const std::string& text) {
  if (static_cast<int>(level) < level_.load()) {
    return;
  }
  try {
    LineBuffer line;
    FormatLine(line, clocks_.wall(), level, text);
    qxagent::MutexLock lock(mutex_);
    if (ShouldRollover()) {
      Rollover(true);
    }
    Write(line.data(), line.size());
  } catch (...) {
    // Logging is never a reason for the caller to fail; the line is lost.
  }
}

TL Trace::GetLevel() {
  return static_cast<TL>(level_.load());
}

void Trace::WriteLine(TL level, const std::string& text) {
  LineBuffer line;
  // The sink's own lines bypass the log call that escapes arguments; each is one line, and escaping an
  // escaped text again changes nothing, so a file name in a retention line can never start a line.
  FormatLine(line, clocks_.wall(), level, LogEscaped(text));
  qxagent::MutexLock lock(mutex_);
  Write(line.data(), line.size());
}

void Trace::Write(const char* data, std::size_t size) {
  if (!file_) {
    return;
  }
  // One write of the whole line, which the file's append mode puts at its end; the file is the log's own
  // and nothing else writes to it, so counting the bytes keeps its size.
  const int fd = ::fileno(file_.get());
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;  // a full disk or the like: the line is lost, as a failed flush lost it
    }
    file_size_ += static_cast<std::uint64_t>(written);
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

void Trace::SetMaxFileSize(std::int64_t megabytes) {
  max_file_size_.store(megabytes > 0 ? MegabytesToBytes(megabytes) : kDefaultMaxFileSize);
}

void Trace::SetMaxArchiveCount(int count) {
  max_archive_count_.store(count);
}

void Trace::SetMaxArchiveTotalSize(std::int64_t megabytes) {
  max_archive_total_size_.store(megabytes >= 0 ? MegabytesToBytes(megabytes) : kDefaultMaxArchiveTotalSize);
}

void Trace::SetFreeSpaceThreshold(std::int64_t megabytes) {
  max_free_space_threshold_.store(megabytes >= 0 ? MegabytesToBytes(megabytes) : kDefaultFreeSpaceThreshold);
}

void Trace::SetLowSpaceArchiveCount(int count) {
  max_archive_count_low_space_.store(count);
}

void Trace::SetRolloverCallback(std::function<void()> callback) {
  qxagent::MutexLock lock(mutex_);
  rollover_callback_ = std::move(callback);
}

std::string Trace::MakeLogFileName(int mode) const {
  switch (mode) {
    case 1:
      return fmt::format("{}.log", name_);
    case 2:
      return fmt::format("{}_{}.log", name_,
                         qxagent::FormatTm(LocalTime(clocks_.wall()), kFileNameTimePattern));
    case 3:
      return fmt::format("{}_{}_{}.log", name_,
                         qxagent::FormatTm(LocalTime(clocks_.wall()), kFileNameTimePattern), GetProcessId());
    default:
      return fmt::format("{}-unk.log", name_);
  }
}

long Trace::GetUtcOffsetWestSeconds() {
  return -LocalTime(system_clock::now()).tm_gmtoff;
}

int Trace::GetProcessId() {
  return LogLineProcessId();
}

int Trace::GetThreadId() {
  return LogLineThreadId();
}

// The log goes to the first free name, and never in the place of anything already there (a link of
// someone else's included): the rename itself refuses to replace, so nothing can slip in between a look
// and the rename. A file system that cannot rename so falls back to a look that follows no link.
bool Trace::ArchiveLogFile(const fs::path& current, const fs::path& archive) {
  // Only the agent's own log is moved aside: a file another user put at the log's name keeps its name.
  struct stat status {};
  if (qxagent::CheckOwnedPath(current, {qxagent::EntryType::kRegularFile, qxagent::EntryOwners::kAgent},
                              status) != qxagent::EntryRefusal::kNone) {
    return false;
  }
  fs::path target = archive;
  for (int suffix = 1;; ++suffix) {
    if (::renameat2(AT_FDCWD, current.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      return true;
    }
    if (errno == EINVAL || errno == ENOSYS) {
      std::error_code error;
      if (!fs::exists(fs::symlink_status(target, error)) && !error) {
        fs::rename(current, target, error);
        return !error;
      }
    } else if (errno != EEXIST) {
      return false;
    }
    if (suffix > kMaxArchiveSuffix) {
      return false;
    }
    target = archive.parent_path() /
             fmt::format("{}.{}{}", archive.stem().string(), suffix, archive.extension().string());
  }
}

std::FILE* Trace::OpenLogFile(const fs::path& path, int* error, std::string* refusal) {
  int fd = -1;
  std::string why;
  // A link another user planted in place of the log folder would put the log where that user chose.
  if (!qxagent::FolderWriteRefusal(path.has_parent_path() ? path.parent_path() : fs::path(".")).empty()) {
    if (error != nullptr) {
      *error = EPERM;
    }
    return nullptr;
  }
  // Create the file when it is missing, else open the one that is there. Telling the two apart lets a
  // new file get its exact mode without touching the process-wide umask. A file removed between the two
  // opens is created on the next turn.
  for (int attempt = 0; attempt < 3; ++attempt) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::fchmod(fd, 0600);
      break;
    }
    if (errno != EEXIST) {
      break;
    }
    fd = OpenOwnExistingLog(path, why);
    if (fd >= 0 || errno != ENOENT) {
      break;
    }
  }
  if (fd < 0) {
    const int open_error = errno;
    if (error != nullptr) {
      *error = open_error;
    }
    if (refusal != nullptr) {
      *refusal = open_error == ELOOP ? "it is a symbolic link" : why;
    }
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd, "a+");
  if (file == nullptr) {
    ::close(fd);
    if (error != nullptr) {
      *error = 0;
    }
  }
  return file;
}

// An existing name is written only when it is the agent's own regular file with this one name: a link,
// another user's file (planted in a folder others may write, sticky or not), a second name of some other
// file or a pipe would take the log wherever its maker chose, and give that maker the log to read and to
// add forged lines to. The open follows no link and never waits on a pipe; the check is of what was opened.
int Trace::OpenOwnExistingLog(const fs::path& path, std::string& refusal) {
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    return -1;
  }
  struct stat status {};
  const qxagent::OwnedEntryRule rule{qxagent::EntryType::kRegularFile, qxagent::EntryOwners::kAgent};
  const qxagent::EntryRefusal checked = ::fstat(fd, &status) != 0 ? qxagent::EntryRefusal::kCannotExamine
                                                                  : qxagent::CheckOwnedEntry(status, rule);
  if (checked != qxagent::EntryRefusal::kNone) {
    refusal = qxagent::EntryRefusalText(checked, status, rule);
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // The live log is for root alone: one an older run left open to others is narrowed, as the lock is.
  if ((status.st_mode & 077) != 0) {
    ::fchmod(fd, 0600);
  }
  return fd;
}

bool Trace::ShouldRollover() {
  if (file_ && file_size_ <= max_file_size_.load()) {
    return false;
  }
  return clocks_.steady() >= next_attempt_;
}

void Trace::Rollover(bool may_repeat) {
  qxagent::MutexLock lock(mutex_);
  const auto defer_next_attempt = [this]() QX_REQUIRES(mutex_) {
    next_attempt_ = clocks_.steady() + clocks_.retry_interval;
  };
  if (!CreateLogFolder()) {
    defer_next_attempt();
    return;
  }
  const fs::path new_path = folder_ / MakeLogFileName(naming_mode_);
  const bool first_file = !file_;
  if (!first_file) {
    const bool archived =
        naming_mode_ == 1
            ? ArchiveLogFile(folder_ / MakeLogFileName(1), folder_ / (MakeLogFileName(2) + ".archive"))
            : ArchiveLogFile(current_path_, fs::path(current_path_) += ".archive");
    // An archive made by a rollover that then failed to open its new file is announced by the next one.
    archive_made_ = archive_made_ || archived;
  }

  int error = 0;
  std::string refusal;
  std::unique_ptr<std::FILE, FileCloser> opened(OpenLogFile(new_path, &error, &refusal));
  if (!opened) {
    // Lands in the old file (by now under its archive name), which stays in use.
    WriteLine(TL::Notice, FormatLogRecord("Can't open new log file: {}", error));
    if (!refusal.empty()) {
      WriteLine(TL::Error,
                FormatLogRecord("The log file {} is left as it is: {}", new_path.string(), refusal));
    }
    // A file whose name is gone (removed, another entry in its place) would grow past its limit where no one
    // can read it: it is given up, and the agent runs without a file log until the name opens again.
    if (file_ && !IsOpenFileLinked(file_.get())) {
      file_.reset();
      file_size_ = 0;
      no_file_reported_ = false;
    }
    if (!file_ && !no_file_reported_) {
      // With no file yet, the line above went nowhere: a log that is refused (a link planted at its
      // name, a folder in its place) must not leave the agent running without a word.
      no_file_reported_ = true;
      fmt::print(stderr, "Can't open log file {}: {}; the agent runs without a log file\n",
                 qxlogger::LogEscaped(new_path.string()),
                 refusal.empty() ? std::error_code(error, std::generic_category()).message() : refusal);
      std::fflush(stderr);
    }
    defer_next_attempt();
    return;
  }
  if (!first_file) {
    WriteLine(TL::Notice, "[ROLLOVER-BEGIN]");
  }
  current_path_ = new_path;
  file_ = std::move(opened);
  file_size_ = SizeOfOpenFile(file_.get());
  if (!first_file) {
    WriteLine(TL::Notice, "[ROLLOVER-END]");
  }

  // A file that is too large right after opening was too large already when the agent started, or could
  // not be moved aside. One more rollover archives the first kind; after that, writing goes on in the
  // current file and the next try waits, so that no log call keeps rolling over.
  if (may_repeat && IsFileTooLarge()) {
    Rollover(false);
  } else {
    if (IsFileTooLarge()) {
      defer_next_attempt();
    }
    WriteBanner();
    CleanupArchives();
  }
  if (std::exchange(archive_made_, false) && rollover_callback_) {
    try {
      rollover_callback_();
    } catch (...) {
      // The rollover itself is done; what the callback wakes does not decide about the log.
    }
  }
}

bool Trace::IsFileTooLarge() {
  qxagent::MutexLock lock(mutex_);
  return file_ && file_size_ > max_file_size_.load();
}

bool Trace::CreateLogFolder() {
  // The log's own sink cannot log a refusal: the folder is refused without a line, and the log file's
  // opening, refused in turn, says why.
  std::string refusal;
  return !qxagent::CreateFoldersForWriting(folder_, &refusal);
}

void Trace::WriteBanner() {
  const std::string dashes(kBannerDashes, '-');
  const std::time_t now = system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(clocks_.wall()));
  WriteLine(TL::Notice, dashes);
  WriteLine(
      TL::Notice,
      FormatLogRecord(
          "Logging started for process ID {} at {} UTC. Agent version is {}. TraceLevel={}, TraceMaxFileSize={}",
          GetProcessId(), qxagent::FormatTime(now, kLineTimePattern), qxagent::kAgentVersion, level_.load(),
          max_file_size_.load()));
  std::error_code error;
  const fs::space_info space = fs::space(folder_, error);
  WriteLine(TL::Notice,
            FormatLogRecord("Space info on {}: capacity {}, free {}, available {}", folder_.string(),
                            qxagent::FormatSize(space.capacity), qxagent::FormatSize(space.free),
                            qxagent::FormatSize(space.available)));
  WriteLine(TL::Notice, dashes);
}

void Trace::CleanupArchives() {
  const LogArchiveThresholds thresholds{static_cast<std::uint32_t>(max_archive_count_.load()),
                                        max_archive_total_size_.load(), max_free_space_threshold_.load(),
                                        static_cast<std::uint32_t>(max_archive_count_low_space_.load())};
  std::error_code error;
  // Only the archives of this log: another program's ".archive" files in the folder are not the sink's.
  const LogArchiveKind kind{kLogArchives.extension, kLogArchives.count_word, name_};
  ApplyLogArchiveRetention(
      folder_, kind, thresholds,
      // A file of another program is named once by the retention itself, not at every rollover.
      [this](TL level, const std::string& line) { WriteLine(level, line); }, error);
  if (error) {
    WriteLine(TL::Info,
              FormatLogRecord("Log archive retention in {} failed: {}", folder_.string(), error.message()));
  }
}

}  // namespace qxlogger
