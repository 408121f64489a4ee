#include "transport/tcp_transport.h"

#include <fcntl.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "foundation/errors/errors.h"
#include "foundation/log/log_excerpt.h"
#include "foundation/log/logger.h"
#include "foundation/system/thread_name.h"
#include "transport/line_assembler.h"
#include "transport/proxy_settings_providers.h"
#include "transport/proxy_state.h"
#include "transport/random_source.h"
#include "transport/tcp_transport_internal.h"

namespace qxagent {
namespace {

using qxlogger::TL;
using std::chrono::steady_clock;

// Handed to TCPConnection::SetKeepAlive; this platform keeps the system's keep-alive timing.
constexpr unsigned long kKeepAliveTime = 60000;
constexpr unsigned long kKeepAliveInterval = 10000;
// What one TLS read asks for.
constexpr int kReadSize = 16384;

void MakeNonBlocking(int descriptor) {
  if (descriptor == -1) {
    return;
  }
  const int flags = ::fcntl(descriptor, F_GETFL);
  if (flags != -1 && ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) == -1) {
    QXLOG(TL::Info, "Failed to make the socket non-blocking: {}", std::strerror(errno));
  }
}

long long WholeSeconds(std::chrono::milliseconds time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time).count();
}

}  // namespace

namespace internal {

PieceWriteResult WriteInPieces(std::string_view text, std::size_t piece_size,
                               const std::function<bool(std::string_view)>& write_piece) {
  PieceWriteResult result;
  for (std::size_t sent = 0; sent < text.size(); sent += piece_size) {
    if (!write_piece(text.substr(sent, piece_size))) {
      return result;
    }
    ++result.pieces_written;
  }
  result.written = !text.empty();
  return result;
}

std::optional<steady_clock::time_point> NextLineDeadline(
    const std::optional<steady_clock::time_point>& current, bool line_unfinished, bool bytes_came,
    steady_clock::time_point now, std::chrono::milliseconds limit) {
  if (!line_unfinished) {
    return std::nullopt;
  }
  if (bytes_came || !current) {
    return now + limit;
  }
  return current;
}

std::vector<int> PortsInOrder(const std::vector<int>& ports, int last_good_port) {
  std::vector<int> ordered = ports;
  const auto good = std::find(ordered.begin(), ordered.end(), last_good_port);
  if (good != ordered.end()) {
    std::rotate(ordered.begin(), good, good + 1);
  }
  return ordered;
}

std::string TrimEnd(const std::string& text) {
  const std::size_t end = text.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

std::string CycleErrorText(const std::vector<PortError>& failures, std::size_t max_length) {
  std::vector<const PortError*> reported;
  for (const PortError& failure : failures) {
    if (!failure.error.empty()) {
      reported.push_back(&failure);
    }
  }
  std::string text;
  if (reported.size() == 1) {
    text = reported.front()->error;
  } else {
    for (const PortError* failure : reported) {
      if (!text.empty()) {
        text += "; ";
      }
      text += fmt::format("{} (port {})", TrimEnd(failure->error), failure->port);
    }
  }
  if (text.size() > max_length) {
    constexpr std::string_view kCut = " [cut]";
    text.resize(max_length > kCut.size() ? max_length - kCut.size() : 0);
    text += kCut;
  }
  return text;
}

std::chrono::milliseconds ReconnectPause(int failures, double draw, std::chrono::milliseconds base,
                                         std::chrono::milliseconds cap) {
  constexpr int kFailuresAtBasePause = 3;
  // A base pause above the cap is kept as it is: the cap bounds the doubling only.
  const std::chrono::milliseconds ceiling = std::max(base, cap * 2 / 3);
  std::chrono::milliseconds pause = base;
  for (int doubling = kFailuresAtBasePause; doubling < failures && pause < ceiling; ++doubling) {
    pause = std::min(pause * 2, ceiling);
  }
  const double stretch = std::clamp(draw, 0.0, 1.0) / 2;
  return pause +
         std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(pause.count()) * stretch));
}

}  // namespace internal

