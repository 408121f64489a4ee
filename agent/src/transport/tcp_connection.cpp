#include "transport/tcp_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "foundation/errors/errors.h"
#include "foundation/json/json.h"
#include "foundation/log/logger.h"
#include "foundation/system/linux/mac_address.h"
#include "foundation/system/thread_name.h"
#include "foundation/text/base64.h"
#include "transport/tcp_connection_internal.h"

namespace qxagent {
namespace {

using qxlogger::TL;

constexpr const char* kHeaderEnd = "\r\n\r\n";
constexpr std::size_t kReplyPieceSize = 1024;

// The strerror text of an errno value.
std::string SystemMessage(int error_number) {
  return std::generic_category().message(error_number);
}

// "{address}:{port}", an IPv6 address in brackets so that its colons stay apart from the port's.
std::string EndpointText(const std::string& address, int port) {
  if (address.find(':') != std::string::npos) {
    return fmt::format("[{}]:{}", address, port);
  }
  return fmt::format("{}:{}", address, port);
}

struct AddressListFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

std::string ResolutionErrorText(int code) {
  return fmt::format("Name resolution error: {}({})", ::gai_strerror(code), code);
}

int ResolveWithGetaddrinfo(const char* host, const addrinfo* hints, addrinfo** result) {
  return ::getaddrinfo(host, nullptr, hints, result);
}

// Runs `resolver` and never lets an exception leave the resolver's thread.
int RunResolver(const TCPConnection::Resolver& resolver, const std::string& host, const addrinfo& hints,
                addrinfo** result) {
  *result = nullptr;
  int code = EAI_FAIL;
  try {
    code = resolver(host.c_str(), &hints, result);
  } catch (...) {
    code = EAI_FAIL;
  }
  if (code != 0) {
    // getaddrinfo leaves the list undefined on failure.
    *result = nullptr;
  }
  return code;
}

int ToPollTimeout(std::chrono::milliseconds time) {
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(time.count(), 0, INT_MAX));
}

int SecondsToPollTimeout(long seconds) {
  if (seconds <= 0) {
    return 0;
  }
  return seconds > INT_MAX / 1000 ? INT_MAX : static_cast<int>(seconds * 1000);
}

// 0, or the errno value that made `descriptor` stay non-blocking.
int MakeBlocking(int descriptor) {
  const int flags = ::fcntl(descriptor, F_GETFL);
  if (flags == -1 || ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) == -1) {
    return errno;
  }
  return 0;
}

// Connects the non-blocking `descriptor` and waits up to `limit` for the outcome: 0 once connected (the
// descriptor is then blocking), else the errno value of the failure (ETIMEDOUT when the limit passed).
// A Shutdown from another thread ends the wait, also one that came before connect was called: the
// socket then reports a hang-up at once and is found still connecting.
int ConnectAndWait(int descriptor, const sockaddr* address, socklen_t length,
                   std::chrono::milliseconds limit) {
  if (::connect(descriptor, address, length) == 0) {
    return MakeBlocking(descriptor);
  }
  if (errno != EINPROGRESS && errno != EINTR) {
    return errno;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd entry{descriptor, POLLOUT, 0};
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int ready = ::poll(&entry, 1, ToPollTimeout(left));
    if (ready == 0) {
      return ETIMEDOUT;
    }
    if (ready > 0) {
      break;
    }
    if (errno != EINTR) {
      return errno;
    }
  }
  // The second connect reports the outcome.
  if (::connect(descriptor, address, length) == 0 || errno == EISCONN) {
    return MakeBlocking(descriptor);
  }
  return errno;
}

bool SendRequest(int socket, const std::string& request, std::string& reason) {
  ssize_t sent;
  do {
    // MSG_NOSIGNAL: a proxy that has gone must give EPIPE, not a SIGPIPE to the agent.
    sent = ::send(socket, request.data(), request.size(), MSG_NOSIGNAL);
  } while (sent == -1 && errno == EINTR);
  if (sent == -1) {
    reason = fmt::format("Failed to send the request to the proxy: {}", SystemMessage(errno));
    QXLOG(TL::Info, "{}", reason);
    return false;
  }
  if (static_cast<std::size_t>(sent) < request.size()) {
    reason = fmt::format("Sent {} of {} bytes of the request to the proxy", sent, request.size());
    QXLOG(TL::Info, "{}", reason);
    return false;
  }
  return true;
}

