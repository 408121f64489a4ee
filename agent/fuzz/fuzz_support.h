// What the fuzz targets share: one scratch folder per fuzzing process, agent settings over it, a log sink
// that formats every line and drops it, so that the agent's log lines (which carry the fuzzed text) are
// built as in the running agent without filling the terminal, and the package-tool stand-in that the
// targets running bash put where the agent runs a package manager.
//
// Threads:  ScratchFolder, MakeFuzzSettings and StandInProgram from the fuzzing thread; the sink from any
//           thread.
// Errors:   a scratch folder that cannot be made ends the process (abort): the fuzzer cannot run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/settings/agent_settings_manager.h"
#include "foundation/time/clocks.h"
#include "foundation/time/date_time.h"

namespace qxfuzz {

// A fresh folder below the system's temporary folder, made at the first call and removed when the
// process ends normally.
const std::filesystem::path& ScratchFolder();

// Registers the dropping sink at level Debug (once per process).
void InstallDroppingLogSink();

// Settings with every folder below `folder` ("cfg", "data", "data/states", "logs"), the agent id
// "fuzz-agent" and the organisation id "fuzz-org"; the folders are made here.
qxagent::AgentSettingsManager::Ptr MakeFuzzSettings(const std::filesystem::path& folder);

// Replaces the file at `path` (making its folder) by `contents`.
void WriteFile(const std::filesystem::path& path, const std::string& contents);

// The stand-in program (fuzz_stand_in.cpp) under the file name `name` ("dpkg", "rpm", or any other name
// for the argument printer): a link in the scratch folder's "bin", made at the first call per name.
std::filesystem::path StandInProgram(const std::string& name);

// The arguments as the argument printer printed them: one line of hexadecimal per argument. Aborts on
// anything else, since then the printer did not run as the target thinks.
std::vector<std::string> DecodePrintedArguments(const std::string& output);

// `text` as bash reads it in a script: without its zero bytes.
std::string WithoutZeroBytes(std::string text);

// The entries below `folder`, for the checks that an input left the agent's other files alone.
std::size_t CountEntries(const std::filesystem::path& folder);

// The wall clock of the targets that give the agent one, in seconds since 1970: fixed, so that a finding
// replays.
inline constexpr std::int64_t kNow = 1700000000;

// Bounds a script run that went wrong, and how often its end is looked for; the fuzzer's own limit
// (-timeout=5) is above it.
inline constexpr std::chrono::milliseconds kScriptLimit{4000};
inline constexpr std::chrono::milliseconds kScriptPoll{10};

// Ends the process as a finding when a property that the target checks does not hold.
inline void Require(bool holds) {
  if (!holds) {
    std::abort();
  }
}

// The fuzzer's input as a text.
inline std::string AsText(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// The clock of a component whose worker reads it once at the beginning of each pass: counts the passes,
// so that the fuzzer can wait for a pass that began after its input was handed over. The time read is
// `start`, moved on by `step` seconds per pass.
//
// Threads: Read from the component's worker, the rest from the fuzzing thread.
class PassClock {
 public:
  explicit PassClock(std::int64_t start, std::int64_t step = 0) : start_(start), step_(step) {}

  std::chrono::system_clock::time_point Read();
  int Passes();
  // Waits until more than `passes` passes have begun. Bounded (4 s), so that a stuck worker shows as a
  // timeout of the fuzzer and not as a silent skip.
  void WaitBeyond(int passes);

 private:
  // Constant after construction.
  const std::int64_t start_;
  const std::int64_t step_;
  // Guarded by mutex_.
  std::mutex mutex_;
  std::condition_variable changed_;
  int passes_ = 0;
};

}  // namespace qxfuzz
