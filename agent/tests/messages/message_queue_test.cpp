#include "messages/message_queue.h"

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <semaphore>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json/json.h"
#include "messages/message_policy.h"
#include "messages/message_queue_storage.h"
#include "messages/sync_message_queue.h"
#include "support/helper_process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_settings.h"

namespace qxagent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::IsSupersetOf;
using namespace std::chrono_literals;

constexpr long long kQueueMinute = 60000;
constexpr long long kQueueT0 = 1700000000000;
constexpr auto kTimeout = 30s;

Json Message(const std::string& name) {
  return Json(Json::object{{"name", name}});
}

// The queue's send function as a test sees it: records each message it is offered, takes or refuses
// them, and can hold a send until the test lets it go.
class SendRecorder {
 public:
  bool Send(const Json& message) {
    // Decided before the test can see the offer, so that a test which changes its answer after seeing
    // one changes only the later sends.
    const bool accepted = accept;
    {
      std::lock_guard lock(mutex_);
      offered_.push_back(message["name"].string_value());
    }
    changed_.notify_all();
    if (hold) {
      entered.release();
      if (!released.try_acquire_for(kTimeout)) {
        ADD_FAILURE() << "held send never released";
      }
    }
    return accepted;
  }

  MessageSendFunction Function() {
    return [this](Json message) { return Send(message); };
  }

  // Waits until `name` has been offered `count` times; false after the timeout.
  bool WaitFor(const std::string& name, long count = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kTimeout,
                             [&] { return std::count(offered_.begin(), offered_.end(), name) >= count; });
  }

  std::vector<std::string> Offered() const {
    std::lock_guard lock(mutex_);
    return offered_;
  }

  std::atomic<bool> accept{true};
  std::atomic<bool> hold{false};
  std::binary_semaphore entered{0};
  std::binary_semaphore released{0};

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> offered_;
};

class MessageQueueTest : public qxtest::TempDirTest {
 protected:
  std::filesystem::path Folder() const { return settings_->GetAppFolders()->GetMessagesPath(); }
  std::filesystem::path FileOf(const std::string& id) const { return Folder() / ("msg_" + id + ".json"); }

  // A queue on the test's clock whose worker runs only when woken: every pass in these tests is caused
  // by the test.
  std::shared_ptr<IMessageQueue> MakeQueue() {
    MessageQueueParams params;
    params.clock = [this] { return MillisecondsToWallTime(now_.load()); };
    params.worker_period = 1h;
    return MakeMessageQueue(settings_, recorder_.Function(), params);
  }

  void WriteStored(const std::string& id, const std::string& state, long long enqueued, long long sent = 0) {
    Json::object status{
        {"status", state}, {"enqueue_timestamp", std::to_string(enqueued)}, {"message_id", id}};
    if (sent != 0) {
      status["send_timestamp"] = std::to_string(sent);
    }
    dir_.Write(std::filesystem::relative(FileOf(id), dir_.path()),
               Json(Json::object{{"message", Message(id)}, {"status", Json(std::move(status))}}).dump());
  }

  qxtest::LogCapture log_;
  AgentSettingsManager::Ptr settings_ = qxtest::MakeTestSettings(dir_);
  std::atomic<long long> now_{kQueueT0};
  SendRecorder recorder_;
};

TEST_F(MessageQueueTest, MessageWithIdIsOnDiskWhenEnqueueReturnsAndGoneWhenDequeueReturns) {
  for (const bool accept : {false, true}) {
    SCOPED_TRACE(accept ? "sends taken" : "sends refused");
    recorder_.accept = accept;
    const auto queue = MakeQueue();
    const std::string id = accept ? "taken" : "refused";
    queue->Enqueue(Message(id), id);
    EXPECT_TRUE(std::filesystem::exists(FileOf(id)));
    // The probe without id goes out after the message in the same pass, or in a pass after it: once the
    // probe is offered, the message's send (and its store, when taken) is over. An acknowledgement
    // that came before that store would be undone by it, as the server acknowledges only what it got.
    queue->Enqueue(Message("probe-" + id), "");
    EXPECT_TRUE(recorder_.WaitFor(accept ? "probe-" + id : id));
    queue->Dequeue(id);
    EXPECT_FALSE(std::filesystem::exists(FileOf(id)));
  }
  // A message without id is never stored.
  const auto queue = MakeQueue();
  queue->Enqueue(Message("anonymous"), "");
  EXPECT_TRUE(recorder_.WaitFor("anonymous"));
  EXPECT_THAT(qxtest::FileNamesIn(Folder()), IsEmpty());
}

