/*
 * Judges a file or folder from its stat data in two independent ways: whether it fits a caller's
 * rule, and who else could write it. The rule check stops at the first test that fails, and the
 * wording function turns that result into text from the same status and rule. The writer check
 * starts from the mode bits and lets a well-formed access ACL override them. Both compare against
 * the process's effective ids at the moment of the call, so a change of user or group changes the
 * answers.
 */
#include "foundation/files/owned_entry_check.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>

namespace qxagent {

namespace {

bool TypeMatches(EntryType type, mode_t mode) {
  switch (type) {
    case EntryType::kRegularFile:
      return S_ISREG(mode);
    case EntryType::kFolder:
      return S_ISDIR(mode);
    case EntryType::kFileOrFolder:
      return S_ISREG(mode) || S_ISDIR(mode);
    case EntryType::kAny:
      return true;
  }
  // Reached only by a value outside the enum, which then matches no entry and is refused.
  return false;
}

bool OwnerMatches(EntryOwners owners, uid_t owner) {
  switch (owners) {
    case EntryOwners::kAgent:
      return owner == ::geteuid();
    case EntryOwners::kAgentOrRoot:
      return owner == 0 || owner == ::geteuid();
    case EntryOwners::kAnyone:
      return true;
  }
  return false;
}

const char* TypeText(EntryType type) {
  switch (type) {
    case EntryType::kRegularFile:
      return "it is not a regular file";
    case EntryType::kFolder:
      return "it is not a folder";
    case EntryType::kFileOrFolder:
      return "it is neither a regular file nor a folder";
    case EntryType::kAny:
      break;
  }
  return "";
}

constexpr char kAccessAclName[] = "system.posix_acl_access";
constexpr std::uint32_t kAclVersion = 2;
// A value with three entries is 4 + 3 * 8 = 28 bytes long.
constexpr std::size_t kAclHeaderSize = 4;
constexpr std::size_t kAclEntrySize = 8;
// Tags of the entries, and the write permission.
constexpr std::uint16_t kAclUser = 0x02;
constexpr std::uint16_t kAclGroupObject = 0x04;
constexpr std::uint16_t kAclGroup = 0x08;
constexpr std::uint16_t kAclMask = 0x10;
constexpr std::uint16_t kAclWrite = 0x02;

// Works from the last byte down, so 02 00 gives 2. The caller must make sure that `at + size` lies
// within `bytes`, as nothing is checked here. The cast keeps a byte of 0x80 or more from being
// sign-extended.
std::uint32_t ReadLittleEndian(std::string_view bytes, std::size_t at, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = size; i-- > 0;) {
    value = (value << 8U) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

bool IsRootOrAgentUser(unsigned id) {
  return id == 0 || id == ::geteuid();
}

bool IsRootOrAgentGroup(unsigned id) {
  return id == 0 || id == ::getegid();
}

// The attribute's value as `read` gives it (a getxattr call: size 0 asks for the size); "" when there is
// none or it cannot be read. A value that grows between the two calls is asked for again.
template <typename ReadAttribute>
std::string ReadAccessAcl(const ReadAttribute& read) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const ssize_t size = read(nullptr, 0);
    if (size <= 0) {
      return {};
    }
    std::string value(static_cast<std::size_t>(size), '\0');
    const ssize_t got = read(value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return value;
    }
    // ERANGE means the value outgrew the buffer since its size was asked for, so the size is read
    // anew; after three such rounds the result is empty, as for no ACL.
    if (errno != ERANGE) {
      return {};
    }
  }
  return {};
}

}  // namespace

EntryRefusal CheckOwnedEntry(const struct stat& status, const OwnedEntryRule& rule) {
  // Tested ahead of the type, which would refuse a link too, so that the more exact reason is
  // returned. Under kAny a link goes on to the owner and mode tests.
  if (S_ISLNK(status.st_mode) && rule.type != EntryType::kAny) {
    return EntryRefusal::kSymbolicLink;
  }
  if (!TypeMatches(rule.type, status.st_mode)) {
    return EntryRefusal::kWrongType;
  }
  if (!OwnerMatches(rule.owners, status.st_uid)) {
    return EntryRefusal::kOtherOwner;
  }
  // Limited to regular files because a folder's link count can exceed 1 through its sub-folders.
  if (rule.one_name && S_ISREG(status.st_mode) && status.st_nlink != 1) {
    return EntryRefusal::kOtherNames;
  }
  const mode_t mode = status.st_mode & 07777;
  // With a bound of 0750, mode 0660 leaves 0020 outside it and is refused; 0640 lies within it and
  // passes unless the exact mode is asked for.
  if ((mode & ~rule.mode_bound) != 0 || (rule.exact_mode && mode != rule.mode_bound)) {
    return EntryRefusal::kModeOutOfBound;
  }
  return EntryRefusal::kNone;
}

EntryRefusal CheckOwnedPath(const std::filesystem::path& path, const OwnedEntryRule& rule,
                            struct stat& status) {
  if (::lstat(path.c_str(), &status) != 0) {
    return EntryRefusal::kCannotExamine;
  }
  return CheckOwnedEntry(status, rule);
}

