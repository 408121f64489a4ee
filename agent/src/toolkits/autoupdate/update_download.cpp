/*
 * Gets an installer package onto disk by one of two separate ways. For a link, the proxy settings
 * and the link's lifetime become curl options, the fetch runs a tool with them to its end, and the
 * finished tool is handed to the move, which renames its file to the target. For a pushed package,
 * the base64 text in the server's response is decoded and written straight to the target. Failures
 * that are checked here are logged and come back as null or false.
 */
#include "toolkits/autoupdate/update_download.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "foundation/files/file_io.h"
#include "foundation/log/logger.h"
#include "foundation/text/base64.h"
#include "toolkits/autoupdate/auto_updater.h"
#include "transport/proxy_environment.h"

namespace auto_update {

using qxlogger::TL;

download_tool::DownloadFileToolOptions DirectDownloadOptions(
    const qxagent::AgentSettingsManager::Ptr& settings, int link_expiration_timeout_secs) {
  download_tool::DownloadFileToolOptions options;
  // The total for all tries is the link's lifetime, and one try gets a fifth of it, so a stalled
  // transfer cannot use up the time of the others. The division is on whole seconds: 3600 gives
  // 720 per try, and 3604 gives 720 as well.
  options.retries = 5;
  options.retry_delay = std::chrono::seconds(30);
  options.connect_timeout = std::chrono::seconds(15);
  options.retry_max_time = std::chrono::seconds(link_expiration_timeout_secs);
  options.max_time = std::chrono::seconds(link_expiration_timeout_secs / options.retries);
  std::unordered_map<std::string, std::string> environment;
  qxagent::proxy::FillProxyEnvironment(settings, environment);
  // The upper-case name wins, and the lower-case one is used only when the other is empty.
  // operator[] adds an empty entry for a name that is not set, so no proxy comes out as an empty
  // string. `first` stays valid through that insertion because unordered_map does not move its
  // elements.
  auto pick = [&environment](const char* upper, const char* lower) {
    const std::string& first = environment[upper];
    return first.empty() ? environment[lower] : first;
  };
  options.http_proxy = pick("HTTP_PROXY", "http_proxy");
  options.https_proxy = pick("HTTPS_PROXY", "https_proxy");
  return options;
}

std::shared_ptr<download_tool::IDownloadFileTool> FetchInstaller(
    const std::filesystem::path& folder, const std::string& link, const std::string& version,
    const download_tool::DownloadFileToolOptions& options, const std::filesystem::path& curl_program,
    const std::function<bool()>& stop) {
  const auto tool = download_tool::MakeDownloadFileTool(folder, options, curl_program);
  if (!tool->StartDownload(link)) {
    QXLOG(TL::Info, "[AutoUpdate]: Failed to start download version:{} from {}", version, link);
    return nullptr;
  }
  if (!tool->WaitForComplete(stop)) {
    QXLOG(TL::Info, "[AutoUpdate]: Failed to download version:{} from {}", version, link);
    return nullptr;
  }
  return tool;
}

// The tool is taken by reference and keeps its own result path, so the caller must hold it until
// this returns.
bool MoveDownloadedFile(download_tool::IDownloadFileTool& tool, const std::filesystem::path& target) {
  const std::filesystem::path source = tool.GetResultPath();
  // The package is run as root from there: never into a folder another user's link leads elsewhere, nor
  // one made through such a link. A folder that cannot be made fails the rename below.
  std::string why;
  qxagent::CreateFoldersForWriting(target.parent_path(), &why);
  if (!why.empty()) {
    QXLOG(TL::Error, "[AutoUpdate]: Not moving downloaded file {} into folder {}: {}", source.string(),
          target.parent_path().string(), why);
    return false;
  }
  // With an error code, a failed rename is reported here instead of thrown. A rename replaces a
  // file already at the target, but it does not copy between file systems: the download folder and
  // the target have to be on the same one.
  std::error_code error;
  std::filesystem::rename(source, target, error);
  if (error) {
    QXLOG(TL::Info, "[AutoUpdate]: Failed to move downloaded file {} to {}. {}", source.string(),
          target.string(), error.message());
    return false;
  }
  return true;
}

}  // namespace auto_update

bool DownloadBinary(const qxagent::Json& response, const std::filesystem::path& target) {
  QXLOG(qxlogger::TL::Info, "[AutoUpdate]: DownloadBinary: extracting binary");
  const std::string& text = response["agent_binary"].string_value();
  // The limit applies to the encoded text, not to the package: base64 turns 4 characters into 3
  // bytes, so 1000000 characters stand for about 750000 bytes. The check comes before any folder
  // is made, so a short answer leaves the disk untouched.
  if (text.size() < 1000000) {
    QXLOG(qxlogger::TL::Error, "[AutoUpdate]: Downloaded binary size is {}, malformed response from server",
          text.size());
    return false;
  }
  qxagent::CreateFoldersBeforeWriting(target.parent_path());
  const std::vector<unsigned char> bytes = qxagent::Base64Decode(text);
  QXLOG(qxlogger::TL::Info, "[AutoUpdate]: Downloaded binary size is {} bytes", bytes.size());
  qxagent::WriteFileAtomically(bytes, target);
  return true;
}
