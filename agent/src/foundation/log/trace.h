// Trace: the log sink that writes the agent's lines into a log file. It keeps one file open, moves it
// aside to an archive name when it has grown past its size limit (rollover), starts every new file with a
// banner, and after each new file applies the archive retention to the folder.
//
// File names (naming mode): 1 "<name>.log", 2 "<name>_<local time>.log", 3 "<name>_<local time>_<pid>.log",
// any other "<name>-unk.log"; the time reads "%Y-%m-%d_%H-%M-%S". In mode 1 the full file becomes
// "<name>_<local time>.log.archive", in the others "<its own name>.archive"; a name taken already gets
// ".1", ".2", ... before ".archive".
// A line: "<local %Y/%m/%d %H:%M:%S>.<ms><+hh><mm>[<level>-<pid:5>-<tid:5>] <text>"; the text is written up
// to a NUL character, and its own line breaks stand unchanged.
// A new file after a rollover begins with "[ROLLOVER-END]", the banner and the retention lines; the last
// line of an archive is "[ROLLOVER-BEGIN]". At start-up the banner is appended to an existing file, and
// one that is already too large is archived at once.
//
// Threads:   any thread may call Log and the setters. A line is formatted before the lock; the lock (a
//            recursive mutex, taken once per line) covers the size test and the one write(2) of the line,
//            and is held for a whole rollover, including the retention pass and the rollover callback.
//            The size of the file is counted from the bytes written, so nothing else may write to it.
// Ownership: the agent's sink is made once by Instance and never destroyed; tests make their own.
// Errors:    Log never throws. A folder that cannot be made or a file that cannot be opened drops lines
//            (the first open, and a rollover that failed, are tried again at most once a minute); a
//            failed retention pass is written into the file.
// Blocking:  every line goes to the file in one write(2) at once (no stream buffer); a rollover renames one
//            file and lists the folder.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "foundation/log/logger.h"
#include "foundation/system/mutex.h"
#include "foundation/time/clocks.h"

namespace qxlogger {

// Where the sink reads the time, and how long it waits before trying again to open a file after a failure.
struct TraceClocks {
  // Gives the times in file names, lines and the banner.
  qxagent::WallClock wall = std::chrono::system_clock::now;
  // Paces the retries.
  qxagent::SteadyClock steady = std::chrono::steady_clock::now;
  std::chrono::seconds retry_interval{60};
};

class Trace final : public ILogger {
 public:
  static constexpr std::uint64_t kDefaultMaxFileSize = 5ull << 20;
  static constexpr int kDefaultMaxArchiveCount = 50;
  static constexpr std::uint64_t kDefaultMaxArchiveTotalSize = 100ull << 20;
  static constexpr std::uint64_t kDefaultFreeSpaceThreshold = 500ull << 20;
  static constexpr int kDefaultLowSpaceArchiveCount = 2;

  // The agent's sink: made on the first call with these arguments (the process-wide registry is made
  // first, so it outlives the sink); later calls return the same sink and ignore their arguments.
  // Registers nothing.
  static Trace* Instance(const std::string& name, TL level, const std::filesystem::path& folder,
                         int naming_mode, std::function<void(Trace*)> configure);

  // Calls `configure(this)` when it is set (the place to apply limits and the rollover callback), then
  // opens the first file, writing the banner and running the first retention pass.
  Trace(const std::string& name, TL level, const std::filesystem::path& folder, int naming_mode,
        std::function<void(Trace*)> configure, TraceClocks clocks = {});
  ~Trace();
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  // Writes the line when `level` is at least the sink level, after a rollover when the file is too large.
  void Log(TL level, const std::string& text) override;
  TL GetLevel() override;

  // Writes one line whatever the sink level; drops it while no file is open.
  void WriteLine(TL level, const std::string& text);

