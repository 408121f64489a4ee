#include "transport/tcp_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fakes/transport/tcp_transport_fixture.h"
#include "foundation/text/base64.h"
#include "support/local_http_server.h"
#include "support/tinyproxy.h"
#include "transport/tls_setup.h"

namespace qxagent {
namespace {

using namespace std::chrono_literals;
using qxtest::RefusedPort;
using qxtest::TlsPeer;
using qxtest::TlsPeerOptions;
using qxtest::TlsPeerScript;

constexpr const char* kConnectedOnLoopback = "OnConnected 127.0.0.1 00:00:00:00:00:00";
// The pause line, whatever the pause: it is stretched at random.
constexpr const char* kPauseLine = " seconds before attempting to re-connect...";

class TcpTransportWorkerTest : public qxtest::TcpTransportTest {
 protected:
  std::string ProxyState() const { return qxtest::ReadFile(qxtest::ProxyStatePath(dir_)); }

  // A configured proxy in automatic mode, on a port that refuses: a failed cycle flips its state, and
  // its absence shows that no failure was reported.
  void ConfigureAutomaticProxy(const RefusedPort& port) {
    UseProxyConfig(qxtest::ProxyConfig("http://127.0.0.1:" + std::to_string(port.port())));
  }

  // Positions of the log lines containing each fragment, -1 for none: the order the worker went in.
  std::vector<int> LogOrder(const std::vector<std::string>& fragments) const {
    const std::vector<std::string> texts = log_->Texts();
    std::vector<int> positions;
    for (const std::string& fragment : fragments) {
      int found = -1;
      for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i].find(fragment) != std::string::npos) {
          found = static_cast<int>(i);
          break;
        }
      }
      positions.push_back(found);
    }
    return positions;
  }
};

TEST_F(TcpTransportWorkerTest, WithoutConsumerCyclesFollowEachOtherWithoutThePause) {
  auto transport = MakeTransport(OptionsFor({RefusedPort().port()}));
  transport->UnregisterClient();

  transport->Start();
  // The pause lasts an hour: three cycles can only come without it.
  ASSERT_TRUE(log_->WaitForCount("TCP client is not initialized", 3));
  qxtest::RunWithin("Stop", [&] { transport->Stop(); });

  EXPECT_FALSE(log_->Contains("Waiting"));
  EXPECT_FALSE(log_->Contains("Use address to server connection"));
  EXPECT_TRUE(consumer_->Events().empty());
  // Each call names itself.
  EXPECT_EQ(log_->Count("Register client"), 1);
  EXPECT_TRUE(Logged("Unregister client"));
}

TEST_F(TcpTransportWorkerTest, RefusedFirstPortThenGoodSecondPortServesWithoutFailure) {
  RefusedPort proxy_port;
  ConfigureAutomaticProxy(proxy_port);
  RefusedPort refused;
  TlsPeer peer(dir_.path(), PeerOptions());
  auto transport = MakeTransport(OptionsFor({refused.port(), peer.port()}));

  transport->Start();
  ASSERT_TRUE(consumer_->WaitFor("OnConnected"));
  EXPECT_EQ(peer.WaitFor("SNI"), "127.0.0.1");
  EXPECT_EQ(peer.WaitFor("CLIENT_CERT"), "O=127.0.0.1,CN=agent-1");
  ASSERT_TRUE(log_->WaitFor("Wait socket is ready to read"));
  qxtest::RunWithin("Stop", [&] { transport->Stop(); });

  // The session's end is reported by the worker, and Stop reports it once more.
  EXPECT_EQ(consumer_->Events(),
            (std::vector<std::string>{kConnectedOnLoopback, "OnDisconnected", "OnDisconnected"}));
  const std::vector<int> order =
      LogOrder({"Use address to server connection: 127.0.0.1:" + std::to_string(refused.port()),
                "Use address to server connection: 127.0.0.1:" + std::to_string(peer.port()),
                "Reconnect after about 60 minutes. random delay(sec): 0"});
  EXPECT_GE(order[0], 0);
  EXPECT_LT(order[0], order[1]);
  EXPECT_LT(order[1], order[2]);
  EXPECT_FALSE(log_->Contains("Connection error"));
  EXPECT_EQ(ProxyState(), "");
}

// The server's HANDSHAKE time is bounded by the certificate verified for the connection bringing it: the
// window read must be that certificate's (a UTCTime one, and a GeneralizedTime one past 2050), and none is
// left once the connection has ended.
TEST_F(TcpTransportWorkerTest, PeerCertificateValidityIsTheVerifiedCertificatesWhileConnected) {
  struct Case {
    const char* name;
    qxtest::CertificateFiles server;
  };
  const std::vector<Case> cases = {
      {"valid from now for 30 days", qxtest::TransportCertificates().server},
      {"valid past 2050", qxtest::TransportCertificates().server_past2050},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    consumer_ = std::make_shared<qxtest::RecordingConnectionConsumer>();
    TlsPeerOptions options = PeerOptions();
    options.server = c.server;
    TlsPeer peer(dir_.path(), options);
    auto transport = MakeTransport(OptionsFor({peer.port()}));
    EXPECT_FALSE(transport->GetPeerCertificateValidity().has_value());

    transport->Start();
    ASSERT_TRUE(consumer_->WaitFor("OnConnected"));
    const std::optional<CertificateValidity> validity = transport->GetPeerCertificateValidity();
    ASSERT_TRUE(validity.has_value());
    const X509Ptr certificate = LoadCertificate(qxtest::ReadFile(c.server.certificate));
    EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(certificate.get()),
                                   std::chrono::system_clock::to_time_t(validity->not_before)),
              0);
    EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(certificate.get()),
                                   std::chrono::system_clock::to_time_t(validity->not_after)),
              0);
    EXPECT_LE(validity->not_before, std::chrono::system_clock::now());
    EXPECT_GT(validity->not_after, std::chrono::system_clock::now() + std::chrono::hours(24 * 29));

    qxtest::RunWithin("Stop", [&] { transport->Stop(); });
    EXPECT_FALSE(transport->GetPeerCertificateValidity().has_value());
  }
}

