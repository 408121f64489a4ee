#include "messages/message_processor.h"

#include <cstddef>
#include <utility>

#include "foundation/errors/invoke_safely.h"
#include "foundation/log/log_excerpt.h"
#include "foundation/log/logger.h"
#include "foundation/system/freed_memory.h"
#include "foundation/system/thread_name.h"

namespace qxagent {

namespace {

// Tells one subscriber of an event. A subscriber that raises must neither hide the event from the ones
// after it nor end the thread that set the event, so its error is logged here and the caller goes on.
void TellSubscriber(IMessageHandler& handler, const std::string& name, bool value) {
  InvokeSafely(false, [&] {
    if (value) {
      handler.OnSetEvent(name);
    } else {
      handler.OnResetEvent(name);
    }
    return true;
  });
}

// The processor whose handlers (or event subscribers) run on this thread, if any: their sends must not wait
// for writes.
thread_local const MessageProcessor* dispatching_processor = nullptr;

// Marks the calling thread as the one handing `processor`'s messages to their handlers, for its life.
class DispatchScope {
 public:
  explicit DispatchScope(const MessageProcessor* processor)
      : previous_(std::exchange(dispatching_processor, processor)) {}
  ~DispatchScope() { dispatching_processor = previous_; }
  DispatchScope(const DispatchScope&) = delete;
  DispatchScope& operator=(const DispatchScope&) = delete;

 private:
  const MessageProcessor* const previous_;
};

// A server line's parsed value costs up to some 32 bytes for each byte of the line (a line of `{}` or
// `[]` items, or of short numbers, is one value every 2 or 3 bytes): a line of this size leaves about
// kFreedMemoryWorthReturning free once its value goes, and the C library would keep it all.
constexpr std::size_t kLineWorthReturningItsMemory = kFreedMemoryWorthReturning / 32;

// Returns the freed memory when it goes, if its line was large: declared before the line's value, so that
// the value (and whatever its handler made of it and let go) is gone first, however the handling ends.
class ReturnsLineMemory {
 public:
  explicit ReturnsLineMemory(std::size_t line_size) : large_(line_size >= kLineWorthReturningItsMemory) {}
  ~ReturnsLineMemory() {
    if (large_) {
      ReturnFreedMemory();
    }
  }
  ReturnsLineMemory(const ReturnsLineMemory&) = delete;
  ReturnsLineMemory& operator=(const ReturnsLineMemory&) = delete;

