#include "batch/ended_runs.h"

#include <algorithm>

#include "batch/automation_records.h"
#include "batch/batch_instance_id.h"
#include "batch/batch_instance_pool.h"
#include "foundation/errors/message_texts.h"

namespace qxagent {

namespace {

constexpr char kStopsKey[] = "stops";
constexpr char kEndedKey[] = "ended";
constexpr char kLatestEndedKey[] = "latest_ended";
constexpr char kLatestIdKey[] = "batch_instance_id";
constexpr char kLatestStartKey[] = "start";
constexpr char kLatestUntilKey[] = "until";

// The automation a batch instance id names: what comes before the last "_" that starts the run's time
// ('YYYY-MM-DD_hh-mm-ss', at the end or before a zone name, which may hold "_" too); an id that names
// none stands for itself.
std::string AutomationOf(const std::string& id) {
  constexpr std::size_t kTimeLength = 19;
  for (std::size_t at = id.rfind('_'); at != std::string::npos && at > 0; at = id.rfind('_', at - 1)) {
    const std::size_t end = at + 1 + kTimeLength;
    if (end <= id.size() && (end == id.size() || id[end] == '_') &&
        ParseFileNameDateTime(id.substr(at + 1, kTimeLength)).IsValid()) {
      return id.substr(0, at);
    }
  }
  return id;
}

Timestamp StartOf(const Json& batch_instance) {
  return ParseDateTime(batch_instance[record_keys::kInstanceStartTime].string_value());
}

}  // namespace

EndedRuns::EndedRuns(std::shared_ptr<IStorage> storage, WallClock clock,
                     std::function<bool(const std::string&)> is_queued,
                     std::size_t max_stops_of_runs_not_queued)
    : storage_(std::move(storage)),
      clock_(std::move(clock)),
      is_queued_(std::move(is_queued)),
      max_stops_of_runs_not_queued_(max_stops_of_runs_not_queued) {}

void EndedRuns::LoadEnds() {
  const Json stored = storage_->Read();
  Ends ends;
  for (const auto& [id, until] : stored[kEndedKey].object_items()) {
    ends.runs.emplace(id, EndedRun{ParseDateTime(until.string_value()), AutomationOf(id)});
  }
  for (const auto& [automation, latest] : stored[kLatestEndedKey].object_items()) {
    LatestEnd end{latest[kLatestIdKey].string_value(), ParseDateTime(latest[kLatestStartKey].string_value()),
                  ParseDateTime(latest[kLatestUntilKey].string_value())};
    if (!end.id.empty() && end.start.IsValid()) {
      ends.latest.emplace(automation, std::move(end));
    }
  }
  // A file of every run's end shrinks in memory at once; the file itself at its next write, which may
  // not wait for a change that memory no longer shows.
  const std::size_t read = ends.runs.size() + ends.latest.size();
  ends_ = Pruned(std::move(ends));
  file_holds_more_ = ends_.runs.size() + ends_.latest.size() != read;
  // A stop made in this run of the agent stays as it is.
  for (const auto& [id, reason] : stored[kStopsKey].object_items()) {
    const std::string& text = reason.string_value();
    if (!HasStop(id)) {
      RecordStop(id,
                 StopRequest{RunStop::kServerStop,
                             text.empty() ? qxerrors::GetMessageText(qxerrors::kMsgTerminatedByUser) : text});
    }
    stored_stops_.insert(id);
  }
}

bool EndedRuns::HasEnded(const Json& batch_instance) const {
  const std::string id = GetBatchInstanceId(batch_instance);
  const Timestamp now = ToTimestamp(clock_());
  if (const auto found = ends_.runs.find(id);
      found != ends_.runs.end() && (now < found->second.until || is_queued_(id))) {
    return true;
  }
  const auto latest = ends_.latest.find(batch_instance[record_keys::kId].string_value());
  if (latest == ends_.latest.end() || now >= latest->second.until) {
    return false;
  }
  // While the clock stands before the newest end's start, it went back: the schedule hands over runs
  // from now, and those before that start were not necessarily run. A run of that very start under
  // another id is another run.
  const Timestamp start = StartOf(batch_instance);
  return start.IsValid() && latest->second.start <= now &&
         (start < latest->second.start || (start == latest->second.start && id == latest->second.id));
}

bool EndedRuns::HasStoredEnd(const std::string& id) const {
  return ends_.runs.contains(id);
}

void EndedRuns::AddEnd(Ends& ends, const Json& batch_instance) {
  const std::string id = GetBatchInstanceId(batch_instance);
  const std::string& automation = batch_instance[record_keys::kId].string_value();
  EndedRun& run = ends.runs[id];
  run.until = std::max(run.until, EndedRunRememberedUntil(batch_instance));
  run.automation = automation;
  // The newest to end, not the latest start: after the clock went back, the runs from then on are the
  // ones the schedule hands over.
  if (const Timestamp start = StartOf(batch_instance); start.IsValid()) {
    ends.latest[automation] = LatestEnd{id, start, run.until};
  }
}

void EndedRuns::StoreEnd(const Json& batch_instance) {
  Ends ends = ends_;
  AddEnd(ends, batch_instance);
  Store(std::move(ends));
}

void EndedRuns::StoreEnds(const std::vector<Json>& batch_instances) {
  Ends ends = ends_;
  for (const Json& batch_instance : batch_instances) {
    AddEnd(ends, batch_instance);
  }
  Store(std::move(ends));
}

void EndedRuns::ForgetEndsOf(const std::vector<std::string>& ids) {
  Ends ends = ends_;
  bool changed = false;
  for (const std::string& id : ids) {
    changed = ends.runs.erase(id) != 0 || changed;
    changed = std::erase_if(ends.latest, [&id](const auto& entry) { return entry.second.id == id; }) != 0 ||
              changed;
  }
  if (changed || file_holds_more_) {
    Store(std::move(ends));
  }
}

void EndedRuns::StoreEnds() {
  Store(ends_);
}

void EndedRuns::RecordStop(const std::string& id, StopRequest stop) {
  const RunStop kind = stop.kind;
  auto [found, added] = stops_.try_emplace(id);
  const bool was_servers = !added && found->second.stop.kind == RunStop::kServerStop;
  found->second.stop = std::move(stop);
  if (kind == RunStop::kServerStop && !was_servers) {
    found->second.order = ++last_order_;
    server_stop_order_.emplace_back(id, last_order_);
    ForgetOldStopsOfRunsNotQueued();
  }
}

void EndedRuns::ForgetStop(const std::string& id) {
  stops_.erase(id);
}

StopRequest EndedRuns::StopOf(const std::string& id) const {
  const auto found = stops_.find(id);
  return found == stops_.end() ? StopRequest{} : found->second.stop;
}

bool EndedRuns::IsStoppedByServer(const std::string& id) const {
  const auto found = stops_.find(id);
  return found != stops_.end() && found->second.stop.kind == RunStop::kServerStop;
}

EndedRuns::Ends EndedRuns::Pruned(Ends ends) const {
  const Timestamp now = ToTimestamp(clock_());
  std::erase_if(ends.latest,
                [&](const auto& entry) { return now >= entry.second.until && !is_queued_(entry.second.id); });
  std::map<std::string, std::vector<std::pair<Timestamp, std::string>>> by_automation;
  for (auto entry = ends.runs.begin(); entry != ends.runs.end();) {
    const auto& [id, run] = *entry;
    const bool queued = is_queued_(id);
    if (now >= run.until && !queued) {
      entry = ends.runs.erase(entry);
      continue;
    }
    const auto latest = ends.latest.find(run.automation);
    if (!queued && (latest == ends.latest.end() || latest->second.id != id)) {
      by_automation[run.automation].emplace_back(run.until, id);
    }
    ++entry;
  }
  // Of each automation's other runs, those kept longest are the newest while its window stays the same.
  for (auto& [automation, runs] : by_automation) {
    const std::size_t others = kEndedRunsKeptPerAutomation - (ends.latest.contains(automation) ? 1 : 0);
    if (runs.size() <= others) {
      continue;
    }
    std::sort(runs.begin(), runs.end(), std::greater<>());
    for (std::size_t i = others; i < runs.size(); ++i) {
      ends.runs.erase(runs[i].second);
    }
  }
  return ends;
}

void EndedRuns::Store(Ends ends) {
  ends = Pruned(std::move(ends));
  Json::object ended;
  for (const auto& [id, run] : ends.runs) {
    ended[id] = FormatDateTime(run.until);
  }
  Json::object latest;
  for (const auto& [automation, end] : ends.latest) {
    latest[automation] = Json::object{{kLatestIdKey, end.id},
                                      {kLatestStartKey, FormatDateTime(end.start)},
                                      {kLatestUntilKey, FormatDateTime(end.until)}};
  }
  Json::object stops;
  std::set<std::string> stored_stops;
  for (const auto& [id, recorded] : stops_) {
    if (recorded.stop.kind == RunStop::kServerStop && is_queued_(id) && !ends.runs.contains(id)) {
      stops[id] = recorded.stop.reason;
      stored_stops.insert(id);
    }
  }
  storage_->Write(Json::object{
      {kStopsKey, std::move(stops)}, {kEndedKey, std::move(ended)}, {kLatestEndedKey, std::move(latest)}});
  ends_ = std::move(ends);
  stored_stops_ = std::move(stored_stops);
  file_holds_more_ = false;
}

// The stop of a queued run stays until its run leaves, whatever its age.
void EndedRuns::ForgetOldStopsOfRunsNotQueued() {
  while (server_stop_order_.size() > max_stops_of_runs_not_queued_) {
    const auto [id, order] = server_stop_order_.front();
    server_stop_order_.pop_front();
    const auto found = stops_.find(id);
    if (found != stops_.end() && found->second.order == order &&
        found->second.stop.kind == RunStop::kServerStop && !is_queued_(id)) {
      stops_.erase(found);
    }
  }
}

}  // namespace qxagent