// Watches one connection attempt from a thread of its own and runs `on_expiry` once the attempt outlives
// its limit: the resolution, the proxy's reply and the handshake block the attempt's thread, and only a
// shutdown of the socket from outside ends them. The clock stands still while it is paused: the wait for
// an address to accept has its own limit, and counting it would leave no time for the addresses after
// one that never answers.
class TCP_transport::AttemptTimer {
 public:
  AttemptTimer(std::chrono::milliseconds limit, std::function<void()> on_expiry)
      : on_expiry_(std::move(on_expiry)),
        deadline_(steady_clock::now() + limit),
        thread_([this] { Watch(); }) {}
  ~AttemptTimer() { Finish(); }
  AttemptTimer(const AttemptTimer&) = delete;
  AttemptTimer& operator=(const AttemptTimer&) = delete;

  // Stops the clock until Resume; nothing once it has expired.
  void Pause() {
    MutexLock lock(mutex_);
    if (!paused_since_) {
      paused_since_ = steady_clock::now();
    }
  }

  // Starts the clock again, the deadline moved on by the time it stood still.
  void Resume() {
    {
      MutexLock lock(mutex_);
      if (paused_since_) {
        deadline_ += steady_clock::now() - *paused_since_;
        paused_since_.reset();
      }
    }
    changed_.NotifyOne();
  }

  // Ends the watch and joins its thread; true when the limit had passed first (the expiry action has then
  // run).
  bool Finish() {
    {
      MutexLock lock(mutex_);
      done_ = true;
    }
    changed_.NotifyOne();
    if (thread_.joinable()) {
      thread_.join();
    }
    return expired_;
  }

 private:
  void Watch() {
    UniqueLock lock(mutex_);
    while (!done_) {
      if (paused_since_) {
        changed_.Wait(lock);
      } else if (steady_clock::now() >= deadline_) {
        expired_ = true;
        lock.Unlock();
        on_expiry_();
        return;
      } else {
        changed_.WaitUntil(lock, deadline_);
      }
    }
  }

  // Constant after construction.
  const std::function<void()> on_expiry_;

  Mutex mutex_;
  CondVar changed_;
  steady_clock::time_point deadline_ QX_GUARDED_BY(mutex_);
  std::optional<steady_clock::time_point> paused_since_ QX_GUARDED_BY(mutex_);
  bool done_ QX_GUARDED_BY(mutex_) = false;
  // Written under mutex_ by the watch; read by Finish after the join.
  bool expired_ = false;

  // Last: it starts once the members above exist.
  std::thread thread_;
};

TCP_transport::TCP_transport(std::shared_ptr<HeartbeatEngine> heartbeat_engine,
                             AgentSettingsManager::Ptr settings,
                             std::shared_ptr<busy_mode::IMutableBusyState> busy_state,
                             TransportOptions options)
    : options_(std::move(options)),
      heartbeat_engine_(std::move(heartbeat_engine)),
      settings_(std::move(settings)),
      busy_waiter_(busy_mode::MakePollingBusyStateWaiter(
          busy_state, busy_mode::NowMilliseconds, [this] { return stop_flag_.load(); },
          static_cast<int>(options_.busy_poll.count()))),
      busy_setter_(std::move(busy_state)),
      connection_([this] { return stop_flag_.load() || attempt_expired_.load(); }, ProxyReplyLimits{},
                  options_.resolver, options_.address_connect_limit,
                  [this](bool waiting) {
                    // Told on the worker thread, within the attempt whose timer this is.
                    if (attempt_timer_ == nullptr) {
                      return;
                    }
                    if (waiting) {
                      attempt_timer_->Pause();
                    } else {
                      attempt_timer_->Resume();
                    }
                  }) {}

TCP_transport::~TCP_transport() {
  if (worker_.joinable()) {
    Stop();
  }
}

void TCP_transport::RegisterClient(const std::weak_ptr<IConnectionConsumer>& consumer) {
  QXLOG(TL::Info, "Register client");
  MutexLock lock(consumer_mutex_);
  consumer_ = consumer;
}

void TCP_transport::UnregisterClient() {
  QXLOG(TL::Info, "Unregister client");
  MutexLock lock(consumer_mutex_);
  consumer_.reset();
}

std::shared_ptr<IConnectionConsumer> TCP_transport::LockConsumer() {
  MutexLock lock(consumer_mutex_);
  return consumer_.lock();
}

