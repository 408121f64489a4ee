// MessageQueue: keeps the agent's outgoing messages until the server has them, across restarts.
//
// A message enqueued with an empty id is sent once, at the first pass that can send it, and is not
// stored while the agent runs; one still unsent when the queue is destroyed (the stop ended the
// connection in its write, say) is stored then under a send-once id, to go out once after the restart,
// and one line counts them. A kill -9 loses it; it is dropped unsent once older than the maximum age. A
// message with an id is on disk ("msg_" + id + ".json" in the messages folder) before Enqueue returns, is
// resent after 15, 30 and then every 45 minutes, and stays until Dequeue of its id or until it is 7 days old,
// across kill -9 and restarts; one whose id begins with kSendOnceIdPrefix (message_policy.h) is stored
// the same way but sent once, its file deleted after that send. Sends go out one at a time, in order, on the
// queue's own worker: a pass at start (which loads the stored messages), after every Enqueue, Dequeue and
// Wake, and at least every 60 s; the first refused send ends the pass, so the server is never flooded.
//
// Threads:   Enqueue and Dequeue from any thread, also while holding the message processor's lock;
//            the send function runs on the worker, never under the queue's own lock.
// Ownership: made by MakeMessageQueue; the send function holds whatever it sends through (weakly). The
//            destructor stops the pass under way before its next message and joins the worker; a send
//            already under way completes first.
// Errors:    Enqueue raises the storage's errors (folder or file cannot be written: filesystem_error or
//            quorvex_error kCannotOpenFileForWriting to kFailedWriteAttempt; kCannotOpenFileForWriting for an
//            id that names no file) and the message is not queued. Dequeue raises when an existing file
//            cannot be deleted, and nothing is marked. Errors inside a pass are logged by the worker, which
//            runs the pass again after a back-off.
// Blocking:  Enqueue with an id writes and flushes one small file; Dequeue deletes one; Wake only wakes
//            the worker. None ever waits for the network.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/json/json.h"
#include "foundation/settings/agent_settings_manager.h"
#include "foundation/time/clocks.h"
#include "messages/sync_message_queue.h"

namespace qxagent {

class IMessageQueue {
 public:
  virtual ~IMessageQueue() = default;

  // Hands a message over for sending; a non-empty id makes it stored and resent until acknowledged.
  virtual void Enqueue(Json message, const std::string& id) = 0;
  // The server has acknowledged `id`: its file goes and its sent entries are never sent again.
  virtual void Dequeue(const std::string& id) = 0;
  // Runs a pass now: the connection may take what it refused before (a session was just accepted), and
  // the stored messages must not wait for the next period.
  virtual void Wake() = 0;
};

// The queue's timing, the real values by default; tests shorten them and bring their own clock.
struct MessageQueueParams {
  // Read in whole milliseconds. The agent sets the system clock itself, so this may jump either way.
  WallClock clock = std::chrono::system_clock::now;
  // Waits after a send before the next resend, by resend attempt; the last one repeats.
  std::vector<std::chrono::milliseconds> resend_intervals = {
      std::chrono::minutes(15), std::chrono::minutes(30), std::chrono::minutes(45)};
  // An entry expires this long after it was enqueued.
  std::chrono::milliseconds maximum_age = std::chrono::days(7);
  // Least time between two expiry sweeps.
  std::chrono::milliseconds sweep_period = std::chrono::minutes(5);
  // The worker runs a pass at least this often.
  std::chrono::milliseconds worker_period = std::chrono::seconds(60);
};

// The queue over the messages folder of `settings`, sending through `send`. Its worker starts at once
// and its first pass loads the stored messages. Raises std::invalid_argument for an empty interval list,
// an interval beyond the range of int milliseconds, or a worker period that is negative or not below
// kNoPeriod milliseconds.
std::shared_ptr<IMessageQueue> MakeMessageQueue(AgentSettingsManager::Ptr settings, MessageSendFunction send,
                                                MessageQueueParams params = {});

}  // namespace qxagent
