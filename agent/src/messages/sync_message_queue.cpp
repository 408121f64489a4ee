#include "messages/sync_message_queue.h"

#include <algorithm>
#include <exception>
#include <initializer_list>
#include <iterator>
#include <list>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/log/logger.h"
#include "foundation/system/mutex.h"
#include "foundation/text/uuid.h"
#include "messages/queue_entry_status.h"

namespace qxagent {
namespace {

// The "sent" marks of a pass are written after its sends, this many at a time: one wait for the disk
// serves the whole batch, and Enqueue and Remove wait for at most one batch.
constexpr std::size_t kStoreBatch = 128;

struct QueueEntry {
  Json status;
  Json message;
  // A send of it has gone out since the agent started. Until then it does not expire: a report made
  // offline must not be deleted unsent because the clock was set forward past the maximum age.
  bool sent_since_start = false;
  // Marked "remove" here and its file deleted (or it has none). It leaves memory at the end of the pass,
  // and nothing deletes a file under its id again: that file would belong to a newer entry. An entry
  // loaded as "remove" still has its file, which the sweep deletes.
  bool file_deleted = false;
};

bool IsMarkedRemoved(const Json& status) {
  return status[queue_entry::kState].string_value() == queue_entry::kRemove;
}

Json MakeRecord(const Json& status, const Json& message) {
  return Json(Json::object{{queue_entry::kMessage, message}, {queue_entry::kStatus, status}});
}

class SyncMessageQueue : public ISyncMessageQueue {
 public:
  SyncMessageQueue(std::shared_ptr<IMessageQueueStorage> storage, std::shared_ptr<IMessagePolicy> policy,
                   long long sweep_period, MessageSendFunction send, std::function<bool()> stop_requested,
                   UnsentEntries unsent)
      : storage_(storage ? std::move(storage) : MakeMessageQueueStorageStub()),
        policy_(std::move(policy)),
        sweep_period_(sweep_period),
        send_(std::move(send)),
        stop_requested_(std::move(stop_requested)),
        keep_unsent_(unsent == UnsentEntries::kKeptUntilSent),
        last_sweep_(-sweep_period) {}

  void Enqueue(Json message, const std::string& id, long long now) override {
    MutexLock lock(mutex_);
    QueueEntry entry{policy_->MakeEntry(now, id), std::move(message)};
    if (!id.empty()) {
      storage_->Save(id, MakeRecord(entry.status, entry.message));
    }
    pending_.push_back(std::move(entry));
  }

  void Remove(const std::string& id) override {
    MutexLock lock(mutex_);
    storage_->Remove(id);
    // The acknowledgement can overtake the first send's return: the entry being sent counts as sent.
    if (!id.empty() && id == in_flight_id_) {
      in_flight_acknowledged_ = true;
    }
    for (QueueEntry& entry : sent_) {
      const std::string entry_id = policy_->GetMessageId(entry.status);
      if (!entry_id.empty() && entry_id == id) {
        entry.status = policy_->MarkRemoved(entry.status);
        entry.file_deleted = true;
      }
    }
  }

  void Process(long long now) override { (this->*step_)(now); }

  std::size_t StoreUnsentForRestart(long long now, std::size_t& lost) override {
    MutexLock lock(mutex_);
    std::size_t stored = 0;
    lost = 0;
    for (QueueEntry& entry : pending_) {
      if (!policy_->GetMessageId(entry.status).empty()) {
        continue;
      }
      const std::string id = kSendOnceIdPrefix + std::string("unsent_") + MakeUuid();
      try {
        Json status = policy_->MakeEntry(now, id);
        storage_->Save(id, MakeRecord(status, entry.message));
        entry.status = std::move(status);
        ++stored;
      } catch (const std::exception& error) {
        ++lost;
        QXLOG(qxlogger::TL::Error, "Cannot store the unsent message {} for the restart: {}",
              entry.message["message_type"].string_value(), error.what());
      }
    }
    return stored;
  }

 private:
  using List = std::list<QueueEntry>;

