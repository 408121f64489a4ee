// Stand-ins for what the message handlers call: the message queue, the data-source manager, the rule
// manager, the automation manager, the download manager, the self-updater, and a transport. Each writes
// what it is asked into one shared Trace ("dequeue:p-1", "rules.Start", "send:DOWNLOAD_RULES"...), so
// that a test sees the order of the owners' calls and the lines written in one list, and keeps the
// messages it was handed, to check that they came whole.
//
// Threads: the trace is safe from any thread; the fakes' settings are set before the handlers run and not
// changed while they do.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "batch/automation_manager.h"
#include "datasources/rule_manager.h"
#include "downloads/download_manager.h"
#include "fakes/datasources/fake_data_source_manager.h"
#include "fakes/fake_auto_updater.h"
#include "fakes/recording_transport.h"
#include "foundation/json/json.h"
#include "messages/message_queue.h"
#include "messages/test_handlers.h"

namespace qxtest {

// Keeps the messages a fake was handed.
class Received {
 public:
  void Add(const qxagent::Json& message) {
    std::lock_guard lock(mutex_);
    messages_.push_back(message);
  }
  std::vector<qxagent::Json> All() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::vector<qxagent::Json> messages_;
};

// Dequeue of an id in `failing` raises, as a queue does when the message's file cannot be deleted.
class TracingMessageQueue : public qxagent::IMessageQueue {
 public:
  explicit TracingMessageQueue(Trace& trace) : trace_(trace) {}
  void Enqueue(qxagent::Json /*message*/, const std::string& id) override { trace_.Add("enqueue:" + id); }
  void Dequeue(const std::string& id) override {
    if (failing.count(id) != 0) {
      throw std::runtime_error("cannot delete msg_" + id + ".json");
    }
    trace_.Add("dequeue:" + id);
  }

  std::set<std::string> failing;

 private:
  Trace& trace_;
};

// A data-source manager whose RunQuery traces "query:<n>" and AnswerBusy "busy:<n>", with the message's
// "n".
inline std::shared_ptr<FakeDataSourceManager> MakeTracingDataSourceManager(Trace& trace) {
  FakeDataSourceManager::Hooks hooks;
  hooks.runQuery = [&trace](const qxagent::Json& query) {
    trace.Add("query:" + std::to_string(MessageNumber(query)));
  };
  hooks.answerBusy = [&trace](const qxagent::Json& query) {
    trace.Add("busy:" + std::to_string(MessageNumber(query)));
  };
  return std::make_shared<FakeDataSourceManager>(nullptr, std::move(hooks));
}

class FakeRuleManager : public qxagent::IRuleManager {
 public:
  explicit FakeRuleManager(Trace& trace) : trace_(trace) {}
  void Start() override { trace_.Add("rules.Start"); }
  void Stop() override { trace_.Add("rules.Stop"); }
  void OnRules(qxagent::Json message) override {
    received.Add(message);
    trace_.Add("rules.OnRules:" + message["eTag"].string_value());
  }
  qxagent::Json GetRules() override { return stored; }

  // What "rules.json" holds.
  qxagent::Json stored;
  Received received;

 private:
  Trace& trace_;
};

class FakeAutomationManager : public qxagent::IAutomationManager {
 public:
  explicit FakeAutomationManager(Trace& trace) : trace_(trace) {}
  void Start() override { trace_.Add("automations.Start"); }
  void Stop() override { trace_.Add("automations.Stop"); }
  void SetSchedules(const qxagent::Json& automations) override {
    received.Add(automations);
    trace_.Add("automations.SetSchedules:" + automations["eTag"].string_value());
  }
  qxagent::Json GetSchedules() const override { return stored; }
  void StopBatchInstance(const qxagent::Json& message) override {
    received.Add(message);
    trace_.Add("automations.StopBatchInstance:" + message["batch_instance_id"].string_value());
    if (!stop_error.empty()) {
      throw std::runtime_error(stop_error);
    }
  }

  // What "automations.json" holds.
  qxagent::Json stored;
  // When not empty, StopBatchInstance raises it, as when the stop cannot be stored.
  std::string stop_error;
  Received received;

 private:
  Trace& trace_;
};

class FakeDownloadManager : public qxagent::IDownloadManager {
 public:
  explicit FakeDownloadManager(Trace& trace) : trace_(trace) {}
  void Start() override { trace_.Add("downloads.Start"); }
  void Stop() override { trace_.Add("downloads.Stop"); }
  void OnMetadataReceived(qxagent::Json message) override {
    received.Add(message);
    trace_.Add("downloads.OnMetadataReceived");
  }
  void RequestDownload(qxagent::Json /*config*/) override { trace_.Add("downloads.RequestDownload"); }
  qxagent::Json GetDownloadStatus(qxagent::Json /*config*/) override { return {}; }

  Received received;

 private:
  Trace& trace_;
};

// A self-updater that requires no upgrade until told, traces "updater.direct" for a direct download
// (which never ends) and "updater.install:<agent_version>" for an install.
inline std::shared_ptr<FakeAutoUpdater> MakeTracingUpdater(Trace& trace) {
  FakeAutoUpdater::Hooks hooks;
  hooks.directDownload = [&trace](const std::string& /*version*/) { trace.Add("updater.direct"); };
  hooks.install = [&trace](const qxagent::Json& message) {
    trace.Add("updater.install:" + message["agent_version"].string_value());
  };
  return std::make_shared<FakeAutoUpdater>(false, FakeAutoUpdater::Download::Keep, std::move(hooks));
}

// A recording transport that also traces each write: "send:<message_type>", or "refused:<message_type>"
// while writes are refused.
class TracingTransport : public RecordingTransport {
 public:
  explicit TracingTransport(Trace& trace) : trace_(trace) {}
  bool SendMessage(const std::string& text) override {
    const bool sent = RecordingTransport::SendMessage(text);
    trace_.Add((sent ? "send:" : "refused:") + qxagent::Json::parse(text)["message_type"].string_value());
    return sent;
  }

 private:
  Trace& trace_;
};

}  // namespace qxtest