TEST_F(TcpTransportWorkerTest, BothPortsRefusedFailTheCycleOnceAndFlipAConfiguredProxy) {
  RefusedPort proxy_port;
  ConfigureAutomaticProxy(proxy_port);
  RefusedPort first;
  RefusedPort second;
  auto transport = MakeTransport(OptionsFor({first.port(), second.port()}));

  transport->Start();
  ASSERT_TRUE(log_->WaitFor(kPauseLine));
  qxtest::RunWithin("Stop", [&] { transport->Stop(); });

  // The hour of the options, stretched by up to half of it.
  for (const std::string& text : log_->Texts()) {
    if (text.ends_with(kPauseLine)) {
      const long long seconds = std::stoll(text.substr(std::string("Waiting ").size()));
      EXPECT_GE(seconds, 3600) << text;
      EXPECT_LE(seconds, 5400) << text;
    }
  }
  EXPECT_EQ(log_->Count("Connection error: "), 1) << ::testing::PrintToString(log_->Texts());
  // Each port's reason is kept, named by its port.
  EXPECT_TRUE(Logged("Connection error: Connection error. 127.0.0.1: Connection refused (port " +
                     std::to_string(first.port()) +
                     "); Connection error. 127.0.0.1: Connection refused (port " +
                     std::to_string(second.port()) + ")"))
      << ::testing::PrintToString(log_->Texts());
  const std::vector<int> order =
      LogOrder({"127.0.0.1:" + std::to_string(first.port()), "127.0.0.1:" + std::to_string(second.port()),
                "Connection error: ", kPauseLine});
  EXPECT_LT(order[0], order[1]);
  EXPECT_LT(order[1], order[2]);
  EXPECT_LT(order[2], order[3]);
  EXPECT_TRUE(log_->Contains("Switching proxy state to: Enabled"));
  EXPECT_NE(ProxyState().find("yes"), std::string::npos) << ProxyState();
  EXPECT_EQ(consumer_->Events(), std::vector<std::string>{"OnDisconnected"});
}

TEST_F(TcpTransportWorkerTest, StopBetweenThePortsSkipsTheSecondAndReportsNoFailure) {
  RefusedPort proxy_port;
  ConfigureAutomaticProxy(proxy_port);
  TlsPeerOptions silent_options = PeerOptions();
  silent_options.handshake = false;
  TlsPeer silent(dir_.path(), silent_options);
  TlsPeer second(dir_.path(), PeerOptions());
  TransportOptions options = OptionsFor({silent.port(), second.port()});
  // Only Stop may end the first attempt.
  options.attempt_limit = std::chrono::hours(1);
  auto transport = MakeTransport(options);

  transport->Start();
  // The first attempt is connected and goes on to its handshake with a peer that never answers.
  ASSERT_TRUE(log_->WaitFor("Local address: 127.0.0.1:"));
  qxtest::RunWithin("Stop", [&] { transport->Stop(); });

  EXPECT_TRUE(Logged("Connection error: Stop requested"));
  EXPECT_FALSE(log_->Contains("127.0.0.1:" + std::to_string(second.port())));
  EXPECT_FALSE(log_->Contains("Switching proxy state"));
  EXPECT_EQ(ProxyState(), "");
  EXPECT_EQ(consumer_->Events(), std::vector<std::string>{"OnDisconnected"});
}

TEST_F(TcpTransportWorkerTest, ConnectionTheConsumerRefusesIsClosedAndIsNoFailure) {
  TlsPeer peer(dir_.path(), PeerOptions());
  TransportOptions options = OptionsFor({peer.port()});
  options.reconnect_pause = 10ms;
  auto transport = MakeTransport(options);
  consumer_->AnswerConnected([&](int call) {
    if (call == 2) {
      // No third cycle: Stop finds the worker waiting.
      busy_state_->Set(busy_mode::MakeGenericBusyState(busy_mode::NowMilliseconds(), 3600 * 1000));
    }
    return false;
  });

  transport->Start();
  ASSERT_TRUE(consumer_->WaitFor("OnConnected", 2));
  // The first connection was closed with a close notice, not left open until the next attempt.
  EXPECT_EQ(peer.WaitFor("CLOSED"), "close_notify");
  ASSERT_TRUE(log_->WaitForCount("Waiting 0 seconds", 2));
  qxtest::RunWithin("Stop", [&] { transport->Stop(); });

  EXPECT_EQ(consumer_->Count("OnDisconnected"), 1);
  EXPECT_EQ(consumer_->Events().back(), "OnDisconnected");
  EXPECT_FALSE(log_->Contains("Reconnect after about"));
  EXPECT_FALSE(log_->Contains("Connection error"));
}

TEST_F(TcpTransportWorkerTest, DueRefreshClosesTheSessionAndTheWorkerConnectsAgain) {
  TlsPeer peer(dir_.path(), PeerOptions());
  TransportOptions options = OptionsFor({peer.port()});
  options.reconnect_pause = 10ms;
  options.refresh_interval = 0ms;
  auto transport = MakeTransport(options);

  transport->Start();
  ASSERT_TRUE(consumer_->WaitFor("OnConnected", 2));
  EXPECT_EQ(peer.WaitFor("CLOSED"), "close_notify");
  qxtest::RunWithin("Stop", [&] { transport->Stop(); });

  const std::vector<std::string> events = consumer_->Events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 3),
            (std::vector<std::string>{kConnectedOnLoopback, "OnDisconnected", kConnectedOnLoopback}));
  EXPECT_TRUE(Logged("Reconnect after about 0 minutes. random delay(sec): 0"));
  EXPECT_TRUE(Logged("Time to refresh server connection"));
  EXPECT_FALSE(log_->Contains("Wait socket is ready to read"));
}

