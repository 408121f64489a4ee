/*
 * Keeps the progress of one run on disk so that it can be read back after a restart. A maker turns
 * a key into a file storage inside the run's own folder, and the record reads one such document at
 * construction. Getters then answer from memory, while setters merge their keys into a copy of the
 * whole document and write it out. Numbers are turned to text on the way in and parsed again on
 * the way out, so counters are changed by read, add and write.
 */
#include "batch/instance_state.h"

#include "batch/batch_instance_id.h"
#include "foundation/storage/file_storage.h"
#include "foundation/text/read_int_like_atoi.h"

namespace qxagent {
namespace {

// These names are the keys of documents already on disk: after a rename, a stored value would read
// as its default.
constexpr char kPendingReason[] = "pending_reason";
constexpr char kPercent[] = "pcent_completed";
constexpr char kIncremental[] = "pcent_completed_incremental";
constexpr char kLastTimestamp[] = "last_progress_timestamp";
constexpr char kErrors[] = "errors_count";
constexpr char kWarnings[] = "warnings_count";
constexpr char kMessages[] = "messages_count";
constexpr char kLastStatus[] = "last_progress_status";
constexpr char kStartSent[] = "start_message_sent";
constexpr char kFinalReported[] = "final_status_reported";
constexpr char kStartMessage[] = "start_message";
constexpr char kFinalMessage[] = "final_message";
// Flags are compared with this exact text, so a missing key or any other value reads as not set.
constexpr char kMarkSet[] = "yes";

class StorageMaker final : public IStorageMaker {
 public:
  StorageMaker(const Json& batch_instance, const std::filesystem::path& states_folder)
      : folder_name_(MakeInstanceFolderName(batch_instance)),
        states_folder_(std::filesystem::absolute(states_folder)) {}

  // Every file of a run holds an object: other JSON there is damage, named and kept beside, rather than a
  // run that starts its steps again with no word of why.
  std::shared_ptr<IStorage> Make(const std::string& key) override {
    return MakeFileStorage(states_folder_ / "instance" / folder_name_ / (key + ".json"), ObjectShape);
  }

