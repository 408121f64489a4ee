/*
 * Answers whether a proxy is configured, and which, from the configuration and the process
 * environment. Small providers each read one source, and wrappers add a condition, an order of
 * precedence or a frozen copy. The common provider is a composite of the configuration and the
 * conditional environment, so a question runs through FirstEnabled to the source that wins. The
 * two Describe functions follow the same precedence to explain in words why no proxy came out.
 * Sources are read again at each call, so two calls in a row may see different values.
 */
#include "transport/proxy_settings_providers.h"

#include <optional>
#include <string>
#include <utility>

#include "processes/environment.h"
#include "transport/proxy_url.h"

namespace qxagent::proxy {

namespace {

// Both sources fill the first four keys, while kProtocolKey comes from the configuration alone.
// The environment provider also looks up kHostnameKey in its own result to decide whether it is
// enabled.
constexpr const char* kHostnameKey = "agent.proxy.hostname";
constexpr const char* kPortKey = "agent.proxy.port";
constexpr const char* kUsernameKey = "agent.proxy.username";
constexpr const char* kPasswordKey = "agent.proxy.password";
constexpr const char* kProtocolKey = "agent.proxy.protocol";

constexpr const char* kProxyUrlKey = "proxy\\url";
constexpr const char* kUseProxySetting = "Use Proxy in Agent";
// In order of precedence.
constexpr const char* kProxyVariables[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"};

class DisabledProxySettingsProvider : public IProxySettings {
 public:
  bool IsEnabled() override { return false; }
  Json GetSettings() override { return Json(); }
  std::string GetUrl() override { return {}; }
  std::string GetName() override { return "DisabledProxySettingsProvider"; }
};

// Enabled with an empty URL is the mark of this class: a caller that tests only IsEnabled must
// still be ready for a missing URL and look for the reason under kProxyErrorKey.
class UnusableProxySettings : public IProxySettings {
 public:
  explicit UnusableProxySettings(std::string reason) : reason_(std::move(reason)) {}

  bool IsEnabled() override { return true; }
  Json GetSettings() override { return Json(Json::object{{kProxyErrorKey, reason_}}); }
  std::string GetUrl() override { return {}; }
  std::string GetName() override { return "Unusable proxy"; }

 private:
  // Constant after construction.
  const std::string reason_;
};

// Gives answers that stay the same between calls, which a live provider does not promise. The
// source is not kept, so later changes to it do not show here.
class ProxySettingsSnapshot : public IProxySettings {
 public:
  explicit ProxySettingsSnapshot(const ProxySettingsPtr& source)
      : enabled_(source->IsEnabled()),
        settings_(source->GetSettings()),
        url_(source->GetUrl()),
        name_(source->GetName()) {}

  bool IsEnabled() override { return enabled_; }
  Json GetSettings() override { return settings_; }
  std::string GetUrl() override { return url_; }
  std::string GetName() override { return name_; }

 private:
  // Constant after construction (the members are initialised in the source's slot order).
  const bool enabled_;
  // C++ initialises members in the order of their declaration, whatever the constructor's list
  // says, so moving a field changes the order in which the source is asked.
  const Json settings_;
  const std::string url_;
  const std::string name_;
};

// Only IsEnabled applies the condition. While the condition is false, GetUrl can still return the
// inner URL, so callers have to ask IsEnabled first, as FirstEnabled does.
class ConditionalProxySettingsProvider : public IProxySettings {
 public:
  ConditionalProxySettingsProvider(ProxySettingsPtr inner, std::function<bool()> condition)
      : inner_(std::move(inner)), condition_(std::move(condition)) {}

  // A false condition ends the test early, and the inner provider's source is then not read.
  bool IsEnabled() override { return condition_() && inner_->IsEnabled(); }
  Json GetSettings() override { return inner_->GetSettings(); }
  std::string GetUrl() override { return inner_->GetUrl(); }
  std::string GetName() override { return inner_->GetName(); }

 private:
  // Constant after construction.
  const ProxySettingsPtr inner_;
  const std::function<bool()> condition_;
};

// The order of the vector is the precedence, and an empty vector behaves as a disabled provider.
// As each operation searches for itself, GetSettings and GetUrl may be answered by different
// members if a source changes in between; a snapshot fixes the answers but is also taken by
// separate calls.
class CompositeProxySettingsProvider : public IProxySettings {
 public:
  explicit CompositeProxySettingsProvider(std::vector<ProxySettingsPtr> providers)
      : providers_(std::move(providers)) {}

  bool IsEnabled() override { return FirstEnabled() != nullptr; }

  Json GetSettings() override {
    const ProxySettingsPtr found = FirstEnabled();
    return found ? found->GetSettings() : Json();
  }

  std::string GetUrl() override {
    const ProxySettingsPtr found = FirstEnabled();
    return found ? found->GetUrl() : std::string();
  }

  std::string GetName() override {
    const ProxySettingsPtr found = FirstEnabled();
    return found ? found->GetName() : std::string();
  }

 private:
  // Searched again at every call, since a member's answer may change between calls.
  ProxySettingsPtr FirstEnabled() const {
    for (const ProxySettingsPtr& provider : providers_) {
      if (provider->IsEnabled()) {
        return provider;
      }
    }
    return nullptr;
  }

  // Constant after construction.
  const std::vector<ProxySettingsPtr> providers_;
};

// The operations build on one another: GetUrl asks IsEnabled, which asks GetSettings, which parses
// ProxyText. A URL is therefore handed out only after its host and port have passed the parser.
class EnvBasedProxySettings : public IProxySettings {
 public:
  bool IsEnabled() override {
    const Json settings = GetSettings();
    return !settings.is_null() && !settings[kHostnameKey].string_value().empty();
  }

  Json GetSettings() override {
    const std::string text = ProxyText();
    if (text.empty()) {
      return Json();
    }
    // The parser wants somewhere to put its explanation, but here an unusable URL simply counts as
    // no proxy. DescribeUnusableProxyUrl parses again when the words are needed.
    std::string problem;
    const ProxyUrlParts parts = ParseUsableProxyUrl(text, problem);
    if (parts.host.empty() || parts.port.empty()) {
      return Json();
    }
    return Json(Json::object{{kHostnameKey, parts.host},
                             {kPortKey, parts.port},
                             {kUsernameKey, parts.user},
                             {kPasswordKey, parts.password}});
  }

  std::string GetUrl() override { return IsEnabled() ? ProxyText() : std::string(); }
  std::string GetName() override { return "Environment"; }

  // Static, so that the Describe functions can read the raw text without a provider. The first
  // variable that is set decides: with HTTPS_PROXY set to the empty text, a good URL in HTTP_PROXY
  // is not reached.
  static std::string ProxyText() {
    for (const char* name : kProxyVariables) {
      if (std::optional<std::string> value = process_tools::GetEnv(name)) {
        return *std::move(value);
      }
    }
    return {};
  }
};

// The null check in IsEnabled protects the whole class. Url dereferences configuration_, so
// GetSettings and GetUrl go through IsEnabled before they call it.
class ConfigBasedProxySettings : public IProxySettings {
 public:
  explicit ConfigBasedProxySettings(std::shared_ptr<ConfigMgr> configuration)
      : configuration_(std::move(configuration)) {}

  bool IsEnabled() override {
    if (!configuration_) {
      return false;
    }
    const std::string url = Url();
    std::string problem;
    return !url.empty() && !ParseUsableProxyUrl(url, problem).host.empty();
  }

  Json GetSettings() override {
    if (!IsEnabled()) {
      return Json();
    }
    const std::string url = Url();
    std::string problem;
    const ProxyUrlParts parts = ParseUsableProxyUrl(url, problem);
    // Tested again because the URL was read anew after IsEnabled and may have changed since.
    if (url.empty() || parts.host.empty()) {
      return Json();
    }
    return Json(Json::object{{kProtocolKey, parts.scheme},
                             {kHostnameKey, parts.host},
                             {kPortKey, parts.port},
                             {kUsernameKey, parts.user},
                             {kPasswordKey, parts.password}});
  }

  std::string GetUrl() override { return IsEnabled() ? Url() : std::string(); }
  std::string GetName() override { return "Configuration"; }

 private:
  std::string Url() const { return ReadSettingValue(*configuration_, kProxyUrlKey, ""); }

  // Constant after construction.
  const std::shared_ptr<ConfigMgr> configuration_;
};

}  // namespace

// The lambda copies the shared pointer, so the provider keeps the settings manager alive. The
// default of true lets the environment in when the advanced setting is absent.
ProxySettingsPtr MakeCommonProxySettingsProvider(const std::shared_ptr<AgentSettingsManager>& settings) {
  // Asked at every IsEnabled, so that advanced settings pushed by the server count at the next question.
  auto condition = [settings] { return settings->GetAdvancedSettings()->GetBool(kUseProxySetting, true); };
  return MakeCompositeProxySettingsProvider(MakeCommonProviderList(settings, std::move(condition)));
}

// The order of the list matters, as the composite takes the first enabled member. The condition
// wraps the environment alone and so cannot switch off a configured URL.
std::vector<ProxySettingsPtr> MakeCommonProviderList(const std::shared_ptr<AgentSettingsManager>& settings,
                                                     std::function<bool()> condition) {
  return {MakeConfigBasedProxySettings(settings->GetConfigMgr()),
          MakeConditionalProxySettingsProvider(MakeEnvBasedProxySettings(), std::move(condition))};
}

ProxySettingsPtr MakeUnusableProxySettings(std::string reason) {
  return std::make_shared<UnusableProxySettings>(std::move(reason));
}

// An empty result does not prove that there is a proxy: it also comes back when no URL is set, or
// when the advanced setting keeps the environment's URL out.
std::string DescribeUnusableProxyUrl(const std::shared_ptr<AgentSettingsManager>& settings) {
  std::string problem;
  // A value that is not a text reads as no URL, which would otherwise pass without a word.
  if (const Json value = settings->GetConfigMgr()->GetValue(kProxyUrlKey, Json());
      !value.is_null() && !value.is_string()) {
    return "the proxy URL of the configuration (proxy\\url) is not a text";
  }
  // A non-empty configured URL settles the answer by itself, good or bad, and the environment is
  // then not examined.
  if (const std::string url = ReadSettingValue(*settings->GetConfigMgr(), kProxyUrlKey, ""); !url.empty()) {
    if (ParseUsableProxyUrl(url, problem).host.empty()) {
      return "the proxy URL of the configuration (proxy\\url) cannot be used: " + problem;
    }
    return {};
  }
  // The environment's URL counts only while the advanced setting lets it in.
  if (const std::string text = EnvBasedProxySettings::ProxyText();
      !text.empty() && settings->GetAdvancedSettings()->GetBool(kUseProxySetting, true) &&
      ParseUsableProxyUrl(text, problem).host.empty()) {
    return "the proxy URL of the environment cannot be used: " + problem;
  }
  return {};
}

// Its answers hold only while the common provider is not enabled. Once no unusable URL is
// reported, any text left in the environment must have been kept out by the advanced setting. With
// that setting off, even a malformed HTTPS_PROXY is reported as kept out, since it is never
// parsed.
std::string DescribeMissingProxy(const std::shared_ptr<AgentSettingsManager>& settings) {
  if (std::string unusable = DescribeUnusableProxyUrl(settings); !unusable.empty()) {
    return unusable;
  }
  if (const std::string text = EnvBasedProxySettings::ProxyText(); !text.empty()) {
    return std::string("the advanced setting \"") + kUseProxySetting +
           "\" keeps the environment's proxy out, and the configuration names none";
  }
  return "no proxy URL is configured (proxy\\url) or set in the environment";
}

ProxySettingsPtr MakeDisabledProxySettingsProvider() {
  return std::make_shared<DisabledProxySettingsProvider>();
}

ProxySettingsPtr MakeConfigBasedProxySettings(std::shared_ptr<ConfigMgr> configuration) {
  return std::make_shared<ConfigBasedProxySettings>(std::move(configuration));
}

ProxySettingsPtr MakeEnvBasedProxySettings() {
  return std::make_shared<EnvBasedProxySettings>();
}

ProxySettingsPtr MakeConditionalProxySettingsProvider(ProxySettingsPtr inner,
                                                      std::function<bool()> condition) {
  return std::make_shared<ConditionalProxySettingsProvider>(std::move(inner), std::move(condition));
}

ProxySettingsPtr MakeCompositeProxySettingsProvider(std::vector<ProxySettingsPtr> providers) {
  return std::make_shared<CompositeProxySettingsProvider>(std::move(providers));
}

// The source is asked during this call, on the caller's thread; afterwards the snapshot answers
// from its own constant members.
ProxySettingsPtr MakeProxySettingsSnapshot(const ProxySettingsPtr& source) {
  return std::make_shared<ProxySettingsSnapshot>(source);
}

}  // namespace qxagent::proxy
