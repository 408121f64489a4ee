// TestManagementServer: the management server as end-to-end tests need it, on 127.0.0.1. A python3
// program (test_management_server.py beside this file, sharing no code with the agent: its own TLS,
// line framing and JSON) started by the object and gone with it.
//
// It accepts the agent's TLS connections (its certificate's CN is kDefaultServerHost; a client certificate
// signed by its CA is required), reads "\r\n"-ended lines and checks each to be one JSON object in the
// wire layout ({"a": 1, "b": [1, 2]}, keys in ascending order). A line that passes is kept as a
// ReceivedLine with its connection's number and answered; one that does not is kept as a RefusedLine with
// the reason and not answered. Default answers:
//   HANDSHAKE                   "ok", heartbeat timeout 60 s and period 300 s (an idle link stays up), the
//                               real UTC time as "server_time_UTC" and no "latest_version";
//   HEARTBEAT                   HEARTBEAT_ACK with the heartbeat's "timestamp";
//   DOWNLOAD_ADVANCED_SETTINGS  eTag "settings-1", "Use Proxy in Agent" "no";
//   DOWNLOAD_BATCH_SCHEDULES    eTag "automations-1" and no automations, or what SetAutomations gave;
//   DOWNLOAD_RULES              eTag "rules-1" and no rules;
//   BATCH_INSTANCE_PROGRESS     BATCH_INSTANCE_PROGRESS_ACK "ok" with its "progress_id".
// Connections are numbered from 1 in the order they are accepted; the current connection is the last one
// whose TLS handshake completed, while it is open. Every command below takes effect before it returns:
// a message received after it returns is answered (or withheld) accordingly. The program reports what it
// receives in order, but the agent may act on an answer before this object has heard of the request:
// wait for a record (WaitForMessage, WaitForRefusedLines) rather than read the lists at once.
//
// Threads:   every method may be called from any thread; one thread of the object reads the program's
//            reports.
// Ownership: the destructor kills the program (SIGKILL), which closes its connections, and reaps it.
// Errors:    the constructor throws std::runtime_error when the certificates cannot be made or the server
//            does not come up (a port already taken: the text names it); a command the program does not
//            confirm within 30 s throws std::runtime_error.
// Blocking:  commands wait for the program's confirmation; the waits are bounded by their timeouts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json/json.h"
#include "support/helper_process.h"
#include "support/test_certificates.h"

namespace qxtest {

// The port the agent tries after 443; tests that run the agent take this one.
inline constexpr int kManagementServerPort = 22543;

// The certificates of a server and of the agent that talks to it.
struct ManagementServerCertificates {
  // The CA that signs the other two.
  CertificateFiles ca;
  // CN kDefaultServerHost.
  CertificateFiles server;
  // O=127.0.0.1, CN=agent-1: the agent connects to 127.0.0.1.
  CertificateFiles client;
  // The agent's three files, named as the agent reads them from its configuration folder: "root.cer" (the
  // CA), "client_cert.cer" and "private_key.pem" (unencrypted).
  std::filesystem::path agent_files;
};

// Makes the set with openssl below `folder` (the agent's files in `folder`/agent). Throws
// std::runtime_error when openssl fails.
ManagementServerCertificates MakeManagementServerCertificates(const std::filesystem::path& folder);

struct TestManagementServerOptions {
  // 0: a free port (for tests that do not run the agent).
  int port = kManagementServerPort;
  // Made in the server's folder when not given (key generation takes a moment: a suite may share one set).
  std::optional<ManagementServerCertificates> certificates;
  std::filesystem::path python = "/usr/bin/python3";
};

// A line received in the wire layout.
struct ReceivedLine {
  // Position among all received lines, from 0.
  std::size_t index = 0;
  int connection = 0;
  // As received, without its "\r\n".
  std::string text;
  qxagent::Json message;

  const std::string& type() const { return message["message_type"].string_value(); }
};

// A line that is not in the wire layout (or not JSON, or not an object, or without "message_type").
struct RefusedLine {
  int connection = 0;
  // As received, without its "\n" (a "\r" before it stays).
  std::string bytes;
  std::string reason;
};

// Bytes the server wrote on a connection (its answers and what the test sent).
struct SentBytes {
  int connection = 0;
  // For SendRepeated: "fill:<count>:<hex of the bytes>".
  std::string bytes;
};

class TestManagementServer {
 public:
  using Timeout = std::chrono::milliseconds;
  static constexpr Timeout kDefaultTimeout = std::chrono::seconds(30);

  // Makes the certificates in `folder` unless they are given, starts the program and waits until it
  // listens.
  explicit TestManagementServer(const std::filesystem::path& folder,
                                TestManagementServerOptions options = {});
  ~TestManagementServer();
  TestManagementServer(const TestManagementServer&) = delete;
  TestManagementServer& operator=(const TestManagementServer&) = delete;

