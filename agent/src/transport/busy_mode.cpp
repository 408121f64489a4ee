#include "transport/busy_mode.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "foundation/log/logger.h"
#include "foundation/system/mutex.h"
#include "transport/random_source.h"

namespace busy_mode {

namespace {

// The longest window the agent keeps: the server's connection refresh interval, in seconds.
constexpr int kMaxBusySeconds = 2700;
// An unusable text gives a random window of 1 to this many seconds, so that agents turned away together
// do not come back together.
constexpr int kRandomBusySeconds = 840;
// The length of the largest int (2147483647) written out; a text this long may not fit an int.
constexpr std::size_t kTooLongLength = 10;

class GenericBusyState : public IGenericBusyState {
 public:
  GenericBusyState(long long start, long long duration) : start_(start), duration_(duration) {}

  bool IsBusy(long long now) override {
    if (now < start_ || duration_ <= 0) {
      return false;
    }
    // now - start in unsigned arithmetic is exact once now >= start, where start + duration could
    // overflow for a window near the end of time.
    const unsigned long long elapsed =
        static_cast<unsigned long long>(now) - static_cast<unsigned long long>(start_);
    return elapsed < static_cast<unsigned long long>(duration_);
  }

 private:
  // Constant after construction.
  const long long start_;
  const long long duration_;
};

class BusyStateBypass : public IGenericBusyState {
 public:
  bool IsBusy(long long /*now*/) override { return false; }
};

class MutableBusyState : public IMutableBusyState {
 public:
  bool IsBusy(long long now) override {
    std::shared_ptr<IGenericBusyState> state;
    {
      qxagent::MutexLock lock(mutex_);
      state = state_;
    }
    // Asked outside the mutex, so that a Set never waits for a state's answer.
    return state->IsBusy(now);
  }

  void Set(std::shared_ptr<IGenericBusyState> state) override {
    if (!state) {
      state = MakeBusyStateBypass();
    }
    qxagent::MutexLock lock(mutex_);
    state_.swap(state);
    // The previous state is released after the mutex, in `state`'s destructor.
  }

 private:
  qxagent::Mutex mutex_;
  std::shared_ptr<IGenericBusyState> state_ QX_GUARDED_BY(mutex_) = MakeBusyStateBypass();
};

class PollingBusyStateWaiter : public IBusyStateWaiter {
 public:
  PollingBusyStateWaiter(std::shared_ptr<IGenericBusyState> state, std::function<long long()> clock,
                         std::function<bool()> stop, int poll_milliseconds)
      : state_(std::move(state)),
        clock_(std::move(clock)),
        stop_(std::move(stop)),
        poll_(std::max(poll_milliseconds, 1)) {}

  void Wait() override {
    while (state_->IsBusy(clock_()) && !stop_()) {
      std::this_thread::sleep_for(poll_);
    }
  }

 private:
  // Constant after construction.
  const std::shared_ptr<IGenericBusyState> state_;
  const std::function<long long()> clock_;
  const std::function<bool()> stop_;
  const std::chrono::milliseconds poll_;
};

bool IsAllDigits(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

long long NowMilliseconds() {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::shared_ptr<IGenericBusyState> MakeGenericBusyState(long long start, long long duration) {
  return std::make_shared<GenericBusyState>(start, duration);
}

std::shared_ptr<IGenericBusyState> MakeBusyStateBypass() {
  return std::make_shared<BusyStateBypass>();
}

std::shared_ptr<IMutableBusyState> MakeMutableBusyState() {
  return std::make_shared<MutableBusyState>();
}

std::shared_ptr<IBusyStateWaiter> MakePollingBusyStateWaiter(std::shared_ptr<IGenericBusyState> state,
                                                             std::function<long long()> clock,
                                                             std::function<bool()> stop,
                                                             int poll_milliseconds) {
  return std::make_shared<PollingBusyStateWaiter>(std::move(state), std::move(clock), std::move(stop),
                                                  poll_milliseconds);
}

int ParseBusyModeTimeout(const std::string& text) {
  if (text.empty() || !IsAllDigits(text)) {
    const int seconds = static_cast<int>(qxagent::ProcessRandomSource().Below(kRandomBusySeconds)) + 1;
    QXLOG(qxlogger::TL::Info,
          "The specified busy mode timeout \"{}\" is invalid, using random interval up to {} seconds", text,
          kRandomBusySeconds);
    return seconds;
  }
  if (text.size() >= kTooLongLength) {
    QXLOG(qxlogger::TL::Info, "The specified busy mode timeout of {} seconds is too long", text);
    return kMaxBusySeconds;
  }
  // Nine digits at most: always fits an int.
  const int value = std::stoi(text);
  if (value > kMaxBusySeconds) {
    QXLOG(qxlogger::TL::Info,
          "The specified busy mode timeout is {} seconds, which exceeds connection refresh interval", value);
    return kMaxBusySeconds;
  }
  return value;
}

}  // namespace busy_mode
