#include "transport/tcp_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fakes/transport/fixed_proxy_settings.h"
#include "foundation/json/json.h"
#include "foundation/log/console_logger.h"
#include "foundation/log/log_escape.h"
#include "processes/launch_process.h"
#include "support/local_http_server.h"
#include "support/log_capture.h"
#include "support/qx_error.h"
#include "support/temp_dir.h"
#include "support/tinyproxy.h"
#include "transport/tcp_connection_internal.h"

namespace qxagent {
namespace {

using namespace std::chrono_literals;

// Bounds only a failing test: the awaited event comes at once when the code is right.
constexpr auto kBound = 60s;

// Proxy settings as the providers give them: the four texts of a proxy URL; none while disabled.
std::shared_ptr<qxtest::FixedProxySettings> TestProxySettings(int port, std::string user,
                                                              std::string password, bool enabled = true) {
  qxtest::FixedProxySettings::Answers answers;
  answers.name = "Test settings";
  answers.enabled = enabled;
  if (enabled) {
    answers.settings = Json(Json::object{{"agent.proxy.hostname", "127.0.0.1"},
                                         {"agent.proxy.port", std::to_string(port)},
                                         {"agent.proxy.username", std::move(user)},
                                         {"agent.proxy.password", std::move(password)}});
    answers.url = "http://127.0.0.1:" + std::to_string(port);
  }
  return std::make_shared<qxtest::FixedProxySettings>(std::move(answers));
}

std::shared_ptr<proxy::IProxySettings> ProxyAt(int port, std::string user = "", std::string password = "") {
  return TestProxySettings(port, std::move(user), std::move(password));
}

// An owned descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    Reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = -1;
  }

 private:
  int fd_;
};

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// A listening socket on 127.0.0.1 and a free port; nothing is accepted until the test asks.
class Listener {
 public:
  explicit Listener(int backlog = 16) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd_.get(), backlog) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "listener: " << std::strerror(errno);
    }
    port_ = ntohs(address.sin_port);
  }

  int port() const { return port_; }
  int fd() const { return fd_.get(); }

  // The next connection, with the client's address in `peer`.
  Fd Accept(sockaddr_in* peer = nullptr) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    Fd accepted(::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC));
    if (peer != nullptr) {
      *peer = address;
    }
    return accepted;
  }
  // Whether a connection waits to be accepted now.
  bool HasPending() const {
    pollfd entry{fd_.get(), POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1;
  }
  void Close() { fd_.Reset(); }

 private:
  Fd fd_;
  int port_ = 0;
};

// A port of 127.0.0.1 on which nothing listens.
int ClosedPort() {
  return Listener().port();
}

void SendAll(int fd, const std::string& text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Exactly `size` bytes from `fd` (fewer when it ends first).
std::string ReceiveBytes(int fd, std::size_t size) {
  std::string received;
  char buffer[256];
  while (received.size() < size) {
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, size - received.size()), 0);
    if (n <= 0) {
      break;
    }
    received.append(buffer, static_cast<std::size_t>(n));
  }
  return received;
}

int IntOption(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0) << std::strerror(errno);
  return value;
}

// The answer getaddrinfo gives for a numeric IPv4 text; no name server is asked.
int NumericAnswer(const char* address, addrinfo** result) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  return ::getaddrinfo(address, nullptr, &hints, result);
}

// A resolver that answers every name with 127.0.0.1, or fails with `code` when it is not 0.
TCPConnection::Resolver AnswerEveryName(int code = 0) {
  return [code](const char* /*host*/, const addrinfo* /*hints*/, addrinfo** result) {
    return code != 0 ? code : NumericAnswer("127.0.0.1", result);
  };
}

// Name servers that never answer, behind the resolver seam: a lookup of kSilentHost blocks until Release
// and then answers 127.0.0.1; any other name is 127.0.0.1 at once. The connection and every resolver
// thread hold the server through their copies of the resolver; the future of TakeGone is ready once the
// last copy has been destroyed, that is once every resolver thread has let go of what it holds.
class SilentNameServer {
 public:
  static constexpr const char* kSilentHost = "silent.example";

  struct Question {
    std::string host;
    addrinfo hints;
  };

  ~SilentNameServer() { gone_.set_value(); }

  static TCPConnection::Resolver ResolverOf(const std::shared_ptr<SilentNameServer>& server) {
    return [server](const char* host, const addrinfo* hints, addrinfo** result) {
      return server->Resolve(host, *hints, result);
    };
  }

  std::future<void> TakeGone() { return gone_.get_future(); }

