// The action result: what every action, skip check, decorator and safe wrapper returns and the batch run
// reads. It is null or an object; an action returns only the keys it has something to say in, and an
// absent key reads as "".
//
//   "status"           "completed"     the step is finished and is not performed again in this run
//                      "perform_again" the run performs the same step again at once
//                      "skip"          a skip check's verdict: the step is not performed
//                      "perform"       a skip check's verdict: the step is performed
//   "result"           "failed"        the step failed; "description" holds the failure text
//   "description"      text            the failure text, or the reason for a skip
//   "reason_level"     text            level of the line that reports a skip reason; "" means "Success"
//   "ring_item_result" object          the package item result of a package step
//
// A package item result is {"completed_status": "success" or "failed", "package": P}, P being the only
// item of the action item's "params"."packages" when that array holds exactly one item, else null.
//
// Threads: pure functions; any thread.
#pragma once

#include "foundation/json/json.h"

namespace qxagent {

namespace result_keys {

inline constexpr char kStatus[] = "status";
inline constexpr char kResult[] = "result";
inline constexpr char kDescription[] = "description";
inline constexpr char kReasonLevel[] = "reason_level";
inline constexpr char kRingItemResult[] = "ring_item_result";
inline constexpr char kCompletedStatus[] = "completed_status";
inline constexpr char kPackage[] = "package";

}  // namespace result_keys

namespace result_values {

inline constexpr char kCompleted[] = "completed";
inline constexpr char kPerformAgain[] = "perform_again";
inline constexpr char kSkip[] = "skip";
inline constexpr char kPerform[] = "perform";
inline constexpr char kFailed[] = "failed";
inline constexpr char kSuccess[] = "success";

}  // namespace result_values

// The package item result of a package step that succeeded / failed, for the action item `action`.
Json MakeSucceededItemResult(const Json& action);
Json MakeFailedItemResult(const Json& action);

}  // namespace qxagent
