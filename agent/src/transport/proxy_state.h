// ProxyState: decides for each connection attempt whether the agent goes through the configured proxy or
// connects directly, and learns from failed connection cycles.
//
// The configuration value "proxy\use_proxy" forces the choice when it is exactly "yes" or "no". Any
// other value, or none, leaves it automatic: the answer stored in "agent_proxy.json" in the states folder,
// {"proxy_enabled": "yes"} (through the proxy) or "no" (direct; also for a missing file or any other
// content), flipped after every failed cycle and kept after a success, so the way that worked last is
// tried first, also after a restart. Without an enabled proxy the mode and the file play no part.
//
// Threads:   an object is used by the one thread that made it. Several objects may use the same file at
//            once: the file is always replaced whole, so a reader sees the old or the new answer.
// Ownership: MakeProxyState holds the settings manager and the provider for the object's life. The object
//            keeps nothing between calls: the file is its whole memory, and one is made per cycle.
// Errors:    nothing leaves the operations. A file that cannot be read gives a direct connection and
//            "Failed to get proxy state. {}"; one that cannot be written stays as it was, with "Failed to
//            switch proxy state. {}".
// Blocking:  GetProxySettings may read, and OnConnectionFailed read and write, one small file.
#pragma once

#include <memory>

#include "foundation/settings/agent_settings_manager.h"
#include "transport/proxy_settings.h"

namespace qxagent::proxy {

class IProxyState {
 public:
  virtual ~IProxyState() = default;

  // The provider to use for the next attempt: the state's provider when its proxy is in force, else a
  // provider that is never enabled. Logs the mode read at level detail ("Proxy state: Forced, Enabled",
  // "Proxy state: Auto, Disabled" and the like).
  virtual std::shared_ptr<IProxySettings> GetProxySettings() = 0;
  // The attempt made with those settings succeeded: nothing changes.
  virtual void OnConnectionSucceeded() = 0;
  // The cycle failed: in automatic mode with an enabled proxy the stored answer flips, with "Switching
  // proxy state to: Enabled" (or "Disabled").
  virtual void OnConnectionFailed() = 0;
};

// A state on `provider` whose memory is "agent_proxy.json" in the states folder of `settings` (created
// with its folders at the first switch). Neither may be null.
std::shared_ptr<IProxyState> MakeProxyState(const std::shared_ptr<AgentSettingsManager>& settings,
                                            const std::shared_ptr<IProxySettings>& provider);

}  // namespace qxagent::proxy
