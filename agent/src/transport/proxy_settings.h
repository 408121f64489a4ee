// Proxy settings providers: where the agent finds the HTTP proxy it may use to reach the management
// server. Sources are the configuration file ("proxy\url") and the process environment (HTTPS_PROXY,
// https_proxy, HTTP_PROXY, http_proxy); the common provider asks the configuration first, then the
// environment while the server-pushed advanced setting "Use Proxy in Agent" allows it.
//
// Providers ask their source at every call and cache nothing, so a change of the environment or of the
// advanced settings takes effect at the next question.
//
// Threads:   any thread; providers keep no state of their own.
// Ownership: the common provider reads the settings manager it was made with, which must outlive it.
// Errors:    nothing raises; a source that cannot be read counts as no proxy.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/json/json.h"
#include "foundation/settings/agent_settings_manager.h"

namespace qxagent::proxy {

// The settings key that carries, instead of a host and port, why a proxy in force cannot be used.
inline constexpr char kProxyErrorKey[] = "agent.proxy.error";

class IProxySettings {
 public:
  virtual ~IProxySettings() = default;

  // A usable proxy is configured.
  virtual bool IsEnabled() = 0;
  // A JSON object of texts ("agent.proxy.hostname", "agent.proxy.port", "agent.proxy.username",
  // "agent.proxy.password", and from the configuration "agent.proxy.protocol"; or kProxyErrorKey alone),
  // or null when nothing is configured.
  virtual Json GetSettings() = 0;
  // The proxy URL as its source holds it; empty when not enabled.
  virtual std::string GetUrl() = 0;
  // The provider's name for log lines.
  virtual std::string GetName() = 0;
};

}  // namespace qxagent::proxy
