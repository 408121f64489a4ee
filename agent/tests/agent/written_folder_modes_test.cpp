/*
 * Checks which of the folders the agent writes into are reported as open to other users, by owner
 * and mode. Each case passes a folder, a private one below it and a missing path to
 * LogWrittenFoldersOpenToOthers, then compares the returned count with the log.
 */
#include "agent/written_folder_modes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class WrittenFolderModesTest : public qxtest::TempDirTest {
 protected:
  // A folder below the test's own (which only root may change) with `mode` and `owner`.
  fs::path Folder(const std::string& name, mode_t mode, uid_t owner = 0) {
    const fs::path folder = dir_.path() / name;
    fs::create_directories(folder);
    EXPECT_EQ(::chown(folder.c_str(), owner, 0), 0);
    // Set separately because the umask would cut a mode given at creation.
    EXPECT_EQ(::chmod(folder.c_str(), mode), 0);
    return folder;
  }

  qxtest::LogCapture log_;
};

TEST_F(WrittenFolderModesTest, AFolderOthersMayChangeIsNamedOnceAtErrorLevel) {
  ASSERT_EQ(::geteuid(), 0u) << "the test gives folders to another user";
  ::chmod(dir_.path().c_str(), 0755);
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    bool named;
  };
  // The sticky bit keeps others from replacing entries they do not own, but does not bind the
  // folder's owner, so 1777 passes for root and is named for user 65534.
  const std::vector<Case> cases = {
      {"root's, 0755 (control)", 0755, 0, false},
      {"root's, 0700 (control)", 0700, 0, false},
      {"root's, 1777: others may add but not replace (control)", 01777, 0, false},
      {"root's, 0777", 0777, 0, true},
      {"root's, 0757", 0757, 0, true},
      {"another user's, 0700", 0700, 65534, true},
      {"another user's, 1777", 01777, 65534, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    const fs::path folder = Folder("data", c.mode, c.owner);
    // The folder written and one below it: the one open to others is named, once.
    const fs::path below = folder / "states";
    fs::create_directories(below);
    ::chmod(below.c_str(), 0700);
    EXPECT_EQ(qxagent::LogWrittenFoldersOpenToOthers({folder, below, dir_.path() / "missing"}),
              c.named ? 1 : 0);
    const std::string line =
        "Folder " + folder.string() + " that the agent writes into is open to other users";
    EXPECT_EQ(log_->Count(line), c.named ? 1 : 0);
    // Covers all records, so the missing path may not add one at another level.
    for (const qxtest::LogRecord& record : log_->Records()) {
      EXPECT_EQ(record.level, qxlogger::TL::Error);
    }
    fs::remove_all(folder);
  }
}

}  // namespace
