// The pure steps of a curl download: its command line and the environment entries it adds.
#pragma once

#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "processes/download_file_tool_options.h"

namespace download_tool {

// "-sS", "--fail", "--globoff" (the url is taken as written: [] and {} are no globs), "--tlsv1.2",
// "--proto" "=https", "--proto-redir" "=https", then the retry and time options in whole seconds, "-o"
// `output` and the url last.
std::vector<std::string> BuildCurlArguments(const DownloadFileToolOptions& options,
                                            const std::filesystem::path& output, const std::string& url);

// "http_proxy" and "HTTP_PROXY" from the http proxy, "https_proxy" and "HTTPS_PROXY" from the https
// proxy; an empty proxy adds no entry.
std::unordered_map<std::string, std::string> BuildCurlEnvironment(const DownloadFileToolOptions& options);

}  // namespace download_tool
