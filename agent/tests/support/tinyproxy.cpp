#include "support/tinyproxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace qxtest {

namespace {

constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";
// The last line tinyproxy logs before it takes connections.
constexpr const char* kReadyLine = "Starting main loop. Accepting connections.";
constexpr int kAttempts = 5;

// A port of 127.0.0.1 that was free a moment ago. Another program may take it before tinyproxy does;
// the constructor then tries again.
int PickFreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), "socket");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "bind 127.0.0.1:0");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

void WriteConfig(const std::filesystem::path& file, int port) {
  std::ofstream config(file, std::ios::trunc);
  config << "Port " << port << "\n"
         << "Listen 127.0.0.1\n"
         << "Allow 127.0.0.1\n"
         << "BasicAuth " << TinyProxy::kUser << " " << TinyProxy::kPassword << "\n"
         << "Timeout 60\n"
         << "LogLevel Info\n";
  if (!config) {
    throw std::runtime_error("cannot write " + file.string());
  }
}

}  // namespace

TinyProxy::TinyProxy(const std::filesystem::path& scratch) {
  const std::filesystem::path config = scratch / "tinyproxy.conf";
  for (int attempt = 0; attempt < kAttempts && !process_; ++attempt) {
    const int port = PickFreePort();
    WriteConfig(config, port);
    auto process =
        std::make_unique<HelperProcess>(std::vector<std::string>{kTinyproxy, "-d", "-c", config.string()});
    // Without the line, tinyproxy has ended (most likely the port was taken) and its output is closed.
    std::optional<std::string> line;
    do {
      line = process->ReadLine(std::chrono::seconds(30));
    } while (line && line->find(kReadyLine) == std::string::npos);
    if (line) {
      process_ = std::move(process);
      port_ = port;
    }
  }
  if (!process_) {
    throw std::runtime_error("tinyproxy did not start");
  }
  drain_ = std::thread([process = process_.get()] { process->ReadEveryLine([](const std::string&) {}); });
}

TinyProxy::~TinyProxy() {
  // The reader ends when the output closes, which the kill brings; HelperProcess then reaps.
  ::kill(process_->pid(), SIGKILL);
  drain_.join();
  process_.reset();
}

std::string TinyProxy::Url(const std::string& user, const std::string& password) const {
  const std::string credentials = user.empty() ? "" : user + ":" + password + "@";
  return "http://" + credentials + "127.0.0.1:" + std::to_string(port_);
}

}  // namespace qxtest
