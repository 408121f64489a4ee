// BATCH_INSTANCE_PROGRESS: the message that reports every step of an automation run to the server, the
// batch status numbers it carries, and the time stamps of a run's messages.
//
// The message has 13 keys: "message_type" ("BATCH_INSTANCE_PROGRESS"), "agent_id", "batch_instance_id",
// "batch_schedule_id" (the record's "id"), "progress_id" (a fresh lower-case UUID, under which the message
// queue keeps it until the server acknowledges it), "time_GMT" and "time_local" (server time form),
// "action_id" and "action_name" ("" for a message about the whole run), "status" (a batch status
// number), "description", "percent_completed" and "percent_completed_incremental".
//
// Threads: pure functions (but for the random UUID); any thread.
// Errors:  nothing raises (beyond std::bad_alloc).
#pragma once

#include <string>

#include "foundation/json/json.h"
#include "foundation/time/date_time.h"

namespace qxagent {

// "Pending" 0, "Success" 1, "Warning" 2, "Error" 3, "Stopped" 4; "None" and any other text (compared
// exactly, so "success" too) -1.
int BatchStatusFromText(const std::string& status);

// The time stamp of a run's next message, given `now`, the stamp of its last message (0 when none) and
// the run's start: `now` when it is later than the last stamp (one second later when it equals the
// start), else one second after the last stamp. Stamps of one run therefore rise strictly.
Timestamp NextProgressTimestamp(Timestamp now, Timestamp last, Timestamp start);

// The message for a step of the run `instance` (a batch instance record) at `time`: `action` is the step's
// action item (null for a message about the whole run) and `status` a status name for
// BatchStatusFromText. The members of `extra`, when it is an object, come along, but the 13 keys of the
// message replace any of the same name.
Json MakeBatchInstanceProgress(const Json& instance, Timestamp time, const Json& action,
                               const std::string& status, const std::string& description, int percent,
                               int incremental, const std::string& agent_id, const Json& extra);

}  // namespace qxagent