enum class ReplyEnd { kComplete, kClosed, kTooLong, kTimedOut, kReadFailed };

// Reads the proxy's reply up to the end of its header block into `reply` (cut after it), within
// `limits`. A reply that comes in several segments is read whole, so that nothing of it is left for the
// TLS handshake. `read_error` receives errno for kReadFailed.
ReplyEnd ReadReplyHead(int socket, const ProxyReplyLimits& limits, std::string& reply, int& read_error) {
  const auto deadline = std::chrono::steady_clock::now() + limits.time_limit;
  char buffer[kReplyPieceSize];
  for (;;) {
    if (reply.size() >= limits.max_bytes) {
      return ReplyEnd::kTooLong;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return ReplyEnd::kTimedOut;
    }
    pollfd entry{socket, POLLIN, 0};
    const int ready = ::poll(&entry, 1, ToPollTimeout(left));
    if (ready == 0) {
      return ReplyEnd::kTimedOut;
    }
    ssize_t received = -1;
    if (ready > 0) {
      received = ::recv(socket, buffer, std::min(sizeof buffer, limits.max_bytes - reply.size()), 0);
    }
    if (received == -1) {
      if (errno == EINTR) {
        continue;
      }
      read_error = errno;
      return ReplyEnd::kReadFailed;
    }
    if (received == 0) {
      return ReplyEnd::kClosed;
    }
    // The end mark may straddle two pieces.
    const std::size_t search_from = reply.size() >= 3 ? reply.size() - 3 : 0;
    reply.append(buffer, static_cast<std::size_t>(received));
    const std::size_t end = reply.find(kHeaderEnd, search_from);
    if (end != std::string::npos) {
      reply.resize(end + std::strlen(kHeaderEnd));
      return ReplyEnd::kComplete;
    }
  }
}

std::string BuildConnectRequest(const std::string& server_host, int port, const Json& settings) {
  // An IPv6 literal is written in brackets, so that the port after it stays a port.
  const std::string host = server_host.find(':') == std::string::npos ? server_host : "[" + server_host + "]";
  const std::string& user = settings["agent.proxy.username"].string_value();
  if (user.empty()) {
    return fmt::format("CONNECT {}:{} HTTP/1.1\r\nHost: {}:{}\r\n\r\n", host, port, host, port);
  }
  QXLOG(TL::Info, "Proxy user: {}", user);
  const std::string credentials = fmt::format("{}:{}", user, settings["agent.proxy.password"].string_value());
  const std::string encoded = Base64Encode(reinterpret_cast<const unsigned char*>(credentials.data()),
                                           static_cast<int>(credentials.size()));
  return fmt::format("CONNECT {}:{} HTTP/1.1\r\nHost: {}:{}\r\nProxy-Authorization: basic {}\r\n\r\n", host,
                     port, host, port, encoded);
}

}  // namespace

namespace internal {

TCPConnection::WaitResult InterpretWait(int poll_result, int error_number, short revents, short requested,
                                        long seconds) {
  if (poll_result < 0) {
    if (error_number == EINTR) {
      QXLOG(TL::Info, "select return -1 && errno==EINTR");
      return TCPConnection::NotReady;
    }
    QXLOG(TL::Info, "select return -1 && errno=={}", error_number);
    throw qxerrors::quorvex_error(qxerrors::kSelectFailed, SystemMessage(error_number), error_number);
  }
  if (poll_result == 0) {
    QXLOG(TL::Info, "timeout received: {} sec", seconds);
    return TCPConnection::Timeout;
  }
  if ((revents & (requested | POLLERR | POLLHUP)) != 0) {
    QXLOG(TL::Info, "Socket is ready");
    return TCPConnection::Ready;
  }
  QXLOG(TL::Info, "Unknown socket state");
  return TCPConnection::NotReady;
}

}  // namespace internal

