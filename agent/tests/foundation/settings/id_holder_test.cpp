/*
 * Checks how an IdHolder takes an id from a text file, refuses the file, or makes a new id. The
 * constructor decides all of it: it ends with an id or throws a quorvex_error, so the refusal
 * tests construct inside a try block. The flag chooses the rules: true means an agent id, with a
 * narrow character set, 64 characters at most and a new UUID when the file is missing or empty;
 * false means an org id, with blanks and UTF-8 allowed, 256 at most and no creation. The tests
 * then look at the disk, since a refused file must stay untouched and a new id must be stored.
 */
#include "foundation/settings/id_holder.h"

#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "foundation/errors/errors.h"
#include "support/qx_error.h"
#include "support/temp_dir.h"

namespace qxagent {
namespace {

// regex_match has to cover the whole text, so a trailing line break or an upper-case digit fails.
// The version and variant digits are not checked.
bool IsUuid(const std::string& text) {
  static const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  return std::regex_match(text, kUuid);
}

class IdHolderTest : public qxtest::TempDirTest {
 protected:
  std::filesystem::path file() const { return dir_.path() / "agent_id.txt"; }
};

// The expected error texts below spell this number out, so both must change together.
constexpr uid_t kOtherUser = 65534;
// Valid for both kinds of holder. Files planted with it can therefore be refused only for what
// they are, not for what they contain.
constexpr char kUuid[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The id is the file's content without the blanks and line breaks around it, when that has the id's form;
// any other content is refused (kCannotOpenFileForReading), never shows in the error, and stays as it is.
TEST_F(IdHolderTest, AnIdIsTakenTrimmedOnlyWhenItHasItsForm) {
  struct Case {
    std::string name;
    std::string content;
    bool agent;
    // The id, or nullopt when the content is refused.
    std::optional<std::string> id;
  };
  // Length is judged after trimming: 256 letters and a line break are 257 bytes, yet pass. The raw
  // size has a limit too: 5000 blanks before "SECRET" would trim to a valid six-letter id, but are
  // refused. The NUL case passes its length, 3 + 1 + 6 = 10, because the string would otherwise
  // end at the NUL. "SECRET" marks refused content so that a leak into the error text can be
  // searched for.
  const std::vector<Case> cases = {
      {"org id with a line break", "abc\n", false, "abc"},
      {"org id with blanks around", "  spaced id \r\n", false, "spaced id"},
      {"org id in UTF-8", "Zürich-Org", false, "Zürich-Org"},
      {"empty org id", "", false, ""},
      {"longest org id", std::string(256, 'o') + "\n", false, std::string(256, 'o')},
      {"agent's UUID with a line break", std::string(kUuid) + "\n", true, kUuid},
      {"agent id of a name", "agent-1", true, "agent-1"},
      {"longest agent id", std::string(64, 'a'), true, std::string(64, 'a')},
      {"org id with NUL", std::string("nul\0SECRET", 10), false, std::nullopt},
      {"org id with a tab inside", "tab\tSECRET", false, std::nullopt},
      {"org id with an escape sequence", "\x1b[31mSECRET", false, std::nullopt},
      {"org id of two lines", "org\n2026/12/14 SECRET", false, std::nullopt},
      {"org id not UTF-8", "SECRET\xff\xfe", false, std::nullopt},
      {"org id with DEL", "SECRET\x7f", false, std::nullopt},
      {"overlong org id", std::string(257, 'S') + "SECRET", false, std::nullopt},
      {"agent id with a blank", "SECRET id", true, std::nullopt},
      {"agent id with a slash", "SECRET/../x", true, std::nullopt},
      {"agent id with a query", "SECRET?x=1", true, std::nullopt},
      {"overlong agent id", std::string(65, 'a') + "SECRET", true, std::nullopt},
      {"agent id of blanks only", " \n", true, std::nullopt},
      {"agent id with an escape", "SECRET\x1b]0;x\x07", true, std::nullopt},
      {"file larger than any id", std::string(5000, ' ') + "SECRET", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path path = dir_.Write(c.agent ? "agent_id.txt" : "org_id.txt", c.content);
    // Tests whether an id is expected, not whether it is empty: an empty org file is accepted and
    // gives "".
    if (c.id) {
      EXPECT_EQ(IdHolder(path, c.agent).GetId(), *c.id);
    } else {
      try {
        IdHolder holder(path, c.agent);
        ADD_FAILURE() << "taken as " << holder.GetId();
      } catch (const qxerrors::quorvex_error& error) {
        EXPECT_EQ(error.GetCode(), qxerrors::kCannotOpenFileForReading);
        // The error must lead a reader to the file by its path without quoting what is in it.
        EXPECT_NE(std::string(error.what()).find(path.string()), std::string::npos) << error.what();
        EXPECT_EQ(std::string(error.what()).find("SECRET"), std::string::npos) << error.what();
      }
    }
    // Holds for accepted files too: trimming "abc\n" to "abc" does not rewrite the file.
    EXPECT_EQ(qxtest::ReadFile(path), c.content);
  }
}

// Only a regular file of root or the agent's user with one name is read: a link (even root's, even to a
// good id), another user's file or a second name of another file is refused and left as it is, and an
// empty one of those is not replaced by a new id either. Control: the same id in a file of the agent's.
TEST_F(IdHolderTest, AnIdFileNotOfTheAgentsIsRefusedAndLeft) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving a file to another user needs root";
  }
  // The test runs as root here, so this file would be accepted under its own name. What gets
  // refused is the link or the second name that leads to it.
  const std::filesystem::path root_file = dir_.Write("root-file", kUuid);
  const std::filesystem::path empty_root_file = dir_.Write("empty-root-file", "");
  struct Case {
    std::string name;
    // Expects a free name, since links cannot be made over an existing entry. It returns void
    // because ASSERT_EQ, used in two of the cases, requires that.
    std::function<void(const std::filesystem::path&)> plant;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"link to a root file", [&](const auto& path) { std::filesystem::create_symlink(root_file, path); },
       "it is a symbolic link"},
      {"link to an empty root file",
       [&](const auto& path) { std::filesystem::create_symlink(empty_root_file, path); },
       "it is a symbolic link"},
      {"dangling link",
       [&](const auto& path) { std::filesystem::create_symlink(dir_.path() / "nowhere", path); },
       "it is a symbolic link"},
      {"another user's file",
       [&](const auto& path) {
         dir_.Write(path.filename().string(), kUuid);
         ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0);
       },
       "it is owned by user 65534"},
      {"another user's empty file",
       [&](const auto& path) {
         dir_.Write(path.filename().string(), "");
         ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0);
       },
       "it is owned by user 65534"},
      {"second name of a root file",
       [&](const auto& path) { std::filesystem::create_hard_link(root_file, path); },
       "it has another name (a hard link)"},
  };
  for (const bool agent : {true, false}) {
    const std::filesystem::path path = dir_.path() / (agent ? "agent_id.txt" : "org_id.txt");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (agent ? " at agent_id.txt" : " at org_id.txt"));
      // Removes the planted name only, not a link's target, so the root files survive from case to
      // case. A name that is not there is no error.
      std::filesystem::remove(path);
      c.plant(path);
      // symlink_status does not follow links, so a link replaced by a new regular file would show
      // as a changed type, even if the link was dangling.
      const auto before = std::filesystem::symlink_status(path).type();
      try {
        IdHolder holder(path, agent);
        ADD_FAILURE() << "taken as " << holder.GetId();
      } catch (const qxerrors::quorvex_error& error) {
        EXPECT_EQ(error.GetCode(), qxerrors::kCannotOpenFileForReading);
        EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
      }
      EXPECT_EQ(std::filesystem::symlink_status(path).type(), before);
    }
    // Control.
    std::filesystem::remove(path);
    dir_.Write(path.filename().string(), kUuid);
    EXPECT_EQ(IdHolder(path, agent).GetId(), kUuid);
  }
  // Shows that nothing was written through a link or a second name, neither into the good id nor
  // into the empty file.
  EXPECT_EQ(qxtest::ReadFile(root_file), kUuid);
  EXPECT_EQ(qxtest::ReadFile(empty_root_file), "");
}

