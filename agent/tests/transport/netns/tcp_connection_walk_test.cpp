// TCPConnection::Connect over a name with several addresses: in this program's private network
// "localhost" is ::1, 127.0.0.1 and 127.0.0.2, and nothing listens unless a test makes it.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "support/log_capture.h"
#include "transport/netns/private_network.h"
#include "transport/tcp_connection.h"

namespace qxagent {
namespace {

using namespace std::chrono_literals;

struct Address {
  int family;
  std::string text;
};

// The addresses of "localhost" in the order getaddrinfo gives them to Connect.
std::vector<Address> LocalhostAddresses() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  std::vector<Address> addresses;
  if (::getaddrinfo("localhost", nullptr, &hints, &list) != 0) {
    return addresses;
  }
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* field =
        entry->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(entry->ai_addr)->sin6_addr);
    ::inet_ntop(entry->ai_family, field, text, sizeof text);
    addresses.push_back({entry->ai_family, text});
  }
  ::freeaddrinfo(list);
  return addresses;
}

// What connect says to an address where nothing listens: each address, ::1 included, is tried on a
// socket of its own family.
std::string Refusal() {
  return std::generic_category().message(ECONNREFUSED);
}

// A socket listening on an IPv4 address of the loopback; `port` 0 picks a free one.
class Listener {
 public:
  Listener(const std::string& address, int port, int backlog = 16)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    socklen_t length = sizeof local;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), length) != 0 || ::listen(fd_, backlog) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      ADD_FAILURE() << "listener on " << address << ": " << std::strerror(errno);
    }
    port_ = ntohs(local.sin_port);
  }
  ~Listener() { Close(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }
  // Accepts the next connection and returns the client's address and port.
  std::pair<std::string, int> AcceptPeer() {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int accepted = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (accepted < 0) {
      return {"", 0};
    }
    ::close(accepted);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    return {text, ntohs(peer.sin_port)};
  }
  void Close() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = -1;
  }

 private:
  int fd_;
  int port_ = 0;
};

class TCPConnectionWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qxtest::PrivateNetworkRefusal().empty()) {
      GTEST_SKIP() << "no private network: " << qxtest::PrivateNetworkRefusal();
    }
    addresses_ = LocalhostAddresses();
    ASSERT_EQ(addresses_.size(), 3u);
  }

  // The "Server address" lines logged so far, in order.
  std::vector<std::string> TriedAddresses() const {
    std::vector<std::string> tried;
    for (const std::string& text : log_->Texts()) {
      if (text.rfind("Server address: ", 0) == 0) {
        tried.push_back(text);
      }
    }
    return tried;
  }

  std::vector<Address> addresses_;
  qxtest::LogCapture log_;
};

TEST_F(TCPConnectionWalkTest, ConnectGoesOnUntilAnAddressAccepts) {
  ASSERT_EQ(addresses_.back().text, "127.0.0.2") << "the resolver's order changed";
  Listener listener("127.0.0.2", 0);
  TCPConnection connection;
  std::string error;

  ASSERT_TRUE(connection.Connect("localhost", listener.port(), "", nullptr, error));

  EXPECT_EQ(error, "");
  std::vector<std::string> expected_tries;
  for (const Address& address : addresses_) {
    expected_tries.push_back("Server address: " + address.text + " err: ");
  }
  EXPECT_EQ(TriedAddresses(), expected_tries);
  const auto [peer_address, peer_port] = listener.AcceptPeer();
  EXPECT_EQ(connection.GetLocalAddress(), peer_address);
  EXPECT_EQ(connection.GetLocalPort(), peer_port);
  EXPECT_EQ(connection.GetLocalMacAddress(), "00:00:00:00:00:00");
}

TEST_F(TCPConnectionWalkTest, PortClosedEverywhereGivesOnePiecePerAddressInOrder) {
  const int port = Listener("127.0.0.2", 0).port();
  TCPConnection connection;
  std::string error;

  EXPECT_FALSE(connection.Connect("localhost", port, "", nullptr, error));

  std::string expected = "Connection error. ";
  for (const Address& address : addresses_) {
    expected += address.text + ": " + Refusal() + " ";
  }
  EXPECT_EQ(error, expected);
  EXPECT_EQ(connection.GetLocalAddress(), "");
  EXPECT_EQ(connection.GetLocalPort(), 0);
}

