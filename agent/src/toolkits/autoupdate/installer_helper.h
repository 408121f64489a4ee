// The installation type of this computer, as the HANDSHAKE and DOWNLOAD_AGENT_UPDATE messages name it.
//
// Threads:   GetInstallType may run on any thread.
// Ownership: MakeInstallerHelper makes a fresh helper for each use.
#pragma once

#include <memory>
#include <string>

namespace auto_update {

class IInstallerHelper {
 public:
  using Ptr = std::shared_ptr<IInstallerHelper>;

  virtual ~IInstallerHelper() = default;

  // "deb" or "rpm".
  virtual std::string GetInstallType() const = 0;
};

}  // namespace auto_update

// The helper for this platform.
auto_update::IInstallerHelper::Ptr MakeInstallerHelper();
