// What the proxy tests share: a settings manager built from an "agent.cfg" of the test's own, the
// server-pushed "Use Proxy in Agent", and the process's proxy variables held for the test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "foundation/json/json.h"
#include "foundation/settings/agent_settings_manager.h"
#include "support/temp_dir.h"

namespace qxtest {

// A "proxy" object of the configuration; a member that is not given is left out.
inline qxagent::Json ProxyConfig(const std::optional<std::string>& url,
                                 const std::optional<std::string>& use_proxy = std::nullopt) {
  qxagent::Json::object proxy;
  if (url) {
    proxy["url"] = *url;
  }
  if (use_proxy) {
    proxy["use_proxy"] = *use_proxy;
  }
  return qxagent::Json(std::move(proxy));
}

// Writes "org_id.txt" into the configuration folder and "agent.cfg" into `dir` (the configuration and
// data folders below `dir`, and `proxy` as "proxy" unless it is null), and builds the manager from that
// file. The states folder is `dir`/data/states.
inline qxagent::AgentSettingsManager::Ptr MakeProxyTestSettings(const TempDir& dir,
                                                                const qxagent::Json& proxy) {
  dir.Write("cfg/org_id.txt", "org-1");
  qxagent::Json::object config{{"cfg_path", (dir.path() / "cfg").string()},
                               {"data_path", (dir.path() / "data").string()}};
  if (!proxy.is_null()) {
    config["proxy"] = proxy;
  }
  const std::filesystem::path file = dir.Write("agent.cfg", qxagent::Json(config).dump());
  qxagent::AgentSettingsManager::Ptr settings = qxagent::MakeAgentSettingsManager(file.string(), "{}");
  EXPECT_EQ(settings->GetConfigMgr()->GetLoadError(), "");
  return settings;
}

inline std::filesystem::path ProxyStatePath(const TempDir& dir) {
  return dir.path() / "data" / "states" / "agent_proxy.json";
}

// Offers advanced settings whose "Use Proxy in Agent" is `value`, as the server pushes them.
inline void SetUseProxyInAgent(const qxagent::AgentSettingsManager::Ptr& settings, const std::string& value) {
  const qxagent::Json item(
      qxagent::Json::object{{"name", "Use Proxy in Agent"}, {"value", value}, {"value_type", "string"}});
  // A document with the eTag already held would be refused.
  static int offered = 0;
  const std::string etag = "etag-" + std::to_string(++offered);
  settings->GetAdvancedSettings()->Update(qxagent::Json(
      qxagent::Json::object{{"eTag", etag}, {"timestamp", 1}, {"settings", qxagent::Json::array{item}}}));
  ASSERT_EQ(settings->GetAdvancedSettings()->GetETag(), etag);
}

// Unsets the proxy variables of the process (and those that tell programs to bypass a proxy) for the
// object's life and puts back what was there. Made only while no other thread of the test runs.
class ScopedProxyVariables {
 public:
  ScopedProxyVariables() {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy",
                             "ALL_PROXY", "all_proxy"}) {
      Keep(name);
      ::unsetenv(name);
    }
  }
  ~ScopedProxyVariables() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedProxyVariables(const ScopedProxyVariables&) = delete;
  ScopedProxyVariables& operator=(const ScopedProxyVariables&) = delete;

  void Set(const std::string& name, const std::string& value) {
    Keep(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  void Keep(const std::string& name) {
    if (saved_.count(name) == 0) {
      const char* value = std::getenv(name.c_str());
      saved_[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    }
  }

  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace qxtest
