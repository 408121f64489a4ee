// The queue engine over the real file storage, driven by random operations with restarts and clock
// jumps both ways, checked after each one against a model of the queue's rules kept in plain maps and
// lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/files/app_folders.h"
#include "foundation/json/json.h"
#include "foundation/settings/config_mgr.h"
#include "messages/message_policy.h"
#include "messages/message_queue_storage.h"
#include "messages/sync_message_queue.h"
#include "support/temp_dir.h"

namespace qxagent {
namespace {

constexpr long long kSecond = 1000;
constexpr long long kModelMinute = 60 * kSecond;
constexpr long long kHour = 60 * kModelMinute;
constexpr long long kDay = 24 * kHour;
constexpr long long kModelWeek = 7 * kDay;
const std::vector<long long> kIntervals = {15 * kModelMinute, 30 * kModelMinute, 45 * kModelMinute};

// An entry status as the rules see it; absent stamps are empty.
struct ModelStatus {
  std::string state;
  long long enqueued = 0;
  std::optional<long long> sent;
  std::optional<long long> attempt;
};

// The rules, restated for the model.
long long Interval(const ModelStatus& s) {
  const long long a = std::clamp<long long>(s.attempt.value_or(0), 0, 2);
  return kIntervals[static_cast<std::size_t>(a)];
}

bool Expired(const ModelStatus& s, long long now) {
  return s.state == "remove" || now >= s.enqueued + kModelWeek;
}

ModelStatus Clamp(ModelStatus s, long long now) {
  if (s.sent && *s.sent > now) {
    s.sent = now;
  }
  const long long limit = s.sent && *s.sent > 0 ? std::min(*s.sent, now) : now;
  s.enqueued = std::min(s.enqueued, limit);
  return s;
}

bool Due(const ModelStatus& s, long long now) {
  if (Expired(s, now)) {
    return false;
  }
  return s.state == "new" || (s.sent.value_or(0) > 0 && now >= *s.sent + Interval(s));
}

ModelStatus AfterSend(ModelStatus s, long long now, bool has_id) {
  s = Clamp(s, now);
  if (Expired(s, now) || (s.state == "new" && !has_id)) {
    s.state = "remove";
  } else if (s.state == "new") {
    s.state = "sent";
    s.sent = now;
  } else if (s.sent.value_or(0) > 0) {
    s.attempt = std::min<long long>(std::clamp<long long>(s.attempt.value_or(0), 0, 2) + 1, 2);
    s.sent = now;
  }
  return s;
}

struct ModelEntry {
  std::string id;
  int token = 0;
  ModelStatus status;
  // A send of it was taken since the (last) start: only then may it expire by age.
  bool sent_since_start = false;
  // Acknowledged, or sent once past its age, and its file deleted then: no sweep deletes a file of its id
  // again (that one belongs to a later entry with the id).
  bool file_deleted = false;
};

struct ModelFile {
  ModelStatus status;
  int token = 0;
};

// What the queue should hold: the engine's two lists, the files of the folder, the sweep time.
struct Model {
  std::list<ModelEntry> pending;
  std::list<ModelEntry> sent;
  std::map<std::string, ModelFile> files;
  long long sweep_period = 0;
  bool loaded = false;
  long long last_sweep = 0;
  // How often the rare turns happened, so that a run can show it went through them.
  int clamped = 0;
  int sent_past_age = 0;
  int expired_at_load = 0;

  void Enqueue(const std::string& id, int token, long long now) {
    ModelEntry entry{id, token, ModelStatus{"new", now, {}, {}}};
    if (!id.empty()) {
      files[id] = ModelFile{entry.status, token};
    }
    pending.push_back(entry);
  }

  void Dequeue(const std::string& id) {
    files.erase(id);
    for (ModelEntry& entry : sent) {
      if (entry.id == id) {
        entry.status.state = "remove";
        entry.file_deleted = true;
      }
    }
  }

  // An id acknowledged with nothing of it left to send, which a new report may take again.
  bool IsFinished(const std::string& id) const {
    const auto live = [&id](const ModelEntry& entry) {
      return entry.id == id && entry.status.state != "remove";
    };
    return !files.contains(id) && std::none_of(pending.begin(), pending.end(), live) &&
           std::none_of(sent.begin(), sent.end(), live);
  }

  void Restart() {
    pending.clear();
    sent.clear();
    loaded = false;
    last_sweep = -sweep_period;
  }

