// Owned entry check: whether what lies at a name is a file (or folder) the agent may take as its own, judged
// from the entry's status as lstat gives it, or fstat of a descriptor opened with O_NOFOLLOW, so that no
// link is ever followed to decide it. Each caller states its own rule (which type, which owners, whether a
// second name is allowed, which mode bits) and gets back the one reason that refuses the entry, so that
// it logs one clear line in its own words, or uses EntryRefusalText.
//
// Threads:  any thread; no state.
// Errors:   nothing raises; a status that cannot be read shows as kCannotExamine with errno kept.
// Blocking: CheckOwnedPath calls lstat once, OtherWriterOf and OtherWriterOfOpened read one extended
//           attribute; CheckOwnedEntry does no system call.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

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

// Who besides root and the agent's user may write the entry: by its mode every user, or the users of a
// group other than root's and the agent's own; by its access ACL (the "system.posix_acl_access" extended
// attribute, as the kernel stores it) a named user or a named group other than those. An ACL entry's write
// counts only through the ACL's mask, as the kernel grants it.
enum class OtherWriters { kNone, kEveryUser, kOtherGroup, kAclUser, kAclGroup };

struct OtherWriter {
  OtherWriters who = OtherWriters::kNone;
  // The group for kOtherGroup and kAclGroup, the user for kAclUser.
  unsigned id = 0;
};

// By the mode alone, for an entry without an ACL.
OtherWriters OtherWritersOf(const struct stat& status);

// By the mode and the ACL of what `path` leads to (read with getxattr, which follows a link as stat does:
// `status` is stat's). An ACL that cannot be read (none, or a file system without them) leaves the mode's
// answer.
OtherWriter OtherWriterOf(const std::filesystem::path& path, const struct stat& status);

// The same for the entry open as `fd` (fgetxattr), `status` being its fstat.
OtherWriter OtherWriterOfOpened(int fd, const struct stat& status);

// The same from the attribute's value itself (version 2: a 4-byte version, then entries of a 2-byte tag,
// a 2-byte permission set and a 4-byte id, little-endian); an empty value is no ACL. A value of another
// layout, which the kernel would not store, leaves the mode's answer.
OtherWriter OtherWriterByAcl(std::string_view acl, const struct stat& status);

// Who else may write `what` ("it", "the folder \"/x\" above it"), with the entry's mode: "every user may
// write it (mode 0666)", "the users of group 65534 may write it (mode 0660)", "user 1000 may write it by
// its ACL (mode 0640)", "the users of group 100 may write it by its ACL (mode 0640)"; "" for kNone.
std::string MayWriteText(const OtherWriter& writer, std::string_view what, mode_t mode);

}  // namespace qxagent
