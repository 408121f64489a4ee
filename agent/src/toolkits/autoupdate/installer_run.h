// The self-updater's installer on disk: whether the installer at the installer path is a target's, and the
// run of the package command that installs it over the running agent.
//
// Threads:   any thread; nothing is kept between calls. The helper serialises its own package commands.
// Ownership: borrows the helper and the settings for the call.
// Errors:    IsInstallerOnDisk catches every std::exception of the helper (logged, false); RunInstaller
//            raises what the helper's UpdateOfMyself raises.
// Blocking:  both run package commands (rpm, dpkg-deb, systemd-run) and wait for them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "foundation/settings/agent_settings_manager.h"
#include "toolkits/autoupdate/installer_helper.h"
#include "toolkits/autoupdate/update_state.h"

namespace auto_update {

// The version parts that every comparison of the self-updater looks at (TruncateVersion).
inline constexpr std::size_t kComparedParts = 3;

// Whether the installer at `installer_path` is of `version` (compared in its first parts) and verified. An
// installer of that version that fails verification is deleted.
bool IsInstallerOnDisk(IInstallerHelper& helper, const std::filesystem::path& installer_path,
                       const std::string& version);

// Starts the install of the installer at `installer_path`, a downgrade when `type` says so; true when the
// install was initiated. The caller changes the update state around it.
bool RunInstaller(IInstallerHelper& helper, const qxagent::AgentSettingsManager::Ptr& settings,
                  const std::filesystem::path& installer_path, UpdateType type);

}  // namespace auto_update