  // A resend decided under the mutex and made without it.
  struct ResendTask {
    List::iterator entry;
    Json new_status;
    Json message;
    std::string id;
  };

  bool StopRequested() const { return stop_requested_ && stop_requested_(); }

  // Until the stored messages are loaded, every pass tries again, and in between sends what is held in
  // memory: the replies that are never stored (COMMAND_OUTPUT) must not wait for a folder that cannot
  // be listed. A failure is logged at error level when it first comes and whenever its text changes.
  void LoadExistingMessages(long long now) {
    QXLOG(qxlogger::TL::Info, "Loading existing messages");
    std::size_t loaded = 0;
    try {
      loaded = LoadStoredEntries(now);
    } catch (const std::exception& error) {
      if (error.what() != last_load_error_) {
        last_load_error_ = error.what();
        QXLOG(qxlogger::TL::Error, "Cannot load the stored messages: {}; sending those held in memory",
              last_load_error_);
      }
      ProcessSentMessages(now);
      return;
    }
    step_ = &SyncMessageQueue::ProcessSentMessages;
    QXLOG(qxlogger::TL::Info, "Existing messages loaded ({})", loaded);
    ProcessSentMessages(now);
  }

  // Puts the stored entries in the lists, keeping every entry held in memory whose stored copy was not
  // loaded; a stored entry past its age that memory does not hold is deleted instead. Returns how many
  // records were read; raises the storage's error, changing nothing.
  std::size_t LoadStoredEntries(long long now) {
    std::size_t loaded = 0;
    ExpiredAtLoad expired;
    {
      MutexLock lock(mutex_);
      const std::vector<Json> records = storage_->LoadAll();
      loaded = records.size();
      const std::set<std::string> held_ids = IdsHeldInMemory();
      List pending;
      List sent;
      std::set<std::string> loaded_ids;
      for (const Json& record : records) {
        QueueEntry entry{policy_->ClampToNow(record[queue_entry::kStatus], now),
                         record[queue_entry::kMessage]};
        const std::string id = policy_->GetMessageId(entry.status);
        if (policy_->IsExpired(entry.status, now) && !held_ids.contains(id)) {
          DeleteExpiredAtLoad(id);
          expired.Add(id, entry.status[queue_entry::kState].string_value());
          continue;
        }
        loaded_ids.insert(id);
        (policy_->IsNew(entry.status) ? pending : sent).push_back(std::move(entry));
      }
      // Entries enqueued before the load whose stored copy was not loaded exist nowhere else: messages
      // without id, and every entry of a storage that keeps nothing. Passes made while the load failed
      // may have sent some of them already.
      const auto keep_unloaded = [&](List& from, List& to) {
        for (QueueEntry& entry : from) {
          const std::string id = policy_->GetMessageId(entry.status);
          if (id.empty() || !loaded_ids.contains(id)) {
            to.push_back(std::move(entry));
          }
        }
      };
      keep_unloaded(pending_, pending);
      keep_unloaded(sent_, sent);
      pending_ = std::move(pending);
      sent_ = std::move(sent);
    }
    LogExpiredAtLoad(expired);
    return loaded;
  }

  // The stored entries deleted past their age at one load, by what became of them: an entry "sent" was
  // sent but never acknowledged, so the server may have it; one "remove" was acknowledged.
  struct ExpiredAtLoad {
    std::vector<std::string> ids;
    std::size_t unsent = 0;
    std::size_t unacknowledged = 0;
    std::size_t acknowledged = 0;

    void Add(const std::string& id, const std::string& state) {
      ids.push_back(id);
      std::size_t& count = state == queue_entry::kSent     ? unacknowledged
                           : state == queue_entry::kRemove ? acknowledged
                                                           : unsent;
      ++count;
    }
  };

