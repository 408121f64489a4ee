// What the installer tests share: test packages built with dpkg-deb, stub rpm tools, and the self-updater's
// platform over the recording systemd-run of fakes/processes/recording_systemd_run.h.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fakes/processes/recording_systemd_run.h"
#include "support/shell_command.h"
#include "toolkits/autoupdate/linux/installer_helper_linux.h"

namespace qxtest {

inline void WriteText(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// Builds "quorvex-agent" at `version` into `target` with `org_id` as "./var/opt/quorvex/org_id.txt" (none
// when `org_id` is null). The description holds a line " Version: 9.9" that must not count as the version.
inline void BuildTestDeb(const std::filesystem::path& scratch, const std::filesystem::path& target,
                         const std::string& version, const char* org_id) {
  const std::filesystem::path root = scratch / ("root-" + std::to_string(std::rand()));
  std::filesystem::create_directories(root / "DEBIAN");
  WriteText(root / "DEBIAN" / "control",
            "Package: quorvex-agent\nVersion: " + version +
                "\nArchitecture: all\nMaintainer: Test <test@localhost>\nDescription: test agent\n"
                " Version: 9.9\n");
  if (org_id != nullptr) {
    WriteText(root / "var" / "opt" / "quorvex" / "org_id.txt", org_id);
  }
  std::filesystem::create_directories(target.parent_path());
  const ShellResult built = RunShell("dpkg-deb --root-owner-group -b " + ShellQuote(root.string()) + " " +
                                     ShellQuote(target.string()) + " >/dev/null");
  ASSERT_EQ(built.exit_code, 0);
  std::filesystem::remove_all(root);
}

// The self-updater's platform over the stand-ins of recording_systemd_run.h.
inline auto_update::LinuxPackagePlatform StubPlatform(const std::filesystem::path& dir,
                                                      qxagent::PackageType type) {
  return StubPlatform<auto_update::LinuxPackagePlatform>(dir, type);
}

}  // namespace qxtest