  // One pass; the tokens the send function should be offered, in order.
  std::vector<int> Pass(long long now, bool accept) {
    if (!loaded) {
      Load(now);
    }
    if (now < last_sweep || now >= last_sweep + sweep_period) {
      last_sweep = now;
      Sweep(pending, now);
      Sweep(sent, now);
    }
    std::vector<int> offered;
    for (ModelEntry& entry : sent) {
      const bool once_past_age = !entry.sent_since_start && entry.status.state != "remove" &&
                                 Expired(entry.status, now) && entry.status.sent.value_or(0) > 0 &&
                                 now >= *entry.status.sent + Interval(entry.status);
      if (!Due(entry.status, now) && !once_past_age) {
        continue;
      }
      offered.push_back(entry.token);
      if (!accept) {
        break;
      }
      entry.sent_since_start = true;
      if (once_past_age) {
        ++sent_past_age;
        files.erase(entry.id);
        entry.status.state = "remove";
        entry.file_deleted = true;
        continue;
      }
      entry.status = AfterSend(entry.status, now, !entry.id.empty());
      Store(entry);
    }
    // A pending entry has never gone out: it is offered even past its age, and then dropped.
    while (!pending.empty()) {
      ModelEntry entry = pending.front();
      offered.push_back(entry.token);
      if (!accept) {
        break;
      }
      entry.status = AfterSend(entry.status, now, !entry.id.empty());
      entry.sent_since_start = true;
      if (!Expired(entry.status, now)) {
        Store(entry);
        sent.push_back(entry);
      } else {
        sent_past_age += Expired(ModelStatus{"new", entry.status.enqueued, {}, {}}, now) ? 1 : 0;
        files.erase(entry.id);
      }
      pending.pop_front();
    }
    return offered;
  }

 private:
  void Load(long long now) {
    std::vector<std::tuple<long long, std::string, ModelEntry>> stored;
    for (const auto& [id, file] : files) {
      stored.emplace_back(file.status.enqueued, "msg_" + id + ".json",
                          ModelEntry{id, file.token, file.status});
    }
    std::sort(stored.begin(), stored.end(), [](const auto& a, const auto& b) {
      return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
    });
    std::set<std::string> held;
    for (const std::list<ModelEntry>* list : {&pending, &sent}) {
      for (const ModelEntry& entry : *list) {
        held.insert(entry.id);
      }
    }
    std::list<ModelEntry> new_pending;
    std::list<ModelEntry> new_sent;
    for (auto& [enqueued, name, entry] : stored) {
      ClampCounted(entry.status, now);
      // Past its age at the load and none of this run's own: deleted, never sent.
      if (Expired(entry.status, now) && !held.contains(entry.id)) {
        files.erase(entry.id);
        ++expired_at_load;
        continue;
      }
      (entry.status.state == "new" ? new_pending : new_sent).push_back(entry);
    }
    for (const ModelEntry& entry : pending) {
      if (entry.id.empty() || !files.contains(entry.id)) {
        new_pending.push_back(entry);
      }
    }
    pending = new_pending;
    sent = new_sent;
    loaded = true;
  }

