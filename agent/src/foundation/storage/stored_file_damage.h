// StoredFileDamage: the one line that names a stored file which exists but does not parse, and whose
// bytes were kept beside it as "<name>.unreadable".
//
// The agent reads some stored files (the advanced settings, the first-install time) while it builds its
// settings, before its log is set up; a line logged then would reach no sink, and the damage would go
// unnamed. So a report made while no sink takes errors is held (at most kHeldDamageReports of them) until
// LogStoredFileDamageFoundBeforeTheLog, which the command calls once its log is set up.
//
// Threads:   both functions from any thread.
// Errors:    neither raises.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace qxagent {

inline constexpr std::size_t kHeldDamageReports = 64;

// Logs at error level "Stored file {path} cannot be parsed ({error}); it reads as nothing stored and is
// kept as {copy}", or holds the line while no sink takes errors.
void ReportStoredFileDamage(const std::filesystem::path& path, const std::string& error,
                            const std::filesystem::path& copy);

// Logs at error level the lines held since the start (or the last call), and forgets them.
void LogStoredFileDamageFoundBeforeTheLog();

}  // namespace qxagent
