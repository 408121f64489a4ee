// A recording systemd-run for the tests of what starts programs detached (the self-updater's installer,
// the uninstaller): a detached-start platform whose systemd-run is a stub that records each call and
// starts nothing, package platforms over it, and readers of what the stub recorded.
//
// Threads: the stub runs as its own process; the readers read its files from the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "processes/detached_process.h"
#include "processes/package_type.h"
#include "support/stub_program.h"
#include "support/temp_dir.h"
#include "support/text_lines.h"

namespace qxtest {

// The detached-start platform of a computer run by systemd whose systemd-run, in `dir`, records its calls
// like WriteRecordingStub and then notes the finished call: a detached start does not wait for it.
inline process_tools::DetachedStartPlatform StubDetachedStart(const std::filesystem::path& dir) {
  process_tools::DetachedStartPlatform detached;
  detached.systemd_marker = dir / "run-systemd-system";
  detached.systemd_run = WriteStubProgram(dir, "systemd-run",
                                          "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$0.args\"; done\n"
                                          "printf -- '--\\n' >> \"$0.args\"\n"
                                          "env > \"$0.env\"\n"
                                          "echo done >> \"$0.done\"");
  detached.effective_user_id = [] { return 0u; };
  std::filesystem::create_directories(detached.systemd_marker);
  return detached;
}

// The package platform of a tool that only starts programs detached (the uninstaller).
struct StubPackagePlatform {
  qxagent::PackageType package_type = qxagent::PackageType::Unsupported;
  process_tools::DetachedStartPlatform detached;
  std::filesystem::path temporary_base;
};

// A platform of stand-ins in `dir`: every detached start reaches the recording systemd-run. `Platform` is
// any platform with the members of StubPackagePlatform; the self-updater's tests get its
// LinuxPackagePlatform from package_fixture.h, whose plain function a call prefers to this template.
template <class Platform = StubPackagePlatform>
Platform StubPlatform(const std::filesystem::path& dir, qxagent::PackageType type) {
  Platform platform;
  platform.package_type = type;
  platform.detached = StubDetachedStart(dir);
  platform.temporary_base = dir / "scratch";
  std::filesystem::create_directories(platform.temporary_base);
  return platform;
}

// Elsewhere the double fork would run the real package manager, so a platform that is not the stub one
// ends the test with an exception rather than a failed assertion the test could run past.
template <class Platform>
void AssertStubPlatform(const Platform& platform, const std::filesystem::path& dir) {
  if (!std::filesystem::is_directory(platform.detached.systemd_marker) ||
      platform.detached.systemd_run.parent_path() != dir) {
    throw std::logic_error("the detached-start platform is not the test's stub systemd-run");
  }
}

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

// The command handed to bash through the stub systemd-run of its last call.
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

}  // namespace qxtest
