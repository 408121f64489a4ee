// IConnectionConsumer: how the connection worker reports to the agent's messaging. The message processor
// implements it.
//
// Threads:   OnConnected and OnDisconnected run on the connection worker's thread; Receive and
//            OnWaitIncomingMessageTimeout on the reader thread of the current connection.
// Errors:    a false result of Receive, OnConnected or OnWaitIncomingMessageTimeout makes the worker drop
//            the connection and connect again. An exception passes on to the worker.
#pragma once

#include <string>

namespace qxagent {

class IConnectionConsumer {
 public:
  virtual ~IConnectionConsumer() = default;

  // One line read from the server, without its line end.
  virtual bool Receive(const std::string& line) = 0;
  // TLS is up; the two texts are the connection's local IP address and the MAC address of its interface.
  virtual bool OnConnected(const std::string& local_address, const std::string& mac_address) = 0;
  // A connection has ended (also once when the transport stops).
  virtual void OnDisconnected() = 0;
  // A whole read wait passed without incoming data.
  virtual bool OnWaitIncomingMessageTimeout() = 0;
};

}  // namespace qxagent
