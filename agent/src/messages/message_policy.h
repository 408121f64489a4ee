// MessagePolicy: every decision about one queue entry: is it new, is it due, has it expired, and how a
// successful send changes it. The queue engine keeps the lists; the policy only looks at one entry
// status at a time and at the time `now` it is given, so each rule is a pure function.
//
// An entry status is a JSON object whose values are all texts:
//   "status"             "new" (never sent), "sent" (waiting for acknowledgement) or "remove" (acknowledged,
//                        or sent once without an id: never sent again, dropped by the next sweep)
//   "enqueue_timestamp"  ms since the epoch when the entry was enqueued
//   "message_id"         the id; absent for a message without id
//   "send_timestamp"     ms since the epoch of the last successful send; absent before the first
//   "send_attempt"       resends made so far, capped at the number of intervals minus 1; absent before
//                        the first resend
// Numbers are read the way atoll reads text, without its overflow: leading blanks, a sign, digits up to
// the first other character; a missing member, one that is not a text or holds no digits reads as 0,
// and a number beyond the 64-bit range reads as the nearest limit. Sums of a stamp and a period stop
// at the limits instead of wrapping.
//
// An id that begins with kSendOnceIdPrefix is stored like any other, so that it survives a restart, but
// nothing acknowledges it: after its first successful send it is "remove" at once, as an entry without
// id is, and its file goes.
//
// SpecifiedIntervalsPolicy resends an entry `intervals[a]` after its last send, where a is its attempt
// held within 0..n-1: with {15, 30, 45} minutes the resends come 15, 30, 45, 45, ... minutes apart. An
// entry expires when it is marked "remove" or `maximum_age` after it was enqueued.
//
// Clock set back: a stamp ahead of `now` does not expire the entry. ClampToNow lowers such stamps to
// `now` (and an enqueue stamp after the send stamp to the send stamp); the engine applies it to every
// entry at load and at each sweep, and OnSent applies it before it stamps, so a set-back delays an
// entry's schedule by at most the set-back and never drops or silences it.
//
// Threads:   every operation may run on any thread at once; the policy keeps no state.
// Ownership: made by MakeSpecifiedIntervalsPolicy and shared; the queue engine holds it.
// Errors:    the operations never raise. MakeSpecifiedIntervalsPolicy raises std::invalid_argument for an
//            empty interval list.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/json/json.h"

namespace qxagent {

// The beginning of the ids of stored messages that are sent once and never acknowledged.
inline constexpr char kSendOnceIdPrefix[] = "once_";

class IMessagePolicy {
 public:
  virtual ~IMessagePolicy() = default;

  virtual bool IsNew(Json status) = 0;
  // "" when the status has no id.
  virtual std::string GetMessageId(Json status) = 0;
  // A "new" status stamped with `now`; "message_id" only for a non-empty id.
  virtual Json MakeEntry(long long now, const std::string& id) = 0;
  // The status after a successful send at `now`: "remove" when the entry had expired, has no id or a
  // send-once id;
  // "sent" with the send stamp `now` after the first send; one attempt more and the send stamp `now`
  // after a resend. A "sent" status without send stamp is left as it is (but clamped).
  virtual Json OnSent(Json status, long long now) = 0;
  virtual Json MarkRemoved(Json status) = 0;
  // True for a new entry that has not expired, and for a sent one whose interval since its last send
  // has passed; a sent entry without send stamp is never due.
  virtual bool ShouldSend(Json status, long long now) = 0;
  // True for "remove", and from `maximum_age` after the enqueue stamp on.
  virtual bool IsExpired(Json status, long long now) = 0;
  // The status with its stamps no later than `now`, and the enqueue stamp no later than a positive
  // send stamp; members that need no change stay as they are (the same text), absent ones absent.
  virtual Json ClampToNow(Json status, long long now) = 0;
};

// Intervals and age in milliseconds. Raises std::invalid_argument when `intervals` is empty.
std::shared_ptr<IMessagePolicy> MakeSpecifiedIntervalsPolicy(const std::vector<int>& intervals,
                                                             long long maximum_age);

}  // namespace qxagent
