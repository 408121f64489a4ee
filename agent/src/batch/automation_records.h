// The records an automation travels in, as plain Json objects copied by value: the automations document
// the server sends, its schedule items and their action items, the batch instance record of one run and
// the action input record handed to each action's Perform. This header fixes their key names and the few
// readers whose rule is not Json's own lenient read.
//
// Every part reads only the keys it names; every other key travels along unchanged, so a record is never
// rebuilt from its known keys. A key that is missing or holds another type reads as "", an empty array or
// null. Numbers in these records are JSON strings of decimal text, read as atoi reads them.
//
// Keys of each record:
//   automations document  "eTag", "timestamp" (a JSON number), "batch_schedules" (array of schedule items)
//   schedule item         "id", "name", "settings", "settings_timezone", "settings_last_modified",
//                         "retry_minutes", "type" ("policy" marks a policy), "actions" (action items)
//   action item           "id", "name", "template_id", "depends_on", "params" (with "packages")
//   batch instance record the schedule item plus "instance_start_time", "instance_id_suffix" and
//                         "instance_completion_deadline"
//   action input record   "skip_status" (always), "is_policy" ("yes", policies only), "action_state" and
//                         "instance_completion_deadline" (when the action is performed)
//
// Threads: pure functions; any thread.
// Errors:  nothing raises.
#pragma once

#include <cstddef>

#include "foundation/json/json.h"
#include "foundation/text/read_int_like_atoi.h"

namespace qxagent {

namespace record_keys {

// Automations document.
inline constexpr char kETag[] = "eTag";
inline constexpr char kTimestamp[] = "timestamp";
inline constexpr char kBatchSchedules[] = "batch_schedules";

// Schedule item; "id" and "name" also name an action item.
inline constexpr char kId[] = "id";
inline constexpr char kName[] = "name";
inline constexpr char kSettings[] = "settings";
inline constexpr char kSettingsTimezone[] = "settings_timezone";
inline constexpr char kSettingsLastModified[] = "settings_last_modified";
inline constexpr char kRetryMinutes[] = "retry_minutes";
inline constexpr char kType[] = "type";
inline constexpr char kActions[] = "actions";

// Action item.
inline constexpr char kTemplateId[] = "template_id";
inline constexpr char kDependsOn[] = "depends_on";
inline constexpr char kParams[] = "params";
inline constexpr char kPackages[] = "packages";

// Batch instance record.
inline constexpr char kInstanceStartTime[] = "instance_start_time";
inline constexpr char kInstanceIdSuffix[] = "instance_id_suffix";
inline constexpr char kInstanceCompletionDeadline[] = "instance_completion_deadline";

// Action input record.
inline constexpr char kSkipStatus[] = "skip_status";
inline constexpr char kIsPolicy[] = "is_policy";
inline constexpr char kActionState[] = "action_state";

// A skip status is an action result ("status", "reason_level", "description") that may also say why.
inline constexpr char kReason[] = "reason";

}  // namespace record_keys

namespace record_values {

inline constexpr char kPolicyType[] = "policy";
inline constexpr char kYes[] = "yes";

inline constexpr char kTemplateRunScript[] = "run_script";
inline constexpr char kTemplateDeployPackage[] = "deploy_package";
inline constexpr char kTemplateDeployUpdate[] = "deploy_update";

// Reasons of a skip status: an earlier action failed, or an action this one depends on is skipped.
inline constexpr char kReasonPreviousFailed[] = "previous_failed";
inline constexpr char kReasonByDependency[] = "by_dependency";

}  // namespace record_values

// The schedule item's "retry_minutes" as atoi reads its text (clamped to int); a JSON number, a missing
// key or a text without leading digits reads as 0.
inline int ReadRetryMinutes(const Json& schedule_item) {
  return ReadIntLikeAtoi(schedule_item[record_keys::kRetryMinutes].string_value());
}

// The automations document's "timestamp", compared as a floating-point number; missing reads as 0.
inline double ReadDocumentTimestamp(const Json& document) {
  return document[record_keys::kTimestamp].number_value();
}

// Whether the automations document carries a list of schedules; one without says that nothing changed.
inline bool CarriesSchedules(const Json& document) {
  return document[record_keys::kBatchSchedules].is_array();
}

// The action items of a schedule item or batch instance record, in the order in which they run: made for
// the caller, as array_items() would keep them made beside a packed list for as long as the record lives.
inline Json::array ReadActionItems(const Json& record) {
  Json::array actions;
  record[record_keys::kActions].for_each_item([&actions](const Json& action) { actions.push_back(action); });
  return actions;
}

// How many action items ReadActionItems gives, without making them.
inline std::size_t CountActionItems(const Json& record) {
  const Json& actions = record[record_keys::kActions];
  return actions.is_array() ? actions.size() : 0;
}

inline bool IsPolicyAutomation(const Json& record) {
  return record[record_keys::kType].string_value() == record_values::kPolicyType;
}

}  // namespace qxagent
