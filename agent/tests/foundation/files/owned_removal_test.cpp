#include "foundation/files/owned_removal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qxagent {
namespace {

namespace fs = std::filesystem;

// The agent's entries here are named "own-<anything>".
OwnedEntryForm OwnForm(OwnedKind kind = OwnedKind::kFileOrFolder) {
  return {"test entry", [](const std::string& name) { return name.starts_with("own-"); }, kind, {}};
}

class OwnedRemovalTest : public qxtest::TempDirTest {
 protected:
  fs::path Owned() const { return dir_.path() / "owned"; }
  fs::path Outside() const { return dir_.path() / "outside"; }

  void SetUp() override {
    fs::create_directories(Owned());
    dir_.Write("outside/keep.txt", "must stay");
  }

  void ExpectOutsideIntact() const { EXPECT_EQ(qxtest::ReadFile(Outside() / "keep.txt"), "must stay"); }
};

TEST_F(OwnedRemovalTest, RemovesOnlyTheAgentsOwnEntriesAndNeverFollowsALink) {
  struct Case {
    std::string name;
    // Makes the entry under Owned(); returns the name to remove.
    std::function<std::string()> make;
    OwnedEntryForm form;
    RemovalOutcome outcome;
  };
  const auto content_refused = [] {
    OwnedEntryForm form = OwnForm();
    form.content = [](const fs::path& entry) { return !fs::exists(entry / "data"); };
    return form;
  }();
  std::vector<Case> cases = {
      {"own file (control)",
       [this] {
         dir_.Write("owned/own-a.log", "x");
         return std::string("own-a.log");
       },
       OwnForm(), RemovalOutcome::kRemoved},
      {"own tree whose links point out of it (control)",
       [this] {
         dir_.Write("owned/own-tree/a/b/c.txt", "x");
         fs::create_symlink(Outside(), Owned() / "own-tree/a/to-folder");
         fs::create_symlink(Outside() / "keep.txt", Owned() / "own-tree/a/b/to-file");
         return std::string("own-tree");
       },
       OwnForm(), RemovalOutcome::kRemoved},
      {"nothing there", [] { return std::string("own-missing"); }, OwnForm(), RemovalOutcome::kAbsent},
      {"foreign name",
       [this] {
         dir_.Write("owned/project/data/precious.db", "x");
         return std::string("project");
       },
       OwnForm(), RemovalOutcome::kRefused},
      {"own name on a link to a folder",
       [this] {
         fs::create_directory_symlink(Outside(), Owned() / "own-link");
         return std::string("own-link");
       },
       OwnForm(), RemovalOutcome::kRefused},
      {"own name on a link to a file",
       [this] {
         fs::create_symlink(Outside() / "keep.txt", Owned() / "own-file-link");
         return std::string("own-file-link");
       },
       OwnForm(), RemovalOutcome::kRefused},
      {"parent name", [] { return std::string(".."); }, OwnedEntryForm{"any", {}, {}, {}},
       RemovalOutcome::kRefused},
      {"name with a separator", [] { return std::string("../outside"); }, OwnedEntryForm{"any", {}, {}, {}},
       RemovalOutcome::kRefused},
      {"folder where a file is the form",
       [this] {
         dir_.Write("owned/own-dir/inner.txt", "x");
         return std::string("own-dir");
       },
       OwnForm(OwnedKind::kFile), RemovalOutcome::kRefused},
      {"own name holding what the agent never puts there",
       [this] {
         dir_.Write("owned/own-held/data", "x");
         return std::string("own-held");
       },
       content_refused, RemovalOutcome::kRefused},
  };
  // Another user's entries of the agent's names, as another user may put them into a folder open to others;
  // only root can give an entry to another user.
  if (::geteuid() == 0) {
    const auto given_away = [this](const std::string& name, bool folder) {
      const fs::path path = Owned() / name;
      if (folder) {
        fs::create_directory(path);
      } else {
        dir_.Write(fs::path("owned") / name, "theirs");
      }
      EXPECT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
      return name;
    };
    cases.push_back({"another user's file of an own name",
                     [=] { return given_away("own-theirs.log", false); }, OwnForm(),
                     RemovalOutcome::kRefused});
    cases.push_back({"another user's empty folder of an own name",
                     [=] { return given_away("own-theirs-folder", true); }, OwnForm(),
                     RemovalOutcome::kRefused});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::LogCapture log;
    const std::string name = c.make();
    const fs::path path = Owned() / name;
    const bool existed = fs::exists(fs::symlink_status(path));
    const RemovalResult result = RemoveOwnedEntry(Owned(), name, c.form);
    EXPECT_EQ(result.outcome, c.outcome);
    ExpectOutsideIntact();
    EXPECT_TRUE(fs::is_directory(Owned()));
    const int refusals = log->Count("Not removing ");
    if (c.outcome == RemovalOutcome::kRefused) {
      EXPECT_FALSE(result.IsGone());
      EXPECT_EQ(refusals, 1);
      EXPECT_EQ(log->Records().empty() ? qxlogger::TL::Debug : log->Records().back().level,
                qxlogger::TL::Error);
      EXPECT_EQ(fs::exists(fs::symlink_status(path)), existed);
    } else {
      EXPECT_TRUE(result.IsGone());
      EXPECT_EQ(refusals, 0);
      EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    }
  }
  // The refused entries are all still there, their contents untouched.
  EXPECT_EQ(qxtest::ReadFile(Owned() / "project/data/precious.db"), "x");
  EXPECT_TRUE(fs::is_symlink(Owned() / "own-link"));
  EXPECT_TRUE(fs::exists(Owned() / "own-held/data"));
}

TEST_F(OwnedRemovalTest, CountsEveryEntryRemovedWithTheFolderItself) {
  dir_.Write("owned/own-tree/a.txt", "a");
  dir_.Write("owned/own-tree/sub/b.txt", "b");
  fs::create_symlink(Outside(), Owned() / "own-tree/sub/link");
  const RemovalResult result = RemoveOwnedEntry(Owned(), "own-tree", OwnForm());
  EXPECT_EQ(result.outcome, RemovalOutcome::kRemoved);
  // own-tree, a.txt, sub, b.txt, link.
  EXPECT_EQ(result.count, 5u);
  ExpectOutsideIntact();
}

TEST_F(OwnedRemovalTest, ClearOwnedFolderTakesTheAgentsEntriesAndLeavesTheRest) {
  dir_.Write("owned/own-1.txt", "x");
  dir_.Write("owned/own-2/inner.txt", "x");
  dir_.Write("owned/theirs.txt", "theirs");
  fs::create_directory_symlink(Outside(), Owned() / "own-link");
  qxtest::LogCapture log;
  // Something of another's stays, so the folder is not reported cleared.
  EXPECT_FALSE(ClearOwnedFolder(Owned(), OwnForm()));
  EXPECT_FALSE(fs::exists(Owned() / "own-1.txt"));
  EXPECT_FALSE(fs::exists(Owned() / "own-2"));
  EXPECT_EQ(qxtest::ReadFile(Owned() / "theirs.txt"), "theirs");
  EXPECT_TRUE(fs::is_symlink(Owned() / "own-link"));
  EXPECT_EQ(log->Count("Not removing "), 2);
  ExpectOutsideIntact();

  // Control: a folder holding only the agent's entries is cleared and kept.
  fs::remove(Owned() / "theirs.txt");
  fs::remove(Owned() / "own-link");
  dir_.Write("owned/own-3.txt", "x");
  EXPECT_TRUE(ClearOwnedFolder(Owned(), OwnForm()));
  EXPECT_TRUE(fs::is_directory(Owned()));
  EXPECT_TRUE(fs::is_empty(Owned()));
  EXPECT_TRUE(ClearOwnedFolder(dir_.path() / "never-existed", OwnForm()));
}

// The folder to be emptied is judged too: a link at its name, dangling or not, and a folder of another
// user's are named once and nothing in them or behind them goes; the agent's own folder beside them is
// emptied.
TEST_F(OwnedRemovalTest, ClearOwnedFolderNeverEmptiesALinkOrAnotherUsersFolder) {
  dir_.Write("outside/own-outside.txt", "must stay");
  fs::create_directory_symlink(Outside(), dir_.path() / "link-to-outside");
  fs::create_directory_symlink(dir_.path() / "gone", dir_.path() / "dangling");
  dir_.Write("theirs/own-1.txt", "theirs");
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    ASSERT_EQ(::chown((dir_.path() / "theirs").c_str(), 65534, 65534), 0);
  }
  dir_.Write("owned/own-1.txt", "x");
  qxtest::LogCapture log;
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass));
    EXPECT_FALSE(ClearOwnedFolder(dir_.path() / "link-to-outside", OwnForm()));
    EXPECT_FALSE(ClearOwnedFolder(dir_.path() / "dangling", OwnForm()));
    if (as_root) {
      EXPECT_FALSE(ClearOwnedFolder(dir_.path() / "theirs", OwnForm()));
    }
  }
  EXPECT_EQ(qxtest::ReadFile(Outside() / "own-outside.txt"), "must stay");
  ExpectOutsideIntact();
  EXPECT_TRUE(fs::is_symlink(dir_.path() / "dangling"));
  EXPECT_EQ(log->Count("is a symbolic link, and what it leads to is never emptied"), 2);
  if (as_root) {
    EXPECT_EQ(qxtest::ReadFile(dir_.path() / "theirs" / "own-1.txt"), "theirs");
    EXPECT_EQ(log->Count("belongs to user 65534, not to the agent's user, and is never emptied"), 1);
  }

  // Control: the agent's own folder is emptied and kept.
  EXPECT_TRUE(ClearOwnedFolder(Owned(), OwnForm()));
  EXPECT_TRUE(fs::is_directory(Owned()));
  EXPECT_TRUE(fs::is_empty(Owned()));
}

