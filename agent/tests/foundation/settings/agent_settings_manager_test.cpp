/*
 * Starts the whole group of settings objects on real folders and checks what a first start
 * creates, what a later start reads back and which faults stop it. The configuration text names a
 * cfg and a states folder; from these the manager sets up the ids, the first install time and the
 * advanced settings, and its accessors hand them out. Building a second manager on the same
 * folders plays the part of a restart. The fixture supplies the organization id beforehand,
 * because the start fails without it, while the agent id is generated when missing.
 */
#include "foundation/settings/agent_settings_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "foundation/errors/errors.h"
#include "support/qx_error.h"
#include "support/temp_dir.h"

namespace qxagent {
namespace {

// Inode and modification time together reveal a rewrite: writing in place changes the time, and
// putting a new file in the old one's place changes the inode.
struct FileIdentity {
  ino_t inode = 0;
  timespec modified{};
  bool operator==(const FileIdentity& other) const {
    return inode == other.inode && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec;
  }
};

FileIdentity Identify(const std::filesystem::path& path) {
  struct stat info {};
  // If stat fails, the result is all zeros and two such results would compare equal; the failed
  // expectation is what makes the test fail then.
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path.string();
  return {info.st_ino, info.st_mtim};
}

// Moves a file's modification time into the past, so that a rewrite within the same clock tick shows.
void Age(const std::filesystem::path& path) {
  using Clock = std::filesystem::file_time_type::clock;
  std::filesystem::last_write_time(path, Clock::now() - std::chrono::hours(24 * 400));
}

class AgentSettingsManagerTest : public qxtest::TempDirTest {
 protected:
  // Only the organization id is put in place. The agent id is left out so that the first start has
  // to make it.
  AgentSettingsManagerTest() {
    std::filesystem::create_directories(cfg());
    dir_.Write("cfg/org_id.txt", "org\n");
  }
  std::filesystem::path cfg() const { return dir_.path() / "cfg"; }
  std::filesystem::path states() const { return dir_.path() / "data" / "states"; }
  // The configuration given as the default text, as the agent gives its built-in one.
  std::string ConfigText() const {
    // The paths go into the JSON text unescaped, so they must hold no quotes or backslashes.
    return R"({"loglevel": 2, "cfg_path": ")" + cfg().string() + R"(", "states_path": ")" +
           states().string() + R"("})";
  }
  // The empty file name selects the text. Nothing but the files is carried from one call to the
  // next.
  AgentSettingsManager::Ptr Make() { return MakeAgentSettingsManager("", ConfigText()); }
};

TEST_F(AgentSettingsManagerTest, FirstStartMakesTheAgentIdAndTheFirstInstallTime) {
  // The clock is read on both sides of the start, so the stored second must lie between the two
  // readings, however slow the machine is.
  const std::int64_t before = NowSeconds().Seconds();
  const auto settings = Make();
  const std::int64_t after = NowSeconds().Seconds();

  const std::string agent_id = settings->GetAgentIdHolder()->GetId();
  EXPECT_EQ(agent_id.size(), 36u);
  EXPECT_EQ(qxtest::ReadFile(cfg() / "agent_id.txt"), agent_id);
  // The file holds "org" and a line end; the id comes back without it.
  EXPECT_EQ(settings->GetOrgIdHolder()->GetId(), "org");

  const std::string timestamp = settings->GetFirstInstallHolder()->GetTimestamp();
  EXPECT_GE(std::stoll(timestamp), before);
  EXPECT_LE(std::stoll(timestamp), after);
  // The time is stored as a quoted text, not as a JSON number.
  EXPECT_EQ(qxtest::ReadFile(states() / "first_install.json"),
            R"({"first_install_timestamp": ")" + timestamp + R"("})");

  EXPECT_EQ(settings->GetConfigMgr()->GetValue("loglevel", Json()).int_value(), 2);
  EXPECT_EQ(settings->GetAppFolders()->GetStatesPath(), states());
  EXPECT_EQ(settings->GetAdvancedSettings()->GetETag(), "");
  // The accessors hand out the one shared object each time.
  EXPECT_EQ(settings->GetAgentIdHolder(), settings->GetAgentIdHolder());
  EXPECT_EQ(settings->GetFirstInstallHolder(), settings->GetFirstInstallHolder());
}