  bool WaitForQuestions(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return questions_.size() >= count; });
  }

  std::vector<Question> Questions() const {
    const std::lock_guard lock(mutex_);
    return questions_;
  }

  void Release() {
    {
      const std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  int Resolve(const std::string& host, const addrinfo& hints, addrinfo** result) {
    std::unique_lock lock(mutex_);
    questions_.push_back({host, hints});
    changed_.notify_all();
    if (host == kSilentHost) {
      changed_.wait(lock, [this] { return released_; });
    }
    return NumericAnswer("127.0.0.1", result);
  }

  std::promise<void> gone_;
  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Question> questions_;
  bool released_ = false;
};

class TCPConnectionTest : public qxtest::TempDirTest {
 protected:
  // Waits for `future` within the bound; on failure runs `unblock` so that the test can end.
  template <typename T>
  T GetWithin(std::future<T>& future, const std::function<void()>& unblock) {
    if (future.wait_for(kBound) != std::future_status::ready) {
      ADD_FAILURE() << "still blocked after " << kBound.count() << " s";
      unblock();
    }
    return future.get();
  }

  // Whether the process log holds exactly this line.
  bool Logged(const std::string& line) const {
    for (const std::string& text : log_->Texts()) {
      if (text == line) {
        return true;
      }
    }
    return false;
  }

  qxtest::LogCapture log_;
};

TEST_F(TCPConnectionTest, DirectConnectRecordsTheLocalEndOfTheConnection) {
  Listener listener;
  TCPConnection connection;
  // A proxy that is not enabled counts as none.
  auto disabled = TestProxySettings(listener.port(), "user", "secret", false);
  std::string error = "left from before";

  ASSERT_TRUE(connection.Connect("127.0.0.1", listener.port(), "server.name", disabled, error));

  EXPECT_EQ(error, "");
  sockaddr_in peer{};
  const Fd accepted = listener.Accept(&peer);
  ASSERT_GE(accepted.get(), 0);
  char peer_text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr, peer_text, sizeof peer_text);
  EXPECT_EQ(connection.GetLocalAddress(), peer_text);
  EXPECT_EQ(connection.GetLocalPort(), ntohs(peer.sin_port));
  EXPECT_EQ(connection.GetLocalMacAddress(), "00:00:00:00:00:00");
  EXPECT_TRUE(connection.IsValid());
  EXPECT_TRUE(Logged("Server address: 127.0.0.1 err: "));
  EXPECT_TRUE(Logged("Local address: 127.0.0.1:" + std::to_string(ntohs(peer.sin_port))));
  EXPECT_FALSE(log_->Contains("Use proxy from"));
  // The connection is made without blocking, but handed over blocking (TLS reads rely on it).
  EXPECT_EQ(::fcntl(connection.GetSocket(), F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(TCPConnectionTest, RefusedPortGivesItsPieceAndKeepsTheLastLocalEnd) {
  Listener listener;
  TCPConnection connection;
  std::string error;
  ASSERT_TRUE(connection.Connect("127.0.0.1", listener.port(), "", nullptr, error));
  const std::string address = connection.GetLocalAddress();
  const int port = connection.GetLocalPort();

  EXPECT_FALSE(connection.Connect("127.0.0.1", ClosedPort(), "", nullptr, error));

  EXPECT_EQ(error, "Connection error. 127.0.0.1: Connection refused ");
  EXPECT_EQ(connection.GetLocalAddress(), address);
  EXPECT_EQ(connection.GetLocalPort(), port);
  EXPECT_EQ(connection.GetLocalMacAddress(), "00:00:00:00:00:00");
}

// A listening socket on ::1 and a free port; none when the machine has no IPv6 loopback.
std::optional<std::pair<Fd, int>> Ipv6LoopbackListener() {
  Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  socklen_t length = sizeof address;
  if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(fd.get(), 16) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::nullopt;
  }
  const int port = ntohs(address.sin6_port);
  return std::make_pair(std::move(fd), port);
}

// IPv6 addresses were once tried on an IPv4 socket and failed with "Address family not supported".
TEST_F(TCPConnectionTest, Ipv6AddressIsConnectedOnASocketOfItsFamily) {
  auto listener = Ipv6LoopbackListener();
  if (!listener) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  const int port = listener->second;
  TCPConnection connection;
  std::string error;

  ASSERT_TRUE(connection.Connect("::1", port, "", nullptr, error)) << error;

  EXPECT_EQ(error, "");
  const Fd accepted(::accept4(listener->first.get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_GE(accepted.get(), 0);
  EXPECT_EQ(connection.GetLocalAddress(), "::1");
  EXPECT_GT(connection.GetLocalPort(), 0);
  EXPECT_EQ(connection.GetLocalMacAddress(), "");
  EXPECT_TRUE(Logged("Local address: ::1:" + std::to_string(connection.GetLocalPort())));

  // A refused IPv6 address gives its own reason.
  listener.reset();
  EXPECT_FALSE(connection.Connect("::1", port, "", nullptr, error));
  EXPECT_EQ(error, "Connection error. ::1: Connection refused ");
  EXPECT_EQ(connection.GetLocalAddress(), "::1");
}

// A proxy that refuses or never answers is named as the proxy: the server was not even reached.
TEST_F(TCPConnectionTest, ProxyThatRefusesOrNeverAnswersIsNamedAsTheProxy) {
  const int closed = ClosedPort();
  // A one-place queue that is taken drops further handshakes.
  Listener silent(0);
  const Fd queued(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in silent_address = Loopback(silent.port());
  ASSERT_EQ(
      ::connect(queued.get(), reinterpret_cast<const sockaddr*>(&silent_address), sizeof silent_address), 0);
  struct Case {
    const char* name;
    int port;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"refused", closed,
       "Connection error. Proxy 127.0.0.1:" + std::to_string(closed) + ": Connection refused "},
      {"silent", silent.port(),
       "Connection error. Proxy 127.0.0.1:" + std::to_string(silent.port()) + ": no answer within 100 ms "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TCPConnection connection(nullptr, {}, {}, 100ms);
    std::string error;
    EXPECT_FALSE(connection.Connect("server.example", 443, "", ProxyAt(c.port), error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(connection.GetProgress().failed, c.error.substr(std::string("Connection error. ").size()));
  }
}

TEST_F(TCPConnectionTest, NameThatCannotResolveFailsWithTheResolverText) {
  TCPConnection connection;
  std::string error;

  // A blank makes the C library refuse the name before any query leaves the machine.
  EXPECT_FALSE(connection.Connect("no such host", 443, "", nullptr, error));

  EXPECT_EQ(error, "Name resolution error: Name or service not known(-2)");
  EXPECT_FALSE(log_->Contains("Server address"));
}

TEST_F(TCPConnectionTest, ResolverIsAskedAsGetaddrinfoAndItsAnswerIsUsed) {
  Listener listener;
  auto name_server = std::make_shared<SilentNameServer>();
  TCPConnection connection(nullptr, {}, SilentNameServer::ResolverOf(name_server));
  std::string error;

  ASSERT_TRUE(connection.Connect("server.example", listener.port(), "", nullptr, error)) << error;

  EXPECT_EQ(error, "");
  EXPECT_GE(listener.Accept().get(), 0);
  const std::vector<SilentNameServer::Question> questions = name_server->Questions();
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].host, "server.example");
  EXPECT_EQ(questions[0].hints.ai_flags, 0);
  EXPECT_EQ(questions[0].hints.ai_family, AF_UNSPEC);
  EXPECT_EQ(questions[0].hints.ai_socktype, SOCK_STREAM);
  EXPECT_EQ(questions[0].hints.ai_protocol, IPPROTO_TCP);
}

TEST_F(TCPConnectionTest, ResolverFailureGivesTheResolverText) {
  struct Case {
    std::string name;
    int code;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no answer from any name server", EAI_AGAIN,
       "Name resolution error: Temporary failure in name resolution(-3)"},
      {"unknown name", EAI_NONAME, "Name resolution error: Name or service not known(-2)"},
      {"lasting failure", EAI_FAIL, "Name resolution error: Non-recoverable failure in name resolution(-4)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    TCPConnection connection(nullptr, {}, AnswerEveryName(c.code));
    std::string error;

    EXPECT_FALSE(connection.Connect("server.example", 443, "", nullptr, error));

    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(connection.IsValid());
    EXPECT_FALSE(log_->Contains("Server address"));
  }
}

// The transport's Stop: it sets its stop flag, shuts the connection down and then takes the lock that the
// attempt holds across Connect (here `attempt_lock`). A name server that never answers must not hold it.
TEST_F(TCPConnectionTest, StopDoesNotWaitForANameServerThatNeverAnswers) {
  auto name_server = std::make_shared<SilentNameServer>();
  std::future<void> name_server_gone = name_server->TakeGone();
  std::atomic<bool> stop_requested = false;
  auto connection =
      std::make_unique<TCPConnection>([&stop_requested] { return stop_requested.load(); }, ProxyReplyLimits{},
                                      SilentNameServer::ResolverOf(name_server));
  std::mutex attempt_lock;
  auto attempt = std::async(std::launch::async, [&] {
    const std::lock_guard lock(attempt_lock);
    std::string error;
    const bool connected = connection->Connect(SilentNameServer::kSilentHost, 443, "", nullptr, error);
    return std::make_pair(connected, error);
  });
  ASSERT_TRUE(name_server->WaitForQuestions(1));

  auto stop = std::async(std::launch::async, [&] {
    const auto stop_start = std::chrono::steady_clock::now();
    stop_requested = true;
    connection->Shutdown();
    const std::lock_guard lock(attempt_lock);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 stop_start);
  });
  const std::chrono::milliseconds stop_time = GetWithin(stop, [&] { name_server->Release(); });

  RecordProperty("stop_ms", std::to_string(stop_time.count()));
  EXPECT_LT(stop_time, 2s) << "Stop took " << stop_time.count() << " ms while the name server was silent";
  const auto [connected, error] = attempt.get();
  EXPECT_FALSE(connected);
  EXPECT_EQ(error, "Name resolution error: Request canceled(-101)");
  EXPECT_TRUE(Logged("Name resolution of silent.example given up: the connection is stopping"));
  EXPECT_FALSE(log_->Contains("Server address"));

  // The given-up resolution ends after the connection has gone: its thread may touch nothing of it, and
  // must free the answer it still gets (the sanitizers see both).
  connection.reset();
  name_server->Release();
  name_server.reset();
  EXPECT_EQ(name_server_gone.wait_for(kBound), std::future_status::ready)
      << "the given-up resolver thread never finished";
}

TEST_F(TCPConnectionTest, ShutdownGivesUpOnlyTheResolutionUnderWay) {
  Listener listener;
  auto name_server = std::make_shared<SilentNameServer>();
  std::future<void> name_server_gone = name_server->TakeGone();
  auto connection =
      std::make_unique<TCPConnection>(nullptr, ProxyReplyLimits{}, SilentNameServer::ResolverOf(name_server));
  auto given_up = std::async(std::launch::async, [&] {
    std::string error;
    return connection->Connect(SilentNameServer::kSilentHost, listener.port(), "", nullptr, error);
  });
  ASSERT_TRUE(name_server->WaitForQuestions(1));
  connection->Shutdown();
  EXPECT_FALSE(GetWithin(given_up, [&] { name_server->Release(); }));

  // The next attempt resolves and connects while the given-up lookup still hangs.
  std::string error;
  EXPECT_TRUE(connection->Connect("server.example", listener.port(), "", nullptr, error));
  EXPECT_EQ(error, "");
  EXPECT_GE(listener.Accept().get(), 0);
  // A Shutdown between two resolutions belongs to neither.
  connection->Shutdown();
  EXPECT_TRUE(connection->Connect("server.example", listener.port(), "", nullptr, error));
  EXPECT_EQ(error, "");

  name_server->Release();
  connection.reset();
  name_server.reset();
  EXPECT_EQ(name_server_gone.wait_for(kBound), std::future_status::ready);
}

TEST_F(TCPConnectionTest, AddressToTextPrintsBothFamiliesAndReportsTheRest) {
  sockaddr_in ipv4 = Loopback(80);
  ::inet_pton(AF_INET, "192.0.2.7", &ipv4.sin_addr);
  sockaddr_in6 ipv6{};
  ipv6.sin6_family = AF_INET6;
  ipv6.sin6_addr = in6addr_loopback;
  struct Case {
    std::string name;
    int family;
    const sockaddr* address;
    socklen_t length;
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"IPv4", AF_INET, reinterpret_cast<const sockaddr*>(&ipv4), sizeof ipv4, "192.0.2.7", ""},
      {"IPv6", AF_INET6, reinterpret_cast<const sockaddr*>(&ipv6), sizeof ipv6, "::1", ""},
      {"other family", AF_UNIX, reinterpret_cast<const sockaddr*>(&ipv6), sizeof ipv6, "",
       "Address family not supported by protocol"},
      {"too short", AF_INET, reinterpret_cast<const sockaddr*>(&ipv4), 4, "", "Invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_EQ(TCPConnection::AddressToText(c.family, c.address, c.length, error), c.text);
    EXPECT_EQ(error, c.error);
  }
}

TEST_F(TCPConnectionTest, WaitReportsEachDirectionOfAConnectedSocket) {
  Listener listener;
  TCPConnection connection;
  std::string error;
  ASSERT_TRUE(connection.Connect("127.0.0.1", listener.port(), "", nullptr, error));
  Fd peer = listener.Accept();

  EXPECT_EQ(connection.Wait(true, 0), TCPConnection::Timeout);
  EXPECT_TRUE(Logged("timeout received: 0 sec"));
  EXPECT_EQ(connection.Wait(false, 0), TCPConnection::Ready);
  EXPECT_TRUE(Logged("Socket is ready"));

  SendAll(peer.get(), "x");
  EXPECT_EQ(connection.Wait(true, 3600), TCPConnection::Ready);
  ASSERT_EQ(ReceiveBytes(connection.GetSocket(), 1), "x");

  // A peer that goes makes the socket ready, so that the next read reports the end.
  peer.Reset();
  EXPECT_EQ(connection.Wait(true, 3600), TCPConnection::Ready);
  EXPECT_EQ(ReceiveBytes(connection.GetSocket(), 1), "");
}

TEST_F(TCPConnectionTest, WaitWithoutSocketIsNotReadyAtOnce) {
  TCPConnection connection;

  EXPECT_EQ(connection.Wait(true, 3600), TCPConnection::NotReady);
  EXPECT_TRUE(Logged("Unknown socket state"));
}

// select could not watch such a descriptor: FD_SET would write past the end of its set.
TEST_F(TCPConnectionTest, WaitWatchesDescriptorsAboveTheSelectLimit) {
  constexpr int kHigh = 1500;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max <= kHigh) {
    GTEST_SKIP() << "descriptor limit " << limit.rlim_max << " is below " << kHigh;
  }
  const rlimit saved = limit;
  if (limit.rlim_cur <= kHigh) {
    limit.rlim_cur = kHigh + 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  Listener listener;
  const Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = Loopback(listener.port());
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const Fd peer = listener.Accept();
  TCPConnection connection;
  connection.SetSocket(::fcntl(client.get(), F_DUPFD_CLOEXEC, kHigh));
  ASSERT_GE(connection.GetSocket(), kHigh);

  EXPECT_EQ(connection.Wait(true, 0), TCPConnection::Timeout);
  SendAll(peer.get(), "x");
  EXPECT_EQ(connection.Wait(true, 3600), TCPConnection::Ready);

  connection.SetSocket(-1);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(TCPConnectionWaitOutcomeTest, MapsEveryPollOutcome) {
  struct Case {
    std::string name;
    int result;
    int error;
    short revents;
    short requested;
    TCPConnection::WaitResult expected;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"interrupted", -1, EINTR, 0, POLLIN, TCPConnection::NotReady, "select return -1 && errno==EINTR"},
      {"time out", 0, 0, 0, POLLIN, TCPConnection::Timeout, "timeout received: 7 sec"},
      {"readable", 1, 0, POLLIN, POLLIN, TCPConnection::Ready, "Socket is ready"},
      {"writable", 1, 0, POLLOUT, POLLOUT, TCPConnection::Ready, "Socket is ready"},
      {"hang-up", 1, 0, POLLHUP, POLLOUT, TCPConnection::Ready, "Socket is ready"},
      {"error", 1, 0, POLLERR, POLLIN, TCPConnection::Ready, "Socket is ready"},
      {"other direction only", 1, 0, POLLOUT, POLLIN, TCPConnection::NotReady, "Unknown socket state"},
      {"closed descriptor", 1, 0, POLLNVAL, POLLIN, TCPConnection::NotReady, "Unknown socket state"},
  };
  qxtest::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log->Clear();
    EXPECT_EQ(internal::InterpretWait(c.result, c.error, c.revents, c.requested, 7), c.expected);
    EXPECT_EQ(log->Texts(), std::vector<std::string>{c.line});
  }
}

TEST(TCPConnectionWaitOutcomeTest, FailedPollRaisesWithMessageAndNumber) {
  qxtest::LogCapture log;
  EXPECT_QX_ERROR(internal::InterpretWait(-1, EBADF, 0, POLLIN, 1), qxerrors::kSelectFailed);
  try {
    internal::InterpretWait(-1, EBADF, 0, POLLIN, 1);
  } catch (const qxerrors::quorvex_error& error) {
    EXPECT_STREQ(error.what(), "Select operation failed. Bad file descriptor(9)");
  }
  EXPECT_TRUE(log->Contains("select return -1 && errno==9"));
}

TEST_F(TCPConnectionTest, KeepAliveIsOnWithTheSystemTiming) {
  Listener listener;
  TCPConnection connection;
  std::string error;
  ASSERT_TRUE(connection.Connect("127.0.0.1", listener.port(), "", nullptr, error));
  const Fd fresh(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));

  ASSERT_TRUE(connection.SetKeepAlive(60000, 10000));

  const int fd = connection.GetSocket();
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), IntOption(fresh.get(), IPPROTO_TCP, TCP_KEEPIDLE));
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), IntOption(fresh.get(), IPPROTO_TCP, TCP_KEEPINTVL));
}

