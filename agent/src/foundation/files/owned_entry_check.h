// Owned entry check: whether what lies at a name is a file (or folder) the agent may take as its own, judged
// from the entry's status as lstat gives it, or fstat of a descriptor opened with O_NOFOLLOW, so that no
// link is ever followed to decide it. Each caller states its own rule (which type, which owners, whether a
// second name is allowed, which mode bits) and gets back the one reason that refuses the entry, so that
// it logs one clear line in its own words, or uses EntryRefusalText.
//
// Threads:  any thread; no state.
// Errors:   nothing raises; a status that cannot be read shows as kCannotExamine with errno kept.
// Blocking: CheckOwnedPath calls lstat once; CheckOwnedEntry does no system call.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace qxagent {

// kAny takes every entry, a symbolic link or a special file too: for a caller that decides by owner only.
enum class EntryType { kRegularFile, kFolder, kFileOrFolder, kAny };

// Who may own the entry. Root's files are trusted where root alone may have put them there (a file of the
// configuration, say); kAnyone leaves ownership to the caller.
enum class EntryOwners { kAgent, kAgentOrRoot, kAnyone };

struct OwnedEntryRule {
  EntryType type = EntryType::kRegularFile;
  EntryOwners owners = EntryOwners::kAgent;
  // Whether a regular file must have this one name: another name (a hard link) shares its data with a file
  // that someone else chose, and writing or trusting it reaches that file too. Folders have no such rule.
  bool one_name = true;
  // The mode bits (of 07777) the entry may have; one outside is refused.
  mode_t mode_bound = 07777;
  // Whether the mode must be mode_bound itself, as for a folder the agent knows by its exact mode.
  bool exact_mode = false;
};

// Why an entry is refused, kNone when it passes. The rule is checked in this order (a link, the type, the
// owner, a second name, the mode) and the first fault found is the one returned.
enum class EntryRefusal {
  kNone,
  kCannotExamine,
  kSymbolicLink,
  kWrongType,
  kOtherOwner,
  kOtherNames,
  kModeOutOfBound
};

// The check of an entry whose status the caller has (never kCannotExamine).
EntryRefusal CheckOwnedEntry(const struct stat& status, const OwnedEntryRule& rule);

// The check of what lies at `path` itself (lstat, never following a link); `status` receives what was
// read. kCannotExamine when lstat fails, errno telling why (ENOENT for nothing at the name).
EntryRefusal CheckOwnedPath(const std::filesystem::path& path, const OwnedEntryRule& rule,
                            struct stat& status);

// The refusal in the words of a log line ("...: it has another name (a hard link)"): "it is a symbolic
// link", "it is not a regular file", "it is owned by user 65534, not by the agent's user", ... Empty for
// kNone and kCannotExamine (whose reason is errno's).
std::string EntryRefusalText(EntryRefusal refusal, const struct stat& status, const OwnedEntryRule& rule);

// Who besides root and the agent's user may write the entry, by its mode: every user, the users of a group
// other than root's and the agent's own, or no one else.
enum class OtherWriters { kNone, kEveryUser, kOtherGroup };
OtherWriters OtherWritersOf(const struct stat& status);

}  // namespace qxagent
