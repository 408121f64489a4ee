#include "messages/sync_message_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fakes/messages/observed_policy.h"
#include "fakes/messages/recording_queue_storage.h"
#include "foundation/errors/errors.h"
#include "foundation/json/json.h"
#include "messages/message_policy.h"
#include "support/log_capture.h"
#include "support/qx_error.h"

namespace qxagent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr long long kSyncMinute = 60000;
constexpr long long kSyncWeek = 7 * 24 * 60 * kSyncMinute;
constexpr long long kSweep = 5 * kSyncMinute;
constexpr long long kSyncT0 = 1700000000000;

Json SyncMessage(const std::string& name) {
  return Json(Json::object{{"name", name}});
}

// A stored record whose message is named after its id.
Json Record(const std::string& id, const std::string& state, long long enqueued, long long sent = 0) {
  Json::object status{{"status", state}, {"enqueue_timestamp", std::to_string(enqueued)}, {"message_id", id}};
  if (sent != 0) {
    status["send_timestamp"] = std::to_string(sent);
  }
  return Json(Json::object{{"message", SyncMessage(id)}, {"status", Json(std::move(status))}});
}

std::string StampOf(const Json& record, const std::string& key) {
  return record["status"][key].string_value();
}

// The engine with the observed real policy, a recording storage and a scripted send that records each
// attempt: the message's name when it was taken, "!" and the name when refused.
class SyncMessageQueueTest : public ::testing::Test {
 protected:
  std::shared_ptr<ISyncMessageQueue> MakeQueue(std::shared_ptr<IMessageQueueStorage> storage) {
    return MakeSyncMessageQueue(
        std::move(storage), policy_, kSweep, [this](Json message) { return Send(message); },
        [this] { return stop_; });
  }

  bool Send(const Json& message) {
    const std::string name = message["name"].string_value();
    const bool accepted = accept_ && !refused_.contains(name);
    attempts_.push_back(accepted ? name : "!" + name);
    if (on_send_) {
      on_send_(name);
    }
    return accepted;
  }

  // The attempts since the last call.
  std::vector<std::string> TakeAttempts() { return std::exchange(attempts_, {}); }

  qxtest::LogCapture log_;
  // The real policy (15/30/45 minutes, 7 days), observed.
  std::shared_ptr<qxtest::ObservedPolicy> policy_ = std::make_shared<qxtest::ObservedPolicy>(
      MakeSpecifiedIntervalsPolicy({900000, 1800000, 2700000}, kSyncWeek));
  std::shared_ptr<qxtest::RecordingQueueStorage> storage_ = std::make_shared<qxtest::RecordingQueueStorage>();
  bool accept_ = true;
  std::set<std::string> refused_;
  bool stop_ = false;
  std::function<void(const std::string&)> on_send_;
  std::vector<std::string> attempts_;
  std::shared_ptr<ISyncMessageQueue> queue_ = MakeQueue(storage_);
};

TEST_F(SyncMessageQueueTest, FirstPassLoadsThenSweepsResendsAndSends) {
  storage_->records = {
      {"b", Record("b", "new", kSyncT0 - 2 * kSyncMinute)},
      {"a", Record("a", "new", kSyncT0 - 3 * kSyncMinute)},
      {"c", Record("c", "sent", kSyncT0 - 20 * kSyncMinute, kSyncT0 - 20 * kSyncMinute)},
      {"d", Record("d", "sent", kSyncT0 - kSyncMinute, kSyncT0 - kSyncMinute)},
      {"gone", Record("gone", "remove", kSyncT0 - kSyncMinute)},
  };
  queue_->Process(kSyncT0);

  // Resends come before pending sends; pending entries keep the storage's order.
  EXPECT_THAT(TakeAttempts(), ElementsAre("c", "b", "a"));
  EXPECT_THAT(storage_->calls,
              ElementsAre("load", "remove gone", "save c sent", "save b sent", "save a sent"));
  EXPECT_EQ(StampOf(storage_->Record("c"), "send_attempt"), "1");
  EXPECT_EQ(StampOf(storage_->Record("c"), "send_timestamp"), std::to_string(kSyncT0));
  EXPECT_EQ(StampOf(storage_->Record("a"), "send_timestamp"), std::to_string(kSyncT0));
  EXPECT_EQ(StampOf(storage_->Record("d"), "send_timestamp"), std::to_string(kSyncT0 - kSyncMinute));
  EXPECT_THAT(log_->Texts(), ElementsAre("Loading existing messages",
                                         "Deleted 1 expired stored messages (0 never sent, 0 sent but never "
                                         "acknowledged, 1 acknowledged): gone",
                                         "Existing messages loaded (5)", "Sending message c again"));

  queue_->Process(kSyncT0 + 1000);
  EXPECT_THAT(TakeAttempts(), IsEmpty());
  EXPECT_EQ(storage_->Count("load"), 1);
}

