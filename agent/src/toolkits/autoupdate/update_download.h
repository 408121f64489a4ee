// The body of the self-updater's download thread (the direct road): curl's options for a link that stays
// valid for a while, the download of the link with the proxy of the settings, and the move of the
// downloaded file to the installer path. DownloadBinary (auto_updater.h), the writer of the pushed road,
// is defined beside them.
//
// Threads:   any thread; nothing is kept between calls. The self-updater runs FetchInstaller on its
//            download thread.
// Ownership: the tool FetchInstaller returns owns the downloaded file until it is moved away.
// Errors:    FetchInstaller raises the errors of the download tool's StartDownload (temporary file, launch
//            of curl); a download that fails is logged and gives null. MoveDownloadedFile raises the
//            std::filesystem errors of making the target's folder; a refused folder or a failed move is
//            logged and gives false.
// Blocking:  FetchInstaller waits for curl until it ends or `stop` turns true.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "foundation/settings/agent_settings_manager.h"
#include "processes/download_file_tool.h"

namespace auto_update {

// curl's options for a link valid `link_expiration_timeout_secs` seconds, spread over its retries, with the
// proxies of the settings.
download_tool::DownloadFileToolOptions DirectDownloadOptions(
    const qxagent::AgentSettingsManager::Ptr& settings, int link_expiration_timeout_secs);

// Downloads `link` (the package of `version`) into `folder` with `curl_program`; the tool holding the
// downloaded file, or null when the download did not start or did not complete.
std::shared_ptr<download_tool::IDownloadFileTool> FetchInstaller(
    const std::filesystem::path& folder, const std::string& link, const std::string& version,
    const download_tool::DownloadFileToolOptions& options, const std::filesystem::path& curl_program,
    const std::function<bool()>& stop);

// Moves the file that `tool` downloaded to `target`, making its folder; never into a folder that another
// user could lead elsewhere, since the package is run as root from there.
bool MoveDownloadedFile(download_tool::IDownloadFileTool& tool, const std::filesystem::path& target);

}  // namespace auto_update
