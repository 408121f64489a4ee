// The identity files as the shipped agent meets them. Found from outside: "agent_id.txt" was read through a
// symbolic link, and another user's file or one holding control bytes was sent to the server as it was.
// Now a file that is not the agent's (a link, another user's) or whose content is no id stops the start
// with one line naming the file, its text reaches neither the server nor the log, and the file stays.
// Control: ids of the agent's own files, with the line break an editor leaves, are read and sent.
//
// A configuration folder that is not the agent's stops the start the same way, naming the folder; and a
// certificate that every user may write stops the connection, naming it.
//
// And one refused entry, one Error line per run: an entry that two checks of the agent refuse is named by
// the first only.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/agent_e2e_fixture.h"

namespace qxtest {
namespace {

namespace fs = std::filesystem;
using qxagent::Json;

constexpr uid_t kNobodysId = 65534;
// Every refused text holds it, so that a leak shows wherever it lands.
constexpr char kLeak[] = "LEAKED";

std::size_t CountLines(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    count += line.find(part) != std::string::npos ? 1 : 0;
  }
  return count;
}

void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Plants root's file with `mode` and `group`, which users besides root may write.
std::function<void(const fs::path&)> OpenWith(mode_t mode, gid_t group) {
  return [mode, group](const fs::path& path) {
    WriteFile(path, std::string(kLeak) + "-open");
    ASSERT_EQ(::chown(path.c_str(), 0, group), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  };
}

class AgentIdentityFilesTest : public AgentEndToEndTest {};

TEST_F(AgentIdentityFilesTest, AnIdentityFileNotOfTheAgentsOrNotAnIdStopsTheStartAndIsNeverSent) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving a file to another user needs root";
  }
  const fs::path root_file = dir_.Write("root-file", std::string(kLeak) + "-root-file");
  struct Case {
    std::string name;
    std::string file;
    std::function<void(const fs::path&)> plant;
    // What the one line says of the file.
    std::string reason;
  };
  const auto link_to_root_file = [&](const fs::path& path) { fs::create_symlink(root_file, path); };
  const auto owned_by_nobody = [](const fs::path& path) {
    WriteFile(path, std::string(kLeak) + "-nobody");
    ASSERT_EQ(::chown(path.c_str(), kNobodysId, kNobodysId), 0);
  };
  const auto holding = [](std::string content) {
    return [content](const fs::path& path) { WriteFile(path, content); };
  };
  const std::string forged = std::string("org\n2026/12/14 09:00:00.000+0000[1-1-1] FORGED ") + kLeak;
  const std::vector<Case> cases = {
      {"agent id: link to a root file", "agent_id.txt", link_to_root_file, "(it is a symbolic link)"},
      {"agent id: another user's file", "agent_id.txt", owned_by_nobody, "(it is owned by user 65534"},
      {"agent id: control bytes", "agent_id.txt", holding(std::string("id-\x1b[2J") + kLeak),
       "(its content is not an agent id"},
      {"agent id: overlong line", "agent_id.txt", holding(std::string(100, 'a') + kLeak),
       "(its content is not an agent id"},
      {"agent id: every user may write it", "agent_id.txt", OpenWith(0666, 0),
       "(every user may write it (mode 0666))"},
      {"org id: another group may write it", "org_id.txt", OpenWith(0620, kNobodysId),
       "(the users of group 65534 may write it (mode 0620))"},
      {"org id: link to a root file", "org_id.txt", link_to_root_file, "(it is a symbolic link)"},
      {"org id: another user's file", "org_id.txt", owned_by_nobody, "(it is owned by user 65534"},
      {"org id: a forged log line", "org_id.txt", holding(forged), "(its content holds control characters"},
      {"org id: overlong line", "org_id.txt", holding(std::string(300, 'o') + kLeak),
       "(its content is longer than 256 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = home_.CfgFolder() / c.file;
    for (const char* name : {"agent_id.txt", "org_id.txt"}) {
      fs::remove(home_.CfgFolder() / name);
    }
    WriteFile(home_.CfgFolder() / "org_id.txt", "org-e2e");
    fs::remove(path);
    c.plant(path);
    const fs::file_type planted = fs::symlink_status(path).type();

    StartAgent("daemon");
    const std::optional<int> status = agent_->WaitForExit(kAgentTimeout);
    ASSERT_TRUE(status.has_value()) << "the agent runs on a refused identity";
    EXPECT_EQ(*status, 1);
    const std::string error = agent_->StandardError();
    EXPECT_EQ(CountLines(error, "Cannot open file '" + path.string() + "' for reading "), 1u) << error;
    EXPECT_EQ(CountLines(error, c.reason), 1u) << error;
    EXPECT_EQ(error.find(kLeak), std::string::npos) << error;
    EXPECT_EQ(ReadWholeTextFile(home_.LogFile()).find(kLeak), std::string::npos);
    EXPECT_EQ(server_->OpenedConnections(), 0);
    EXPECT_EQ(fs::symlink_status(path).type(), planted) << "the refused file was not left";
  }
  EXPECT_EQ(ReadWholeTextFile(root_file), std::string(kLeak) + "-root-file");

  // Control: the agent's own files, as an editor leaves them, are read, trimmed, and sent.
  const std::string agent_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (const char* name : {"agent_id.txt", "org_id.txt"}) {
    fs::remove(home_.CfgFolder() / name);
  }
  WriteFile(home_.CfgFolder() / "agent_id.txt", agent_id + "\n");
  WriteFile(home_.CfgFolder() / "org_id.txt", "org-e2e\r\n");
  StartAgent("daemon");
  const std::optional<ReceivedLine> handshake = server_->WaitForMessage("HANDSHAKE", {}, kAgentTimeout);
  ASSERT_TRUE(handshake);
  EXPECT_EQ(handshake->message["agent_id"], Json(agent_id));
  EXPECT_EQ(handshake->message["customer_id"], Json("org-e2e"));
  WaitUntilSettled();
  WaitUntilArmed();
  ExpectOrderedStop(SIGTERM);
  EXPECT_EQ(AgentIdOf(home_), agent_id);
}

// The configuration folder holds who the agent is: one of another user's (or reached through another
// user's link) stops the start with one line on standard error naming the folder and why, whether
// "agent_id.txt" is still to be written there or is there already, and nothing is written into it or
// sent. Found from outside: the start ended on "Cannot open file '.../agent_id.txt.tmp' for writing (1)"
// alone. Control: the agent's own folder starts.
TEST_F(AgentIdentityFilesTest, AConfigurationFolderOfAnotherUserStopsTheStartNamingItAndWhy) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving a folder to another user needs root";
  }
  const fs::path cfg = home_.CfgFolder();
  const fs::path own_cfg = dir_.path() / "own-cfg";
  fs::rename(cfg, own_cfg);
  const std::string agent_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string name;
    std::function<void()> plant;
    bool agent_id_there;
    // What the one line says after the folder's name.
    std::string reason;
  };
  const auto give_to_nobody = [&] {
    fs::create_directory(cfg);
    WriteFile(cfg / "org_id.txt", "org-e2e");
    ASSERT_EQ(::chown(cfg.c_str(), kNobodysId, kNobodysId), 0);
  };
  const auto link_of_nobody = [&] {
    fs::create_directory_symlink(own_cfg, cfg);
    ASSERT_EQ(::lchown(cfg.c_str(), kNobodysId, kNobodysId), 0);
  };
  const std::vector<Case> cases = {
      {"another user's folder, no agent id yet", give_to_nobody, false, ": it is owned by user 65534"},
      {"another user's folder holding an agent id", give_to_nobody, true, ": it is owned by user 65534"},
      {"another user's link to the agent's folder", link_of_nobody, true,
       ": " + cfg.string() + " is a symbolic link of user 65534"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cfg);
    fs::remove(own_cfg / "agent_id.txt");
    c.plant();
    if (c.agent_id_there) {
      WriteFile(cfg / "agent_id.txt", agent_id);
    }
    StartAgent("daemon");
    const std::optional<int> status = agent_->WaitForExit(kAgentTimeout);
    ASSERT_TRUE(status.has_value()) << "the agent runs with another user's configuration folder";
    EXPECT_EQ(*status, 1);
    const std::string error = agent_->StandardError();
    EXPECT_EQ(error, "The configuration folder \"" + cfg.string() + "\" cannot be used" + c.reason + "\n");
    EXPECT_EQ(server_->OpenedConnections(), 0);
    EXPECT_EQ(fs::exists(cfg / "agent_id.txt"), c.agent_id_there);
    EXPECT_FALSE(fs::exists(fs::symlink_status(cfg / "agent_id.txt.tmp")));
  }

  // Control: the agent's own folder, holding only the organisation id, starts and makes the agent id.
  fs::remove_all(cfg);
  fs::remove(own_cfg / "agent_id.txt");
  fs::rename(own_cfg, cfg);
  StartAgent("daemon");
  const std::optional<ReceivedLine> handshake = server_->WaitForMessage("HANDSHAKE", {}, kAgentTimeout);
  ASSERT_TRUE(handshake);
  EXPECT_EQ(handshake->message["agent_id"], Json(AgentIdOf(home_)));
  WaitUntilSettled();
  WaitUntilArmed();
  ExpectOrderedStop(SIGTERM);
  EXPECT_EQ(agent_->StandardError(), "");
}