TEST_F(SyncMessageQueueTest, EmptyOrNullStorageLoadsNothing) {
  queue_->Process(kSyncT0);
  EXPECT_TRUE(log_->Contains("Existing messages loaded (0)"));

  // Without a storage the queue still works, in memory only; an entry enqueued before the first pass
  // is not lost to the load.
  log_->Clear();
  const auto in_memory = MakeQueue(nullptr);
  in_memory->Enqueue(SyncMessage("x"), "x", kSyncT0);
  in_memory->Process(kSyncT0);
  EXPECT_TRUE(log_->Contains("Existing messages loaded (0)"));
  in_memory->Process(kSyncT0 + 15 * kSyncMinute);
  in_memory->Remove("x");
  in_memory->Process(kSyncT0 + 60 * kSyncMinute);
  EXPECT_THAT(TakeAttempts(), ElementsAre("x", "x"));
  EXPECT_THAT(storage_->calls, ElementsAre("load"));
}

TEST_F(SyncMessageQueueTest, MessageWithoutIdEnqueuedBeforeTheLoadGoesAfterTheLoadedOnesOnce) {
  storage_->records = {{"a", Record("a", "new", kSyncT0 - kSyncMinute)}};
  queue_->Enqueue(SyncMessage("x"), "", kSyncT0);
  queue_->Enqueue(SyncMessage("y"), "y", kSyncT0);
  queue_->Process(kSyncT0);
  // "y" was stored, so it comes back with the load and is not kept twice.
  EXPECT_THAT(TakeAttempts(), ElementsAre("a", "y", "x"));

  queue_->Process(kSyncT0 + 15 * kSyncMinute);
  queue_->Process(kSyncT0 + 2 * kSyncWeek);
  EXPECT_THAT(TakeAttempts(), ElementsAre("a", "y"));
  EXPECT_THAT(storage_->calls, ElementsAre("save y new", "load", "save a sent", "save y sent", "save a sent",
                                           "save y sent", "remove a", "remove y"));
}

TEST_F(SyncMessageQueueTest, RefusedSendHoldsBackTheEntriesBehindIt) {
  queue_->Process(kSyncT0);
  queue_->Enqueue(SyncMessage("a"), "a", kSyncT0);
  queue_->Enqueue(SyncMessage("b"), "", kSyncT0);
  queue_->Enqueue(SyncMessage("c"), "c", kSyncT0);
  refused_ = {"b"};
  queue_->Process(kSyncT0);
  EXPECT_THAT(TakeAttempts(), ElementsAre("a", "!b"));
  queue_->Process(kSyncT0 + 1000);
  EXPECT_THAT(TakeAttempts(), ElementsAre("!b"));

  refused_.clear();
  queue_->Process(kSyncT0 + 2000);
  EXPECT_THAT(TakeAttempts(), ElementsAre("b", "c"));
}

TEST_F(SyncMessageQueueTest, RefusedResendEndsTheResendsButNotThePendingSends) {
  storage_->records = {
      {"r1", Record("r1", "sent", kSyncT0 - 20 * kSyncMinute, kSyncT0 - 20 * kSyncMinute)},
      {"r2", Record("r2", "sent", kSyncT0 - 20 * kSyncMinute, kSyncT0 - 20 * kSyncMinute)},
  };
  queue_->Enqueue(SyncMessage("p"), "", kSyncT0);
  refused_ = {"r1"};
  queue_->Process(kSyncT0);
  EXPECT_THAT(TakeAttempts(), ElementsAre("!r1", "p"));
  // The refused resend changed nothing: it is due again at the next pass.
  EXPECT_EQ(StampOf(storage_->Record("r1"), "send_timestamp"), std::to_string(kSyncT0 - 20 * kSyncMinute));

  refused_.clear();
  queue_->Process(kSyncT0 + 1000);
  EXPECT_THAT(TakeAttempts(), ElementsAre("r1", "r2"));
}