TEST_F(MessageQueueTest, EnqueueAndDequeueWakeTheWorker) {
  // The worker's period is an hour: after the first pass, only a wake-up makes a pass. Each pass offers
  // the stored "b" first, which is refused until the last.
  WriteStored("b", "new", kQueueT0);
  recorder_.accept = false;
  const auto queue = MakeQueue();
  ASSERT_TRUE(recorder_.WaitFor("b", 1));
  queue->Enqueue(Message("a"), "");
  ASSERT_TRUE(recorder_.WaitFor("b", 2));
  recorder_.accept = true;
  queue->Dequeue("unknown");
  ASSERT_TRUE(recorder_.WaitFor("a", 1));
  EXPECT_THAT(recorder_.Offered(), ElementsAre("b", "b", "b", "a"));
}

TEST_F(MessageQueueTest, DestructionEndsThePassBeforeItsNextMessage) {
  auto queue = MakeQueue();
  ASSERT_TRUE(log_->WaitFor("Existing messages loaded (0)"));
  recorder_.hold = true;
  queue->Enqueue(Message("a"), "a");
  ASSERT_TRUE(recorder_.entered.try_acquire_for(kTimeout));
  queue->Enqueue(Message("b"), "b");
  queue->Enqueue(Message("c"), "");

  auto destroyed = std::async(std::launch::async, [moved = std::move(queue)]() mutable { moved.reset(); });
  ASSERT_TRUE(log_->WaitFor("MessageQueue destroyed"));
  recorder_.released.release();
  ASSERT_EQ(destroyed.wait_for(kTimeout), std::future_status::ready);

  EXPECT_THAT(recorder_.Offered(), ElementsAre("a"));
  // Both messages with an id wait in their files for the next start, and so does the one without id,
  // under a send-once id.
  const std::vector<std::string> files = qxtest::FileNamesIn(Folder());
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0], "msg_a.json");
  EXPECT_EQ(files[1], "msg_b.json");
  EXPECT_TRUE(files[2].starts_with("msg_once_unsent_")) << files[2];
  EXPECT_EQ(Json::parse(qxtest::ReadFile(FileOf("a")))["status"]["status"], Json("sent"));
}

TEST_F(MessageQueueTest, DestructionWhileSendsAreRefusedEndsPromptly) {
  recorder_.accept = false;
  auto queue = MakeQueue();
  for (int i = 0; i < 20; ++i) {
    queue->Enqueue(Message("m" + std::to_string(i)), i % 2 == 0 ? "m" + std::to_string(i) : "");
  }
  ASSERT_TRUE(recorder_.WaitFor("m0"));
  auto destroyed = std::async(std::launch::async, [moved = std::move(queue)]() mutable { moved.reset(); });
  EXPECT_EQ(destroyed.wait_for(kTimeout), std::future_status::ready);
  // Ten with their ids, ten without stored at the stop.
  EXPECT_EQ(qxtest::FileNamesIn(Folder()).size(), 20u);
}

// Found with the real agent: a COMMAND's large answer whose write the stop cut off (the send failed) was
// gone with the process, without a line. Now each message without id that was not written whole is
// stored at the stop under a send-once id, counted in one line, and sent once after the restart. Control:
// a message without id that went out is not stored again.
TEST_F(MessageQueueTest, MessageWithoutIdThatTheStopLeftUnsentIsSentOnceAfterTheRestart) {
  {
    const auto queue = MakeQueue();
    queue->Enqueue(Message("went-out"), "");
    ASSERT_TRUE(recorder_.WaitFor("went-out"));
    recorder_.accept = false;
    queue->Enqueue(Message("cut-off"), "");
    ASSERT_TRUE(recorder_.WaitFor("cut-off"));
  }
  EXPECT_TRUE(
      log_->Contains("The stop left 1 messages unsent: 1 stored to be sent after the restart, 0 lost"));
  const std::vector<std::string> files = qxtest::FileNamesIn(Folder());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].starts_with(std::string("msg_") + kSendOnceIdPrefix)) << files[0];

  const auto offers_of = [this](const std::string& name) {
    const std::vector<std::string> offered = recorder_.Offered();
    return std::count(offered.begin(), offered.end(), name);
  };
  // A wake-up during the pass that refused it may have offered it once more.
  const long refused = offers_of("cut-off");
  recorder_.accept = true;
  {
    const auto queue = MakeQueue();
    ASSERT_TRUE(recorder_.WaitFor("cut-off", refused + 1));
    queue->Enqueue(Message("probe"), "");
    ASSERT_TRUE(recorder_.WaitFor("probe"));
  }
  EXPECT_EQ(offers_of("went-out"), 1);
  EXPECT_EQ(offers_of("cut-off"), refused + 1);
  EXPECT_THAT(qxtest::FileNamesIn(Folder()), IsEmpty());
  EXPECT_EQ(log_->Count("The stop left"), 1);
}

