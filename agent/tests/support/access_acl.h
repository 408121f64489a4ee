// Access ACLs for tests, written as the kernel stores them in the "system.posix_acl_access" extended
// attribute (version 2, then entries of a 2-byte tag, a 2-byte permission set and a 4-byte id, all
// little-endian, sorted by tag and id), so that a test needs neither libacl nor setfacl.
#pragma once

#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace qxtest {

inline constexpr std::uint16_t kAclUserObject = 0x01;
inline constexpr std::uint16_t kAclUser = 0x02;
inline constexpr std::uint16_t kAclGroupObject = 0x04;
inline constexpr std::uint16_t kAclGroup = 0x08;
inline constexpr std::uint16_t kAclMask = 0x10;
inline constexpr std::uint16_t kAclOther = 0x20;
inline constexpr std::uint32_t kAclNoId = 0xffffffff;

struct AclEntry {
  std::uint16_t tag = 0;
  std::uint16_t perm = 0;
  std::uint32_t id = kAclNoId;
};

// The attribute's value for `entries`, given in the kernel's order.
inline std::string AccessAclValue(const std::vector<AclEntry>& entries, std::uint32_t version = 2) {
  std::string value;
  const auto put = [&value](std::uint32_t number, int size) {
    for (int i = 0; i < size; ++i) {
      value.push_back(static_cast<char>((number >> (8 * i)) & 0xffU));
    }
  };
  put(version, 4);
  for (const AclEntry& entry : entries) {
    put(entry.tag, 2);
    put(entry.perm, 2);
    put(entry.id, 4);
  }
  return value;
}

// A minimal ACL with one named entry besides the owner (rw), the owning group (r), the mask and others
// (none): the kernel then sets the mode's group bits to the mask's.
inline std::string AccessAclNaming(std::uint16_t tag, std::uint32_t id, std::uint16_t perm,
                                   std::uint16_t mask) {
  const AclEntry named{tag, perm, id};
  std::vector<AclEntry> entries = {{kAclUserObject, 06}};
  if (tag == kAclUser) {
    entries.push_back(named);
  }
  entries.push_back({kAclGroupObject, 04});
  if (tag == kAclGroup) {
    entries.push_back(named);
  }
  entries.push_back({kAclMask, mask});
  entries.push_back({kAclOther, 0});
  return AccessAclValue(entries);
}

// Sets the access ACL of `path`; the errno of the failure otherwise (ENOTSUP or EOPNOTSUPP for a file
// system without ACLs).
inline std::error_code SetAccessAcl(const std::filesystem::path& path, const std::string& value) {
  if (::setxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) != 0) {
    return {errno, std::generic_category()};
  }
  return {};
}

}  // namespace qxtest
