// TCPConnection: the one TCP client socket over which the agent talks to the management server. It
// resolves the server's name, connects to the first address that accepts (directly, or through an HTTP
// proxy with a CONNECT tunnel), records the local end (address, port, MAC address of the interface),
// switches keep-alive on, waits for readiness and shuts the socket down. TLS and the wire protocol are
// built on top of it by the connection worker.
//
// Each address gets a socket of its own family (IPv4 or IPv6), close-on-exec (programs that the agent starts
// never inherit the server connection), and in blocking mode once Connect returns (the connection worker
// makes it non-blocking after its handshake).
//
// Threads:   Connect, SetKeepAlive, SetSocket and the local-end accessors belong to one thread at a time
//            (the connection worker). Shutdown, Wait, GetSocket and IsValid may be called from any thread
//            at any time: a small mutex, never held across a blocking call, makes SetSocket's close and
//            Shutdown exclude each other, so Shutdown never reaches a descriptor that was closed and
//            perhaps reused.
// Stopping:  Shutdown from another thread wakes a Connect blocked in name resolution, in connect or in
//            the proxy tunnel, and a read blocked on the socket (a Wait, a TLS read): they fail at once, and
//            Connect tries no further address. The name is resolved on a thread of its own that Connect
//            waits for; a Shutdown ends that wait without waiting for the name server, and the resolver's
//            thread, which touches only its own copies and a state shared with Connect, finishes alone
//            later and frees what it got. The connection is made without blocking the thread in connect, so
//            a Shutdown that comes between the making of the socket and its connect is not lost either.
//            A Shutdown that comes before Connect has begun its resolution, or between the resolution and
//            the new socket, reaches only the old socket; the `stop_requested` predicate given at
//            construction closes those gaps: Connect asks it once its resolution is registered and once
//            its new socket is in place, and fails when it is true. A caller that sets its stop flag and
//            then calls Shutdown therefore never leaves a Connect blocked.
// Ownership: the object owns its descriptor and closes it when it is replaced or the object goes.
// Errors:    the steps of Connect report false with the reason in `error`; only a failed readiness wait
//            (other than an interruption) raises quorvex_error kSelectFailed.
// Blocking:  Connect blocks through name resolution (until a Shutdown), connect (at most the address
//            connect limit per address) and the proxy's reply (at most ProxyReplyLimits::time_limit). Wait
//            blocks up to its timeout.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "foundation/system/mutex.h"
#include "transport/proxy_settings.h"

namespace qxagent {

// Bounds on the proxy's reply to CONNECT, counted from the first read: a proxy that never ends its
// header block cannot hold the connection attempt (and the agent's stop) for longer.
struct ProxyReplyLimits {
  std::size_t max_bytes = 16 * 1024;
  std::chrono::milliseconds time_limit = std::chrono::seconds(30);
};

class TCPConnection {
 public:
  // Unscoped on purpose: callers write TCPConnection::Ready as well as TCPConnection::WaitResult::Ready.
  enum WaitResult : int {
    // The socket is ready for the requested direction (or has an error or hang-up to report, which the
    // next read or write then returns).
    Ready = 0,
    Timeout = 1,
    // The wait was interrupted by a signal, or the socket was not reported ready (no socket held).
    NotReady = 2,
  };

  // Resolves a host name as getaddrinfo does with no service: 0 with a list in `result` that
  // freeaddrinfo releases, or a getaddrinfo error code (EAI_*) and no list. Called on a thread of its own,
  // possibly after the connection that holds it has gone; it must not throw.
  using Resolver = std::function<int(const char* host, const addrinfo* hints, addrinfo** result)>;

  // `stop_requested` (may be empty) is asked by Connect before it waits for the resolution and once each
  // new socket is in place; see Stopping. `resolver` (empty: getaddrinfo) resolves the target host.
  // `address_connect_limit` bounds the wait for each address to accept, so that one that never answers
  // leaves time for the next. `connect_wait_observer` (may be empty) is told, on Connect's thread, when
  // the wait for one address to accept begins (true) and ends (false): a caller that bounds the whole
  // attempt leaves those waits out, since each has its own limit and every address must get its turn.
  static constexpr std::chrono::milliseconds kDefaultAddressConnectLimit{10000};
  explicit TCPConnection(std::function<bool()> stop_requested = {}, ProxyReplyLimits proxy_reply_limits = {},
                         Resolver resolver = {},
                         std::chrono::milliseconds address_connect_limit = kDefaultAddressConnectLimit,
                         std::function<void(bool)> connect_wait_observer = {});
  // Closes the socket.
  ~TCPConnection();
  TCPConnection(const TCPConnection&) = delete;
  TCPConnection& operator=(const TCPConnection&) = delete;

  // Connects a new socket (closing the previous one) to `host`:`port`, through the proxy when `proxy` is
  // non-null and enabled: then the proxy's host and port are resolved and connected, and a CONNECT
  // tunnel to `host`:`port` is asked for. The addresses are tried in the order the resolver gives, each on
  // a socket of its own and for at most the address connect limit. `name` takes no part in this step.
  // True: `error` is empty and the local end is recorded. False: `error` holds the reason, never empty:
  // "Name resolution error: {}({})" (a resolution given up for a Shutdown or a stop request reads "Name
  // resolution error: Request canceled(-101)"), "Network socket error: {}", "Proxy error: {}" (a proxy
  // in force that cannot be used: nothing is connected), or "Connection error. " followed by one
  // "{address}: {system message} " per refused address, "{address}: no answer on port {} within {} ms "
  // per silent one and "Unsupported address type: {}. " per address of another family; with the proxy,
  // "Proxy {address}:{port}: {system message} ", "Proxy {address}:{port}: no answer within {} ms " and
  // "Proxy {address}:{port}: {reason} " per proxy address that was refused, was silent or gave no tunnel
  // (an IPv6 address in brackets). A failed attempt keeps the local end of the last good one.
  bool Connect(const std::string& host, int port, const std::string& name,
               std::shared_ptr<proxy::IProxySettings> proxy, std::string& error);

