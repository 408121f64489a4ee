/*
 * Writes both id files under cfg before the manager is built, then passes the settings as JSON
 * text rather than as a file. The dumped paths all derive from the one temporary folder, so tests
 * with separate folders share no settings.
 */
#include "support/test_settings.h"

#include "foundation/json/json.h"

namespace qxtest {

qxagent::AgentSettingsManager::Ptr MakeTestSettings(const TempDir& dir, const std::string& agent_id,
                                                    const std::string& org_id) {
  const std::filesystem::path folder = dir.path();
  const std::filesystem::path cfg = folder / "cfg";
  dir.Write("cfg/agent_id.txt", agent_id);
  dir.Write("cfg/org_id.txt", org_id);
  // The states folder lies inside data, so for a folder "/t" it is "/t/data/states".
  const qxagent::Json config(qxagent::Json::object{{"cfg_path", cfg.string()},
                                                   {"data_path", (folder / "data").string()},
                                                   {"states_path", (folder / "data" / "states").string()},
                                                   {"logs_path", (folder / "logs").string()},
                                                   {"loglevel", 0}});
  return qxagent::MakeAgentSettingsManager("", config.dump());
}

}  // namespace qxtest