  int port() const { return port_; }
  const ManagementServerCertificates& certificates() const { return certificates_; }
  // The folder holding the agent's three files.
  const std::filesystem::path& CertificateFolder() const { return certificates_.agent_files; }
  // Copies the agent's three files into `cfg_folder` (made when missing).
  void InstallAgentCertificates(const std::filesystem::path& cfg_folder) const;

  // The answers. Members laid over the default answer to requests of `request_type` (kept until replaced).
  void SetAnswer(const std::string& request_type, const qxagent::Json& members);
  // The automations answered from now on: these schedule items, under a new eTag and a timestamp of now
  // (so the agent takes them over what an earlier server gave it).
  void SetAutomations(const qxagent::Json& batch_schedules);
  // Likewise the rules (an object of alert rules by key) and the advanced settings (an array of items).
  void SetRules(const qxagent::Json& alert_rules);
  void SetAdvancedSettings(const qxagent::Json& settings);
  // Stops answering requests of `request_type` ("BATCH_INSTANCE_PROGRESS", "HEARTBEAT", ...), until
  // ResumeAcks; requests are still received and kept.
  void WithholdAcks(const std::string& request_type);
  void ResumeAcks(const std::string& request_type);

  // Writes on the current connection; false when there is none. Send: the message in the wire layout and
  // "\r\n". SendLine: `text` and "\r\n". SendRaw: the bytes as they are. SendRepeated: `bytes` `count`
  // times over, streamed.
  bool Send(const qxagent::Json& message);
  bool SendLine(const std::string& text);
  bool SendRaw(const std::string& bytes);
  bool SendRepeated(const std::string& bytes, std::size_t count);

  // Cuts the current connection without a TLS close, after writing what was queued on it (a client that
  // takes none of it for 5 s loses the rest); false when there is none.
  bool DropConnection();
  // Closes the listening socket: connections are refused until ResumeListening, which listens on the
  // same port again. Open connections stay.
  void StopListening();
  void ResumeListening();

  // The first received message of `type` (among all so far, from the start) that `predicate` accepts;
  // none when no such message came within `timeout`.
  std::optional<ReceivedLine> WaitForMessage(const std::string& type,
                                             const std::function<bool(const ReceivedLine&)>& predicate = {},
                                             Timeout timeout = kDefaultTimeout);
  // Waits until `count` messages of `type` came; returns all of them so far (fewer on timeout).
  std::vector<ReceivedLine> WaitForMessages(const std::string& type, std::size_t count,
                                            Timeout timeout = kDefaultTimeout);
  // Every received line in the layout, in order; or those of one type.
  std::vector<ReceivedLine> Messages() const;
  std::vector<ReceivedLine> Messages(const std::string& type) const;

  std::vector<RefusedLine> RefusedLines() const;
  // Waits until `count` lines were refused; returns all so far (fewer on timeout).
  std::vector<RefusedLine> WaitForRefusedLines(std::size_t count, Timeout timeout = kDefaultTimeout);

  std::vector<SentBytes> Sent() const;

  // How many connections completed their TLS handshake so far.
  int OpenedConnections() const;
  // Waits until connection `number` is open (or was); false on timeout.
  bool WaitForConnection(int number, Timeout timeout = kDefaultTimeout);
  // Waits until connection `number` has closed, and returns how ("eof", "close_notify", "reset",
  // "dropped", "error ..."); none on timeout.
  std::optional<std::string> WaitForClose(int number, Timeout timeout = kDefaultTimeout);
  // The client certificate's subject of connection `number` ("O=127.0.0.1,CN=agent-1"); "" when unknown.
  std::string ClientSubject(int number) const;
  // The reasons of failed TLS handshakes, in order.
  std::vector<std::string> FailedHandshakes() const;

 private:
  struct Connection {
    std::string subject;
    std::optional<std::string> closed;
  };

  // Runs one command of the control channel and returns the program's result ("ok", "none", ...).
  std::string Command(const std::string& verb, const std::string& argument = "");
  bool SendCommand(const std::string& verb, const std::string& argument);
  void ReadReports();
  // Takes one report line; called with mutex_ held.
  void TakeReport(const std::string& line);

  // Constant after construction.
  ManagementServerCertificates certificates_;
  std::unique_ptr<HelperProcess> process_;
  int port_ = 0;
  int control_ = -1;

  // Serialises the writes of commands.
  std::mutex control_mutex_;

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ReceivedLine> received_;
  std::vector<RefusedLine> refused_;
  std::vector<SentBytes> sent_;
  std::map<int, Connection> connections_;
  std::vector<std::string> failed_handshakes_;
  std::map<long, std::string> results_;
  long next_sequence_ = 0;
  bool ended_ = false;

  std::thread reader_;
};

}  // namespace qxtest