void TCP_transport::Start() {
  QXLOG(TL::Info, "Start tcp transport");
  if (worker_.joinable()) {
    return;
  }
  {
    // Cleared before the worker exists, so that a Stop right after Start is never lost.
    MutexLock lock(cv_mutex_);
    stop_flag_ = false;
  }
  worker_ = std::thread([this] {
    SetCurrentThreadName("qx-connection");
    Run();
  });
}

void TCP_transport::Stop() {
  {
    MutexLock lock(cv_mutex_);
    stop_flag_ = true;
  }
  cv_.NotifyAll();
  ShutdownForStop();
  if (worker_.joinable()) {
    worker_.join();
  }
  if (const auto consumer = LockConsumer()) {
    consumer->OnDisconnected();
  }
}

void TCP_transport::Run() {
  // The cycles that failed in a row: a fleet that cannot get in (a certificate it refuses, say) must not
  // make its server pay a TLS handshake per agent every few seconds forever.
  int failures = 0;
  while (!stop_flag_) {
    CycleOutcome outcome = CycleOutcome::kFailed;
    // A raised error fails this cycle only: a certificate file that appears later must still be used.
    try {
      outcome = Connect();
    } catch (const qxerrors::quorvex_error& error) {
      QXLOG(TL::Error, "EXCEPTION. {}. Code: {}", error.what(), error.GetCode());
      Shutdown();
    } catch (const std::exception& error) {
      QXLOG(TL::Error, "EXCEPTION. {}", error.what());
      Shutdown();
    }
    if (outcome != CycleOutcome::kNoConsumer) {
      failures = outcome == CycleOutcome::kServed ? 0 : failures + 1;
      // Stretched at random, so that agents cut off together (by a server restart, say) come back
      // spread out rather than all at once, again and again.
      constexpr std::int64_t kDrawSteps = 1'000'000;
      const double draw = static_cast<double>(ProcessRandomSource().Below(kDrawSteps + 1)) / kDrawSteps;
      const std::chrono::milliseconds reconnect_pause =
          internal::ReconnectPause(failures, draw, options_.reconnect_pause, options_.reconnect_pause_cap);
      QXLOG(TL::Info, "Connection cycles failed in a row: {}; next cycle in {} ms", failures,
            reconnect_pause.count());
      QXLOG(TL::Info, "Waiting {} seconds before attempting to re-connect...", WholeSeconds(reconnect_pause));
      WaitBeforeReconnect(reconnect_pause);
    }
    busy_waiter_->Wait();
    busy_setter_->Set(busy_mode::MakeBusyStateBypass());
  }
}

TCP_transport::CycleOutcome TCP_transport::Connect() {
  if (!LockConsumer()) {
    QXLOG(TL::Info, "TCP client is not initialized");
    return CycleOutcome::kNoConsumer;
  }
  const std::shared_ptr<proxy::IProxyState> proxy_state =
      proxy::MakeProxyState(settings_, proxy::MakeCommonProxySettingsProvider(settings_));
  bool connected = false;
  // Every port's reason is kept: the last port's alone would hide why the others failed.
  std::vector<internal::PortError> port_errors;
  const std::vector<int> ports = internal::PortsInOrder(options_.ports, last_good_port_);
  for (std::size_t i = 0; i < ports.size() && !connected; ++i) {
    if (i > 0 && stop_flag_) {
      break;
    }
    std::string port_error;
    connected = ConnectToAddress(options_.connect_host, ports[i], kDefaultServerHost,
                                 settings_->GetAppFolders()->GetCfgPath(), proxy_state->GetProxySettings(),
                                 port_error);
    if (connected) {
      last_good_port_ = ports[i];
    } else {
      port_errors.push_back({ports[i], std::move(port_error)});
    }
  }
  // A port that connected clears what the ports before it reported.
  const std::string error = connected ? std::string() : internal::CycleErrorText(port_errors);

  bool served = false;
  if (connected) {
    const auto consumer = LockConsumer();
    served = consumer != nullptr &&
             consumer->OnConnected(connection_.GetLocalAddress(), connection_.GetLocalMacAddress());
  }
  const bool stopping = stop_flag_;
  if (stopping || !error.empty()) {
    if (!stopping) {
      proxy_state->OnConnectionFailed();
    }
    QXLOG(TL::Info, "Connection error: {}", stopping ? std::string("Stop requested") : error);
  }
  if (served) {
    proxy_state->OnConnectionSucceeded();
    session_ = std::thread([this] {
      SetCurrentThreadName("qx-reader");
      ServeConnection();
    });
    session_.join();
    if (const auto consumer = LockConsumer()) {
      consumer->OnDisconnected();
    }
  } else if (connected) {
    // A connection the consumer did not take is closed now rather than left open until the next attempt.
    Shutdown();
  }
  return served ? CycleOutcome::kServed : CycleOutcome::kFailed;
}