// `status` and `rule` must be those the refusal came from, since the owner, the mode and the
// expected type are taken from them.
std::string EntryRefusalText(EntryRefusal refusal, const struct stat& status, const OwnedEntryRule& rule) {
  switch (refusal) {
    case EntryRefusal::kNone:
    case EntryRefusal::kCannotExamine:
      return "";
    case EntryRefusal::kSymbolicLink:
      return "it is a symbolic link";
    case EntryRefusal::kWrongType:
      return TypeText(rule.type);
    case EntryRefusal::kOtherOwner:
      return fmt::format(
          "it is owned by user {}, not by {}", status.st_uid,
          rule.owners == EntryOwners::kAgentOrRoot ? "root or the agent's user" : "the agent's user");
    case EntryRefusal::kOtherNames:
      return "it has another name (a hard link)";
    case EntryRefusal::kModeOutOfBound:
      if (rule.exact_mode) {
        return fmt::format("its mode is {:04o}, not {:04o}", status.st_mode & 07777, rule.mode_bound);
      }
      return fmt::format("its mode {:04o} is more open than {:04o}", status.st_mode & 07777, rule.mode_bound);
  }
  return "";
}

OtherWriters OtherWritersOf(const struct stat& status) {
  if ((status.st_mode & S_IWOTH) != 0) {
    return OtherWriters::kEveryUser;
  }
  // Group write counts only for a group that is neither 0 nor the effective one; the process's
  // supplementary groups are not consulted.
  if ((status.st_mode & S_IWGRP) != 0 && status.st_gid != 0 && status.st_gid != ::getegid()) {
    return OtherWriters::kOtherGroup;
  }
  return OtherWriters::kNone;
}

OtherWriter OtherWriterByAcl(std::string_view acl, const struct stat& status) {
  const OtherWriters by_mode = OtherWritersOf(status);
  // The size is compared with the header first, because the subtraction after it would wrap around
  // for a shorter value; an empty value ends here too. In this return the id means something only
  // for kOtherGroup.
  if (by_mode == OtherWriters::kEveryUser || acl.size() < kAclHeaderSize ||
      (acl.size() - kAclHeaderSize) % kAclEntrySize != 0 || ReadLittleEndian(acl, 0, 4) != kAclVersion) {
    return {by_mode, static_cast<unsigned>(status.st_gid)};
  }
  // With an ACL the mode's group bits are the mask's: the owning group's own entry tells what it may do.
  unsigned mask = 07;
  // The mask is found in a pass of its own, since it may come after entries it limits. Without a
  // mask entry, 07 limits nothing.
  for (std::size_t at = kAclHeaderSize; at < acl.size(); at += kAclEntrySize) {
    if (ReadLittleEndian(acl, at, 2) == kAclMask) {
      mask = ReadLittleEndian(acl, at + 2, 2);
    }
  }
  for (std::size_t at = kAclHeaderSize; at < acl.size(); at += kAclEntrySize) {
    const std::uint32_t tag = ReadLittleEndian(acl, at, 2);
    const std::uint32_t id = ReadLittleEndian(acl, at + 4, 4);
    // A user entry with permissions 6 under mask 4 gives 6 & 4 & 2 = 0 and is skipped; under mask
    // 6 it gives 2 and counts. Likewise a file of mode 0660 whose owning group's entry is 4 is not
    // reported for that group.
    if ((ReadLittleEndian(acl, at + 2, 2) & mask & kAclWrite) == 0) {
      continue;
    }
    // The first entry that grants write to someone else decides the answer. Tags not tested here
    // are passed over: write access for every user was already settled from the mode.
    if (tag == kAclGroupObject && !IsRootOrAgentGroup(status.st_gid)) {
      return {OtherWriters::kOtherGroup, static_cast<unsigned>(status.st_gid)};
    }
    if (tag == kAclUser && !IsRootOrAgentUser(id)) {
      return {OtherWriters::kAclUser, id};
    }
    if (tag == kAclGroup && !IsRootOrAgentGroup(id)) {
      return {OtherWriters::kAclGroup, id};
    }
  }
  return {};
}

OtherWriter OtherWriterOf(const std::filesystem::path& path, const struct stat& status) {
  return OtherWriterByAcl(ReadAccessAcl([&path](void* value, std::size_t size) {
                            return ::getxattr(path.c_str(), kAccessAclName, value, size);
                          }),
                          status);
}

// Reads through the descriptor, so the ACL belongs to the opened file even if its name has since
// been given to another.
OtherWriter OtherWriterOfOpened(int fd, const struct stat& status) {
  return OtherWriterByAcl(ReadAccessAcl([fd](void* value, std::size_t size) {
                            return ::fgetxattr(fd, kAccessAclName, value, size);
                          }),
                          status);
}

std::string MayWriteText(const OtherWriter& writer, std::string_view what, mode_t mode) {
  // Drops the file type bits, so that 0100640 is printed as 0640.
  const unsigned bits = mode & 07777;
  switch (writer.who) {
    case OtherWriters::kNone:
      break;
    case OtherWriters::kEveryUser:
      return fmt::format("every user may write {} (mode {:04o})", what, bits);
    case OtherWriters::kOtherGroup:
      return fmt::format("the users of group {} may write {} (mode {:04o})", writer.id, what, bits);
    case OtherWriters::kAclUser:
      return fmt::format("user {} may write {} by its ACL (mode {:04o})", writer.id, what, bits);
    case OtherWriters::kAclGroup:
      return fmt::format("the users of group {} may write {} by its ACL (mode {:04o})", writer.id, what,
                         bits);
  }
  return "";
}

}  // namespace qxagent