TEST_F(IdHolderTest, MissingOrEmptyFileGetsANewUuidWhenAllowedToCreate) {
  for (const bool empty_file : {false, true}) {
    SCOPED_TRACE(empty_file ? "empty file" : "no file");
    std::filesystem::remove(file());
    if (empty_file) {
      dir_.Write("agent_id.txt", "");
    }
    // The holder is a temporary and is gone after this statement, so the one made at the end of
    // the pass has to get the id from the disk.
    const std::string id = IdHolder(file(), true).GetId();
    EXPECT_TRUE(IsUuid(id)) << id;
    EXPECT_EQ(qxtest::ReadFile(file()), id);
    // Masks out the allowed bits and expects nothing left: 0640 and the stricter 0600 pass, while
    // 0644 leaves 0004 and fails.
    EXPECT_EQ(std::filesystem::status(file()).permissions() & ~std::filesystem::perms(0640),
              std::filesystem::perms::none);
    EXPECT_EQ(IdHolder(file(), true).GetId(), id);
  }
}

// The error code tells the cases apart: a file that may not be created, or an entry that cannot be
// read, is a reading error; a missing parent folder is a writing error.
TEST_F(IdHolderTest, FileThatCannotBeHadRaisesTheFileErrors) {
  EXPECT_QX_ERROR(IdHolder(file(), false), qxerrors::kCannotOpenFileForReading);
  EXPECT_FALSE(std::filesystem::exists(file()));
  // The folder is not created.
  EXPECT_QX_ERROR(IdHolder(dir_.path() / "missing" / "agent_id.txt", true),
                  qxerrors::kCannotOpenFileForWriting);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "missing"));
  // A folder in the file's place is never replaced.
  std::filesystem::create_directories(file());
  EXPECT_QX_ERROR(IdHolder(file(), true), qxerrors::kCannotOpenFileForReading);
  // The folder is empty, so even a plain remove would have taken it away.
  EXPECT_TRUE(std::filesystem::is_directory(file()));
}