TEST_F(SyncMessageQueueTest, AcknowledgementDuringAResendIsNotUndone) {
  storage_->records = {{"a", Record("a", "sent", kSyncT0 - 20 * kSyncMinute, kSyncT0 - 20 * kSyncMinute)}};
  // The send itself takes the acknowledgement, as the reader thread can while the queue's worker sends.
  on_send_ = [this](const std::string& name) { queue_->Remove(name); };
  queue_->Process(kSyncT0);
  on_send_ = nullptr;
  EXPECT_THAT(TakeAttempts(), ElementsAre("a"));
  EXPECT_THAT(storage_->calls, ElementsAre("load", "remove a"));
  EXPECT_TRUE(storage_->Record("a").is_null());

  queue_->Process(kSyncT0 + 2 * 60 * kSyncMinute);
  EXPECT_THAT(TakeAttempts(), IsEmpty());
  EXPECT_EQ(storage_->Count("save a sent"), 0);
}

TEST_F(SyncMessageQueueTest, AcknowledgementDuringTheFirstSendEndsTheEntry) {
  queue_->Process(kSyncT0);
  queue_->Enqueue(SyncMessage("b"), "b", kSyncT0);
  // The reader thread can take the acknowledgement before the send has returned to the queue's worker.
  on_send_ = [this](const std::string& name) { queue_->Remove(name); };
  queue_->Process(kSyncT0);
  on_send_ = nullptr;
  EXPECT_THAT(storage_->calls, ElementsAre("load", "save b new", "remove b"));
  EXPECT_TRUE(storage_->Record("b").is_null());
  EXPECT_THAT(TakeAttempts(), ElementsAre("b"));
  queue_->Process(kSyncT0 + 60 * kSyncMinute);
  EXPECT_THAT(TakeAttempts(), IsEmpty());
}

TEST_F(SyncMessageQueueTest, AcknowledgementOfAnEntryNotYetSentMarksNothing) {
  queue_->Process(kSyncT0);
  queue_->Enqueue(SyncMessage("b"), "b", kSyncT0);
  queue_->Enqueue(SyncMessage("c"), "c", kSyncT0);
  // While "b" is being sent, an acknowledgement of "c", which has not gone out yet, marks nothing: "c" is
  // sent and stored after it, and resent when due.
  on_send_ = [this](const std::string& name) {
    if (name == "b") {
      queue_->Remove("c");
    }
  };
  queue_->Process(kSyncT0);
  on_send_ = nullptr;
  EXPECT_THAT(storage_->calls,
              ElementsAre("load", "save b new", "save c new", "remove c", "save b sent", "save c sent"));
  queue_->Process(kSyncT0 + 15 * kSyncMinute);
  EXPECT_THAT(TakeAttempts(), ElementsAre("b", "c", "b", "c"));

  queue_->Remove("b");
  queue_->Remove("c");
  queue_->Process(kSyncT0 + 60 * kSyncMinute);
  EXPECT_THAT(TakeAttempts(), IsEmpty());
}

// The marks of a pass are stored together after its sends; an acknowledgement that comes before they
// are stored must not bring the file of its entry back.
TEST_F(SyncMessageQueueTest, AcknowledgementBeforeTheMarksAreStoredLeavesNoFile) {
  queue_->Process(kSyncT0);
  queue_->Enqueue(SyncMessage("b"), "b", kSyncT0);
  queue_->Enqueue(SyncMessage("c"), "c", kSyncT0);
  on_send_ = [this](const std::string& name) {
    if (name == "c") {
      queue_->Remove("b");
    }
  };
  queue_->Process(kSyncT0);
  on_send_ = nullptr;
  EXPECT_THAT(storage_->calls, ElementsAre("load", "save b new", "save c new", "remove b", "save c sent"));
  EXPECT_TRUE(storage_->Record("b").is_null());
  queue_->Process(kSyncT0 + 15 * kSyncMinute);
  EXPECT_THAT(TakeAttempts(), ElementsAre("b", "c", "c"));
}

