/*
 * Passes the agent's proxy choice on as environment variables, either into a map for a program to
 * be started or into the process itself. The map version asks a fresh proxy state which provider
 * applies, and tells apart no proxy, a usable one and one that is in force without a URL.
 */
#include "transport/proxy_environment.h"

#include "processes/environment.h"
#include "transport/proxy_settings_providers.h"
#include "transport/proxy_state.h"

namespace qxagent::proxy {

std::string FillProxyEnvironment(const std::shared_ptr<AgentSettingsManager>& settings,
                                 std::unordered_map<std::string, std::string>& environment) {
  const ProxySettingsPtr provider = MakeCommonProxySettingsProvider(settings);
  const ProxySettingsPtr current = MakeProxyState(settings, provider)->GetProxySettings();
  if (!current->IsEnabled()) {
    return {};
  }
  // A proxy in force that cannot be used has no URL to hand on: the caller is told why.
  if (current->GetUrl().empty()) {
    // The fallback text keeps this result non-empty, since the caller reads an empty one as no
    // problem.
    std::string reason = current->GetSettings()[kProxyErrorKey].string_value();
    return reason.empty() ? std::string("the proxy in force has no URL") : reason;
  }
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) {
    environment[name] = current->GetUrl();
  }
  return {};
}

void ApplyProxyEnvironment(std::shared_ptr<IProxySettings> provider) {
  // Asked once before the loop, because a provider may read the very variables that the loop
  // changes.
  const bool enabled = provider->IsEnabled();
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) {
    process_tools::SetEnv(name, enabled ? provider->GetUrl() : std::string());
  }
}

}  // namespace qxagent::proxy