TEST_F(OwnedRemovalTest, KnowsTheSystemFoldersHoweverTheyAreWritten) {
  fs::create_directory_symlink("/etc", dir_.path() / "etc-link");
  for (const fs::path& path :
       {fs::path("/"), fs::path("/etc/"), fs::path("/var/opt"), fs::path("/usr/../home"), fs::path("/tmp"),
        fs::path("/root"), dir_.path() / "etc-link"}) {
    SCOPED_TRACE(path.string());
    EXPECT_TRUE(IsSystemFolder(path));
  }
  for (const fs::path& path : {fs::path("/var/opt/quorvex"), fs::path("/tmp/x"), Owned()}) {
    SCOPED_TRACE(path.string());
    EXPECT_FALSE(IsSystemFolder(path));
  }
  // The folder "/" itself is never emptied, whatever the form says.
  qxtest::LogCapture log;
  EXPECT_FALSE(
      ClearOwnedFolder("/", OwnedEntryForm{"any", [](const std::string&) { return false; }, {}, {}}));
  EXPECT_EQ(log->Count("Not removing /"), 1);
}

// A foreign entry that stays is named once however often its folder is gone over, while the agent's own
// entries beside it still go at every pass; a new entry at the same path (even one that is given the
// same inode number back) is named again.
TEST_F(OwnedRemovalTest, ARefusedEntryIsNamedOnceAndANewOneAtItsPathAgain) {
  qxtest::LogCapture log;
  const auto refusals = [&log](const fs::path& path) {
    return log->Count("Not removing " + path.string() + ":");
  };
  const fs::path theirs = dir_.Write("owned/theirs.txt", "theirs");
  fs::create_directory_symlink(Outside(), Owned() / "own-link");
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    const fs::path own = dir_.Write("owned/own-" + std::to_string(pass) + ".txt", "x");
    EXPECT_FALSE(ClearOwnedFolder(Owned(), OwnForm()));
    EXPECT_EQ(RemoveOwnedEntry(Owned(), "theirs.txt", OwnForm()).outcome, RemovalOutcome::kRefused);
    // Control: the agent's own entry goes at every pass.
    EXPECT_FALSE(fs::exists(own));
    EXPECT_EQ(refusals(theirs), 1);
    EXPECT_EQ(refusals(Owned() / "own-link"), 1);
  }
  EXPECT_EQ(qxtest::ReadFile(theirs), "theirs");
  ExpectOutsideIntact();

  // Another file in the place of the first one, made while the first still existed, so with an inode of
  // its own; and one made after the first was deleted, which the file system may give the same inode.
  dir_.Write("owned/theirs.new", "new");
  fs::rename(Owned() / "theirs.new", theirs);
  EXPECT_EQ(RemoveOwnedEntry(Owned(), "theirs.txt", OwnForm()).outcome, RemovalOutcome::kRefused);
  EXPECT_EQ(refusals(theirs), 2);
  fs::remove(theirs);
  dir_.Write("owned/theirs.txt", "newer");
  EXPECT_EQ(RemoveOwnedEntry(Owned(), "theirs.txt", OwnForm()).outcome, RemovalOutcome::kRefused);
  EXPECT_EQ(refusals(theirs), 3);
  EXPECT_EQ(RemoveOwnedEntry(Owned(), "theirs.txt", OwnForm()).outcome, RemovalOutcome::kRefused);
  EXPECT_EQ(refusals(theirs), 3);

  // Once the agent's own entry at a path is removed, a link put there later is news again.
  fs::remove(Owned() / "own-link");
  dir_.Write("owned/own-link", "the agent's");
  EXPECT_EQ(RemoveOwnedEntry(Owned(), "own-link", OwnForm()).outcome, RemovalOutcome::kRemoved);
  fs::create_directory_symlink(Outside(), Owned() / "own-link");
  EXPECT_EQ(RemoveOwnedEntry(Owned(), "own-link", OwnForm()).outcome, RemovalOutcome::kRefused);
  EXPECT_EQ(refusals(Owned() / "own-link"), 2);
}

