/*
 * Builds the progress message of a batch run, with the status number and time stamp rules it
 * relies on. Names become numbers through a fixed table, and the message starts from the caller's
 * extra members before its own keys go over them.
 */
#include "batch/batch_progress.h"

#include <string_view>
#include <utility>

#include "batch/automation_records.h"
#include "batch/batch_instance_id.h"
#include "foundation/text/uuid.h"

namespace qxagent {
namespace {

struct StatusRow {
  std::string_view name;
  int number;
};

constexpr StatusRow kStatuses[] = {
    {"Pending", 0}, {"Success", 1}, {"Warning", 2}, {"Error", 3}, {"Stopped", 4}, {"None", -1},
};
constexpr int kUnknownStatus = -1;

}  // namespace

int BatchStatusFromText(const std::string& status) {
  for (const StatusRow& row : kStatuses) {
    if (row.name == status) {
      return row.number;
    }
  }
  // The same number as "None", so the result cannot tell the two apart.
  return kUnknownStatus;
}

Timestamp NextProgressTimestamp(Timestamp now, Timestamp last, Timestamp start) {
  if (now > last) {
    // With last 0 and now and start both 100, the first stamp is 101.
    return now == start ? Timestamp(now.Seconds() + 1) : now;
  }
  // A burst can run ahead of the clock: last 101 with now still 100 gives 102.
  return Timestamp(last.Seconds() + 1);
}

Json MakeBatchInstanceProgress(const Json& instance, Timestamp time, const Json& action,
                               const std::string& status, const std::string& description, int percent,
                               int incremental, const std::string& agent_id, const Json& extra) {
  Json::object message = extra.object_items();
  const auto set = [&message](const char* key, Json value) {
    // A plain insert would keep a member of the same name from extra.
    message.insert_or_assign(key, std::move(value));
  };
  set("message_type", "BATCH_INSTANCE_PROGRESS");
  set("agent_id", agent_id);
  set("batch_instance_id", GetBatchInstanceId(instance));
  set("batch_schedule_id", instance[record_keys::kId].string_value());
  set("progress_id", MakeUuid());
  set("time_GMT", FormatDateTime(time));
  set("time_local", FormatDateTime(UtcToLocal(time)));
  set("action_id", action[record_keys::kId].string_value());
  set("action_name", action[record_keys::kName].string_value());
  set("status", BatchStatusFromText(status));
  set("description", description);
  set("percent_completed", percent);
  set("percent_completed_incremental", incremental);
  return Json(std::move(message));
}

}  // namespace qxagent
