// MessageQueueStorage: keeps each queued message that has an id in a file of its own, "msg_" + id +
// ".json" directly in the messages folder, so that messages the server has not yet acknowledged survive
// a restart. A file holds one line, the record {"message": ..., "status": {...}} with keys in byte
// order, and is replaced whole and atomically at each Save.
//
// LoadAll reads every file back, one at a time and each apart from the others: a file that is not a
// regular file (symlink, FIFO, socket, device) is skipped without being opened; one that is not the
// agent's (another user's, one that a user or group other than root's or the agent's may write, as
// StoredFileDistrust says of every stored file, or one with a second name) or that holds an id other than
// the one its name gives is not sent; each of these is named once at level Error (IsNewLoggedRefusal)
// and left in place, and so is one that cannot be read. One that reads but holds no entry (empty, not
// JSON, no non-empty "status" -> "message_id", no "message") is logged and set aside as "<name>.unreadable"
// (replacing an older one), which no later load reads. Subfolders, names
// that do not begin with "msg_" and names whose extension is not exactly ".json" (an interrupted write's
// ".json.tmp" among them) are passed over. The records come back oldest first by their
// "enqueue_timestamp", then by file name, whatever order the folder lists them in.
//
// Remove deletes the id's file only when the load would take it as that id's entry, by the rule of every
// removal (RemoveOwnedEntry: the agent's own regular file, never through a link). Anything else at the
// id's name is left and named once at level Error (a refusal the load named already is not named again).
//
// An id holding '/' or a NUL byte, or longer than 242 bytes (the file name and its temporary twin must
// fit 255 bytes), names no file of the folder: Save refuses it, Remove logs it and touches nothing.
//
// MakeMessageQueueStorageStub gives a storage that keeps nothing: for queues that live in memory only.
//
// Threads:   no lock of its own; callers serialise the calls on one folder (the queue engine calls it
//            under its mutex). Two processes may run queues on one folder (the service and
//            notify-uninstall): only the atomic replacement of each file coordinates them.
// Ownership: holds nothing but the folder path, read once from the folders at construction. The
//            folder is created at the first Save, not before. Construction removes the leftovers of
//            interrupted writes ("msg_*.json.tmp" regular files) and nothing else.
// Errors:    Save raises std::filesystem::filesystem_error ("cannot create directories") when the folder
//            cannot be made, and the atomic writer's quorvex_error kCannotOpenFileForWriting to
//            kFailedWriteAttempt when the file cannot be written (the previous file stays);
//            kCannotOpenFileForWriting also for an id that names no file. LoadAll raises only for the folder
//            itself (a missing folder is an empty result). Remove raises std::filesystem::filesystem_error
//            when the id's entry cannot be deleted (with the system's error); a missing file, or one the
//            removal rule refuses, is no error.
// Blocking:  each Save writes and flushes one small file; SaveAll writes its files and waits for the
//            disk once for all of them; LoadAll reads the whole folder.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/files/app_folders.h"
#include "foundation/json/json.h"

namespace qxagent {

class IMessageQueueStorage {
 public:
  virtual ~IMessageQueueStorage() = default;

  // Stores `record` as the file of `id`, replacing an earlier one.
  virtual void Save(const std::string& id, const Json& record) = 0;
  // Stores each record as Save does (each file replaced atomically; a later record of one id replaces
  // an earlier one), for the many stores of one send pass. The real storage waits for the disk once for
  // the whole batch instead of twice per file. Raises nothing: returns the records that could not be
  // stored, each with its error text; the others are stored. The default saves the records in turn.
  virtual std::vector<std::pair<std::string, std::string>> SaveAll(
      const std::vector<std::pair<std::string, Json>>& records);
  // Every stored record, oldest first.
  virtual std::vector<Json> LoadAll() = 0;
  // Deletes the file of `id` when there is one.
  virtual void Remove(const std::string& id) = 0;
};

// The file storage over `folders->GetMessagesPath()`.
std::shared_ptr<IMessageQueueStorage> MakeMessageQueueStorage(std::shared_ptr<AppFolders> folders);

// Save and Remove do nothing; LoadAll gives nothing. Never raises.
std::shared_ptr<IMessageQueueStorage> MakeMessageQueueStorageStub();

}  // namespace qxagent