 private:
  const bool large_;
};

}  // namespace

MessageProcessor::MessageProcessor(std::shared_ptr<ITransport> transport,
                                   std::shared_ptr<HeartbeatEngine> heartbeat_engine,
                                   AgentSettingsManager::Ptr settings, HandshakeSources handshake_sources)
    : transport_(transport),
      heartbeat_engine_(std::move(heartbeat_engine)),
      settings_(std::move(settings)),
      handshake_sources_(std::move(handshake_sources)) {
  QXLOG(qxlogger::TL::Info, "MessageProcessor started");
  events_[kWaitHandshake] = true;
  events_[kWaitForAdvancedSettings] = true;
  events_[kWaitForAgentUpgrade] = false;
  writer_ = std::thread([this] {
    SetCurrentThreadName("qx-writer");
    WriteQueued();
  });
}

MessageProcessor::~MessageProcessor() {
  {
    MutexLock queue(out_mutex_);
    writer_stopping_ = true;
  }
  out_changed_.NotifyAll();
  writer_.join();
  QXLOG(qxlogger::TL::Info, "MessageProcessor destroyed");
}

void MessageProcessor::RegisterHandler(std::shared_ptr<IMessageHandler> handler) {
  MutexLock lock(mutex_);
  QXLOG(qxlogger::TL::Info, "MessageProcessor::RegisterHandler");
  if (!handler) {
    QXLOG(qxlogger::TL::Info, "Cann't get message handler");
    return;
  }
  for (const std::string& type : handler->GetMessageTypes()) {
    bool added = false;
    {
      MutexLock table(handlers_mutex_);
      added = handlers_.emplace(type, handler).second;
    }
    if (added) {
      QXLOG(qxlogger::TL::Info, "MessageProcessor. add handler for {} message type", type);
    } else {
      QXLOG(qxlogger::TL::Info, "MessageProcessor. Ignored handler for {} message type", type);
    }
  }
  // A handler whose types were all taken still follows its events.
  for (const std::string& name : handler->GetEventNames()) {
    subscribers_[name].push_back(handler);
    QXLOG(qxlogger::TL::Debug, "MessageProcessor. add handler for {}", name);
    const auto event = events_.find(name);
    if (event != events_.end()) {
      TellSubscriber(*handler, name, event->second);
    }
  }
}

void MessageProcessor::SetEvent(const std::string& name) {
  MutexLock lock(mutex_);
  ProcessEvent(name, true);
}

void MessageProcessor::ResetEvent(const std::string& name) {
  MutexLock lock(mutex_);
  ProcessEvent(name, false);
}

void MessageProcessor::ProcessEvent(const std::string& name, bool value) {
  QXLOG(qxlogger::TL::Info, "MessageProcessor::ProcessEvent. {} set to {}", name, value);
  // Stored before anyone is told, so that a subscriber of a reset may already send.
  events_[name] = value;
  if (name == kWaitHandshake) {
    MutexLock queue(out_mutex_);
    handshake_pending_ = value;
  }
  const auto subscribers = subscribers_.find(name);
  if (subscribers == subscribers_.end()) {
    QXLOG(qxlogger::TL::Info, "MessageProcessor::ProcessEvent. Unknown event name: {}", name);
    return;
  }
  // A copy: a subscriber may register another handler on this thread while it is told.
  const std::vector<std::weak_ptr<IMessageHandler>> told = subscribers->second;
  // Subscribers run under the processor lock, which the reader thread may need next: what they send is
  // queued, never waited for here.
  const DispatchScope dispatching(this);
  for (const std::weak_ptr<IMessageHandler>& weak : told) {
    if (const std::shared_ptr<IMessageHandler> handler = weak.lock()) {
      TellSubscriber(*handler, name, value);
    }
  }
}

bool MessageProcessor::Send_Message(const Json& message) {
  // The reader thread never waits for another message's write: a reply must not keep the server's next
  // message unread while an upload of another thread is being written.
  return Send(message, dispatching_processor != this);
}

bool MessageProcessor::SendAndWait(const Json& message) {
  return Send(message, true);
}

bool MessageProcessor::Send(const Json& message, bool wait) {
  std::future<bool> written;
  {
    UniqueLock queue(out_mutex_);
    if (handshake_pending_) {
      QXLOG(qxlogger::TL::Info, "MessageProcessor::Send_Message. Handshake didn't completed yet");
      return false;
    }
    QXLOG(qxlogger::TL::Debug, "MessageProcessor::Send_Message. Json: {}",
          qxlogger::MessageLogExcerpt(message));
    // Written at once when nothing is written or waiting: nothing given earlier can then come after it.
    if (outgoing_.empty() && send_mutex_.TryLock()) {
      const MutexLock writing(send_mutex_, AdoptLock{});
      queue.Unlock();
      return SendJson(message);
    }
    Outgoing outgoing{message, session_.load(), nullptr};
    if (wait) {
      outgoing.result = std::make_shared<std::promise<bool>>();
      written = outgoing.result->get_future();
    }
    outgoing_.push_back(std::move(outgoing));
  }
  out_changed_.NotifyAll();
  if (!wait) {
    QXLOG(qxlogger::TL::Info, "A message is being written; the reply is queued behind it");
    return true;
  }
  return written.get();
}

void MessageProcessor::WriteQueued() {
  for (;;) {
    {
      UniqueLock queue(out_mutex_);
      out_changed_.Wait(queue,
                        [this]() QX_REQUIRES(out_mutex_) { return writer_stopping_ || !outgoing_.empty(); });
      if (writer_stopping_) {
        // Only reader-thread messages can be left: a waiting sender keeps the processor alive. They are
        // requests that the next session makes again, but not without a line.
        if (!outgoing_.empty()) {
          QXLOG(qxlogger::TL::Info, "{} messages queued at the stop were not written", outgoing_.size());
        }
        outgoing_.clear();
        return;
      }
    }
    // The send lock first, then the message: a sender that finds the queue empty and the lock free may
    // write at once, and must not overtake a message taken from the queue but not yet written.
    MutexLock writing(send_mutex_);
    Outgoing next;
    {
      MutexLock queue(out_mutex_);
      if (outgoing_.empty()) {
        // Dropped by the end of the connection meanwhile.
        continue;
      }
      next = std::move(outgoing_.front());
      outgoing_.pop_front();
    }
    // A message given before the connection ended belongs to no later connection.
    const bool sent = next.session == session_.load() && SendJson(next.message);
    if (next.result) {
      next.result->set_value(sent);
    }
  }
}

bool MessageProcessor::SendJson(const Json& message) {
  const std::shared_ptr<ITransport> transport = transport_.lock();
  if (!transport) {
    QXLOG(qxlogger::TL::Info, "Cann't get transport");
    return false;
  }
  QXLOG(qxlogger::TL::Info, "Send message: {}", qxlogger::MessageLogExcerpt(message));
  // Printed piece by piece into the connection: an answer of many MiB, whose print may be six times its
  // texts (control bytes print as escapes), is never held whole beside its value.
  // Each piece is held until the next comes, so that the line end goes out with the last one rather than
  // as a record of its own.
  std::size_t printed = 0;
  std::string held;
  const bool sent = transport->SendPrinted([&](const std::function<void(std::string_view)>& sink) {
    message.dump([&](std::string_view piece) {
      printed += piece.size();
      if (!held.empty()) {
        sink(held);
      }
      held.assign(piece);
    });
    held.append("\r\n");
    sink(held);
  });
  if (printed >= kFreedMemoryWorthReturning) {
    // The line of a large answer, and what its print took, are gone.
    ReturnFreedMemory();
  }
  return sent;
}

bool MessageProcessor::Receive(const std::string& line) {
  const ReturnsLineMemory returns_memory(line.size());
  std::string error;
  const Json message = Json::parse(line, error);
  if (message.is_null()) {
    // A line may carry 32 MiB, and the parser's reason may quote as much of it: both are shown in part.
    QXLOG(qxlogger::TL::Error, "Invalid server message: {}, JSON parse error text: {}",
          qxlogger::LogExcerpt(line), qxlogger::LogExcerpt(error));
    return true;
  }
  const std::string& type = message["message_type"].string_value();
  // The type is the server's text too, and may be as long as the line.
  QXLOG(qxlogger::TL::Info, "Message [{}] received", qxlogger::LogExcerpt(type));

  std::shared_ptr<IMessageHandler> handler;
  {
    // The table's own lock, which no write and no event holds: a message reaches its handler while
    // another is being written or an event's subscribers are told.
    MutexLock table(handlers_mutex_);
    const auto found = handlers_.find(type);
    if (found != handlers_.end()) {
      handler = found->second;
    }
  }
  if (handler) {
    QXLOG(qxlogger::TL::Debug, "MessageProcessor::Receive. Handler found for message_type: {}, call Process",
          type);
  } else {
    QXLOG(qxlogger::TL::Info, "MessageProcessor::Receive. Unknown message type received: {}",
          qxlogger::LogExcerpt(type));
  }
  // Without a lock: a slow handler holds up reading, never the writers.
  const DispatchScope dispatching(this);
  return handler ? handler->Process(message) : true;
}

bool MessageProcessor::OnConnected(const std::string& local_address, const std::string& mac_address) {
  QXLOG(qxlogger::TL::Info, "OnConnected received");
  QXLOG(qxlogger::TL::Info, "On_Handshake: SSL handshake completed, sending Quorvex handshake...");
  // Built before the send lock is taken: host identification may run programs.
  const Json handshake = MakeHandshakeMessage(local_address, mac_address, settings_, handshake_sources_);
  // Before the HANDSHAKE goes: its answer brings this connection's heartbeat values, and nothing of the
  // connection before may count against this one.
  if (heartbeat_engine_) {
    heartbeat_engine_->OnConnectionStarted();
  }
  MutexLock writing(send_mutex_);
  // SendJson, not Send_Message: the HANDSHAKE is what opens the "WaitHandshake" gate.
  if (!SendJson(handshake)) {
    QXLOG(qxlogger::TL::Info, "Send handshake failed. Need reconnect");
    return false;
  }
  return true;
}

void MessageProcessor::OnDisconnected() {
  QXLOG(qxlogger::TL::Info, "OnDisconnected received");
  // Closed first, then the write under way is waited for (without the processor lock, which its writer
  // may hold): no message that passed the gate on this connection can reach the next one before its
  // HANDSHAKE. The connection is down, so that write ends soon.
  std::deque<Outgoing> dropped;
  {
    MutexLock queue(out_mutex_);
    handshake_pending_ = true;
    ++session_;
    dropped.swap(outgoing_);
  }
  for (Outgoing& outgoing : dropped) {
    if (outgoing.result) {
      outgoing.result->set_value(false);
    }
  }
  if (!dropped.empty()) {
    QXLOG(qxlogger::TL::Info, "{} messages queued for the ended connection were not written", dropped.size());
  }
  { MutexLock writing(send_mutex_); }
  SetEvent(kWaitHandshake);
}

bool MessageProcessor::OnWaitIncomingMessageTimeout() {
  QXLOG(qxlogger::TL::Debug, "OnWaitIncomingMessageTimeout received");
  bool queued = false;
  {
    MutexLock queue(out_mutex_);
    queued = !outgoing_.empty();
  }
  if (queued || !send_mutex_.TryLock()) {
    // A message is still being written, so the connection is busy rather than idle; waiting for the end
    // of an upload here would keep the server's messages unread until then.
    QXLOG(qxlogger::TL::Info, "A message is being written; the heartbeat check waits for the next idle read");
    return true;
  }
  const MutexLock writing(send_mutex_, AdoptLock{});
  Json heartbeat;
  if (!heartbeat_engine_ || !heartbeat_engine_->Check(heartbeat)) {
    return false;
  }
  if (heartbeat.is_null()) {
    return true;
  }
  if (!SendJson(heartbeat)) {
    QXLOG(qxlogger::TL::Info, "Heartbeat send failed");
    return false;
  }
  return true;
}

}  // namespace qxagent
