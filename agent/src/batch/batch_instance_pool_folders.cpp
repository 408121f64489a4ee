#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include "batch/batch_instance_id.h"
#include "batch/batch_instance_pool_impl.h"
#include "foundation/files/owned_removal.h"
#include "foundation/log/logger.h"

namespace qxagent {

void BatchInstancePool::RemoveUnqueuedFolders() const {
  if (instance_folders_.empty()) {
    return;
  }
  // The runs of a queue file that does not parse are lost to this start, but not their folders: they
  // are all that is left of them beside the file's kept copy.
  if (queue_file_unreadable_) {
    QXLOG(qxlogger::TL::Error,
          "The batch instance queue could not be read; no batch instance folder is removed");
    return;
  }
  std::set<std::string> named;
  for (const Json& record : queue_) {
    named.insert(MakeInstanceFolderName(record));
  }
  std::error_code error;
  std::filesystem::directory_iterator entries(instance_folders_, error);
  if (error) {
    return;
  }
  for (const std::filesystem::directory_entry& entry : entries) {
    const std::string folder = entry.path().filename().string();
    // Whatever else lies there, a link or a file of a run folder's name too, is the removal rule's to
    // refuse: it names each once at level Error and leaves it.
    if (named.contains(folder)) {
      continue;
    }
    const RemovalResult removal = RemoveOwnedEntry(instance_folders_, folder, InstanceFolderForm());
    if (removal.outcome == RemovalOutcome::kRefused) {
      continue;
    }
    if (removal.IsGone()) {
      QXLOG(qxlogger::TL::Info, "Removed the folder {} of a batch instance no longer queued",
            entry.path().string());
    } else {
      QXLOG(qxlogger::TL::Warning, "Cannot remove the folder {} of a batch instance no longer queued",
            entry.path().string());
    }
  }
}

void BatchInstancePool::RemoveRunFolder(const Json& batch_instance) const {
  if (instance_folders_.empty()) {
    return;
  }
  const std::string name = MakeInstanceFolderName(batch_instance);
  const std::filesystem::path folder = instance_folders_ / name;
  // A refusal is logged by the rule itself, once.
  if (RemoveOwnedEntry(instance_folders_, name, InstanceFolderForm()).outcome == RemovalOutcome::kFailed) {
    QXLOG(qxlogger::TL::Warning, "Cannot remove the folder {} of a batch instance no longer queued",
          folder.string());
  }
}

}  // namespace qxagent