TEST_F(TcpTransportWorkerTest, BusyWindowHoldsTheNextCycleUntilItHasPassed) {
  TlsPeer peer(dir_.path(), PeerOptions());
  TransportOptions options = OptionsFor({peer.port()});
  options.reconnect_pause = 10ms;
  auto transport = MakeTransport(options);
  constexpr long long kWindow = 700;
  std::atomic<long long> window_start{0};
  std::atomic<long long> second_connection{0};
  consumer_->AnswerConnected([&](int call) {
    if (call == 1) {
      // As the HANDSHAKE answer "busy" does.
      window_start = busy_mode::NowMilliseconds();
      busy_state_->Set(busy_mode::MakeGenericBusyState(window_start, kWindow));
    } else if (call == 2) {
      second_connection = busy_mode::NowMilliseconds();
      // A window that only Stop can end.
      busy_state_->Set(busy_mode::MakeGenericBusyState(busy_mode::NowMilliseconds(), 3600 * 1000));
    }
    return false;
  });

  transport->Start();
  // Logged once the second answer has returned.
  ASSERT_TRUE(log_->WaitForCount("Waiting 0 seconds before attempting to re-connect...", 2));
  EXPECT_GE(second_connection - window_start, kWindow);
  qxtest::RunWithin("Stop", [&] { transport->Stop(); });

  EXPECT_EQ(consumer_->Count("OnConnected"), 2);
  // Each wait ends with a bypass: never busy, whatever the time.
  EXPECT_FALSE(busy_state_->IsBusy(window_start));
  EXPECT_FALSE(busy_state_->IsBusy(second_connection));
}

TEST_F(TcpTransportWorkerTest, CycleThroughTinyproxyReachesTheServer) {
  qxtest::TinyProxy proxy(dir_.path());
  UseProxyConfig(qxtest::ProxyConfig(proxy.Url(), "yes"));
  TlsPeer peer(dir_.path(), PeerOptions());
  auto transport = MakeTransport(OptionsFor({peer.port()}));

  transport->Start();
  ASSERT_TRUE(consumer_->WaitFor("OnConnected"));
  EXPECT_EQ(peer.WaitFor("SNI"), "127.0.0.1");
  EXPECT_EQ(peer.WaitFor("CLIENT_CERT"), "O=127.0.0.1,CN=agent-1");
  ASSERT_TRUE(transport->SendMessage("{\"through\": \"proxy\"}\r\n"));
  EXPECT_TRUE(peer.WaitForReceived("{\"through\": \"proxy\"}\r\n"));
  qxtest::RunWithin("Stop", [&] { transport->Stop(); });

  EXPECT_TRUE(log_->Contains("Use proxy from Configuration"));
  EXPECT_TRUE(Logged("Proxy host: 127.0.0.1, proxy port: " + std::to_string(proxy.port())));
  EXPECT_EQ(consumer_->Events().front(), kConnectedOnLoopback);
}

