// IMessageHandler: the handler of one family of server messages, registered with the message processor
// for the "message_type" values it takes and told about the named events it subscribes to.
//
// Threads:   Process runs on the connection's reader thread without the processor lock; OnSetEvent and
//            OnResetEvent run on the thread that set or reset the event, with the processor lock held.
// Errors:    Process returns false only to have the connection dropped and made again; a message that
//            cannot be used is logged and answered with true. An exception from Process reaches the
//            connection worker.
#pragma once

#include <string>
#include <vector>

#include "foundation/json/json.h"

namespace qxagent {

class IMessageHandler {
 public:
  virtual ~IMessageHandler() = default;

  virtual bool Process(const Json& message) = 0;
  // The "message_type" values the handler takes.
  virtual std::vector<std::string> GetMessageTypes() = 0;
  // The named events the handler follows.
  virtual std::vector<std::string> GetEventNames() = 0;
  virtual void OnSetEvent(const std::string& name) = 0;
  virtual void OnResetEvent(const std::string& name) = 0;
};

}  // namespace qxagent
