// InstallerHelperLinux: the platform installer helper over dpkg and apt-get on DEB systems and over rpm,
// rpm2cpio, cpio and dnf, yum or zypper on RPM systems. Every path inserted into a bash command stands
// in double quotes, escaped, so a package path can neither split into words nor expand anything; the
// install commands of apt-get, dnf and yum put "--" before it, so that it is never read as an option
// (the self-updater hands an absolute path, which zypper and rpm cannot take for one either).
//
// CheckOrgId compares the package's org_id.txt with the agent's id, both without surrounding line feeds
// (and a carriage return before a final one), so DEB and RPM packages match alike; a package id "org id"
// matches every organisation, and a package whose id cannot be read matches none. The RPM read extracts
// into a scratch folder that the extracting script itself changes into (the agent's working folder never
// changes) and reads only a regular file there, never a link planted in the package.
//
// The install starts "/bin/bash -c -- <command>" detached (inside a systemd scope where systemd runs) and
// returns at once; its output goes to "quorvex_agent_update.log" in the logs folder.
//
// Threads:   no lock; the object holds only what LinuxPackagePlatform fixes.
// Errors:    the command runners' errors, a failure to make the temporary folder of the RPM organisation
//            read, and GetPackageManagerTool's kUnsupportedPackageManager pass to the caller.
// Blocking:  short commands up to 2 s each, "rpm -Kv" up to 30 s.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "processes/detached_process.h"
#include "processes/package_type.h"
#include "toolkits/autoupdate/platform_installer_helper.h"

namespace auto_update {

// What the helper runs, with the real system's values as defaults; tests put stand-ins here.
struct LinuxPackagePlatform {
  qxagent::PackageType package_type = qxagent::PackageType::Unsupported;
  std::filesystem::path bash = "/bin/bash";
  std::filesystem::path dpkg = "/usr/bin/dpkg";
  std::filesystem::path apt_get = "/usr/bin/apt-get";
  std::filesystem::path rpm = "/usr/bin/rpm";
  std::filesystem::path rpm2cpio = "/usr/bin/rpm2cpio";
  std::filesystem::path cpio = "/usr/bin/cpio";
  // The RPM package manager (dnf, yum or zypper); empty reads GetPackageManagerTool().
  std::function<std::filesystem::path()> package_manager_tool;
  process_tools::DetachedStartPlatform detached;
  // Where the RPM organisation read makes its scratch folder; empty is the system temporary folder.
  std::filesystem::path temporary_base;
};

// The platform of this computer: its primary package kind from the operating-system description.
LinuxPackagePlatform GetLinuxPackagePlatform();

std::unique_ptr<IPlatformInstallerHelper> MakeInstallerHelperLinux(LinuxPackagePlatform platform);

// The RPM install command for the manager `tool` (chosen by its file name: dnf, yum, zypper), the
// installer quoted and escaped, after "--"; "" for any other tool.
std::string BuildRpmInstallCommand(const std::filesystem::path& tool, const std::filesystem::path& installer);

// An organisation id without its surrounding line feeds (and a carriage return before a final one).
std::string TrimOrgId(const std::string& id);

// Whether "rpm -Kv" output tells a valid package: every value line "OK", "NOKEY" or "NOTTRUSTED" (case
// ignored). Empty output is invalid. Logs each value line.
bool IsRpmVerifyOutputValid(const std::string& output);

}  // namespace auto_update
