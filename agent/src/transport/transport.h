// ITransport: the one connection to the management server, as its consumer and the message processor
// see it. The connection worker owns the socket and TLS session; it reports to one registered
// IConnectionConsumer and writes whole texts on request.
//
// Threads:   RegisterClient/UnregisterClient from the thread that wires the agent; SendMessage from any
//            thread (the message processor serialises its own writes).
// Ownership: the consumer is held weakly and locked at each use.
// Errors:    SendMessage reports a failed or impossible write as false; it raises nothing.
// Blocking:  SendMessage and SendPrinted write the whole text before they return.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "transport/connection_consumer.h"

namespace qxagent {

class ITransport {
 public:
  virtual ~ITransport() = default;

  // Keeps `consumer`, replacing an earlier one.
  virtual void RegisterClient(const std::weak_ptr<IConnectionConsumer>& consumer) = 0;
  virtual void UnregisterClient() = 0;
  // Writes `text` as it is (the caller adds the line end); false when there is no connection or the
  // write failed.
  virtual bool SendMessage(const std::string& text) = 0;

  // Hands the pieces of a text, in order, to the sink it is given.
  using TextPrinter = std::function<void(const std::function<void(std::string_view)>& sink)>;
  // As SendMessage of the pieces that `print` hands its sink, joined. A transport that writes each piece as
  // it comes, as the connection does, never holds a line of many MiB whole; this fallback joins them first.
  virtual bool SendPrinted(const TextPrinter& print) {
    std::string text;
    print([&text](std::string_view piece) { text.append(piece); });
    return SendMessage(text);
  }
};

}  // namespace qxagent
