/*
 * Checks the rules by which a queued message's status decides whether it is sent, waits, is sent
 * again or is dropped. A status is a small JSON object of texts, and the tests pass it and a fixed
 * "now" to the policy, so no clock or queue is involved. The first test asks three questions of
 * each status: has it expired, is it due, and what does it become once sent. The others cover
 * pulling stamps back to now, making and reading entries, and refusing an empty list of intervals.
 * Statuses are built by the helpers at the top and compared whole, so an extra or missing member
 * fails a test.
 */
#include "messages/message_policy.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "foundation/json/json.h"

namespace qxagent {
namespace {

// Waits in milliseconds, picked by the entry's send_attempt: 0 waits 900000 (15 minutes), 1 waits
// 1800000, and 2 or more waits 2700000.
const std::vector<int> kLadder = {900000, 1800000, 2700000};
// Used as the greatest age of an entry, counted from its enqueue stamp. The end is exclusive: at
// kWeek - 1 ms an entry can still be sent, at kWeek it has expired.
constexpr long long kWeek = 604800000;
constexpr long long kMinute = 60000;
// Any time well after the epoch; the rules only look at differences.
constexpr long long kT0 = 1700000000000;

using Members = std::initializer_list<std::pair<const char*, std::string>>;

// An entry status of texts, as the queue stores it.
Json Status(Members members) {
  // Members are assigned by key, so a key given twice keeps its last value.
  Json::object object;
  for (const auto& [key, value] : members) {
    object[key] = value;
  }
  return Json(std::move(object));
}

// Stamps are stored as decimal text, not as JSON numbers. A number would not be an equal status,
// and ClampToNow leaves one alone.
std::string At(long long value) {
  return std::to_string(value);
}

// One row of the decision table. The same status and now go to all three calls, so after_send must
// be filled in even where should_send is false: OnSent does not check whether the entry is due.
struct PolicyCase {
  const char* name;
  std::vector<int> intervals;
  Json status;
  long long now;
  bool expired;
  bool should_send;
  Json after_send;
};

TEST(MessagePolicyTest, DecidesEachEntryByItsStampsAndNow) {
  // Has no send_attempt, which counts as 0, so its first resend waits the first interval.
  const Json sent_t0 = Status(
      {{"status", "sent"}, {"enqueue_timestamp", At(kT0)}, {"send_timestamp", At(kT0)}, {"message_id", "a"}});
  // Lays the extra members over an entry sent at kT0, adding new ones and replacing those already
  // there, such as a different send_timestamp.
  const auto sent_with = [](Members extra) {
    Json::object object = Status({{"status", "sent"},
                                  {"enqueue_timestamp", At(kT0)},
                                  {"send_timestamp", At(kT0)},
                                  {"message_id", "a"}})
                              .object_items();
    for (const auto& [key, value] : extra) {
      object[key] = value;
    }
    return Json(std::move(object));
  };
  // The status expected from OnSent at `now`. The attempt is the step for the next wait: it goes
  // from none to "1", from "1" to "2", then stays at "2", the ladder's last index; with a single
  // interval it stays at "0". `base` carries members that differ from the usual entry and must
  // survive the send.
  const auto resent = [&](long long now, const char* attempt, Members base = {}) {
    Json::object object = sent_with(base).object_items();
    object["send_timestamp"] = At(now);
    object["send_attempt"] = attempt;
    return Json(std::move(object));
  };
  // Only the status text changes on removal; the stamps, the id and any attempt stay in the entry.
  const auto removed = [](const Json& status) {
    Json::object object = status.object_items();
    object["status"] = "remove";
    return Json(std::move(object));
  };
  const Json new_a = Status({{"status", "new"}, {"enqueue_timestamp", At(kT0)}, {"message_id", "a"}});
  const Json new_anonymous = Status({{"status", "new"}, {"enqueue_timestamp", At(kT0)}});
  // The prefix counts only at the start of the id. Such an entry goes to "remove" on its first
  // send, just like one without an id, and gets no send_timestamp.
  const Json new_once = Status({{"status", "new"},
                                {"enqueue_timestamp", At(kT0)},
                                {"message_id", std::string(kSendOnceIdPrefix) + "a"}});
  const Json new_not_once =
      Status({{"status", "new"}, {"enqueue_timestamp", At(kT0)}, {"message_id", "a_once_"}});
  const Json no_stamp = Status({{"status", "sent"}, {"enqueue_timestamp", At(kT0)}, {"message_id", "a"}});
  const Json zero_stamp = sent_with({{"send_timestamp", "0"}});
  // The largest signed 64-bit value. Adding an interval to a stamp this high would overflow, as
  // would subtracting the lowest stamp from now. Rows that set now to kLong - 1 also move the
  // enqueue stamp to kLong - 5, making the entry 4 ms old; left at kT0 it would have expired.
  constexpr long long kLong = 9223372036854775807LL;

  // Where stamps disagree, the expected status shows which one gave way. Enqueued at kT0 + 5
  // minutes but sent at kT0, an entry ends with kT0 as its enqueue stamp. In the row with other
  // characters, " +1700000000000ms" reads as kT0 and "1st" as 1, so the wait is 30 minutes and the
  // next attempt "2".
  const std::vector<PolicyCase> cases = {
      {"new entry is sent at once and becomes sent", kLadder, new_a, kT0, false, true,
       Status({{"status", "sent"},
               {"enqueue_timestamp", At(kT0)},
               {"message_id", "a"},
               {"send_timestamp", At(kT0)}})},
      {"new entry without id is sent once", kLadder, new_anonymous, kT0, false, true, removed(new_anonymous)},
      {"new entry with a send-once id is sent once", kLadder, new_once, kT0, false, true, removed(new_once)},
      {"an id that holds the send-once prefix elsewhere is resent", kLadder, new_not_once, kT0, false, true,
       Status({{"status", "sent"},
               {"enqueue_timestamp", At(kT0)},
               {"send_timestamp", At(kT0)},
               {"message_id", "a_once_"}})},
      // The ladder: 15, 30, 45, 45 minutes after the previous send, to the millisecond.
      {"first resend not before 15 minutes", kLadder, sent_t0, kT0 + 899999, false, false,
       resent(kT0 + 899999, "1")},
      {"first resend at 15 minutes", kLadder, sent_t0, kT0 + 900000, false, true, resent(kT0 + 900000, "1")},
      {"second resend not before 30 minutes", kLadder, sent_with({{"send_attempt", "1"}}), kT0 + 1799999,
       false, false, resent(kT0 + 1799999, "2")},
      {"second resend at 30 minutes", kLadder, sent_with({{"send_attempt", "1"}}), kT0 + 1800000, false, true,
       resent(kT0 + 1800000, "2")},
      {"third resend not before 45 minutes", kLadder, sent_with({{"send_attempt", "2"}}), kT0 + 2699999,
       false, false, resent(kT0 + 2699999, "2")},
      {"later resends every 45 minutes", kLadder, sent_with({{"send_attempt", "2"}}), kT0 + 2700000, false,
       true, resent(kT0 + 2700000, "2")},
      {"attempt past the ladder counts as its last step", kLadder, sent_with({{"send_attempt", "7"}}),
       kT0 + 2700000, false, true, resent(kT0 + 2700000, "2")},
      {"attempt past the ladder is not due early", kLadder, sent_with({{"send_attempt", "3"}}), kT0 + 2699999,
       false, false, resent(kT0 + 2699999, "2")},
      {"negative attempt counts as 0", kLadder, sent_with({{"send_attempt", "-4"}}), kT0 + 900000, false,
       true, resent(kT0 + 900000, "1")},
      {"negative attempt is not due before 15 minutes", kLadder, sent_with({{"send_attempt", "-4"}}),
       kT0 + 899999, false, false, resent(kT0 + 899999, "1")},
      {"single interval: every resend waits it",
       {kMinute},
       sent_with({{"send_attempt", "0"}}),
       kT0 + kMinute,
       false,
       true,
       resent(kT0 + kMinute, "0")},
      {"single interval: first resend",
       {kMinute},
       sent_t0,
       kT0 + kMinute - 1,
       false,
       false,
       resent(kT0 + kMinute - 1, "0")},
      // Age.
      {"last millisecond of the week", kLadder, sent_t0, kT0 + kWeek - 1, false, true,
       resent(kT0 + kWeek - 1, "1")},
      {"a week after the enqueue it has expired", kLadder, sent_t0, kT0 + kWeek, true, false,
       removed(sent_t0)},
      {"a new entry expires unsent", kLadder, new_a, kT0 + kWeek, true, false, removed(new_a)},
      {"acknowledged", kLadder, removed(sent_t0), kT0 + 1, true, false, removed(sent_t0)},
      {"sent without send stamp is never resent", kLadder, no_stamp, kT0 + kWeek - 1, false, false, no_stamp},
      {"sent with zero send stamp is never resent", kLadder, zero_stamp, kT0 + kWeek - 1, false, false,
       zero_stamp},
      // Numbers read as atoll reads them.
      {"send stamp without digits reads as 0", kLadder, sent_with({{"send_timestamp", "soon"}}), kT0 + 900000,
       false, false, sent_with({{"send_timestamp", "soon"}})},
      {"enqueue stamp without digits reads as 0", kLadder, sent_with({{"enqueue_timestamp", "x1"}}), kT0,
       true, false, removed(sent_with({{"enqueue_timestamp", "x1"}}))},
      {"digits up to the first other character", kLadder,
       sent_with({{"send_timestamp", " +" + At(kT0) + "ms"}, {"send_attempt", "1st"}}), kT0 + 1800000, false,
       true, resent(kT0 + 1800000, "2")},
      // A clock set back: stamps ahead of now are clamped, never a reason to drop or silence an entry.
      {"new entry enqueued 20 minutes ahead of now", kLadder,
       Status({{"status", "new"}, {"enqueue_timestamp", At(kT0 + 20 * kMinute)}, {"message_id", "a"}}), kT0,
       false, true,
       Status({{"status", "sent"},
               {"enqueue_timestamp", At(kT0)},
               {"message_id", "a"},
               {"send_timestamp", At(kT0)}})},
      {"sent 10 minutes ahead of now: not due, resent later", kLadder,
       sent_with({{"send_timestamp", At(kT0 + 10 * kMinute)}}), kT0, false, false, resent(kT0, "1")},
      {"sent before it was enqueued", kLadder, sent_with({{"enqueue_timestamp", At(kT0 + 5 * kMinute)}}),
       kT0 + kMinute, false, false, resent(kT0 + kMinute, "1")},
      {"new entry enqueued weeks ahead of now", kLadder,
       Status({{"status", "new"}, {"enqueue_timestamp", At(kT0 + 3 * kWeek)}, {"message_id", "a"}}),
       kT0 + kWeek, false, true,
       Status({{"status", "sent"},
               {"enqueue_timestamp", At(kT0 + kWeek)},
               {"message_id", "a"},
               {"send_timestamp", At(kT0 + kWeek)}})},
      // Stamps at the ends of the range neither wrap nor overflow.
      {"largest enqueue stamp", kLadder,
       Status({{"status", "new"}, {"enqueue_timestamp", At(kLong)}, {"message_id", "a"}}), kT0, false, true,
       Status({{"status", "sent"},
               {"enqueue_timestamp", At(kT0)},
               {"message_id", "a"},
               {"send_timestamp", At(kT0)}})},
      {"enqueue stamp beyond the range saturates", kLadder,
       Status({{"status", "new"}, {"enqueue_timestamp", "99999999999999999999"}}), kT0, false, true,
       removed(Status({{"status", "new"}, {"enqueue_timestamp", At(kT0)}}))},
      {"enqueue stamp below the range saturates", kLadder,
       sent_with({{"enqueue_timestamp", "-99999999999999999999"}}), kT0, true, false,
       removed(sent_with({{"enqueue_timestamp", "-99999999999999999999"}}))},
      {"send stamp at the top of the range", kLadder,
       sent_with({{"send_timestamp", At(kLong)}, {"enqueue_timestamp", At(kLong - 5)}}), kLong - 1, false,
       false, resent(kLong - 1, "1", {{"enqueue_timestamp", At(kLong - 5)}})},
      {"send stamp and attempt beyond the range", kLadder,
       sent_with({{"send_timestamp", "99999999999999999999"},
                  {"send_attempt", "99999999999999999999"},
                  {"enqueue_timestamp", At(kLong - 5)}}),
       kLong - 1, false, false, resent(kLong - 1, "2", {{"enqueue_timestamp", At(kLong - 5)}})},
  };
  for (const PolicyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row because the intervals differ between rows.
    const auto policy = MakeSpecifiedIntervalsPolicy(c.intervals, kWeek);
    EXPECT_EQ(policy->IsExpired(c.status, c.now), c.expired);
    EXPECT_EQ(policy->ShouldSend(c.status, c.now), c.should_send);
    // Gets the row's own status, not a result of the calls above, so the three checks do not
    // depend on one another.
    const Json after = policy->OnSent(c.status, c.now);
    EXPECT_EQ(after, c.after_send) << after.dump() << "\nexpected " << c.after_send.dump();
  }
}

// ClampToNow lowers a send stamp to now, and an enqueue stamp to now or to the send stamp,
// whichever is earlier. It rewrites only what it lowers: " 42" keeps its leading space. A send
// stamp of "0" does not count as a send; otherwise the enqueue stamp would drop to 0 and the entry
// would expire at once.
TEST(MessagePolicyTest, ClampsStampsAheadOfNowAndNothingElse) {
  struct ClampCase {
    const char* name;
    Json status;
    Json clamped;
  };
  const long long now = kT0;
  const std::vector<ClampCase> cases = {
      {"stamps behind now stay as written",
       Status({{"status", "sent"}, {"enqueue_timestamp", " 42"}, {"send_timestamp", At(now - 1)}}),
       Status({{"status", "sent"}, {"enqueue_timestamp", " 42"}, {"send_timestamp", At(now - 1)}})},
      {"stamps at now stay", Status({{"enqueue_timestamp", At(now)}, {"send_timestamp", At(now)}}),
       Status({{"enqueue_timestamp", At(now)}, {"send_timestamp", At(now)}})},
      {"enqueue stamp ahead",
       Status({{"status", "new"}, {"enqueue_timestamp", At(now + 1)}, {"message_id", "a"}}),
       Status({{"status", "new"}, {"enqueue_timestamp", At(now)}, {"message_id", "a"}})},
      {"send stamp ahead",
       Status({{"enqueue_timestamp", At(now - kMinute)}, {"send_timestamp", At(now + kWeek)}}),
       Status({{"enqueue_timestamp", At(now - kMinute)}, {"send_timestamp", At(now)}})},
      {"both ahead",
       Status({{"enqueue_timestamp", At(now + 10 * kMinute)}, {"send_timestamp", At(now + kMinute)}}),
       Status({{"enqueue_timestamp", At(now)}, {"send_timestamp", At(now)}})},
      {"enqueued after it was sent",
       Status({{"enqueue_timestamp", At(now - kMinute)}, {"send_timestamp", At(now - 5 * kMinute)}}),
       Status({{"enqueue_timestamp", At(now - 5 * kMinute)}, {"send_timestamp", At(now - 5 * kMinute)}})},
      {"a zero send stamp is no send",
       Status({{"enqueue_timestamp", At(now + kMinute)}, {"send_timestamp", "0"}}),
       Status({{"enqueue_timestamp", At(now)}, {"send_timestamp", "0"}})},
      {"absent stamps stay absent", Status({{"status", "new"}}), Status({{"status", "new"}})},
      {"a stamp that is no text is left alone", Json(Json::object{{"enqueue_timestamp", Json(now + kWeek)}}),
       Json(Json::object{{"enqueue_timestamp", Json(now + kWeek)}})},
      {"a status that is no object", Json("sent"), Json("sent")},
  };
  const auto policy = MakeSpecifiedIntervalsPolicy(kLadder, kWeek);
  for (const ClampCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows without an object or without stamps also show that the call returns such input
    // unchanged instead of failing.
    const Json clamped = policy->ClampToNow(c.status, now);
    EXPECT_EQ(clamped, c.clamped) << clamped.dump();
  }

  // After a clamp the week runs from now.
  const Json clamped = policy->ClampToNow(
      Status({{"status", "new"}, {"enqueue_timestamp", At(now + 3 * kWeek)}, {"message_id", "a"}}), now);
  EXPECT_FALSE(policy->IsExpired(clamped, now + kWeek - 1));
  // This holds only because the clamped status was kept. The original stamp would still lie two
  // weeks ahead at this moment, and the entry would count as just enqueued, as in the row "new
  // entry enqueued weeks ahead of now".
  EXPECT_TRUE(policy->IsExpired(clamped, now + kWeek));
}

TEST(MessagePolicyTest, MakesAndReadsEntries) {
  const auto policy = MakeSpecifiedIntervalsPolicy(kLadder, kWeek);
  const Json with_id = policy->MakeEntry(kT0, "p-1");
  EXPECT_EQ(with_id, Status({{"status", "new"}, {"enqueue_timestamp", At(kT0)}, {"message_id", "p-1"}}));
  EXPECT_TRUE(policy->IsNew(with_id));
  EXPECT_EQ(policy->GetMessageId(with_id), "p-1");

  // With an empty id the message_id member is left out altogether, which is what later makes the
  // entry one to send once. The time is written as given, even when negative.
  const Json without_id = policy->MakeEntry(-5, "");
  EXPECT_EQ(without_id, Status({{"status", "new"}, {"enqueue_timestamp", "-5"}}));
  EXPECT_EQ(policy->GetMessageId(without_id), "");

  const Json removed = policy->MarkRemoved(with_id);
  EXPECT_EQ(removed, Status({{"status", "remove"}, {"enqueue_timestamp", At(kT0)}, {"message_id", "p-1"}}));
  EXPECT_FALSE(policy->IsNew(removed));
  // A null status is simply not new, and below, an id that is not text reads as no id; neither
  // throws.
  EXPECT_FALSE(policy->IsNew(Json()));
  EXPECT_EQ(policy->GetMessageId(Json(Json::object{{"message_id", Json(5)}})), "");
}

TEST(MessagePolicyTest, RefusesAnEmptyIntervalList) {
  // Every wait is taken from the list, so an empty one has no step to use. The refusal comes when
  // the policy is made, before any entry is judged.
  EXPECT_THROW(MakeSpecifiedIntervalsPolicy({}, kWeek), std::invalid_argument);
}

}  // namespace
}  // namespace qxagent