  // The deleted entries are named in one line for the whole load, whose ids are cut short past a few: their
  // stored times put them past their age, do not fit the clock, or mark them removed.
  static void LogExpiredAtLoad(const ExpiredAtLoad& expired) {
    const std::vector<std::string>& ids = expired.ids;
    if (ids.empty()) {
      return;
    }
    constexpr std::size_t kNamed = 10;
    std::string named;
    for (std::size_t i = 0; i < ids.size() && i < kNamed; ++i) {
      named += (i == 0 ? "" : ", ") + ids[i];
    }
    QXLOG(qxlogger::TL::Warning,
          "Deleted {} expired stored messages ({} never sent, {} sent but never acknowledged, {} "
          "acknowledged): {}{}",
          ids.size(), expired.unsent, expired.unacknowledged, expired.acknowledged, named,
          ids.size() > kNamed ? ", ..." : "");
  }

  std::set<std::string> IdsHeldInMemory() const QX_REQUIRES(mutex_) {
    std::set<std::string> ids;
    for (const List* list : {&pending_, &sent_}) {
      for (const QueueEntry& entry : *list) {
        ids.insert(policy_->GetMessageId(entry.status));
      }
    }
    return ids;
  }

  // A stored entry already past its age when the agent starts is deleted unsent: its report is stale,
  // whatever clock made it. Only entries met young in this run keep the protection against a clock set
  // forward (they go out once before they expire). A file that cannot be deleted is logged and stays.
  void DeleteExpiredAtLoad(const std::string& id) QX_REQUIRES(mutex_) {
    try {
      storage_->Remove(id);
    } catch (const std::exception& error) {
      QXLOG(qxlogger::TL::Error, "Expired message {} cannot be deleted: {}", id, error.what());
    }
  }

  // The marks are stored once the sends are done: the server gets a backlog at the pace of the line, not
  // of the disk, and a report acknowledged meanwhile needs no mark at all.
  void ProcessSentMessages(long long now) {
    ExpireEntries(now);
    ResendDue(now);
    SendPending(now);
    StoreSentAndDropRemoved();
  }

  bool IsSweepDue(long long now) const {
    // A clock set back behind the last sweep makes the sweep due at once, so that stamps from the
    // future are clamped before they can hold entries back.
    return now < last_sweep_ || now >= queue_entry::SaturatingAdd(last_sweep_, sweep_period_);
  }

  void ExpireEntries(long long now) {
    if (!IsSweepDue(now)) {
      return;
    }
    last_sweep_ = now;
    MutexLock lock(mutex_);
    Sweep(pending_, now);
    Sweep(sent_, now);
  }

  // Clamped stamps stay in memory: another process may be running a queue on
  // the same folder, so only a store after a send writes a file. An entry goes once it is acknowledged,
  // or once it is past its age and has been sent since the start; one acknowledged in this run lost its
  // file already. A file that cannot be deleted is logged and the entry leaves memory all the same, so
  // that the pass goes on to its sends.
  void Sweep(List& entries, long long now) QX_REQUIRES(mutex_) {
    for (auto it = entries.begin(); it != entries.end() && !StopRequested();) {
      it->status = policy_->ClampToNow(it->status, now);
      const bool expired = policy_->IsExpired(it->status, now);
      if (!expired || (keep_unsent_ && !it->sent_since_start && !IsMarkedRemoved(it->status))) {
        ++it;
        continue;
      }
      const std::string id = policy_->GetMessageId(it->status);
      if (!id.empty() && !it->file_deleted) {
        try {
          storage_->Remove(id);
        } catch (const std::exception& error) {
          QXLOG(qxlogger::TL::Error, "Expired message {} cannot be deleted: {}", id, error.what());
        }
      }
      it = entries.erase(it);
    }
  }

  void ResendDue(long long now) {
    std::vector<ResendTask> tasks;
    {
      MutexLock lock(mutex_);
      for (auto it = sent_.begin(); it != sent_.end() && !StopRequested(); ++it) {
        if (IsDueForResend(*it, now)) {
          tasks.push_back(ResendTask{it, policy_->OnSent(it->status, now), it->message,
                                     policy_->GetMessageId(it->status)});
        }
      }
    }
    for (const ResendTask& task : tasks) {
      if (StopRequested() || !Resend(task, now)) {
        return;
      }
    }
  }

