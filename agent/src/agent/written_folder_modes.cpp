#include "agent/written_folder_modes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "foundation/files/owned_entry_check.h"
#include "foundation/files/owned_removal.h"
#include "foundation/log/logger.h"

namespace qxagent {

namespace {

// Whether a user other than root and the agent may change the entries of the folder.
bool IsOpenToOthers(const std::filesystem::path& folder, const struct stat& status) {
  if (CheckOwnedEntry(status, {EntryType::kFolder, EntryOwners::kAgentOrRoot}) == EntryRefusal::kOtherOwner) {
    return true;
  }
  if ((status.st_mode & S_ISVTX) != 0) {
    return false;  // others may add entries, but not remove or replace those of the agent
  }
  return OtherWriterOf(folder, status).who != OtherWriters::kNone;
}

}  // namespace

std::vector<std::filesystem::path> WrittenFoldersOf(const AppFolders& folders) {
  // The cfg folder holds the identity files the agent writes (agent_id.txt): whoever may remove one there
  // makes the agent take a new identity.
  return {folders.GetCfgPath(),        folders.GetDataPath(),      folders.GetStatesPath(),
          folders.GetMessagesPath(),   folders.GetLogsPath(),      folders.GetTempPath(""),
          folders.GetAutoupdatePath(), folders.GetDownloadsPath(), folders.GetDumpsPath()};
}

int LogWrittenFoldersOpenToOthers(const std::vector<std::filesystem::path>& folders) {
  std::set<std::filesystem::path> named;
  int logged = 0;
  for (const std::filesystem::path& folder : folders) {
    if (folder.empty() || !folder.is_absolute()) {
      continue;
    }
    // A folder above counts too: its owner could move the agent's folder aside and put another in place.
    for (std::filesystem::path path = folder.lexically_normal();; path = path.parent_path()) {
      if (!path.has_relative_path()) {
        break;
      }
      struct stat status {};
      if (named.count(path) == 0 && ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
          IsOpenToOthers(path, status)) {
        named.insert(path);
        // A folder that a write already refused (a link of another user, say) was named then.
        if (!IsNewLoggedRefusal(path)) {
          continue;
        }
        // An ACL entry does not show in the mode: it is named after it.
        const OtherWriter writer = OtherWriterOf(path, status);
        const bool by_acl = writer.who == OtherWriters::kAclUser || writer.who == OtherWriters::kAclGroup;
        QXLOG(qxlogger::TL::Error,
              "Folder {} that the agent writes into is open to other users (owner {}, mode {:04o}){}",
              path.string(), status.st_uid, status.st_mode & 07777,
              by_acl ? "; " + MayWriteText(writer, "it", status.st_mode) : std::string());
        ++logged;
      }
    }
  }
  return logged;
}

}  // namespace qxagent
