// Diagnostic dump requests: the server's DOWNLOAD_DMP_REQUEST and DELETE_DMP messages, one per line of
// the input, handled in order against an agent with a log file and a state file, with the real zip.
// Whatever the name, offsets and lengths, nothing outside the agent's dumps folder is made or removed
// and every answer is one the server can read.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/json/json.h"
#include "fuzz_support.h"
#include "messages/handlers/diagnostic_dump.h"

namespace {

namespace fs = std::filesystem;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qxfuzz::InstallDroppingLogSink();
  const fs::path folder = qxfuzz::ScratchFolder() / "agent";
  fs::remove_all(folder);
  const auto settings = qxfuzz::MakeFuzzSettings(folder);
  qxfuzz::WriteFile(settings->GetAppFolders()->GetLogsPath() / "quorvex_agent.log", "a log line\n");
  qxfuzz::WriteFile(settings->GetAppFolders()->GetStatesPath() / "rules.json", "{}");
  const fs::path dumps = settings->GetAppFolders()->GetDumpsPath();
  fs::create_directories(dumps);
  const std::size_t outside_dumps = qxfuzz::CountEntries(folder) - qxfuzz::CountEntries(dumps);
  const qxagent::ZipProgram zip{"/usr/bin/zip", std::chrono::milliseconds(4000)};

  const std::string text = qxfuzz::AsText(data, size);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    const qxagent::Json request = qxagent::Json::parse(text.substr(start, end - start));
    start = end + 1;
    if (request["message_type"].string_value() == "DELETE_DMP") {
      (void)qxagent::RemoveDmpFile(request, settings);
      continue;
    }
    const qxagent::Json answer = qxagent::ProcessDmpRequest(
        request, settings, [] { return false; }, zip);
    if (qxagent::Json::parse(answer.dump()).is_null()) {
      std::abort();
    }
  }
  if (!fs::exists(dumps) || qxfuzz::CountEntries(folder) - qxfuzz::CountEntries(dumps) != outside_dumps) {
    std::abort();
  }
  return 0;
}
