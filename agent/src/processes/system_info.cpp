/*
 * Collects facts about the computer from small system files, uname, lsblk and a shell, and turns
 * them into a hardware id, an OS record and a choice of package manager. GetOsInfo passes one JSON
 * object through a row of Add steps; the release file must be read before the package types, which
 * look up the ID it supplied. The description line and the primary package type are both worked
 * out from that record. The tool finder builds a record of its own for each search and keeps the
 * tool it finds behind a mutex.
 */
#include "processes/system_info.h"

#include <sys/utsname.h>

#include <array>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "foundation/errors/errors.h"
#include "foundation/log/logger.h"
#include "foundation/system/mutex.h"
#include "processes/launch_process.h"

namespace qxagent {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kProbePoll = 50ms;

// The distributions whose own package format the agent knows, by their os-release ID.
constexpr std::array<std::pair<std::string_view, PackageType>, 16> kDistroPackageTypes = {{
    {"debian", PackageType::DEB},
    {"kali", PackageType::DEB},
    {"ubuntu", PackageType::DEB},
    {"linuxmint", PackageType::DEB},
    {"amzn", PackageType::RPM},
    {"altlinux", PackageType::RPM},
    {"aurora", PackageType::RPM},
    {"centos", PackageType::RPM},
    {"fedora", PackageType::RPM},
    {"openmandriva", PackageType::RPM},
    {"rhel", PackageType::RPM},
    {"suse", PackageType::RPM},
    {"opensuse", PackageType::RPM},
    {"opensuse-leap", PackageType::RPM},
    {"opensuse-tumbleweed", PackageType::RPM},
    {"ol", PackageType::RPM},
}};

// os-release keys and the record names they fill.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kReleaseKeys = {{
    {"PRETTY_NAME", "PrettyName"},
    {"NAME", "Name"},
    {"VERSION_ID", "VersionId"},
    {"VERSION", "Version"},
    {"VERSION_CODENAME", "VersionCodeName"},
    {"ID", "Id"},
}};

// Returns a view into `text`, so the text must outlive the result. Only the ends are cut: trimming
// blanks from " a b " gives "a b", and a text made of nothing but `characters` gives an empty
// view.
std::string_view Trim(std::string_view text, std::string_view characters) {
  const auto first = text.find_first_not_of(characters);
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(characters);
  return text.substr(first, last - first + 1);
}

// The common launch settings of lsblk and the shell searches: no stop predicate, so a probe is
// bounded by its 90 s limit, and a child that does not outlive the agent.
process_tools::LaunchResult RunProbe(const std::filesystem::path& program,
                                     const std::vector<std::string>& arguments) {
  return process_tools::LaunchProcess(program, arguments, {}, kSystemProbeTimeout, nullptr,
                                      process_tools::Encoding::Utf8, kProbePoll, {},
                                      process_tools::ChildLifetime::kDiesWithAgent);
}

std::string ReadProductUuid(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string word;
  // The extraction skips leading white space and takes one word; a file that cannot be opened or
  // holds only blanks gives the empty text that sends GetHardwareId on to the disk serial.
  if (!in || !(in >> word)) {
    return "";
  }
  return std::string(Trim(word, "\r\n"));
}

std::string ReadDiskSerial(const std::filesystem::path& lsblk) {
  const process_tools::LaunchResult result =
      RunProbe(lsblk, {"--nodeps", "-no", "serial,type", "--dedup", "type", "-J"});
  if (result.GetExitCode() != 0) {
    QXLOG(qxlogger::TL::Info, "Can't read disk serial number. {}", result.GetStdErr());
    return "";
  }
  if (result.std_out_json.has_value()) {
    // The first entry that is a disk and has a non-empty text as serial wins. A null serial, as
    // for a virtual disk, or a "rom" entry with a serial is passed over.
    for (const Json& device : (*result.std_out_json)["blockdevices"].array_items()) {
      const Json& serial = device["serial"];
      if (serial.is_string() && !serial.string_value().empty() && device["type"] == Json("disk")) {
        return serial.string_value();
      }
    }
  }
  // Reached when the output was not JSON as well as when no disk had a serial, so the raw output
  // is logged to tell the two apart.
  QXLOG(qxlogger::TL::Info, "Can't read disk serial number. lsblk output: {}", result.GetStdOut());
  return "";
}