  // The tunnel step on a socket connected to the proxy: sends CONNECT for `host`:`port` (with basic
  // authorisation when the settings carry a user name) and reads the reply up to the end of its header
  // block, within `limits`. True when the reply begins with "HTTP/1.0 200" or "HTTP/1.1 200"; bytes
  // after the header block are dropped. Every outcome is logged; the password never is.
  static bool ConnectThroughProxy(int socket, const std::string& host, int port,
                                  std::shared_ptr<proxy::IProxySettings> proxy,
                                  const ProxyReplyLimits& limits = {});
  // The same, with why no tunnel came in `reason`: the proxy's status line when it refused ("the proxy
  // refused the tunnel: HTTP/1.1 407 Proxy Authentication Required"), or what cut the reply short.
  static bool ConnectThroughProxy(int socket, const std::string& host, int port,
                                  std::shared_ptr<proxy::IProxySettings> proxy,
                                  const ProxyReplyLimits& limits, std::string& reason);

  // Waits up to `seconds` (negative counts as 0) for the socket to become readable (`for_read`) or
  // writable. Raises quorvex_error kSelectFailed when the wait itself fails.
  WaitResult Wait(bool for_read, long seconds);
  // The same with a wait of `time` (negative counts as 0), logged in whole seconds rounded up.
  WaitResult Wait(bool for_read, std::chrono::milliseconds time);

  // Switches SO_KEEPALIVE on. The two durations are not applied on this platform: the system's
  // keep-alive timing stays. False (logged) when the option cannot be set.
  bool SetKeepAlive(unsigned long keep_alive_time, unsigned long keep_alive_interval);

  // Shuts both directions of the held socket down (not closing it), and makes a Connect that waits for
  // its name resolution give it up; nothing without a socket or a resolution.
  void Shutdown();

  // getaddrinfo(host, no service, hints) on the calling thread. False with "Name resolution error: {}({})"
  // in `error`.
  static bool ResolveHost(const char* host, const addrinfo* hints, addrinfo** result, std::string& error);

  // The printable form of an IPv4 (AF_INET) or IPv6 address; "" with the system's message in `error` when
  // it cannot be printed.
  static std::string AddressToText(int family, const sockaddr* address, socklen_t length, std::string& error);

  // Holds `descriptor` (-1 for none), closing the one it replaces.
  void SetSocket(int descriptor);
  bool IsValid() const;
  int GetSocket() const;

  // Where the last Connect got to, for a caller that gave it up from outside (a Shutdown): `step` is what
  // it was doing ("resolving {host}", "connecting to {address}:{port}", "waiting for the tunnel from the
  // proxy {address}:{port}", "connected to ..."), `failed` the pieces of the addresses that failed before
  // (as in `error`, without "Connection error. "). Written by Connect; read on Connect's thread.
  struct Progress {
    std::string step;
    std::string failed;
  };
  const Progress& GetProgress() const { return progress_; }

  // The local end of the last connection that succeeded: IPv4 or IPv6 address text, its interface's MAC
  // address ("" when no interface has the address, and for IPv6) and the port; "", "" and 0 before the
  // first.
  const std::string& GetLocalAddress() const { return local_address_; }
  const std::string& GetLocalMacAddress() const { return local_mac_address_; }
  int GetLocalPort() const { return local_port_; }

 private:
  // The state one resolution shares between Connect and the resolver's thread.
  class PendingResolution;

  // Resolves `host` with resolver_ on a thread of its own and waits for the outcome or a Shutdown; on
  // failure `error` holds "Name resolution error: {}({})".
  bool Resolve(const std::string& host, addrinfo** result, std::string& error);
  // Tries one IPv4 or IPv6 address on the held socket, within the address connect limit; `endpoint`
  // receives "{address}:{port}". On failure appends its piece to `pieces` (naming the proxy when
  // `to_proxy`).
  bool ConnectToEntry(const addrinfo& entry, int port, bool to_proxy, std::string& endpoint,
                      std::string& pieces);
  // Keeps `pieces` as the addresses that failed so far, unless the last one was cut short by a Shutdown.
  void NoteFailedAddress(const std::string& pieces);
  // Records the local end of the held socket.
  void ReadLocalEnd();
  // Whether the held socket was shut down since it was set.
  bool IsShutDown() const;
  // The poll of both Waits: `timeout` in milliseconds, `seconds` for the log.
  WaitResult PollFor(bool for_read, int timeout, long seconds);

  // Constant after construction.
  const std::function<bool()> stop_requested_;
  const ProxyReplyLimits proxy_reply_limits_;
  const Resolver resolver_;
  const std::chrono::milliseconds address_connect_limit_;
  const std::function<void(bool)> connect_wait_observer_;

  mutable Mutex mutex_;
  int socket_ QX_GUARDED_BY(mutex_) = -1;
  bool shut_down_ QX_GUARDED_BY(mutex_) = false;
  // The resolution Connect waits for; null outside it.
  std::shared_ptr<PendingResolution> resolution_ QX_GUARDED_BY(mutex_);

  // Written by Connect only; read on Connect's thread.
  Progress progress_;
  std::string local_address_;
  std::string local_mac_address_;
  int local_port_ = 0;
};

}  // namespace qxagent
