// Local servers on 127.0.0.1 for tests of programs that talk HTTP (curl): a file server over http or
// https, and a recording proxy. Each is python3 started by the test on a free port; it goes with its
// object.
//
// The file server serves the files of a folder and answers 404 for a file that is not there; the path
// "/hang" is accepted and never answered. Marker files beside a served file change its answer while they
// exist: with "<file>.cut" the headers announce the whole length but only the first half of the body is
// sent before the connection closes; with "<file>.hang" the request is never answered. Every request it
// receives is reported as a line "REQUEST <path>" (WaitForLine), so a test can wait for the moment a
// client is being served.
//
// The proxy forwards plain requests ("GET http://127.0.0.1:...") and tunnels CONNECT requests to
// 127.0.0.1 only, and reports each as "PROXY <request line>|<Proxy-Authorization value>".
//
// The scripted proxy forwards nothing: it reads a request head, reports it byte for byte
// (WaitForTunnelRequest) and the user:password of its Proxy-Authorization as python's base64 decodes it
// ("CREDENTIALS <text>"), then plays its ProxyScript, for replies that no real proxy gives on demand.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/helper_process.h"

namespace qxtest {

// A self-signed certificate for 127.0.0.1 (CN and subjectAltName) and its key, made with openssl in
// `folder` as cert.pem and key.pem.
struct TlsFiles {
  std::filesystem::path certificate;
  std::filesystem::path key;
};
TlsFiles MakeSelfSignedCertificate(const std::filesystem::path& folder);

// What the scripted proxy does after it has read a request head, step by step; after the last step it
// keeps the connection open until the client closes it.
class ProxyScript {
 public:
  // Writes these bytes.
  ProxyScript& Send(const std::string& bytes);
  ProxyScript& Pause(std::chrono::milliseconds time);
  // Closes the connection at once.
  ProxyScript& Close();
  // Writes header lines without end until the client goes.
  ProxyScript& Endless();
  // Writes one byte each period until the client goes.
  ProxyScript& Trickle(std::chrono::milliseconds every);

  const std::vector<std::string>& steps() const { return steps_; }

 private:
  std::vector<std::string> steps_;
};

class LocalHttpServer {
 public:
  // Serves `root` over http, or over https with `tls`. `scratch` takes the server's script.
  static std::unique_ptr<LocalHttpServer> ServeFolder(const std::filesystem::path& scratch,
                                                      const std::filesystem::path& root,
                                                      const std::optional<TlsFiles>& tls = std::nullopt);
  static std::unique_ptr<LocalHttpServer> Proxy(const std::filesystem::path& scratch);
  // The same proxy listening on ::1 (its Url still names 127.0.0.1); throws when ::1 cannot be bound.
  static std::unique_ptr<LocalHttpServer> ProxyOnIpv6Loopback(const std::filesystem::path& scratch);
  static std::unique_ptr<LocalHttpServer> ScriptedProxy(const std::filesystem::path& scratch,
                                                        const ProxyScript& script);

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https) followed by `path`.
  std::string Url(const std::string& path) const;
  // The next reported line beginning with `prefix`; none within `timeout`.
  std::optional<std::string> WaitForLine(const std::string& prefix,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The next request head that the scripted proxy read; none within `timeout`.
  std::optional<std::string> WaitForTunnelRequest(
      std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  LocalHttpServer(const std::filesystem::path& scratch, const std::vector<std::string>& arguments,
                  std::string scheme);

  std::unique_ptr<HelperProcess> process_;
  std::string scheme_;
  int port_ = 0;
};

}  // namespace qxtest
