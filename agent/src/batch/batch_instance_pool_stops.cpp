#include <string>
#include <utility>

#include "batch/automation_records.h"
#include "batch/batch_instance_id.h"
#include "batch/batch_instance_pool_impl.h"
#include "foundation/errors/message_texts.h"
#include "foundation/log/logger.h"

namespace qxagent {

void BatchInstancePool::StopBatchInstance(Json message) {
  const std::string& text = message["batch_instance_id"].string_value();
  std::pair<std::string, std::string> parts;
  if (!ParseBatchInstanceId(text, parts)) {
    QXLOG(qxlogger::TL::Info, "StopBatchInstance: invalid instance ID: {}", text);
    return;
  }
  const std::string id = GetBatchInstanceId(
      Json::object{{record_keys::kId, parts.first}, {record_keys::kInstanceIdSuffix, parts.second}});
  // A head that waits out a failure pause leaves the queue at once, also when the stop cannot be stored.
  struct NotifyPause {
    CondVar& pause_ended;
    ~NotifyPause() { pause_ended.NotifyAll(); }
  } notify{pause_ended_};
  MutexLock lock(queue_mutex_);
  LoadQueue();
  ends_.RecordStop(
      id, StopRequest{RunStop::kServerStop, qxerrors::GetMessageText(qxerrors::kMsgTerminatedByUser)});
  // A STOP the server sends again for a run whose stop is stored already costs no write.
  if (IsQueued(id) && !ends_.IsStopStored(id)) {
    ends_.StoreEnds();
  }
}

StopRequest BatchInstancePool::ServerStopOf(const std::string& id) {
  MutexLock lock(queue_mutex_);
  return ends_.IsStoppedByServer(id) ? ends_.StopOf(id) : StopRequest{};
}

}  // namespace qxagent
