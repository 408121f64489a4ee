/*
 * Checks when a queue sends, repeats, gives up and drops requests, on a clock the tests move by
 * hand. The fixture hands the queue two callbacks: one parks the worker's thread until a pass is
 * given its time, the other takes or refuses each message and records what it took with that time.
 * A test enqueues, runs passes one at a time and compares the whole record, so a send that is
 * early, late, missing or extra fails it. The state shared by the two threads sits behind one
 * mutex, and the queue has to be destroyed while the fixture is still alive.
 */
#include "downloads/metadata_request_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/json/json.h"
#include "support/log_capture.h"

namespace qxagent {
namespace {

using namespace std::chrono_literals;

// Times are in milliseconds.
constexpr long long kStart = 1'700'000'000'000;
constexpr long long kMinute = 60'000;

// `copy` tells apart two requests that carry the same binary id.
Json Request(const std::string& binary_id, int copy = 1) {
  return Json(Json::object{
      {"message_type", "DOWNLOAD_PACKAGE_BINARY_METADATA"}, {"binary_id", binary_id}, {"copy", copy}});
}

struct Sent {
  long long now;
  std::string binary_id;
  int copy;

  friend bool operator==(const Sent&, const Sent&) = default;
};

// Lets a failed comparison print times as offsets from kStart: a send at kStart + 2000 shows as
// {2000, bin-1, 1}.
std::ostream& operator<<(std::ostream& out, const Sent& sent) {
  return out << "{" << sent.now - kStart << ", " << sent.binary_id << ", " << sent.copy << "}";
}

// The queue's worker asks the clock once at the start of every pass. On the worker's thread the clock
// parks until the test hands it a time (PassAt), so that the test decides when each pass runs and at
// what time, and knows when it has ended: the worker parks again at the start of the next one (its
// period is 1 ms).
class MetadataRequestQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MetadataRequestQueueParams params;
    params.clock = [this] { return MillisecondsToWallTime(Clock()); };
    params.worker_period = 1ms;
    queue_ = MakeMetadataRequestQueue([this](Json message) { return Send(std::move(message)); }, params);
  }

  // Runs after a failed assertion too, when the worker may still be parked. After a test that has
  // already called Close, the second reset finds a null pointer and does nothing.
  void TearDown() override { Close(); }

  // Destroys the queue; the clock stops parking.
  void Close() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    // Done without the lock: the worker needs mutex_ to get out of Clock() or Send().
    queue_.reset();
  }

  // Runs one whole pass at `now`; Enqueue on the test's thread reads this time from then on.
  void PassAt(long long now) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, 30s, [&] { return parked_; })) << "no pass started";
    now_ = now;
    // Cleared here and not left to the worker; otherwise the wait below could see the old value
    // and return before the pass has run.
    parked_ = false;
    changed_.notify_all();
    ASSERT_TRUE(changed_.wait_for(lock, 30s, [&] { return parked_; })) << "the pass did not end";
  }

  // Moves the time without running a pass, for an Enqueue that comes between two passes.
  void SetNow(long long now) {
    std::lock_guard lock(mutex_);
    now_ = now;
  }

  void SetAccepting(bool accept) {
    std::lock_guard lock(mutex_);
    accept_ = accept;
  }

  std::vector<Sent> SentMessages() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

  // Counts refused tries as well as accepted ones.
  int Attempts() {
    std::lock_guard lock(mutex_);
    return attempts_;
  }

  long long Clock() {
    std::unique_lock lock(mutex_);
    // The test's own thread must not park, since it is the one that would have to release itself.
    if (std::this_thread::get_id() == test_thread_ || closing_) {
      return now_;
    }
    parked_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !parked_ || closing_; });
    // Needed when closing_ ended the wait, as parked_ is then still true.
    parked_ = false;
    return now_;
  }

  bool Send(Json message) {
    std::unique_lock lock(mutex_);
    ++attempts_;
    if (block_sends_) {
      sending_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !block_sends_; });
    }
    // Read after the block above, so a held send gets the answer in force when it is let go.
    if (!accept_) {
      return false;
    }
    sent_.push_back({now_, message["binary_id"].string_value(), message["copy"].int_value()});
    return true;
  }

  qxtest::LogCapture log_;
  const std::thread::id test_thread_ = std::this_thread::get_id();
  // Guarded by mutex_.
  std::mutex mutex_;
  // Signals both directions, worker to test and test to worker; each waiter checks its own
  // condition.
  std::condition_variable changed_;
  long long now_ = kStart;
  bool parked_ = false;
  bool closing_ = false;
  bool accept_ = true;
  bool block_sends_ = false;
  bool sending_ = false;
  int attempts_ = 0;
  std::vector<Sent> sent_;

  std::shared_ptr<IMessageQueue> queue_;
};

TEST_F(MetadataRequestQueueTest, RefusedRequestWaitsAndGoesOutAtALaterPass) {
  SetAccepting(false);
  queue_->Enqueue(Request("bin-1"), "bin-1");
  PassAt(kStart);
  PassAt(kStart + 1000);
  EXPECT_GE(Attempts(), 2);
  EXPECT_TRUE(SentMessages().empty());

  SetAccepting(true);
  PassAt(kStart + 2000);
  // Sent at 2000, the request is not due at 61,999, but is at 62,000.
  PassAt(kStart + 2000 + kMinute - 1);
  EXPECT_EQ(SentMessages(), (std::vector<Sent>{{kStart + 2000, "bin-1", 1}}));

  // The resend interval counts from the successful send, not from the refused tries.
  PassAt(kStart + 2000 + kMinute);
  EXPECT_EQ(SentMessages(),
            (std::vector<Sent>{{kStart + 2000, "bin-1", 1}, {kStart + 2000 + kMinute, "bin-1", 1}}));
}

