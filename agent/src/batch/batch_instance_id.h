// The names of one run of an automation: the batch instance id the server knows it by ("{id}_{suffix}",
// the suffix being the run's time in file-name form, optionally followed by "_" and the schedule's zone
// name) and the name of the folder that keeps the run's stored state.
//
// Both depend only on the record's "id" and "instance_id_suffix" (or "instance_start_time" where the
// suffix is empty), so the run, the pool's clean-up and a restarted agent all find the same names.
//
// Threads: pure functions; any thread.
// Errors:  nothing raises; a text that is no batch instance id is refused through the result.
#pragma once

#include <string>
#include <utility>

#include "foundation/files/owned_removal.h"
#include "foundation/json/json.h"

namespace qxagent {

// The record's "id", "_" and its "instance_id_suffix"; an empty suffix is replaced by the record's
// "instance_start_time" (server form) written in file-name form ("0000-00-00_00-00-00" when it does not
// parse).
std::string GetBatchInstanceId(const Json& instance);

// Splits "{id}_{YYYY-MM-DD_hh-mm-ss}" or "{id}_{YYYY-MM-DD_hh-mm-ss}_{part without '_'}" into the id
// (which may hold '_', but not be empty) and the suffix (the time with its part). The time must be a valid
// time after 1970. True on success; false, leaving `out` unchanged, otherwise. GetBatchInstanceId of
// {"id": id, "instance_id_suffix": suffix} gives back every accepted text that does not end with '_'.
bool ParseBatchInstanceId(const std::string& text, std::pair<std::string, std::string>& out);

// Eight characters of "0-9A-Z": HashToBase36 of {"id": ..., "instance_start_time": <the suffix, or the
// start time when the suffix is empty>} in the agent's JSON layout.
std::string MakeInstanceFolderName(const Json& instance);

// Whether `name` has the form MakeInstanceFolderName gives: eight characters of "0-9A-Z".
bool IsInstanceFolderName(const std::string& name);

// The folders of runs under the states folder's "instance": the only entries there the agent removes, and
// only while each holds nothing but the run's own documents (regular files of the agent's user).
const OwnedEntryForm& InstanceFolderForm();

}  // namespace qxagent
