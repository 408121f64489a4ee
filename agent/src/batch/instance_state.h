// The stored progress of one run of an automation: the run's folder of small JSON documents (one file per
// key, handed out by MakeInstanceStorageMaker) and BatchInstanceState, the record over its
// "instance_state" document.
//
// "instance_state" holds only strings: numbers as decimal text read back like C atoi, the last progress
// stamp in FormatDateTime form, the two flags "start_message_sent" and "final_status_reported",
// which are only ever set to "yes", and the texts of the start and final reports stored before they
// are sent ("start_message", "final_message"). A missing, unreadable or non-object document reads as all
// defaults.
//
// Threads:   a record is used by one thread at a time and takes no lock; two records over one document
//            may exist, and the last whole write wins.
// Ownership: a record holds its storage; the storages of the maker are made afresh at every Make.
// Errors:    every setter writes the whole document first and changes the in-memory copy only after, so
//            a failed write (the file storage's quorvex_error) leaves the record equal to the file.
// Blocking:  every setter writes one small file.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "foundation/json/json.h"
#include "foundation/storage/storage.h"
#include "foundation/time/date_time.h"

namespace qxagent {

// Storages of the documents of the run `batch_instance` (a batch instance record): the file key + ".json"
// in states_folder / "instance" / MakeInstanceFolderName(batch_instance). A relative states folder is made
// absolute here, so that the first write creates the run's folder whatever form the path has. Every Make
// gives a new storage; nothing is cached.
std::shared_ptr<IStorageMaker> MakeInstanceStorageMaker(const Json& batch_instance,
                                                        const std::filesystem::path& states_folder);

class BatchInstanceState {
 public:
  // Reads the document once; later reads take the in-memory copy.
  explicit BatchInstanceState(std::shared_ptr<IStorage> storage);

  std::string GetPendingReason() const;
  void SetPendingReason(const std::string& reason);

  int GetPercentCompleted() const;
  int GetIncrementalPercent() const;
  // One write: the percent becomes `percent`, the incremental percent grows by the percent's change.
  void SetPercentCompleted(int percent);
  void ResetIncrementalPercent();

  Timestamp GetLastProgressTimestamp() const;
  void SetLastProgressTimestamp(Timestamp time);

  int GetErrorsCount() const;
  void IncrementErrorsCount();
  int GetWarningsCount() const;
  void IncrementWarningsCount();

  // One write: "messages_count" + 1 and "last_progress_status" = status.
  void CountMessage(const std::string& status);
  int GetMessagesCount() const;
  std::string GetLastProgressStatus() const;

  // What the lines of a step add up: "errors_count", "warnings_count" and "messages_count" as decimal
  // text, and "last_progress_status". A step that runs again puts them back to what they were when it began.
  Json::object GetLineCounters() const;
  // One write: the four keys of GetLineCounters take the values in `counters`; a key it lacks, or a value
  // that is not a string, reads as its default.
  void SetLineCounters(const Json::object& counters);

  bool IsStartMessageSent() const;
  void SetStartMessageSent();
  bool IsFinalStatusReported() const;
  void SetFinalStatusReported();

  // The start report's whole message text ("start_message"), stored before it is first sent, so that a
  // send repeated after a crash before "start_message_sent" carries the same "progress_id"; "" when
  // none is stored.
  std::string GetStartMessage() const;
  // One write: "start_message" = message, "last_progress_timestamp" = time, and the message counted as
  // CountMessage counts a line of `status`.
  void StoreStartMessage(const std::string& message, Timestamp time, const std::string& status);
  // The final report's whole message text ("final_message"), stored before it is first sent, as the
  // start report's; "" when none is stored.
  std::string GetFinalMessage() const;
  void SetFinalMessage(const std::string& message);

 private:
  std::string GetText(const std::string& key) const;
  int GetInt(const std::string& key) const;
  void Change(const Json::object& changes);

  // Constant after construction.
  const std::shared_ptr<IStorage> storage_;
  // Equal to the stored document after every successful write.
  Json document_;
};

}  // namespace qxagent
