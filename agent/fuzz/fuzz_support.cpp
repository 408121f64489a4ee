#include "fuzz_support.h"
#include "foundation/files/temporary_path.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "foundation/json/json.h"
#include "foundation/log/logger.h"

namespace qxfuzz {
namespace {

class DroppingSink final : public qxlogger::ILogger {
 public:
  void Log(qxlogger::TL /*level*/, const std::string& /*text*/) override {}
  qxlogger::TL GetLevel() override { return qxlogger::TL::Debug; }
};

std::filesystem::path MakeScratchFolder() {
  return qxagent::TemporaryDirectory("qx_fuzz_", "", {}).Release();
}

void RemoveScratchFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(ScratchFolder(), ignored);
}

}  // namespace

const std::filesystem::path& ScratchFolder() {
  static const std::filesystem::path folder = [] {
    std::filesystem::path made = MakeScratchFolder();
    std::atexit(RemoveScratchFolder);
    return made;
  }();
  return folder;
}

void InstallDroppingLogSink() {
  // Static because the logger is handed its address, which must stay valid after this call
  // returns.
  static DroppingSink sink;
  static const bool registered = [] {
    qxlogger::RegisterLogger(qxlogger::GetGlobalLogger(), &sink);
    return true;
  }();
  (void)registered;
}

qxagent::AgentSettingsManager::Ptr MakeFuzzSettings(const std::filesystem::path& folder) {
  const std::filesystem::path cfg = folder / "cfg";
  WriteFile(cfg / "agent_id.txt", "fuzz-agent");
  WriteFile(cfg / "org_id.txt", "fuzz-org");
  // "data/states" brings "data" with it, and WriteFile has already made "cfg".
  for (const char* sub : {"data/states", "logs"}) {
    std::filesystem::create_directories(folder / sub);
  }
  const qxagent::Json config(qxagent::Json::object{{"cfg_path", cfg.string()},
                                                   {"data_path", (folder / "data").string()},
                                                   {"states_path", (folder / "data" / "states").string()},
                                                   {"logs_path", (folder / "logs").string()},
                                                   {"loglevel", 0}});
  return qxagent::MakeAgentSettingsManager("", config.dump());
}

void WriteFile(const std::filesystem::path& path, const std::string& contents) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

std::filesystem::path StandInProgram(const std::string& name) {
  const std::filesystem::path link = ScratchFolder() / "bin" / name;
  std::error_code error;
  // Tests the link itself, not its target, so a repeated name skips create_symlink, which throws
  // when the path exists.
  if (!std::filesystem::is_symlink(link, error)) {
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_symlink(QX_FUZZ_STAND_IN, link);
  }
  return link;
}

std::vector<std::string> DecodePrintedArguments(const std::string& output) {
  std::vector<std::string> arguments;
  std::string argument;
  // The first digit of a pair still waiting for its second, or -1 between pairs: "41" sets 4, then
  // appends 4 * 16 + 1 = 65, "A". An empty line gives an empty argument, and capital digits abort.
  int high = -1;
  for (const char c : output) {
    if (c == '\n') {
      if (high >= 0) {
        std::abort();
      }
      arguments.push_back(std::move(argument));
      // A moved-from string has no specified contents, so it is emptied before the next line.
      argument.clear();
      continue;
    }
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) {
      std::abort();
    }
    if (high < 0) {
      high = digit;
    } else {
      argument.push_back(static_cast<char>(high * 16 + digit));
      high = -1;
    }
  }
  // Text after the last line feed means the output was cut short.
  if (high >= 0 || !argument.empty()) {
    std::abort();
  }
  return arguments;
}

std::size_t CountEntries(const std::filesystem::path& folder) {
  std::size_t count = 0;
  // Counts files and folders at every depth, without `folder` itself; links to folders are counted
  // but not entered.
  for (auto it = std::filesystem::recursive_directory_iterator(folder);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    ++count;
  }
  return count;
}

std::string WithoutZeroBytes(std::string text) {
  std::erase(text, '\0');
  return text;
}

std::chrono::system_clock::time_point PassClock::Read() {
  std::int64_t passes = 0;
  {
    const std::lock_guard lock(mutex_);
    // The old count is used, so the first reading is exactly `start`: with start 100 and step 60
    // the readings are 100, 160, 220.
    passes = passes_++;
  }
  changed_.notify_all();
  return qxagent::ToWallTime(qxagent::Timestamp(start_ + passes * step_));
}

int PassClock::Passes() {
  const std::lock_guard lock(mutex_);
  return passes_;
}

void PassClock::WaitBeyond(int passes) {
  std::unique_lock lock(mutex_);
  // The condition is tested before sleeping and after each wake-up, so a pass already counted
  // returns at once. With `passes` 3, the fourth Read ends the wait.
  changed_.wait_for(lock, std::chrono::seconds(4), [&] { return passes_ > passes; });
}

}  // namespace qxfuzz