 private:
  // Constant after construction.
  const std::string folder_name_;
  // Fixed at construction, so a later change of the working directory doesn't move the run's
  // files.
  const std::filesystem::path states_folder_;
};

}  // namespace

std::shared_ptr<IStorageMaker> MakeInstanceStorageMaker(const Json& batch_instance,
                                                        const std::filesystem::path& states_folder) {
  return std::make_shared<StorageMaker>(batch_instance, states_folder);
}

// storage_ is declared before document_ and so is initialized first; the read goes through the
// member because the parameter has been moved from. The storage must not be null.
BatchInstanceState::BatchInstanceState(std::shared_ptr<IStorage> storage)
    : storage_(std::move(storage)), document_(storage_->Read()) {}

std::string BatchInstanceState::GetText(const std::string& key) const {
  return document_[key].string_value();
}

// A missing key gives empty text and so 0, which lets counters start without being initialized.
int BatchInstanceState::GetInt(const std::string& key) const {
  return ReadIntLikeAtoi(GetText(key));
}

// Starts from the items in memory, so keys not named in the changes survive. With two records over
// one document, a stale copy also writes back its old values for the keys it didn't change.
void BatchInstanceState::Change(const Json::object& changes) {
  Json::object items = document_.object_items();
  for (const auto& [key, value] : changes) {
    items[key] = value;
  }
  Json next(std::move(items));
  storage_->Write(next);
  document_ = std::move(next);
}

std::string BatchInstanceState::GetPendingReason() const {
  return GetText(kPendingReason);
}

void BatchInstanceState::SetPendingReason(const std::string& reason) {
  Change({{kPendingReason, reason}});
}

int BatchInstanceState::GetPercentCompleted() const {
  return GetInt(kPercent);
}

int BatchInstanceState::GetIncrementalPercent() const {
  return GetInt(kIncremental);
}

void BatchInstanceState::SetPercentCompleted(int percent) {
  // With percent 40 and incremental 15, a new percent of 55 gives 15 + 55 - 40 = 30. A lower
  // percent shrinks the incremental value, even below zero.
  const int incremental = GetIncrementalPercent() + percent - GetPercentCompleted();
  Change({{kPercent, std::to_string(percent)}, {kIncremental, std::to_string(incremental)}});
}

void BatchInstanceState::ResetIncrementalPercent() {
  // The percent itself stays, so growth is measured from it: reset at 55, then set 70, and the
  // incremental percent is 15.
  Change({{kIncremental, "0"}});
}

Timestamp BatchInstanceState::GetLastProgressTimestamp() const {
  return ParseDateTime(GetText(kLastTimestamp));
}

void BatchInstanceState::SetLastProgressTimestamp(Timestamp time) {
  Change({{kLastTimestamp, FormatDateTime(time)}});
}

int BatchInstanceState::GetErrorsCount() const {
  return GetInt(kErrors);
}

void BatchInstanceState::IncrementErrorsCount() {
  Change({{kErrors, std::to_string(GetErrorsCount() + 1)}});
}

int BatchInstanceState::GetWarningsCount() const {
  return GetInt(kWarnings);
}

void BatchInstanceState::IncrementWarningsCount() {
  Change({{kWarnings, std::to_string(GetWarningsCount() + 1)}});
}

void BatchInstanceState::CountMessage(const std::string& status) {
  Change({{kMessages, std::to_string(GetMessagesCount() + 1)}, {kLastStatus, status}});
}

int BatchInstanceState::GetMessagesCount() const {
  return GetInt(kMessages);
}

std::string BatchInstanceState::GetLastProgressStatus() const {
  return GetText(kLastStatus);
}

// Counts pass through int, so a key never stored comes out as "0" and a later restore sets it back
// to zero.
Json::object BatchInstanceState::GetLineCounters() const {
  return {{kErrors, std::to_string(GetErrorsCount())},
          {kWarnings, std::to_string(GetWarningsCount())},
          {kMessages, std::to_string(GetMessagesCount())},
          {kLastStatus, GetLastProgressStatus()}};
}

void BatchInstanceState::SetLineCounters(const Json::object& counters) {
  const Json given(counters);
  // Each count is parsed and printed again, so "7x" is stored as "7". A missing status overwrites
  // the stored one with empty text; percent, timestamp and report texts keep their values.
  Change({{kErrors, std::to_string(ReadIntLikeAtoi(given[kErrors].string_value()))},
          {kWarnings, std::to_string(ReadIntLikeAtoi(given[kWarnings].string_value()))},
          {kMessages, std::to_string(ReadIntLikeAtoi(given[kMessages].string_value()))},
          {kLastStatus, given[kLastStatus].string_value()}});
}

bool BatchInstanceState::IsStartMessageSent() const {
  return GetText(kStartSent) == kMarkSet;
}

void BatchInstanceState::SetStartMessageSent() {
  Change({{kStartSent, kMarkSet}});
}

bool BatchInstanceState::IsFinalStatusReported() const {
  return GetText(kFinalReported) == kMarkSet;
}

void BatchInstanceState::SetFinalStatusReported() {
  Change({{kFinalReported, kMarkSet}});
}

std::string BatchInstanceState::GetStartMessage() const {
  return GetText(kStartMessage);
}

void BatchInstanceState::StoreStartMessage(const std::string& message, Timestamp time,
                                           const std::string& status) {
  // Each call adds one to the message count, so repeating a send should reuse the stored text
  // rather than store it again. The sent flag is left to SetStartMessageSent.
  Change({{kStartMessage, message},
          {kLastTimestamp, FormatDateTime(time)},
          {kMessages, std::to_string(GetMessagesCount() + 1)},
          {kLastStatus, status}});
}

std::string BatchInstanceState::GetFinalMessage() const {
  return GetText(kFinalMessage);
}

void BatchInstanceState::SetFinalMessage(const std::string& message) {
  // Unlike the start report, this neither counts a message nor moves the progress timestamp or
  // status.
  Change({{kFinalMessage, message}});
}

}  // namespace qxagent
