// FakeDataSourcePool: a data-source pool that records every query and answers it as the test chooses:
// at once with what the answer function gives (an exception of the function becomes the query's
// error), or never, holding the query's promise for the test to keep or break later.
//
// Threads:   any thread; the answer function runs on the caller's thread. WaitForEnqueue waits for a
//            query from another thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <utility>
#include <vector>

#include "datasources/data_source_pool.h"
#include "foundation/json/json.h"

namespace qxtest {

class FakeDataSourcePool final : public qxagent::IDataSourcePool {
 public:
  using Answer = std::function<qxagent::Json(const qxagent::Json& query)>;

  // No answer function: every query is held until the test answers it through Promise.
  explicit FakeDataSourcePool(Answer answer = nullptr) : answer_(std::move(answer)) {}

  // Answers every query at once with `value`.
  static Answer AnswerWith(qxagent::Json value) {
    return [value = std::move(value)](const qxagent::Json& /*query*/) { return value; };
  }

  qxagent::DataSourceQueryFuture Enqueue(qxagent::Json query) override {
    auto promise = std::make_shared<std::promise<qxagent::Json>>();
    const Answer answer = CurrentAnswer();
    if (answer) {
      try {
        promise->set_value(answer(query));
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    }
    {
      const std::lock_guard lock(mutex_);
      queries_.push_back(std::move(query));
      promises_.push_back(promise);
    }
    enqueued_.release();
    return {promise->get_future().share(), false};
  }

  // Every later query is answered at once with `value`.
  void AnswerAtOnce(qxagent::Json value) {
    const std::lock_guard lock(mutex_);
    answer_ = AnswerWith(std::move(value));
  }

  // The promise of the query numbered `index` (from 0), to answer a held query.
  std::shared_ptr<std::promise<qxagent::Json>> Promise(std::size_t index) const {
    const std::lock_guard lock(mutex_);
    return promises_.at(index);
  }

  std::vector<qxagent::Json> Queries() const {
    const std::lock_guard lock(mutex_);
    return queries_;
  }

  // The "datasource_id" of every query, in order.
  std::vector<std::string> QueriedIds() const {
    std::vector<std::string> ids;
    for (const qxagent::Json& query : Queries()) {
      ids.push_back(query["datasource_id"].string_value());
    }
    return ids;
  }

  // Waits for one more query than the calls before have waited for; false after `timeout`.
  bool WaitForEnqueue(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return enqueued_.try_acquire_for(timeout);
  }

 private:
  Answer CurrentAnswer() const {
    const std::lock_guard lock(mutex_);
    return answer_;
  }

  std::counting_semaphore<1 << 20> enqueued_{0};
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  Answer answer_;
  std::vector<qxagent::Json> queries_;
  std::vector<std::shared_ptr<std::promise<qxagent::Json>>> promises_;
};

}  // namespace qxtest
