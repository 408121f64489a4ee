#include "foundation/files/owned_entry_check.h"

#include <fmt/format.h>
#include <unistd.h>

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

}  // namespace

EntryRefusal CheckOwnedEntry(const struct stat& status, const OwnedEntryRule& rule) {
  if (S_ISLNK(status.st_mode) && rule.type != EntryType::kAny) {
    return EntryRefusal::kSymbolicLink;
  }
  if (!TypeMatches(rule.type, status.st_mode)) {
    return EntryRefusal::kWrongType;
  }
  if (!OwnerMatches(rule.owners, status.st_uid)) {
    return EntryRefusal::kOtherOwner;
  }
  if (rule.one_name && S_ISREG(status.st_mode) && status.st_nlink != 1) {
    return EntryRefusal::kOtherNames;
  }
  const mode_t mode = status.st_mode & 07777;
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
  if ((status.st_mode & S_IWGRP) != 0 && status.st_gid != 0 && status.st_gid != ::getegid()) {
    return OtherWriters::kOtherGroup;
  }
  return OtherWriters::kNone;
}

}  // namespace qxagent