// A folder at an archive's name in the dumps folder is refused by the start's sweep and again by a
// DELETE_DMP for that name: one line. Control: a second such folder made after the start is named by the
// DELETE_DMP, once.
TEST_F(AgentIdentityFilesTest, ADumpEntryRefusedByTheSweepAndByADeletionIsNamedOnce) {
  const fs::path dumps = home_.DataFolder() / "dump_requests";
  fs::create_directories(dumps / "x.zip" / "inside");
  fs::permissions(dumps / "x.zip", fs::perms(0755));
  StartAgent("daemon");
  WaitUntilSettled();
  const std::string swept = (dumps / "x.zip").string();
  ASSERT_TRUE(home_.WaitForLog("Not removing " + swept, 1, kAgentTimeout)) << "the sweep did not name it";
  fs::create_directories(dumps / "y.zip" / "inside");
  const auto deletion_and_command = [](const std::string& file, const std::string& command_id) {
    return Json(Json::object{{"message_type", "DELETE_DMP"}, {"file", file}}).dump() + "\r\n" +
           MakeCommand(command_id, "echo 'State: alive'").dump() + "\r\n";
  };
  ASSERT_TRUE(server_->SendRaw(deletion_and_command("x.zip", "after-x")));
  ASSERT_TRUE(WaitForCommandOutput("after-x"));
  ASSERT_TRUE(server_->SendRaw(deletion_and_command("y.zip", "after-y")));
  ASSERT_TRUE(WaitForCommandOutput("after-y"));
  WaitUntilArmed();
  ExpectOrderedStop(SIGTERM);
  EXPECT_EQ(home_.CountLog(swept), 1u);
  EXPECT_EQ(home_.CountLog((dumps / "y.zip").string()), 1u);
  EXPECT_TRUE(fs::is_directory(dumps / "x.zip" / "inside"));
  EXPECT_TRUE(fs::is_directory(dumps / "y.zip" / "inside"));
}