// A Shutdown means stop: the address after the one that was woken is not tried, though it would accept.
TEST_F(TCPConnectionWalkTest, ShutdownEndsTheWalk) {
  ASSERT_EQ(addresses_[1].text, "127.0.0.1") << "the resolver's order changed";
  // A listener whose one-place queue is taken drops further handshakes, so connect waits there.
  Listener waiting("127.0.0.1", 0, 0);
  Listener accepting("127.0.0.2", waiting.port());
  const int queued = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(waiting.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(queued, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  TCPConnection connection;

  auto connect = std::async(std::launch::async, [&] {
    std::string error;
    const bool connected = connection.Connect("localhost", waiting.port(), "", nullptr, error);
    return std::make_pair(connected, error);
  });
  ASSERT_TRUE(log_->WaitFor("Server address: 127.0.0.1 err: "));
  connection.Shutdown();
  if (connect.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "Connect still waits after Shutdown";
    waiting.Close();
  }
  const auto [connected, error] = connect.get();
  ::close(queued);

  EXPECT_FALSE(connected);
  const std::string first_piece = addresses_[0].text + ": " + Refusal() + " ";
  EXPECT_EQ(error.rfind("Connection error. " + first_piece + "127.0.0.1: ", 0), 0u) << error;
  EXPECT_FALSE(log_->Contains("Server address: 127.0.0.2"));
}

// A listener on `address` whose one-place queue is taken: it drops further handshakes, as an address that
// drops SYNs does, until the object goes.
class SilentAddress {
 public:
  explicit SilentAddress(const std::string& address, int port = 0)
      : listener_(address, port, 0), queued_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<std::uint16_t>(listener_.port()));
    ::inet_pton(AF_INET, address.c_str(), &target.sin_addr);
    if (::connect(queued_, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
      ADD_FAILURE() << "cannot fill the queue of " << address << ": " << std::strerror(errno);
    }
  }
  ~SilentAddress() { ::close(queued_); }
  SilentAddress(const SilentAddress&) = delete;
  SilentAddress& operator=(const SilentAddress&) = delete;

  int port() const { return listener_.port(); }

 private:
  Listener listener_;
  const int queued_;
};

TEST_F(TCPConnectionWalkTest, AddressThatNeverAnswersHasItsOwnLimitAndTheNextIsTried) {
  ASSERT_EQ(addresses_[1].text, "127.0.0.1") << "the resolver's order changed";
  SilentAddress silent("127.0.0.1");
  struct Case {
    std::string name;
    // Whether 127.0.0.2 accepts on the port.
    bool next_accepts;
  };
  const std::vector<Case> cases = {{"the next address accepts", true}, {"no address accepts", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    std::optional<Listener> accepting;
    if (c.next_accepts) {
      accepting.emplace("127.0.0.2", silent.port());
    }
    TCPConnection connection(nullptr, {}, {}, 200ms);
    std::string error;
    const auto start = std::chrono::steady_clock::now();

    EXPECT_EQ(connection.Connect("localhost", silent.port(), "", nullptr, error), c.next_accepts);

    // Bounded by the limit, not by the system's minutes of SYN retries.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_TRUE(log_->Contains("No answer from 127.0.0.1 port " + std::to_string(silent.port()) +
                               " within 200 ms; trying the next address"));
    EXPECT_EQ(TriedAddresses().size(), 3u);
    if (c.next_accepts) {
      EXPECT_EQ(error, "");
      // The connection is the one the listener on 127.0.0.2 took.
      EXPECT_EQ(accepting->AcceptPeer().second, connection.GetLocalPort());
    } else {
      // The silent address is named in the error, between the two that refused.
      EXPECT_EQ(error, "Connection error. " + addresses_[0].text + ": " + Refusal() +
                           " 127.0.0.1: no answer on port " + std::to_string(silent.port()) +
                           " within 200 ms 127.0.0.2: " + Refusal() + " ");
    }
  }
}

}  // namespace
}  // namespace qxagent