TEST_F(IdHolderTest, HoldersMadeAtOnceOnAFirstStartAgreeOnOneId) {
  constexpr int kHolders = 8;
  // A race shows only in some interleavings, hence the repeats. Even rounds start without a file
  // and odd ones with an empty file, the two states in which an id is created.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove(file());
    if (round % 2 == 1) {
      dir_.Write("agent_id.txt", "");
    }
    std::promise<void> go;
    // One promise releases all the tasks. Each captures its own copy of the shared future, as
    // waiting from several threads requires.
    std::shared_future<void> started = go.get_future().share();
    std::vector<std::future<std::string>> ids;
    for (int i = 0; i < kHolders; ++i) {
      // std::launch::async forces a thread for each task. The default policy may defer a task
      // until get(), and the holders would then run one after another.
      ids.push_back(std::async(std::launch::async, [&, started] {
        started.wait();
        return IdHolder(file(), true).GetId();
      }));
    }
    go.set_value();
    // A future gives its value once, so the loop below starts at 1. get() also rethrows whatever
    // the constructor threw in the task.
    const std::string first = ids[0].get();
    EXPECT_TRUE(IsUuid(first)) << first;
    for (int i = 1; i < kHolders; ++i) {
      EXPECT_EQ(ids[i].get(), first);
    }
    // Agreement in memory is not enough: a later start reads the file, so it must hold the same
    // id.
    EXPECT_EQ(qxtest::ReadFile(file()), first);
  }
}

}  // namespace
}  // namespace qxagent
