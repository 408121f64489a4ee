// System identification: what the agent tells the server about the computer it runs on (the hardware id
// and a one-line description in every HANDSHAKE), and what the package code needs to know (the package
// formats the system installs, and which package manager to run).
//
// Every probe reads the system afresh on each call, except the package-manager tool, which is found once
// per finder and then kept. Probes never raise: a missing source gives an empty or neutral result and a
// log line (the hardware id "none", a record without the missing keys). Only the package-manager search
// raises, because its callers cannot go on without a tool.
//
// Threads:  every function may be called from any thread at once.
// Blocking: functions that run programs (lsblk, sh) block their caller for up to 90 s per run.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json/json.h"
#include "foundation/system/mutex.h"
#include "processes/package_type.h"

namespace qxagent {

// Where the probes look. The defaults are the real system's; tests point them into a temporary folder.
struct SystemProbePaths {
  std::filesystem::path product_uuid_file = "/sys/class/dmi/id/product_uuid";
  std::filesystem::path os_release_file = "/etc/os-release";
  std::filesystem::path lsblk_program = "/usr/bin/lsblk";
  // Runs the "command -v" searches for the package managers.
  std::filesystem::path shell_program = "/bin/sh";
  // Their presence adds RPM or DEB to the package formats of any distribution.
  std::filesystem::path rpm_program = "/usr/bin/rpm";
  std::filesystem::path dpkg_program = "/usr/bin/dpkg";
  // Folders of installed desktop-session entries, read in this order.
  std::vector<std::filesystem::path> session_folders = {"/usr/share/xsessions",
                                                        "/usr/share/wayland-sessions"};
};

// Time limit of each program a probe runs.
inline constexpr std::chrono::milliseconds kSystemProbeTimeout{90000};

// The product UUID of the machine, else the serial of its first disk that has one (from lsblk), else
// "none". Never empty. Logs "Hardware id: {}" with what it found (empty when nothing).
std::string GetHardwareId(const SystemProbePaths& paths = {});

// The operating-system record, a JSON object:
//   "Architecture", "Kernel"    from uname (empty texts when uname fails);
//   "PrettyName", "Name", "VersionId", "Version", "VersionCodeName"
//                               from the os-release file, each only when the file holds it;
//   "Id"                        from the os-release file, null when the file has no ID;
//   "PackageManager"            names of GetPackageTypesForDistro(Id), primary first;
//   "Desktops"                  sorted, unique file names of the desktop-session entries; left out when a
//                               session folder cannot be listed.
// Each step logs its own failure and lets the next one run.
Json GetOsInfo(const SystemProbePaths& paths = {});

// "Linux;" Name " " Version ";Kernel " Kernel ";Arch " Architecture, with a missing key giving nothing,
// such as "Linux;Ubuntu 22.04.4 LTS (Jammy Jellyfish);Kernel 5.15.0-105-generic;Arch x86_64".
std::string FormatOsDescription(const Json& os_info);
// FormatOsDescription(GetOsInfo(paths)).
std::string GetOsDescription(const SystemProbePaths& paths = {});

// The package formats the system installs, never empty: the distribution's own format (by its os-release
// ID, compared exactly), then RPM when the rpm program exists and DEB when dpkg exists, each only once;
// Unsupported alone when none applies.
std::vector<PackageType> GetPackageTypesForDistro(const std::string& distro_id,
                                                  const SystemProbePaths& paths = {});

// The format named first under "PackageManager" (case ignored); Unsupported when the list is missing or
// empty, or its first name is unknown.
PackageType GetPrimaryPackageType(const Json& os_info);

// Finds the package-manager program of the computer once and keeps it: apt-get on a DEB system; on an RPM
// system the first of dnf, yum and zypper that the shell's "command -v" finds.
//
// Threads:  Get may be called from any thread; concurrent first calls wait for one search.
// Errors:   Get raises quorvex_error kUnsupportedPackageManager ("Package manager for {} is unsupported",
//           with the primary package type's name) for any other package type or when no tool is found;
//           nothing is kept then, so the next call searches again.
// Blocking: the first successful Get runs up to three programs of 90 s each; later calls return at once.
class PackageManagerToolFinder {
 public:
  explicit PackageManagerToolFinder(SystemProbePaths paths = {});

  std::filesystem::path Get();

 private:
  std::filesystem::path Find() const;

  // Constant after construction.
  const SystemProbePaths paths_;
  Mutex mutex_;
  std::optional<std::filesystem::path> tool_ QX_GUARDED_BY(mutex_);
};

// The process-wide finder on the real system paths.
std::filesystem::path GetPackageManagerTool();

}  // namespace qxagent