// A message that cannot be stored at the stop is counted as lost, with its reason on a line of its own.
TEST_F(MessageQueueTest, UnsentMessageThatCannotBeStoredAtTheStopIsCountedLost) {
  {
    recorder_.accept = false;
    const auto queue = MakeQueue();
    queue->Enqueue(Message("cut-off"), "");
    ASSERT_TRUE(recorder_.WaitFor("cut-off"));
    std::filesystem::remove_all(Folder());
    dir_.Write(std::filesystem::relative(Folder(), dir_.path()), "a file where the folder was");
  }
  EXPECT_TRUE(log_->Contains("Cannot store the unsent message"));
  EXPECT_TRUE(
      log_->Contains("The stop left 1 messages unsent: 0 stored to be sent after the restart, 1 lost"));
}

// Found from outside: stored reports enqueued 8 and 30 days before the start were sent at the start and
// acknowledged. A stored entry already past its age when the queue starts is deleted at its first pass
// and never sent, whether it went out before or not. Control: the younger ones are sent, or resent when
// due.
TEST_F(MessageQueueTest, RestartResendsWhatIsDueAndDeletesStoredReportsPastTheirAgeUnsent) {
  constexpr long long kQueueDay = 24 * 60 * kQueueMinute;
  WriteStored("sent-16-minutes-ago", "sent", kQueueT0 - 16 * kQueueMinute, kQueueT0 - 16 * kQueueMinute);
  WriteStored("sent-10-minutes-ago", "sent", kQueueT0 - 10 * kQueueMinute, kQueueT0 - 10 * kQueueMinute);
  WriteStored("week-and-1-ms", "new", kQueueT0 - 7 * kQueueDay - 1);
  WriteStored("8-days", "new", kQueueT0 - 8 * kQueueDay);
  WriteStored("30-days-sent", "sent", kQueueT0 - 30 * kQueueDay,
              kQueueT0 - 30 * kQueueDay + 16 * kQueueMinute);
  WriteStored("6-days", "new", kQueueT0 - 6 * kQueueDay);
  WriteStored("new", "new", kQueueT0 - kQueueMinute);
  const auto queue = MakeQueue();
  ASSERT_TRUE(recorder_.WaitFor("new"));
  EXPECT_THAT(recorder_.Offered(), ElementsAre("sent-16-minutes-ago", "6-days", "new"));
  EXPECT_TRUE(log_->Contains("Existing messages loaded (7)"));
  EXPECT_TRUE(log_->Contains("Sending message sent-16-minutes-ago again"));
  for (const char* id : {"week-and-1-ms", "8-days", "30-days-sent"}) {
    EXPECT_FALSE(std::filesystem::exists(FileOf(id))) << id;
  }
  EXPECT_TRUE(std::filesystem::exists(FileOf("6-days")));

  // A probe without id goes out after the resends of its pass, which reads the clock after the probe's
  // Enqueue: once the probe is offered, a pass at that time has passed over the resends.
  now_ = kQueueT0 + 5 * kQueueMinute - 1;
  queue->Enqueue(Message("probe"), "");
  ASSERT_TRUE(recorder_.WaitFor("probe"));
  EXPECT_THAT(recorder_.Offered(), ElementsAre("sent-16-minutes-ago", "6-days", "new", "probe"));
  now_ = kQueueT0 + 5 * kQueueMinute;
  queue->Dequeue("unknown");
  EXPECT_TRUE(recorder_.WaitFor("sent-10-minutes-ago"));
}

// An answer stored only to outlive a restart, which nothing acknowledges: on disk before the stop, sent
// once after the restart and then gone with its file, never resent. Control: a report with an ordinary
// id beside it stays stored and is resent when due.
TEST_F(MessageQueueTest, SendOnceIdIsStoredAcrossARestartAndSentOnlyOnce) {
  const std::string once = std::string(kSendOnceIdPrefix) + "answer";
  recorder_.accept = false;
  {
    const auto queue = MakeQueue();
    queue->Enqueue(Message(once), once);
    queue->Enqueue(Message("report"), "report");
    EXPECT_TRUE(std::filesystem::exists(FileOf(once)));
    ASSERT_TRUE(recorder_.WaitFor(once));
  }
  const auto offers_of_once = [this, &once] {
    const std::vector<std::string> offered = recorder_.Offered();
    return std::count(offered.begin(), offered.end(), once);
  };
  const long refused = offers_of_once();
  recorder_.accept = true;
  const auto queue = MakeQueue();
  // Refused sends end a pass: the report was never offered before the restart.
  ASSERT_TRUE(recorder_.WaitFor("report", 1));
  EXPECT_FALSE(std::filesystem::exists(FileOf(once)));
  EXPECT_TRUE(std::filesystem::exists(FileOf("report")));
  now_ = kQueueT0 + 16 * kQueueMinute;
  queue->Dequeue("unknown");
  ASSERT_TRUE(recorder_.WaitFor("report", 2));
  EXPECT_EQ(offers_of_once(), refused + 1);
}

