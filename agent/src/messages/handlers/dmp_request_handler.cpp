#include "messages/handlers/dmp_request_handler.h"

#include <exception>
#include <utility>

#include "foundation/log/log_excerpt.h"
#include "foundation/log/logger.h"
#include "messages/handlers/diagnostic_dump.h"

namespace qxagent {

DMP_REQUEST_handler::DMP_REQUEST_handler(std::weak_ptr<IMessageProcessor> processor,
                                         AgentSettingsManager::Ptr settings,
                                         process_tools::StopPendingFunc stop, ZipProgram zip)
    : message_types_{"DOWNLOAD_DMP_REQUEST", "DELETE_DMP"},
      processor_(std::move(processor)),
      stop_(std::move(stop)),
      settings_(std::move(settings)),
      zip_(std::move(zip)) {
  worker_ = MakeAsyncProcessor([this](bool& done) { RunQueued(done); }, StopPolicy::Interrupt);
  QXLOG(qxlogger::TL::Info, "DMP_REQUEST_handler created");
}

DMP_REQUEST_handler::~DMP_REQUEST_handler() {
  stopping_ = true;
  // Joins the worker: a build in progress sees the stop in its zip run and ends.
  worker_.reset();
  QXLOG(qxlogger::TL::Info, "DMP_REQUEST_handler destroyed");
}

bool DMP_REQUEST_handler::Process(const Json& message) {
  QXLOG(qxlogger::TL::Info, "DMP_REQUEST_handler::Process.");
  return gate_.DropOrHandle(message, [this](const Json& fresh) { return ProcessMessage(fresh); });
}

std::vector<std::string> DMP_REQUEST_handler::GetMessageTypes() {
  QXLOG(qxlogger::TL::Info, "DMP_REQUEST_handler::GetMessageTypes");
  return message_types_;
}

std::vector<std::string> DMP_REQUEST_handler::GetEventNames() {
  return gate_.GetEventNames();
}

void DMP_REQUEST_handler::OnSetEvent(const std::string& name) {
  QXLOG(qxlogger::TL::Debug, "DMP_REQUEST_handler::OnSetEvent. name: {}", name);
  gate_.OnSetEvent(name);
}

void DMP_REQUEST_handler::OnResetEvent(const std::string& name) {
  QXLOG(qxlogger::TL::Debug, "DMP_REQUEST_handler::OnResetEvent. name: {}", name);
  gate_.OnResetEvent(name);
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
    std::lock_guard lock(mutex_);
    // A removal with nothing before it needs no worker, and its failure can still drop the connection;
    // behind a request it waits, so that it never removes an archive before that request has read it.
    if (type == "DOWNLOAD_DMP_REQUEST" || working_ || !queued_.empty()) {
      queued_.push_back(message);
      queued = true;
    }
  }
  if (!queued) {
    return RemoveDmpFile(message, settings_);
  }
  worker_->Notify();
  return true;
}

void DMP_REQUEST_handler::RunQueued(bool& done) {
  for (;;) {
    Json message;
    {
      std::lock_guard lock(mutex_);
      working_ = false;
      if (queued_.empty() || stopping_) {
        break;
      }
      message = std::move(queued_.front());
      queued_.pop_front();
      working_ = true;
    }
    HandleQueued(message);
  }
  done = true;
}

void DMP_REQUEST_handler::HandleQueued(const Json& message) {
  const std::string& file = message["file"].string_value();
  try {
    if (message["message_type"].string_value() == "DELETE_DMP") {
      if (!RemoveDmpFile(message, settings_)) {
        QXLOG(qxlogger::TL::Error, "DELETE_DMP for {} failed", file);
      }
      return;
    }
    const process_tools::StopPendingFunc stop = [this] { return stopping_.load() || (stop_ && stop_()); };
    const Json answer = ProcessDmpRequest(message, settings_, stop, zip_);
    if (stopping_) {
      return;  // the handler goes: nobody waits for the answer any more
    }
    auto processor = processor_.lock();
    // The agent is stopping when the processor is gone: there is nobody to answer.
    if (processor && !processor->Send_Message(answer)) {
      QXLOG(qxlogger::TL::Error, "DOWNLOAD_DMP_RESPONSE for {} was not sent", file);
    }
  } catch (const std::exception& error) {
    QXLOG(qxlogger::TL::Error, "DOWNLOAD_DMP_REQUEST for {} failed: {}", file, error.what());
  }
}

}  // namespace qxagent