bool TCP_transport::ConnectToAddress(const std::string& host, int port, const std::string& expected_name,
                                     const std::filesystem::path& cfg_folder,
                                     const std::shared_ptr<proxy::IProxySettings>& proxy,
                                     std::string& error) {
  MutexLock tls(tls_mutex_);
  SetPeerValidity(std::nullopt);
  // The previous session goes before Connect replaces its socket: a writer must never reach a descriptor
  // number that the system may have handed out again.
  ssl_.reset();
  ++connection_generation_;
  attempt_expired_ = false;
  bool connected = false;
  {
    AttemptTimer timer(options_.attempt_limit, [this, port] {
      QXLOG(TL::Info, "Connection attempt on port {} passed its limit of {} ms; shutting it down", port,
            options_.attempt_limit.count());
      // Set before the shutdown: a Connect that makes its socket after it then gives up at once.
      attempt_expired_ = true;
      connection_.Shutdown();
    });
    attempt_timer_ = &timer;
    try {
      connected = RunAttemptSteps(host, port, expected_name, cfg_folder, proxy, error);
    } catch (...) {
      attempt_timer_ = nullptr;
      timer.Finish();
      ssl_.reset();
      connection_.Shutdown();
      throw;
    }
    attempt_timer_ = nullptr;
    if (timer.Finish()) {
      connected = false;
      // Where the attempt was, and what it had tried before, say which address kept it.
      const TCPConnection::Progress& progress = connection_.GetProgress();
      error = fmt::format("Connection attempt on port {} did not finish within {} ms", port,
                          options_.attempt_limit.count());
      if (!progress.step.empty()) {
        error += fmt::format(", while {}", progress.step);
      }
      if (!progress.failed.empty()) {
        error += fmt::format(" (tried before: {})", internal::TrimEnd(progress.failed));
      }
    }
  }
  if (!connected) {
    // Nothing may be written to a server that was refused, or reached only in part.
    SetPeerValidity(std::nullopt);
    ssl_.reset();
    connection_.Shutdown();
  }
  return connected;
}

bool TCP_transport::RunAttemptSteps(const std::string& host, int port, const std::string& expected_name,
                                    const std::filesystem::path& cfg_folder,
                                    const std::shared_ptr<proxy::IProxySettings>& proxy, std::string& error) {
  std::string address = GetServerAddressFromCertificate(cfg_folder);
  if (address.empty()) {
    address = host;
  }
  QXLOG(TL::Info, "Use address to server connection: {}:{}", address, port);
  if (!connection_.Connect(address, port, expected_name, proxy, error)) {
    return false;
  }
  if (!connection_.SetKeepAlive(kKeepAliveTime, kKeepAliveInterval)) {
    return false;
  }
  ssl_context_ = CreateSslContext(cfg_folder);
  ssl_ = CreateSsl(ssl_context_.get(), connection_.GetSocket());
  // With automatic retries a record without application data (a TLS 1.3 session ticket) makes SSL_read
  // block, under the TLS mutex, until data comes; without them the read returns and the session goes back
  // to its own wait.
  SSL_clear_mode(ssl_.get(), SSL_MODE_AUTO_RETRY);
  do_not_call_shutdown_ = false;
  SetSniHostName(ssl_.get(), address);
  if (!DoSslConnect(ssl_.get(), ServerEndpoint{expected_name, address, port}, error) ||
      !VerifyServerCertificate(ssl_.get(), expected_name, error)) {
    return false;
  }
  // From here on no TLS call may wait for the socket inside the library, where it would hold the TLS
  // mutex: reads and writes wait with poll, outside it.
  MakeNonBlocking(connection_.GetSocket());
  // The window bounds the server's time in its HANDSHAKE answer: a clock set outside it would make this
  // certificate, and so every later connection, fail.
  SetPeerValidity(ReadCertificateValidity(SSL_get0_peer_certificate(ssl_.get())));
  return true;
}

