// ObservedPolicy: a message policy that passes every call to the real one it wraps, counts the ClampToNow
// calls (a sweep clamps every entry it holds, so one sweep's count is how many entries the queue engine
// keeps in memory) and answers OnSent with "remove" for the ids in aged_at_send, as the real policy does
// for an entry that its clamped stamps show past its age at the send.
//
// Threads: calls from any thread; aged_at_send is set before the engine runs and not changed afterwards.
#pragma once

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "foundation/json/json.h"
#include "messages/message_policy.h"

namespace qxtest {

class ObservedPolicy : public qxagent::IMessagePolicy {
 public:
  explicit ObservedPolicy(std::shared_ptr<qxagent::IMessagePolicy> real) : real_(std::move(real)) {}

  bool IsNew(qxagent::Json status) override { return real_->IsNew(std::move(status)); }
  std::string GetMessageId(qxagent::Json status) override { return real_->GetMessageId(std::move(status)); }
  qxagent::Json MakeEntry(long long now, const std::string& id) override { return real_->MakeEntry(now, id); }
  qxagent::Json OnSent(qxagent::Json status, long long now) override {
    if (aged_at_send.contains(real_->GetMessageId(status))) {
      return real_->MarkRemoved(std::move(status));
    }
    return real_->OnSent(std::move(status), now);
  }
  qxagent::Json MarkRemoved(qxagent::Json status) override { return real_->MarkRemoved(std::move(status)); }
  bool ShouldSend(qxagent::Json status, long long now) override {
    return real_->ShouldSend(std::move(status), now);
  }
  bool IsExpired(qxagent::Json status, long long now) override {
    return real_->IsExpired(std::move(status), now);
  }
  qxagent::Json ClampToNow(qxagent::Json status, long long now) override {
    ++clamps_;
    return real_->ClampToNow(std::move(status), now);
  }

  // The ClampToNow calls since the last call.
  int TakeClamps() { return clamps_.exchange(0); }

  std::set<std::string> aged_at_send;

 private:
  // Constant after construction.
  const std::shared_ptr<qxagent::IMessagePolicy> real_;
  std::atomic<int> clamps_{0};
};

}  // namespace qxtest
