// RecordingQueueStorage: an IMessageQueueStorage in memory for the queue engine's tests. It keeps its
// records in the order of their first Save (LoadAll returns them so), records every call, and fails
// the next calls of a kind on demand.
//
// Threads: one thread at a time (the engine calls it under its mutex; the tests read it between calls).
#pragma once

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "foundation/errors/errors.h"
#include "foundation/json/json.h"
#include "messages/message_queue_storage.h"

namespace qxtest {

class RecordingQueueStorage : public qxagent::IMessageQueueStorage {
 public:
  void Save(const std::string& id, const qxagent::Json& record) override {
    calls.push_back("save " + id + " " + record["status"]["status"].string_value());
    if (failing_saves > 0) {
      --failing_saves;
      throw qxerrors::quorvex_error(qxerrors::kFailedToWriteFile, ENOSPC);
    }
    const auto it = Find(id);
    if (it != records.end()) {
      it->second = record;
    } else {
      records.emplace_back(id, record);
    }
  }

  std::vector<qxagent::Json> LoadAll() override {
    calls.push_back("load");
    if (failing_loads > 0) {
      --failing_loads;
      throw std::runtime_error(load_error);
    }
    std::vector<qxagent::Json> all;
    for (const auto& [id, record] : records) {
      all.push_back(record);
    }
    return all;
  }

  void Remove(const std::string& id) override {
    calls.push_back("remove " + id);
    if (failing_removes > 0) {
      --failing_removes;
      throw std::runtime_error("cannot delete the file");
    }
    const auto it = Find(id);
    if (it != records.end()) {
      records.erase(it);
    }
  }

  // The stored record of `id`; null when there is none.
  qxagent::Json Record(const std::string& id) {
    const auto it = Find(id);
    return it != records.end() ? it->second : qxagent::Json();
  }

  // How many calls were exactly `call`.
  int Count(const std::string& call) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }

  std::vector<std::pair<std::string, qxagent::Json>> records;
  std::vector<std::string> calls;
  int failing_saves = 0;
  int failing_loads = 0;
  // What a failing load raises.
  std::string load_error = "cannot list the folder";
  int failing_removes = 0;

 private:
  std::vector<std::pair<std::string, qxagent::Json>>::iterator Find(const std::string& id) {
    return std::find_if(records.begin(), records.end(), [&](const auto& item) { return item.first == id; });
  }
};

}  // namespace qxtest