void AddUname(Json::object& record) {
  std::string machine;
  std::string release;
  struct utsname names {};
  // When uname fails both texts stay empty, and the two keys are still written below.
  if (uname(&names) == 0) {
    machine = names.machine;
    release = names.release;
  }
  record["Architecture"] = machine;
  record["Kernel"] = release;
}

// For the line PRETTY_NAME="Ubuntu 22.04" the key is PRETTY_NAME and the value loses its quotes,
// so the record gets "PrettyName" with Ubuntu 22.04. Keys are compared whole, so VERSION_ID is not
// taken for VERSION, and a commented line such as #ID=x matches nothing.
void AddReleaseLine(Json::object& record, std::string_view line) {
  line = Trim(line, "\r\n \t");
  const auto equals = line.find('=');
  if (line.empty() || equals == std::string_view::npos) {
    return;
  }
  const std::string_view key = Trim(line.substr(0, equals), "\r\n \t\"");
  // With '=' as the last character the rest is empty, and the key is recorded with an empty value.
  const std::string_view value = Trim(line.substr(equals + 1), "\r\n \t\"");
  for (const auto& [release_key, record_key] : kReleaseKeys) {
    if (key == release_key) {
      // The first occurrence of a key wins.
      record.emplace(std::string(record_key), std::string(value));
      return;
    }
  }
}

void AddReleaseFile(Json::object& record, const std::filesystem::path& file) {
  try {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      AddReleaseLine(record, line);
    }
  } catch (const std::runtime_error& error) {
    QXLOG(qxlogger::TL::Info, "Failed to get OS release information. {}", error.what());
  }
}

void AddPackageTypes(Json::object& record, const SystemProbePaths& paths) {
  try {
    // The emplace keeps an Id that the release file supplied and otherwise adds a null one, so the
    // record holds the key either way. A null Id reads as an empty text, which matches no
    // distribution in the table.
    const Json& id = record.emplace("Id", nullptr).first->second;
    Json::array names;
    for (PackageType type : GetPackageTypesForDistro(id.string_value(), paths)) {
      names.emplace_back(PackageTypeToString(type));
    }
    record["PackageManager"] = std::move(names);
  } catch (const qxerrors::quorvex_error& error) {
    QXLOG(qxlogger::TL::Info, "Failed to get package manager information. {}", error.what());
  }
}

void AddDesktops(Json::object& record, const std::vector<std::filesystem::path>& folders) {
  try {
    // The set sorts the names and merges duplicates: "ubuntu.desktop" present in both folders is
    // reported once.
    std::set<std::string> desktops;
    for (const std::filesystem::path& folder : folders) {
      if (!std::filesystem::exists(folder)) {
        continue;
      }
      for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        desktops.insert(entry.path().filename().string());
      }
    }
    // Written only after every folder has been listed, so a listing that throws leaves the key out
    // instead of giving a partial list.
    record["Desktops"] = Json::array(desktops.begin(), desktops.end());
  } catch (const std::runtime_error& error) {
    QXLOG(qxlogger::TL::Info, "Failed to get desktop environment information. {}", error.what());
  }
}

bool ProgramExists(const std::filesystem::path& program) {
  // A status that cannot be read counts as absent: the probe must not fail the whole record.
  std::error_code error;
  return std::filesystem::exists(program, error);
}

// The path a successful "command -v" printed; none when the shell did not find the program.
std::optional<std::filesystem::path> FindWithShell(const std::filesystem::path& shell,
                                                   const std::string& program) {
  // The program name becomes part of the shell text without quoting, so it must be a plain word,
  // as the fixed candidates in Find are.
  const process_tools::LaunchResult result = RunProbe(shell, {"-c", "command -v " + program});
  if (result.GetExitCode() != 0) {
    return std::nullopt;
  }
  const std::string output = result.GetStdOut();
  // Cuts the newline the shell prints after the path: "/usr/bin/dnf\n" becomes "/usr/bin/dnf". The
  // view points into `output`, which is why the text is held in a local first.
  const std::string_view printed = Trim(output, " \n");
  if (printed.empty()) {
    return std::nullopt;
  }
  return std::filesystem::path(printed);
}

}  // namespace

