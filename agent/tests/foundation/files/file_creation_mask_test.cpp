/*
 * Checks that SetUmask sets the process mask to 027 and logs the old and new masks.
 */
#include "foundation/files/file_creation_mask.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/shell_command.h"
#include "support/temp_dir.h"

namespace qxagent {
namespace {

TEST(SetUmaskTest, SetsMask027AndLogsBothMasksInDecimal) {
  const mode_t original = ::umask(022);
  const qxtest::LogCapture log;
  SetUmask();
  // umask returns the mask it replaces, so this one call reads the new mask and restores the old.
  // In decimal, 022 is 18 and 027 is 23.
  const mode_t now = ::umask(original);
  EXPECT_EQ(now, 027u);
  EXPECT_EQ(log->Texts(), (std::vector<std::string>{"Prev umask: 18, new 23"}));
  EXPECT_EQ(log->Records().front().level, qxlogger::TL::Info);
}

TEST(SetUmaskTest, NewFilesGetNoRightsForOthers) {
  qxtest::TempDir dir;
  // Starting from 0 leaves SetUmask alone to decide the mode: 0777 without the bits of 027 is
  // 0750.
  const mode_t original = ::umask(0);
  SetUmask();
  const auto folder = dir.path() / "folder";
  std::filesystem::create_directory(folder);
  const auto mode = qxtest::RunShell("stat -c %a " + qxtest::ShellQuote(folder.string())).output;
  ::umask(original);
  EXPECT_EQ(mode, "750\n");
}

}  // namespace
}  // namespace qxagent