// Whichever side lets go last frees the list: Connect after taking it, or the resolver's thread after a
// Shutdown made Connect give the resolution up.
class TCPConnection::PendingResolution {
 public:
  PendingResolution() = default;
  ~PendingResolution() {
    if (list_ != nullptr) {
      ::freeaddrinfo(list_);
    }
  }
  PendingResolution(const PendingResolution&) = delete;
  PendingResolution& operator=(const PendingResolution&) = delete;

  // The resolver's outcome; `list` (null on failure) is owned from here on.
  void Finish(int code, addrinfo* list) {
    {
      MutexLock lock(mutex_);
      finished_ = true;
      code_ = code;
      list_ = list;
    }
    changed_.NotifyAll();
  }

  // Ends Wait at once, also when the outcome is already in: a Shutdown during the resolution always
  // stops the Connect.
  void Abandon() {
    {
      MutexLock lock(mutex_);
      abandoned_ = true;
    }
    changed_.NotifyAll();
  }

  // Waits for Finish or Abandon: the resolver's code with its list moved to `result`, or nothing when
  // the resolution was given up.
  std::optional<int> Wait(addrinfo** result) {
    UniqueLock lock(mutex_);
    changed_.Wait(lock, [this]() QX_REQUIRES(mutex_) { return finished_ || abandoned_; });
    if (abandoned_) {
      return std::nullopt;
    }
    *result = std::exchange(list_, nullptr);
    return code_;
  }

 private:
  Mutex mutex_;
  CondVar changed_;
  bool finished_ QX_GUARDED_BY(mutex_) = false;
  bool abandoned_ QX_GUARDED_BY(mutex_) = false;
  int code_ QX_GUARDED_BY(mutex_) = 0;
  addrinfo* list_ QX_GUARDED_BY(mutex_) = nullptr;
};

TCPConnection::TCPConnection(std::function<bool()> stop_requested, ProxyReplyLimits proxy_reply_limits,
                             Resolver resolver, std::chrono::milliseconds address_connect_limit,
                             std::function<void(bool)> connect_wait_observer)
    : stop_requested_(std::move(stop_requested)),
      proxy_reply_limits_(proxy_reply_limits),
      resolver_(resolver ? std::move(resolver) : Resolver(ResolveWithGetaddrinfo)),
      address_connect_limit_(address_connect_limit),
      connect_wait_observer_(std::move(connect_wait_observer)) {}

TCPConnection::~TCPConnection() {
  SetSocket(-1);
}

