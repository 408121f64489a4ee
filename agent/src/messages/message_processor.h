// MessageProcessor: the hub between the server connection and the rest of the agent. It parses every
// line the connection worker reads and hands the message to the handler registered for its
// "message_type"; it keeps the three named events ("WaitHandshake", "WaitForAdvancedSettings",
// "WaitForAgentUpgrade") and tells their subscribers of every set and reset; it writes the agent's
// HANDSHAKE and HEARTBEAT itself, and every other direct message through Send_Message, which refuses to
// write before the server has accepted the handshake.
//
// Threads:   any thread may call any operation. Writes are serialised by the send lock, which guards
//            nothing else, so a slow upload holds up only other writes: Receive looks handlers up under a
//            lock of its own, and the heartbeat check leaves a write under way alone. The recursive
//            processor lock guards the events and subscribers; subscribers (and the messages they
//            replay) run under it on the thread that set or reset the event, so a SetEvent/ResetEvent
//            meanwhile waits for what they write. Handlers' Process runs without any of these locks.
// Ownership: made by the transport, which keeps it; the transport is held weakly; registered handlers
//            are owned by the processor for its whole life. Others hold the processor weakly.
// Errors:    a subscriber that raises from OnSetEvent/OnResetEvent is logged and the other subscribers
//            are still told; an exception from a handler's Process passes on to the caller of Receive.
// Blocking:  writes wait for the transport and for the write before them; OnDisconnected waits for a
//            write under way (the connection is down, so it ends soon); OnConnected builds the HANDSHAKE,
//            whose host identification may run programs.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/json/json.h"
#include "foundation/settings/agent_settings_manager.h"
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
  // Writes the message as one line; false, with nothing written, while "WaitHandshake" is set.
  virtual bool Send_Message(const Json& message) = 0;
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

  // A line that is not JSON, or names no registered type, is logged and dropped (true).
  bool Receive(const std::string& line) override;
  // Writes the agent's HANDSHAKE whatever the events say; false when it cannot be written.
  bool OnConnected(const std::string& local_address, const std::string& mac_address) override;
  // Sets "WaitHandshake", after the write under way (if any) has ended.
  void OnDisconnected() override;
  // Asks the heartbeat engine; writes the HEARTBEAT it makes. False drops the connection. While another
  // write goes on, the connection is in use and the check is left to the next idle read (true): reading
  // must not wait for an upload.
  bool OnWaitIncomingMessageTimeout() override;

 private:
  // Called with mutex_ held.
  void ProcessEvent(const std::string& name, bool value);
  // Called with send_mutex_ held.
  bool SendJson(const Json& message);

  // Constant after construction.
  const std::weak_ptr<ITransport> transport_;
  const std::shared_ptr<HeartbeatEngine> heartbeat_engine_;
  const AgentSettingsManager::Ptr settings_;
  const HandshakeSources handshake_sources_;

  // Guarded by mutex_. Taken before handlers_mutex_ and send_mutex_ where they nest, never after them.
  std::recursive_mutex mutex_;
  std::map<std::string, std::vector<std::weak_ptr<IMessageHandler>>> subscribers_;
  std::map<std::string, bool> events_;

  // Guarded by handlers_mutex_, which is held for lookups and inserts only.
  std::mutex handlers_mutex_;
  std::map<std::string, std::shared_ptr<IMessageHandler>> handlers_;

  // Held by a writer from the "WaitHandshake" check to the end of its write: lines never interleave, and
  // once OnDisconnected has waited for it no write that passed the check can reach the next connection
  // before its HANDSHAKE. Nothing but writes waits for it; the heartbeat check only tries it.
  std::mutex send_mutex_;
  // "WaitHandshake" as the writers read it: stored with the event (and by OnDisconnected before it waits
  // for send_mutex_), read under send_mutex_.
  std::atomic<bool> handshake_pending_{true};
};

}  // namespace qxagent