// A long first pass sends its whole backlog before it stores a mark, so that the server gets it at the
// line's pace; a refused send ends the pass with the marks of the sends before it stored.
TEST_F(SyncMessageQueueTest, LongPassSendsFirstAndStoresItsMarksAfterItsSends) {
  constexpr int kCount = 300;
  for (int i = 0; i < kCount; ++i) {
    const std::string id = "m" + std::to_string(i);
    storage_->records.emplace_back(id, Record(id, "new", kSyncT0 - kCount + i));
  }
  int sends = 0;
  std::vector<int> saves_before_send;
  on_send_ = [&](const std::string&) {
    saves_before_send.push_back(static_cast<int>(storage_->calls.size()) - 1);
    ++sends;
  };
  refused_ = {"m250"};
  queue_->Process(kSyncT0);
  on_send_ = nullptr;
  // No send waits for the disk: every mark is stored once the sends are done.
  EXPECT_EQ(saves_before_send[0], 0);
  EXPECT_EQ(saves_before_send[250], 0);
  // The refused send ended the pass; the marks of the sends before it were stored all the same.
  EXPECT_EQ(storage_->calls.size(), 1u + 250u);
  EXPECT_EQ(storage_->Count("save m0 sent"), 1);
  EXPECT_EQ(storage_->Count("save m249 sent"), 1);
  EXPECT_EQ(StampOf(storage_->Record("m250"), "status"), "new");
  EXPECT_EQ(sends, 251);
}

TEST_F(SyncMessageQueueTest, TwoEntriesWithOneIdAreBothSentAndOneRemoveMarksBoth) {
  queue_->Process(kSyncT0);
  queue_->Enqueue(SyncMessage("first"), "dup", kSyncT0);
  queue_->Enqueue(SyncMessage("second"), "dup", kSyncT0 + 1);
  EXPECT_EQ(storage_->Record("dup")["message"]["name"], Json("second"));
  queue_->Process(kSyncT0 + 2);
  EXPECT_THAT(TakeAttempts(), ElementsAre("first", "second"));

  queue_->Remove("dup");
  queue_->Process(kSyncT0 + 60 * kSyncMinute);
  EXPECT_THAT(TakeAttempts(), IsEmpty());
}

TEST_F(SyncMessageQueueTest, SweepsAtMostOncePerPeriodAndAtOnceAfterAClockSetBack) {
  // A sweep clamps each entry it holds: the policy's count shows when sweeps run.
  queue_->Process(kSyncT0);
  queue_->Enqueue(SyncMessage("a"), "a", kSyncT0);
  queue_->Enqueue(SyncMessage("b"), "b", kSyncT0);
  queue_->Process(kSyncT0 + 1);
  EXPECT_EQ(policy_->TakeClamps(), 0);
  queue_->Process(kSyncT0 + kSweep - 1);
  EXPECT_EQ(policy_->TakeClamps(), 0);
  queue_->Process(kSyncT0 + kSweep);
  EXPECT_EQ(policy_->TakeClamps(), 2);
  queue_->Process(kSyncT0 + 2 * kSweep - 1);
  EXPECT_EQ(policy_->TakeClamps(), 0);

  // Set back behind the last sweep.
  queue_->Process(kSyncT0 + kSweep - 1);
  EXPECT_EQ(policy_->TakeClamps(), 2);
  queue_->Process(kSyncT0 + kSweep);
  EXPECT_EQ(policy_->TakeClamps(), 0);
}

// An acknowledged report used to stay in memory until the next sweep, so a busy agent held up to a
// sweep period of them. Acknowledged between passes or during one, it leaves at the end of the pass.
TEST_F(SyncMessageQueueTest, AcknowledgedEntriesLeaveMemoryAtTheEndOfThePass) {
  queue_->Process(kSyncT0);
  for (const char* id : {"a", "b", "c", "d"}) {
    queue_->Enqueue(SyncMessage(id), id, kSyncT0);
  }
  queue_->Process(kSyncT0 + 1);
  queue_->Remove("a");
  queue_->Enqueue(SyncMessage("e"), "e", kSyncT0 + 2);
  on_send_ = [this](const std::string& name) {
    if (name == "e") {
      queue_->Remove("b");
    }
  };
  queue_->Process(kSyncT0 + 2);
  on_send_ = nullptr;
  policy_->TakeClamps();

  queue_->Process(kSyncT0 + kSweep);
  EXPECT_EQ(policy_->TakeClamps(), 3) << "the sweep should find only c, d and e";
  // Their files went with the acknowledgement, once.
  EXPECT_EQ(storage_->Count("remove a"), 1);
  EXPECT_EQ(storage_->Count("remove b"), 1);
  queue_->Process(kSyncT0 + 16 * kSyncMinute);
  EXPECT_THAT(TakeAttempts(), ElementsAre("a", "b", "c", "d", "e", "c", "d", "e"));
}

