// The agent's command line over recording parts, for the command tests: the commands run as in the
// executable, in a process of their own (each registers process-wide log sinks and signal dispositions),
// with the seams that a test cannot reach through the command line set from the environment:
//   QX_TEST_REMOVAL        "fail": the removal raises; "wait": it creates "removal-started" in
//                          QX_TEST_DIR and reports exit code 0 once "removal-release" appears there (at most
//                          60 s); "unsupported" and "unknown-rpm-manager": the real removal refuses (a
//                          package type it does not know, an RPM manager "/sbin/apk") and starts nothing;
//                          "apt-get": the real removal of a DEB system, waited for, through the real bash
//                          and the double fork, running the stand-in QX_TEST_APT_GET (refused unless it
//                          lies in QX_TEST_DIR: never the real apt-get).
//   QX_TEST_ACK_PORT       the server port of `notify-uninstall` (with fixed HANDSHAKE sources);
//                          QX_TEST_ACK_WINDOW_MS its window.
// daemon and console run the recording parts of core/recording_agent_parts.h and the real stop waiter.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "agent/agent_commands.h"
#include "agent/command_line.h"
#include "fakes/core/recording_agent_parts.h"
#include "fakes/messages/fixed_handshake_sources.h"
#include "foundation/system/process_start.h"

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The real removal start over a platform that can start nothing: a package type it does not know, or an
// RPM manager with no remove command.
UninstallAgent::UninstallResult RefusedRemoval(const qxagent::AgentSettingsManager::Ptr& settings,
                                               qxagent::PackageType type) {
  UninstallAgent::UninstallPlatform platform;
  platform.package_type = [type] { return type; };
  platform.package_manager_tool = [] { return std::filesystem::path("/sbin/apk"); };
  platform.bash = "/nonexistent/bash";
  return UninstallAgent::UninstallAndWait(
      settings, [] { return false; }, platform);
}

UninstallAgent::UninstallResult StandInRemoval(const qxagent::AgentSettingsManager::Ptr& settings) {
  const std::filesystem::path dir = Env("QX_TEST_DIR");
  const std::filesystem::path apt_get = Env("QX_TEST_APT_GET");
  UninstallAgent::UninstallPlatform platform;
  platform.package_type = [] { return qxagent::PackageType::DEB; };
  platform.apt_get = apt_get;
  platform.detached.systemd_marker = dir / "no-systemd";
  if (dir.empty() || apt_get.parent_path() != dir / "bin" ||
      std::filesystem::exists(platform.detached.systemd_marker)) {
    throw std::logic_error("the stand-in apt-get must be QX_TEST_DIR/bin/<name>, with no systemd marker");
  }
  return UninstallAgent::UninstallAndWait(
      settings, [] { return false; }, platform);
}

UninstallAgent::UninstallResult Removal(const qxagent::AgentSettingsManager::Ptr& settings) {
  const std::string mode = Env("QX_TEST_REMOVAL");
  if (mode == "apt-get") {
    return StandInRemoval(settings);
  }
  if (mode == "fail") {
    throw std::runtime_error("removal refused");
  }
  if (mode == "unsupported") {
    return RefusedRemoval(settings, qxagent::PackageType::Unsupported);
  }
  if (mode == "unknown-rpm-manager") {
    return RefusedRemoval(settings, qxagent::PackageType::RPM);
  }
  if (mode == "wait") {
    const std::filesystem::path dir = Env("QX_TEST_DIR");
    std::ofstream(dir / "removal-started") << "started";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(dir / "removal-release") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {true, "", {}, 0};
  }
  throw std::logic_error("QX_TEST_REMOVAL names no removal: " + mode);
}

}  // namespace

int main(int argc, char* argv[]) {
  qxagent::PrepareProcessStart();
  // Local, not static: the parts keep the core's handlers, which log when they go, and must go before the
  // logger's per-thread state does at exit.
  qxtest::RecordingParts parts;
  return qxagent::AgentMain(argc, argv, [&parts](qxagent::CmdlineProcessor& processor) {
    qxagent::AgentCommandsEnvironment environment;
    environment.parts = [&parts] { return parts.Factories(); };
    environment.core.countdown = std::chrono::hours(1);
    environment.run_uninstall = Removal;
    if (!Env("QX_TEST_ACK_PORT").empty()) {
      environment.uninstall_ack.transport.ports = {std::stoi(Env("QX_TEST_ACK_PORT"))};
      environment.uninstall_ack.transport.reconnect_pause = std::chrono::hours(1);
      environment.uninstall_ack.window = std::chrono::milliseconds(std::stoi(Env("QX_TEST_ACK_WINDOW_MS")));
      environment.uninstall_ack.handshake_sources = [](const qxagent::AgentSettingsManager::Ptr&) {
        return qxtest::FixedHandshakeSources();
      };
    }
    qxagent::RegisterAgentCommands(processor, std::move(environment));
  });
}
