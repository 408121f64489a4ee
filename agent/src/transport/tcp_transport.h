// TCP_transport: the connection worker, the agent's only ITransport. Its worker thread keeps one TLS
// connection to the management server: each cycle it connects to the server ports in turn (directly or
// through the proxy tunnel, as the proxy state decides), sets TLS up from the configuration folder's three
// files, applies the server-certificate rules, tells the consumer (OnConnected), serves the connection on a
// session thread that reads lines and hands them to the consumer, and then pauses before the next cycle and
// waits out a busy window. A connection is refreshed after a randomised interval, and the pause is
// stretched at random (ProcessRandomSource), so that agents cut off together do not come back together.
//
// Wire format: lines of text ending in "\r\n", over TLS, in both directions. Incoming lines are trimmed of
// carriage returns, line feeds, spaces and tabs at both ends, and empty ones are dropped; a zero byte ends
// the usable part of the bytes one read delivers. Each line goes to the consumer as soon as its "\r\n" has
// come. A line is bounded (TransportOptions::max_received_text, with its "\r\n"); a server that goes past it
// loses the connection.
//
// Stalls: once the socket is connected and the handshake done, it is non-blocking, and no thread waits for
// it while holding the TLS mutex: a read or write that cannot go on releases the mutex and waits with poll.
// While a line is unfinished, bytes of it (or of the TLS record bringing it) must keep coming: a gap of
// TransportOptions::line_completion_limit without any ends the session. A line that comes slowly, or a
// burst whose records never end at a line end, is not cut however long it lasts; blanks held after a
// line end ("\r\n\n") are no unfinished line. A write that makes no progress for
// TransportOptions::write_stall_limit fails. Either ends the session, and the worker connects again.
// Meanwhile the heartbeat check, other writers, the refresh and Stop go on.
//
// Threads:   Start, Stop and the destructor from one thread (the agent core's), never from a consumer
//            callback. SendMessage from any thread, concurrently with everything else. The consumer is
//            called on the worker thread (OnConnected, OnDisconnected), on the session thread (Receive,
//            OnWaitIncomingMessageTimeout) and on the thread of Stop (OnDisconnected).
// Ownership: the consumer is held weakly and locked at each use; the heartbeat engine, settings and busy
//            state are shared. The destructor stops and joins a running worker.
// Errors:    nothing leaves the worker: a failed attempt is logged once per cycle ("Connection error: {}")
//            and reported to the proxy state; an error raised by an attempt (a certificate or key file
//            missing or unreadable, codes kCannotOpenFileForReading to kFailedReadAttempt and kBioNewFailed
//            to kSslSetHostNameFailed) is logged with its code and the worker goes on as after a failed
//            cycle. An error on the session thread (a consumer's, say) ends only that session. SendMessage
//            reports every failure as false.
// Blocking:  Stop returns within seconds whatever the worker is blocked in (connect, proxy reply,
//            handshake, a wait for the rest of a line, a write): while an attempt holds the TLS mutex, Stop
//            shuts the socket down first, which wakes it; a name resolution under way is left to its own
//            thread, which Stop never waits for (the attempt fails as soon as it returns). Each attempt
//            (resolution, tunnel, handshake, certificate checks) is bounded by
//            TransportOptions::attempt_limit, and the connect to each address of it by
//            TransportOptions::address_connect_limit. SendMessage blocks while an attempt runs, while another
//            text is being written, and while the socket cannot take the text (at most write_stall_limit
//            without progress).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/settings/agent_settings_manager.h"
#include "foundation/system/mutex.h"
#include "transport/busy_mode.h"
#include "transport/certificate_validity.h"
#include "transport/connection_consumer.h"
#include "transport/heartbeat_engine.h"
#include "transport/proxy_settings.h"
#include "transport/server_host.h"
#include "transport/tcp_connection.h"
#include "transport/tls_setup.h"
#include "transport/transport.h"