  void Sweep(std::list<ModelEntry>& entries, long long now) {
    for (auto it = entries.begin(); it != entries.end();) {
      ClampCounted(it->status, now);
      if (it->status.state == "remove" || (Expired(it->status, now) && it->sent_since_start)) {
        if (!it->file_deleted) {
          files.erase(it->id);
        }
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
  }

  void ClampCounted(ModelStatus& status, long long now) {
    const ModelStatus clamped_status = Clamp(status, now);
    clamped += clamped_status.enqueued != status.enqueued || clamped_status.sent != status.sent ? 1 : 0;
    status = clamped_status;
  }

  void Store(const ModelEntry& entry) {
    if (!entry.id.empty()) {
      files[entry.id] = ModelFile{entry.status, entry.token};
    }
  }
};

std::optional<long long> OptionalStamp(const Json& status, const std::string& key) {
  if (!status[key].is_string()) {
    return std::nullopt;
  }
  return std::stoll(status[key].string_value());
}

// What each id went through, for the rules that need no model: sends and acknowledgements in order.
struct History {
  std::vector<long long> accepted_sends;                // clock at each send taken
  std::vector<int> backward_steps_at_send;              // clock set-backs seen before each send taken
  std::optional<std::size_t> acknowledged_after_sends;  // sends taken when the first ack came after one
};

class MessageQueueModelTest : public testing::Test {
 protected:
  // In memory: the random operations flush the queue's files some thousands of times, and a restart of the
  // engine loses nothing a disk flush would keep.
  qxtest::TempDir dir_{qxtest::TempDirPlace::kMemory};

  std::filesystem::path Folder() const { return dir_.path() / "messages"; }

  void StartEngine() {
    const auto folders = std::make_shared<AppFolders>(
        MakeConfigMgr("", Json(Json::object{{"messages_path", Folder().string()}}).dump()));
    std::vector<int> intervals;
    for (const long long interval : kIntervals) {
      intervals.push_back(static_cast<int>(interval));
    }
    engine_.reset();
    engine_ = MakeSyncMessageQueue(
        MakeMessageQueueStorage(folders), MakeSpecifiedIntervalsPolicy(intervals, kModelWeek),
        model_.sweep_period,
        [this](Json message) {
          offered_.push_back(message["token"].int_value());
          return accept_;
        },
        [] { return false; });
  }

  // The folder holds one file per id the model keeps, each (when `contents`) with the model's status and
  // message.
  void ExpectFilesMatch(bool contents) {
    std::vector<std::string> expected;
    for (const auto& [id, file] : model_.files) {
      expected.push_back("msg_" + id + ".json");
    }
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> actual;
    if (std::filesystem::exists(Folder())) {
      actual = qxtest::FileNamesIn(Folder());
    }
    ASSERT_EQ(actual, expected);
    for (const auto& [id, file] : contents ? model_.files : std::map<std::string, ModelFile>()) {
      SCOPED_TRACE(id);
      const Json record = Json::parse(qxtest::ReadFile(Folder() / ("msg_" + id + ".json")));
      const Json& status = record["status"];
      EXPECT_EQ(record["message"]["token"].int_value(), file.token);
      EXPECT_EQ(status["message_id"].string_value(), id);
      EXPECT_EQ(status["status"].string_value(), file.status.state);
      EXPECT_EQ(OptionalStamp(status, "enqueue_timestamp"), std::optional<long long>(file.status.enqueued));
      EXPECT_EQ(OptionalStamp(status, "send_timestamp"), file.status.sent);
      EXPECT_EQ(OptionalStamp(status, "send_attempt"), file.status.attempt);
    }
  }

  // The rules that hold whatever the model says.
  void ExpectHistoryRules(long long now) {
    for (const auto& [token, count] : anonymous_sends_) {
      EXPECT_LE(count, 1) << "message without id, token " << token;
    }
    for (const auto& [id, history] : histories_) {
      SCOPED_TRACE(id);
      if (history.acknowledged_after_sends) {
        EXPECT_EQ(history.accepted_sends.size(), *history.acknowledged_after_sends) << "sent after its ack";
      }
      for (std::size_t k = 1; k < history.accepted_sends.size(); ++k) {
        if (history.backward_steps_at_send[k] != history.backward_steps_at_send[k - 1]) {
          continue;  // The clock went back in between: the interval ran from the clamped stamp.
        }
        const long long interval = kIntervals[std::min<std::size_t>(k - 1, kIntervals.size() - 1)];
        EXPECT_GE(history.accepted_sends[k] - history.accepted_sends[k - 1], interval) << "resent early";
      }
    }
    if (accept_) {
      // After a pass that could send, every live entry that has not expired has gone out.
      for (const auto* list : {&model_.pending, &model_.sent}) {
        for (const ModelEntry& entry : *list) {
          if (!entry.id.empty() && !Expired(entry.status, now)) {
            EXPECT_FALSE(histories_[entry.id].accepted_sends.empty()) << entry.id << " never sent";
          }
        }
      }
    }
  }

  void Run(unsigned seed, int operations_count);

  std::shared_ptr<ISyncMessageQueue> engine_;
  Model model_;
  bool accept_ = true;
  std::vector<int> offered_;
  std::map<std::string, History> histories_;
  std::map<int, int> anonymous_sends_;
};

// Runs `operations_count` random operations from `seed`, each checked against the model.
void MessageQueueModelTest::Run(unsigned seed, int operations_count) {
  std::mt19937 random(seed);
  const auto chance = [&random](int percent) {
    return std::uniform_int_distribution<int>(1, 100)(random) <= percent;
  };
  const auto between = [&random](long long low, long long high) {
    return std::uniform_int_distribution<long long>(low, high)(random);
  };

  enum class Operation {
    kEnqueueWithId,
    kEnqueueWithoutId,
    kDequeue,
    kConnection,
    kClockStep,
    kPass,
    kRestart
  };
  // Weights of the operations in the order above. The connection changes seldom, so that refused
  // stretches last days of the clock and entries wait, expire, are acknowledged before their send and
  // outlive restarts.
  std::discrete_distribution<int> operations({20, 8, 10, 2, 24, 33, 3});
  const auto choose = [&] { return static_cast<Operation>(operations(random)); };

  long long now = 1700000000000;
  int backward_steps = 0;
  int reused_ids = 0;
  int next_token = 0;
  std::vector<std::string> ids;
  std::map<int, std::string> id_of_token;
  model_.Restart();
  StartEngine();

  for (int op = 0; op < operations_count && !HasFailure(); ++op) {
    SCOPED_TRACE("operation " + std::to_string(op));
    const Operation operation = choose();
    if (operation == Operation::kEnqueueWithId) {
      // Now and then the id of an acknowledged report, which a new report may carry again.
      std::string id = "id-" + std::to_string(ids.size());
      const std::string& recent = ids.empty() ? id : ids.back();
      if (recent != id && model_.IsFinished(recent) && chance(30)) {
        id = recent;
        histories_.erase(id);
        ++reused_ids;
      } else {
        ids.push_back(id);
      }
      const int token = next_token++;
      id_of_token[token] = id;
      engine_->Enqueue(Json(Json::object{{"token", token}}), id, now);
      model_.Enqueue(id, token, now);
    } else if (operation == Operation::kEnqueueWithoutId) {
      const int token = next_token++;
      engine_->Enqueue(Json(Json::object{{"token", token}}), "", now);
      model_.Enqueue("", token, now);
    } else if (operation == Operation::kDequeue) {
      // Mostly one of the latest ids, which may still be waiting; sometimes one never queued.
      std::string id = "unknown-" + std::to_string(op);
      if (!ids.empty() && chance(90)) {
        const long long count = static_cast<long long>(ids.size());
        id = ids[static_cast<std::size_t>(between(std::max(0LL, count - 8), count - 1))];
      }
      engine_->Remove(id);
      model_.Dequeue(id);
      History& history = histories_[id];
      if (!history.accepted_sends.empty() && !history.acknowledged_after_sends) {
        history.acknowledged_after_sends = history.accepted_sends.size();
      }
    } else if (operation == Operation::kConnection) {
      accept_ = !accept_;
    } else if (operation == Operation::kClockStep) {
      if (chance(20)) {
        ++backward_steps;
        const long long scale[] = {10 * kModelMinute, 2 * kHour, 2 * kDay};
        now -= between(1, scale[between(0, 2)]);
      } else {
        const long long scale[] = {kModelMinute, 30 * kModelMinute, 6 * kHour, 3 * kDay};
        now += between(1, scale[between(0, 3)]);
      }
    } else if (operation == Operation::kPass) {
      offered_.clear();
      engine_->Process(now);
      const std::vector<int> expected = model_.Pass(now, accept_);
      ASSERT_EQ(offered_, expected) << "pass at " << now << (accept_ ? " taking sends" : " refusing sends");
      if (accept_) {
        for (const int token : offered_) {
          const auto it = id_of_token.find(token);
          if (it == id_of_token.end()) {
            ++anonymous_sends_[token];
          } else {
            History& history = histories_[it->second];
            history.accepted_sends.push_back(now);
            history.backward_steps_at_send.push_back(backward_steps);
          }
        }
      }
      ExpectHistoryRules(now);
    } else {
      StartEngine();
      model_.Restart();
    }
    // Only passes write stamps that Enqueue did not.
    ExpectFilesMatch(operation == Operation::kPass || operation == Operation::kRestart);
  }
  // The run must have gone through the cases that matter.
  std::size_t resent = 0;
  for (const auto& [id, history] : histories_) {
    resent += history.accepted_sends.size() > 1 ? 1 : 0;
  }
  EXPECT_GT(resent, 10u);
  EXPECT_GT(backward_steps, 10);
  EXPECT_GT(reused_ids, 0);
  EXPECT_GT(anonymous_sends_.size(), 10u);
  EXPECT_GT(model_.clamped, 0);
}

TEST_F(MessageQueueModelTest, RandomOperationsWithRestartsFollowTheModel) {
  model_.sweep_period = 5 * kModelMinute;
  Run(20240613, 1500);
}

// With sweeps days apart, entries pass their age while they wait; each still goes out once since the
// start before it is dropped, and may come back to life when the clock is set back before that.
TEST_F(MessageQueueModelTest, RandomOperationsWithSweepsDaysApartFollowTheModel) {
  model_.sweep_period = 3 * kDay;
  Run(8, 1200);
  EXPECT_GT(model_.sent_past_age, 0);
}

}  // namespace
}  // namespace qxagent
