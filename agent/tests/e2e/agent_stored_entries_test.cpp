// What the agent makes of entries at its state files' names that it did not leave there: a folder or a
// named pipe is named once and left, and the documents it stands for are asked of the server again.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "e2e/agent_e2e_fixture.h"

namespace qxtest {
namespace {

struct Planted {
  const char* file;
  // What the Error line calls it; empty for the control, bytes that do not parse.
  const char* what;
  std::function<void(const std::filesystem::path&)> plant;
};

void PlantFifo(const std::filesystem::path& path) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
}

void PlantFolder(const std::filesystem::path& path) {
  std::filesystem::create_directories(path / "inside");
}

// Found from outside: a folder or a named pipe at states/rules.json or automations.json raised at each
// read, the documents were never asked for and the agent reconnected by itself; the same at
// advanced_settings.json made it exit 1 at start. Each is now named once at level Error and left; the
// agent asks for every document on its first connection, answers a COMMAND on it, and stops in order.
// Control: damaged bytes at the same names, read as nothing stored, give the same start.
TEST_F(AgentEndToEndTest, AFolderOrANamedPipeAtAStateFilesNameIsNamedOnceAndTheDocumentsAreAskedFor) {
  const std::vector<Planted> planted = {
      {"advanced_settings.json", "a named pipe (FIFO)", PlantFifo},
      {"rules.json", "a folder", PlantFolder},
      {"automations.json", "a named pipe (FIFO)", PlantFifo},
      {"first_install.json", "a folder", PlantFolder},
  };
  for (const bool control : {true, false}) {
    SCOPED_TRACE(control ? "control: damaged bytes" : "folders and named pipes");
    const int run = control ? 1 : 2;
    std::filesystem::remove_all(home_.StatesFolder());
    std::filesystem::create_directories(home_.StatesFolder());
    for (const Planted& entry : planted) {
      const std::filesystem::path path = home_.StatesFolder() / entry.file;
      if (control) {
        dir_.Write(std::filesystem::relative(path, dir_.path()), "garbage{");
      } else {
        entry.plant(path);
      }
    }
    StartAgent("daemon");
    WaitUntilSettled(run);
    const std::string id = "after-odd-entries-" + std::to_string(run);
    server_->Send(MakeCommand(id, "echo 'QX_KEY: a'"));
    ASSERT_TRUE(WaitForCommandOutput(id));
    WaitUntilArmed(run);
    ExpectOrderedStop(SIGTERM);
    EXPECT_EQ(server_->Messages("HANDSHAKE").size(), static_cast<std::size_t>(run)) << "no reconnection";
    EXPECT_EQ(home_.CountLog("EXCEPTION."), 0u);
    for (const Planted& entry : planted) {
      SCOPED_TRACE(entry.file);
      const std::filesystem::path path = home_.StatesFolder() / entry.file;
      if (control) {
        EXPECT_TRUE(std::filesystem::exists(path.string() + ".unreadable"));
        continue;
      }
      EXPECT_EQ(home_.CountLog("Stored file " + path.string() + " is " + entry.what + ", not a regular file"),
                1u);
      EXPECT_FALSE(std::filesystem::is_regular_file(path)) << "left as it was";
      EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
    }
  }
}

}  // namespace
}  // namespace qxtest