// Found with a messages folder that was a file: the load failed at every pass, logged at Debug, and not
// even the replies that are never stored went out. Now the failure is an error line, logged once over
// many passes, and the reply goes.
TEST_F(MessageQueueTest, FolderThatCannotBeListedStillLetsRepliesGo) {
  std::filesystem::create_directories(Folder().parent_path());
  dir_.Write(std::filesystem::relative(Folder(), dir_.path()), "not a folder");
  MessageQueueParams params;
  params.clock = [this] { return MillisecondsToWallTime(now_.load()); };
  params.worker_period = 5ms;
  const auto queue = MakeMessageQueue(settings_, recorder_.Function(), params);
  queue->Enqueue(Message("COMMAND_OUTPUT"), "");
  ASSERT_TRUE(recorder_.WaitFor("COMMAND_OUTPUT"));
  ASSERT_TRUE(log_->WaitForCount("Loading existing messages", 5));
  int errors = 0;
  for (const qxtest::LogRecord& record : log_->Records()) {
    errors +=
        record.level == qxlogger::TL::Error && record.text.starts_with("Cannot load the stored messages: ");
  }
  EXPECT_EQ(errors, 1);
  // A message with an id cannot be stored there: its Enqueue says so, and nothing is queued.
  EXPECT_ANY_THROW(queue->Enqueue(Message("stored"), "s-1"));
}

TEST_F(MessageQueueTest, LogsItsLifeAndEachCall) {
  auto queue = MakeMessageQueue(settings_, recorder_.Function());
  // The first pass runs on the worker, at a time of its own.
  EXPECT_TRUE(log_->WaitFor("Existing messages loaded (0)"));
  queue->Enqueue(Message("a"), "p-1");
  queue->Enqueue(Message("b"), "");
  queue->Dequeue("p-1");
  queue.reset();
  const std::vector<std::string> texts = log_->Texts();
  const auto position = [&texts](const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) - texts.begin();
  };
  const std::vector<std::string> expected = {
      "Message queue resend intervals: count=3, first=900000, last=2700000",
      "MessageQueue created",
      "Enqueue message p-1",
      "Enqueue message ",
      "Dequeue message p-1",
      "MessageQueue destroyed",
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i]);
    ASSERT_LT(position(expected[i]), static_cast<long>(texts.size()));
    if (i > 0) {
      EXPECT_LT(position(expected[i - 1]), position(expected[i]));
    }
  }
  EXPECT_TRUE(log_->Contains("Loading existing messages"));
}

TEST_F(MessageQueueTest, RefusesTimingItCannotUse) {
  const auto make = [this](MessageQueueParams params) {
    MakeMessageQueue(settings_, recorder_.Function(), params);
  };
  MessageQueueParams no_intervals;
  no_intervals.resend_intervals.clear();
  EXPECT_THROW(make(no_intervals), std::invalid_argument);
  MessageQueueParams huge_interval;
  huge_interval.resend_intervals = {std::chrono::days(30)};
  EXPECT_THROW(make(huge_interval), std::invalid_argument);
  MessageQueueParams negative_period;
  negative_period.worker_period = -1ms;
  EXPECT_THROW(make(negative_period), std::invalid_argument);
  EXPECT_FALSE(log_->Contains("MessageQueue created"));
}

