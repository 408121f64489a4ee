// TLS peers on 127.0.0.1 (or ::1) for tests of the agent's TLS client: a scripted python3 ssl server
// (TlsPeer) and openssl's own s_server (OpensslServer). Each is started by the test on a free port and goes
// with its object.
//
// TlsPeer accepts any number of connections, each on a thread of its own, and plays the same script on
// each. It runs TLS over ssl.MemoryBIO, so it can send exactly the records a test asks for, half of one
// included. It reports, one line each, in this order per connection:
//   "ACCEPTED"                       a connection came;
//   "SNI <name>"                     the client's server name indication ("" without one);
//   "HANDSHAKE <version> <cipher>"   the handshake completed ("HANDSHAKE TLSv1.3 TLS_AES_256_GCM_SHA384"),
//   or "HANDSHAKE_FAILED <reason>"   it failed (the peer sends its alert and closes);
//   "CLIENT_CERT <subject>"          the client certificate's subject ("O=127.0.0.1,CN=agent-1"), verified
//                                    against TlsPeerOptions::client_ca, or "CLIENT_CERT none";
//   "RECEIVED <hex>"                 application data from the client, as it came;
//   "CLOSED <how>"                   the connection ended: "close_notify" (the client's close notice came),
//                                    "eof" (the stream ended without one), "reset", or "error <reason>".
// After its script the peer reads until the client goes, sending nothing: a silent server. A script may
// give the first connection steps of its own (TlsPeerScript::ThenOnLaterConnections).
//
// Threads:   every method may be called from any thread.
// Errors:    the constructors throw std::runtime_error when the peer does not come up.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/reporting_process.h"
#include "support/test_certificates.h"

namespace qxtest {

// k10 and k11 lower the peer's security level to 0, as these old versions need with OpenSSL 3.
enum class TlsVersion { k10, k11, k12, k13 };

struct TlsPeerOptions {
  // The certificate (with any chain after it) and key the peer presents.
  CertificateFiles server{};
  // Asks for a client certificate and verifies it against this file; empty: none is asked for.
  std::filesystem::path client_ca{};
  // This version only.
  TlsVersion version = TlsVersion::k13;
  // The TLS 1.2 suites in openssl's notation, always set explicitly (python builds differ in their
  // defaults): "AES128-GCM-SHA256" has RSA key exchange, "ECDHE-RSA-AES128-GCM-SHA256" has not.
  std::string ciphers = "AES128-GCM-SHA256:AES256-GCM-SHA384";
  // False: the peer accepts and never answers, not even the handshake.
  bool handshake = true;
  // The loopback address it listens on: "127.0.0.1", or "::1" for IPv6.
  std::string address = "127.0.0.1";
};

// What TlsPeer does on each connection after the handshake, step by step.
class TlsPeerScript {
 public:
  // Sends `bytes` as one TLS record (several when longer than 16384 bytes).
  TlsPeerScript& Send(const std::string& bytes);
  // Sends `bytes` repeated `count` times, in records of 16384 bytes: lines too long for a command line.
  TlsPeerScript& SendRepeated(const std::string& bytes, std::size_t count);
  // Sends the first half of the record(s) carrying `bytes` and keeps the rest for SendRest.
  TlsPeerScript& SendHalf(const std::string& bytes);
  TlsPeerScript& SendRest();
  TlsPeerScript& Pause(std::chrono::milliseconds time);
  // Reads (and reports) until what the client sent since the previous Expect contains `bytes`; ends the
  // connection's script when the client goes first.
  TlsPeerScript& Expect(const std::string& bytes);
  // Sends the close notice, then reads until the client's notice or the end of the stream, and closes.
  TlsPeerScript& Close();
  // Closes the socket with a reset (RST), sending no close notice.
  TlsPeerScript& Reset();
  // Stops reading for good and keeps the connection open: a client that writes fills the buffers.
  TlsPeerScript& Hold();
  // The steps after this one are played on every connection after the first, the steps before it on the
  // first only.
  TlsPeerScript& ThenOnLaterConnections();

  const std::vector<std::string>& steps() const { return steps_; }

 private:
  std::vector<std::string> steps_;
};

class TlsPeer {
 public:
  // `scratch` takes the peer's script.
  TlsPeer(const std::filesystem::path& scratch, const TlsPeerOptions& options,
          const TlsPeerScript& script = {});

  int port() const { return port_; }

  // The text after "<kind> " of the earliest report line of that kind not yet taken ("SNI", "HANDSHAKE",
  // "CLIENT_CERT", ...); the line is taken. None within `timeout`.
  std::optional<std::string> WaitFor(const std::string& kind,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits until the bytes received over all connections, joined, contain `bytes`.
  bool WaitForReceived(const std::string& bytes,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The bytes received over all connections so far, joined.
  std::string Received() const;
  // Every report line so far.
  std::vector<std::string> Lines() const { return process_->Lines(); }

 private:
  std::unique_ptr<ReportingProcess> process_;
  int port_ = 0;
};

struct OpensslServerOptions {
  CertificateFiles server{};
  // Demands a client certificate (-Verify) and verifies it against this file; empty: none is asked for.
  std::filesystem::path client_ca{};
  TlsVersion version = TlsVersion::k13;
  // TLS 1.2 suites (-cipher).
  std::string ciphers = "AES128-GCM-SHA256";
  // The server's order of the suites, not the client's, decides (-serverpref).
  bool server_preference = false;
};

// `openssl s_server` with its standard input held open by itself (it ends when its input ends). Its
// output (standard error included) is readable line by line; it serves one connection at a time.
class OpensslServer {
 public:
  explicit OpensslServer(const OpensslServerOptions& options);

  int port() const { return port_; }
  // Types `line` and a line feed on the server's standard input, as a user at its console would: text
  // goes to the client; "R" alone asks a TLS 1.2 client to renegotiate. False when it cannot be written.
  bool Type(const std::string& line);
  // The earliest output line beginning with `prefix` not yet taken, which this call takes.
  std::optional<std::string> WaitForLine(const std::string& prefix,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::vector<std::string> Lines() const { return process_->Lines(); }

 private:
  std::unique_ptr<ReportingProcess> process_;
  int port_ = 0;
};

}  // namespace qxtest
