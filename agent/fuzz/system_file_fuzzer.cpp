// The computer's own files and program outputs that the agent reads: "/etc/os-release" and the product
// UUID (the HANDSHAKE's description and hardware id), the session lists of loginctl, and the environment
// block of a session's process. The first byte chooses the source, the rest is its text. Programs the
// probes would run are pointed at paths that do not exist, so only the given text is read.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/json/json.h"
#include "fuzz_support.h"
#include "processes/session_user_id.h"
#include "processes/system_info.h"
#include "processes/user_sessions.h"
#include "processes/user_sessions_internal.h"

namespace {

namespace fs = std::filesystem;

enum Source : std::uint8_t {
  kOsRelease,
  kProductUuid,
  kSessionList,
  kSessionDetails,
  kEnvironment,
  kSourceCount
};

qxagent::SystemProbePaths ProbePaths(const fs::path& folder) {
  qxagent::SystemProbePaths paths;
  paths.product_uuid_file = folder / "product_uuid";
  paths.os_release_file = folder / "os-release";
  paths.lsblk_program = folder / "no-lsblk";
  paths.shell_program = folder / "no-sh";
  paths.rpm_program = folder / "no-rpm";
  paths.dpkg_program = folder / "no-dpkg";
  paths.session_folders = {folder / "xsessions"};
  return paths;
}

// The sessions of a typical desktop computer, as loginctl lists them.
std::vector<process_tools::LoginSession> KnownSessions() {
  return process_tools::ParseSessionList(
      "   2 1000 alice seat0 tty2\n   5 1001 bob\n  c1  120 gdm seat0 tty1\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qxfuzz::InstallDroppingLogSink();
  if (size == 0) {
    return 0;
  }
  const auto source = static_cast<Source>(data[0] % kSourceCount);
  const std::string text = qxfuzz::AsText(data + 1, size - 1);
  const fs::path folder = qxfuzz::ScratchFolder() / "system";
  const qxagent::SystemProbePaths paths = ProbePaths(folder);

  switch (source) {
    case kOsRelease: {
      qxfuzz::WriteFile(paths.os_release_file, text);
      const qxagent::Json info = qxagent::GetOsInfo(paths);
      (void)qxagent::FormatOsDescription(info);
      (void)qxagent::GetPrimaryPackageType(info);
      break;
    }
    case kProductUuid:
      qxfuzz::WriteFile(paths.product_uuid_file, text);
      (void)qxagent::GetHardwareId(paths);
      break;
    case kSessionList:
      // The documented refusals of a list whose user ids are not numbers; the caller catches them.
      try {
        for (const process_tools::LoginSession& session : process_tools::ParseSessionList(text)) {
          (void)process_tools::ParseSessionUserId(process_tools::MakeSessionInfo(session));
        }
      } catch (const std::invalid_argument&) {
      } catch (const std::out_of_range&) {
      }
      break;
    case kSessionDetails: {
      std::vector<process_tools::LoginSession> sessions = KnownSessions();
      process_tools::RemoveNonGraphicalSessions(text, sessions);
      break;
    }
    case kEnvironment: {
      process_tools::LoginSession session = KnownSessions().front();
      if (process_tools::FillFromEnvironmentBlock(text, session)) {
        (void)process_tools::ParseSessionUserId(process_tools::MakeSessionInfo(session));
      }
      break;
    }
    default:
      break;
  }
  return 0;
}
