// TinyProxy: a real HTTP proxy (tinyproxy) on 127.0.0.1 for tests of proxied connections. It asks for
// basic authentication as kUser with kPassword, answers CONNECT to any port, and forwards plain requests.
//
// The constructor picks a free port (tinyproxy refuses port 0), writes the configuration into `scratch`
// and returns once tinyproxy accepts connections. Its log is read and dropped on a thread of the object,
// so that a long test never fills the pipe and stalls the proxy. The destructor kills tinyproxy and reaps
// it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "support/helper_process.h"

namespace qxtest {

class TinyProxy {
 public:
  static constexpr const char* kUser = "user";
  static constexpr const char* kPassword = "secret";

  // Throws std::runtime_error when tinyproxy does not come up (after a few tries on other ports).
  explicit TinyProxy(const std::filesystem::path& scratch);
  ~TinyProxy();
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  int port() const { return port_; }
  // "http://<user>:<password>@127.0.0.1:<port>", or without credentials when `user` is empty.
  std::string Url(const std::string& user = kUser, const std::string& password = kPassword) const;

 private:
  std::unique_ptr<HelperProcess> process_;
  int port_ = 0;
  // Reads the log until tinyproxy ends.
  std::thread drain_;
};

}  // namespace qxtest
