// Diagnostic dump: the agent's own logs and state files packed into one zip archive in the dumps folder,
// under a name the server chooses, and handed over in Base64 pieces of at most 20971520 bytes.
//
// The first DOWNLOAD_DMP_REQUEST for a name with "start_offset" 0 builds the archive. A dump folder (the
// dumps folder joined with the name's stem) receives "logs" (each ".log" file of the logs folder zipped
// alone into stem + ".zip", each ".zip" archive copied as it is) and "states" (each ".json" file of the
// states folder zipped alone); only regular files lying directly in those folders are taken. The dump
// folder is zipped with recursion and without compression into an archive inside the dump folder, which
// receives the build's mark (kDumpArchiveMark, as the zip's comment: the archive's last bytes), is flushed
// to disk and only then takes the archive's name (never replacing an entry there); the dump folder is
// removed, also when that failed. Every later request for the name reads the stored archive; DELETE_DMP
// removes it. At most three archives are kept: once a new one is built, the oldest of the others are
// removed.
//
// Built archives. Only a regular file of the agent's own user, with one name, never reached through a
// link, whose zip entries are all a dump's names and which carries the mark counts as an archive a build
// made: only such a file is sent, removed by DELETE_DMP or by the bound. Anything else at an archive's
// name (another program's zip, a dump of an agent that did not mark its dumps) is never sent nor removed
// nor built over: a request for it is answered 0x90a, and it is named once at level Error. So is a file at
// an archive's name that is not sent: a link, a file with a second name, another user's, not a regular
// file.
//
// Names. "file" must be a plain name: one holding '/', '\' or a NUL byte, or whose stem is "." or ".."
// ("..zip", "...zip"), is refused (0x902) before anything is touched, and one without an extension gives
// 0x90d. The extension runs from the last dot to the end, unless that dot is the first character. A build
// never removes what it did not make: the dump folder's path must be free or hold a folder (left by an
// earlier build), and neither it nor anything below it may be a folder of the agent (configuration,
// data, logs, states, messages, temporary, update, downloads, dumps); a folder there is removed only when
// a build made it (diagnostic_dump_folder.h: the agent's own, mode 0700, holding only what a build puts
// there); otherwise 0x904, nothing is removed and the entry is named once at level Error. No text of the
// server reaches a shell: zip is started directly.
//
// Numbers. "start_offset" and "length" are read as 32-bit integers, saturated at the int32 limits, and a
// non-number reads 0; the answer echoes them as read. offset + length is computed in 64 bits.
//
// Threads:   no state in memory (the dumps folder is the whole state); the caller runs one request at a
//            time (the dump handler's worker). Two calls for the same name at once are not guarded against.
// Errors:    every refusal and every expected failure is an answer whose "result" is the error's text,
//            with "length" 0, "total_size" 0 and "data" "". A logs, states or dumps folder that exists but
//            cannot be listed raises std::filesystem::filesystem_error, and no answer is made; a single
//            entry that cannot be sized or dated is listed as "Unknown" with size 0.
// Blocking:  a build copies files and runs zip once per log and state file and once for the archive
//            (each run up to the zip program's time limit; `stop` ends a run and fails the build with
//            0x903). A read holds one piece (at most 20 MiB) and its Base64 text.
#pragma once

#include <string_view>

#include "foundation/json/json.h"
#include "foundation/settings/agent_settings_manager.h"
#include "processes/launch_result.h"
#include "processes/zip_archive.h"

namespace qxagent {

// The most bytes one piece carries.
inline constexpr int kMaxDumpPieceLength = 20971520;

// The comment a build writes into its archive's end record, by which a stored archive is known as one a
// build of the agent made.
inline constexpr std::string_view kDumpArchiveMark = "quorvex_agent diagnostic dump";

// Handles one DOWNLOAD_DMP_REQUEST and returns the DOWNLOAD_DMP_RESPONSE to send ("message_type",
// "agent_id", "result", "file", "start_offset", "length", "total_size", "data"). `stop` is polled during a
// build and passed to the zip runs.
Json ProcessDmpRequest(const Json& request, const AgentSettingsManager::Ptr& settings,
                       process_tools::StopPendingFunc stop, const ZipProgram& zip = {});

// Handles one DELETE_DMP: true when nothing the agent made is left at the archive's path (removed now,
// nothing was there, or what is there is no archive a build made: named once at level Error and left);
// false for a name that is empty or not plain, and for a removal that failed.
bool RemoveDmpFile(const Json& request, const AgentSettingsManager::Ptr& settings);

}  // namespace qxagent
