// The download address rules: which package file names, binary ids and storage hosts the download manager
// accepts, and the https address of a package file that it downloads.
//
// Threads:  no state; any thread.
// Errors:   as each function says.
// Blocking: never.
#pragma once

#include <cstddef>
#include <string>

namespace qxagent {

// The package storage host used while the advanced setting "Cloud Web Seed Host" is not set.
inline constexpr char kPackageStorageHost[] = "packages.quorvex.invalid";

// Longest package file name that BuildDownloadUrl matches against its patterns; a longer one is refused
// at once, since the regular expression engine recurses per character and could overflow the stack.
inline constexpr std::size_t kMaxPackageNameLength = 1024;

// The value of the first "name" key of a bencoded text, found without parsing the whole text: the
// decimal length between ":name" and the next ':', then that many characters. "" when ":name" or the
// second ':' is missing, the length holds anything but digits, or the text is too short. An empty length
// raises std::invalid_argument and a length beyond unsigned long std::out_of_range.
std::string GetBencodedName(const std::string& text);

// The https URL of a package file on `host`, from its file name:
//   "builtin_<group>_builtin_file.dat"            -> https://<host>/builtin/<group>_builtin/file.dat?...
//   "customers_custom_<customer>_<group>_file.dat" ->
//   https://<host>/customers/custom/<customer>/<group>/file.dat?...
// with the query "?x-quorvex-agent-id=<agent_id>"; <group> is letters, digits and '-', '_' and a number. The
// '.' before "dat" may be any character. Raises quorvex_error kInvalidBuiltInPackageName for a name beginning
// with "builtin" that does not match, and kInvalidCustomPackageName for any other name that does not match
// (the empty one and one holding "builtin" later included); a name over kMaxPackageNameLength characters is
// refused the same way. `binary_id` is not used.
std::string BuildDownloadUrl(const std::string& host, const std::string& file_name,
                             const std::string& binary_id, const std::string& agent_id);

// Whether a server-sent binary id can name a file inside its download folder: not empty, no '/', no
// NUL byte.
bool IsAcceptedBinaryId(const std::string& binary_id);

// Whether a server-pushed host is a name or address with an optional port: [A-Za-z0-9.-]+ or a bracketed
// IPv6 address, then optionally ':' and digits. Nothing else may reach the URL or the shell.
bool IsAcceptedDownloadHost(const std::string& host);

}  // namespace qxagent
