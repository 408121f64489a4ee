/*
 * Decides for each connection attempt whether to go through the proxy or directly.
 * GetProxySettings returns the live provider, the disabled one, or an unusable one that carries a
 * reason, depending on the configured mode and on whether the provider is enabled. In automatic
 * mode the choice is a word in a state file, which OnConnectionFailed flips, so failed attempts
 * alternate between the two routes. The file is the only state that changes; the mode is read from
 * the configuration at each call.
 */
#include "transport/proxy_state.h"

#include <exception>
#include <string>
#include <utility>

#include "foundation/log/logger.h"
#include "foundation/storage/file_storage.h"
#include "foundation/storage/storage.h"
#include "transport/proxy_settings_providers.h"
#include "transport/proxy_url.h"

namespace qxagent::proxy {

namespace {

constexpr const char* kStateFileName = "agent_proxy.json";
constexpr const char* kStateKey = "proxy_enabled";
constexpr const char* kUseProxyKey = "proxy\\use_proxy";
// These words serve both as values of the configuration setting and as the stored state.
constexpr const char* kYes = "yes";
constexpr const char* kNo = "no";

enum class Mode { ForcedOn, ForcedOff, Automatic };

const char* StateWord(bool enabled) {
  return enabled ? "Enabled" : "Disabled";
}

class SwitchingProxyState : public IProxyState {
 public:
  SwitchingProxyState(std::shared_ptr<IProxySettings> provider, std::shared_ptr<IStorage> storage,
                      std::shared_ptr<AgentSettingsManager> settings, std::string default_state)
      : disabled_(MakeDisabledProxySettingsProvider()),
        provider_(std::move(provider)),
        storage_(std::move(storage)),
        settings_(std::move(settings)),
        default_state_(std::move(default_state)) {}

  std::shared_ptr<IProxySettings> GetProxySettings() override {
    // Asked before the mode, so the stored state is consulted only when there is a proxy to
    // choose.
    if (!provider_->IsEnabled()) {
      return ForcedWithoutProxy();
    }
    try {
      // The provider itself is returned, not a snapshot, so its answers can still change after
      // this choice.
      return IsProxyOn() ? provider_ : disabled_;
    } catch (const std::exception& error) {
      QXLOG(qxlogger::TL::Info, "Failed to get proxy state. {}", error.what());
      return disabled_;
    }
  }

  // Nothing to record: the stored route has just worked and stays in place for the next attempt.
  void OnConnectionSucceeded() override {}

  void OnConnectionFailed() override {
    // Without a usable proxy there is no second route, so the stored word is left alone.
    if (!provider_->IsEnabled()) {
      return;
    }
    try {
      // A forced mode does not touch the file, so the earlier automatic choice is still there when
      // forcing ends.
      if (ReadMode() != Mode::Automatic) {
        return;
      }
      // With no file and the default "no", the first failure stores "yes", the next one "no", and
      // so on.
      const std::string next = StoredState() != kYes ? kYes : kNo;
      QXLOG(qxlogger::TL::Info, "Switching proxy state to: {}", StateWord(next == kYes));
      storage_->Write(Json(Json::object{{kStateKey, next}}));
    } catch (const std::exception& error) {
      QXLOG(qxlogger::TL::Info, "Failed to switch proxy state. {}", error.what());
    }
  }

 private:
  // Forced on, a proxy that cannot be used is no licence to connect directly: the attempt fails and says
  // why. Otherwise there is no proxy to use.
  std::shared_ptr<IProxySettings> ForcedWithoutProxy() const {
    try {
      const Mode mode = ReadMode();
      if (mode == Mode::ForcedOn) {
        const std::string reason = DescribeMissingProxy(settings_);
        QXLOG(qxlogger::TL::Info, "Proxy state: Forced, Enabled, but unusable: {}", reason);
        return MakeUnusableProxySettings(reason);
      }
      // A proxy URL that is set but cannot be used is not passed over in silence.
      if (const std::string reason = DescribeUnusableProxyUrl(settings_);
          mode == Mode::Automatic && !reason.empty()) {
        QXLOG(qxlogger::TL::Info, "Proxy state: Auto, no usable proxy, connecting directly: {}", reason);
      }
    } catch (const std::exception& error) {
      QXLOG(qxlogger::TL::Info, "Failed to get proxy state. {}", error.what());
    }
    return disabled_;
  }

  // "proxy\use_proxy" compared exactly: "Yes" leaves the choice automatic.
  Mode ReadMode() const {
    const std::string value = ReadSettingValue(*settings_->GetConfigMgr(), kUseProxyKey, "");
    if (value == kYes) {
      return Mode::ForcedOn;
    }
    if (value == kNo) {
      return Mode::ForcedOff;
    }
    return Mode::Automatic;
  }

  // "yes" or "no" as stored; anything else, and no file, is the default state.
  std::string StoredState() const {
    std::string value = storage_->Read()[kStateKey].string_value();
    if (value != kYes && value != kNo) {
      value = default_state_;
    }
    return value;
  }

  // Lets exceptions from the configuration or the storage pass; GetProxySettings catches them and
  // answers with the disabled provider.
  bool IsProxyOn() const {
    switch (ReadMode()) {
      case Mode::ForcedOn:
        QXLOG(qxlogger::TL::Debug, "Proxy state: Forced, Enabled");
        return true;
      case Mode::ForcedOff:
        QXLOG(qxlogger::TL::Debug, "Proxy state: Forced, Disabled");
        return false;
      case Mode::Automatic:
        break;
    }
    const bool on = StoredState() == kYes;
    QXLOG(qxlogger::TL::Debug, "Proxy state: Auto, {}", StateWord(on));
    return on;
  }

  // Constant after construction.
  const std::shared_ptr<IProxySettings> disabled_;
  const std::shared_ptr<IProxySettings> provider_;
  const std::shared_ptr<IStorage> storage_;
  const std::shared_ptr<AgentSettingsManager> settings_;
  // Has to be "yes" or "no", since StoredState returns it without a further check.
  const std::string default_state_;
};

}  // namespace

// States made from settings with the same states folder share one file. A second state object
// therefore sees the choice that another one stored, which is how FillProxyEnvironment follows the
// connection worker. The default "no" makes the first automatic attempt a direct one.
std::shared_ptr<IProxyState> MakeProxyState(const std::shared_ptr<AgentSettingsManager>& settings,
                                            const std::shared_ptr<IProxySettings>& provider) {
  IStorage::Ptr storage = MakeFileStorage(settings->GetAppFolders()->GetStatesPath() / kStateFileName);
  return std::make_shared<SwitchingProxyState>(provider, std::move(storage), settings, kNo);
}

}  // namespace qxagent::proxy