namespace qxagent {

namespace internal {
class LineAssembler;
}  // namespace internal

// The worker's fixed values, as a seam for tests on 127.0.0.1 with short timers. The defaults are the
// real ones.
struct TransportOptions {
  // The server ports, tried in this order within one cycle until one connects; once one has connected,
  // each cycle tries it first.
  std::vector<int> ports{443, 22543};
  // The host connected to when the client certificate carries no Organization. The server certificate's
  // CN is checked against kDefaultServerHost whatever this holds.
  std::string connect_host = kDefaultServerHost;
  // The pause after every connection cycle, stretched by a random 0 to 50 % each time. After three failed
  // cycles in a row it doubles with each further failure, up to reconnect_pause_cap (stretch included);
  // a served session brings it back.
  std::chrono::milliseconds reconnect_pause = std::chrono::seconds(10);
  std::chrono::milliseconds reconnect_pause_cap = std::chrono::minutes(5);
  // A connection is refreshed after this plus a random 0 to refresh_random_seconds - 1 seconds.
  std::chrono::milliseconds refresh_interval = std::chrono::seconds(2700);
  int refresh_random_seconds = 840;
  // How long an unfinished line may go without a byte of it (or of its TLS record) coming, and how long a
  // write may make no progress; either ends the session. The wait for a new line is the heartbeat
  // engine's ReadWait.
  std::chrono::milliseconds line_completion_limit = std::chrono::seconds(120);
  std::chrono::milliseconds write_stall_limit = std::chrono::seconds(60);
  // The poll interval of the wait while the server's busy window is open.
  std::chrono::milliseconds busy_poll{100};
  // The longest line, "\r\n" included: server messages carry scripts and settings, not bulk data (an agent
  // package in Base64 stays far below).
  std::size_t max_received_text = std::size_t{32} * 1024 * 1024;
  // The time limit of one connection attempt (name resolution, proxy tunnel, handshake, certificate
  // checks), not counting the waits for addresses to accept: each of those has address_connect_limit, so
  // that every address of the name gets its turn however many before it never answer.
  std::chrono::milliseconds attempt_limit = std::chrono::seconds(60);
  // The time limit of the connect to each address of the server's name (or the proxy's) within an
  // attempt, so that one that never answers leaves the attempt time for the next.
  std::chrono::milliseconds address_connect_limit = TCPConnection::kDefaultAddressConnectLimit;
  // Resolves the server's host name; empty: getaddrinfo. Stop never waits for it.
  TCPConnection::Resolver resolver;
};

class TCP_transport final : public ITransport {
 public:
  // Keeps the three and builds the busy waiter over `busy_state`. Starts no thread and logs nothing. None
  // may be null.
  TCP_transport(std::shared_ptr<HeartbeatEngine> heartbeat_engine, AgentSettingsManager::Ptr settings,
                std::shared_ptr<busy_mode::IMutableBusyState> busy_state, TransportOptions options = {});
  // Stops (as Stop does) when the worker runs.
  ~TCP_transport() override;
  TCP_transport(const TCP_transport&) = delete;
  TCP_transport& operator=(const TCP_transport&) = delete;

  void RegisterClient(const std::weak_ptr<IConnectionConsumer>& consumer) override;
  void UnregisterClient() override;
  // Writes `text` in pieces of at most 16384 bytes, one text at a time; false for an empty text, without a
  // TLS session, or when a piece cannot be written. When a piece fails after bytes of the text went out, or
  // the socket took nothing for write_stall_limit, the connection is ended, so that no later text is glued
  // to the cut one.
  bool SendMessage(const std::string& text) override;
  // As SendMessage, each piece written as `print` hands it over: the text is never held whole. After a
  // failed piece the rest of the print is only counted.
  bool SendPrinted(const TextPrinter& print) override;

  // The validity of the server certificate verified for the current connection; none between connections.
  // Any thread.
  std::optional<CertificateValidity> GetPeerCertificateValidity() const;

  // Starts the worker; a second call while it runs does nothing.
  void Start();
  // Ends the connection and the worker, joins it and then calls the consumer's OnDisconnected (also when
  // the worker never ran). The pause and the busy wait end at once.
  void Stop();

 private:
  // Watches one attempt from a thread of its own; see the .cpp.
  class AttemptTimer;

  // What the session's wait found.
  enum class SessionWait {
    kReady,
    // No data within the read wait, and the heartbeat check let the session go on.
    kIdle,
    kEnd,
  };
  // How a write of one piece ended.
  enum class WriteOutcome {
    kWritten,
    kFailed,
    // The socket took nothing for write_stall_limit.
    kStalled,
  };

  enum class CycleOutcome {
    // The consumer took the connection and its session was served.
    kServed,
    kFailed,
    // No consumer: no pause follows.
    kNoConsumer,
  };

