// COMMAND_handler: takes COMMAND, a data-source query sent by the server, and hands the whole message to
// the data-source manager, which answers later with COMMAND_OUTPUT through the message queue.
//
// While any of the three named events is set, COMMANDs are held by the event gate (at most 100) and
// replayed in arrival order once every event is clear: as a rule during the reset of
// "WaitForAdvancedSettings", before the next line is read. What the gate holds counts against the
// data-source manager's held-query limit (HoldQuery) as the queued queries do; a COMMAND that the gate
// does not hold (past either bound) is answered at once with the busy COMMAND_OUTPUT, never dropped.
//
// Threads:   ProcessMessage runs on the reader thread, or in a replay under the processor lock on the
//            thread that changes the event; HoldMessage/ReleaseMessage under the gate's mutex.
// Ownership: made by the agent core; holds the data-source manager weakly (while it is gone, COMMANDs are
//            dropped without a log line).
// Errors:    ProcessMessage always returns true. An error of RunQuery passes to the caller for a message
//            handled at once; during a replay it is logged and the replay goes on.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "datasources/data_source_manager.h"
#include "foundation/json/json.h"
#include "messages/handlers/gated_message_handler.h"

namespace qxagent {

class COMMAND_handler final : public IGatedMessageHandler {
 public:
  explicit COMMAND_handler(std::weak_ptr<IDataSourceManager> data_source_manager);
  ~COMMAND_handler() override;

  bool ProcessMessage(const Json& message) override;
  // The data-source manager's HoldQuery (true while it is gone), ReleaseQuery and AnswerBusy.
  bool HoldMessage(const Json& message) override;
  void ReleaseMessage(const Json& message) override;
  void RefuseMessage(const Json& message) override;

 private:
  // Constant after construction.
  const std::weak_ptr<IDataSourceManager> data_source_manager_;
};

}  // namespace qxagent
