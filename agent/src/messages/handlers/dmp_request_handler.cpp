#include "messages/handlers/dmp_request_handler.h"

#include <atomic>
#include <deque>
#include <exception>
#include <utility>

#include "foundation/log/log_excerpt.h"
#include "foundation/log/logger.h"
#include "foundation/system/mutex.h"
#include "messages/handlers/diagnostic_dump.h"
#include "messages/handlers/diagnostic_dump_folder.h"

namespace qxagent {

struct DMP_REQUEST_handler::DumpWork {
  DumpWork(std::weak_ptr<IMessageProcessor> processor_in, AgentSettingsManager::Ptr settings_in,
           process_tools::StopPendingFunc stop_in, ZipProgram zip_in)
      : processor(std::move(processor_in)),
        settings(std::move(settings_in)),
        stop(std::move(stop_in)),
        zip(std::move(zip_in)) {}

  // The worker's task: handles what is queued, in order, until nothing is left. Its first run, at the
  // handler's start, first removes what builds cut short by an earlier end of the agent left behind.
  void RunQueued(bool& done) {
    if (!swept && !stopping) {
      swept = true;
      SweepLeftovers();
    }
    for (;;) {
      Json message;
      {
        MutexLock lock(mutex);
        working = false;
        if (queued.empty() || stopping) {
          break;
        }
        message = std::move(queued.front());
        queued.pop_front();
        working = true;
      }
      HandleQueued(message);
    }
    done = true;
  }

  void SweepLeftovers() {
    try {
      RemoveLeftoverDumpFolders(settings->GetAppFolders()->GetDumpsPath());
    } catch (const std::exception& error) {
      QXLOG(qxlogger::TL::Error, "Removing the dump folders left by earlier builds failed: {}", error.what());
    }
  }

  void HandleQueued(const Json& message) {
    const std::string& file = message["file"].string_value();
    try {
      if (message["message_type"].string_value() == "DELETE_DMP") {
        if (!RemoveDmpFile(message, settings)) {
          QXLOG(qxlogger::TL::Error, "DELETE_DMP for {} failed", file);
        }
        return;
      }
      const Json answer = ProcessDmpRequest(
          message, settings, [this] { return stopping.load() || (stop && stop()); }, zip);
      if (stopping) {
        return;  // the handler is gone: nobody waits for the answer any more
      }
      {
        // The answer holds the bytes it carries, so a removal the server sends once it has the answer need
        // not wait for this worker: with nothing else queued it is done at once, and can still drop the
        // connection when it fails.
        MutexLock lock(mutex);
        working = !queued.empty();
      }
      auto owner = processor.lock();
      // The agent is stopping when the processor is gone: there is nobody to answer.
      if (owner && !owner->Send_Message(answer)) {
        QXLOG(qxlogger::TL::Error, "DOWNLOAD_DMP_RESPONSE for {} was not sent", file);
      }
    } catch (const std::exception& error) {
      QXLOG(qxlogger::TL::Error, "DOWNLOAD_DMP_REQUEST for {} failed: {}", file, error.what());
    }
  }

  // Constant after construction.
  const std::weak_ptr<IMessageProcessor> processor;
  const AgentSettingsManager::Ptr settings;
  const process_tools::StopPendingFunc stop;
  const ZipProgram zip;
  // Set when the handler goes: ends a build in progress and what is queued.
  std::atomic<bool> stopping{false};
  // Set by the worker's first run, which sweeps the dumps folder before any request is built; read and
  // written by the worker only.
  bool swept = false;
  Mutex mutex;
  // The messages waiting for the worker, and whether it handles one now.
  std::deque<Json> queued QX_GUARDED_BY(mutex);
  bool working QX_GUARDED_BY(mutex) = false;
};

DMP_REQUEST_handler::DMP_REQUEST_handler(std::weak_ptr<IMessageProcessor> processor,
                                         AgentSettingsManager::Ptr settings,
                                         process_tools::StopPendingFunc stop, ZipProgram zip)
    : settings_(settings),
      work_(std::make_shared<DumpWork>(std::move(processor), std::move(settings), std::move(stop),
                                       std::move(zip))) {
  worker_ = MakeAsyncProcessor([work = work_](bool& done) { work->RunQueued(done); }, StopPolicy::Interrupt,
                               kDefaultErrorBackoff, "qx-dump");
  QXLOG(qxlogger::TL::Info, "DMP_REQUEST_handler created");
}

DMP_REQUEST_handler::~DMP_REQUEST_handler() {
  work_->stopping = true;
  // Joins the worker: a build in progress sees the stop in its zip run and ends.
  worker_.reset();
  QXLOG(qxlogger::TL::Info, "DMP_REQUEST_handler destroyed");
}

bool DMP_REQUEST_handler::ProcessMessage(const Json& message) {
  const std::string& type = message["message_type"].string_value();
  QXLOG(qxlogger::TL::Info, "Process message type: {}", type);
  QXLOG(qxlogger::TL::Info, "DMP REQUEST: {}", qxlogger::MessageLogExcerpt(message));
  if (type != "DOWNLOAD_DMP_REQUEST" && type != "DELETE_DMP") {
    return true;
  }
  bool queued = false;
  {
    MutexLock lock(work_->mutex);
    // A removal with nothing before it needs no worker, and its failure can still drop the connection;
    // behind a request it waits, so that it never removes an archive before that request has read it.
    if (type == "DOWNLOAD_DMP_REQUEST" || work_->working || !work_->queued.empty()) {
      work_->queued.push_back(message);
      queued = true;
    }
  }
  if (!queued) {
    if (!RemoveDmpFile(message, settings_)) {
      QXLOG(qxlogger::TL::Error, "DELETE_DMP for {} failed", message["file"].string_value());
      return false;
    }
    return true;
  }
  worker_->Notify();
  return true;
}

}  // namespace qxagent
