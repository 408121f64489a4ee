// Proxy environment: the proxy the agent currently uses, handed to the programs it starts (curl, the
// package manager) as http_proxy, https_proxy, HTTP_PROXY and HTTPS_PROXY, so that they reach the network
// the way the agent does. Each value is the proxy URL exactly as its source holds it, user name and
// password included.
//
// Threads:   FillProxyEnvironment runs on the caller's thread, also while the connection worker switches
//            the proxy state: it only reads the state file, which is always replaced whole.
//            ApplyProxyEnvironment changes the process environment with setenv, which races with getenv
//            on every other thread (the environment provider, launching a program); nothing in the agent
//            calls it, and a caller must make sure no other thread runs.
// Errors:    neither raises anything of its own; a proxy state that cannot be read means a direct
//            connection, so no variable is set.
// Blocking:  FillProxyEnvironment may read the small state file.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "foundation/settings/agent_settings_manager.h"
#include "transport/proxy_settings.h"

namespace qxagent::proxy {

// Builds the common provider and a proxy state on it, exactly as the connection worker does (the same
// "Proxy state: ..." detail lines, the state file never changed). With the proxy in force, sets the four
// variables in `environment`, replacing what was there; otherwise leaves `environment` as it was, proxy
// variables put there by the caller included. Returns why a proxy in force cannot be used ("proxy\use_proxy"
// "yes" with no usable URL), empty otherwise: a caller that must not go around the proxy then fails
// rather than run its program without one.
std::string FillProxyEnvironment(const std::shared_ptr<AgentSettingsManager>& settings,
                                 std::unordered_map<std::string, std::string>& environment);

// Sets the four variables in the agent's own environment to the provider's URL when it is enabled, else
// to the empty text (set, not removed).
void ApplyProxyEnvironment(std::shared_ptr<IProxySettings> provider);

}  // namespace qxagent::proxy
