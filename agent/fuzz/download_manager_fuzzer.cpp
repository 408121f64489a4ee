// The download manager's server-sent names and ids: every input goes through the free checks (the
// bencoded name, the binary id and host checks, the download URL and the curl command built from a
// name), then a DOWNLOAD_PACKAGE_BINARY_METADATA_OUTPUT reaches a running manager whose download
// worker takes it through to its curl stand-in (/bin/true, which fetches nothing). The first byte
// chooses whether the rest is the whole message (JSON) or the bencoded metadata of a message with a
// fixed id. Nothing is made outside the agent's downloads folder, and the checks keep what they promise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "downloads/download_manager.h"
#include "downloads/download_manager_internal.h"
#include "foundation/errors/errors.h"
#include "foundation/json/json.h"
#include "foundation/text/base64.h"
#include "fuzz_support.h"
#include "messages/message_processor.h"

namespace {

using qxagent::Json;
using qxfuzz::Require;
namespace fs = std::filesystem;

using qxfuzz::kNow;

// The pure steps, each on the whole text.
void CheckFreeFunctions(const std::string& text) {
  try {
    const std::string name = qxagent::GetBencodedName(text);
    Require(name.size() <= text.size());
  } catch (const std::invalid_argument&) {
    // An empty length: documented, and the metadata handler's caller takes it as a failed message.
  } catch (const std::out_of_range&) {
    // A length beyond unsigned long: the same.
  }

  if (qxagent::IsAcceptedBinaryId(text)) {
    const fs::path folder = fs::path("/downloads") / qxagent::GetDownloadFolderName(text);
    Require((folder / (text + ".zip")).parent_path() == folder);
  }
  Require(qxagent::GetDownloadFolderName(text).size() == 8);

  // An accepted host may go into a URL and, quoted, into a shell command: nothing in it may end the
  // host part of the URL or the quotes.
  if (qxagent::IsAcceptedDownloadHost(text)) {
    Require(!text.empty() && text.find_first_of("/?#@\"'`$\\ \t\r\n") == std::string::npos);
    for (const char c : text) {
      Require(static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f);
    }
  }

  try {
    const std::string url =
        qxagent::BuildDownloadUrl(qxagent::kPackageStorageHost, text, "bin", "fuzz-agent");
    Require(url.starts_with(std::string("https://") + qxagent::kPackageStorageHost + "/"));
  } catch (const qxerrors::quorvex_error&) {
    // A name that matches neither pattern is refused.
  }
  (void)qxagent::BuildCurlCommand("curl", fs::path("/downloads/x") / "file.dat", text);
}

// A metadata message handed to a started manager, then a pass of its worker that began after the
// message was taken: by then the download it asked for has run and ended.
void ReceiveMetadata(const qxagent::AgentSettingsManager::Ptr& settings, const Json& message) {
  const auto clock = std::make_shared<qxfuzz::PassClock>(kNow);
  qxagent::DownloadManagerOptions options;
  options.clock = [clock] { return clock->Read(); };
  options.worker_period = std::chrono::milliseconds(1);
  options.download_limit = std::chrono::seconds(4);
  options.curl_program = "/bin/true";
  const auto manager = qxagent::MakeDownloadManagerWithOptions(std::weak_ptr<qxagent::IMessageProcessor>(),
                                                               settings, std::move(options));
  manager->Start();
  try {
    manager->OnMetadataReceived(message);
  } catch (const std::exception&) {
    // Refused (1297, or the bencoded length's conversion): nothing was queued.
    manager->Stop();
    return;
  }
  // Passes do not overlap: once the second pass from here has begun, the first has ended.
  clock->WaitBeyond(clock->Passes() + 1);
  (void)manager->GetDownloadStatus(message);
  manager->Stop();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qxfuzz::InstallDroppingLogSink();
  if (size == 0) {
    return 0;
  }
  const std::string text = qxfuzz::AsText(data + 1, size - 1);
  CheckFreeFunctions(text);

  Json message;
  if (data[0] % 2 == 0) {
    std::string error;
    message = Json::parse(text, error);
    if (!message.is_object()) {
      return 0;
    }
  } else {
    message = Json(
        Json::object{{"message_type", "DOWNLOAD_PACKAGE_BINARY_METADATA_OUTPUT"},
                     {"binary_id", "fuzz-binary"},
                     {"metadata", qxagent::Base64Encode(reinterpret_cast<const unsigned char*>(text.data()),
                                                        static_cast<int>(text.size()))}});
  }

  const fs::path folder = qxfuzz::ScratchFolder() / "agent";
  fs::remove_all(folder);
  const auto settings = qxfuzz::MakeFuzzSettings(folder);
  const fs::path downloads = settings->GetAppFolders()->GetDownloadsPath();
  fs::create_directories(downloads);
  const std::size_t outside_downloads = qxfuzz::CountEntries(folder) - qxfuzz::CountEntries(downloads);
  ReceiveMetadata(settings, message);
  Require(qxfuzz::CountEntries(folder) - qxfuzz::CountEntries(downloads) == outside_downloads);
  return 0;
}
