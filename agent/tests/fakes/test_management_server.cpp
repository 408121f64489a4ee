/*
 * Runs a Python script as a separate management server process and drives it from the test.
 * Commands go out over a loopback control socket as numbered lines, and the script's standard
 * output brings back both their results and reports of what happened on its connections. One
 * reader thread turns those lines into the recorded state under mutex_ and signals changed_, on
 * which the Wait methods and Command sleep. When the output ends, ended_ releases them all, so a
 * dead server does not cost a test its full timeout.
 */
#include "fakes/test_management_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "transport/server_host.h"

namespace qxtest {

namespace {

// The build gives the script's absolute path.
const std::filesystem::path kScript = QX_TEST_MANAGEMENT_SERVER_SCRIPT;

constexpr std::chrono::seconds kStartTimeout{30};
constexpr std::chrono::seconds kCommandTimeout{30};

// Two lowercase digits per byte, so CR LF becomes "0d0a". Commands and reports are single lines
// split at spaces, and hex lets arbitrary bytes travel inside them.
std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Where char is signed, a byte such as 0xff would be negative and the shift would index before
    // kDigits.
    const auto byte = static_cast<unsigned char>(c);
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0xf]);
  }
  return hex;
}

std::string FromHex(std::string_view hex) {
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  // Comparing i + 1 keeps an empty text out of the loop, where size() - 1 would wrap around; an
  // odd last digit is dropped.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// Splits "<word> <word> <rest>" into its first `count` words and the rest (which may hold spaces).
std::vector<std::string> SplitWords(const std::string& line, std::size_t count) {
  // With count 2, "DONE 5 ok then" gives "DONE", "5" and "ok then", and "DONE 5" gives an empty
  // rest. A line that runs out of words early gives fewer parts: "DONE" alone yields just "DONE"
  // and "", so a caller must check before it reads the third.
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (parts.size() < count) {
    const std::size_t space = line.find(' ', start);
    if (space == std::string::npos) {
      parts.push_back(line.substr(start));
      start = line.size();
      break;
    }
    parts.push_back(line.substr(start, space - start));
    start = space + 1;
  }
  parts.push_back(start <= line.size() ? line.substr(start) : std::string());
  return parts;
}

// The caller owns the returned descriptor. SOCK_CLOEXEC keeps it from being inherited by programs
// the test starts later.
int ConnectControl(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), "socket");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINTR) {
      // Saved first, because close may overwrite errno before the exception is built.
      const int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), "connect to the server's control port");
    }
  }
  return fd;
}

// A new eTag for each document a test sets, and a timestamp that is not lower than an earlier server's.
qxagent::Json::object NewDocumentMembers(const std::string& prefix) {
  // Shared by all documents of the test process, so two made within the same millisecond still get
  // different eTags, such as "rules-1700000000000-4" and "rules-1700000000000-5".
  static std::atomic<int> documents{0};
  const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  return qxagent::Json::object{
      {"eTag", prefix + "-" + std::to_string(now) + "-" + std::to_string(++documents)}, {"timestamp", now}};
}

}  // namespace

// Issues the server's and the agent's certificates from one new CA, so that each side can verify
// the other against the same root, and installs the agent's set under folder/agent. The server's
// common name is the default server host.
ManagementServerCertificates MakeManagementServerCertificates(const std::filesystem::path& folder) {
  TestPki pki(folder / "ca", "Quorvex Test Management CA");
  ManagementServerCertificates set;
  set.ca = pki.ca();
  set.server =
      pki.Issue("server", CertificateSpec().Subject(std::string("/CN=") + qxagent::kDefaultServerHost));
  set.client = pki.Issue("client", CertificateSpec().Subject("/O=127.0.0.1/CN=agent-1"));
  set.agent_files = folder / "agent";
  qxtest::InstallAgentCertificates(set.agent_files, set.ca.certificate, set.client);
  return set;
}

