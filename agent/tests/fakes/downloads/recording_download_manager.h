// RecordingDownloadManager: an IDownloadManager that downloads nothing, keeps the metadata messages and
// download requests it is handed, and runs a hook on each call (to trace it, raise from it, or fail the
// test when a caller must not reach the download manager at all). The status it answers is null.
//
// Threads: calls and accessors are safe from any thread; the hooks are given at construction and run
// outside the lock, after the call is recorded.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "downloads/download_manager.h"
#include "foundation/json/json.h"

namespace qxtest {

class RecordingDownloadManager final : public qxagent::IDownloadManager {
 public:
  struct Hooks {
    std::function<void()> start;
    std::function<void()> stop;
    std::function<void(const qxagent::Json&)> request_download;
    std::function<void(const qxagent::Json&)> metadata_received;
    std::function<void(const qxagent::Json&)> download_status;
  };

  RecordingDownloadManager() = default;
  explicit RecordingDownloadManager(Hooks hooks) : hooks_(std::move(hooks)) {}

  // Hooks that fail the test on any call, for collaborators that hold the download manager and must
  // never call it.
  static Hooks UnexpectedCalls() {
    Hooks hooks;
    hooks.start = [] { ADD_FAILURE() << "download manager started"; };
    hooks.stop = [] { ADD_FAILURE() << "download manager stopped"; };
    hooks.request_download = [](const qxagent::Json&) { ADD_FAILURE() << "download requested"; };
    hooks.metadata_received = [](const qxagent::Json&) { ADD_FAILURE() << "metadata handed on"; };
    hooks.download_status = [](const qxagent::Json&) { ADD_FAILURE() << "download status asked"; };
    return hooks;
  }

  void Start() override { Run(hooks_.start); }
  void Stop() override { Run(hooks_.stop); }

  void RequestDownload(qxagent::Json config) override {
    Record(requests_, config);
    Run(hooks_.request_download, config);
  }

  void OnMetadataReceived(qxagent::Json message) override {
    Record(metadata_, message);
    Run(hooks_.metadata_received, message);
  }

  qxagent::Json GetDownloadStatus(qxagent::Json config) override {
    Run(hooks_.download_status, config);
    return qxagent::Json();
  }

  // The metadata messages handed on, in order.
  std::vector<qxagent::Json> Metadata() const {
    const std::lock_guard lock(mutex_);
    return metadata_;
  }
  // The configurations of the download requests, in order.
  std::vector<qxagent::Json> Requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  template <typename... Args>
  static void Run(const std::function<void(const Args&...)>& hook, const Args&... args) {
    if (hook) {
      hook(args...);
    }
  }

  void Record(std::vector<qxagent::Json>& into, const qxagent::Json& message) {
    const std::lock_guard lock(mutex_);
    into.push_back(message);
  }

  // Constant after construction.
  const Hooks hooks_{};
  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::vector<qxagent::Json> metadata_;
  std::vector<qxagent::Json> requests_;
};

}  // namespace qxtest
