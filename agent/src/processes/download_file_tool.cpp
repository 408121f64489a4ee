#include "processes/download_file_tool.h"

#include <optional>
#include <utility>

#include "foundation/files/temporary_path.h"
#include "foundation/log/logger.h"
#include "processes/child_process.h"
#include "processes/download_file_tool_internal.h"

namespace download_tool {

namespace {

constexpr std::chrono::milliseconds kWaitPoll{50};
constexpr const char* kTemporaryPrefix = "download";
constexpr const char* kTemporarySuffix = ".tmp";

std::string Seconds(std::chrono::seconds value) {
  return std::to_string(value.count());
}

class DownloadFileTool : public IDownloadFileTool {
 public:
  DownloadFileTool(std::filesystem::path folder, const DownloadFileToolOptions& options,
                   std::filesystem::path curl_program)
      : curl_program_(std::move(curl_program)), folder_(std::move(folder)), options_(options) {}

  ~DownloadFileTool() override {
    // curl goes before its file: removed under a curl that has not opened it yet, the file would be
    // made again by curl and left behind.
    child_.reset();
  }

  bool StartDownload(const std::string& url) override {
    if (child_ && child_->IsRunning()) {
      return false;
    }
    if (url.starts_with('-')) {
      // The address comes from the server; curl would take such a text as one of its own options.
      QXLOG(qxlogger::TL::Error, "Refused to download {}: an address may not begin with '-'", url);
      return false;
    }
    if (!IsHttpsUrl(url)) {
      // Anything else would let the package that is installed as root come from a local file or from
      // anyone on the path.
      QXLOG(qxlogger::TL::Error, "Refused to download {}: only https:// addresses are downloaded", url);
      return false;
    }
    url_ = url;
    // The previous curl has ended, so its file can go before the new one is made.
    child_ = process_tools::MakeChildProcess();
    temporary_file_.reset();
    temporary_file_ = std::make_unique<qxagent::TemporaryFile>(kTemporaryPrefix, kTemporarySuffix, folder_);
    try {
      return child_->Launch(curl_program_, BuildCurlArguments(options_, temporary_file_->GetPath(), url_),
                            BuildCurlEnvironment(options_), std::shared_ptr<process_tools::IUserSession>(),
                            true);
    } catch (...) {
      // No curl runs: nothing will ever fill the file.
      temporary_file_.reset();
      throw;
    }
  }

  bool WaitForComplete(const std::function<bool()>& stop) override {
    if (!child_) {
      return false;
    }
    const bool ended_by_itself = child_->Wait(
        std::chrono::duration_cast<std::chrono::milliseconds>(options_.retry_max_time), stop, kWaitPoll);
    const std::string output = CollectOutput();
    if (ended_by_itself && child_->GetExitCode() == 0) {
      QXLOG(qxlogger::TL::Info, "Download successfully completed {}", GetResultPath().string());
      return true;
    }
    // curl has ended or been stopped by now: what it left is no download.
    temporary_file_.reset();
    if (stop && stop()) {
      QXLOG(qxlogger::TL::Info, "Failed to download {}. Aborted.", url_);
    } else {
      QXLOG(qxlogger::TL::Info, "Failed to download {}. curl output:{}.", url_, output);
    }
    return false;
  }

  bool IsSucceeded() override { return child_ && !child_->IsRunning() && child_->GetExitCode() == 0; }

  void Cancel() override {
    if (child_ && child_->IsRunning()) {
      child_->Stop();
    }
    temporary_file_.reset();
    child_.reset();
  }

  std::filesystem::path GetResultPath() override {
    if (child_ && child_->GetExitCode() == 0 && temporary_file_) {
      return temporary_file_->GetPath();
    }
    return {};
  }

 private:
  // Standard output and standard error of curl, in the order delivered.
  std::string CollectOutput() {
    std::string output;
    child_->ReadOutput(
        [&output](bool, const std::string& chunk) {
          if (!chunk.empty()) {
            output += chunk;
          }
        },
        process_tools::Encoding::Utf8);
    return output;
  }

  // Constant after construction.
  const std::filesystem::path curl_program_;
  const std::filesystem::path folder_;
  const DownloadFileToolOptions options_;

  std::string url_;
  std::unique_ptr<qxagent::TemporaryFile> temporary_file_;
  std::unique_ptr<process_tools::IChildProcess> child_;
};

}  // namespace

std::vector<std::string> BuildCurlArguments(const DownloadFileToolOptions& options,
                                            const std::filesystem::path& output, const std::string& url) {
  // The url is the server's: without --globoff curl would expand [] and {} in it into several downloads.
  return {"-sS",
          "--fail",
          "--globoff",
          "--tlsv1.2",
          "--proto",
          "=https",
          "--proto-redir",
          "=https",
          "--retry",
          std::to_string(options.retries),
          "--retry-delay",
          Seconds(options.retry_delay),
          "--retry-max-time",
          Seconds(options.retry_max_time),
          "--connect-timeout",
          Seconds(options.connect_timeout),
          "--max-time",
          Seconds(options.max_time),
          "-o",
          output.string(),
          url};
}

bool IsHttpsUrl(const std::string& url) {
  return url.starts_with(kHttpsPrefix);
}

std::unordered_map<std::string, std::string> BuildCurlEnvironment(const DownloadFileToolOptions& options) {
  std::unordered_map<std::string, std::string> environment;
  if (!options.http_proxy.empty()) {
    environment["http_proxy"] = options.http_proxy;
    environment["HTTP_PROXY"] = options.http_proxy;
  }
  if (!options.https_proxy.empty()) {
    environment["https_proxy"] = options.https_proxy;
    environment["HTTPS_PROXY"] = options.https_proxy;
  }
  return environment;
}

std::shared_ptr<IDownloadFileTool> MakeDownloadFileTool(std::filesystem::path folder,
                                                        const DownloadFileToolOptions& options,
                                                        std::filesystem::path curl_program) {
  return std::make_shared<DownloadFileTool>(std::move(folder), options, std::move(curl_program));
}

}  // namespace download_tool