// The sweep used to delete the file of an acknowledged entry once more, which was then the file of a
// new report enqueued under the same id.
TEST_F(SyncMessageQueueTest, IdEnqueuedAgainAfterItsAcknowledgementKeepsItsFile) {
  struct Case {
    const char* name;
    bool pass_before_the_new_entry;
  };
  for (const Case& c : {Case{"acknowledged in an earlier pass", true},
                        Case{"acknowledged and enqueued again between two passes", false}}) {
    SCOPED_TRACE(c.name);
    storage_ = std::make_shared<qxtest::RecordingQueueStorage>();
    queue_ = MakeQueue(storage_);
    accept_ = true;
    queue_->Process(kSyncT0);
    queue_->Enqueue(SyncMessage("first"), "x", kSyncT0);
    queue_->Process(kSyncT0 + 1);
    queue_->Remove("x");
    if (c.pass_before_the_new_entry) {
      queue_->Process(kSyncT0 + 2);
    }
    queue_->Enqueue(SyncMessage("second"), "x", kSyncT0 + 3);
    accept_ = false;
    queue_->Process(kSyncT0 + kSweep + 1);
    EXPECT_EQ(storage_->Record("x")["message"]["name"], Json("second"));
    EXPECT_EQ(storage_->Count("remove x"), 1);

    accept_ = true;
    TakeAttempts();
    queue_->Process(kSyncT0 + kSweep + 2);
    EXPECT_THAT(TakeAttempts(), ElementsAre("second"));
    EXPECT_EQ(StampOf(storage_->Record("x"), "status"), "sent");
  }
}

// A resend that the policy ends (its stamps, clamped at the send, show it past its age) is done: its
// file goes at once, and the entry with it. A file that cannot be deleted then is left to the sweep.
TEST_F(SyncMessageQueueTest, ResendThatThePolicyEndsDeletesTheFileAtOnce) {
  storage_->records = {
      {"y", Record("y", "sent", kSyncT0 - 20 * kSyncMinute, kSyncT0 - 20 * kSyncMinute)},
      {"z", Record("z", "sent", kSyncT0 - 20 * kSyncMinute, kSyncT0 - 20 * kSyncMinute)},
  };
  policy_->aged_at_send = {"y", "z"};
  storage_->failing_removes = 1;
  queue_->Process(kSyncT0);
  EXPECT_THAT(TakeAttempts(), ElementsAre("y", "z"));
  EXPECT_THAT(storage_->calls, ElementsAre("load", "remove y", "remove z"));
  EXPECT_TRUE(log_->Contains("Message y was sent past its age but its file cannot be deleted"));
  EXPECT_TRUE(storage_->Record("z").is_null());
  policy_->TakeClamps();

  queue_->Process(kSyncT0 + kSweep);
  EXPECT_EQ(policy_->TakeClamps(), 1) << "only y should wait for the sweep";
  EXPECT_THAT(storage_->calls, ElementsAre("load", "remove y", "remove z", "remove y"));
  EXPECT_TRUE(storage_->records.empty());
  queue_->Process(kSyncT0 + 2 * 60 * kSyncMinute);
  EXPECT_THAT(TakeAttempts(), IsEmpty());
}