void TCP_transport::ServeConnection() {
  try {
    const std::int64_t random_seconds = ProcessRandomSource().Below(options_.refresh_random_seconds);
    const std::chrono::milliseconds interval =
        options_.refresh_interval + std::chrono::seconds(random_seconds);
    const steady_clock::time_point deadline = steady_clock::now() + interval;
    QXLOG(TL::Info, "Reconnect after about {} minutes. random delay(sec): {}",
          std::chrono::duration_cast<std::chrono::minutes>(interval).count(), random_seconds);

    internal::LineAssembler lines(options_.max_received_text);
    // Set while bytes of an unfinished line are held: the time by which more of it must have come.
    std::optional<steady_clock::time_point> line_deadline;
    bool serving = true;
    while (serving && !stop_flag_) {
      if (std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now()).count() <=
          0) {
        QXLOG(TL::Info, "Time to refresh server connection");
        break;
      }
      switch (WaitForData(line_deadline)) {
        case SessionWait::kReady:
          serving = Receive(lines, line_deadline);
          break;
        case SessionWait::kIdle:
          break;
        case SessionWait::kEnd:
          serving = false;
          break;
      }
    }
  } catch (const qxerrors::quorvex_error& error) {
    QXLOG(TL::Error, "EXCEPTION. {}. Code: {}", error.what(), error.GetCode());
  } catch (const std::exception& error) {
    QXLOG(TL::Error, "EXCEPTION. {}", error.what());
  }
  // Also after an error: a connection that nobody reads any more is closed at once.
  Shutdown();
}

TCP_transport::SessionWait TCP_transport::WaitForData(
    const std::optional<steady_clock::time_point>& line_deadline) {
  std::chrono::milliseconds wait = heartbeat_engine_->ReadWait;
  if (line_deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*line_deadline - steady_clock::now());
    wait = std::clamp(left, std::chrono::milliseconds(0), wait);
  }
  QXLOG(TL::Info, "Wait socket is ready to read");
  switch (connection_.Wait(true, wait)) {
    case TCPConnection::Ready:
      return SessionWait::kReady;
    case TCPConnection::NotReady:
      QXLOG(TL::Info, "Socket is not ready (error)");
      return SessionWait::kEnd;
    case TCPConnection::Timeout:
      break;
  }
  if (line_deadline && steady_clock::now() >= *line_deadline) {
    QXLOG(TL::Warning, "The rest of a line did not come within {} ms. Reconnect.",
          options_.line_completion_limit.count());
    return SessionWait::kEnd;
  }
  QXLOG(TL::Info, "Socket is not ready (timeout)");
  const auto consumer = LockConsumer();
  return consumer == nullptr || consumer->OnWaitIncomingMessageTimeout() ? SessionWait::kIdle
                                                                         : SessionWait::kEnd;
}