TestManagementServer::TestManagementServer(const std::filesystem::path& folder,
                                           TestManagementServerOptions options) {
  // Certificates passed in the options let several servers share one CA, so an agent set up for
  // one can also connect to the next.
  certificates_ = options.certificates ? *options.certificates
                                       : MakeManagementServerCertificates(folder / "certificates");
  // The -u switch turns off Python's output buffering; in a pipe the READY line and later reports
  // would otherwise sit in the buffer while the test waits.
  process_ = std::make_unique<HelperProcess>(std::vector<std::string>{
      options.python.string(), "-u", kScript.string(), "--port", std::to_string(options.port), "--cert",
      certificates_.server.certificate.string(), "--key", certificates_.server.key.string(), "--client-ca",
      certificates_.ca.certificate.string()});
  // Read on this thread before reader_ starts, so the two never compete for the program's output.
  const std::optional<std::string> ready = process_->ReadLine(kStartTimeout);
  if (!ready || !ready->starts_with("READY ")) {
    throw std::runtime_error("the test management server did not start: " +
                             (ready ? ready->substr(ready->starts_with("ERROR ") ? 6 : 0)
                                    : std::string("no report within the start time")));
  }
  // "READY 40001 40002" gives 40001 as the port for agents and 40002 as the control port.
  const std::vector<std::string> words = SplitWords(*ready, 2);
  port_ = std::stoi(words[1]);
  control_ = ConnectControl(std::stoi(words[2]));
  // Started last, when the start report has been taken and the control socket is open. From here
  // on only this thread reads the output.
  reader_ = std::thread([this] { ReadReports(); });
}

TestManagementServer::~TestManagementServer() {
  // The reader ends when the program's output closes, which the kill brings; HelperProcess then reaps.
  ::kill(process_->pid(), SIGKILL);
  // Joined before process_ is reset, because ReadReports still uses process_ until the output
  // ends.
  reader_.join();
  ::close(control_);
  process_.reset();
}

void TestManagementServer::InstallAgentCertificates(const std::filesystem::path& cfg_folder) const {
  // The qualification is needed: inside the class the plain name finds this one-argument member,
  // which hides the free function.
  qxtest::InstallAgentCertificates(cfg_folder, certificates_.ca.certificate, certificates_.client);
}

void TestManagementServer::SetAnswer(const std::string& request_type, const qxagent::Json& members) {
  // Returns once the server has confirmed the command, so a request the agent makes afterwards
  // meets the new answer.
  Command("ANSWER", request_type + " " + members.dump());
}

void TestManagementServer::SetAutomations(const qxagent::Json& batch_schedules) {
  // Each call makes a fresh eTag, so setting the same schedules twice still presents them as a new
  // document.
  qxagent::Json::object members = NewDocumentMembers("automations");
  members["batch_schedules"] = batch_schedules;
  SetAnswer("DOWNLOAD_BATCH_SCHEDULES", qxagent::Json(std::move(members)));
}

void TestManagementServer::SetRules(const qxagent::Json& alert_rules) {
  qxagent::Json::object members = NewDocumentMembers("rules");
  members["alert_rules"] = alert_rules;
  SetAnswer("DOWNLOAD_RULES", qxagent::Json(std::move(members)));
}

void TestManagementServer::SetAdvancedSettings(const qxagent::Json& settings) {
  qxagent::Json::object members = NewDocumentMembers("settings");
  members["settings"] = settings;
  SetAnswer("DOWNLOAD_ADVANCED_SETTINGS", qxagent::Json(std::move(members)));
}

void TestManagementServer::WithholdAcks(const std::string& request_type) {
  Command("WITHHOLD", request_type);
}

void TestManagementServer::ResumeAcks(const std::string& request_type) {
  Command("RESUME", request_type);
}

bool TestManagementServer::Send(const qxagent::Json& message) {
  return SendRaw(message.dump() + "\r\n");
}

bool TestManagementServer::SendLine(const std::string& text) {
  return SendRaw(text + "\r\n");
}

bool TestManagementServer::SendRaw(const std::string& bytes) {
  // Goes out byte for byte, with no line ending added, so a test can send partial or malformed
  // lines.
  return SendCommand("SEND", ToHex(bytes));
}

bool TestManagementServer::SendRepeated(const std::string& bytes, std::size_t count) {
  if (bytes.empty() || count == 0) {
    // Nothing to repeat, but the server is still asked, so the result comes from it as for any
    // other send.
    return SendRaw("");
  }
  // The pattern crosses the control socket once with its count, so a very large send needs only a
  // short command.
  return SendCommand("FILL", std::to_string(count) + " " + ToHex(bytes));
}

