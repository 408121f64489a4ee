#pragma once

// The end of a zip archive that the agent marks as its own: the mark is the archive's comment, the last
// bytes of the file, written once zip has made the archive; an archive counts as marked only when it ends
// in the mark and every entry of its central directory has a name its caller allows.
// Threads: any; nothing is shared. Ownership: nothing is kept; the caller's descriptor stays open.
// Errors: nothing is thrown; a read that fails or a zip that does not parse is "not marked", a mark that
// cannot be written gives its reason. Blocking: reads and writes of the file, and an fsync.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace qxagent {

// Whether the open file of `size` bytes is a zip whose end record carries `mark` as its comment and whose
// entries are all allowed by `is_allowed_entry`. Only the end record and the central directory are read,
// each bounded; a zip64 archive, a directory larger than the bound or one that does not parse fails.
bool ZipCarriesMarkAndOnlyEntries(int fd, std::uint64_t size, std::string_view mark,
                                  const std::function<bool(const std::string&)>& is_allowed_entry);

// Writes `mark` into the zip at `built` as its comment: the comment's length in the end record, and the
// mark after it. The file is opened without following a link, must be the agent's own with one name and
// must end in an end record without a comment, as zip writes it; it is flushed to disk before the mark
// counts. Why it could not be marked, or "".
std::string MarkZipArchive(const std::filesystem::path& built, std::string_view mark);

}  // namespace qxagent
