/*
 * Checks how the agent's folders follow from its configuration: a key sets its folder, and a
 * missing key gives a built-in default or a sub-folder of the folder above it. Each row loads a
 * configuration text, reads the folders through the getters into one struct and compares it with
 * the expected one. The last test changes the configuration after construction, to show that the
 * paths are worked out again on each call.
 */
#include "foundation/files/app_folders.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qxagent {
namespace {

// Rows fill this struct by position and all fields have the same type, so two swapped paths would
// still compile. Keep this order in step with Read and with the rows below.
struct Folders {
  std::filesystem::path cfg, data, logs, states, messages, temp, temp_updates, autoupdate, downloads, dumps;
};

// Calls GetTempPath twice, with an empty name for the temp folder itself and with "updates" for a
// folder inside it.
Folders Read(const AppFolders& folders) {
  return {folders.GetCfgPath(),           folders.GetDataPath(),       folders.GetLogsPath(),
          folders.GetStatesPath(),        folders.GetMessagesPath(),   folders.GetTempPath(""),
          folders.GetTempPath("updates"), folders.GetAutoupdatePath(), folders.GetDownloadsPath(),
          folders.GetDumpsPath()};
}

// Uses EXPECT throughout, so one run reports each folder that differs and not just the first.
void ExpectFolders(const Folders& actual, const Folders& expected) {
  EXPECT_EQ(actual.cfg, expected.cfg);
  EXPECT_EQ(actual.data, expected.data);
  EXPECT_EQ(actual.logs, expected.logs);
  EXPECT_EQ(actual.states, expected.states);
  EXPECT_EQ(actual.messages, expected.messages);
  EXPECT_EQ(actual.temp, expected.temp);
  EXPECT_EQ(actual.temp_updates, expected.temp_updates);
  EXPECT_EQ(actual.autoupdate, expected.autoupdate);
  EXPECT_EQ(actual.downloads, expected.downloads);
  EXPECT_EQ(actual.dumps, expected.dumps);
}

TEST(AppFoldersTest, EachFolderComesFromItsKeyOrFromTheFoldersAboveIt) {
  struct Case {
    const char* name;
    const char* config;
    Folders expected;
  };
  // Messages hang below states, and states below data. With data_path "/srv/agent" and states_path
  // "/st", messages becomes "/st/messages" while temp stays "/srv/agent/temp". A null value gives
  // the default, but a value of another wrong type gives the empty path. Joining a name to an
  // empty path leaves the bare name, hence the relative "messages" and "updates".
  const std::vector<Case> cases = {
      {"no keys: built-in defaults",
       "{}",
       {"/var/opt/quorvex", "/var/opt/quorvex", "/var/log/quorvex", "/var/opt/quorvex/states",
        "/var/opt/quorvex/states/messages", "/var/opt/quorvex/temp", "/var/opt/quorvex/temp/updates",
        "/var/opt/quorvex/autoupdate", "/var/opt/quorvex/downloads", "/var/opt/quorvex/dump_requests"}},
      {"keys present as null count as absent",
       R"({"cfg_path": null, "data_path": null, "logs_path": null, "states_path": null, "messages_path": null,
           "temp_path": null, "autoupdate_path": null, "downloads_path": null, "dumps_path": null})",
       {"/var/opt/quorvex", "/var/opt/quorvex", "/var/log/quorvex", "/var/opt/quorvex/states",
        "/var/opt/quorvex/states/messages", "/var/opt/quorvex/temp", "/var/opt/quorvex/temp/updates",
        "/var/opt/quorvex/autoupdate", "/var/opt/quorvex/downloads", "/var/opt/quorvex/dump_requests"}},
      {"data_path moves every data sub-folder but not logs or cfg",
       R"({"data_path": "/srv/agent"})",
       {"/var/opt/quorvex", "/srv/agent", "/var/log/quorvex", "/srv/agent/states",
        "/srv/agent/states/messages", "/srv/agent/temp", "/srv/agent/temp/updates", "/srv/agent/autoupdate",
        "/srv/agent/downloads", "/srv/agent/dump_requests"}},
      {"states_path moves the default messages folder",
       R"({"data_path": "/srv/agent", "states_path": "/st"})",
       {"/var/opt/quorvex", "/srv/agent", "/var/log/quorvex", "/st", "/st/messages", "/srv/agent/temp",
        "/srv/agent/temp/updates", "/srv/agent/autoupdate", "/srv/agent/downloads",
        "/srv/agent/dump_requests"}},
      {"empty states_path leaves a relative messages folder",
       R"({"states_path": ""})",
       {"/var/opt/quorvex", "/var/opt/quorvex", "/var/log/quorvex", "", "messages", "/var/opt/quorvex/temp",
        "/var/opt/quorvex/temp/updates", "/var/opt/quorvex/autoupdate", "/var/opt/quorvex/downloads",
        "/var/opt/quorvex/dump_requests"}},
      {"a value that is not a text gives the empty path",
       R"({"logs_path": 5, "temp_path": true, "cfg_path": {"a": "b"}})",
       {"", "/var/opt/quorvex", "", "/var/opt/quorvex/states", "/var/opt/quorvex/states/messages", "",
        "updates", "/var/opt/quorvex/autoupdate", "/var/opt/quorvex/downloads",
        "/var/opt/quorvex/dump_requests"}},
      {"every key set",
       R"({"cfg_path": "/c", "data_path": "/d", "logs_path": "/l", "states_path": "/s", "messages_path": "/m",
           "temp_path": "/t", "autoupdate_path": "/a", "downloads_path": "/w", "dumps_path": "/x"})",
       {"/c", "/d", "/l", "/s", "/m", "/t", "/t/updates", "/a", "/w", "/x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so keys of one row cannot carry over into the next.
    const AppFolders folders(MakeConfigMgr("", c.config));
    ExpectFolders(Read(folders), c.expected);
  }
}

TEST(AppFoldersTest, GetDataSubfolderPathJoinsTheNameToTheConfiguredDataFolder) {
  // The key "cache_path" is absent, so the name is joined to the data folder. The key "own_path"
  // is present, so its value replaces the whole path and the name "cache" plays no part.
  const AppFolders folders(MakeConfigMgr("", R"({"data_path": "/srv/agent", "own_path": "/own"})"));
  EXPECT_EQ(folders.GetDataSubfolderPath("cache", "cache_path"), std::filesystem::path("/srv/agent/cache"));
  EXPECT_EQ(folders.GetDataSubfolderPath("cache", "own_path"), std::filesystem::path("/own"));
}

TEST(AppFoldersTest, ReadsTheConfigurationOnEveryCall) {
  const auto config = MakeConfigMgr("", R"({"data_path": "/first"})");
  const AppFolders folders(config);
  EXPECT_EQ(folders.GetStatesPath(), std::filesystem::path("/first/states"));
  // Changes the same configuration that `folders` was built from; a path stored at construction
  // would still give "/first/states" below.
  config->LoadText(R"({"data_path": "/second"})");
  EXPECT_EQ(folders.GetStatesPath(), std::filesystem::path("/second/states"));
}

}  // namespace
}  // namespace qxagent
