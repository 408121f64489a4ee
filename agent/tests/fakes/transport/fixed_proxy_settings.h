// FixedProxySettings: an IProxySettings with fixed answers (the name, whether it is enabled, the settings
// and the URL), whose enabled answer the test may change. A hook sees each question as
// "<name>.<method>", so that a test can write down who was asked what, in order.
//
// Threads: the answers are safe from any thread; the hook is given at construction and runs on the
// asking thread.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include "foundation/json/json.h"
#include "transport/proxy_settings.h"

namespace qxtest {

class FixedProxySettings final : public qxagent::proxy::IProxySettings {
 public:
  struct Answers {
    std::string name;
    bool enabled = true;
    qxagent::Json settings;
    std::string url;
  };
  using Hook = std::function<void(const std::string& question)>;

  explicit FixedProxySettings(Answers answers, Hook on_question = {})
      : name_(std::move(answers.name)),
        settings_(std::move(answers.settings)),
        url_(std::move(answers.url)),
        on_question_(std::move(on_question)),
        enabled_(answers.enabled) {}

  bool IsEnabled() override {
    Asked("IsEnabled");
    return enabled_;
  }
  qxagent::Json GetSettings() override {
    Asked("GetSettings");
    return settings_;
  }
  std::string GetUrl() override {
    Asked("GetUrl");
    return url_;
  }
  std::string GetName() override {
    Asked("GetName");
    return name_;
  }

  void SetEnabled(bool enabled) { enabled_ = enabled; }

 private:
  void Asked(const std::string& method) const {
    if (on_question_) {
      on_question_(name_ + "." + method);
    }
  }

  // Constant after construction.
  const std::string name_;
  const qxagent::Json settings_;
  const std::string url_;
  const Hook on_question_;
  std::atomic<bool> enabled_;
};

}  // namespace qxtest