  // The worker thread's loop.
  void Run();
  // One connection cycle.
  CycleOutcome Connect();
  // One attempt on `port` under the TLS mutex, bounded by the attempt limit; a failed one leaves its
  // socket shut down and no TLS session.
  bool ConnectToAddress(const std::string& host, int port, const std::string& expected_name,
                        const std::filesystem::path& cfg_folder,
                        const std::shared_ptr<proxy::IProxySettings>& proxy, std::string& error);
  // The steps of an attempt.
  bool RunAttemptSteps(const std::string& host, int port, const std::string& expected_name,
                       const std::filesystem::path& cfg_folder,
                       const std::shared_ptr<proxy::IProxySettings>& proxy, std::string& error)
      QX_REQUIRES(tls_mutex_);
  // The session thread: waits for data and hands lines on until the session ends; then closes.
  void ServeConnection();
  // The session's wait for data: the read wait, shortened to what is left of `line_deadline` while a line
  // is unfinished. A wait without data runs the consumer's timeout check; kEnd when the session must end
  // (a stalled line, a refused check, a failed wait).
  SessionWait WaitForData(const std::optional<std::chrono::steady_clock::time_point>& line_deadline);
  // Reads what the socket holds and hands every complete line on; false ends the session. Moves
  // `line_deadline` as NextLineDeadline says: on when bytes came, away when no line is unfinished.
  bool Receive(internal::LineAssembler& lines,
               std::optional<std::chrono::steady_clock::time_point>& line_deadline);
  // `generation` receives the connection written to; `started` is set once the library took bytes of the
  // piece into its record, even without a result yet.
  WriteOutcome WritePacket(const char* data, int length, std::uint64_t& generation, bool& started);
  // Whether a TLS call that failed with the error kind `code` may be retried: waits up to `wait` for the
  // socket and returns a TCPConnection::WaitResult.
  int WaitSSLCondition(int code, std::chrono::milliseconds wait);
  // The error kind of a failed TLS call returning `result`.
  int SslErrorLocked(int result) QX_REQUIRES(tls_mutex_);
  // Closes the TLS session (close notice, unless do_not_call_shutdown_) and shuts the socket down.
  void Shutdown();
  // Shutdown's steps.
  void ShutdownLocked() QX_REQUIRES(tls_mutex_);
  // Stop's close: like Shutdown, but when the TLS mutex is held, shuts the socket down first to wake
  // its holder.
  void ShutdownForStop();
  void SetPeerValidity(std::optional<CertificateValidity> validity);
  // The pause between cycles, on the steady clock; ends at once on Stop.
  void WaitBeforeReconnect(std::chrono::milliseconds pause);
  std::shared_ptr<IConnectionConsumer> LockConsumer();

  // Constant after construction.
  const TransportOptions options_;
  const std::shared_ptr<HeartbeatEngine> heartbeat_engine_;
  const AgentSettingsManager::Ptr settings_;
  const std::shared_ptr<busy_mode::IBusyStateWaiter> busy_waiter_;
  const std::shared_ptr<busy_mode::IBusyStateSetter> busy_setter_;

  Mutex consumer_mutex_;
  std::weak_ptr<IConnectionConsumer> consumer_ QX_GUARDED_BY(consumer_mutex_);

  // Set on every thread; read by the worker loop, the session loop, the busy wait, the pause and the
  // connection's stop predicate. Stop sets it with cv_mutex_ held. True while not running.
  std::atomic<bool> stop_flag_{true};
  // Set by the attempt timer when the running attempt passed its limit; cleared at each attempt.
  std::atomic<bool> attempt_expired_{false};
  // Set without the TLS mutex by a thread whose TLS call failed for good (a writer included); read under
  // it by the close.
  std::atomic<bool> do_not_call_shutdown_{false};

  // Its own mutex makes Shutdown, Wait and GetSocket safe from any thread; Connect, SetKeepAlive and the
  // local end are used under tls_mutex_ by the attempt, and the local end read on the worker thread.
  TCPConnection connection_;

  // Held by a writer for a whole text: a TLS write that has to wait must be retried with the same bytes,
  // and texts must not interleave.
  Mutex write_mutex_ QX_ACQUIRED_BEFORE(tls_mutex_);

  // Held for every TLS call, the replacement of the session and context, and a whole attempt. Held across
  // no socket wait but the blocking steps of an attempt (bounded by attempt_limit).
  Mutex tls_mutex_;
  SslContextPtr ssl_context_ QX_GUARDED_BY(tls_mutex_);
  SslPtr ssl_ QX_GUARDED_BY(tls_mutex_);
  // Counts the attempts, so that a writer can tell whether the connection it wrote to is still current.
  std::uint64_t connection_generation_ QX_GUARDED_BY(tls_mutex_) = 0;

  // Set by an attempt that connected, cleared when its connection ends; read from any thread (the handler
  // of the server's HANDSHAKE answer, on the session thread), so its own mutex rather than tls_mutex_.
  mutable Mutex validity_mutex_;
  std::optional<CertificateValidity> peer_validity_ QX_GUARDED_BY(validity_mutex_);

  // For the pause between cycles and Stop.
  Mutex cv_mutex_;
  CondVar cv_;

  // worker_ belongs to the thread of Start and Stop; session_ and last_good_port_ to the worker thread.
  std::thread worker_;
  std::thread session_;
  // The port of the last attempt that connected; 0 before the first.
  int last_good_port_ = 0;
  // The timer of the attempt under way, null between attempts; belongs to the worker thread, on which
  // the connection tells of its waits for an address to accept.
  AttemptTimer* attempt_timer_ = nullptr;
};

}  // namespace qxagent