// Producers on several threads, acknowledgements from a thread that holds the lock standing for the
// message processor's (as the replay of deferred messages does), and a send function that takes that
// lock too: the queue's own lock must never be held around a send.
TEST_F(MessageQueueTest, ProducersAcknowledgementsAndSendsOnManyThreadsNeitherDeadlockNorLoseMessages) {
  std::recursive_mutex processor_lock;
  std::mutex sent_mutex;
  std::condition_variable sent_changed;
  std::set<std::string> sent;
  std::vector<std::string> to_acknowledge;
  MessageQueueParams params;
  params.worker_period = 1h;
  const auto queue = MakeMessageQueue(
      settings_,
      [&](Json message) {
        const std::lock_guard processor(processor_lock);
        {
          std::lock_guard lock(sent_mutex);
          const std::string name = message["name"].string_value();
          if (sent.insert(name).second && message["id"].bool_value()) {
            to_acknowledge.push_back(name);
          }
        }
        sent_changed.notify_all();
        return true;
      },
      params);

  constexpr int kProducers = 4;
  constexpr int kPerProducer = 40;
  std::atomic<bool> done{false};
  std::thread acknowledger([&] {
    while (!done) {
      std::vector<std::string> batch;
      {
        std::unique_lock lock(sent_mutex);
        sent_changed.wait_for(lock, 100ms, [&] { return !to_acknowledge.empty() || done.load(); });
        batch.swap(to_acknowledge);
      }
      for (const std::string& id : batch) {
        const std::lock_guard outer(processor_lock);
        const std::lock_guard inner(processor_lock);
        queue->Dequeue(id);
      }
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        const std::string name = "p" + std::to_string(p) + "-" + std::to_string(i);
        const bool with_id = i % 4 != 0;
        queue->Enqueue(Json(Json::object{{"name", name}, {"id", with_id}}), with_id ? name : "");
      }
    });
  }
  for (std::thread& producer : producers) {
    producer.join();
  }
  {
    std::unique_lock lock(sent_mutex);
    EXPECT_TRUE(sent_changed.wait_for(lock, 60s, [&] { return sent.size() == kProducers * kPerProducer; }))
        << sent.size() << " sent";
  }
  done = true;
  sent_changed.notify_all();
  acknowledger.join();
}

// kill -9 at random points of a writer: every id it printed (after its Enqueue returned) is loaded by
// the next queue on the folder, and no file is left torn.
TEST_F(MessageQueueTest, EveryIdWhoseEnqueueReturnedSurvivesKillNine) {
  const std::filesystem::path config = dir_.path() / "cfg" / "agent.cfg";
  dir_.Write("cfg/agent.cfg", Json(Json::object{{"cfg_path", (dir_.path() / "cfg").string()},
                                                {"data_path", (dir_.path() / "data").string()},
                                                {"states_path", (dir_.path() / "data" / "states").string()},
                                                {"logs_path", (dir_.path() / "logs").string()}})
                                  .dump());
  const auto folders = settings_->GetAppFolders();
  std::mt19937 random(9);
  std::set<std::string> printed;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int lines_before_kill = std::uniform_int_distribution<int>(0, 25)(random);
    std::vector<std::string> printed_now;
    {
      qxtest::HelperProcess writer(
          {QX_QUEUE_WRITER_PROGRAM_PATH, config.string(), "r" + std::to_string(round), "100000"});
      for (int i = 0; i < lines_before_kill; ++i) {
        const std::optional<std::string> line = writer.ReadLine(kTimeout);
        ASSERT_TRUE(line) << "the writer stopped printing";
        printed_now.push_back(*line);
      }
      ASSERT_EQ(::kill(writer.pid(), SIGKILL), 0);
      EXPECT_EQ(writer.Wait(), 128 + SIGKILL);
      // Lines written before the kill but not yet read count too.
      while (const std::optional<std::string> line = writer.ReadLine(kTimeout)) {
        printed_now.push_back(*line);
      }
    }
    printed.insert(printed_now.begin(), printed_now.end());

    if (!std::filesystem::exists(folders->GetMessagesPath())) {
      EXPECT_THAT(printed_now, IsEmpty());
      continue;
    }
    for (const std::string& name : qxtest::FileNamesIn(folders->GetMessagesPath())) {
      if (name.ends_with(".json")) {
        EXPECT_FALSE(Json::parse(qxtest::ReadFile(folders->GetMessagesPath() / name)).is_null()) << name;
      }
    }
    std::set<std::string> sent;
    const auto engine = MakeSyncMessageQueue(
        MakeMessageQueueStorage(folders), MakeSpecifiedIntervalsPolicy({900000}, 604800000), 300000,
        [&sent](Json message) {
          sent.insert(message["progress_id"].string_value());
          return true;
        },
        [] { return false; });
    engine->Process(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
    EXPECT_THAT(sent, IsSupersetOf(printed_now));
    std::set<std::string> stored;
    for (const Json& record : MakeMessageQueueStorage(folders)->LoadAll()) {
      stored.insert(record["status"]["message_id"].string_value());
    }
    EXPECT_THAT(stored, IsSupersetOf(printed));
  }
  EXPECT_FALSE(log_->Contains("is no queue entry"));
  EXPECT_GT(printed.size(), 100u);
}

}  // namespace
}  // namespace qxagent
