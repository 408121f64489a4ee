// EndedRuns: how the batch instance pool's runs end, kept in "instance_pool_ends.json" beside the queue
// file: the server's stops, and the runs that left the queue for as long as the scheduler could hand
// them over again, so that neither a restart nor a repeated hand-over runs one twice or runs one the
// server stopped.
//
// The file holds {"stops": {batch instance id: final report text}, "ended": {batch instance id:
// remembered until}, "latest_ended": {automation id: {"batch_instance_id", "start", "until"}}} (times in
// the server's form). The scheduler hands an automation's runs over in the order of their start times
// and goes on after the last one it stored, so the newest ended run of an automation stands for all of
// its runs that started no later: "latest_ended" keeps it, and "ended" only the last few runs of each
// automation by themselves. A file of one entry per ended run (as agents wrote before) still loads, and
// shrinks to that at once, so that the file costs what a few runs cost however long the retry windows.
//
// A stop of a run not queued stays in memory only, and only among the newest
// kMaxStopsOfRunsNotQueued such stops: it matters if its run is queued soon after, and a server that
// sends stops for runs that never come must not grow the agent for its whole life.
//
// Threads:   none of its own and no lock: the pool calls it under its queue mutex; `is_queued` is asked
//            during those calls.
// Ownership: held by the batch instance pool; the storage and the callbacks are its collaborators.
// Errors:    StoreEnd, StoreEnds and ForgetEndsOf raise the storage's error, and memory then stays as it
//            was; reading never raises (a missing or unreadable file holds nothing).
// Blocking:  each Store call writes the ends file once; nothing else touches the disk after LoadEnds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "batch/run_stop.h"
#include "foundation/json/json.h"
#include "foundation/storage/storage.h"
#include "foundation/time/clocks.h"
#include "foundation/time/date_time.h"

namespace qxagent {

// Why a record is to end for good, and the text of its final report.
struct StopRequest {
  RunStop kind = RunStop::kNone;
  std::string reason;
};

// How many stops of runs that are not queued are kept, the newest; an older one is forgotten.
inline constexpr std::size_t kMaxStopsOfRunsNotQueued = 1000;
// How many ended runs of one automation the "ended" map keeps by their ids (the newest, and any still
// queued besides): the runs that a clock gone back can hand over again under the same ids.
inline constexpr std::size_t kEndedRunsKeptPerAutomation = 4;

class EndedRuns {
 public:
  EndedRuns(std::shared_ptr<IStorage> storage, WallClock clock,
            std::function<bool(const std::string&)> is_queued,
            std::size_t max_stops_of_runs_not_queued = kMaxStopsOfRunsNotQueued);

  // Reads the file, after the queue is known to `is_queued`; a stop made before stays as it is.
  void LoadEnds();

  // Whether the record is a run that left the queue within its hand-over window: its own id ended (or
  // its end is stored while the queue file still holds it), or the newest ended run of its automation
  // started no earlier than it and the clock has reached that start.
  bool HasEnded(const Json& batch_instance) const;
  // Whether the end of the run `id` is stored by its id: a head that has it ended before a crash or a
  // failed queue write took it off.
  bool HasStoredEnd(const std::string& id) const;
  // Stores the record as ended, before the queue file loses it.
  void StoreEnd(const Json& batch_instance);
  // The same for several records, in one write.
  void StoreEnds(const std::vector<Json>& batch_instances);
  // An end past its time goes from the file before its id is in the queue file again, so that a restart
  // does not take the new run for the ended one. Writes only when one of `ids` had an end.
  void ForgetEndsOf(const std::vector<std::string>& ids);
  // Writes the file again: the stops of queued runs that were not stored yet join it.
  void StoreEnds();

  // Records `stop` for the run `id`, replacing any earlier one.
  void RecordStop(const std::string& id, StopRequest stop);
  // Drops the stop of the run `id`, which left the queue.
  void ForgetStop(const std::string& id);
  // The stop recorded for `id`; kind kNone when there is none.
  StopRequest StopOf(const std::string& id) const;
  bool HasStop(const std::string& id) const { return stops_.contains(id); }
  bool IsStoppedByServer(const std::string& id) const;
  // Whether the file holds the server's stop of `id` since its last write.
  bool IsStopStored(const std::string& id) const { return stored_stops_.contains(id); }

  // What memory holds, for the tests of its bounds.
  std::size_t StopCount() const { return stops_.size(); }
  std::size_t EndedCount() const { return ends_.runs.size() + ends_.latest.size(); }

 private:
  struct EndedRun {
    Timestamp until;
    std::string automation;
  };
  struct LatestEnd {
    std::string id;
    Timestamp start;
    Timestamp until;
  };
  struct Ends {
    // By batch instance id.
    std::map<std::string, EndedRun> runs;
    // By automation id.
    std::map<std::string, LatestEnd> latest;
  };
  struct RecordedStop {
    StopRequest stop;
    // Its place among the server's stops, for forgetting the oldest.
    std::uint64_t order = 0;
  };

  // `ends` less what is past its time and no longer queued, and less all but the newest runs of each
  // automation.
  Ends Pruned(Ends ends) const;
  // Writes `ends` (pruned) and the server's stops of the queued runs that have not ended; memory takes
  // them only once they are stored.
  void Store(Ends ends);
  static void AddEnd(Ends& ends, const Json& batch_instance);
  void ForgetOldStopsOfRunsNotQueued();

  // Constant after construction.
  const std::shared_ptr<IStorage> storage_;
  const WallClock clock_;
  const std::function<bool(const std::string&)> is_queued_;
  const std::size_t max_stops_of_runs_not_queued_;

  Ends ends_;
  std::unordered_map<std::string, RecordedStop> stops_;
  // The server's stops in the order they came, oldest first; an entry whose stop was replaced or
  // dropped since no longer matches its stop's order.
  std::deque<std::pair<std::string, std::uint64_t>> server_stop_order_;
  std::uint64_t last_order_ = 0;
  // The ids whose server stop the file holds since its last write.
  std::set<std::string> stored_stops_;
  // The file holds ends that the load left out of memory as past their time.
  bool file_holds_more_ = false;
};

}  // namespace qxagent
