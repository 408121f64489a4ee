// Stand-ins for what the message handlers call: the message queue, the data-source manager, the rule
// manager, the automation manager, the download manager, the self-updater, and a transport. Each writes
// what it is asked into one shared Trace ("dequeue:p-1", "rules.Start", "send:DOWNLOAD_RULES"...), so
// that a test sees the order of the owners' calls and the lines written in one list; the recording
// doubles keep the messages they were handed, to check that they came whole.
//
// Threads: the trace is safe from any thread; the fakes' settings are set before the handlers run and not
// changed while they do.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "fakes/batch/recording_automation_manager.h"
#include "fakes/datasources/fake_data_source_manager.h"
#include "fakes/datasources/recording_rule_manager.h"
#include "fakes/downloads/recording_download_manager.h"
#include "fakes/messages/recording_message_queue.h"
#include "fakes/toolkits/autoupdate/fake_auto_updater.h"
#include "fakes/transport/recording_transport.h"
#include "foundation/json/json.h"
#include "messages/test_handlers.h"

namespace qxtest {

// A message queue that traces "enqueue:<id>" and "dequeue:<id>"; a dequeue it fails is not traced.
inline std::shared_ptr<RecordingMessageQueue> MakeTracingMessageQueue(Trace& trace) {
  auto queue = std::make_shared<RecordingMessageQueue>();
  queue->OnEnqueue(
      [&trace](const qxagent::Json& /*message*/, const std::string& id) { trace.Add("enqueue:" + id); });
  queue->OnDequeue([&trace](const std::string& id) { trace.Add("dequeue:" + id); });
  return queue;
}

// A data-source manager whose RunQuery traces "query:<n>" and AnswerBusy "busy:<n>", with the message's
// "n".
inline std::shared_ptr<FakeDataSourceManager> MakeTracingDataSourceManager(Trace& trace) {
  FakeDataSourceManager::Hooks hooks;
  hooks.run_query = [&trace](const qxagent::Json& query) {
    trace.Add("query:" + std::to_string(MessageNumber(query)));
  };
  hooks.answer_busy = [&trace](const qxagent::Json& query) {
    trace.Add("busy:" + std::to_string(MessageNumber(query)));
  };
  return std::make_shared<FakeDataSourceManager>(nullptr, std::move(hooks));
}

// A rule manager that traces "rules.Start", "rules.Stop" and "rules.OnRules:<eTag>".
inline std::shared_ptr<RecordingRuleManager> MakeTracingRuleManager(Trace& trace) {
  RecordingRuleManager::Hooks hooks;
  hooks.start = [&trace] { trace.Add("rules.Start"); };
  hooks.stop = [&trace] { trace.Add("rules.Stop"); };
  hooks.on_rules = [&trace](const qxagent::Json& message) {
    trace.Add("rules.OnRules:" + message["eTag"].string_value());
  };
  return std::make_shared<RecordingRuleManager>(std::move(hooks));
}

// An automation manager that traces "automations.Start", "automations.Stop",
// "automations.SetSchedules:<eTag>" and "automations.StopBatchInstance:<batch_instance_id>".
inline std::shared_ptr<RecordingAutomationManager> MakeTracingAutomationManager(Trace& trace) {
  RecordingAutomationManager::Hooks hooks;
  hooks.start = [&trace] { trace.Add("automations.Start"); };
  hooks.stop = [&trace] { trace.Add("automations.Stop"); };
  hooks.set_schedules = [&trace](const qxagent::Json& automations) {
    trace.Add("automations.SetSchedules:" + automations["eTag"].string_value());
  };
  hooks.stop_batch_instance = [&trace](const qxagent::Json& message) {
    trace.Add("automations.StopBatchInstance:" + message["batch_instance_id"].string_value());
  };
  return std::make_shared<RecordingAutomationManager>(std::move(hooks));
}

// A download manager that traces "downloads.<call>" for each call but the status query.
inline std::shared_ptr<RecordingDownloadManager> MakeTracingDownloadManager(Trace& trace) {
  RecordingDownloadManager::Hooks hooks;
  hooks.start = [&trace] { trace.Add("downloads.Start"); };
  hooks.stop = [&trace] { trace.Add("downloads.Stop"); };
  hooks.metadata_received = [&trace](const qxagent::Json&) { trace.Add("downloads.OnMetadataReceived"); };
  hooks.request_download = [&trace](const qxagent::Json&) { trace.Add("downloads.RequestDownload"); };
  return std::make_shared<RecordingDownloadManager>(std::move(hooks));
}

// A self-updater that requires no upgrade until told, traces "updater.direct" for a direct download
// (which never ends) and "updater.install:<agent_version>" for an install.
inline std::shared_ptr<FakeAutoUpdater> MakeTracingUpdater(Trace& trace) {
  FakeAutoUpdater::Hooks hooks;
  hooks.direct_download = [&trace](const std::string& /*version*/) { trace.Add("updater.direct"); };
  hooks.install = [&trace](const qxagent::Json& message) {
    trace.Add("updater.install:" + message["agent_version"].string_value());
  };
  return std::make_shared<FakeAutoUpdater>(false, FakeAutoUpdater::Download::Keep, std::move(hooks));
}

// A recording transport that also traces each write: "send:<message_type>", or "refused:<message_type>"
// while writes are refused.
inline std::shared_ptr<RecordingTransport> MakeTracingTransport(Trace& trace) {
  auto transport = std::make_shared<RecordingTransport>();
  transport->AfterWrite([&trace](const std::string& text, bool sent) {
    trace.Add((sent ? "send:" : "refused:") + qxagent::Json::parse(text)["message_type"].string_value());
  });
  return transport;
}

}  // namespace qxtest