TEST_F(TCPConnectionTest, KeepAliveWithoutSocketFailsAndSaysWhy) {
  TCPConnection connection;

  EXPECT_FALSE(connection.SetKeepAlive(60000, 10000));
  EXPECT_TRUE(Logged("setsockopt(SO_KEEPALIVE) failed - Bad file descriptor"));
}

TEST_F(TCPConnectionTest, ProgramsStartedAfterConnectDoNotHoldTheSocket) {
  Listener listener;
  TCPConnection connection;
  std::string error;
  ASSERT_TRUE(connection.Connect("127.0.0.1", listener.port(), "", nullptr, error));

  const process_tools::LaunchResult result =
      process_tools::LaunchProcess(QX_FAKE_PROGRAM_PATH, {"fds"}, {}, std::chrono::milliseconds(kBound),
                                   nullptr, process_tools::Encoding::Utf8, 10ms);

  ASSERT_EQ(result.GetExitCode(), 0) << result.GetStdErr();
  const std::string output = result.GetStdOut();
  ASSERT_EQ(output.rfind("fds=", 0), 0u) << output;
  std::stringstream list(output.substr(4));
  std::string item;
  while (std::getline(list, item, ',')) {
    EXPECT_NE(std::stoi(item), connection.GetSocket()) << output;
  }
}

