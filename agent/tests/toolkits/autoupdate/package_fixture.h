// What the installer tests share: test packages built with dpkg-deb, stub rpm tools, and a detached-start
// platform whose systemd-run is a recording stub that starts nothing.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/shell_command.h"
#include "support/stub_program.h"
#include "support/temp_dir.h"
#include "support/text_lines.h"
#include "toolkits/autoupdate/linux/installer_helper_linux.h"

namespace qxtest {

inline void WriteText(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// Builds "quorvex-agent" at `version` into `target` with `orgId` as "./var/opt/quorvex/org_id.txt" (none
// when `orgId` is null). The description holds a line " Version: 9.9" that must not count as the version.
inline void BuildTestDeb(const std::filesystem::path& scratch, const std::filesystem::path& target,
                         const std::string& version, const char* orgId) {
  const std::filesystem::path root = scratch / ("root-" + std::to_string(std::rand()));
  std::filesystem::create_directories(root / "DEBIAN");
  WriteText(root / "DEBIAN" / "control",
            "Package: quorvex-agent\nVersion: " + version +
                "\nArchitecture: all\nMaintainer: Test <test@localhost>\nDescription: test agent\n"
                " Version: 9.9\n");
  if (orgId != nullptr) {
    WriteText(root / "var" / "opt" / "quorvex" / "org_id.txt", orgId);
  }
  std::filesystem::create_directories(target.parent_path());
  const ShellResult built = RunShell("dpkg-deb --root-owner-group -b " + ShellQuote(root.string()) + " " +
                                     ShellQuote(target.string()) + " >/dev/null");
  ASSERT_EQ(built.exit_code, 0);
  std::filesystem::remove_all(root);
}

// The command handed to bash through the stub systemd-run of its last call.
// The arguments of the last systemd-run call. The stub's record separates calls with a line "--", so
// the "--" before the bash command splits one call in two; they are joined back here.
inline std::vector<std::string> LastSystemdRunCall(const std::filesystem::path& dir) {
  const auto calls = StubCalls(dir, "systemd-run");
  if (calls.size() < 2) {
    return {};
  }
  std::vector<std::string> call = calls[calls.size() - 2];
  call.push_back("--");
  call.insert(call.end(), calls.back().begin(), calls.back().end());
  return call;
}

// Waits until the stub systemd-run has finished `count` calls in all; false after 30 s.
inline bool WaitForSystemdRunCalls(const std::filesystem::path& dir, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (SplitLines(ReadFile(dir / "systemd-run.done")).size() < count) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline std::string DetachedCommand(const std::filesystem::path& dir) {
  const std::vector<std::string> call = LastSystemdRunCall(dir);
  const auto dash = std::find(call.begin(), call.end(), "-c");
  if (dash == call.end() || dash == call.begin() || call.end() - dash != 3 || dash[1] != "--" ||
      std::filesystem::path(dash[-1]).filename() != "bash") {
    ADD_FAILURE() << "unexpected systemd-run call: " << ::testing::PrintToString(call);
    return "";
  }
  return dash[2];
}

// Whether the last systemd-run call hands `name` to the program as an entry of the caller's map.
inline bool HasSetenv(const std::filesystem::path& dir, const std::string& name) {
  const std::vector<std::string> call = LastSystemdRunCall(dir);
  return std::find(call.begin(), call.end(), "--setenv=" + name) != call.end();
}

// Whether systemd-run's own environment holds `line` ("NAME=VALUE").
inline bool HasVariable(const std::filesystem::path& dir, const std::string& line) {
  const auto environment = StubEnvironment(dir, "systemd-run");
  return std::find(environment.begin(), environment.end(), line) != environment.end();
}

// A platform of stand-ins in `dir`: every detached start reaches the recording systemd-run.
inline auto_update::LinuxPackagePlatform StubPlatform(const std::filesystem::path& dir,
                                                      qxagent::PackageType type) {
  auto_update::LinuxPackagePlatform platform;
  platform.package_type = type;
  platform.detached.systemd_marker = dir / "run-systemd-system";
  // Records like WriteRecordingStub, then notes the finished call: a detached start does not wait for it.
  platform.detached.systemd_run =
      WriteStubProgram(dir, "systemd-run",
                       "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$0.args\"; done\n"
                       "printf -- '--\\n' >> \"$0.args\"\n"
                       "env > \"$0.env\"\n"
                       "echo done >> \"$0.done\"");
  platform.detached.effective_user_id = [] { return 0u; };
  std::filesystem::create_directories(platform.detached.systemd_marker);
  platform.temporary_base = dir / "scratch";
  std::filesystem::create_directories(platform.temporary_base);
  return platform;
}

// Elsewhere the double fork would run the real package manager, so a platform that is not the stub one
// ends the test with an exception rather than a failed assertion the test could run past.
inline void AssertStubPlatform(const auto_update::LinuxPackagePlatform& platform,
                               const std::filesystem::path& dir) {
  if (!std::filesystem::is_directory(platform.detached.systemd_marker) ||
      platform.detached.systemd_run.parent_path() != dir) {
    throw std::logic_error("the detached-start platform is not the test's stub systemd-run");
  }
}

}  // namespace qxtest
