// The proxy settings providers (IProxySettings) and the combination of them that the whole agent uses.
//
// - DisabledProxySettingsProvider ("DisabledProxySettingsProvider"): never enabled.
// - ConfigBasedProxySettings ("Configuration"): enabled while "proxy\url" is a URL with a usable host
//   and port.
// - EnvBasedProxySettings ("Environment"): the first of HTTPS_PROXY, https_proxy, HTTP_PROXY and
//   http_proxy that is set at all (set to the empty text counts, and stops the search); enabled while it
//   is a URL with a usable host and port.
// - ConditionalProxySettingsProvider: enabled when condition() and then the inner provider say so; the
//   other three operations pass to the inner provider without asking the condition.
// - CompositeProxySettingsProvider: each operation finds afresh the first enabled member and forwards to
//   it (null, "" and "" when none is).
// - ProxySettingsSnapshot: asks its source's four operations once, in the order IsEnabled, GetSettings,
//   GetUrl, GetName, and answers from what it got.
//
// Settings objects: "agent.proxy.hostname", "agent.proxy.port" ("80" when the URL names none),
// "agent.proxy.username", "agent.proxy.password", and from the configuration also "agent.proxy.protocol"
// (the URL's scheme). A disabled provider gives null settings and the empty URL.
//
// Threads:   as IProxySettings: any thread. The environment provider reads the process environment,
//            which must not be changed at the same time (see ApplyProxyEnvironment).
// Ownership: every factory returns an object of its own (std::make_shared). Wrappers hold their members
//            strongly; none may be null, and a condition must be callable.
// Errors:    nothing raises; a missing, empty or unusable URL (bad host, port outside 1-65535, a scheme
//            other than http) counts as no proxy.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "foundation/settings/agent_settings_manager.h"
#include "foundation/settings/config_mgr.h"
#include "transport/proxy_settings.h"

namespace qxagent::proxy {

using ProxySettingsPtr = std::shared_ptr<IProxySettings>;

// The configuration first; then the environment, while the advanced setting "Use Proxy in Agent" is
// absent or "yes" in any letter case. So a configured URL wins whatever the advanced setting says.
// Holds `settings` (which must not be null) and reads it at every IsEnabled.
ProxySettingsPtr MakeCommonProxySettingsProvider(const std::shared_ptr<AgentSettingsManager>& settings);

// The two members of the common provider, in order: the configuration of `settings`, and the
// environment behind `condition`.
std::vector<ProxySettingsPtr> MakeCommonProviderList(const std::shared_ptr<AgentSettingsManager>& settings,
                                                     std::function<bool()> condition);

ProxySettingsPtr MakeDisabledProxySettingsProvider();
// Reads "proxy\url" of `configuration` at every call; a null configuration is never enabled.
ProxySettingsPtr MakeConfigBasedProxySettings(std::shared_ptr<ConfigMgr> configuration);
ProxySettingsPtr MakeEnvBasedProxySettings();
ProxySettingsPtr MakeConditionalProxySettingsProvider(ProxySettingsPtr inner,
                                                      std::function<bool()> condition);
ProxySettingsPtr MakeCompositeProxySettingsProvider(std::vector<ProxySettingsPtr> providers);
ProxySettingsPtr MakeProxySettingsSnapshot(const ProxySettingsPtr& source);

// A proxy that is in force but cannot be used ("Unusable proxy"): enabled, so that no caller connects
// around it, with settings {"agent.proxy.error": reason} and the empty URL.
ProxySettingsPtr MakeUnusableProxySettings(std::string reason);
// Why the proxy URL that `settings` name cannot be used, in words that never quote it: the
// configuration's (when it holds one), else the environment's while the advanced setting lets it in;
// empty when the URL named can be used or none is.
std::string DescribeUnusableProxyUrl(const std::shared_ptr<AgentSettingsManager>& settings);
// Why the common provider of `settings` offers no usable proxy, in words that never quote a URL: the
// configuration's URL cannot be used, the environment's cannot, the advanced setting keeps the
// environment's out, or none is set.
std::string DescribeMissingProxy(const std::shared_ptr<AgentSettingsManager>& settings);

}  // namespace qxagent::proxy