  // Due by the policy; or past its age without a send since the start and due
  // by its interval, which gives it one send (the policy would hold it back for good, and the sweep keeps
  // it until it has gone out).
  bool IsDueForResend(const QueueEntry& entry, long long now) QX_REQUIRES(mutex_) {
    if (policy_->ShouldSend(entry.status, now)) {
      return true;
    }
    if (!keep_unsent_ || entry.sent_since_start || IsMarkedRemoved(entry.status) ||
        !policy_->IsExpired(entry.status, now)) {
      return false;
    }
    // The policy's answer with the age set aside: the enqueue stamp read as now.
    Json::object young = entry.status.object_items();
    young[queue_entry::kEnqueueTimestamp] = std::to_string(now);
    return policy_->ShouldSend(Json(std::move(young)), now);
  }

  // Entries of the sent list are erased only on this thread, by the sweep and at the end of the pass, so
  // the task's entry is still there; Remove may have marked it meanwhile, and then deleted its file.
  bool Resend(const ResendTask& task, long long now) {
    QXLOG(qxlogger::TL::Info, "Sending message {} again", task.id);
    if (!send_(task.message)) {
      return false;
    }
    MutexLock lock(mutex_);
    task.entry->sent_since_start = true;
    if (IsMarkedRemoved(task.entry->status)) {
      return true;
    }
    if (policy_->IsExpired(task.entry->status, now) || IsMarkedRemoved(task.new_status)) {
      // Its one send past its age (the policy's clamp of the stamps can age it at the send): done, so
      // that a restart does not send it once more. A file that cannot be deleted is left to the sweep.
      task.entry->file_deleted = RemoveAfterSend(task.id);
      task.entry->status = policy_->MarkRemoved(task.entry->status);
    } else {
      task.entry->status = task.new_status;
      StoreAfterSend(task.id, task.entry);
    }
    return true;
  }

  void SendPending(long long now) {
    while (!StopRequested()) {
      QueueEntry first;
      {
        MutexLock lock(mutex_);
        if (pending_.empty()) {
          return;
        }
        first = pending_.front();
        in_flight_id_ = policy_->GetMessageId(first.status);
        in_flight_acknowledged_ = false;
      }
      // A pending entry has never been sent, so a kept one goes out once even past its age (ShouldSend
      // would refuse it): after the clock is set forward, reports made offline still reach the server.
      // One that expires by age moves to the sent list, where the next sweep drops it.
      if (!keep_unsent_ && !policy_->ShouldSend(first.status, now)) {
        MutexLock lock(mutex_);
        in_flight_id_.clear();
        sent_.splice(sent_.end(), pending_, pending_.begin());
        continue;
      }
      const bool sent = send_(first.message);
      MutexLock lock(mutex_);
      const std::string id = std::exchange(in_flight_id_, std::string());
      if (!sent) {
        return;
      }
      const Json new_status = policy_->OnSent(first.status, now);
      // An entry acknowledged while it was being sent is done: its file is gone and it is not resent.
      // One past its age (sent now for the first time since the start) is done as well.
      if (!in_flight_acknowledged_ && !policy_->IsExpired(new_status, now)) {
        sent_.push_back(QueueEntry{new_status, std::move(first.message), true});
        StoreAfterSend(id, std::prev(sent_.end()));
      } else if (!in_flight_acknowledged_) {
        RemoveAfterSend(id);
      }
      // Only this thread takes entries off the pending list; Enqueue only appends, so the front is still
      // the entry just sent.
      pending_.pop_front();
    }
  }

  // Puts the sent entry in line for StoreSentAndDropRemoved. An entry without id has
  // no file: a message without id comes here only from the sent list, where it waited expired until the clock
  // was set back.
  void StoreAfterSend(const std::string& id, List::iterator entry) QX_REQUIRES(mutex_) {
    if (!id.empty()) {
      unstored_.push_back(UnstoredEntry{id, entry});
    }
  }

