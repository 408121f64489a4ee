// The inner steps of the download manager, as free functions so that each can be tested on its own, and
// the factory with the manager's seams (clock, periods, time limit, curl's program, the default host).
//
// Threads: the free functions keep no state and may run on any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "downloads/download_manager.h"
#include "downloads/metadata_request_queue.h"
#include "foundation/files/owned_removal.h"
#include "foundation/json/json.h"
#include "foundation/time/date_time.h"

namespace qxagent {

// The package storage host used while the advanced setting "Cloud Web Seed Host" is not set.
inline constexpr char kPackageStorageHost[] = "packages.quorvex.invalid";

// Longest package file name that BuildDownloadUrl matches against its patterns; a longer one is refused
// at once, since the regular expression engine recurses per character and could overflow the stack.
inline constexpr std::size_t kMaxPackageNameLength = 1024;

struct DownloadManagerOptions {
  // Deadlines of metadata requests and keep_until of downloads are judged by this clock.
  std::function<Timestamp()> clock = [] { return NowSeconds(); };
  // The download worker runs a pass at least this often.
  std::chrono::milliseconds worker_period = std::chrono::minutes(5);
  // A download still running after this long is stopped and fails.
  std::chrono::milliseconds download_limit = std::chrono::hours(23);
  // The first word of the download command: a command name or a path, trusted, put in unquoted.
  std::string curl_program = "curl";
  // The host used while "Cloud Web Seed Host" is not set.
  std::string default_host = kPackageStorageHost;
  MetadataRequestQueueParams metadata_queue;
};

// The manager with its seams set; MakeDownloadManager gives it with the defaults. Raises what
// MakeMetadataRequestQueue raises for the queue's params, and std::invalid_argument for a worker period
// or download limit out of range.
std::shared_ptr<IDownloadManager> MakeDownloadManagerWithOptions(std::weak_ptr<IMessageProcessor> processor,
                                                                 AgentSettingsManager::Ptr settings,
                                                                 DownloadManagerOptions options);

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

// Length of every download folder's name.
inline constexpr std::size_t kDownloadFolderNameLength = 8;

// The 8-character name of the binary's folder under the downloads folder: HashToBase36 of the binary id.
std::string GetDownloadFolderName(const std::string& binary_id);

// Whether `name` has the form GetDownloadFolderName gives: exactly kDownloadFolderNameLength characters,
// each a digit '0'-'9' or a capital 'A'-'Z'.
bool IsDownloadFolderName(const std::string& name);

// Whether a server-sent binary id can name a file inside its download folder: not empty, no '/', no
// NUL byte.
bool IsAcceptedBinaryId(const std::string& binary_id);

// Whether a server-pushed host is a name or address with an optional port: [A-Za-z0-9.-]+ or a bracketed
// IPv6 address, then optionally ':' and digits. Nothing else may reach the URL or the shell.
bool IsAcceptedDownloadHost(const std::string& host);

// The bash command that downloads `url` into `file`: curl fails on an HTTP error (--fail), takes the URL
// as written ([] and {} are not curl's globs: --globoff), speaks only https, also after a redirect
// (--proto =https --proto-redir =https), and the path and URL stand between double quotes, escaped, so
// that no value can end the quotes or expand. The manager runs it only for a URL that begins with
// "https://", with the agent's proxy in curl's environment.
std::string BuildCurlCommand(const std::string& program, const std::filesystem::path& file,
                             const std::string& url);

// Download records by binary id.
using DownloadRecords = std::unordered_map<std::string, Json>;

// The record part of a cleanup at `now`: a "metadata_requested" record whose "request_deadline" is a
// valid time not later than `now` becomes "failed" (kDownloadMetadataRequestFailed), and one whose deadline
// lies further ahead than a request's span (the clock went back) has it from `now` on; every record whose
// "keep_until" is later than `now` stays and its folder name is returned; every other one (keep_until past,
// equal to now, missing or unparsable) is removed.
std::set<std::string> ExpireDownloadRecords(DownloadRecords& records, Timestamp now);

// Whether `folder` is a folder the download manager made inside the downloads folder: a real folder (not a
// link) whose name IsDownloadFolderName accepts, holding nothing but regular files named "file.dat" (a
// download not finished) or "<binary id>.zip" for a binary id whose folder name is this folder's name.
bool IsDownloadManagerFolder(const std::filesystem::path& folder);

// The disk part of a cleanup: deletes every folder directly inside `downloads` whose name is not in
// `keep`; a missing folder is nothing to do. Deletes only what the manager made: a downloads folder that
// is one of `system_folders` (links resolved), or that holds any entry IsDownloadManagerFolder refuses (an
// operator's files or folders, a plain file, a link), or that cannot be listed whole, is logged at error
// level and nothing in it is deleted. A folder that cannot be deleted is logged ("Failed to remove
// download folder {}") and left.
void RemoveUnkeptDownloadFolders(const std::filesystem::path& downloads, const std::set<std::string>& keep,
                                 const std::vector<std::filesystem::path>& system_folders = SystemFolders());

}  // namespace qxagent