bool TCP_transport::Receive(internal::LineAssembler& lines,
                            std::optional<steady_clock::time_point>& line_deadline) {
  // Only the bytes read are looked at, so the buffer is not zeroed first.
  const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kReadSize);
  bool received_any = false;
  // What the socket had given the library before this call and by its end: bytes that came are progress
  // of the line being read, even when they complete no TLS record yet.
  std::optional<std::uint64_t> socket_bytes_before;
  std::uint64_t socket_bytes_after = 0;
  for (;;) {
    int received = -1;
    int code = SSL_ERROR_NONE;
    bool record_started = false;
    {
      MutexLock tls(tls_mutex_);
      if (ssl_) {
        if (!socket_bytes_before) {
          socket_bytes_before = BIO_number_read(SSL_get_rbio(ssl_.get()));
        }
        ERR_clear_error();
        received = SSL_read(ssl_.get(), buffer.get(), kReadSize);
      }
      // Taken under the same lock as the read: a writer's call in between would change the session's
      // state that SSL_get_error reads.
      if (received <= 0) {
        code = SslErrorLocked(received);
        // The library holds the start of a record whose rest has not come.
        record_started = ssl_ && SSL_has_pending(ssl_.get()) != 0;
        socket_bytes_after = ssl_ ? BIO_number_read(SSL_get_rbio(ssl_.get())) : 0;
      }
    }
    if (received > 0) {
      received_any = true;
      const std::string_view bytes(buffer.get(), static_cast<std::size_t>(received));
      // Lines, not reads, are logged: the bytes of a line past the cap never reach the log, and of a
      // long line only its start.
      switch (lines.Add(bytes, [this](const std::string& line) {
        QXLOG(TL::Debug, "Received: {}", qxlogger::LogExcerpt(line));
        const auto consumer = LockConsumer();
        return consumer != nullptr && consumer->Receive(line);
      })) {
        case internal::LineAssembler::Result::kMore:
          continue;
        case internal::LineAssembler::Result::kRefused:
          QXLOG(TL::Info, "ProcessInbound return false. Reconnect.");
          return false;
        case internal::LineAssembler::Result::kTooLong:
          QXLOG(TL::Warning, "Received more than {} bytes without a line end. Reconnect.",
                options_.max_received_text);
          return false;
      }
    }
    if (code == SSL_ERROR_WANT_READ) {
      // Everything the socket held is read: back to the session's wait.
      if (!received_any) {
        QXLOG(TL::Info, "SSL_read return: {}", received);
      }
      line_deadline =
          internal::NextLineDeadline(line_deadline, lines.HasPartialLine() || record_started,
                                     socket_bytes_before && socket_bytes_after > *socket_bytes_before,
                                     steady_clock::now(), options_.line_completion_limit);
      return true;
    }
    QXLOG(TL::Info, "SSL_read return: {}", received);
    // The library must write before it can read on (a key update's answer, say).
    if (WaitSSLCondition(code, options_.write_stall_limit) == TCPConnection::Ready) {
      continue;
    }
    {
      MutexLock tls(tls_mutex_);
      if (ssl_ && SSL_has_pending(ssl_.get()) != 0) {
        QXLOG(TL::Info, "Max attempt");
      } else {
        QXLOG(TL::Info, "No pending data");
      }
    }
    QXLOG(TL::Info, "Receive return false. Reconnect.");
    return false;
  }
}

bool TCP_transport::SendMessage(const std::string& text) {
  QXLOG(TL::Debug, "Send message: {}", qxlogger::LogExcerpt(text));
  return SendPrinted([&text](const std::function<void(std::string_view)>& sink) { sink(text); });
}

bool TCP_transport::SendPrinted(const TextPrinter& print) {
  MutexLock writing(write_mutex_);
  std::uint64_t generation = 0;
  bool started = false;
  bool stalled = false;
  bool failed = false;
  std::size_t total = 0;
  std::size_t bytes_written = 0;
  const auto write_piece = [&](std::string_view piece) {
    try {
      const WriteOutcome outcome =
          WritePacket(piece.data(), static_cast<int>(piece.size()), generation, started);
      stalled = outcome == WriteOutcome::kStalled;
      bytes_written += outcome == WriteOutcome::kWritten ? piece.size() : 0;
      return outcome == WriteOutcome::kWritten;
    } catch (const qxerrors::quorvex_error& error) {
      QXLOG(TL::Error, "EXCEPTION. {}. Code: {}", error.what(), error.GetCode());
      return false;
    }
  };
  print([&](std::string_view text) {
    total += text.size();
    if (!failed && !text.empty()) {
      failed = !internal::WriteInPieces(text, internal::kWritePieceSize, write_piece).written;
    }
  });
  const bool written = !failed && total != 0;
  if (!written && (started || stalled)) {
    // The server holds the start of a text whose rest will never come; no later text may follow it on
    // this connection, and no close notice fits in the middle of a record.
    QXLOG(TL::Info, "Write failed after {} of {} bytes; ending the connection", bytes_written, total);
    MutexLock tls(tls_mutex_);
    // Only the connection that took the pieces: a later one may have replaced it meanwhile.
    if (generation == connection_generation_) {
      do_not_call_shutdown_ = true;
      connection_.Shutdown();
    }
  }
  return written;
}

