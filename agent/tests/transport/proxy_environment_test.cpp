#include "transport/proxy_environment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json/json.h"
#include "foundation/settings/config_mgr.h"
#include "processes/environment.h"
#include "processes/launch_preparation.h"
#include "processes/launch_process.h"
#include "support/local_http_server.h"
#include "support/log_capture.h"
#include "support/proxy_test_settings.h"
#include "support/temp_dir.h"
#include "support/text_lines.h"
#include "support/tinyproxy.h"
#include "transport/proxy_settings_providers.h"

namespace qxagent::proxy {
namespace {

using namespace std::chrono_literals;
using process_tools::EnvironmentMap;
using qxtest::ProxyConfig;

constexpr const char* kProxyVariables[] = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"};
constexpr const char* kConfiguredUrl = "http://user:pa:ss@127.0.0.1:3128";
constexpr const char* kEnvironmentUrl = "http://envuser:envpass@127.0.0.1:8080/";

std::string Stored(const std::string& value) {
  return Json(Json::object{{"proxy_enabled", value}}).dump();
}

// The state file's text; none when there is no file.
std::optional<std::string> StateFileText(const std::filesystem::path& path) {
  if (!std::filesystem::exists(path)) {
    return std::nullopt;
  }
  return qxtest::ReadFile(path);
}

// The environment a child started with `environment` sees, as the fake program prints it.
std::map<std::string, std::string> ChildEnvironment(const EnvironmentMap& environment) {
  const process_tools::LaunchResult result = process_tools::LaunchProcess(
      QX_FAKE_PROGRAM_PATH, {"env"}, environment, 60s, nullptr, process_tools::Encoding::Utf8, 10ms);
  EXPECT_EQ(result.GetExitCode(), 0) << result.GetStdErr();
  std::map<std::string, std::string> variables;
  for (const std::string& line : qxtest::SplitLines(result.GetStdOut())) {
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) {
      variables.emplace(line.substr(0, equals), line.substr(equals + 1));
    }
  }
  return variables;
}

std::optional<std::string> Find(const std::map<std::string, std::string>& variables,
                                const std::string& name) {
  const auto found = variables.find(name);
  return found == variables.end() ? std::nullopt : std::optional<std::string>(found->second);
}

class ProxyEnvironmentTest : public qxtest::TempDirTest {
 protected:
  // Set only while no other thread of the test runs.
  qxtest::ScopedProxyVariables variables_;
  qxtest::LogCapture log_;
};

TEST_F(ProxyEnvironmentTest, ChildrenGetTheProxyInForceAndOnlyThat) {
  struct Case {
    const char* name;
    Json proxy;
    // HTTPS_PROXY of the agent's own environment.
    std::optional<std::string> agent_variable;
    std::optional<std::string> stored;
    // The URL the four variables carry; none for a direct connection.
    std::optional<std::string> url;
  };
  const std::vector<Case> cases = {
      {"forced on", ProxyConfig(kConfiguredUrl, "yes"), std::nullopt, std::nullopt, kConfiguredUrl},
      {"automatic, stored yes", ProxyConfig(kConfiguredUrl), std::nullopt, Stored("yes"), kConfiguredUrl},
      {"the environment's proxy, forced on", ProxyConfig(std::nullopt, "yes"), kEnvironmentUrl, std::nullopt,
       kEnvironmentUrl},
      {"forced off", ProxyConfig(kConfiguredUrl, "no"), std::nullopt, Stored("yes"), std::nullopt},
      {"automatic without a file", ProxyConfig(kConfiguredUrl), std::nullopt, std::nullopt, std::nullopt},
      {"automatic, stored no", ProxyConfig(kConfiguredUrl), std::nullopt, Stored("no"), std::nullopt},
      {"no proxy configured, forced on", ProxyConfig(std::nullopt, "yes"), std::nullopt, Stored("yes"),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::TempDir dir;
    qxtest::ScopedProxyVariables variables;
    if (c.agent_variable) {
      variables.Set("HTTPS_PROXY", *c.agent_variable);
    }
    if (c.stored) {
      dir.Write(std::filesystem::relative(qxtest::ProxyStatePath(dir), dir.path()), *c.stored);
    }
    const AgentSettingsManager::Ptr settings = qxtest::MakeProxyTestSettings(dir, c.proxy);

    EnvironmentMap environment = {{"QX_CALLER", "kept"}, {"http_proxy", "http://caller:1"}};
    FillProxyEnvironment(settings, environment);
    const std::map<std::string, std::string> child = ChildEnvironment(environment);

    EXPECT_EQ(Find(child, "QX_CALLER"), "kept");
    if (c.url) {
      EXPECT_EQ(environment.size(), 5u);
      for (const char* name : kProxyVariables) {
        SCOPED_TRACE(name);
        EXPECT_EQ(environment[name], *c.url);
        EXPECT_EQ(Find(child, name), *c.url);
      }
    } else {
      EXPECT_EQ(environment, (EnvironmentMap{{"QX_CALLER", "kept"}, {"http_proxy", "http://caller:1"}}));
      EXPECT_EQ(Find(child, "http_proxy"), "http://caller:1");
      for (const char* name : {"https_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(Find(child, name).has_value());
      }
    }
    // Learning the proxy never switches it.
    EXPECT_EQ(StateFileText(qxtest::ProxyStatePath(dir)), c.stored);
  }
}

TEST_F(ProxyEnvironmentTest, UnreadableStateFileAddsNothing) {
  std::filesystem::create_directories(qxtest::ProxyStatePath(dir_));
  const AgentSettingsManager::Ptr settings = qxtest::MakeProxyTestSettings(dir_, ProxyConfig(kConfiguredUrl));
  EnvironmentMap environment = {{"QX_CALLER", "kept"}};
  EXPECT_NO_THROW(FillProxyEnvironment(settings, environment));
  EXPECT_EQ(environment, (EnvironmentMap{{"QX_CALLER", "kept"}}));
  // The storage names the folder at the state file's name once, and it reads as no stored state.
  EXPECT_EQ(log_->Count("is a folder, not a regular file"), 1);
}

TEST_F(ProxyEnvironmentTest, CurlFetchesThroughTheProxyWithItsCredentials) {
  qxtest::TinyProxy proxy(dir_.path());
  dir_.Write("files/payload.txt", "proxied payload");
  const std::unique_ptr<qxtest::LocalHttpServer> server =
      qxtest::LocalHttpServer::ServeFolder(dir_.path(), dir_.path() / "files");
  struct Case {
    const char* name;
    std::string proxy_url;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"right password", proxy.Url(), "200"},
      {"wrong password", proxy.Url(qxtest::TinyProxy::kUser, "wrong"), "401"},
      {"no credentials", proxy.Url(""), "407"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::TempDir dir;
    const AgentSettingsManager::Ptr settings =
        qxtest::MakeProxyTestSettings(dir, ProxyConfig(c.proxy_url, "yes"));
    // Nothing inherited may send curl around the proxy.
    EnvironmentMap environment = {{"NO_PROXY", ""}, {"no_proxy", ""}, {"ALL_PROXY", ""}, {"all_proxy", ""}};
    FillProxyEnvironment(settings, environment);
    ASSERT_EQ(environment["http_proxy"], c.proxy_url);

    const process_tools::LaunchResult result = process_tools::LaunchProcess(
        "/usr/bin/curl",
        {"-q", "--silent", "--show-error", "--max-time", "60", "--output", (dir.path() / "body").string(),
         "--write-out", "%{http_code} %{remote_port}", server->Url("/payload.txt")},
        environment, 120s, nullptr, process_tools::Encoding::Utf8, 10ms);
    ASSERT_EQ(result.GetExitCode(), 0) << result.GetStdErr();
    // The port curl spoke to is the proxy's.
    EXPECT_EQ(result.GetStdOut(), c.status + " " + std::to_string(proxy.port()));
    if (c.status == "200") {
      EXPECT_EQ(qxtest::ReadFile(dir.path() / "body"), "proxied payload");
      EXPECT_TRUE(server->WaitForLine("REQUEST /payload.txt").has_value());
    }
  }
}

TEST_F(ProxyEnvironmentTest, ApplyingSetsTheAgentsOwnVariablesOrEmptiesThem) {
  const std::shared_ptr<ConfigMgr> config =
      MakeConfigMgr("", R"({"proxy": {"url": "http://u:p@10.0.0.1:3128"}})");
  ApplyProxyEnvironment(MakeConfigBasedProxySettings(config));
  for (const char* name : kProxyVariables) {
    SCOPED_TRACE(name);
    EXPECT_EQ(process_tools::GetEnv(name), "http://u:p@10.0.0.1:3128");
  }
  ApplyProxyEnvironment(MakeDisabledProxySettingsProvider());
  for (const char* name : kProxyVariables) {
    SCOPED_TRACE(name);
    EXPECT_EQ(process_tools::GetEnv(name), "");
  }
}

}  // namespace
}  // namespace qxagent::proxy
