// The package name of a deploy-update step (the server's update id up to ", Architecture: ") through the
// real download and install command builders, for each package manager they know, run by bash as the
// action runs them, with the argument printer standing in for apt-get, dnf, yum and zypper. A name the
// builders take must reach the package manager as exactly one argument, byte for byte but for its zero
// bytes (bash drops them from any script it reads), in the place a plain name takes; the other arguments
// stay as they are. A name may also be refused (quorvex_error), and must be when the package manager
// could read it as anything but one package: a leading or trailing '-', a path, a pattern, a glob, a
// version or release selector, a blank or a control character.
// The first byte chooses the manager, the package type and the command; the rest is the name.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "batch/actions/action_deploy_update_internal.h"
#include "foundation/errors/errors.h"
#include "fuzz_support.h"
#include "processes/script_runner.h"

namespace {

using qxfuzz::kScriptLimit;
using qxfuzz::kScriptPoll;
using qxfuzz::Require;
// The name whose place in the arguments each command's template records.
constexpr char kPlainName[] = "qx-plain-name";

struct Manager {
  const char* tool;
  const char* type;
};
const std::array<Manager, 5> kManagers = {
    {{"apt-get", "DEB"}, {"dnf", "RPM"}, {"yum", "RPM"}, {"zypper", "RPM"}, {"dnf", "DEB"}}};

// A Debian name that apt-get could read as a pattern reaches it only after dpkg-query beside it has found
// the package installed: this stand-in finds every package installed, so that the command runs on.
void EnsureInstalledDpkgQuery(const std::filesystem::path& folder) {
  const std::filesystem::path program = folder / "dpkg-query";
  std::error_code error;
  if (!std::filesystem::exists(program, error)) {
    { std::ofstream(program) << "#!/bin/sh\necho 'install ok installed'\n"; }
    std::filesystem::permissions(program, std::filesystem::perms::owner_all, error);
  }
}

std::string Build(const Manager& manager, bool install, const std::string& name) {
  const std::filesystem::path tool = qxfuzz::StandInProgram(manager.tool);
  EnsureInstalledDpkgQuery(tool.parent_path());
  return install ? qxagent::BuildUpdateInstallCommand(tool, name, manager.type)
                 : qxagent::BuildUpdateDownloadCommand(tool, name, manager.type);
}

// The script as the action runs it: bash reading it on its standard input, no variables of its own.
std::vector<std::string> Run(const std::string& script) {
  const process_tools::LaunchResult result = process_tools::RunScript(
      process_tools::ScriptEngineType::Bash, script, {}, kScriptLimit, nullptr, kScriptPoll);
  Require(!result.IsTimedOut() && result.GetExitCode() == 0);
  return qxfuzz::DecodePrintedArguments(result.GetStdOut());
}

// The arguments of one command for the plain name, made once per command.
const std::vector<std::string>& Template(std::size_t manager, bool install) {
  static std::map<std::pair<std::size_t, bool>, std::vector<std::string>> templates;
  const auto key = std::make_pair(manager, install);
  auto found = templates.find(key);
  if (found == templates.end()) {
    found = templates.emplace(key, Run(Build(kManagers[manager], install, kPlainName))).first;
  }
  return found->second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qxfuzz::InstallDroppingLogSink();
  if (size == 0) {
    return 0;
  }
  const std::size_t manager = (data[0] >> 1) % kManagers.size();
  const bool install = (data[0] & 1) != 0;
  const std::string name = qxfuzz::AsText(data + 1, size - 1);

  std::string script;
  try {
    script = Build(kManagers[manager], install, name);
  } catch (const qxerrors::quorvex_error&) {
    return 0;
  }
  // Characters that a package manager reads as more than part of a name. One ':' may stand in a Debian
  // name, before its architecture ("libc6:i386"), which apt-get takes for one package.
  constexpr std::string_view kNeverInAName = "/?*=[]!,~@:()<>\\\"'`$;&|{}^%#";
  const bool debian = std::string_view(kManagers[manager].type) == "DEB";
  const std::size_t colon = name.find(':');
  const bool architecture =
      debian && colon != std::string::npos && name.find(':', colon + 1) == std::string::npos;
  Require(!name.empty() && name.front() != '-' && name.back() != '-');
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const auto byte = static_cast<unsigned char>(c);
    const bool allowed_colon = architecture && i == colon && i > 0 && name[i - 1] != '-';
    Require(byte > 0x20 && byte < 0x7f && (allowed_colon || kNeverInAName.find(c) == std::string_view::npos));
  }
  std::vector<std::string> expected = Template(manager, install);
  std::size_t places = 0;
  for (std::string& argument : expected) {
    if (argument == kPlainName) {
      argument = qxfuzz::WithoutZeroBytes(name);
      ++places;
    }
  }
  Require(places == 1);
  Require(Run(script) == expected);
  return 0;
}