TCP_transport::WriteOutcome TCP_transport::WritePacket(const char* data, int length,
                                                       std::uint64_t& generation, bool& started) {
  for (;;) {
    int written = -1;
    int code = SSL_ERROR_NONE;
    {
      MutexLock tls(tls_mutex_);
      if (ssl_ && generation != 0 && generation != connection_generation_) {
        // The connection that took the start of this text is gone; its rest belongs to no other.
        return WriteOutcome::kFailed;
      }
      generation = connection_generation_;
      if (ssl_) {
        ERR_clear_error();
        written = SSL_write(ssl_.get(), data, length);
      }
      if (written <= 0) {
        code = SslErrorLocked(written);
      }
    }
    if (written > 0) {
      started = true;
      return WriteOutcome::kWritten;
    }
    if (code == SSL_ERROR_WANT_WRITE || code == SSL_ERROR_WANT_READ) {
      // A non-blocking write that must wait may already have taken bytes of the piece into its record.
      started = true;
    }
    // Each time the socket takes bytes the write has progressed, and the stall limit starts again.
    const int ready = WaitSSLCondition(code, options_.write_stall_limit);
    if (ready == TCPConnection::Timeout) {
      QXLOG(TL::Warning, "Writing to the server made no progress within {} ms. Reconnect.",
            options_.write_stall_limit.count());
      return WriteOutcome::kStalled;
    }
    if (ready != TCPConnection::Ready) {
      return WriteOutcome::kFailed;
    }
  }
}

int TCP_transport::SslErrorLocked(int result) {
  if (!ssl_) {
    QXLOG(TL::Info, "ssl is not set");
    return 0;
  }
  const int code = SSL_get_error(ssl_.get(), result);
  // The queue's entries belong to this failure only.
  ERR_clear_error();
  return code;
}

int TCP_transport::WaitSSLCondition(int code, std::chrono::milliseconds wait) {
  if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
    const bool for_read = code == SSL_ERROR_WANT_READ;
    QXLOG(TL::Info, "WaitSSLCondition:recoverable SSL error: {}", for_read ? "WANT_READ" : "WANT_WRITE");
    return connection_.Wait(for_read, wait);
  }
  if (code == SSL_ERROR_SSL || code == SSL_ERROR_SYSCALL) {
    QXLOG(TL::Info, "Set do_not_call_shutdown flag");
    do_not_call_shutdown_ = true;
  }
  QXLOG(TL::Info, "WaitSSLCondition: non-recoverable SSL error: {}", code);
  return TCPConnection::NotReady;
}

void TCP_transport::Shutdown() {
  MutexLock tls(tls_mutex_);
  ShutdownLocked();
}

void TCP_transport::ShutdownLocked() {
  SetPeerValidity(std::nullopt);
  if (ssl_) {
    if (do_not_call_shutdown_) {
      QXLOG(TL::Info, "Skip shutdown");
    } else {
      // The close notice goes out only if the socket takes it at once: a server that no longer reads must
      // not hold the close, nor Stop behind it (a session's socket is non-blocking already; an attempt's
      // may not be).
      MakeNonBlocking(connection_.GetSocket());
      ERR_clear_error();
      const int result = SSL_shutdown(ssl_.get());
      ERR_clear_error();
      QXLOG(TL::Info, "Call SSL_shutdown return {}", result);
    }
  }
  connection_.Shutdown();
}

std::optional<CertificateValidity> TCP_transport::GetPeerCertificateValidity() const {
  MutexLock lock(validity_mutex_);
  return peer_validity_;
}

void TCP_transport::SetPeerValidity(std::optional<CertificateValidity> validity) {
  MutexLock lock(validity_mutex_);
  peer_validity_ = validity;
}

void TCP_transport::ShutdownForStop() {
  if (!tls_mutex_.TryLock()) {
    // An attempt, or a TLS read or write blocked on the socket, holds the mutex; only the socket's
    // shutdown wakes it.
    QXLOG(TL::Info, "TLS session is busy; shutting the socket down first");
    connection_.Shutdown();
    tls_mutex_.Lock();
  }
  const MutexLock tls(tls_mutex_, AdoptLock{});
  ShutdownLocked();
}

void TCP_transport::WaitBeforeReconnect(std::chrono::milliseconds pause) {
  UniqueLock lock(cv_mutex_);
  // The steady clock: the agent sets the system clock, and a clock set back must not stretch the pause.
  cv_.WaitUntil(lock, steady_clock::now() + pause, [this] { return stop_flag_.load(); });
}

}  // namespace qxagent