bool TestManagementServer::DropConnection() {
  return SendCommand("DROP", "");
}

void TestManagementServer::StopListening() {
  Command("STOP_LISTENING");
}

void TestManagementServer::ResumeListening() {
  Command("LISTEN");
}

std::optional<ReceivedLine> TestManagementServer::WaitForMessage(
    const std::string& type, const std::function<bool(const ReceivedLine&)>& predicate, Timeout timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Starts at the first message recorded, so one that arrived before the call also matches. The
  // index outlives each wake-up, which is what keeps the predicate from seeing a message twice.
  std::size_t looked_at = 0;
  std::optional<ReceivedLine> found;
  // Each message is offered to the predicate once, in order.
  const auto find = [&] {
    for (; looked_at < received_.size(); ++looked_at) {
      const ReceivedLine& line = received_[looked_at];
      if (line.type() == type && (!predicate || predicate(line))) {
        found = line;
        return true;
      }
    }
    // Ends the wait without a match when the server is gone; found then stays empty, as it does
    // after a timeout.
    return ended_;
  };
  changed_.wait_for(lock, timeout, find);
  return found;
}

std::vector<ReceivedLine> TestManagementServer::WaitForMessages(const std::string& type, std::size_t count,
                                                                Timeout timeout) {
  std::vector<ReceivedLine> found;
  std::unique_lock<std::mutex> lock(mutex_);
  std::size_t looked_at = 0;
  // Each pass takes all matching messages recorded so far, so the result may hold more than count,
  // or fewer after a timeout or the server's end.
  changed_.wait_for(lock, timeout, [&] {
    for (; looked_at < received_.size(); ++looked_at) {
      if (received_[looked_at].type() == type) {
        found.push_back(received_[looked_at]);
      }
    }
    return found.size() >= count || ended_;
  });
  return found;
}

std::vector<ReceivedLine> TestManagementServer::Messages() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::vector<ReceivedLine> TestManagementServer::Messages(const std::string& type) const {
  std::vector<ReceivedLine> found;
  const std::lock_guard<std::mutex> lock(mutex_);
  for (const ReceivedLine& line : received_) {
    if (line.type() == type) {
      found.push_back(line);
    }
  }
  return found;
}

std::vector<RefusedLine> TestManagementServer::RefusedLines() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return refused_;
}

std::vector<RefusedLine> TestManagementServer::WaitForRefusedLines(std::size_t count, Timeout timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return refused_.size() >= count || ended_; });
  return refused_;
}

std::vector<SentBytes> TestManagementServer::Sent() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

int TestManagementServer::OpenedConnections() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(connections_.size());
}

bool TestManagementServer::WaitForConnection(int number, Timeout timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The wait also succeeds when the server ends, so the number is looked up again to tell the two
  // apart.
  return changed_.wait_for(lock, timeout, [&] { return connections_.contains(number) || ended_; }) &&
         connections_.contains(number);
}

std::optional<std::string> TestManagementServer::WaitForClose(int number, Timeout timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A connection not opened yet counts as not closed, so the wait may begin before it exists. An
  // empty reason still counts as closed, because the optional then holds a value.
  const auto closed = [&]() -> std::optional<std::string> {
    const auto it = connections_.find(number);
    return it != connections_.end() ? it->second.closed : std::nullopt;
  };
  changed_.wait_for(lock, timeout, [&] { return closed().has_value() || ended_; });
  return closed();
}

std::string TestManagementServer::ClientSubject(int number) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto it = connections_.find(number);
  return it != connections_.end() ? it->second.subject : std::string();
}

std::vector<std::string> TestManagementServer::FailedHandshakes() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return failed_handshakes_;
}

// Maps "ok" to true and "none" to false. Results starting with "error " have already raised in
// Command, so any other word raises here.
bool TestManagementServer::SendCommand(const std::string& verb, const std::string& argument) {
  const std::string result = Command(verb, argument);
  if (result == "ok") {
    return true;
  }
  if (result == "none") {
    return false;
  }
  throw std::runtime_error("test management server: " + verb + " failed: " + result);
}

