// DownloadFileToolOptions: the retry counts, time limits and proxy addresses of one download with curl.
//
// A plain value copied whole into the download tool. The defaults are the ones the self-updater starts
// from: 5 retries 30 s apart within 15 minutes, 15 s to connect, 30 minutes for one transfer, no proxy.
// Nothing here raises.
#pragma once

#include <chrono>
#include <string>

namespace download_tool {

struct DownloadFileToolOptions {
  DownloadFileToolOptions()
      : retries(5), retry_delay(30), retry_max_time(900), connect_timeout(15), max_time(1800) {}

  // curl "--retry".
  int retries;
  // curl "--retry-delay".
  std::chrono::seconds retry_delay;
  // curl "--retry-max-time", and also how long the agent waits for curl before it stops it.
  std::chrono::seconds retry_max_time;
  // curl "--connect-timeout".
  std::chrono::seconds connect_timeout;
  // curl "--max-time": the limit of one transfer.
  std::chrono::seconds max_time;
  // Given to curl as "http_proxy" and "HTTP_PROXY" when not empty; may hold credentials.
  std::string http_proxy;
  // Given to curl as "https_proxy" and "HTTPS_PROXY" when not empty; may hold credentials.
  std::string https_proxy;
};

}  // namespace download_tool