TEST_F(TCPConnectionTest, ShutdownFromAnotherThreadEndsABlockedWaitAndRead) {
  Listener listener;
  TCPConnection connection;
  std::string error;
  ASSERT_TRUE(connection.Connect("127.0.0.1", listener.port(), "", nullptr, error));
  Fd silent_peer = listener.Accept();

  auto reader = std::async(std::launch::async, [&connection] {
    const TCPConnection::WaitResult result = connection.Wait(true, 3600);
    char byte = 0;
    return std::make_pair(result, ::recv(connection.GetSocket(), &byte, 1, 0));
  });
  connection.Shutdown();

  const auto [result, received] = GetWithin(reader, [&] { silent_peer.Reset(); });
  EXPECT_EQ(result, TCPConnection::Ready);
  EXPECT_EQ(received, 0);
  // Shut down, not closed: the descriptor stays until the next Connect or the end of the object.
  EXPECT_TRUE(connection.IsValid());
}

TEST_F(TCPConnectionTest, ShutdownWithoutSocketDoesNothing) {
  TCPConnection connection;

  connection.Shutdown();

  EXPECT_TRUE(log_->Texts().empty());
}

// A listener whose one-place queue is taken drops further handshakes, so connect waits.
TEST_F(TCPConnectionTest, ShutdownFromAnotherThreadEndsAConnectThatWaits) {
  Listener listener(0);
  const Fd queued(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = Loopback(listener.port());
  ASSERT_EQ(::connect(queued.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  TCPConnection connection;

  auto connect = std::async(std::launch::async, [&] {
    std::string error;
    const bool connected = connection.Connect("127.0.0.1", listener.port(), "", nullptr, error);
    return std::make_pair(connected, error);
  });
  ASSERT_TRUE(log_->WaitFor("Server address: 127.0.0.1 err: "));
  connection.Shutdown();

  const auto [connected, error] = GetWithin(connect, [&] { listener.Close(); });
  EXPECT_FALSE(connected);
  EXPECT_EQ(error.rfind("Connection error. 127.0.0.1: ", 0), 0u) << error;
}

// A stop whose Shutdown came before the resolution, or between the resolution and the socket, reaches
// no part of this attempt; only the stop predicate can end it.
TEST_F(TCPConnectionTest, StopRequestedBeforeTheResolutionOrTheSocketStopsConnect) {
  struct Case {
    std::string name;
    bool stop_before_resolution;
    std::size_t questions;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"before the resolution", true, 0, "Name resolution error: Request canceled(-101)"},
      {"during the resolution", false, 1, "Connection error. "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    Listener listener;
    std::atomic<bool> stop_requested = c.stop_before_resolution;
    std::atomic<std::size_t> questions = 0;
    TCPConnection connection([&] { return stop_requested.load(); }, {},
                             [&](const char* /*host*/, const addrinfo* /*hints*/, addrinfo** result) {
                               ++questions;
                               stop_requested = true;
                               return NumericAnswer("127.0.0.1", result);
                             });
    std::string error;

    EXPECT_FALSE(connection.Connect("server.example", listener.port(), "", nullptr, error));

    EXPECT_EQ(error, c.error);
    EXPECT_EQ(questions, c.questions);
    EXPECT_FALSE(log_->Contains("Server address"));
    EXPECT_FALSE(listener.HasPending());
  }
}

TEST_F(TCPConnectionTest, ShutdownFromAnotherThreadEndsATunnelThatWaitsForTheProxy) {
  auto proxy = qxtest::LocalHttpServer::ScriptedProxy(dir_.path(), qxtest::ProxyScript());
  const int proxy_port = proxy->port();
  TCPConnection connection(nullptr, {16 * 1024, std::chrono::hours(1)});

  auto connect = std::async(std::launch::async, [&] {
    std::string error;
    const bool connected = connection.Connect("localhost", 22543, "", ProxyAt(proxy->port()), error);
    return std::make_pair(connected, error);
  });
  ASSERT_TRUE(proxy->WaitForTunnelRequest());
  connection.Shutdown();

  const auto [connected, error] = GetWithin(connect, [&] { proxy.reset(); });
  EXPECT_FALSE(connected);
  EXPECT_NE(error.find(":" + std::to_string(proxy_port) +
                       ": Proxy closed the connection before the end of its response "),
            std::string::npos)
      << error;
  EXPECT_TRUE(Logged("Proxy closed the connection before the end of its response"));
}

// The proxy's CONNECT request, byte for byte; python decodes the credentials independently.
TEST_F(TCPConnectionTest, TunnelRequestCarriesBasicCredentialsOnlyWithAUser) {
  struct Case {
    std::string name;
    std::string user;
    std::string password;
    std::string authorization;
    std::string credentials;
    std::string host = "localhost";
    // The server as the request names it: an IPv6 literal in brackets.
    std::string authority = "localhost:22543";
  };
  const std::vector<Case> cases = {
      {"no user", "", "unused-password", "", ""},
      {"user and password", "user", "secret", "dXNlcjpzZWNyZXQ=", "user:secret"},
      {"empty password", "user", "", "dXNlcjo=", "user:"},
      {"password with a colon", "user", "p:w", "dXNlcjpwOnc=", "user:p:w"},
      {"server named by an IPv6 literal", "", "", "", "", "::1", "[::1]:22543"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    auto proxy = qxtest::LocalHttpServer::ScriptedProxy(
        dir_.path(), qxtest::ProxyScript().Send("HTTP/1.1 200 Connection established\r\n\r\n"));
    TCPConnection connection;
    std::string error;

    EXPECT_TRUE(connection.Connect(c.host, 22543, "", ProxyAt(proxy->port(), c.user, c.password), error));

    const std::string authorization_line =
        c.authorization.empty() ? "" : "Proxy-Authorization: basic " + c.authorization + "\r\n";
    EXPECT_EQ(proxy->WaitForTunnelRequest(), "CONNECT " + c.authority + " HTTP/1.1\r\nHost: " + c.authority +
                                                 "\r\n" + authorization_line + "\r\n");
    if (!c.credentials.empty()) {
      EXPECT_EQ(proxy->WaitForLine("CREDENTIALS "), "CREDENTIALS " + c.credentials);
      EXPECT_TRUE(Logged("Proxy user: " + c.user));
    }
    EXPECT_TRUE(Logged("Use proxy from Test settings"));
    EXPECT_TRUE(Logged("Proxy host: 127.0.0.1, proxy port: " + std::to_string(proxy->port())));
    for (const std::string& text : log_->Texts()) {
      if (!c.password.empty()) {
        EXPECT_EQ(text.find(c.password), std::string::npos) << text;
      }
      if (!c.authorization.empty()) {
        EXPECT_EQ(text.find(c.authorization), std::string::npos) << text;
      }
    }
  }
}

TEST_F(TCPConnectionTest, AcceptedReplyIsReadToTheEndOfItsHeader) {
  const std::string start = "HTTP/1.1 200 OK\r\nX-Pad: ";
  const std::string padded = start + std::string(3000 - start.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(padded.size(), 3000u);
  struct Case {
    std::string name;
    qxtest::ProxyScript script;
    std::string head;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.0", qxtest::ProxyScript().Send("HTTP/1.0 200 Connection established\r\n\r\n"),
       "HTTP/1.0 200 Connection established\r\n\r\n"},
      {"status line and headers apart",
       qxtest::ProxyScript()
           .Send("HTTP/1.1 200 Connection established\r\n")
           .Pause(300ms)
           .Send("Proxy-Agent: scripted\r\n\r\n"),
       "HTTP/1.1 200 Connection established\r\nProxy-Agent: scripted\r\n\r\n"},
      {"end mark split", qxtest::ProxyScript().Send("HTTP/1.1 200 OK\r\n\r").Pause(300ms).Send("\n"),
       "HTTP/1.1 200 OK\r\n\r\n"},
      {"3000 bytes at once", qxtest::ProxyScript().Send(padded), padded},
      {"bytes after the header", qxtest::ProxyScript().Send("HTTP/1.1 200 OK\r\n\r\nstray"),
       "HTTP/1.1 200 OK\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    auto proxy = qxtest::LocalHttpServer::ScriptedProxy(dir_.path(), c.script);
    TCPConnection connection;
    std::string error = "left from before";

    EXPECT_TRUE(connection.Connect("localhost", 22543, "", ProxyAt(proxy->port()), error));

    EXPECT_EQ(error, "");
    EXPECT_TRUE(Logged("Proxy response: " + qxlogger::LogEscaped(c.head)));
    // Nothing of the reply is left for the TLS handshake.
    EXPECT_EQ(connection.Wait(true, 0), TCPConnection::Timeout);
  }
}

TEST_F(TCPConnectionTest, RefusedOrUnfinishedReplyFailsTheTunnelAndSaysWhy) {
  // The time limit is short only where the case is about time.
  static constexpr ProxyReplyLimits kShortTime{16 * 1024, 300ms};
  static constexpr ProxyReplyLimits kDefault{};
  struct Case {
    std::string name;
    qxtest::ProxyScript script;
    std::string line;
    ProxyReplyLimits limits = kDefault;
    // The reason in the error text; the log line when empty.
    std::string reason = "";
  };
  const std::vector<Case> cases = {
      {"other version", qxtest::ProxyScript().Send("HTTP/2 200 OK\r\n\r\n"),
       "Proxy response: HTTP/2 200 OK\\r\\n\\r\\n", kDefault, "the proxy refused the tunnel: HTTP/2 200 OK"},
      {"leading blank", qxtest::ProxyScript().Send(" HTTP/1.1 200 OK\r\n\r\n"),
       "Proxy response:  HTTP/1.1 200 OK\\r\\n\\r\\n", kDefault,
       "the proxy refused the tunnel:  HTTP/1.1 200 OK"},
      {"authentication required",
       qxtest::ProxyScript().Send(
           "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n"),
       "Proxy response: HTTP/1.1 407 Proxy Authentication Required\\r\\nProxy-Authenticate: Basic\\r\\n\\r\\n",
       kDefault, "the proxy refused the tunnel: HTTP/1.1 407 Proxy Authentication Required"},
      {"closed without a reply", qxtest::ProxyScript().Close(),
       "Proxy closed the connection before the end of its response"},
      {"closed inside the header", qxtest::ProxyScript().Send("HTTP/1.1 200 OK\r\n").Close(),
       "Proxy closed the connection before the end of its response"},
      {"endless header", qxtest::ProxyScript().Send("HTTP/1.1 200 OK\r\n").Endless(),
       "Proxy response has no end of its header within 16384 bytes"},
      {"silence", qxtest::ProxyScript(), "Proxy response did not end within 300 ms", kShortTime},
      // The time limit covers the whole reply, not each read (a limit per read would let this run into
      // the small byte limit instead, at 20 ms a byte).
      {"trickle", qxtest::ProxyScript().Send("HTTP/1.1 200 OK\r\n").Trickle(20ms),
       "Proxy response did not end within 300 ms", ProxyReplyLimits{256, 300ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    auto proxy = qxtest::LocalHttpServer::ScriptedProxy(dir_.path(), c.script);
    TCPConnection connection(nullptr, c.limits);
    std::string error;

    EXPECT_FALSE(connection.Connect("localhost", 22543, "", ProxyAt(proxy->port()), error));

    // Each address of the proxy's name that gave no tunnel, with its reason.
    const std::string reason = c.reason.empty() ? c.line : c.reason;
    EXPECT_TRUE(error.starts_with("Connection error. Proxy ")) << error;
    EXPECT_NE(error.find(":" + std::to_string(proxy->port()) + ": " + reason + " "), std::string::npos)
        << error;
    EXPECT_TRUE(Logged(c.line)) << ::testing::PrintToString(log_->Texts());
  }
}

// A proxy, or anyone on the plain-text hop to it, wrote lines into the log that passed for the agent's
// own, and escape sequences that reached the console.
TEST_F(TCPConnectionTest, ProxyReplyNeverStartsALineOfTheLogNorReachesATerminalRaw) {
  const std::string forged = "\n2026/12/14 09:00:00.000+0000[1-1-1] FORGED ...";
  struct Case {
    std::string name;
    std::string reply;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"plain reply (control)", "HTTP/1.1 200 OK\r\n\r\n", true},
      {"forged lines in an accepted reply",
       "HTTP/1.1 200 OK\r\nX-A: 1" + forged + "\r\nX-B: \x1b]0;owned\x07\x1b[2J" + forged + "\r\n\r\n", true},
      {"forged lines in a refusal", "HTTP/1.1 407 No\r\nX-A: \xff\xfe" + forged + forged + "\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    auto proxy = qxtest::LocalHttpServer::ScriptedProxy(dir_.path(), qxtest::ProxyScript().Send(c.reply));
    TCPConnection connection;
    std::string error;

    EXPECT_EQ(connection.Connect("localhost", 22543, "", ProxyAt(proxy->port()), error), c.accepted);

    // The reply stands in its line, escaped, and the console shows one line for each line logged.
    EXPECT_TRUE(Logged("Proxy response: " + qxlogger::LogEscaped(c.reply)));
    std::ostringstream console;
    qxlogger::ConsoleLogger sink(qxlogger::TL::Debug, console);
    const std::vector<std::string> texts = log_->Texts();
    for (const std::string& text : texts) {
      sink.Log(qxlogger::TL::Info, text);
    }
    const std::string shown = console.str();
    EXPECT_EQ(static_cast<std::size_t>(std::count(shown.begin(), shown.end(), '\n')), texts.size());
    EXPECT_EQ(shown.find_first_of("\r\x1b\x07\xff"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("\n2026/12/14"), std::string::npos) << shown;
  }
}

TEST_F(TCPConnectionTest, ReplyLimitCountsTheWholeHeaderBlock) {
  constexpr std::size_t kLimit = 64;
  const auto reply_of = [](std::size_t size) {
    const std::string start = "HTTP/1.1 200 OK\r\nX: ";
    return start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
  };
  struct Case {
    std::string reply;
    bool accepted;
  };
  for (const Case& c : {Case{reply_of(kLimit), true}, Case{reply_of(kLimit + 1), false}}) {
    SCOPED_TRACE(c.reply.size());
    log_->Clear();
    auto proxy = qxtest::LocalHttpServer::ScriptedProxy(dir_.path(), qxtest::ProxyScript().Send(c.reply));
    TCPConnection connection(nullptr, {kLimit, std::chrono::seconds(30)});
    std::string error;

    EXPECT_EQ(connection.Connect("localhost", 22543, "", ProxyAt(proxy->port()), error), c.accepted);

    EXPECT_EQ(Logged("Proxy response has no end of its header within 64 bytes"), !c.accepted);
  }
}

TEST_F(TCPConnectionTest, TunnelThroughTinyproxyCarriesBytesBothWays) {
  qxtest::TinyProxy tinyproxy(dir_.path());
  Listener echo;
  TCPConnection connection;
  std::string error;

  ASSERT_TRUE(connection.Connect(
      "127.0.0.1", echo.port(), "",
      ProxyAt(tinyproxy.port(), qxtest::TinyProxy::kUser, qxtest::TinyProxy::kPassword), error))
      << ::testing::PrintToString(log_->Texts());

  EXPECT_EQ(error, "");
  EXPECT_TRUE(log_->Contains("Proxy response: HTTP/1.0 200 Connection established\\r\\n"));
  const Fd upstream = echo.Accept();
  ASSERT_GE(upstream.get(), 0);
  SendAll(connection.GetSocket(), "ping");
  const std::string arrived = ReceiveBytes(upstream.get(), 4);
  EXPECT_EQ(arrived, "ping");
  SendAll(upstream.get(), arrived);
  EXPECT_EQ(ReceiveBytes(connection.GetSocket(), 4), "ping");
  EXPECT_FALSE(log_->Contains(qxtest::TinyProxy::kPassword));
}

TEST_F(TCPConnectionTest, TinyproxyRefusesMissingOrWrongCredentials) {
  qxtest::TinyProxy tinyproxy(dir_.path());
  Listener target;
  struct Case {
    std::string name;
    std::string user;
    std::string password;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"no credentials", "", "", "HTTP/1.0 407 "},
      {"wrong password", qxtest::TinyProxy::kUser, "not-the-password", "HTTP/1.0 401 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    TCPConnection connection;
    std::string error;

    EXPECT_FALSE(connection.Connect("127.0.0.1", target.port(), "",
                                    ProxyAt(tinyproxy.port(), c.user, c.password), error));

    EXPECT_TRUE(error.starts_with("Connection error. Proxy 127.0.0.1:" + std::to_string(tinyproxy.port()) +
                                  ": the proxy refused the tunnel: " + c.status))
        << error;
    EXPECT_TRUE(log_->Contains("Proxy response: " + c.status)) << ::testing::PrintToString(log_->Texts());
    EXPECT_FALSE(log_->Contains("not-the-password"));
    EXPECT_EQ(error.find("not-the-password"), std::string::npos);
  }
}

}  // namespace
}  // namespace qxagent
