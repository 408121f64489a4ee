#include "transport/proxy_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json/json.h"
#include "support/log_capture.h"
#include "support/proxy_test_settings.h"
#include "support/temp_dir.h"
#include "transport/proxy_settings_providers.h"

namespace qxagent::proxy {
namespace {

using qxtest::ProxyConfig;

constexpr const char* kProxyUrl = "http://user:secret@10.0.0.1:3128";

std::string StoredProxyEnabled(const std::string& value) {
  return Json(Json::object{{"proxy_enabled", value}}).dump();
}

// The state file's text; none when there is no file.
std::optional<std::string> ProxyStateFileText(const std::filesystem::path& path) {
  if (!std::filesystem::exists(path)) {
    return std::nullopt;
  }
  return qxtest::ReadFile(path);
}

class ProxyStateTest : public qxtest::TempDirTest {
 protected:
  AgentSettingsManager::Ptr Settings(const Json& proxy) { return qxtest::MakeProxyTestSettings(dir_, proxy); }

  std::filesystem::path StatePath() const { return qxtest::ProxyStatePath(dir_); }

  void Store(const std::optional<std::string>& text) const {
    if (text) {
      dir_.Write(std::filesystem::relative(StatePath(), dir_.path()), *text);
    }
  }

  // The environment must not offer a proxy of its own.
  qxtest::ScopedProxyVariables variables_;
  qxtest::LogCapture log_;
};

TEST_F(ProxyStateTest, UsesTheProxyWhenForcedOrStoredAndOnlyWithAProxyConfigured) {
  struct Case {
    const char* name;
    Json proxy;
    std::optional<std::string> stored;
    bool through_proxy;
    // The one "Proxy state: " line; empty when the mode is not to be read.
    std::string log;
    // Forced on without a usable proxy: the settings carry the reason instead of a proxy.
    bool unusable = false;
  };
  const std::vector<Case> cases = {
      {"automatic without a file", ProxyConfig(kProxyUrl), std::nullopt, false,
       "Proxy state: Auto, Disabled"},
      {"automatic, stored yes", ProxyConfig(kProxyUrl), StoredProxyEnabled("yes"), true,
       "Proxy state: Auto, Enabled"},
      {"automatic, stored no", ProxyConfig(kProxyUrl), StoredProxyEnabled("no"), false,
       "Proxy state: Auto, Disabled"},
      {"automatic, stored maybe", ProxyConfig(kProxyUrl), StoredProxyEnabled("maybe"), false,
       "Proxy state: Auto, Disabled"},
      {"automatic, stored true", ProxyConfig(kProxyUrl), R"({"proxy_enabled": true})", false,
       "Proxy state: Auto, Disabled"},
      {"automatic, file not JSON", ProxyConfig(kProxyUrl), "yes", false, "Proxy state: Auto, Disabled"},
      {"forced on over a stored no", ProxyConfig(kProxyUrl, "yes"), StoredProxyEnabled("no"), true,
       "Proxy state: Forced, Enabled"},
      {"forced off over a stored yes", ProxyConfig(kProxyUrl, "no"), StoredProxyEnabled("yes"), false,
       "Proxy state: Forced, Disabled"},
      {"Yes in capitals is automatic", ProxyConfig(kProxyUrl, "Yes"), std::nullopt, false,
       "Proxy state: Auto, Disabled"},
      {"Yes in capitals, stored yes", ProxyConfig(kProxyUrl, "Yes"), StoredProxyEnabled("yes"), true,
       "Proxy state: Auto, Enabled"},
      {"use_proxy that is not a text is automatic",
       Json(Json::object{{"url", kProxyUrl}, {"use_proxy", true}}), StoredProxyEnabled("yes"), true,
       "Proxy state: Auto, Enabled"},
      // Forced on, no proxy to use is no licence to connect directly: the attempt is to fail and say why.
      {"no proxy configured, forced on", ProxyConfig(std::nullopt, "yes"), StoredProxyEnabled("yes"), false,
       "Proxy state: Forced, Enabled, but unusable: no proxy URL is configured (proxy\\url) or set in the environment",
       true},
      {"an unusable URL, forced on", ProxyConfig("http://proxy_host:3128", "yes"), std::nullopt, false,
       "Proxy state: Forced, Enabled, but unusable: the proxy URL of the configuration (proxy\\url) cannot be used: its host is neither a host name nor an IP address",
       true},
      {"an unusable URL, forced off", ProxyConfig("http://proxy_host:3128", "no"), std::nullopt, false, ""},
      {"a SOCKS proxy, forced on", ProxyConfig("socks5://10.0.0.1:1080", "yes"), std::nullopt, false,
       "Proxy state: Forced, Enabled, but unusable: the proxy URL of the configuration (proxy\\url) cannot be used: its scheme \"socks5\" is not supported: the agent's proxy must be an http:// proxy",
       true},
      {"a URL that is not a text, forced on", Json(Json::object{{"url", 3128}, {"use_proxy", "yes"}}),
       std::nullopt, false,
       "Proxy state: Forced, Enabled, but unusable: the proxy URL of the configuration (proxy\\url) is not a text",
       true},
      {"a URL that is not a text, automatic", Json(Json::object{{"url", 3128}}), std::nullopt, false,
       "Proxy state: Auto, no usable proxy, connecting directly: the proxy URL of the configuration (proxy\\url) is not a text"},
      // Not applied, so not passed over in silence either.
      {"a SOCKS proxy, automatic", ProxyConfig("socks5://10.0.0.1:1080"), StoredProxyEnabled("yes"), false,
       "Proxy state: Auto, no usable proxy, connecting directly: the proxy URL of the configuration (proxy\\url) cannot be used: its scheme \"socks5\" is not supported"},
      {"no proxy configured, automatic", Json(), StoredProxyEnabled("yes"), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path() / "data");
    Store(c.stored);
    const AgentSettingsManager::Ptr settings = Settings(c.proxy);
    const ProxySettingsPtr provider = MakeCommonProxySettingsProvider(settings);
    const std::shared_ptr<IProxyState> state = MakeProxyState(settings, provider);
    log_->Clear();

    const ProxySettingsPtr current = state->GetProxySettings();
    if (c.through_proxy) {
      EXPECT_EQ(current, provider);
    } else if (c.unusable) {
      EXPECT_TRUE(current->IsEnabled());
      EXPECT_EQ(current->GetName(), "Unusable proxy");
      EXPECT_EQ(current->GetUrl(), "");
      EXPECT_EQ("Proxy state: Forced, Enabled, but unusable: " +
                    current->GetSettings()[kProxyErrorKey].string_value(),
                c.log);
    } else {
      EXPECT_FALSE(current->IsEnabled());
      EXPECT_EQ(current->GetName(), "DisabledProxySettingsProvider");
    }
    if (c.log.empty()) {
      EXPECT_EQ(log_->Count("Proxy state: "), 0);
    } else {
      EXPECT_EQ(log_->Count("Proxy state: "), 1);
      EXPECT_TRUE(log_->Contains(c.log));
    }

    // Neither the question nor a success changes the stored answer.
    state->OnConnectionSucceeded();
    EXPECT_EQ(ProxyStateFileText(StatePath()), c.stored);
  }
}

TEST_F(ProxyStateTest, FailureFlipsTheStoredAnswerOnlyInAutomaticModeWithAProxy) {
  struct Case {
    const char* name;
    Json proxy;
    std::optional<std::string> stored;
    // The file's document afterwards; none when the file must stay as it was.
    std::optional<std::string> switched_to;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"no file", ProxyConfig(kProxyUrl), std::nullopt, "yes", "Switching proxy state to: Enabled"},
      {"stored yes", ProxyConfig(kProxyUrl), StoredProxyEnabled("yes"), "no",
       "Switching proxy state to: Disabled"},
      {"stored no", ProxyConfig(kProxyUrl), StoredProxyEnabled("no"), "yes",
       "Switching proxy state to: Enabled"},
      {"stored maybe", ProxyConfig(kProxyUrl), StoredProxyEnabled("maybe"), "yes",
       "Switching proxy state to: Enabled"},
      {"Yes in capitals is automatic", ProxyConfig(kProxyUrl, "Yes"), StoredProxyEnabled("yes"), "no",
       "Switching proxy state to: Disabled"},
      {"forced on", ProxyConfig(kProxyUrl, "yes"), StoredProxyEnabled("no"), std::nullopt, ""},
      {"forced off", ProxyConfig(kProxyUrl, "no"), std::nullopt, std::nullopt, ""},
      {"no proxy configured", Json(), std::nullopt, std::nullopt, ""},
      {"no proxy configured, stored yes", Json(), StoredProxyEnabled("yes"), std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path() / "data");
    Store(c.stored);
    const AgentSettingsManager::Ptr settings = Settings(c.proxy);
    const std::shared_ptr<IProxyState> state =
        MakeProxyState(settings, MakeCommonProxySettingsProvider(settings));
    log_->Clear();

    state->OnConnectionFailed();
    if (c.switched_to) {
      EXPECT_EQ(Json::parse(qxtest::ReadFile(StatePath())),
                Json(Json::object{{"proxy_enabled", *c.switched_to}}));
      EXPECT_EQ(log_->Count("Switching proxy state to: "), 1);
      EXPECT_TRUE(log_->Contains(c.log));
    } else {
      EXPECT_EQ(ProxyStateFileText(StatePath()), c.stored);
      EXPECT_EQ(log_->Count("Switching proxy state to: "), 0);
    }
  }
}

TEST_F(ProxyStateTest, AutomaticModeAlternatesUntilAWayWorksAndKeepsItOverRestarts) {
  AgentSettingsManager::Ptr settings = Settings(ProxyConfig(kProxyUrl));
  // One connection cycle with a state object of its own: two ports, then the outcome. True when the
  // attempts went through the proxy.
  auto cycle = [&](bool succeeds) {
    const std::shared_ptr<IProxyState> state =
        MakeProxyState(settings, MakeCommonProxySettingsProvider(settings));
    const bool first = state->GetProxySettings()->IsEnabled();
    const bool second = state->GetProxySettings()->IsEnabled();
    EXPECT_EQ(first, second);
    if (succeeds) {
      state->OnConnectionSucceeded();
    } else {
      state->OnConnectionFailed();
    }
    return first;
  };

  EXPECT_FALSE(cycle(false));
  EXPECT_EQ(qxtest::ReadFile(StatePath()), StoredProxyEnabled("yes"));
  EXPECT_TRUE(cycle(false));
  EXPECT_EQ(qxtest::ReadFile(StatePath()), StoredProxyEnabled("no"));
  EXPECT_FALSE(cycle(false));
  EXPECT_TRUE(cycle(true));
  EXPECT_EQ(qxtest::ReadFile(StatePath()), StoredProxyEnabled("yes"));

  // A restart builds everything anew; the way that worked last is tried first.
  settings = Settings(ProxyConfig(kProxyUrl));
  EXPECT_TRUE(cycle(true));
  EXPECT_TRUE(cycle(false));
  EXPECT_FALSE(cycle(true));
  EXPECT_EQ(qxtest::ReadFile(StatePath()), StoredProxyEnabled("no"));
}

TEST_F(ProxyStateTest, UnreadableStateFileMeansDirectAndIsNeverReplaced) {
  std::filesystem::create_directories(StatePath());
  const AgentSettingsManager::Ptr settings = Settings(ProxyConfig(kProxyUrl));
  const std::shared_ptr<IProxyState> state =
      MakeProxyState(settings, MakeCommonProxySettingsProvider(settings));

  // The folder at the state file's name is named once by the storage, reads as no stored state, and the
  // switch's write is refused rather than put in its place.
  EXPECT_FALSE(state->GetProxySettings()->IsEnabled());
  EXPECT_EQ(log_->Count("is a folder, not a regular file"), 1);
  EXPECT_NO_THROW(state->OnConnectionFailed());
  EXPECT_NO_THROW(state->OnConnectionFailed());
  EXPECT_EQ(log_->Count("is a folder, not a regular file"), 1);
  EXPECT_TRUE(std::filesystem::is_directory(StatePath()));
  EXPECT_TRUE(std::filesystem::is_empty(StatePath()));
}

TEST_F(ProxyStateTest, ReadersAlwaysSeeAWholeAnswerWhileAnotherObjectSwitches) {
  const AgentSettingsManager::Ptr settings = Settings(ProxyConfig(kProxyUrl));
  std::atomic<bool> done{false};
  std::thread switcher([&] {
    for (int i = 0; i < 100; ++i) {
      MakeProxyState(settings, MakeCommonProxySettingsProvider(settings))->OnConnectionFailed();
    }
    done = true;
  });
  int reads = 0;
  while (!done) {
    MakeProxyState(settings, MakeCommonProxySettingsProvider(settings))->GetProxySettings();
    ++reads;
  }
  switcher.join();
  EXPECT_EQ(log_->Count("Failed to get proxy state. "), 0);
  EXPECT_EQ(log_->Count("Proxy state: Auto, "), reads);
  EXPECT_EQ(log_->Count("Switching proxy state to: "), 100);
  // After an even number of switches from no file the stored answer is "no" again.
  EXPECT_EQ(qxtest::ReadFile(StatePath()), StoredProxyEnabled("no"));
}

}  // namespace
}  // namespace qxagent::proxy