// A states link of another user to a folder of that user is open to other users and refuses writes
// through it: one line for the link, whichever check meets it first. Control: the dumps folder given to
// another user is named as open to other users, also once.
TEST_F(AgentIdentityFilesTest, AStatesLinkRefusedByTwoChecksIsNamedOnce) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "making a link of another user needs root";
  }
  const fs::path chosen = dir_.path() / "chosen";
  fs::create_directory(chosen);
  ASSERT_EQ(::chown(chosen.c_str(), kNobodysId, kNobodysId), 0);
  fs::create_directory_symlink(chosen, home_.StatesFolder());
  ASSERT_EQ(::lchown(home_.StatesFolder().c_str(), kNobodysId, kNobodysId), 0);
  const fs::path dumps = home_.DataFolder() / "dump_requests";
  fs::create_directories(dumps);
  ASSERT_EQ(::chown(dumps.c_str(), kNobodysId, kNobodysId), 0);

  StartAgent("daemon");
  WaitUntilSettled();
  const std::string states = home_.StatesFolder().string();
  ASSERT_TRUE(PollUntil(
      [&] {
        return home_.CountLog("Not writing into folder " + states) +
                   home_.CountLog("Folder " + states + " that") >
               0;
      },
      kAgentTimeout));
  // Writes into the states folder are retried every second: time for a few, each of which would name it.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  WaitUntilArmed();
  ExpectOrderedStop(SIGTERM);
  std::size_t named = 0;
  for (const std::string& line : home_.LogLines()) {
    const bool refused = line.find("Not writing into folder ") != std::string::npos ||
                         line.find("is open to other users") != std::string::npos;
    if (refused && line.find(": " + states + " is a symbolic link of user 65534") != std::string::npos) {
      ++named;
    } else if (refused && line.find("Folder " + states + " that") != std::string::npos) {
      ++named;
    }
  }
  EXPECT_EQ(named, 1u);
  EXPECT_EQ(home_.CountLog("Folder " + dumps.string() + " that the agent writes into is open to other users"),
            1u);
  EXPECT_TRUE(fs::is_empty(chosen));
}

// The authority the agent trusts is a file too: one that every user may write would let any user put
// their own authority in its place. Found from outside: a 0666 "root.cer" was used without a word. Now the
// connection is refused, naming the file and why, and the server is never reached. Control: 0644 connects.
TEST_F(AgentIdentityFilesTest, ACertificateEveryUserMayWriteIsRefusedNamingItAndTheAgentsOwnIsUsed) {
  const fs::path root_certificate = home_.CfgFolder() / "root.cer";
  ASSERT_EQ(::chmod(root_certificate.c_str(), 0666), 0);
  StartAgent("daemon");
  const std::string refusal = "Cannot open file '" + root_certificate.string() +
                              "' for reading (every user may write it (mode 0666))";
  EXPECT_TRUE(home_.WaitForLog(refusal));
  WaitUntilArmed();
  ExpectOrderedStop(SIGTERM);
  EXPECT_EQ(home_.CountLog(refusal), 1u);
  EXPECT_EQ(server_->OpenedConnections(), 0);

  ASSERT_EQ(::chmod(root_certificate.c_str(), 0644), 0);
  StartAgent("daemon");
  EXPECT_TRUE(server_->WaitForMessage("HANDSHAKE", {}, kAgentTimeout));
  WaitUntilArmed(2);
  ExpectOrderedStop(SIGTERM);
}

}  // namespace
}  // namespace qxtest
