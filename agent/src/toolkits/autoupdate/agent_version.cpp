/*
 * Reads the configuration afresh on each call and accepts a null one, which yields the built-in
 * version.
 */
#include "toolkits/autoupdate/agent_version.h"

#include "foundation/system/version.h"

std::string GetAgentVersion(std::shared_ptr<qxagent::ConfigMgr> config) {
  std::string text;
  if (config) {
    text = config->GetValue("test_version", qxagent::Json()).string_value();
  }
  return text.empty() ? std::string(qxagent::kAgentVersion) : text;
}
