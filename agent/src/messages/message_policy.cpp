/*
 * Judges one queue entry from its JSON status and a given time, and computes the status that
 * follows a send or a removal. Changes are made on a copy of the members and returned, so a result
 * takes effect only where the caller keeps it. OnSent clamps the stamps before it tests expiry and
 * picks the next state; ShouldSend does not clamp, so its answer relies on stamps clamped earlier.
 */
#include "messages/message_policy.h"

#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <utility>

#include "messages/queue_entry_status.h"

namespace qxagent {
namespace {

using queue_entry::ReadNumber;
using queue_entry::SaturatingAdd;

// `status` with the given members set; a status that is not an object starts from no members.
Json WithMembers(const Json& status, std::initializer_list<std::pair<const char*, Json>> members) {
  Json::object changed = status.object_items();
  for (const auto& [key, value] : members) {
    changed[key] = value;
  }
  return Json(std::move(changed));
}

// Stamps are texts because ClampToNow passes over a member that is not a string.
Json Stamp(long long value) {
  return Json(std::to_string(value));
}

class SpecifiedIntervalsPolicy : public IMessagePolicy {
 public:
  SpecifiedIntervalsPolicy(const std::vector<int>& intervals, long long maximum_age)
      : intervals_(intervals), maximum_age_(maximum_age) {
    // Without intervals LastAttempt would be -1, which gives std::clamp reversed bounds and leaves
    // AttemptIndex no valid element.
    if (intervals_.empty()) {
      throw std::invalid_argument("a message policy needs at least one resend interval");
    }
  }

  bool IsNew(Json status) override { return status[queue_entry::kState].string_value() == queue_entry::kNew; }

  std::string GetMessageId(Json status) override { return status[queue_entry::kMessageId].string_value(); }

  Json MakeEntry(long long now, const std::string& id) override {
    Json::object members{{queue_entry::kState, queue_entry::kNew},
                         {queue_entry::kEnqueueTimestamp, Stamp(now)}};
    if (!id.empty()) {
      members[queue_entry::kMessageId] = id;
    }
    return Json(std::move(members));
  }

  Json OnSent(Json status, long long now) override {
    // Stamps ahead of now would otherwise hold the entry back after this send.
    status = ClampToNow(status, now);
    // This also catches an entry already marked "remove", so a send that succeeds late cannot turn
    // it back to "sent".
    if (IsExpired(status, now)) {
      return MarkRemoved(status);
    }
    if (IsNew(status)) {
      const std::string id = GetMessageId(status);
      if (id.empty() || id.starts_with(kSendOnceIdPrefix)) {
        // Nothing could acknowledge a message without id, or one stored only to outlive a restart: it is
        // sent once.
        return MarkRemoved(status);
      }
      // No attempt is stored yet; it reads as 0, so the first wait is intervals_[0].
      return WithMembers(
          status, {{queue_entry::kState, queue_entry::kSent}, {queue_entry::kSendTimestamp, Stamp(now)}});
    }
    if (ReadNumber(status, queue_entry::kSendTimestamp) <= 0) {
      return status;
    }
    // With three intervals the resends store 1, 2, 2 and so on: the last interval repeats until
    // the entry expires.
    const long long attempt = std::min<long long>(AttemptIndex(status) + 1, LastAttempt());
    return WithMembers(
        status, {{queue_entry::kSendAttempt, Stamp(attempt)}, {queue_entry::kSendTimestamp, Stamp(now)}});
  }

  Json MarkRemoved(Json status) override {
    return WithMembers(status, {{queue_entry::kState, queue_entry::kRemove}});
  }

  bool ShouldSend(Json status, long long now) override {
    if (IsExpired(status, now)) {
      return false;
    }
    if (IsNew(status)) {
      return true;
    }
    const long long sent = ReadNumber(status, queue_entry::kSendTimestamp);
    // Sent at 1000 with an interval of 500, the entry is due from 1500 on, that moment included.
    return sent > 0 && now >= SaturatingAdd(sent, intervals_[AttemptIndex(status)]);
  }

  bool IsExpired(Json status, long long now) override {
    // A missing enqueue stamp reads as 0, so such an entry counts as expired once `now` reaches
    // maximum_age_.
    return status[queue_entry::kState].string_value() == queue_entry::kRemove ||
           now >= SaturatingAdd(ReadNumber(status, queue_entry::kEnqueueTimestamp), maximum_age_);
  }

  Json ClampToNow(Json status, long long now) override {
    Json::object changed = status.object_items();
    bool any = false;
    const auto lower = [&](const char* key, long long limit) {
      if (status[key].is_string() && ReadNumber(status, key) > limit) {
        changed[key] = Stamp(limit);
        any = true;
      }
    };
    lower(queue_entry::kSendTimestamp, now);
    // `status` still holds the unclamped send stamp, so the limit is applied again here. With
    // `now` 100, send 150 and enqueue 120, both become 100; with send 80 and enqueue 90, only
    // enqueue changes, to 80.
    const long long sent = std::min(ReadNumber(status, queue_entry::kSendTimestamp), now);
    lower(queue_entry::kEnqueueTimestamp, sent > 0 ? sent : now);
    return any ? Json(std::move(changed)) : status;
  }

 private:
  // The stored attempt held within the intervals: a negative one counts as 0, one past the end as the
  // last.
  std::size_t AttemptIndex(const Json& status) const {
    // A stored attempt of 7 with three intervals gives index 2.
    return static_cast<std::size_t>(
        std::clamp<long long>(ReadNumber(status, queue_entry::kSendAttempt), 0, LastAttempt()));
  }

  long long LastAttempt() const { return static_cast<long long>(intervals_.size()) - 1; }

  // Constant after construction.
  const std::vector<int> intervals_;
  const long long maximum_age_;
};

}  // namespace

std::shared_ptr<IMessagePolicy> MakeSpecifiedIntervalsPolicy(const std::vector<int>& intervals,
                                                             long long maximum_age) {
  return std::make_shared<SpecifiedIntervalsPolicy>(intervals, maximum_age);
}

}  // namespace qxagent