TEST_F(SyncMessageQueueTest, ClockSetBackKeepsEntriesAndDelaysTheirResendsBySoMuch) {
  queue_->Enqueue(SyncMessage("a"), "a", kSyncT0);
  queue_->Enqueue(SyncMessage("r"), "r", kSyncT0);
  refused_ = {"r"};
  queue_->Process(kSyncT0);
  EXPECT_THAT(TakeAttempts(), ElementsAre("a", "!r"));

  // The handshake set the clock back by 20 minutes.
  refused_.clear();
  storage_->calls.clear();
  queue_->Process(kSyncT0 - 20 * kSyncMinute);
  EXPECT_THAT(TakeAttempts(), ElementsAre("r"));
  // The sweep clamped both entries in memory and wrote nothing; "r" was stored by its send.
  EXPECT_THAT(storage_->calls, ElementsAre("save r sent"));
  EXPECT_EQ(StampOf(storage_->Record("r"), "enqueue_timestamp"), std::to_string(kSyncT0 - 20 * kSyncMinute));
  EXPECT_EQ(StampOf(storage_->Record("a"), "send_timestamp"), std::to_string(kSyncT0));

  queue_->Process(kSyncT0 - 5 * kSyncMinute - 1);
  EXPECT_THAT(TakeAttempts(), IsEmpty());
  queue_->Process(kSyncT0 - 5 * kSyncMinute);
  EXPECT_THAT(TakeAttempts(), ElementsAre("a", "r"));
  const Json a = storage_->Record("a");
  EXPECT_EQ(StampOf(a, "enqueue_timestamp"), std::to_string(kSyncT0 - 20 * kSyncMinute));
  EXPECT_EQ(StampOf(a, "send_timestamp"), std::to_string(kSyncT0 - 5 * kSyncMinute));
  EXPECT_EQ(StampOf(a, "send_attempt"), "1");
}

TEST_F(SyncMessageQueueTest, StopRequestEndsThePassBeforeItsNextMessage) {
  storage_->records = {
      {"r1", Record("r1", "sent", kSyncT0 - 20 * kSyncMinute, kSyncT0 - 20 * kSyncMinute)},
      {"r2", Record("r2", "sent", kSyncT0 - 20 * kSyncMinute, kSyncT0 - 20 * kSyncMinute)},
  };
  queue_->Enqueue(SyncMessage("p1"), "", kSyncT0);
  queue_->Enqueue(SyncMessage("p2"), "", kSyncT0);
  const auto stop_after = [this](const std::string& last) {
    on_send_ = [this, last](const std::string& name) { stop_ = stop_ || name == last; };
  };
  stop_after("r1");
  queue_->Process(kSyncT0);
  EXPECT_THAT(TakeAttempts(), ElementsAre("r1"));

  stop_ = false;
  stop_after("p1");
  queue_->Process(kSyncT0 + 1000);
  EXPECT_THAT(TakeAttempts(), ElementsAre("r2", "p1"));

  queue_->Process(kSyncT0 + 2000);
  EXPECT_THAT(TakeAttempts(), IsEmpty());
  stop_ = false;
  queue_->Process(kSyncT0 + 3000);
  EXPECT_THAT(TakeAttempts(), ElementsAre("p2"));
}

TEST_F(SyncMessageQueueTest, StoreFailureAfterASendGivesOneSendNotOnePerPass) {
  queue_->Process(kSyncT0);
  queue_->Enqueue(SyncMessage("a"), "a", kSyncT0);
  storage_->failing_saves = 1;
  queue_->Process(kSyncT0);
  EXPECT_TRUE(log_->Contains("Message a was sent but its state could not be stored"));
  // The earlier file stays as it was.
  EXPECT_EQ(StampOf(storage_->Record("a"), "status"), "new");
  queue_->Process(kSyncT0 + 1000);
  queue_->Process(kSyncT0 + 2000);
  EXPECT_THAT(TakeAttempts(), ElementsAre("a"));

  queue_->Process(kSyncT0 + 15 * kSyncMinute);
  EXPECT_THAT(TakeAttempts(), ElementsAre("a"));
  EXPECT_EQ(StampOf(storage_->Record("a"), "send_attempt"), "1");

  // A failed store after a resend still moves the entry to its next interval.
  storage_->failing_saves = 1;
  queue_->Process(kSyncT0 + 45 * kSyncMinute);
  queue_->Process(kSyncT0 + 45 * kSyncMinute + 1000);
  EXPECT_THAT(TakeAttempts(), ElementsAre("a"));
  EXPECT_EQ(StampOf(storage_->Record("a"), "send_attempt"), "1");
  queue_->Process(kSyncT0 + 90 * kSyncMinute - 1);
  EXPECT_THAT(TakeAttempts(), IsEmpty());
  queue_->Process(kSyncT0 + 90 * kSyncMinute);
  EXPECT_THAT(TakeAttempts(), ElementsAre("a"));
  EXPECT_EQ(StampOf(storage_->Record("a"), "send_attempt"), "2");
}