bool TCPConnection::Connect(const std::string& host, int port, const std::string& /*name*/,
                            std::shared_ptr<proxy::IProxySettings> proxy, std::string& error) {
  progress_ = Progress{};
  const bool use_proxy = proxy != nullptr && proxy->IsEnabled();
  std::string target_host = host;
  int target_port = port;
  if (use_proxy) {
    QXLOG(TL::Info, "Use proxy from {}", proxy->GetName());
    const Json settings = proxy->GetSettings();
    const std::string& proxy_host = settings["agent.proxy.hostname"].string_value();
    const int proxy_port = std::atoi(settings["agent.proxy.port"].string_value().c_str());
    // A proxy in force that cannot be used fails the attempt: connecting around it would break the rule
    // that asked for it, and say nothing.
    if (const std::string& reason = settings[proxy::kProxyErrorKey].string_value(); !reason.empty()) {
      error = "Proxy error: " + reason;
      return false;
    }
    if (proxy_host.empty() || proxy_port <= 0 || proxy_port > 65535) {
      error = "Proxy error: the proxy settings name no usable host and port";
      return false;
    }
    QXLOG(TL::Info, "Proxy host: {}, proxy port: {}", proxy_host, proxy_port);
    target_host = proxy_host;
    target_port = proxy_port;
  }

  progress_.step = fmt::format("resolving {}{}", use_proxy ? "the proxy " : "", target_host);
  addrinfo* raw_list = nullptr;
  if (!Resolve(target_host, &raw_list, error)) {
    return false;
  }
  const std::unique_ptr<addrinfo, AddressListFree> list(raw_list);

  // The pieces of the addresses that failed, kept as they come so that an attempt given up from outside
  // can still say what it had tried.
  std::string pieces;
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    // A Shutdown of this attempt's socket for the address before still ends the attempt.
    if (entry != list.get() && IsShutDown()) {
      break;
    }
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) {
      pieces += fmt::format("Unsupported address type: {}. ", entry->ai_family);
      progress_.failed = pieces;
      continue;
    }
    // A socket of the address's own family for each address: one whose connect ran out of time is still
    // connecting. Non-blocking only until connected, so that a Shutdown can always end the connect (see
    // the header).
    const int descriptor = ::socket(entry->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int socket_error = errno;
    SetSocket(descriptor);
    if (descriptor == -1) {
      error = fmt::format("Network socket error: {}", SystemMessage(socket_error));
      return false;
    }
    if (stop_requested_ && stop_requested_()) {
      break;
    }
    std::string endpoint;
    if (!ConnectToEntry(*entry, target_port, use_proxy, endpoint, pieces)) {
      NoteFailedAddress(pieces);
      continue;
    }
    // Connected, but shut down meanwhile: the caller is stopping.
    if (IsShutDown()) {
      break;
    }
    ReadLocalEnd();
    if (!use_proxy) {
      progress_.step = fmt::format("connected to {}", endpoint);
      error.clear();
      return true;
    }
    progress_.step = fmt::format("waiting for the tunnel from the proxy {}", endpoint);
    std::string reason;
    if (ConnectThroughProxy(descriptor, host, port, proxy, proxy_reply_limits_, reason)) {
      progress_.step =
          fmt::format("connected to {} through the proxy {}", EndpointText(host, port), endpoint);
      error.clear();
      return true;
    }
    pieces += fmt::format("Proxy {}: {} ", endpoint, reason);
    NoteFailedAddress(pieces);
  }
  error = "Connection error. " + pieces;
  return false;
}

void TCPConnection::NoteFailedAddress(const std::string& pieces) {
  // An address cut short by a Shutdown did not fail: it is the one the attempt was given up on.
  if (!IsShutDown()) {
    progress_.failed = pieces;
  }
}

bool TCPConnection::Resolve(const std::string& host, addrinfo** result, std::string& error) {
  addrinfo hints{};
  hints.ai_flags = 0;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  const auto pending = std::make_shared<PendingResolution>();
  {
    MutexLock lock(mutex_);
    resolution_ = pending;
  }
  // A stop whose Shutdown came before the registration above would otherwise be lost.
  if (stop_requested_ && stop_requested_()) {
    pending->Abandon();
  } else {
    // A name server that never answers holds getaddrinfo for as long as the resolver's own timeouts say,
    // and nothing can cut it short; the wait for it can be.
    try {
      std::thread([pending, resolver = resolver_, host, hints] {
        SetCurrentThreadName("qx-resolver");
        addrinfo* list = nullptr;
        const int code = RunResolver(resolver, host, hints, &list);
        pending->Finish(code, list);
      }).detach();
    } catch (const std::system_error& failure) {
      QXLOG(TL::Info, "Resolving {} on the connecting thread: no thread for it ({})", host, failure.what());
      addrinfo* list = nullptr;
      const int code = RunResolver(resolver_, host, hints, &list);
      pending->Finish(code, list);
    }
  }
  const std::optional<int> code = pending->Wait(result);
  {
    MutexLock lock(mutex_);
    resolution_.reset();
  }
  if (!code) {
    QXLOG(TL::Info, "Name resolution of {} given up: the connection is stopping", host);
    error = ResolutionErrorText(EAI_CANCELED);
    return false;
  }
  if (*code != 0) {
    error = ResolutionErrorText(*code);
    return false;
  }
  return true;
}

