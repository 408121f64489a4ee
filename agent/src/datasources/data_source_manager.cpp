#include "datasources/data_source_manager.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <list>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "datasources/command_output.h"
#include "datasources/rule_schedule.h"
#include "foundation/errors/errors.h"
#include "foundation/log/log_excerpt.h"
#include "foundation/log/logger.h"
#include "foundation/system/async_processor.h"
#include "foundation/system/mutex.h"
#include "foundation/text/uuid.h"
#include "messages/message_policy.h"

namespace qxagent {

namespace {

// A rule that passes can start: it has a query id and a period.
struct ScheduledRule {
  std::string key;
  Json rule;
  int period = 0;
};

using Schedule = std::vector<ScheduledRule>;

// A query whose result is still to be collected, exactly as it was handed to the pool.
struct PendingQuery {
  Json query;
  DataSourceQueryFuture queued;
  // What it counts against the held-query limit; 0 for a rule, whose text is the agent's own.
  std::size_t held = 0;
};

// Counted for every value besides its text: about what a value of the tree takes in memory.
constexpr std::size_t kHeldValueCost = 64;

const Json& SetDefaultOrderingQuery() {
  static const Json query(Json::object{{"datasource_id", "set_default_query_ordering"}});
  return query;
}

bool IsReady(const std::shared_future<Json>& future) {
  return !future.valid() || future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

unsigned int PeriodMs(std::chrono::milliseconds period) {
  return static_cast<unsigned int>(
      std::clamp<std::chrono::milliseconds::rep>(period.count(), 1, kNoPeriod - 1));
}

class DataSourceManager : public IDataSourceManager {
 public:
  DataSourceManager(std::shared_ptr<IStorageMaker> rule_states, std::shared_ptr<IDataSourcePool> pool,
                    QueryLess query_less, std::weak_ptr<IMessageQueue> message_queue,
                    AgentSettingsManager::Ptr settings, std::function<std::string()> agent_version,
                    WallClock clock, std::chrono::milliseconds period, std::size_t held_query_limit)
      : rule_states_(std::move(rule_states)),
        pool_(std::move(pool)),
        query_less_(std::move(query_less)),
        message_queue_(std::move(message_queue)),
        settings_(std::move(settings)),
        agent_version_(std::move(agent_version)),
        clock_(std::move(clock)),
        held_limit_(held_query_limit),
        worker_(MakeSharedPeriodAsyncProcessor(
            [this](bool& done) {
              Pass();
              done = true;
            },
            PeriodMs(period))) {}

  ~DataSourceManager() override {
    // No pass may run while the answers of the stop are made.
    worker_.reset();
    StoreAnswersLeftByTheStop();
  }

  void SetRules(Json rules) override {
    // The rules are read where the document keeps them: object_items() would build a map of them kept
    // beside it, and a copy keyed by name another, each some hundred bytes a rule more.
    const Json& members = rules["alert_rules"];
    auto schedule = std::make_shared<Schedule>();
    std::vector<std::string> unscheduled;
    members.for_each_member([&](const std::string& key, const Json& rule) {
      if (rule["query_id"].string_value().empty()) {
        return;
      }
      if (const std::optional<int> period = ReadRulePeriod(rule["eval_frequency"].string_value())) {
        schedule->push_back(ScheduledRule{key, rule, *period});
      } else {
        unscheduled.push_back(key);
      }
    });
    {
      MutexLock lock(mutex_);
      rules_document_ = rules;
      schedule_ = std::move(schedule);
    }
    members.for_each_member([](const std::string& key, const Json& rule) {
      QXLOG(qxlogger::TL::Info, "Data source rule \"{}\" (query_id={}, eval_frequency={}): {}", key,
            rule["query_id"].string_value(), rule["eval_frequency"].string_value(),
            rule["name"].string_value());
    });
    for (const std::string& key : unscheduled) {
      QXLOG(qxlogger::TL::Warning,
            "Data source rule \"{}\" will not run: its eval_frequency \"{}\" is not a number", key,
            members[key]["eval_frequency"].string_value());
    }
    worker_->Notify();
  }

  Json GetRules() override {
    MutexLock lock(mutex_);
    return rules_document_;
  }

  Json GetRule(const std::string& key) override {
    MutexLock lock(mutex_);
    return rules_document_["alert_rules"][key];
  }

  void RunQuery(Json query) override {
    const std::size_t size = HeldQuerySize(query);
    bool queued = false;
    {
      MutexLock lock(mutex_);
      if (ReserveLocked(query, size)) {
        DataSourceQueryFuture future = pool_->Enqueue(query);
        pending_.push_back(PendingQuery{query, std::move(future), size});
        queued = true;
      }
    }
    if (!queued) {
      AnswerBusy(query);
      return;
    }
    worker_->Notify();
  }

  bool HoldQuery(const Json& query) override {
    MutexLock lock(mutex_);
    return ReserveLocked(query, HeldQuerySize(query));
  }

  void ReleaseQuery(const Json& query) override {
    MutexLock lock(mutex_);
    ReleaseLocked(HeldQuerySize(query));
  }

  void AnswerBusy(const Json& query) override {
    try {
      const Json header = MakeCommandHeader(query);
      const std::string text =
          qxerrors::quorvex_error(qxerrors::kDataSourceQueriesBusy, held_limit_ >> 20).what();
      Send(MakeQueryErrorMessage(header, text, settings_->GetAgentIdHolder()->GetId(), agent_version_()));
    } catch (const std::exception& error) {
      QXLOG(qxlogger::TL::Error, "Cannot send the busy answer of data source query {}: {}",
            GetMessageId(query), error.what());
    }
  }

  void ForceRun() override {
    {
      MutexLock lock(mutex_);
      force_ = true;
    }
    worker_->Notify();
  }

 private:
  void Pass() {
    // Read first, before anything else of the pass, so that the pass acts on what was set before it.
    const std::int64_t now = ToTimestamp(clock_()).Seconds();
    std::shared_ptr<const Schedule> schedule;
    bool forced = false;
    {
      MutexLock lock(mutex_);
      schedule = schedule_;
      forced = force_;
      force_ = false;
    }
    ForgetRulesNotIn(schedule);
    std::vector<Json> due = ChooseDueRules(*schedule, forced, now);
    if (!due.empty()) {
      QueueRules(due);
    }
    CollectResults();
  }

  // Stores the start of every due rule and returns them in rank order; arrival (key) order is kept
  // within a rank, which the comparator alone leaves open.
  std::vector<Json> ChooseDueRules(const Schedule& schedule, bool forced, std::int64_t now) {
    std::vector<Json> due;
    for (const ScheduledRule& scheduled : schedule) {
      const std::optional<std::int64_t> previous = PreviousStart(scheduled.key);
      if (!previous || !IsRuleDue(*previous, scheduled.period, now, forced)) {
        continue;
      }
      // Stored before the rule is queued: a rule that fails, or still waits, is next due a period later.
      // Without its stored start it would be due at every pass, so it does not run.
      try {
        rule_states_->Make(scheduled.key)->Write(MakeRuleState(now));
      } catch (const std::exception& error) {
        QXLOG(qxlogger::TL::Warning, "Cannot store the start of data source rule \"{}\": {}", scheduled.key,
              error.what());
        continue;
      }
      previous_starts_.insert_or_assign(scheduled.key, now);
      QXLOG(qxlogger::TL::Info, "Running rule: {}", scheduled.rule["name"].string_value());
      InsertInRankOrder(due, scheduled.rule, query_less_);
    }
    return due;
  }

  // The rule's stored start, read from its storage the first time and kept from then on: this manager
  // is the only writer of the rule states, so what it wrote last is what the storage holds, and a pass
  // over many rules reads no file. Nothing when the state cannot be read (it is tried again next pass).
  std::optional<std::int64_t> PreviousStart(const std::string& key) {
    if (const auto known = previous_starts_.find(key); known != previous_starts_.end()) {
      return known->second;
    }
    try {
      const std::int64_t previous = ReadPreviousStart(rule_states_->Make(key)->Read());
      previous_starts_.emplace(key, previous);
      return previous;
    } catch (const std::exception& error) {
      QXLOG(qxlogger::TL::Warning, "Cannot read the state of data source rule \"{}\": {}", key, error.what());
      return std::nullopt;
    }
  }

  // Keeps the known starts of the rules that `schedule` still has, so that the memory of rules that
  // have gone does not add up over months of changing rules.
  void ForgetRulesNotIn(const std::shared_ptr<const Schedule>& schedule) {
    if (schedule == known_schedule_) {
      return;
    }
    known_schedule_ = schedule;
    std::unordered_map<std::string, std::int64_t> kept;
    for (const ScheduledRule& scheduled : *schedule) {
      if (const auto known = previous_starts_.find(scheduled.key); known != previous_starts_.end()) {
        kept.emplace(known->first, known->second);
      }
    }
    previous_starts_.swap(kept);
  }

  void QueueRules(const std::vector<Json>& due) {
    MutexLock lock(mutex_);
    for (const Json& rule : due) {
      pending_.push_back(PendingQuery{rule, pool_->Enqueue(rule)});
    }
    if (!default_ordering_queued_) {
      // Its result is nobody's business: the engine only replaces the ordering.
      pool_->Enqueue(SetDefaultOrderingQuery());
      default_ordering_queued_ = true;
    }
  }

  void CollectResults() {
    std::vector<PendingQuery> ready;
    {
      MutexLock lock(mutex_);
      for (auto entry = pending_.begin(); entry != pending_.end();) {
        if (IsReady(entry->queued.future)) {
          ReleaseLocked(entry->held);
          ready.push_back(std::move(*entry));
          entry = pending_.erase(entry);
        } else {
          ++entry;
        }
      }
    }
    for (const PendingQuery& entry : ready) {
      try {
        Answer(entry);
      } catch (const std::exception& error) {
        QXLOG(qxlogger::TL::Error, "Cannot send the result of data source query {}: {}",
              GetMessageId(entry.query), error.what());
      }
    }
  }

  void Answer(const PendingQuery& entry) {
    if (entry.queued.duplicate) {
      QXLOG(qxlogger::TL::Info, "Skipping duplicate data source query result");
      return;
    }
    Send(MakeAnswer(entry));
  }

  // The COMMAND_OUTPUT of a query: its result's, or the failed one with its error's text; a query whose
  // result will never come (its pool is gone) fails as the pool fails what it drops.
  Json MakeAnswer(const PendingQuery& entry) {
    const std::string agent_id = settings_->GetAgentIdHolder()->GetId();
    const std::string agent_version = agent_version_();
    const Json header = MakeCommandHeader(entry.query);
    Json message;
    std::string error_text;
    try {
      if (!IsReady(entry.queued.future)) {
        throw qxerrors::quorvex_error(qxerrors::kOperationTerminated);
      }
      message = MakeCommandOutputMessage(header, entry.queued.future.get(), agent_id, agent_version);
    } catch (const std::exception& error) {
      error_text = error.what();
    } catch (...) {
      error_text = "unknown error";
    }
    if (message.is_null()) {
      QXLOG(qxlogger::TL::Info, "Failed to perform datasource query. {}", error_text);
      message = MakeQueryErrorMessage(header, error_text, agent_id, agent_version);
    }
    return message;
  }

  // An empty id: sent once and never stored.
  void Send(const Json& message, const std::string& id = std::string()) {
    const std::shared_ptr<IMessageQueue> queue = message_queue_.lock();
    if (!queue) {
      return;
    }
    QXLOG(qxlogger::TL::Debug, "json response: {}", qxlogger::MessageLogExcerpt(message));
    queue->Enqueue(message, id);
  }

  // At destruction, as the agent stops. The server waits for an answer to every COMMAND it sent, and
  // those still pending here would never get one: the pool goes first (what waits in it fails with
  // "Operation was terminated.", what runs is stopped), then each COMMAND's answer is stored in the
  // message queue, to be sent once after the restart. Rules are not answered: they run again anyway.
  void StoreAnswersLeftByTheStop() {
    std::list<PendingQuery> pending;
    {
      MutexLock lock(mutex_);
      pending.swap(pending_);
    }
    pool_.reset();
    std::size_t stored = 0;
    std::size_t lost = 0;
    for (const PendingQuery& entry : pending) {
      if (!HasCommandId(entry.query) || entry.queued.duplicate) {
        continue;
      }
      try {
        if (message_queue_.expired()) {
          throw std::runtime_error("the message queue is gone");
        }
        Send(MakeAnswer(entry), kSendOnceIdPrefix + std::string("command_output_") + MakeUuid());
        ++stored;
      } catch (const std::exception& error) {
        ++lost;
        QXLOG(qxlogger::TL::Error, "Cannot store the answer of data source query {}: {}",
              GetMessageId(entry.query), error.what());
      }
    }
    if (stored + lost > 0) {
      QXLOG(
          qxlogger::TL::Warning,
          "The stop left {} data source COMMANDs unanswered: {} answers stored to be sent after the restart, {} lost",
          stored + lost, stored, lost);
    }
  }

  // Counts `size` bytes of `query` when they fit under the limit.
  bool ReserveLocked(const Json& query, std::size_t size) QX_REQUIRES(mutex_) {
    if (size > held_limit_ - held_bytes_) {
      QXLOG(qxlogger::TL::Warning,
            "Data source query {} of {} bytes is refused: {} bytes of queries are held already, at most {}",
            GetMessageId(query), size, held_bytes_, held_limit_);
      return false;
    }
    held_bytes_ += size;
    return true;
  }

  void ReleaseLocked(std::size_t size) QX_REQUIRES(mutex_) { held_bytes_ -= std::min(size, held_bytes_); }

  // Constant after construction; the pool is released by the destructor, before the stop's answers.
  const std::shared_ptr<IStorageMaker> rule_states_;
  std::shared_ptr<IDataSourcePool> pool_;
  const QueryLess query_less_;
  const std::weak_ptr<IMessageQueue> message_queue_;
  const AgentSettingsManager::Ptr settings_;
  const std::function<std::string()> agent_version_;
  const WallClock clock_;
  const std::size_t held_limit_;

  // Touched by the worker alone.
  bool default_ordering_queued_ = false;
  // Each scheduled rule's stored start, as far as it has been read or written; and the schedule they
  // belong to.
  std::unordered_map<std::string, std::int64_t> previous_starts_;
  std::shared_ptr<const Schedule> known_schedule_;

  // The schedule is replaced whole, never changed, so a pass works on its copy while SetRules replaces it.
  Mutex mutex_;
  Json rules_document_ QX_GUARDED_BY(mutex_);
  std::shared_ptr<const Schedule> schedule_ QX_GUARDED_BY(mutex_) = std::make_shared<const Schedule>();
  std::list<PendingQuery> pending_ QX_GUARDED_BY(mutex_);
  bool force_ QX_GUARDED_BY(mutex_) = false;
  // Counted by the COMMANDs in pending_ and those held by HoldQuery; never above held_limit_.
  std::size_t held_bytes_ QX_GUARDED_BY(mutex_) = 0;

  // Declared last: destroyed first, so that no pass runs while the fields above go.
  std::shared_ptr<IListener> worker_;
};

}  // namespace

std::size_t HeldQuerySize(const Json& query) {
  std::size_t size = kHeldValueCost;
  switch (query.type()) {
    case Json::Type::String:
      size += query.string_value().size();
      break;
    // Walked one item at a time: array_items() would make a packed array's items as values and keep them,
    // many times the line, for as long as the COMMAND is held.
    case Json::Type::Array:
      query.for_each_item([&size](const Json& item) { size += HeldQuerySize(item); });
      break;
    case Json::Type::Object:
      query.for_each_member(
          [&size](const std::string& key, const Json& value) { size += key.size() + HeldQuerySize(value); });
      break;
    default:
      break;
  }
  return size;
}

std::shared_ptr<IDataSourceManager> MakeDataSourceManager(
    std::shared_ptr<IStorageMaker> rule_states, std::shared_ptr<IDataSourcePool> pool, QueryLess query_less,
    std::weak_ptr<IMessageQueue> message_queue, AgentSettingsManager::Ptr settings,
    std::function<std::string()> agent_version, WallClock clock, std::chrono::milliseconds period,
    std::size_t held_query_limit) {
  return std::make_shared<DataSourceManager>(
      std::move(rule_states), std::move(pool), std::move(query_less), std::move(message_queue),
      std::move(settings), std::move(agent_version), std::move(clock), period, held_query_limit);
}

}  // namespace qxagent
