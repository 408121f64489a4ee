/*
 * Turns each report of a batch action into one queued message: the callback locks the queue, lays
 * the report's members over the data passed with it, and enqueues the result under its
 * progress_id. The queue is held weakly, so a report that comes after it has gone is logged and
 * dropped.
 */
#include <string>
#include <utility>

#include "batch/actions/generic_output.h"
#include "batch/batch_instance_maker.h"
#include "batch/batch_progress.h"
#include "foundation/log/logger.h"
#include "messages/message_queue.h"

namespace qxagent {
namespace {

constexpr char kStatusKey[] = "status";
constexpr char kProgressIdKey[] = "progress_id";

// The message of one report: data's members, then the report's own members over them, with "status"
// from the level when the report carries none.
Json MakeProgressMessage(const std::string& level, const std::string& text, const Json& data) {
  Json::object report = Json::parse(text).object_items();
  // Only the report is checked, so a status in data never survives: level "Warning" gives 2 even
  // where data says 1.
  if (report.find(kStatusKey) == report.end()) {
    report[kStatusKey] = BatchStatusFromText(level);
  }
  Json::object message = data.object_items();
  for (auto& [key, value] : report) {
    message[key] = std::move(value);
  }
  return Json(std::move(message));
}

}  // namespace

std::shared_ptr<IBatchOutput> MakeBatchOutput(std::weak_ptr<IMessageQueue> message_queue) {
  return MakeGenericOutput([message_queue = std::move(message_queue)](const std::string& level,
                                                                      const std::string& text, Json data) {
    const std::shared_ptr<IMessageQueue> queue = message_queue.lock();
    if (!queue) {
      QXLOG(qxlogger::TL::Info, "Failed to lock MessageQueue to send {}: {}", level, text);
      return;
    }
    const Json message = MakeProgressMessage(level, text, data);
    queue->Enqueue(message, message[kProgressIdKey].string_value());
  });
}

}  // namespace qxagent