  // The last step of a pass. Writes the marks in line a batch at a time, taking the mutex for each batch
  // only; then, with no resend task or unstored iterator left, the acknowledged entries leave memory now
  // rather than at the next sweep (up to a sweep period of reports otherwise).
  void StoreSentAndDropRemoved() {
    for (std::size_t first = 0; first < unstored_.size(); first += kStoreBatch) {
      MutexLock lock(mutex_);
      StoreUnstored(first, std::min(first + kStoreBatch, unstored_.size()));
    }
    unstored_.clear();
    MutexLock lock(mutex_);
    sent_.remove_if([](const QueueEntry& entry) { return entry.file_deleted; });
  }

  // Called with mutex_ held, so that an acknowledgement cannot come between the check and the write: an
  // entry acknowledged since its send keeps no file. The message has gone out, so a failed store must
  // not put it back in line (it would go out again at every pass while the disk is full): the entry
  // moves on in memory and its earlier file stays until its next store.
  void StoreUnstored(std::size_t first, std::size_t last) QX_REQUIRES(mutex_) {
    std::vector<std::pair<std::string, Json>> records;
    records.reserve(last - first);
    for (std::size_t i = first; i < last; ++i) {
      const UnstoredEntry& item = unstored_[i];
      if (!IsMarkedRemoved(item.entry->status)) {
        records.emplace_back(item.id, MakeRecord(item.entry->status, item.entry->message));
      }
    }
    if (records.empty()) {
      return;
    }
    for (const auto& [id, error] : storage_->SaveAll(records)) {
      QXLOG(qxlogger::TL::Error, "Message {} was sent but its state could not be stored: {}", id, error);
    }
  }

  // The file of an entry that went out past its age; none for an entry without
  // id. False when the file cannot be deleted, which is logged; unless a later delete succeeds, the next
  // start loads it and sends it once more.
  bool RemoveAfterSend(const std::string& id) QX_REQUIRES(mutex_) {
    if (id.empty()) {
      return true;
    }
    try {
      storage_->Remove(id);
      return true;
    } catch (const std::exception& e) {
      QXLOG(qxlogger::TL::Error, "Message {} was sent past its age but its file cannot be deleted: {}", id,
            e.what());
      return false;
    }
  }

  // Constant after construction.
  const std::shared_ptr<IMessageQueueStorage> storage_;
  const std::shared_ptr<IMessagePolicy> policy_;
  const long long sweep_period_;
  const MessageSendFunction send_;
  const std::function<bool()> stop_requested_;
  const bool keep_unsent_;

  // Used only by Process, which runs on one thread at a time.
  void (SyncMessageQueue::*step_)(long long) = &SyncMessageQueue::LoadExistingMessages;
  long long last_sweep_;
  // The text of the last failed load, logged once.
  std::string last_load_error_;

  // Also guards every entry of both lists.
  Mutex mutex_;
  List pending_ QX_GUARDED_BY(mutex_);
  List sent_ QX_GUARDED_BY(mutex_);
  // Entries of the sent list sent in this pass whose new state is not yet stored; used only by Process.
  // Entries of that list are erased only by the sweep, before these are taken, and at the end of the
  // pass, after they are stored, so the iterators stay valid.
  struct UnstoredEntry {
    std::string id;
    List::iterator entry;
  };
  std::vector<UnstoredEntry> unstored_;
  // The id of the pending entry being sent, and whether Remove has acknowledged it meanwhile.
  std::string in_flight_id_;
  bool in_flight_acknowledged_ = false;
};

}  // namespace

std::shared_ptr<ISyncMessageQueue> MakeSyncMessageQueue(std::shared_ptr<IMessageQueueStorage> storage,
                                                        std::shared_ptr<IMessagePolicy> policy,
                                                        long long sweep_period, MessageSendFunction send,
                                                        std::function<bool()> stop_requested,
                                                        UnsentEntries unsent) {
  return std::make_shared<SyncMessageQueue>(std::move(storage), std::move(policy), sweep_period,
                                            std::move(send), std::move(stop_requested), unsent);
}

}  // namespace qxagent