TEST_F(MetadataRequestQueueTest, RequestNeverSentIsGivenUpFifteenMinutesAfterItsEnqueue) {
  SetAccepting(false);
  queue_->Enqueue(Request("bin-1"), "bin-1");
  PassAt(kStart);
  PassAt(kStart + 15 * kMinute - 1);
  // Refused up to 899,999 ms, accepted from here on: a request still alive at 900,000 would show
  // in the record.
  SetAccepting(true);
  PassAt(kStart + 15 * kMinute);
  PassAt(kStart + 16 * kMinute);
  EXPECT_TRUE(SentMessages().empty());
}

TEST_F(MetadataRequestQueueTest, UnansweredRequestIsResentEveryMinuteAndNoneAtFifteenMinutes) {
  queue_->Enqueue(Request("bin-1"), "bin-1");
  // Passes every half minute, so that a resend coming early or late shows in its time.
  for (long long now = kStart; now <= kStart + 20 * kMinute; now += kMinute / 2) {
    PassAt(now);
  }
  std::vector<Sent> expected;
  // Sends at minutes 0 to 14 make fifteen; the passes go on to minute 20 to show that nothing
  // follows.
  for (int minute = 0; minute < 15; ++minute) {
    expected.push_back({kStart + minute * kMinute, "bin-1", 1});
  }
  EXPECT_EQ(SentMessages(), expected);
}

TEST_F(MetadataRequestQueueTest, DequeueEndsTheResendsOfItsIdOnly) {
  queue_->Enqueue(Request("bin-1"), "bin-1");
  queue_->Enqueue(Request("bin-2"), "bin-2");
  PassAt(kStart);
  queue_->Dequeue("bin-1");
  // An id the queue doesn't hold must leave the other requests alone.
  queue_->Dequeue("never-enqueued");
  PassAt(kStart + kMinute);
  PassAt(kStart + 2 * kMinute);
  EXPECT_EQ(SentMessages(), (std::vector<Sent>{{kStart, "bin-1", 1},
                                               {kStart, "bin-2", 1},
                                               {kStart + kMinute, "bin-2", 1},
                                               {kStart + 2 * kMinute, "bin-2", 1}}));
}

TEST_F(MetadataRequestQueueTest, OneIdEnqueuedTwiceGivesTwoRequestsAndDequeueSparesTheWaitingOne) {
  queue_->Enqueue(Request("bin-1", 1), "bin-1");
  PassAt(kStart);
  SetAccepting(false);
  SetNow(kStart + 1000);
  queue_->Enqueue(Request("bin-1", 2), "bin-1");
  PassAt(kStart + 1000);
  // The first copy was sent and is marked; the second still waits and is not.
  queue_->Dequeue("bin-1");
  SetAccepting(true);
  PassAt(kStart + 2000);
  // One minute after the first copy's send: its resend would fall here had Dequeue not ended it.
  // The second copy, sent at 2000, is due only at 62,000.
  PassAt(kStart + kMinute);
  PassAt(kStart + 2000 + kMinute);
  EXPECT_EQ(SentMessages(),
            (std::vector<Sent>{
                {kStart, "bin-1", 1}, {kStart + 2000, "bin-1", 2}, {kStart + 2000 + kMinute, "bin-1", 2}}));
}

// Unlike the test above, both copies have been sent before the Dequeue, so it ends both.
TEST_F(MetadataRequestQueueTest, BothCopiesOfOneIdAreSentAndOneDequeueEndsBoth) {
  queue_->Enqueue(Request("bin-1", 1), "bin-1");
  queue_->Enqueue(Request("bin-1", 2), "bin-1");
  PassAt(kStart);
  queue_->Dequeue("bin-1");
  PassAt(kStart + kMinute);
  EXPECT_EQ(SentMessages(), (std::vector<Sent>{{kStart, "bin-1", 1}, {kStart, "bin-1", 2}}));
}

TEST_F(MetadataRequestQueueTest, DestructionDuringASendWaitsForItAndSendsNothingMore) {
  {
    std::lock_guard lock(mutex_);
    block_sends_ = true;
  }
  queue_->Enqueue(Request("bin-1"), "bin-1");
  queue_->Enqueue(Request("bin-2"), "bin-2");
  {
    // Starts the pass by hand, because PassAt would wait for an end that the blocked send holds
    // back.
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, 30s, [&] { return parked_; }));
    parked_ = false;
    changed_.notify_all();
    ASSERT_TRUE(changed_.wait_for(lock, 30s, [&] { return sending_; }));
  }
  // On another thread, as the destruction can't finish until this test releases the send.
  std::future<void> destroyed = std::async(std::launch::async, [this] { Close(); });
  // Makes sure the destruction is under way while the send is still held.
  ASSERT_TRUE(log_->WaitFor("MetadataRequestQueue destroyed"));
  {
    std::lock_guard lock(mutex_);
    block_sends_ = false;
  }
  changed_.notify_all();
  ASSERT_EQ(destroyed.wait_for(30s), std::future_status::ready);
  // The second request wasn't even tried, though it was queued before the pass began.
  EXPECT_EQ(Attempts(), 1);
  EXPECT_EQ(SentMessages(), (std::vector<Sent>{{kStart, "bin-1", 1}}));
}

}  // namespace
}  // namespace qxagent
