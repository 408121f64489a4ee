#include "foundation/files/path_removal.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "support/temp_dir.h"

namespace qxagent {
namespace {

constexpr uid_t kNobody = 65534;

// Runs `check` in a child process that has dropped to the unprivileged user "nobody", for failures that
// root cannot meet (root may delete and read anything). The child's answer comes back as its exit code.
std::optional<bool> AsNobody(const std::function<bool()>& check) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(2);
    }
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) > 1) {
    return std::nullopt;
  }
  return WEXITSTATUS(status) == 0;
}

class PathRemovalTest : public qxtest::TempDirTest {
 protected:
  void SetUp() override {
    if (::geteuid() == 0) {
      // The folder must be reachable by "nobody" for the tests that drop to it.
      std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
    }
  }

  // A small tree with a nested folder, files and a link that points out of the tree.
  std::filesystem::path MakeTree(const std::string& name) {
    dir_.Write(name + "/a.txt", "a");
    dir_.Write(name + "/sub/deeper/b.txt", "b");
    std::filesystem::create_symlink(dir_.path() / "outside.txt", dir_.path() / name / "link");
    return dir_.path() / name;
  }
};

TEST_F(PathRemovalTest, RemovePathIsTrueOnceThePathIsGone) {
  EXPECT_TRUE(RemovePath(dir_.path() / "never-existed"));
  // A path below a regular file cannot exist either.
  EXPECT_TRUE(RemovePath(dir_.Write("plain", "x") / "below"));

  const auto file = dir_.Write("file.txt", "x");
  EXPECT_TRUE(RemovePath(file));
  EXPECT_FALSE(std::filesystem::exists(file));

  const auto outside = dir_.Write("outside.txt", "must stay");
  const auto tree = MakeTree("tree");
  EXPECT_TRUE(RemovePath(tree));
  EXPECT_FALSE(std::filesystem::exists(tree));
  EXPECT_EQ(qxtest::ReadFile(outside), "must stay");
}

TEST_F(PathRemovalTest, RemovePathIsFalseWhenThePathStays) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to drop to another user";
  }
  const auto tree = MakeTree("tree");
  const auto answer = AsNobody([&] { return RemovePath(tree); });
  ASSERT_TRUE(answer.has_value()) << "could not run as nobody";
  EXPECT_FALSE(*answer);
  EXPECT_TRUE(std::filesystem::exists(tree / "sub" / "deeper" / "b.txt"));
}

TEST_F(PathRemovalTest, ClearDirectoryEmptiesTheFolderAndKeepsIt) {
  EXPECT_TRUE(ClearDirectory(dir_.path() / "never-existed"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "never-existed"));

  std::filesystem::create_directory(dir_.path() / "empty");
  EXPECT_TRUE(ClearDirectory(dir_.path() / "empty"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "empty"));

  const auto outside = dir_.Write("outside.txt", "must stay");
  const auto tree = MakeTree("tree");
  EXPECT_TRUE(ClearDirectory(tree));
  EXPECT_TRUE(std::filesystem::is_directory(tree));
  EXPECT_TRUE(std::filesystem::is_empty(tree));
  // The link is removed, not followed.
  EXPECT_EQ(qxtest::ReadFile(outside), "must stay");
}

TEST_F(PathRemovalTest, ClearDirectoryIsFalseForAFileAndWhatCannotBeEmptied) {
  const auto file = dir_.Write("file.txt", "x");
  EXPECT_FALSE(ClearDirectory(file));
  EXPECT_EQ(qxtest::ReadFile(file), "x");

  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to drop to another user";
  }
  // A folder that nobody may read.
  const auto closed = MakeTree("closed");
  std::filesystem::permissions(closed, std::filesystem::perms(0700));
  const auto unreadable = AsNobody([&] { return ClearDirectory(closed); });
  ASSERT_TRUE(unreadable.has_value()) << "could not run as nobody";
  EXPECT_FALSE(*unreadable);
  EXPECT_TRUE(std::filesystem::exists(closed / "a.txt"));

  // A folder of nobody's own that holds a folder of root's: its contents cannot go.
  const auto mixed = MakeTree("mixed");
  std::filesystem::permissions(mixed, std::filesystem::perms(0777));
  const auto partly = AsNobody([&] { return ClearDirectory(mixed); });
  ASSERT_TRUE(partly.has_value()) << "could not run as nobody";
  EXPECT_FALSE(*partly);
  EXPECT_TRUE(std::filesystem::exists(mixed / "sub" / "deeper" / "b.txt"));
}

}  // namespace
}  // namespace qxagent
