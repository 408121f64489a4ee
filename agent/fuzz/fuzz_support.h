// What the fuzz targets share: one scratch folder per fuzzing process, agent settings over it, and a log
// sink that formats every line and drops it, so that the agent's log lines (which carry the fuzzed
// text) are built as in the running agent without filling the terminal.
//
// Threads:  ScratchFolder and MakeFuzzSettings from the fuzzing thread; the sink from any thread.
// Errors:   a scratch folder that cannot be made ends the process (abort): the fuzzer cannot run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "foundation/agent_settings_manager.h"

namespace qxfuzz {

// A fresh folder below the system's temporary folder, made at the first call and removed when the
// process ends normally.
const std::filesystem::path& ScratchFolder();

// Registers the dropping sink at level Debug (once per process).
void InstallDroppingLogSink();

// Settings with every folder below `folder` ("cfg", "data", "data/states", "logs"), the agent id
// "fuzz-agent" and the organisation id "fuzz-org"; the folders are made here.
qxagent::AgentSettingsManager::Ptr MakeFuzzSettings(const std::filesystem::path& folder);

// Replaces the file at `path` (making its folder) by `contents`.
void WriteFile(const std::filesystem::path& path, const std::string& contents);

// The fuzzer's input as a text.
inline std::string AsText(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace qxfuzz
