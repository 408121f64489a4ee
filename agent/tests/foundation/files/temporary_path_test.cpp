/*
 * Checks the lifetime of temporary folders and files: creation under a fresh name, handing over by
 * move, Adopt or Release, and deletion when the owning object goes out of scope. Most tests open
 * an inner block, copy the path out of the object, and look at the disk after the block ends,
 * because deletion is done by the destructor. The fixture's folder serves as the base, so what is
 * left in it shows what was cleaned up. Name collisions are tested one level lower, by feeding
 * scripted names to the detail functions.
 */
#include "foundation/files/temporary_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/errors/errors.h"
#include "foundation/files/temporary_path_internal.h"
#include "support/log_capture.h"
#include "support/qx_error.h"
#include "support/shell_command.h"
#include "support/temp_dir.h"

namespace qxagent {
namespace {

// The prefix and suffix are pasted into the pattern as regular expressions, so a caller must
// escape a literal dot, as in "\\.tmp". The whole file name has to match: "tmp_12.tmp" passes,
// while "tmp_.tmp" fails for want of a digit.
bool HasNameOfForm(const std::filesystem::path& path, const std::string& prefix, const std::string& suffix) {
  return std::regex_match(path.filename().string(), std::regex(prefix + "[0-9]{1,20}" + suffix));
}

class TemporaryPathTest : public qxtest::TempDirTest {};

TEST_F(TemporaryPathTest, FolderIsCreatedUnderTheBaseWithAFreshNameAndDeletedWithItsContents) {
  std::filesystem::path first_path;
  {
    const TemporaryDirectory first("tmp_", ".tmp", dir_.path());
    const TemporaryDirectory second("tmp_", ".tmp", dir_.path());
    first_path = first.GetPath();
    EXPECT_EQ(first_path.parent_path(), dir_.path());
    EXPECT_TRUE(HasNameOfForm(first_path, "tmp_", "\\.tmp")) << first_path.string();
    EXPECT_TRUE(std::filesystem::is_directory(first_path));
    EXPECT_NE(first_path, second.GetPath());
    // Write takes a path relative to the fixture's folder, which is also the base here, so the
    // bare file name is enough to land inside the temporary folder. The nested content makes sure
    // deletion is recursive.
    dir_.Write(first_path.filename() / "sub" / "file", "content");
  }
  EXPECT_FALSE(std::filesystem::exists(first_path));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(TemporaryPathTest, MissingBaseIsCreatedForAFolderButNotForAFile) {
  const auto base = dir_.path() / "a" / "b";
  {
    const TemporaryDirectory folder("x", "", base);
    EXPECT_TRUE(std::filesystem::is_directory(folder.GetPath()));
    EXPECT_EQ(folder.GetPath().parent_path(), base);
  }
  // Makes the base missing again before the file case, since only the temporary folder itself
  // belonged to the object above.
  std::filesystem::remove_all(dir_.path() / "a");
  EXPECT_QX_ERROR(TemporaryFile("download", ".tmp", base), qxerrors::kFailedToCreateTemporaryFile);
  // The failed attempt must not leave a half-made base behind.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "a"));
  // A base below a regular file can hold neither.
  const auto below_file = dir_.Write("plain", "x") / "base";
  EXPECT_QX_ERROR(TemporaryDirectory("x", "", below_file), qxerrors::kFailedToCreateTemporaryDirectory);
  EXPECT_QX_ERROR(TemporaryFile("x", "", below_file), qxerrors::kFailedToCreateTemporaryFile);
}

TEST_F(TemporaryPathTest, EmptyBaseMeansTheSystemTemporaryFolder) {
  const char* previous = std::getenv("TMPDIR");
  // Copied before setenv, which may invalidate the pointer getenv returned. Afterwards `previous`
  // is only compared with null.
  const std::string saved = previous != nullptr ? previous : "";
  ::setenv("TMPDIR", dir_.path().c_str(), 1);
  {
    const TemporaryDirectory folder("tmp_", ".tmp", "");
    const TemporaryFile file("download", ".tmp", "");
    EXPECT_EQ(folder.GetPath().parent_path(), dir_.path());
    EXPECT_EQ(file.GetPath().parent_path(), dir_.path());
  }
  // An unset variable is unset again rather than set to an empty string, so later tests in the
  // process see the same environment.
  if (previous != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(TemporaryPathTest, FileIsCreatedEmptyWithMode0640LessTheUmaskAndDeletedAfterwards) {
  // The umask belongs to the whole process, so it is fixed here for a predictable result and put
  // back below. With 022, mode 0640 stays 0640 because it has no group or other write bit to lose,
  // whereas a file asked for with 0666 would show up as 644.
  const mode_t previous_mask = ::umask(022);
  std::filesystem::path path;
  {
    const TemporaryFile file("download", ".tmp", dir_.path());
    path = file.GetPath();
    EXPECT_TRUE(HasNameOfForm(path, "download", "\\.tmp")) << path.string();
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    const auto mode = qxtest::RunShell("stat -c %a " + qxtest::ShellQuote(path.string())).output;
    EXPECT_EQ(mode, "640\n");
  }
  ::umask(previous_mask);
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Hands out the given names in turn, then fresh ones, and counts the calls.
struct ScriptedNames {
  std::filesystem::path fresh_base;
  std::vector<std::filesystem::path> names;
  int calls = 0;

  // The index is the number of calls made before this one. With two scripted names, calls 0 and 1
  // return them and call 2 returns fresh_base / "2".
  std::filesystem::path operator()() {
    const int index = calls++;
    return index < static_cast<int>(names.size()) ? names[index] : fresh_base / std::to_string(index);
  }
};

TEST_F(TemporaryPathTest, ExistingFilesOfTheSameNameAreNeverTakenOverOrTruncated) {
  const auto taken = dir_.Write("taken", "someone else's data");
  ScriptedNames names{dir_.path() / "files", {taken, taken}};
  std::filesystem::create_directory(dir_.path() / "files");
  // Both scripted names exist already, so the third one, "2", is the first that can be created.
  // std::ref makes the calls count in this object rather than in a copy.
  EXPECT_EQ(detail::CreateUniqueFile(std::ref(names)), dir_.path() / "files" / "2");
  EXPECT_EQ(qxtest::ReadFile(taken), "someone else's data");

  // When every name is taken, nothing is created and nothing is touched, after exactly 100 tries.
  ScriptedNames all_taken{dir_.path(), std::vector<std::filesystem::path>(100, taken)};
  EXPECT_TRUE(detail::CreateUniqueFile(std::ref(all_taken)).empty());
  EXPECT_EQ(all_taken.calls, 100);
  EXPECT_EQ(qxtest::ReadFile(taken), "someone else's data");

  // The same for folders: an existing folder, or a file in the way, is passed over.
  dir_.Write("busy/inside", "kept");
  ScriptedNames folders{dir_.path() / "folders", {dir_.path() / "busy", taken}};
  // Unlike "files" above, the parent "folders" was not made beforehand, so this also relies on
  // missing parents being created.
  EXPECT_EQ(detail::CreateUniqueDirectory(std::ref(folders)), dir_.path() / "folders" / "2");
  EXPECT_EQ(qxtest::ReadFile(dir_.path() / "busy" / "inside"), "kept");
  ScriptedNames no_folder{dir_.path(), std::vector<std::filesystem::path>(100, dir_.path() / "busy")};
  EXPECT_TRUE(detail::CreateUniqueDirectory(std::ref(no_folder)).empty());
  EXPECT_EQ(no_folder.calls, 100);
}

TEST_F(TemporaryPathTest, MovesHandOwnershipOnAndAssignmentSwaps) {
  TemporaryDirectory a("a", "", dir_.path());
  const auto a_path = a.GetPath();
  // The source is left with an empty path, so its destructor has nothing to delete and the folder
  // has a single owner.
  TemporaryDirectory moved(std::move(a));
  EXPECT_TRUE(a.GetPath().empty());  // NOLINT(bugprone-use-after-move): the contract says so
  EXPECT_EQ(moved.GetPath(), a_path);

  std::filesystem::path b_path;
  {
    TemporaryDirectory b("b", "", dir_.path());
    b_path = b.GetPath();
    // The assignment exchanges the two paths, so the folder `moved` held is not deleted here but
    // at the end of this block, when `b` is destroyed.
    moved = std::move(b);
    EXPECT_EQ(moved.GetPath(), b_path);
    EXPECT_EQ(b.GetPath(), a_path);  // NOLINT(bugprone-use-after-move)
  }
  // What `moved` owned went with `b`; what `b` owned lives on in `moved`.
  EXPECT_FALSE(std::filesystem::exists(a_path));
  EXPECT_TRUE(std::filesystem::exists(b_path));

  TemporaryFile f("f", "", dir_.path());
  const auto f_path = f.GetPath();
  {
    TemporaryFile g("g", "", dir_.path());
    const auto g_path = g.GetPath();
    f = std::move(g);
    EXPECT_EQ(f.GetPath(), g_path);
  }
  EXPECT_FALSE(std::filesystem::exists(f_path));
  TemporaryFile taken_over(std::move(f));
  EXPECT_TRUE(f.GetPath().empty());  // NOLINT(bugprone-use-after-move)
}

TEST_F(TemporaryPathTest, AdoptDeletesWhatWasOwnedFirstAndRefusesWrongPaths) {
  TemporaryDirectory folder("t", "", dir_.path());
  const auto original = folder.GetPath();
  std::filesystem::create_directory(dir_.path() / "existing");
  // Adopt deletes the folder owned so far before it takes the new one, so the old path is gone as
  // soon as the call returns.
  folder.Adopt(dir_.path() / "existing");
  EXPECT_FALSE(std::filesystem::exists(original));
  EXPECT_EQ(folder.GetPath(), dir_.path() / "existing");

  // The deletion comes before the check of the new path. A failed Adopt therefore still costs the
  // object what it owned and leaves it empty.
  EXPECT_QX_ERROR(folder.Adopt(dir_.path() / "missing"), qxerrors::kTemporaryDirectoryDoesNotExist);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "existing"));
  EXPECT_TRUE(folder.GetPath().empty());
  const auto plain = dir_.Write("plain", "x");
  // The object owns nothing by now, and the rejected path does not become its own, so the plain
  // file outlives the failure.
  EXPECT_QX_ERROR(folder.Adopt(plain), qxerrors::kTemporaryPathIsNotDirectory);
  EXPECT_TRUE(folder.GetPath().empty());
  EXPECT_TRUE(std::filesystem::exists(plain));

  TemporaryFile file("t", "", dir_.path());
  const auto original_file = file.GetPath();
  EXPECT_QX_ERROR(file.Adopt(dir_.path() / "missing"), qxerrors::kTemporaryFileDoesNotExist);
  EXPECT_FALSE(std::filesystem::exists(original_file));
  EXPECT_TRUE(file.GetPath().empty());
  {
    TemporaryFile owner("t", "", dir_.path());
    // From here the file counts as owned, although the object did not create it, and is deleted at
    // the end of the block.
    owner.Adopt(plain);
    EXPECT_EQ(owner.GetPath(), plain);
  }
  EXPECT_FALSE(std::filesystem::exists(plain));
}

TEST_F(TemporaryPathTest, ReleasedPathsAndPathsDeletedByOthersAreLeftAlone) {
  std::filesystem::path kept;
  {
    TemporaryDirectory folder("t", "", dir_.path());
    kept = folder.Release();
    EXPECT_TRUE(folder.GetPath().empty());
    TemporaryFile file("t", "", dir_.path());
    const auto file_path = file.Release();
    EXPECT_TRUE(std::filesystem::exists(file_path));
  }
  EXPECT_TRUE(std::filesystem::is_directory(kept));
  // The two entries are the released folder and the released file; the empty braces stand for the
  // end iterator.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 2);

  std::filesystem::path replaced_folder;
  // Both objects are destroyed inside this statement, so it covers their destructors: one finds
  // its path missing, the other finds a non-empty folder in its place.
  EXPECT_NO_THROW({
    TemporaryDirectory gone("t", "", dir_.path());
    std::filesystem::remove(gone.GetPath());
    TemporaryFile replaced("t", "", dir_.path());
    // Someone put a folder with contents where the file was: it cannot be removed as a file.
    std::filesystem::remove(replaced.GetPath());
    dir_.Write(replaced.GetPath().filename() / "inside", "x");
    replaced_folder = replaced.GetPath();
  });
  EXPECT_EQ(qxtest::ReadFile(replaced_folder / "inside"), "x");
}

// A link put in the place of a temporary folder or file is refused and left; what it points to is never
// touched. The objects' own paths (the control) go as ever.
TEST_F(TemporaryPathTest, ALinkPutInThePlaceOfATemporaryPathIsNeverFollowed) {
  const auto keep = dir_.Write("elsewhere/keep.txt", "must stay");
  std::filesystem::path folder_path;
  std::filesystem::path file_path;
  std::filesystem::path own_folder;
  {
    TemporaryDirectory folder("t", ".d", dir_.path());
    TemporaryFile file("t", ".f", dir_.path());
    TemporaryDirectory control("c", ".d", dir_.path());
    dir_.Write(control.GetPath().filename() / "inner/file", "x");
    own_folder = control.GetPath();
    folder_path = folder.GetPath();
    file_path = file.GetPath();
    // The original has to go first, as a link cannot be created at a name that exists.
    std::filesystem::remove(folder_path);
    std::filesystem::create_directory_symlink(keep.parent_path(), folder_path);
    std::filesystem::remove(file_path);
    std::filesystem::create_symlink(keep, file_path);
  }
  // is_symlink looks at the link itself, while exists would follow it and answer for the target.
  EXPECT_TRUE(std::filesystem::is_symlink(folder_path));
  EXPECT_TRUE(std::filesystem::is_symlink(file_path));
  EXPECT_EQ(qxtest::ReadFile(keep), "must stay");
  EXPECT_FALSE(std::filesystem::exists(own_folder));
}

// A base folder reached through a link another user made (as one may in a folder open to others) holds
// no temporary path of the agent: that user could swap it before the agent uses it. The link is named once.
// Control: the same link made by root.
TEST_F(TemporaryPathTest, NoTemporaryPathIsMadeThroughAnotherUsersLink) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "making a link of another user needs root";
  }
  const qxtest::LogCapture log;
  const std::filesystem::path chosen = dir_.path() / "chosen";
  std::filesystem::create_directory(chosen);
  const std::filesystem::path base = dir_.path() / "tmp";
  std::filesystem::create_directory_symlink(chosen, base);
  // lchown changes the owner of the link; chown would follow it and give away `chosen` instead.
  ASSERT_EQ(::lchown(base.c_str(), 65534, 65534), 0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_QX_ERROR(TemporaryFile("download", ".tmp", base), qxerrors::kFailedToCreateTemporaryFile);
    EXPECT_QX_ERROR(TemporaryDirectory("tmp_", ".tmp", base), qxerrors::kFailedToCreateTemporaryDirectory);
  }
  EXPECT_TRUE(std::filesystem::is_empty(chosen));
  // Four attempts were refused, two in each pass, yet the line appears once.
  EXPECT_EQ(log->Count(base.string() + " is a symbolic link of user 65534"), 1);

  // The test runs as root here, so this makes the link the process's own user's, and the same base
  // is accepted.
  ASSERT_EQ(::lchown(base.c_str(), 0, 0), 0);
  const TemporaryFile file("download", ".tmp", base);
  // The reported path keeps the link's spelling and is not resolved to `chosen`, though the file
  // itself lies there.
  EXPECT_EQ(file.GetPath().parent_path(), base);
  EXPECT_TRUE(std::filesystem::is_regular_file(chosen / file.GetPath().filename()));
}

}  // namespace
}  // namespace qxagent
