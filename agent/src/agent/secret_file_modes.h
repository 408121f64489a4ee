// The files that hold the agent's secrets (its private key; the configuration, which may hold the proxy's
// password) must not be open to every user of the computer. The agent still starts when they are, as it
// always has, but says so at error level, so that the operator sees it in the log.
//
// Threads:   any; reads file modes only.
// Errors:    none: a file that is missing or cannot be looked at is left out.
#pragma once

#include <filesystem>
#include <vector>

namespace qxagent {

// "private_key.pem" in the configuration folder, and the configuration file itself.
std::vector<std::filesystem::path> SecretFilesOf(const std::filesystem::path& cfg_folder,
                                                 const std::filesystem::path& config_file);

// Logs "Secret file {} is open to every user (mode {:04o}); it should be readable by root only" at error
// level for each of `files` that users other than its owner and group may read or write. Returns how many
// were logged.
int LogSecretFilesOpenToEveryone(const std::vector<std::filesystem::path>& files);

}  // namespace qxagent