// A messages folder that cannot be listed once held back even the replies that are never stored: a
// failed load is logged at error level (again only when its text changes), the pass sends what memory
// holds, and each pass loads again until it works.
TEST_F(SyncMessageQueueTest, FailedLoadIsLoggedAndTheMessagesInMemoryStillGo) {
  storage_->records = {{"a", Record("a", "new", kSyncT0)}};
  queue_->Enqueue(SyncMessage("x"), "", kSyncT0);
  queue_->Enqueue(SyncMessage("y"), "y", kSyncT0);
  storage_->failing_loads = 3;
  EXPECT_NO_THROW(queue_->Process(kSyncT0));
  EXPECT_THAT(TakeAttempts(), ElementsAre("x", "y"));
  queue_->Enqueue(SyncMessage("z"), "", kSyncT0);
  queue_->Process(kSyncT0 + 1000);
  EXPECT_THAT(TakeAttempts(), ElementsAre("z"));
  storage_->load_error = "permission denied";
  queue_->Process(kSyncT0 + 2000);
  const auto errors = [this] {
    std::vector<std::string> texts;
    for (const qxtest::LogRecord& record : log_->Records()) {
      if (record.level == qxlogger::TL::Error) {
        texts.push_back(record.text);
      }
    }
    return texts;
  };
  EXPECT_THAT(
      errors(),
      ElementsAre("Cannot load the stored messages: cannot list the folder; sending those held in memory",
                  "Cannot load the stored messages: permission denied; sending those held in memory"));

  // The load works: the stored entry goes, and "y", sent already, comes back from its stored copy as
  // waiting for its acknowledgement (not twice) and is resent in its time.
  queue_->Process(kSyncT0 + 3000);
  EXPECT_THAT(TakeAttempts(), ElementsAre("a"));
  EXPECT_EQ(log_->Count("Loading existing messages"), 4);
  EXPECT_EQ(log_->Count("Existing messages loaded (2)"), 1);
  queue_->Process(kSyncT0 + 16 * kSyncMinute);
  EXPECT_THAT(TakeAttempts(), ElementsAre("y", "a"));
}

TEST_F(SyncMessageQueueTest, StorageErrorsOfEnqueueAndRemoveReachTheCallerAndChangeNothing) {
  queue_->Process(kSyncT0);
  storage_->failing_saves = 1;
  EXPECT_QX_ERROR(queue_->Enqueue(SyncMessage("a"), "a", kSyncT0), qxerrors::kFailedToWriteFile);
  queue_->Process(kSyncT0);
  EXPECT_THAT(TakeAttempts(), IsEmpty());

  queue_->Enqueue(SyncMessage("b"), "b", kSyncT0);
  queue_->Process(kSyncT0);
  storage_->failing_removes = 1;
  EXPECT_THROW(queue_->Remove("b"), std::runtime_error);
  queue_->Process(kSyncT0 + 15 * kSyncMinute);
  EXPECT_THAT(TakeAttempts(), ElementsAre("b", "b"));
}

// A report made offline must reach the server even when the clock was set forward past the week in
// between: an entry that has not gone out since the start does not expire by age, and a pending one
// past its age goes out once and is then dropped with its file.
TEST_F(SyncMessageQueueTest, EntryNeverSentSinceTheStartGoesOutOnceEvenPastItsAge) {
  queue_->Process(kSyncT0);
  queue_->Enqueue(SyncMessage("n"), "n", kSyncT0);
  queue_->Enqueue(SyncMessage("x"), "", kSyncT0);
  accept_ = false;
  queue_->Process(kSyncT0 + kSyncWeek - 1);
  EXPECT_THAT(TakeAttempts(), ElementsAre("!n"));
  // Sweeps come and go while nothing can be sent; nothing is dropped.
  queue_->Process(kSyncT0 + 2 * kSyncWeek);
  queue_->Process(kSyncT0 + 3 * kSyncWeek);
  EXPECT_THAT(TakeAttempts(), ElementsAre("!n", "!n"));
  EXPECT_EQ(storage_->Count("remove n"), 0);

  accept_ = true;
  queue_->Process(kSyncT0 + 3 * kSyncWeek + 1);
  EXPECT_THAT(TakeAttempts(), ElementsAre("n", "x"));
  // Sent past its age: done, its file goes at once.
  EXPECT_EQ(storage_->Count("remove n"), 1);
  EXPECT_TRUE(storage_->records.empty());
  queue_->Process(kSyncT0 + 4 * kSyncWeek);
  EXPECT_THAT(TakeAttempts(), IsEmpty());
}