  // Size limit of one file. Computed in 64 bits and saturating; 0 or below keeps the default (5 MiB).
  void SetMaxFileSize(std::int64_t megabytes);
  // Archives kept; a negative count limits nothing.
  void SetMaxArchiveCount(int count);
  // Total size of the archives kept; saturating; below 0 keeps the default (100 MiB).
  void SetMaxArchiveTotalSize(std::int64_t megabytes);
  // Free space below which the low-space count applies; saturating; below 0 keeps the default (500 MiB).
  void SetFreeSpaceThreshold(std::int64_t megabytes);
  // Archives kept when space is low.
  void SetLowSpaceArchiveCount(int count);
  // Called at the end of each rollover that archived the old file and opened a new one, after the new
  // file holds its first lines. It runs under the sink's lock: it must not wait for anything that
  // writes to this sink.
  void SetRolloverCallback(std::function<void()> callback);

  // The file name for naming mode `mode` at the current time.
  std::string MakeLogFileName(int mode) const;

  // Renames `current` to `archive`, or to the first of "<stem>.1<ext>", "<stem>.2<ext>", ... that is
  // free when `archive` is taken. True when the rename succeeded.
  static bool ArchiveLogFile(const std::filesystem::path& current, const std::filesystem::path& archive);
  // Opens `path` for appending, close-on-exec; a file it creates gets exactly the mode 0600 (the process
  // umask is left alone), and an existing one that others may read or write is narrowed to 0600. A link,
  // anything but a regular file, another user's file or one with a second name at `path` is refused
  // (ELOOP, EINVAL) and left as it is. Null with errno in `*error` (0 when only the stream could not be
  // made) and, for a refused entry, why in `*refusal` ("it is a symbolic link", ...).
  static std::FILE* OpenLogFile(const std::filesystem::path& path, int* error,
                                std::string* refusal = nullptr);
  // Opens the existing `path` when it is the agent's own regular file with one name; -1 with errno
  // otherwise, EINVAL and the reason in `refusal` for an entry that is refused.
  static int OpenOwnExistingLog(const std::filesystem::path& path, std::string& refusal);

  // The offset of local time from UTC now, in seconds west of UTC. A line prints the offset of its own
  // time's conversion instead, so that a line written across a change of offset agrees with its date.
  static long GetUtcOffsetWestSeconds();
  // The process id and the calling thread's kernel id, as every line prints them (see log_line_ids.h).
  static int GetProcessId();
  static int GetThreadId();

 private:
  struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };

  bool ShouldRollover() QX_REQUIRES(mutex_);
  void Rollover(bool may_repeat);
  // Writes the formatted line (with its line end) to the open file.
  void Write(const char* data, std::size_t size) QX_REQUIRES(mutex_);
  bool IsFileTooLarge();
  bool CreateLogFolder();
  void WriteBanner();
  void CleanupArchives();

  // Constant after construction.
  const TraceClocks clocks_;
  const int naming_mode_;
  const std::string name_;
  const std::filesystem::path folder_;

  std::atomic<int> level_;
  std::atomic<std::uint64_t> max_file_size_{kDefaultMaxFileSize};
  std::atomic<int> max_archive_count_{kDefaultMaxArchiveCount};
  std::atomic<std::uint64_t> max_archive_total_size_{kDefaultMaxArchiveTotalSize};
  std::atomic<std::uint64_t> max_free_space_threshold_{kDefaultFreeSpaceThreshold};
  std::atomic<int> max_archive_count_low_space_{kDefaultLowSpaceArchiveCount};

  // Recursive: the retention pass and the banner write lines while a rollover holds it.
  qxagent::RecursiveMutex mutex_;
  // Written with write(2) alone, never through the stream's buffer.
  std::unique_ptr<std::FILE, FileCloser> file_ QX_GUARDED_BY(mutex_);
  // The open file's size: read when it is opened, then counted from the bytes written.
  std::uint64_t file_size_ QX_GUARDED_BY(mutex_) = 0;
  std::filesystem::path current_path_ QX_GUARDED_BY(mutex_);
  std::function<void()> rollover_callback_ QX_GUARDED_BY(mutex_);
  // An archive was made since the last rollover callback.
  bool archive_made_ QX_GUARDED_BY(mutex_) = false;
  // Whether standard error was told once that the log has no file to write into.
  bool no_file_reported_ QX_GUARDED_BY(mutex_) = false;
  // No rollover or first open is tried before this time after one failed.
  std::chrono::steady_clock::time_point next_attempt_ QX_GUARDED_BY(mutex_);
};

}  // namespace qxlogger