// Sends "<sequence> <verb> <argument>" and waits for the DONE report with the same number, so
// calls from several threads each get their own result. The argument must not hold a line break,
// which would end the command early.
std::string TestManagementServer::Command(const std::string& verb, const std::string& argument) {
  long sequence = 0;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    sequence = ++next_sequence_;
  }
  const std::string line = std::to_string(sequence) + " " + verb + " " + argument + "\n";
  {
    // Held for the whole line, since send may take only part of it and another thread's command
    // could land in the middle. It is released before the wait, so others can send meanwhile.
    const std::lock_guard<std::mutex> lock(control_mutex_);
    std::size_t written = 0;
    while (written < line.size()) {
      // With MSG_NOSIGNAL a server that has gone gives an EPIPE error here instead of a SIGPIPE
      // that would kill the test process.
      const ssize_t count = ::send(control_, line.data() + written, line.size() - written, MSG_NOSIGNAL);
      if (count < 0 && errno == EINTR) {
        continue;
      }
      if (count <= 0) {
        throw std::system_error(errno, std::generic_category(), "test management server: write " + verb);
      }
      written += static_cast<std::size_t>(count);
    }
  }
  std::unique_lock<std::mutex> lock(mutex_);
  // An answer that came just before the server ended is still used; only a missing one raises.
  if (!changed_.wait_for(lock, kCommandTimeout, [&] { return results_.contains(sequence) || ended_; }) ||
      !results_.contains(sequence)) {
    throw std::runtime_error("test management server: no answer to " + verb);
  }
  std::string result = std::move(results_[sequence]);
  results_.erase(sequence);
  if (result.starts_with("error ")) {
    throw std::runtime_error("test management server: " + verb + " failed: " + result.substr(6));
  }
  return result;
}

void TestManagementServer::ReadReports() {
  process_->ReadEveryLine([this](std::string line) {
    // The report is recorded under the same lock the waiters test their conditions with, so no
    // wake-up falls between a check and the sleep after it.
    const std::lock_guard<std::mutex> lock(mutex_);
    TakeReport(line);
    changed_.notify_all();
  });
  const std::lock_guard<std::mutex> lock(mutex_);
  // Set after the last report is recorded, so a waiter that sees it has everything the server
  // printed.
  ended_ = true;
  changed_.notify_all();
}

// Called with mutex_ held. Reports read "<kind> <number> <rest>", where the number is a command's
// sequence for DONE and a connection's for the other kinds handled here.
void TestManagementServer::TakeReport(const std::string& line) {
  const std::vector<std::string> words = SplitWords(line, 2);
  const std::string& kind = words[0];
  if (kind == "DONE") {
    results_[std::stol(words[1])] = words[2];
    return;
  }
  // Such a line has no number, which stoi would reject, and may lack the third part read below.
  if (words[1].empty()) {
    return;
  }
  const int connection = std::stoi(words[1]);
  const std::string& rest = words[2];
  if (kind == "RECEIVED") {
    // The size before the insertion becomes the line's index, so the first message gets 0 and
    // indexes follow arrival order across connections.
    received_.push_back(ReceivedLine{received_.size(), connection, rest, qxagent::Json::parse(rest)});
  } else if (kind == "REFUSED") {
    // The rest is the refused bytes in hex, then the reason, which may hold spaces: "0d0a too
    // short" gives CR LF and "too short".
    const std::vector<std::string> parts = SplitWords(rest, 1);
    refused_.push_back(RefusedLine{connection, FromHex(parts[0]), parts[1]});
  } else if (kind == "SENT") {
    // Repeated sends are recorded by their "fill:" description instead of their bytes. Hex text
    // cannot be mistaken for one, as "i" is not a hex digit.
    sent_.push_back(SentBytes{connection, rest.starts_with("fill:") ? rest : FromHex(rest)});
  } else if (kind == "OPENED") {
    connections_[connection].subject = rest;
  } else if (kind == "CLOSED") {
    connections_[connection].closed = rest;
  } else if (kind == "TLS_FAILED") {
    failed_handshakes_.push_back(rest);
  }
}

}  // namespace qxtest