// The clock set a month forward while the agent runs: the stored reports it loaded young, a day old, are
// kept until they have gone out once.
TEST_F(SyncMessageQueueTest, StoredReportsLoadedYoungSurviveAClockSetForwardUntilTheyHaveGoneOutOnce) {
  storage_->records = {
      {"new", Record("new", "new", kSyncT0 - 24 * 60 * kSyncMinute)},
      {"sent", Record("sent", "sent", kSyncT0 - 24 * 60 * kSyncMinute, kSyncT0 - 24 * 60 * kSyncMinute)},
  };
  accept_ = false;
  queue_->Process(kSyncT0);
  const long long later = kSyncT0 + 4 * kSyncWeek;
  queue_->Process(later);
  queue_->Process(later + kSweep);
  EXPECT_THAT(TakeAttempts(), ElementsAre("!sent", "!new", "!sent", "!new", "!sent", "!new"));
  EXPECT_EQ(storage_->records.size(), 2u);

  accept_ = true;
  queue_->Process(later + 2 * kSweep);
  EXPECT_THAT(TakeAttempts(), ElementsAre("sent", "new"));
  // Each has had its one send past its age: done, files deleted, and a restart sends neither again.
  EXPECT_EQ(storage_->Count("remove new"), 1);
  EXPECT_EQ(storage_->Count("remove sent"), 1);
  EXPECT_TRUE(storage_->records.empty());
  queue_->Process(later + 3 * kSweep);
  EXPECT_THAT(TakeAttempts(), IsEmpty());
}

// Found from outside: stored reports enqueued 8 and 30 days before the start were sent at the start. A
// stored entry already past its age at the load is deleted there and never sent, "new" or "sent"; one
// that this run enqueued before the load is its own and goes out once. Control: a stored report of 6
// days is sent.
TEST_F(SyncMessageQueueTest, StoredEntriesPastTheirAgeAtTheLoadAreDeletedUnsent) {
  constexpr long long kSyncDay = 24 * 60 * kSyncMinute;
  storage_->records = {
      {"8-days", Record("8-days", "new", kSyncT0 - 8 * kSyncDay)},
      {"30-days", Record("30-days", "sent", kSyncT0 - 30 * kSyncDay, kSyncT0 - 30 * kSyncDay + kSyncMinute)},
      {"6-days", Record("6-days", "new", kSyncT0 - 6 * kSyncDay)},
  };
  queue_->Enqueue(SyncMessage("held"), "held", kSyncT0 - 8 * kSyncDay);
  queue_->Process(kSyncT0);
  EXPECT_THAT(TakeAttempts(), ElementsAre("6-days", "held"));
  EXPECT_EQ(storage_->Count("remove 8-days"), 1);
  EXPECT_EQ(storage_->Count("remove 30-days"), 1);
  EXPECT_EQ(storage_->Count("remove held"), 1);
  ASSERT_EQ(storage_->records.size(), 1u);
  EXPECT_EQ(storage_->records[0].first, "6-days");
  EXPECT_TRUE(log_->Contains("Existing messages loaded (4)"));
  // The deleted reports are named in one line, which tells the one never sent from the one sent and never
  // acknowledged.
  EXPECT_EQ(log_->Count("Deleted 2 expired stored messages (1 never sent, 1 sent but never acknowledged, "
                        "0 acknowledged): 8-days, 30-days"),
            1);
}

TEST_F(SyncMessageQueueTest, ExpiredMessageWithoutIdIsSentOnceAtItsTurnAndNeverStored) {
  queue_->Process(kSyncT0);
  queue_->Enqueue(SyncMessage("x"), "", kSyncT0);
  accept_ = false;
  queue_->Process(kSyncT0 + kSyncWeek - 1);
  accept_ = true;
  queue_->Process(kSyncT0 + kSyncWeek);
  EXPECT_THAT(TakeAttempts(), ElementsAre("!x", "x"));
  // A clock set back afterwards revives nothing.
  queue_->Process(kSyncT0 + kSyncWeek - 24 * 60 * kSyncMinute);
  queue_->Process(kSyncT0 + kSyncWeek - 22 * 60 * kSyncMinute);
  EXPECT_THAT(TakeAttempts(), IsEmpty());
  EXPECT_THAT(storage_->calls, ElementsAre("load"));
}

}  // namespace
}  // namespace qxagent