std::string GetHardwareId(const SystemProbePaths& paths) {
  std::string id = ReadProductUuid(paths.product_uuid_file);
  if (id.empty()) {
    // lsblk is started only when the UUID file gave nothing, so the usual case runs no program.
    id = ReadDiskSerial(paths.lsblk_program);
  }
  QXLOG(qxlogger::TL::Info, "Hardware id: {}", id);
  return id.empty() ? "none" : id;
}

Json GetOsInfo(const SystemProbePaths& paths) {
  Json::object record;
  AddUname(record);
  AddReleaseFile(record, paths.os_release_file);
  AddPackageTypes(record, paths);
  AddDesktops(record, paths.session_folders);
  return Json(std::move(record));
}

std::string FormatOsDescription(const Json& os_info) {
  return "Linux;" + os_info["Name"].string_value() + " " + os_info["Version"].string_value() + ";Kernel " +
         os_info["Kernel"].string_value() + ";Arch " + os_info["Architecture"].string_value();
}

std::string GetOsDescription(const SystemProbePaths& paths) {
  return FormatOsDescription(GetOsInfo(paths));
}

// The distribution's own format goes in first, even if its program is absent, because
// GetPrimaryPackageType takes the first name. "ubuntu" with rpm installed gives DEB, RPM; an
// unlisted distribution with both programs gives RPM, DEB and so counts as an RPM system.
std::vector<PackageType> GetPackageTypesForDistro(const std::string& distro_id,
                                                  const SystemProbePaths& paths) {
  std::vector<PackageType> types;
  PackageType own = PackageType::Unsupported;
  for (const auto& [id, type] : kDistroPackageTypes) {
    if (distro_id == id) {
      own = type;
      types.push_back(type);
      break;
    }
  }
  if (own != PackageType::RPM && ProgramExists(paths.rpm_program)) {
    types.push_back(PackageType::RPM);
  }
  if (own != PackageType::DEB && ProgramExists(paths.dpkg_program)) {
    types.push_back(PackageType::DEB);
  }
  if (types.empty()) {
    types.push_back(PackageType::Unsupported);
  }
  return types;
}

PackageType GetPrimaryPackageType(const Json& os_info) {
  const Json::array& names = os_info["PackageManager"].array_items();
  PackageType type = PackageType::Unsupported;
  if (!names.empty()) {
    // Only the first name is looked at; later names are not tried when it is unknown.
    ParsePackageType(names.front().string_value(), &type, true);
  }
  return type;
}

PackageManagerToolFinder::PackageManagerToolFinder(SystemProbePaths paths) : paths_(std::move(paths)) {}

std::filesystem::path PackageManagerToolFinder::Get() {
  MutexLock lock(mutex_);
  // The lock is held during the search, so other callers wait for it: on an RPM system that can be
  // three shell runs of 90 s, about 270 s. If Find throws, `tool_` stays empty.
  if (!tool_) {
    tool_ = Find();
  }
  return *tool_;
}

std::filesystem::path PackageManagerToolFinder::Find() const {
  const PackageType type = GetPrimaryPackageType(GetOsInfo(paths_));
  std::vector<std::string> candidates;
  if (type == PackageType::DEB) {
    candidates = {"apt-get"};
  } else if (type == PackageType::RPM) {
    // The order is the preference: where both dnf and yum are installed, dnf is used.
    candidates = {"dnf", "yum", "zypper"};
  }
  for (const std::string& candidate : candidates) {
    if (auto tool = FindWithShell(paths_.shell_program, candidate)) {
      return *tool;
    }
  }
  throw qxerrors::quorvex_error(qxerrors::kUnsupportedPackageManager, PackageTypeToString(type));
}

std::filesystem::path GetPackageManagerTool() {
  // Built on the first call and shared by all later ones, so the tool is searched for once per
  // process after a success.
  static PackageManagerToolFinder finder;
  return finder.Get();
}

}  // namespace qxagent
