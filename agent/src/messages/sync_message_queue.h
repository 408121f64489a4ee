// SyncMessageQueue: the queue proper, without a thread of its own. Two lists of entries (pending: never
// sent, the first goes next; sent: waiting for acknowledgement, resend or expiry), a storage for the
// entries that carry an id, and one synchronous pass, Process, that its owner runs from a worker and
// wakes after Enqueue and Remove. Every decision about one entry belongs to the policy.
//
// The first Process loads the stored entries ("new" ones pending, in the storage's order, followed by
// the entries enqueued before the load whose stored copy was not loaded: those without id, and all of
// them over a storage that keeps nothing; the others sent), clamps their stamps to `now` and goes on at
// once with the steps of every later pass. A stored entry already past its age at the load (and not held
// in memory) is deleted there, never sent. A load that fails is logged at error level (when it first
// fails and when its error text changes), the pass goes on with the entries held in memory, and the
// next pass loads again:
//   1. expiry sweep, at most once per sweep period (a clock set back behind the last sweep makes it due
//      at once): every entry's stamps are clamped to `now` in memory, and the expired ones are erased
//      and their files deleted (a file that cannot be deleted is logged; an entry acknowledged by Remove
//      has none left to delete); the sweep writes no file. An entry that was young when this run met
//      it and has not been sent since the start does not expire by age (only by acknowledgement): a
//      clock set forward past the maximum age must not delete reports made offline unsent;
//   2. resends of the due sent entries, in order, until one is refused; a sent entry past its age that
//      has not gone out since the start is due once;
//   3. sends of the pending entries, in order, until one is refused; that one stays first. A pending
//      entry past its age is sent once all the same, then dropped with its file.
// After a successful send an entry with an id joins the sent list; once the pass's sends are done, each
// such entry is stored as "sent" with the storage's SaveAll, up to 128 at a time (a kill before that
// loses only the marks: those entries are sent again after the restart); one acknowledged before its
// batch is stored keeps no file. One without id is gone (sent once, never stored). The pass ends by
// erasing from memory the sent entries that Remove acknowledged and those whose one send past their age
// deleted their file, so that acknowledged reports do not pile up until the next sweep. Every loop of a
// pass polls the stop predicate and ends the pass when it is true; a send under way completes.
//
// Threads:   Enqueue and Remove from any thread; Process from one thread at a time (the owner's worker).
//            The engine's mutex is a leaf: under it run only list work, the storage's file work and
//            logging, never the send function, so the send may take the message processor's lock and
//            callers holding that lock may call Remove (lock order: processor, then engine).
// Ownership: made by MakeSyncMessageQueue and held by its owner; it holds the storage and policy; the
//            send function and stop predicate must stay callable for its whole life.
// Errors:    Enqueue raises the storage's Save error (nothing is queued); Remove raises the storage's
//            Remove error (nothing is marked); Process logs the load's and the sweep's file errors and
//            raises none of them. A
//            store that fails after a successful send is logged and the entry moves on in memory: it
//            is not sent again for it, and its earlier file stays until its next store.
// Blocking:  Enqueue and Remove wait for the mutex (at most one batch of stores) and write or delete
//            one file; Process sends one message at a time and never retries within a pass.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "foundation/json/json.h"
#include "messages/message_policy.h"
#include "messages/message_queue_storage.h"

namespace qxagent {

// Writes one message to the server; true only when it was written.
using MessageSendFunction = std::function<bool(Json)>;

class ISyncMessageQueue {
 public:
  virtual ~ISyncMessageQueue() = default;

  // Appends a "new" entry stamped with `now`; stores it first when `id` is not empty. An entry with the
  // same id is not looked for: both are kept and sent.
  virtual void Enqueue(Json message, const std::string& id, long long now) = 0;
  // Deletes the stored file of `id` (also for an id that is not queued) and marks every sent entry with
  // that id "remove": they leave memory at the end of the pass under way or of the next one, and no
  // later step deletes a file of that id for them, so an entry enqueued again with the id keeps its file.
  // Pending entries are not searched: one with that id is still sent, and stored again.
  virtual void Remove(const std::string& id) = 0;
  // One pass at `now` (ms since the epoch).
  virtual void Process(long long now) = 0;
  // For the stop, once no pass runs any more: each pending entry without id (never written whole to the
  // server, and otherwise gone with the process) is stored under a new send-once id, to go out once after
  // the restart. Returns how many were stored; one that cannot be stored is logged with its reason and
  // counted in `lost`. Entries with an id are on disk already.
  virtual std::size_t StoreUnsentForRestart(long long now, std::size_t& lost) = 0;
};

// What age does to an entry that has not gone out since the start. Stored reports are kept until they
// have gone out once (the rules above); requests that are worth nothing late expire by age alone, sent
// or not, and a pending one past its age is dropped unsent.
enum class UnsentEntries { kKeptUntilSent, kExpireByAge };

// `sweep_period` in ms. A null storage is replaced by MakeMessageQueueStorageStub(): the queue then lives
// in memory only.
std::shared_ptr<ISyncMessageQueue> MakeSyncMessageQueue(std::shared_ptr<IMessageQueueStorage> storage,
                                                        std::shared_ptr<IMessagePolicy> policy,
                                                        long long sweep_period, MessageSendFunction send,
                                                        std::function<bool()> stop_requested,
                                                        UnsentEntries unsent = UnsentEntries::kKeptUntilSent);

}  // namespace qxagent