// A port of a loopback address (127.0.0.1 and a free port unless told) that never answers a connect
// while the object lives, as one that drops packets: a listener whose one-place queue is taken drops
// further handshakes.
class SilentPort {
 public:
  explicit SilentPort(const std::string& address_text = "127.0.0.1", int port = 0)
      : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t length = sizeof address;
    if (::inet_pton(AF_INET, address_text.c_str(), &address.sin_addr) != 1 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::connect(queued_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
      ADD_FAILURE() << "cannot make a silent port on " << address_text;
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentPort() {
    ::close(queued_);
    ::close(listener_);
  }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

  int port() const { return port_; }

 private:
  const int listener_;
  const int queued_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port_ = 0;
};

// A resolver that answers every name with these numeric addresses, in this order; no name server is
// asked.
TCPConnection::Resolver AnswerWith(std::vector<std::string> addresses) {
  return [addresses](const char* /*host*/, const addrinfo* /*hints*/, addrinfo** result) {
    addrinfo* first = nullptr;
    addrinfo** tail = &first;
    for (const std::string& address : addresses) {
      addrinfo hints{};
      hints.ai_flags = AI_NUMERICHOST;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_protocol = IPPROTO_TCP;
      const int code = ::getaddrinfo(address.c_str(), nullptr, &hints, tail);
      if (code != 0) {
        if (first != nullptr) {
          ::freeaddrinfo(first);
        }
        return code;
      }
      while (*tail != nullptr) {
        tail = &(*tail)->ai_next;
      }
    }
    *result = first;
    return 0;
  };
}

TEST_F(TcpTransportWorkerTest, PortThatNeverAnswersCostsOneConnectLimitAndTheLastGoodPortGoesFirst) {
  SilentPort silent;
  // Each session ends at once, so that the worker cycles.
  TlsPeer peer(dir_.path(), PeerOptions(), TlsPeerScript().Close());
  TransportOptions options = OptionsFor({silent.port(), peer.port()});
  options.reconnect_pause = 10ms;
  options.address_connect_limit = 300ms;
  auto transport = MakeTransport(options);

  transport->Start();
  ASSERT_TRUE(consumer_->WaitFor("OnConnected", 3));
  qxtest::RunWithin("Stop", [&] { transport->Stop(); });

  // The first cycle waited on the silent port for its limit only, within the attempt, and named it; the
  // cycles after it began with the port that worked.
  EXPECT_TRUE(Logged("No answer from 127.0.0.1 port " + std::to_string(silent.port()) +
                     " within 300 ms; trying the next address"));
  EXPECT_FALSE(log_->Contains("did not finish within"));
  EXPECT_EQ(log_->Count("Use address to server connection: 127.0.0.1:" + std::to_string(silent.port())), 1);
  EXPECT_GE(log_->Count("Use address to server connection: 127.0.0.1:" + std::to_string(peer.port())), 3);
}

// Addresses that drop handshakes before the one that answers: their connect limits together pass the
// attempt's limit, which must not count them, or the address that answers is never tried.
TEST_F(TcpTransportWorkerTest, EveryAddressOfTheNameGetsItsTurnWithinTheAttempt) {
  struct Case {
    const char* name;
    // Whether the server on 127.0.0.1 answers its handshake.
    bool handshake;
    int silent_addresses;
    std::chrono::milliseconds address_connect_limit;
    std::chrono::milliseconds attempt_limit;
  };
  const std::vector<Case> cases = {
      // 3 s of silent addresses against an attempt limit of 2.5 s, which leaves the handshake time to spare.
      {"twenty silent addresses, then the server", true, 20, 150ms, 2500ms},
      {"silent addresses, then a server that never answers its handshake", false, 3, 150ms, 300ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsPeerOptions peer_options = PeerOptions();
    peer_options.handshake = c.handshake;
    TlsPeer peer(dir_.path(), peer_options);
    const std::string port = std::to_string(peer.port());
    const std::string limit = std::to_string(c.address_connect_limit.count());
    std::vector<std::unique_ptr<SilentPort>> silent;
    std::vector<std::string> addresses;
    std::string tried_before;
    for (int last = 2; last < 2 + c.silent_addresses; ++last) {
      addresses.push_back("127.0.0." + std::to_string(last));
      silent.push_back(std::make_unique<SilentPort>(addresses.back(), peer.port()));
      tried_before += (tried_before.empty() ? "" : " ") + addresses.back() + ": no answer on port " + port +
                      " within " + limit + " ms";
    }
    ASSERT_GT(c.address_connect_limit * c.silent_addresses, c.attempt_limit) << "the case shows nothing";
    addresses.push_back("127.0.0.1");
    consumer_ = std::make_shared<qxtest::RecordingConnectionConsumer>();
    TransportOptions options = OptionsFor({peer.port()});
    options.resolver = AnswerWith(addresses);
    options.address_connect_limit = c.address_connect_limit;
    options.attempt_limit = c.attempt_limit;
    auto transport = MakeTransport(options);

    transport->Start();
    if (c.handshake) {
      ASSERT_TRUE(consumer_->WaitFor("OnConnected"));
      qxtest::RunWithin("Stop", [&] { transport->Stop(); });
      EXPECT_FALSE(log_->Contains("did not finish within"));
    } else {
      ASSERT_TRUE(log_->WaitFor(kPauseLine));
      qxtest::RunWithin("Stop", [&] { transport->Stop(); });
      // The line names the address that held the attempt, and those tried before it.
      EXPECT_TRUE(Logged("Connection error: Connection attempt on port " + port + " did not finish within " +
                         std::to_string(c.attempt_limit.count()) + " ms, while connected to 127.0.0.1:" +
                         port + " (tried before: " + tried_before + ")"))
          << ::testing::PrintToString(log_->Texts());
    }
    for (std::size_t i = 0; i + 1 < addresses.size(); ++i) {
      EXPECT_TRUE(Logged("No answer from " + addresses[i] + " port " + port + " within " + limit +
                         " ms; trying the next address"));
    }
    log_->Clear();
  }
}

TEST_F(TcpTransportWorkerTest, ForcedProxyIsUsedAsWrittenOrTheCycleFailsAndSaysWhy) {
  // tinyproxy checks the credentials for real; the project's forwarding proxy reports what it was sent,
  // for a password that tinyproxy's configuration cannot hold.
  qxtest::TinyProxy tinyproxy(dir_.path());
  auto forwarding = qxtest::LocalHttpServer::Proxy(dir_.path());
  const std::string tiny_at = "127.0.0.1:" + std::to_string(tinyproxy.port());
  RefusedPort refused_proxy;
  const std::string refused_at = "127.0.0.1:" + std::to_string(refused_proxy.port());
  const std::string forwarding_at = "127.0.0.1:" + std::to_string(forwarding->port());
  const auto basic = [](const std::string& credentials) {
    return "basic " + Base64Encode(reinterpret_cast<const unsigned char*>(credentials.data()),
                                   static_cast<int>(credentials.size()));
  };
  struct Case {
    std::string name;
    std::string url;
    // The error line; empty when the cycle reaches the server through the proxy.
    std::string error;
    // The Proxy-Authorization the forwarding proxy must have seen; none to leave unchecked.
    std::string authorization = "";
  };
  const std::vector<Case> cases = {
      {"control: plain credentials", "http://user:secret@" + tiny_at, ""},
      {"escaped credentials are decoded as curl does", "http://%75ser:%73ecre%74@" + tiny_at, ""},
      {"a wrong password is refused with the proxy's reason", "http://user:pass@" + tiny_at,
       "Connection error: Connection error. Proxy " + tiny_at +
           ": the proxy refused the tunnel: HTTP/1.0 401 "},
      {"no credentials are refused with the proxy's reason", "http://" + tiny_at,
       "Connection error: Connection error. Proxy " + tiny_at +
           ": the proxy refused the tunnel: HTTP/1.0 407 "},
      {"a password with an at sign as written", "http://user:p@ss@" + forwarding_at, "", basic("user:p@ss")},
      {"a password with the at sign escaped", "http://user:p%40ss@" + forwarding_at, "", basic("user:p@ss")},
      {"a URL that cannot be used is no licence to connect directly", "http://user:p@ss@proxy_host:3128",
       "Connection error: Proxy error: the proxy URL of the configuration (proxy\\url) cannot be used: its host is neither a host name nor an IP address"},
      {"a SOCKS proxy is none the agent can use, and no licence to connect directly",
       "socks5://user:p@ss@" + tiny_at,
       "Connection error: Proxy error: the proxy URL of the configuration (proxy\\url) cannot be used: its scheme \"socks5\" is not supported"},
      {"nor is an HTTPS proxy", "https://" + tiny_at,
       "Connection error: Proxy error: the proxy URL of the configuration (proxy\\url) cannot be used: its scheme \"https\" is not supported"},
      {"a proxy that refuses is named as the proxy", "http://" + refused_at,
       "Connection error: Connection error. Proxy " + refused_at + ": Connection refused "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseProxyConfig(qxtest::ProxyConfig(c.url, "yes"));
    TlsPeer peer(dir_.path(), PeerOptions());
    consumer_ = std::make_shared<qxtest::RecordingConnectionConsumer>();
    auto transport = MakeTransport(OptionsFor({peer.port()}));
    transport->Start();
    if (c.error.empty()) {
      ASSERT_TRUE(consumer_->WaitFor("OnConnected"));
      EXPECT_EQ(peer.WaitFor("CLIENT_CERT"), "O=127.0.0.1,CN=agent-1");
      qxtest::RunWithin("Stop", [&] { transport->Stop(); });
      EXPECT_TRUE(log_->Contains("Proxy host: 127.0.0.1, proxy port: "));
      // ("Connection error: Stop requested" may follow, when Stop comes before the cycle's end.)
      EXPECT_FALSE(log_->Contains("Connection error: Connection error"))
          << ::testing::PrintToString(log_->Texts());
      EXPECT_FALSE(log_->Contains("Proxy error")) << ::testing::PrintToString(log_->Texts());
      if (!c.authorization.empty()) {
        EXPECT_EQ(forwarding->WaitForLine("PROXY CONNECT"),
                  "PROXY CONNECT 127.0.0.1:" + std::to_string(peer.port()) + " HTTP/1.1|" + c.authorization);
      }
    } else {
      ASSERT_TRUE(log_->WaitFor(kPauseLine));
      qxtest::RunWithin("Stop", [&] { transport->Stop(); });
      bool found = false;
      for (const std::string& text : log_->Texts()) {
        found = found || text.starts_with(c.error);
      }
      EXPECT_TRUE(found) << ::testing::PrintToString(log_->Texts());
      EXPECT_EQ(consumer_->Count("OnConnected"), 0);
      // Nothing went around the proxy to the server.
      EXPECT_EQ(peer.WaitFor("ACCEPTED", 100ms), std::nullopt);
    }
    EXPECT_FALSE(log_->Contains("p@ss")) << "the password reached the log";
    log_->Clear();
  }
}

// The server on ::1 (its name resolving to the IPv6 loopback) and a forced proxy written as an IPv6
// literal: both were refused once, the one by an IPv4 socket, the other by the proxy URL's parser.
TEST_F(TcpTransportWorkerTest, ServerAndProxyOnIpv6AreReached) {
  TlsPeerOptions v6_options = PeerOptions();
  v6_options.address = "::1";
  std::unique_ptr<TlsPeer> v6_peer;
  std::unique_ptr<qxtest::LocalHttpServer> v6_proxy;
  try {
    v6_peer = std::make_unique<TlsPeer>(dir_.path(), v6_options);
    v6_proxy = qxtest::LocalHttpServer::ProxyOnIpv6Loopback(dir_.path());
  } catch (const std::runtime_error& error) {
    GTEST_SKIP() << "no IPv6 loopback here: " << error.what();
  }
  {
    SCOPED_TRACE("a server on ::1");
    TransportOptions options = OptionsFor({v6_peer->port()});
    options.resolver = AnswerWith({"::1"});
    auto transport = MakeTransport(options);
    transport->Start();
    ASSERT_TRUE(consumer_->WaitFor("OnConnected"));
    EXPECT_EQ(v6_peer->WaitFor("CLIENT_CERT"), "O=127.0.0.1,CN=agent-1");
    ASSERT_TRUE(transport->SendMessage("{\"over\": \"ipv6\"}\r\n"));
    EXPECT_TRUE(v6_peer->WaitForReceived("{\"over\": \"ipv6\"}\r\n"));
    qxtest::RunWithin("Stop", [&] { transport->Stop(); });
    EXPECT_EQ(consumer_->Events().front(), "OnConnected ::1 ");
    EXPECT_TRUE(Logged("Server address: ::1 err: "));
    log_->Clear();
  }
  {
    SCOPED_TRACE("a forced proxy on [::1]");
    UseProxyConfig(qxtest::ProxyConfig("http://[::1]:" + std::to_string(v6_proxy->port()), "yes"));
    TlsPeer peer(dir_.path(), PeerOptions());
    consumer_ = std::make_shared<qxtest::RecordingConnectionConsumer>();
    auto transport = MakeTransport(OptionsFor({peer.port()}));
    transport->Start();
    ASSERT_TRUE(consumer_->WaitFor("OnConnected"));
    EXPECT_EQ(v6_proxy->WaitForLine("PROXY CONNECT"),
              "PROXY CONNECT 127.0.0.1:" + std::to_string(peer.port()) + " HTTP/1.1|");
    EXPECT_EQ(peer.WaitFor("CLIENT_CERT"), "O=127.0.0.1,CN=agent-1");
    qxtest::RunWithin("Stop", [&] { transport->Stop(); });
    EXPECT_TRUE(Logged("Proxy host: ::1, proxy port: " + std::to_string(v6_proxy->port())));
  }
}

TEST_F(TcpTransportWorkerTest, ConnectHostIsTheOrganizationElseTheConfiguredOne) {
  struct Case {
    const char* name;
    qxtest::CertificateFiles client;
    const char* sni;
  };
  const std::vector<Case> cases = {
      {"the Organization wins", qxtest::TransportCertificates().client, "127.0.0.1"},
      {"without one the options' host", qxtest::TransportCertificates().client_without_organization,
       "localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::InstallAgentCertificates(cfg(), qxtest::TransportCertificates().pki->ca().certificate, c.client);
    TlsPeer peer(dir_.path(), PeerOptions());
    consumer_ = std::make_shared<qxtest::RecordingConnectionConsumer>();
    TransportOptions options = OptionsFor({peer.port()});
    options.connect_host = "localhost";
    auto transport = MakeTransport(options);

    transport->Start();
    // The server certificate's CN is still checked against the built-in name, and passes.
    EXPECT_EQ(peer.WaitFor("SNI"), c.sni);
    EXPECT_TRUE(consumer_->WaitFor("OnConnected"));
    qxtest::RunWithin("Stop", [&] { transport->Stop(); });
    EXPECT_TRUE(log_->Contains(std::string("Use address to server connection: ") + c.sni + ":"));
    log_->Clear();
  }
}

TEST_F(TcpTransportWorkerTest, RefusedServerCertificateFailsTheCycleAndIsSentNothing) {
  RefusedPort proxy_port;
  ConfigureAutomaticProxy(proxy_port);
  TlsPeerOptions peer_options = PeerOptions();
  peer_options.server = qxtest::TransportCertificates().server_other_case;
  TlsPeer peer(dir_.path(), peer_options);
  auto transport = MakeTransport(OptionsFor({peer.port()}));

  transport->Start();
  ASSERT_TRUE(log_->WaitFor(kPauseLine));
  // The agent ended the handshake itself, before its certificate went out.
  EXPECT_TRUE(peer.WaitFor("HANDSHAKE_FAILED"));
  for (const std::string& line : peer.Lines()) {
    EXPECT_FALSE(line.starts_with("CLIENT_CERT")) << line;
  }
  const std::string refused_text = "SendMessage after a refused server";
  EXPECT_FALSE(transport->SendMessage(refused_text + "\r\n"));
  qxtest::RunWithin("Stop", [&] { transport->Stop(); });

  EXPECT_TRUE(Logged(
      "Connection error: The CN does not match the expected server name (CN provided: 'SERVER.quorvex.invalid')"));
  EXPECT_NE(ProxyState().find("yes"), std::string::npos);
  EXPECT_EQ(peer.Received(), "");
  EXPECT_EQ(consumer_->Events(), std::vector<std::string>{"OnDisconnected"});
}

// The failed-cycle counts and pauses the worker logged, in order.
std::vector<std::pair<int, long long>> LoggedBackOff(const std::vector<std::string>& texts) {
  const std::string prefix = "Connection cycles failed in a row: ";
  std::vector<std::pair<int, long long>> pauses;
  for (const std::string& text : texts) {
    if (text.starts_with(prefix)) {
      const std::size_t pause = text.find("; next cycle in ");
      pauses.emplace_back(std::stoi(text.substr(prefix.size())),
                          std::stoll(text.substr(pause + std::string("; next cycle in ").size())));
    }
  }
  return pauses;
}

TEST_F(TcpTransportWorkerTest, CyclesThatFailInARowBackOffAndAServedSessionResetsThePause) {
  {
    SCOPED_TRACE("a server certificate the agent refuses");
    TlsPeerOptions peer_options = PeerOptions();
    peer_options.server = qxtest::TransportCertificates().server_other_case;
    TlsPeer peer(dir_.path(), peer_options);
    TransportOptions options = OptionsFor({peer.port()});
    options.reconnect_pause = 10ms;
    options.reconnect_pause_cap = 1h;
    auto transport = MakeTransport(options);
    transport->Start();
    ASSERT_TRUE(log_->WaitForCount("Connection cycles failed in a row: ", 6));
    qxtest::RunWithin("Stop", [&] { transport->Stop(); });
    const auto pauses = LoggedBackOff(log_->Texts());
    ASSERT_GE(pauses.size(), 6u);
    // Three at the pause of 10-15 ms, then doubling: 20-30, 40-60, 80-120.
    const std::vector<std::pair<long long, long long>> bounds = {{10, 15}, {10, 15}, {10, 15},
                                                                 {20, 30}, {40, 60}, {80, 120}};
    for (std::size_t i = 0; i < bounds.size(); ++i) {
      EXPECT_EQ(pauses[i].first, static_cast<int>(i) + 1);
      EXPECT_GE(pauses[i].second, bounds[i].first) << i;
      EXPECT_LE(pauses[i].second, bounds[i].second) << i;
    }
    log_->Clear();
  }
  {
    SCOPED_TRACE("control: a served session brings the pause back");
    TlsPeer peer(dir_.path(), PeerOptions(), TlsPeerScript().Close());
    consumer_ = std::make_shared<qxtest::RecordingConnectionConsumer>();
    TransportOptions options = OptionsFor({peer.port()});
    options.reconnect_pause = 10ms;
    options.reconnect_pause_cap = 1h;
    auto transport = MakeTransport(options);
    // The first four connections are refused by the consumer; the fifth is served until the server closes
    // it; the sixth is refused and holds the worker in a busy window until Stop.
    consumer_->AnswerConnected([&](int call) {
      if (call == 6) {
        busy_state_->Set(busy_mode::MakeGenericBusyState(busy_mode::NowMilliseconds(), 3600 * 1000));
      }
      return call == 5;
    });
    transport->Start();
    ASSERT_TRUE(log_->WaitForCount("Connection cycles failed in a row: ", 6));
    qxtest::RunWithin("Stop", [&] { transport->Stop(); });
    const auto pauses = LoggedBackOff(log_->Texts());
    ASSERT_EQ(pauses.size(), 6u);
    const std::vector<int> failures = {pauses[0].first, pauses[1].first, pauses[2].first,
                                       pauses[3].first, pauses[4].first, pauses[5].first};
    EXPECT_EQ(failures, (std::vector<int>{1, 2, 3, 4, 0, 1}));
    EXPECT_GE(pauses[3].second, 20);
    EXPECT_LE(pauses[4].second, 15);
    EXPECT_LE(pauses[5].second, 15);
  }
}

TEST_F(TcpTransportWorkerTest, SilentPeerFailsTheAttemptAtItsTimeLimitAndSaysWhere) {
  TlsPeerOptions silent_options = PeerOptions();
  silent_options.handshake = false;
  TlsPeer silent_server(dir_.path(), silent_options);
  auto silent_proxy = qxtest::LocalHttpServer::ScriptedProxy(dir_.path(), qxtest::ProxyScript());
  const std::string server_at = "127.0.0.1:" + std::to_string(silent_server.port());
  const std::string silent_proxy_at = "127.0.0.1:" + std::to_string(silent_proxy->port());
  struct Case {
    const char* name;
    // The proxy URLs, forced; none when empty.
    std::string proxy_url;
    // What the error line says after "did not finish within 2000 ms".
    std::string where;
  };
  const std::vector<Case> cases = {
      {"a handshake that never ends", "", ", while connected to " + server_at},
      {"a proxy that never answers", silent_proxy->Url(""),
       ", while waiting for the tunnel from the proxy " + silent_proxy_at},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseProxyConfig(c.proxy_url.empty() ? Json() : qxtest::ProxyConfig(c.proxy_url, "yes"));
    TransportOptions options = OptionsFor({silent_server.port()});
    // Long enough that resolving and connecting on a loaded machine end well before it, so that the limit
    // strikes where the test means it to.
    options.attempt_limit = 2000ms;
    auto transport = MakeTransport(options);

    transport->Start();
    ASSERT_TRUE(log_->WaitFor(kPauseLine));
    qxtest::RunWithin("Stop", [&] { transport->Stop(); });

    EXPECT_TRUE(Logged("Connection error: Connection attempt on port " +
                       std::to_string(silent_server.port()) + " did not finish within 2000 ms" + c.where))
        << ::testing::PrintToString(log_->Texts());
    log_->Clear();
  }
  EXPECT_TRUE(silent_proxy->WaitForTunnelRequest());
}

TEST_F(TcpTransportWorkerTest, RaisedErrorShutsTheAttemptDownAndTheWorkerGoesOn) {
  RefusedPort proxy_port;
  ConfigureAutomaticProxy(proxy_port);
  std::filesystem::remove(cfg() / "private_key.pem");
  TlsPeer peer(dir_.path(), PeerOptions());
  auto transport = MakeTransport(OptionsFor({peer.port()}));

  transport->Start();
  // The key is read once the connection stands: the error ends that connection at once.
  EXPECT_EQ(peer.WaitFor("HANDSHAKE_FAILED"), "eof");
  ASSERT_TRUE(log_->WaitFor(kPauseLine));
  qxtest::RunWithin("Stop", [&] { transport->Stop(); });

  EXPECT_EQ(log_->Count("EXCEPTION. "), 1);
  EXPECT_TRUE(log_->Contains("Code: 257"));
  // Not a failed cycle: the proxy state is not told.
  EXPECT_FALSE(log_->Contains("Connection error"));
  EXPECT_EQ(ProxyState(), "");
}

TEST_F(TcpTransportWorkerTest, MissingClientCertificateFailsEachCycleUntilItAppears) {
  const std::filesystem::path installed = dir_.path() / "installed";
  qxtest::InstallAgentCertificates(installed, qxtest::TransportCertificates().pki->ca().certificate,
                                   qxtest::TransportCertificates().client);
  std::filesystem::remove(cfg() / "client_cert.cer");
  TlsPeer peer(dir_.path(), PeerOptions());
  TransportOptions options = OptionsFor({peer.port()});
  options.reconnect_pause = 10ms;
  auto transport = MakeTransport(options);

  transport->Start();
  ASSERT_TRUE(log_->WaitForCount("Code: 257", 2));
  // Renamed into place, so that no cycle reads half a file.
  std::filesystem::rename(installed / "client_cert.cer", cfg() / "client_cert.cer");
  EXPECT_TRUE(consumer_->WaitFor("OnConnected"));
  ASSERT_TRUE(log_->WaitFor("Wait socket is ready to read"));
  qxtest::RunWithin("Stop", [&] { transport->Stop(); });

  EXPECT_EQ(consumer_->Events().front(), kConnectedOnLoopback);
  EXPECT_FALSE(log_->Contains("Connection error"));
}

TEST_F(TcpTransportWorkerTest, SilentServerGetsTheTimeoutCallWhileWritesGoThrough) {
  // TLS 1.3: the server's session tickets come after the handshake and wake the read wait.
  TlsPeer peer(dir_.path(), PeerOptions(qxtest::TlsVersion::k13));
  auto transport = MakeTransport(OptionsFor({peer.port()}), 1s);

  transport->Start();
  ASSERT_TRUE(consumer_->WaitFor("OnWaitIncomingMessageTimeout"));
  EXPECT_TRUE(log_->Contains("Socket is not ready (timeout)"));
  // The tickets were read and the session went back to its wait.
  EXPECT_TRUE(log_->Contains("SSL_read return: -1"));
  std::future<bool> sent = std::async(
      std::launch::async, [&] { return transport->SendMessage("{\"message_type\": \"HEARTBEAT\"}\r\n"); });
  ASSERT_EQ(sent.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(sent.get());
  EXPECT_TRUE(peer.WaitForReceived("{\"message_type\": \"HEARTBEAT\"}\r\n"));

  // A false answer ends the session.
  consumer_->AnswerTimeout([] { return false; });
  ASSERT_TRUE(consumer_->WaitFor("OnDisconnected"));
  EXPECT_EQ(peer.WaitFor("CLOSED"), "close_notify");
  qxtest::RunWithin("Stop", [&] { transport->Stop(); });

  EXPECT_EQ(consumer_->Lines(), std::vector<std::string>{});
  EXPECT_FALSE(log_->Contains("Connection error"));
}

// Stop returns whatever the worker is blocked in, and leaves none of the transport's threads behind.
class TcpTransportStopTest : public TcpTransportWorkerTest {
 protected:
  // Only Stop may end an attempt here.
  static TransportOptions OptionsFor(std::vector<int> ports) {
    TransportOptions options = TcpTransportWorkerTest::OptionsFor(std::move(ports));
    options.attempt_limit = std::chrono::hours(1);
    return options;
  }
};

TEST_F(TcpTransportStopTest, InThePause) {
  RefusedPort refused;
  auto transport = MakeTransport(OptionsFor({refused.port()}));
  const int threads = qxtest::ProcessThreadCount();

  transport->Start();
  ASSERT_TRUE(log_->WaitFor(kPauseLine));
  StopAndExpectNoThreadLeft(*transport, threads);
}

TEST_F(TcpTransportStopTest, InAnIdleSessionReportsTheEndTwice) {
  // TLS 1.2: no record follows the handshake, so the first wait of the session is an idle one.
  TlsPeer peer(dir_.path(), PeerOptions(qxtest::TlsVersion::k12));
  auto transport = MakeTransport(OptionsFor({peer.port()}));
  const int threads = qxtest::ProcessThreadCount();

  transport->Start();
  ASSERT_TRUE(consumer_->WaitFor("OnConnected"));
  ASSERT_TRUE(log_->WaitFor("Wait socket is ready to read"));
  StopAndExpectNoThreadLeft(*transport, threads);

  EXPECT_EQ(consumer_->Events(),
            (std::vector<std::string>{kConnectedOnLoopback, "OnDisconnected", "OnDisconnected"}));
  EXPECT_EQ(peer.WaitFor("CLOSED"), "close_notify");
  EXPECT_TRUE(log_->Contains("Call SSL_shutdown return"));
}

TEST_F(TcpTransportStopTest, AgainstASilentProxy) {
  auto proxy = qxtest::LocalHttpServer::ScriptedProxy(dir_.path(), qxtest::ProxyScript());
  UseProxyConfig(qxtest::ProxyConfig(proxy->Url(""), "yes"));
  RefusedPort server;
  auto transport = MakeTransport(OptionsFor({server.port()}));
  const int threads = qxtest::ProcessThreadCount();

  transport->Start();
  ASSERT_TRUE(proxy->WaitForTunnelRequest());
  StopAndExpectNoThreadLeft(*transport, threads);

  EXPECT_TRUE(Logged("Connection error: Stop requested"));
}

TEST_F(TcpTransportStopTest, InASilentHandshake) {
  TlsPeerOptions options = PeerOptions();
  options.handshake = false;
  TlsPeer peer(dir_.path(), options);
  auto transport = MakeTransport(OptionsFor({peer.port()}));
  const int threads = qxtest::ProcessThreadCount();

  transport->Start();
  ASSERT_TRUE(log_->WaitFor("Local address: 127.0.0.1:"));
  StopAndExpectNoThreadLeft(*transport, threads);

  EXPECT_TRUE(Logged("Connection error: Stop requested"));
  EXPECT_EQ(consumer_->Events(), std::vector<std::string>{"OnDisconnected"});
}

TEST_F(TcpTransportStopTest, InAReadOfHalfARecord) {
  // TLS 1.2: no record follows the handshake, so the first readable data is the half record.
  TlsPeer peer(dir_.path(), PeerOptions(qxtest::TlsVersion::k12), TlsPeerScript().SendHalf("{\"a\": 1}\r\n"));
  auto transport = MakeTransport(OptionsFor({peer.port()}));
  const int threads = qxtest::ProcessThreadCount();

  transport->Start();
  ASSERT_TRUE(consumer_->WaitFor("OnConnected"));
  ASSERT_TRUE(log_->WaitFor("Socket is ready"));
  StopAndExpectNoThreadLeft(*transport, threads);

  EXPECT_EQ(consumer_->Lines(), std::vector<std::string>{});
  EXPECT_EQ(consumer_->Count("OnDisconnected"), 2);
}

TEST_F(TcpTransportStopTest, InAWriteToAServerThatNeverReads) {
  TlsPeer peer(dir_.path(), PeerOptions(), TlsPeerScript().Expect("marker").Hold());
  auto transport = MakeTransport(OptionsFor({peer.port()}));
  const int threads = qxtest::ProcessThreadCount();

  transport->Start();
  ASSERT_TRUE(consumer_->WaitFor("OnConnected"));
  // Far more than the socket buffers of both ends hold.
  const std::string text = "marker" + std::string(32 * 1024 * 1024, 'x') + "\r\n";
  std::future<bool> sent = std::async(std::launch::async, [&] { return transport->SendMessage(text); });
  ASSERT_TRUE(peer.WaitForReceived("marker"));
  qxtest::RunWithin("Stop", [&] { transport->Stop(); });
  ASSERT_EQ(sent.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(sent.get());
  EXPECT_EQ(qxtest::ProcessThreadCount(), threads);

  // Pieces had gone out: the connection is ended, and no later text may follow the cut one.
  EXPECT_TRUE(log_->Contains("Write failed after "));
  EXPECT_FALSE(transport->SendMessage("{\"later\": true}\r\n"));
}

// Name servers that never answer once held Stop for as long as the system's resolver waited (26 s with
// three of them): the attempt now gives the resolution up. The resolver stands in for getaddrinfo with a
// silent name server; it is released only after Stop, and its thread then ends without the transport.
TEST_F(TcpTransportStopTest, WhileTheNameServerNeverAnswers) {
  struct Silence {
    std::promise<void> asked;
    std::atomic<bool> asked_once{false};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
  };
  auto silence = std::make_shared<Silence>();
  TransportOptions options = OptionsFor({443});
  options.connect_host = "server.quorvex.invalid";
  options.resolver = [silence](const char*, const addrinfo*, addrinfo**) {
    if (!silence->asked_once.exchange(true)) {
      silence->asked.set_value();
    }
    silence->released.wait();
    return EAI_AGAIN;
  };
  auto transport = MakeTransport(options);

  transport->Start();
  ASSERT_EQ(silence->asked.get_future().wait_for(30s), std::future_status::ready);
  const auto start = std::chrono::steady_clock::now();
  qxtest::RunWithin("Stop", [&] { transport->Stop(); });
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_LT(took, 2s) << "Stop took " << took.count() << " ms while the name server was silent";
  EXPECT_EQ(consumer_->Events(), std::vector<std::string>{"OnDisconnected"});
  transport.reset();
  silence->release.set_value();
}

TEST_F(TcpTransportStopTest, BeforeStartOnlyReportsTheEnd) {
  auto transport = MakeTransport(OptionsFor({RefusedPort().port()}));

  qxtest::RunWithin("Stop", [&] { transport->Stop(); });

  EXPECT_EQ(consumer_->Events(), std::vector<std::string>{"OnDisconnected"});
  EXPECT_FALSE(log_->Contains("Use address"));
}

TEST_F(TcpTransportStopTest, DestroyingARunningTransportStopsAndJoinsIt) {
  TlsPeer peer(dir_.path(), PeerOptions(qxtest::TlsVersion::k12));
  auto transport = MakeTransport(OptionsFor({peer.port()}));
  const int threads = qxtest::ProcessThreadCount();

  transport->Start();
  ASSERT_TRUE(log_->WaitFor("Wait socket is ready to read"));
  qxtest::RunWithin("destruction", [&] { transport.reset(); });

  EXPECT_EQ(qxtest::ProcessThreadCount(), threads);
  EXPECT_EQ(consumer_->Count("OnDisconnected"), 2);
  EXPECT_EQ(peer.WaitFor("CLOSED"), "close_notify");
}

}  // namespace
}  // namespace qxagent