TEST_F(AgentSettingsManagerTest, SecondStartReadsEverythingBackAndRewritesNothing) {
  const auto first = Make();
  // Gives the advanced settings file something to hold, so the second start has all three files to
  // read.
  first->GetAdvancedSettings()->Update(Json::parse(R"({"eTag": "E", "timestamp": 1, "settings": []})"));
  for (const char* file :
       {"cfg/agent_id.txt", "data/states/first_install.json", "data/states/advanced_settings.json"}) {
    Age(dir_.path() / file);
  }
  // Taken after the ageing, which itself changes the modification time.
  const FileIdentity agent_id_file = Identify(cfg() / "agent_id.txt");
  const FileIdentity first_install_file = Identify(states() / "first_install.json");

  const auto second = Make();
  EXPECT_EQ(second->GetAgentIdHolder()->GetId(), first->GetAgentIdHolder()->GetId());
  EXPECT_EQ(second->GetFirstInstallHolder()->GetTimestamp(), first->GetFirstInstallHolder()->GetTimestamp());
  EXPECT_EQ(second->GetAdvancedSettings()->GetETag(), "E");
  EXPECT_EQ(Identify(cfg() / "agent_id.txt"), agent_id_file);
  EXPECT_EQ(Identify(states() / "first_install.json"), first_install_file);
}

TEST_F(AgentSettingsManagerTest, MissingIdentitiesStopTheStart) {
  std::filesystem::remove(cfg() / "org_id.txt");
  // Written out instead of using the macro because the message is checked too: it must name the
  // file that is missing.
  try {
    Make();
    ADD_FAILURE() << "nothing raised";
  } catch (const qxerrors::quorvex_error& error) {
    EXPECT_EQ(error.GetCode(), qxerrors::kCannotOpenFileForReading);
    EXPECT_NE(std::string(error.what()).find((cfg() / "org_id.txt").string()), std::string::npos)
        << error.what();
  }

  std::filesystem::remove_all(cfg());
  // With the whole folder gone the error is about writing, not reading: making the agent id comes
  // before reading the organization id. The folder is not created either, as the next check shows.
  EXPECT_QX_ERROR(Make(), qxerrors::kCannotOpenFileForWriting);
  EXPECT_FALSE(std::filesystem::exists(cfg()));
}

// A folder where the stored advanced settings should be is left for whoever made it: the start goes on
// with the defaults, as for a file that does not parse.
TEST_F(AgentSettingsManagerTest, StoredAdvancedSettingsThatAreNoFileLeaveTheDefaults) {
  // The inner folder makes the outer one non-empty, so a plain remove could not clear it away, and
  // its survival shows that nothing was deleted.
  std::filesystem::create_directories(states() / "advanced_settings.json" / "inside");
  EXPECT_NO_THROW(Make());
  EXPECT_TRUE(std::filesystem::exists(states() / "advanced_settings.json" / "inside"));
}

TEST_F(AgentSettingsManagerTest, ConfigurationFileNamesTheFoldersAndABrokenOneFallsBackVisibly) {
  const auto file = dir_.Write("agent.cfg", ConfigText());
  // The text beside the file names no folders, so the paths checked below can only come from the
  // file.
  const auto settings = MakeAgentSettingsManager(file.string(), R"({"loglevel": 1})");
  EXPECT_EQ(settings->GetConfigMgr()->GetLoadError(), "");
  EXPECT_EQ(settings->GetAppFolders()->GetCfgPath(), cfg());
  EXPECT_TRUE(std::filesystem::exists(states() / "first_install.json"));

  // A typo in the file: the default text is used, and the reason is there to be logged.
  const auto broken = dir_.Write("broken.cfg", "{\"cfg_path\": \"/elsewhere\",}");
  const auto fallback = MakeAgentSettingsManager(broken.string(), ConfigText());
  EXPECT_EQ(fallback->GetAppFolders()->GetCfgPath(), cfg());
  // Searching backwards from position 0 can match at the start alone, so a result of 0 means
  // "begins with".
  EXPECT_EQ(fallback->GetConfigMgr()->GetLoadError().rfind("Failed to parse configuration file(", 0), 0u);
}

}  // namespace
}  // namespace qxagent
