#include "transport/proxy_settings_providers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/transport/fixed_proxy_settings.h"
#include "foundation/json/json.h"
#include "foundation/settings/config_mgr.h"
#include "support/proxy_test_settings.h"
#include "support/temp_dir.h"

namespace qxagent::proxy {
namespace {

using qxtest::MakeProxyTestSettings;
using qxtest::ProxyConfig;
using qxtest::ScopedProxyVariables;
using qxtest::TempDir;

Json Settings(const std::string& host, const std::string& port, const std::string& user,
              const std::string& password) {
  return Json(Json::object{{"agent.proxy.hostname", host},
                           {"agent.proxy.port", port},
                           {"agent.proxy.username", user},
                           {"agent.proxy.password", password}});
}

Json ConfigSettings(const std::string& protocol, const std::string& host, const std::string& port,
                    const std::string& user, const std::string& password) {
  Json::object members = Settings(host, port, user, password).object_items();
  members["agent.proxy.protocol"] = protocol;
  return Json(std::move(members));
}

TEST(CommonProxySettingsProviderTest, TakesTheConfigurationThenTheEnvironmentWhileAllowed) {
  struct Case {
    const char* name;
    Json proxy;
    std::vector<std::pair<std::string, std::string>> variables;
    std::optional<std::string> use_proxy_in_agent;
    bool enabled;
    std::string provider_name;
    std::string url;
    Json settings;
  };
  const std::string env_url = "http://envuser:envpass@10.0.0.2:8080";
  const Json env_settings = Settings("10.0.0.2", "8080", "envuser", "envpass");
  const std::vector<Case> cases = {
      {"nothing configured", Json(), {}, std::nullopt, false, "", "", Json()},
      {"the configuration wins over the environment",
       ProxyConfig("HTTP://cfguser:cfgpass@10.0.0.1:3128"),
       {{"HTTPS_PROXY", env_url}},
       std::nullopt,
       true,
       "Configuration",
       "HTTP://cfguser:cfgpass@10.0.0.1:3128",
       ConfigSettings("HTTP", "10.0.0.1", "3128", "cfguser", "cfgpass")},
      {"a configured proxy the agent cannot speak to leaves it to the environment",
       ProxyConfig("https://cfguser:cfgpass@10.0.0.1:3128"),
       {{"HTTPS_PROXY", env_url}},
       std::nullopt,
       true,
       "Environment",
       env_url,
       env_settings},
      {"an IPv6 proxy in brackets",
       ProxyConfig("http://[::1]:3128"),
       {},
       std::nullopt,
       true,
       "Configuration",
       "http://[::1]:3128",
       ConfigSettings("http", "::1", "3128", "", "")},
      {"the configuration whatever the advanced setting",
       ProxyConfig("10.0.0.1:3128"),
       {},
       "no",
       true,
       "Configuration",
       "10.0.0.1:3128",
       ConfigSettings("http", "10.0.0.1", "3128", "", "")},
      {"the environment while the advanced setting is absent",
       Json(),
       {{"HTTPS_PROXY", env_url}},
       std::nullopt,
       true,
       "Environment",
       env_url,
       env_settings},
      {"the environment while the advanced setting is YES in capitals",
       Json(),
       {{"HTTPS_PROXY", env_url}},
       "YES",
       true,
       "Environment",
       env_url,
       env_settings},
      {"not the environment when the advanced setting is no",
       Json(),
       {{"HTTPS_PROXY", env_url}},
       "no",
       false,
       "",
       "",
       Json()},
      {"not the environment when the advanced setting is true",
       Json(),
       {{"HTTPS_PROXY", env_url}},
       "true",
       false,
       "",
       "",
       Json()},
      {"an empty HTTPS_PROXY stops the search",
       Json(),
       {{"HTTPS_PROXY", ""}, {"https_proxy", env_url}},
       std::nullopt,
       false,
       "",
       "",
       Json()},
      {"https_proxy before HTTP_PROXY and http_proxy",
       Json(),
       {{"https_proxy", env_url}, {"HTTP_PROXY", "http://10.0.0.3:1"}, {"http_proxy", "http://10.0.0.4:1"}},
       std::nullopt,
       true,
       "Environment",
       env_url,
       env_settings},
      {"HTTP_PROXY before http_proxy",
       Json(),
       {{"HTTP_PROXY", env_url}, {"http_proxy", "http://10.0.0.4:1"}},
       std::nullopt,
       true,
       "Environment",
       env_url,
       env_settings},
      {"http_proxy alone",
       Json(),
       {{"http_proxy", env_url}},
       std::nullopt,
       true,
       "Environment",
       env_url,
       env_settings},
      {"no port in the configuration",
       ProxyConfig("http://proxy.example.com/"),
       {},
       std::nullopt,
       true,
       "Configuration",
       "http://proxy.example.com/",
       ConfigSettings("http", "proxy.example.com", "80", "", "")},
      {"no port in the environment",
       Json(),
       {{"HTTPS_PROXY", "10.0.0.5"}},
       std::nullopt,
       true,
       "Environment",
       "10.0.0.5",
       Settings("10.0.0.5", "80", "", "")},
      {"a SOCKS proxy in the environment is none",
       Json(),
       {{"HTTPS_PROXY", "socks5://10.0.0.5:1080"}},
       std::nullopt,
       false,
       "",
       "",
       Json()},
      {"an HTTPS proxy in the environment is none",
       Json(),
       {{"HTTPS_PROXY", "https://10.0.0.5:3128"}},
       std::nullopt,
       false,
       "",
       "",
       Json()},
      {"a configured port above 65535 leaves it to the environment",
       ProxyConfig("http://10.0.0.1:65536"),
       {{"HTTPS_PROXY", env_url}},
       std::nullopt,
       true,
       "Environment",
       env_url,
       env_settings},
      {"a configured URL that is not a text leaves it to the environment",
       Json(Json::object{{"url", 3128}}),
       {{"HTTPS_PROXY", env_url}},
       std::nullopt,
       true,
       "Environment",
       env_url,
       env_settings},
      {"an unusable environment URL",
       Json(),
       {{"HTTPS_PROXY", "http://proxy_host:8080"}},
       std::nullopt,
       false,
       "",
       "",
       Json()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScopedProxyVariables variables;
    for (const auto& [name, value] : c.variables) {
      variables.Set(name, value);
    }
    const AgentSettingsManager::Ptr settings = MakeProxyTestSettings(dir, c.proxy);
    if (c.use_proxy_in_agent) {
      qxtest::SetUseProxyInAgent(settings, *c.use_proxy_in_agent);
    }
    const ProxySettingsPtr provider = MakeCommonProxySettingsProvider(settings);
    EXPECT_EQ(provider->IsEnabled(), c.enabled);
    EXPECT_EQ(provider->GetName(), c.provider_name);
    EXPECT_EQ(provider->GetUrl(), c.url);
    EXPECT_EQ(provider->GetSettings(), c.settings) << provider->GetSettings().dump();
  }
}

TEST(CommonProxySettingsProviderTest, AsksItsSourcesAgainAtEveryCall) {
  TempDir dir;
  ScopedProxyVariables variables;
  const AgentSettingsManager::Ptr settings = MakeProxyTestSettings(dir, Json());
  const ProxySettingsPtr provider = MakeCommonProxySettingsProvider(settings);
  EXPECT_FALSE(provider->IsEnabled());

  variables.Set("HTTPS_PROXY", "http://10.0.0.2:8080");
  EXPECT_TRUE(provider->IsEnabled());
  EXPECT_EQ(provider->GetUrl(), "http://10.0.0.2:8080");

  qxtest::SetUseProxyInAgent(settings, "No");
  EXPECT_FALSE(provider->IsEnabled());
  EXPECT_EQ(provider->GetUrl(), "");

  qxtest::SetUseProxyInAgent(settings, "Yes");
  variables.Set("HTTPS_PROXY", "http://10.0.0.3:8080");
  EXPECT_EQ(provider->GetUrl(), "http://10.0.0.3:8080");
}

TEST(ConfigBasedProxySettingsTest, NullConfigurationIsNoProxy) {
  const ProxySettingsPtr provider = MakeConfigBasedProxySettings(nullptr);
  EXPECT_FALSE(provider->IsEnabled());
  EXPECT_TRUE(provider->GetSettings().is_null());
  EXPECT_EQ(provider->GetUrl(), "");
  EXPECT_EQ(provider->GetName(), "Configuration");
}

// A provider with fixed answers that writes down every question it is asked into `calls`.
std::shared_ptr<qxtest::FixedProxySettings> RecordingProvider(const std::string& name, bool enabled,
                                                              std::vector<std::string>& calls) {
  qxtest::FixedProxySettings::Answers answers;
  answers.name = name;
  answers.enabled = enabled;
  answers.settings = Json(Json::object{{"agent.proxy.hostname", name}});
  answers.url = "http://" + name + ":1";
  return std::make_shared<qxtest::FixedProxySettings>(
      std::move(answers), [&calls](const std::string& question) { calls.push_back(question); });
}

TEST(ConditionalProxySettingsProviderTest, ConditionGuardsOnlyIsEnabled) {
  std::vector<std::string> calls;
  bool allowed = false;
  int asked = 0;
  const ProxySettingsPtr provider =
      MakeConditionalProxySettingsProvider(RecordingProvider("inner", true, calls), [&] {
        ++asked;
        return allowed;
      });

  EXPECT_FALSE(provider->IsEnabled());
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(calls.empty());

  // While the condition says no, the other answers still come from the inner provider, unasked.
  EXPECT_EQ(provider->GetName(), "inner");
  EXPECT_EQ(provider->GetUrl(), "http://inner:1");
  EXPECT_EQ(provider->GetSettings()["agent.proxy.hostname"].string_value(), "inner");
  EXPECT_EQ(asked, 1);

  allowed = true;
  calls.clear();
  EXPECT_TRUE(provider->IsEnabled());
  EXPECT_EQ(calls, std::vector<std::string>{"inner.IsEnabled"});
}

TEST(CompositeProxySettingsProviderTest, ForwardsToTheFirstEnabledMemberFoundAfresh) {
  std::vector<std::string> calls;
  const auto first = RecordingProvider("first", false, calls);
  const auto second = RecordingProvider("second", true, calls);
  const auto third = RecordingProvider("third", true, calls);
  const ProxySettingsPtr provider = MakeCompositeProxySettingsProvider({first, second, third});

  EXPECT_EQ(provider->GetUrl(), "http://second:1");
  EXPECT_EQ(calls, (std::vector<std::string>{"first.IsEnabled", "second.IsEnabled", "second.GetUrl"}));

  first->SetEnabled(true);
  EXPECT_EQ(provider->GetName(), "first");
  EXPECT_EQ(provider->GetSettings()["agent.proxy.hostname"].string_value(), "first");

  first->SetEnabled(false);
  second->SetEnabled(false);
  third->SetEnabled(false);
  EXPECT_FALSE(provider->IsEnabled());
  EXPECT_TRUE(provider->GetSettings().is_null());
  EXPECT_EQ(provider->GetUrl(), "");
  EXPECT_EQ(provider->GetName(), "");
}

TEST(ProxySettingsSnapshotTest, AsksItsSourceOnceInSlotOrder) {
  std::vector<std::string> calls;
  const auto source = RecordingProvider("source", true, calls);
  const ProxySettingsPtr snapshot = MakeProxySettingsSnapshot(source);
  const std::vector<std::string> once = {"source.IsEnabled", "source.GetSettings", "source.GetUrl",
                                         "source.GetName"};
  EXPECT_EQ(calls, once);

  source->SetEnabled(false);
  EXPECT_TRUE(snapshot->IsEnabled());
  EXPECT_EQ(snapshot->GetSettings()["agent.proxy.hostname"].string_value(), "source");
  EXPECT_EQ(snapshot->GetUrl(), "http://source:1");
  EXPECT_EQ(snapshot->GetName(), "source");
  EXPECT_EQ(calls, once);
}

}  // namespace
}  // namespace qxagent::proxy
