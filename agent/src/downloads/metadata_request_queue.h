// MetadataRequestQueue: the download manager's outgoing queue for DOWNLOAD_PACKAGE_BINARY_METADATA. An
// IMessageQueue like the persistent message queue, built from the same engine and policy, but in memory
// only and short-lived: a request goes out at once, again every 60 s while it is unanswered, and is given
// up 15 minutes after it was enqueued, sent or not.
//
// A request whose send is refused stays waiting and is tried at every pass (at once after each Enqueue
// and Dequeue, and at least every 60 s). Dequeue marks the sent requests of its id so that they are never
// sent again; one that is still waiting is sent later all the same and resent until it expires. Two
// Enqueue calls with one id give two requests.
//
// Threads:   Enqueue and Dequeue from any thread; the send function runs on the queue's own worker only,
//            never under a lock of the queue.
// Ownership: made by MakeMetadataRequestQueue and owned by the download manager; its worker runs from
//            construction on. The destructor stops a pass under way before its next send (a send under way
//            completes) and joins the worker; the send function must stay callable until then.
// Errors:    none raise (nothing is stored); a refused send is not an error.
// Blocking:  Enqueue and Dequeue take the engine's mutex for list work only; they never wait for a send.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "foundation/json/json.h"
#include "foundation/time/clocks.h"
#include "messages/message_queue.h"

namespace qxagent {

// The queue's timing, the real values by default; tests bring their own clock and periods.
struct MetadataRequestQueueParams {
  // Read in whole milliseconds.
  WallClock clock = std::chrono::system_clock::now;
  // Least time between two sends of one request.
  std::chrono::milliseconds resend_interval = std::chrono::seconds(60);
  // A request is given up this long after it was enqueued.
  std::chrono::milliseconds maximum_age = std::chrono::minutes(15);
  // Least time between two expiry sweeps.
  std::chrono::milliseconds sweep_period = std::chrono::seconds(60);
  // The worker runs a pass at least this often.
  std::chrono::milliseconds worker_period = std::chrono::seconds(60);
};

// Raises std::invalid_argument for a resend interval beyond the range of int milliseconds, or a worker
// period that is negative or not below kNoPeriod milliseconds.
std::shared_ptr<IMessageQueue> MakeMetadataRequestQueue(MessageSendFunction send,
                                                        MetadataRequestQueueParams params = {});

}  // namespace qxagent
