// MessageProcessor: the hub between the server connection and the rest of the agent. It parses every
// line the connection worker reads and hands the message to the handler registered for its
// "message_type"; it keeps the three named events ("WaitHandshake", "WaitForAdvancedSettings",
// "WaitForAgentUpgrade") and tells their subscribers of every set and reset; it writes the agent's
// HANDSHAKE and HEARTBEAT itself, and every other direct message through Send_Message, which refuses to
// write before the server has accepted the handshake.
//
// Threads:   any thread may call any operation. Messages given to Send_Message are written in the order
//            they were given, under the send lock, which guards nothing else, so a slow upload holds up
//            only other writes. A message is written at once on the caller's thread when nothing is being
//            written or waits; otherwise it waits in the processor's queue for its own writer thread.
//            Inside a handler's Process (on the reader thread) and inside an event's subscribers (under
//            the processor lock, which the reader may need next), Send_Message then returns at once:
//            no handler's reply waits for another message's write, so the server's next message is read
//            however slowly an upload goes. Elsewhere it waits for its own write. Receive looks handlers up
//            under a lock of its own, and the heartbeat check leaves a busy connection alone. The
//            recursive processor lock guards the events and subscribers; subscribers (and the messages
//            they replay) run under it on the thread that set or reset the event. Handlers' Process runs
//            without any of these locks.
// Ownership: made by the transport, which keeps it; the transport is held weakly; registered handlers
//            are owned by the processor for its whole life. Others hold the processor weakly.
// Errors:    a subscriber that raises from OnSetEvent/OnResetEvent is logged and the other subscribers
//            are still told; an exception from a handler's Process passes on to the caller of Receive.
// Blocking:  Send_Message off the reader thread waits for the transport and for the writes queued before
//            it; OnDisconnected drops what is still queued (its senders get false) and waits for a write
//            under way (the connection is down, so it ends soon); OnConnected builds the HANDSHAKE, whose
//            host identification may run programs. The destructor joins the writer.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json/json.h"
#include "foundation/settings/agent_settings_manager.h"
#include "foundation/system/mutex.h"
#include "messages/handshake_message.h"
#include "messages/message_handler.h"
#include "transport/connection_consumer.h"
#include "transport/heartbeat_engine.h"
#include "transport/transport.h"

namespace qxagent {

inline constexpr char kWaitHandshake[] = "WaitHandshake";
inline constexpr char kWaitForAdvancedSettings[] = "WaitForAdvancedSettings";
inline constexpr char kWaitForAgentUpgrade[] = "WaitForAgentUpgrade";

class IMessageProcessor {
 public:
  virtual ~IMessageProcessor() = default;

  // Registers the handler for each of its types not yet taken (the first registration keeps a type) and
  // subscribes it to its events, telling it at once the state of each known event.
  virtual void RegisterHandler(std::shared_ptr<IMessageHandler> handler) = 0;
  virtual void SetEvent(const std::string& name) = 0;
  virtual void ResetEvent(const std::string& name) = 0;
  // Writes the message as one line; false, with nothing written, while "WaitHandshake" is set. Inside a
  // handler's Process or an event's subscribers, while another message is written, the line is queued
  // behind it and true returned at once; the connection's end drops it with the connection.
  virtual bool Send_Message(const Json& message) = 0;
  // Send_Message that returns only once the line is written (or has failed), on every thread: for a
  // message that must be out before what its sender does next (the UNINSTALL_ACK before the removal).
  virtual bool SendAndWait(const Json& message) = 0;
};

class MessageProcessor final : public IMessageProcessor, public IConnectionConsumer {
 public:
  // Starts with "WaitHandshake" and "WaitForAdvancedSettings" set and "WaitForAgentUpgrade" clear.
  MessageProcessor(std::shared_ptr<ITransport> transport, std::shared_ptr<HeartbeatEngine> heartbeat_engine,
                   AgentSettingsManager::Ptr settings, HandshakeSources handshake_sources);
  ~MessageProcessor() override;

  void RegisterHandler(std::shared_ptr<IMessageHandler> handler) override;
  void SetEvent(const std::string& name) override;
  void ResetEvent(const std::string& name) override;
  bool Send_Message(const Json& message) override;
  bool SendAndWait(const Json& message) override;

  // A line that is not JSON, or names no registered type, is logged and dropped (true).
  bool Receive(const std::string& line) override;
  // Writes the agent's HANDSHAKE whatever the events say; false when it cannot be written.
  bool OnConnected(const std::string& local_address, const std::string& mac_address) override;
  // Sets "WaitHandshake" and drops the writes still queued, after the write under way (if any) has ended.
  void OnDisconnected() override;
  // Asks the heartbeat engine; writes the HEARTBEAT it makes. False drops the connection. While another
  // write goes on or waits, the connection is in use and the check is left to the next idle read (true):
  // reading must not wait for an upload.
  bool OnWaitIncomingMessageTimeout() override;

 private:
  void ProcessEvent(const std::string& name, bool value) QX_REQUIRES(mutex_);
  // A message waiting for the writer: the session it was given in, and where its sender (off the reader
  // thread) waits for the outcome.
  struct Outgoing {
    Json message;
    std::uint64_t session = 0;
    std::shared_ptr<std::promise<bool>> result;
  };

  // Send_Message's steps; `wait` false returns once the message is queued behind a write under way.
  bool Send(const Json& message, bool wait);
  bool SendJson(const Json& message) QX_REQUIRES(send_mutex_);
  // The writer thread's loop.
  void WriteQueued();

  // Constant after construction.
  const std::weak_ptr<ITransport> transport_;
  const std::shared_ptr<HeartbeatEngine> heartbeat_engine_;
  const AgentSettingsManager::Ptr settings_;
  const HandshakeSources handshake_sources_;

  RecursiveMutex mutex_ QX_ACQUIRED_BEFORE(handlers_mutex_, send_mutex_);
  std::map<std::string, std::vector<std::weak_ptr<IMessageHandler>>> subscribers_ QX_GUARDED_BY(mutex_);
  std::map<std::string, bool> events_ QX_GUARDED_BY(mutex_);

  // Held for lookups and inserts only.
  Mutex handlers_mutex_;
  std::map<std::string, std::shared_ptr<IMessageHandler>> handlers_ QX_GUARDED_BY(handlers_mutex_);

  // Held by a writer from the "WaitHandshake" check to the end of its write: lines never interleave, and
  // once OnDisconnected has waited for it no write that passed the check can reach the next connection
  // before its HANDSHAKE. Nothing but writes waits for it; the heartbeat check only tries it.
  Mutex send_mutex_;
  // "WaitHandshake" as the writers read it: stored with the event under out_mutex_ (and by OnDisconnected
  // before it waits for send_mutex_), read under out_mutex_ by Send_Message.
  std::atomic<bool> handshake_pending_{true};

  // Held for queue operations only, never while writing. A sender holding it only tries send_mutex_; the
  // writer takes it while holding send_mutex_.
  Mutex out_mutex_;
  CondVar out_changed_;
  std::deque<Outgoing> outgoing_ QX_GUARDED_BY(out_mutex_);
  bool writer_stopping_ QX_GUARDED_BY(out_mutex_) = false;
  // Counts the ends of connections; written under out_mutex_, read by the writer under send_mutex_, so a
  // message given on one connection is never written on the next.
  std::atomic<std::uint64_t> session_{0};

  // Started last in the constructor, joined in the destructor.
  std::thread writer_;
};

}  // namespace qxagent