// A refusal line is news once per entry, however the caller spells its path and whichever rule refused
// it first; another entry is news.
TEST_F(OwnedRemovalTest, IsNewRefusalNamesAnEntryOnceWhateverItsSpelling) {
  qxtest::LogCapture log;
  const fs::path file = dir_.Write("owned/theirs.txt", "theirs");
  EXPECT_TRUE(IsNewRefusal(file));
  for (const fs::path& spelling : {file, dir_.path() / "owned" / "." / "theirs.txt",
                                   dir_.path() / "owned" / ".." / "owned" / "theirs.txt",
                                   fs::path(dir_.path().string() + "//owned/theirs.txt")}) {
    SCOPED_TRACE(spelling.string());
    EXPECT_FALSE(IsNewRefusal(spelling));
  }
  const fs::path folder = Owned() / "x.zip";
  fs::create_directory(folder);
  EXPECT_TRUE(IsNewRefusal(folder));
  EXPECT_FALSE(IsNewRefusal(fs::path(folder.string() + "/")));
  // A removal that refuses the same folder does not name it again.
  EXPECT_EQ(RemoveOwnedEntry(Owned(), "x.zip", OwnedEntryForm{"test file", {}, OwnedKind::kFile, {}}).outcome,
            RemovalOutcome::kRefused);
  EXPECT_EQ(log->Count("Not removing "), 0);
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(IsNewRefusal(dir_.path() / "owned" / "missing"));
  EXPECT_FALSE(IsNewRefusal(dir_.path() / "owned" / "missing"));
}

// A refusal met while no log sink takes its line (before the agent sets its log up) is not remembered: it
// is news again once a sink is there, then once only.
TEST_F(OwnedRemovalTest, ARefusalMetBeforeTheLogIsNamedOnceTheLogIsThere) {
  const fs::path file = dir_.Write("owned/early.txt", "theirs");
  EXPECT_EXIT(
      {
        qxtest::EmptyProcessRegistryInChild();
        const bool before = !IsNewLoggedRefusal(file) && !IsNewLoggedRefusal(file);
        qxtest::RecordingLogSink sink(qxlogger::TL::Warning);
        qxlogger::RegisterLogger(qxlogger::GetGlobalLogger(), &sink);
        const bool after = IsNewLoggedRefusal(file) && !IsNewLoggedRefusal(file);
        std::_Exit(before && after ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qxagent