bool TCPConnection::ConnectToEntry(const addrinfo& entry, int port, bool to_proxy, std::string& endpoint,
                                   std::string& pieces) {
  sockaddr_storage address{};
  const socklen_t length = std::min<socklen_t>(entry.ai_addrlen, sizeof address);
  std::memcpy(&address, entry.ai_addr, length);
  // The port lies at the same place in both address forms.
  if (entry.ai_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(static_cast<std::uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(static_cast<std::uint16_t>(port));
  }

  std::string text_error;
  std::string text =
      AddressToText(entry.ai_family, reinterpret_cast<const sockaddr*>(&address), length, text_error);
  QXLOG(TL::Info, "Server address: {} err: {}", text, text_error);
  if (text.empty()) {
    text = text_error;
  }
  endpoint = EndpointText(text, port);
  progress_.step = fmt::format("connecting to {}{}", to_proxy ? "the proxy " : "", endpoint);
  if (connect_wait_observer_) {
    connect_wait_observer_(true);
  }
  const int failure = ConnectAndWait(GetSocket(), reinterpret_cast<const sockaddr*>(&address), length,
                                     address_connect_limit_);
  if (connect_wait_observer_) {
    connect_wait_observer_(false);
  }
  // A proxy's pieces name it as the proxy: its refusal is not the server's.
  if (failure == ETIMEDOUT && !IsShutDown()) {
    QXLOG(TL::Info, "No answer from {} port {} within {} ms; trying the next address", text, port,
          address_connect_limit_.count());
    if (to_proxy) {
      pieces += fmt::format("Proxy {}: no answer within {} ms ", endpoint, address_connect_limit_.count());
    } else {
      pieces +=
          fmt::format("{}: no answer on port {} within {} ms ", text, port, address_connect_limit_.count());
    }
    return false;
  }
  if (failure != 0) {
    if (to_proxy) {
      pieces += fmt::format("Proxy {}: {} ", endpoint, SystemMessage(failure));
    } else {
      pieces += fmt::format("{}: {} ", text, SystemMessage(failure));
    }
    return false;
  }
  return true;
}

void TCPConnection::ReadLocalEnd() {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(GetSocket(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    QXLOG(TL::Info, "Get local address failed with error: {}", SystemMessage(errno));
    return;
  }
  std::string text_error;
  const std::string text =
      AddressToText(local.ss_family, reinterpret_cast<const sockaddr*>(&local), length, text_error);
  if (text.empty()) {
    QXLOG(TL::Info, "Get local address failed with error: {}", text_error);
    return;
  }
  local_address_ = text;
  // The port lies at the same place in both address forms.
  local_port_ = ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
  QXLOG(TL::Info, "Local address: {}:{}", local_address_, local_port_);
  // Interfaces are matched by their IPv4 address only.
  local_mac_address_ = local.ss_family == AF_INET ? GetMacAddress(local_address_) : std::string();
}

bool TCPConnection::ConnectThroughProxy(int socket, const std::string& host, int port,
                                        std::shared_ptr<proxy::IProxySettings> proxy,
                                        const ProxyReplyLimits& limits) {
  std::string reason;
  return ConnectThroughProxy(socket, host, port, std::move(proxy), limits, reason);
}

bool TCPConnection::ConnectThroughProxy(int socket, const std::string& host, int port,
                                        std::shared_ptr<proxy::IProxySettings> proxy,
                                        const ProxyReplyLimits& limits, std::string& reason) {
  const Json settings = proxy != nullptr ? proxy->GetSettings() : Json();
  if (!SendRequest(socket, BuildConnectRequest(host, port, settings), reason)) {
    return false;
  }

  std::string reply;
  int read_error = 0;
  const ReplyEnd end = ReadReplyHead(socket, limits, reply, read_error);
  QXLOG(TL::Info, "Proxy response: {}", reply);
  switch (end) {
    case ReplyEnd::kComplete:
      if (reply.starts_with("HTTP/1.0 200") || reply.starts_with("HTTP/1.1 200")) {
        return true;
      }
      // The status line says why: "HTTP/1.1 407 Proxy Authentication Required", say.
      reason = "the proxy refused the tunnel: " + reply.substr(0, reply.find("\r\n"));
      return false;
    case ReplyEnd::kClosed:
      reason = "Proxy closed the connection before the end of its response";
      break;
    case ReplyEnd::kTooLong:
      reason = fmt::format("Proxy response has no end of its header within {} bytes", limits.max_bytes);
      break;
    case ReplyEnd::kTimedOut:
      reason = fmt::format("Proxy response did not end within {} ms", limits.time_limit.count());
      break;
    case ReplyEnd::kReadFailed:
      reason = fmt::format("Failed to read the proxy response: {}", SystemMessage(read_error));
      break;
  }
  QXLOG(TL::Info, "{}", reason);
  return false;
}

TCPConnection::WaitResult TCPConnection::Wait(bool for_read, long seconds) {
  return PollFor(for_read, SecondsToPollTimeout(seconds), seconds);
}

TCPConnection::WaitResult TCPConnection::Wait(bool for_read, std::chrono::milliseconds time) {
  const int timeout = ToPollTimeout(time);
  return PollFor(for_read, timeout, (static_cast<long>(timeout) + 999) / 1000);
}

TCPConnection::WaitResult TCPConnection::PollFor(bool for_read, int timeout, long seconds) {
  const int descriptor = GetSocket();
  if (descriptor == -1) {
    QXLOG(TL::Info, "Unknown socket state");
    return NotReady;
  }
  // poll, not select: FD_SET on a descriptor of 1024 or more would write outside the set.
  pollfd entry{descriptor, static_cast<short>(for_read ? POLLIN : POLLOUT), 0};
  const int result = ::poll(&entry, 1, timeout);
  return internal::InterpretWait(result, result == -1 ? errno : 0, entry.revents, entry.events, seconds);
}

bool TCPConnection::SetKeepAlive(unsigned long /*keepAliveTime*/, unsigned long /*keepAliveInterval*/) {
  const int on = 1;
  if (::setsockopt(GetSocket(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    QXLOG(TL::Info, "setsockopt(SO_KEEPALIVE) failed - {}", SystemMessage(errno));
    return false;
  }
  return true;
}

void TCPConnection::Shutdown() {
  int failure = 0;
  {
    MutexLock lock(mutex_);
    if (resolution_ != nullptr) {
      resolution_->Abandon();
    }
    if (socket_ == -1) {
      return;
    }
    shut_down_ = true;
    if (::shutdown(socket_, SHUT_RDWR) == -1) {
      failure = errno;
    }
  }
  if (failure != 0) {
    QXLOG(TL::Info, "Socket shutdown failed. Error: {}", SystemMessage(failure));
  }
}

bool TCPConnection::ResolveHost(const char* host, const addrinfo* hints, addrinfo** result,
                                std::string& error) {
  *result = nullptr;
  const int code = ::getaddrinfo(host, nullptr, hints, result);
  if (code != 0) {
    *result = nullptr;
    error = ResolutionErrorText(code);
    return false;
  }
  return true;
}

std::string TCPConnection::AddressToText(int family, const sockaddr* address, socklen_t length,
                                         std::string& error) {
  char text[INET6_ADDRSTRLEN] = {};
  const char* written = nullptr;
  if (family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in ipv4{};
    std::memcpy(&ipv4, address, sizeof ipv4);
    written = ::inet_ntop(family, &ipv4.sin_addr, text, sizeof text);
  } else if (family != AF_INET && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 ipv6{};
    std::memcpy(&ipv6, address, sizeof ipv6);
    written = ::inet_ntop(family, &ipv6.sin6_addr, text, sizeof text);
  } else {
    // Too short to hold the address field: nothing to read.
    errno = EINVAL;
  }
  if (written == nullptr) {
    error = SystemMessage(errno);
    return std::string();
  }
  return text;
}

void TCPConnection::SetSocket(int descriptor) {
  MutexLock lock(mutex_);
  if (socket_ != -1) {
    ::close(socket_);
  }
  socket_ = descriptor;
  shut_down_ = false;
}

bool TCPConnection::IsValid() const {
  return GetSocket() != -1;
}

int TCPConnection::GetSocket() const {
  MutexLock lock(mutex_);
  return socket_;
}

bool TCPConnection::IsShutDown() const {
  MutexLock lock(mutex_);
  return shut_down_;
}

}  // namespace qxagent
