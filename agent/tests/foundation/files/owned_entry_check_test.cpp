/*
 * Checks the verdicts of an ownership rule on files and folders, and the answer to who else may
 * write a file, together with the sentences that explain both. The first two tests make real
 * entries in a temporary folder and compare the refusal and its text; the table of writers feeds
 * made-up modes and ACL values to the decision alone; the last test sets a real ACL and reads it
 * back. In each of them a status structure links the steps: it is filled first, then the verdict
 * or the text is drawn from it.
 */
#include "foundation/files/owned_entry_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/access_acl.h"
#include "support/temp_dir.h"

namespace qxagent {
namespace {

namespace fs = std::filesystem;

class OwnedEntryCheckTest : public qxtest::TempDirTest {
 protected:
  // A regular file of the agent's with the given mode, whatever the umask.
  fs::path OwnFile(const std::string& name, mode_t mode = 0600) const {
    const fs::path file = dir_.Write(name, "data");
    EXPECT_EQ(::chmod(file.c_str(), mode), 0);
    return file;
  }
};

// The entries of all cases pile up in one temporary folder, so each case needs names of its own.
// An entry is made only when the loop calls its make function, so a skipped case leaves nothing
// behind.
TEST_F(OwnedEntryCheckTest, RefusesEachFaultWithItsOneReason) {
  // The third field refuses an entry with a second name. The fourth is a mode, and the last says
  // how to read it: false makes it an upper bound, so 0644 fails against 0640 because of its bit
  // 0004; true asks for that very mode, so 0500 fails against 0700 though it is narrower.
  const OwnedEntryRule file_rule{EntryType::kRegularFile, EntryOwners::kAgent, true, 0640, false};
  const OwnedEntryRule folder_rule{EntryType::kFolder, EntryOwners::kAgent, true, 0700, true};
  struct Case {
    std::string name;
    bool needs_root;
    // Makes the entry; returns its path.
    std::function<fs::path()> make;
    OwnedEntryRule rule;
    EntryRefusal refusal;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"the agent's own file (control)", false, [&] { return OwnFile("own", 0640); }, file_rule,
       EntryRefusal::kNone, ""},
      {"the agent's own folder of the exact mode (control)", false,
       [&] {
         // A folder is created with 0777 less the umask, for example 0755 under 022, so the exact
         // mode that folder_rule asks for has to be set afterwards.
         fs::create_directory(dir_.path() / "folder");
         ::chmod((dir_.path() / "folder").c_str(), 0700);
         return dir_.path() / "folder";
       },
       folder_rule, EntryRefusal::kNone, ""},
      {"another user's file", true,
       [&] {
         const fs::path file = OwnFile("theirs", 0600);
         // Type, mode and link count all satisfy the rule here, which leaves the owner as the one
         // possible fault.
         EXPECT_EQ(::chown(file.c_str(), 65534, 65534), 0);
         return file;
       },
       file_rule, EntryRefusal::kOtherOwner, "it is owned by user 65534, not by the agent's user"},
      {"another user's file where root's is taken too",
       true,
       [&] {
         const fs::path file = OwnFile("theirs-too", 0600);
         EXPECT_EQ(::chown(file.c_str(), 65534, 65534), 0);
         return file;
       },
       {EntryType::kRegularFile, EntryOwners::kAgentOrRoot},
       EntryRefusal::kOtherOwner,
       "it is owned by user 65534, not by root or the agent's user"},
      {"a hard link", false,
       [&] {
         const fs::path file = OwnFile("linked", 0600);
         // The second name raises the link count of the shared inode to 2, so the first name is
         // refused although nothing about it was changed directly.
         fs::create_hard_link(file, dir_.path() / "second-name");
         return file;
       },
       file_rule, EntryRefusal::kOtherNames, "it has another name (a hard link)"},
      {"a symbolic link to the agent's own file", false,
       [&] {
         // The target would pass the rule by itself, so the refusal shows that the link is
         // examined and not followed.
         fs::create_symlink(OwnFile("target", 0600), dir_.path() / "link");
         return dir_.path() / "link";
       },
       file_rule, EntryRefusal::kSymbolicLink, "it is a symbolic link"},
      {"a FIFO", false,
       [&] {
         // No process writes to this FIFO, so a check that opened it for blocking reads would hang
         // here.
         EXPECT_EQ(::mkfifo((dir_.path() / "fifo").c_str(), 0600), 0);
         return dir_.path() / "fifo";
       },
       file_rule, EntryRefusal::kWrongType, "it is not a regular file"},
      {"a folder where a file is wanted", false,
       [&] {
         // Under a usual umask the folder's mode is past 0640 as well, yet the type is the reason
         // expected: it ranks before the mode.
         fs::create_directory(dir_.path() / "not-a-file");
         return dir_.path() / "not-a-file";
       },
       file_rule, EntryRefusal::kWrongType, "it is not a regular file"},
      {"a file where a folder is wanted", false, [&] { return OwnFile("not-a-folder", 0600); }, folder_rule,
       EntryRefusal::kWrongType, "it is not a folder"},
      {"a mode past the bound", false, [&] { return OwnFile("open", 0644); }, file_rule,
       EntryRefusal::kModeOutOfBound, "its mode 0644 is more open than 0640"},
      {"a folder of another mode than the exact one", false,
       [&] {
         fs::create_directory(dir_.path() / "narrow");
         ::chmod((dir_.path() / "narrow").c_str(), 0500);
         return dir_.path() / "narrow";
       },
       folder_rule, EntryRefusal::kModeOutOfBound, "its mode is 0500, not 0700"},
      // The first fault in the rule's order is the one named: the link, not the type.
      {"a link to a folder", false,
       [&] {
         fs::create_directory(dir_.path() / "linked-folder");
         fs::create_directory_symlink(dir_.path() / "linked-folder", dir_.path() / "folder-link");
         return dir_.path() / "folder-link";
       },
       folder_rule, EntryRefusal::kSymbolicLink, "it is a symbolic link"},
      {"a link where any entry is taken",
       false,
       [&] {
         // If the link were followed, a run without root would meet root's file and refuse its
         // owner. The bound 07777 holds every permission bit, so the 0777 that Linux reports for a
         // link passes.
         fs::create_symlink("/etc/passwd", dir_.path() / "any-link");
         return dir_.path() / "any-link";
       },
       {EntryType::kAny, EntryOwners::kAgent, true, 07777, false},
       EntryRefusal::kNone,
       ""},
      {"a hard link where a second name is allowed",
       false,
       [&] {
         const fs::path file = OwnFile("shared", 0600);
         fs::create_hard_link(file, dir_.path() / "shared-too");
         return file;
       },
       {EntryType::kRegularFile, EntryOwners::kAgent, false},
       EntryRefusal::kNone,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) {
      continue;  // only root can give a file to another user
    }
    const fs::path path = c.make();
    struct stat status {};
    // The call must leave the entry's own status behind, that of a link and not of its target: the
    // text below takes the user number and the mode from it, and the second verdict is reached
    // from it alone.
    const EntryRefusal refusal = CheckOwnedPath(path, c.rule, status);
    EXPECT_EQ(refusal, c.refusal);
    EXPECT_EQ(EntryRefusalText(refusal, status, c.rule), c.text);
    // The same verdict from a status the caller read itself.
    EXPECT_EQ(CheckOwnedEntry(status, c.rule), c.refusal);
  }
}

TEST_F(OwnedEntryCheckTest, NothingAtTheNameCannotBeExamined) {
  struct stat status {};
  // Cleared so that the ENOENT seen below can't be left over from an earlier call.
  errno = 0;
  EXPECT_EQ(CheckOwnedPath(dir_.path() / "missing", {}, status), EntryRefusal::kCannotExamine);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(EntryRefusalText(EntryRefusal::kCannotExamine, status, {}), "");
}

// Who else may write, by the mode and by the access ACL as the kernel grants it: a named entry writes only
// through the mask, the mode's group bits are the mask's once there is an ACL, and root's and the agent's
// own user and group are no others. A value of another layout leaves the mode's answer.
TEST_F(OwnedEntryCheckTest, AnAclEntryThatMayWriteThroughTheMaskIsAnotherWriter) {
  using qxtest::AccessAclNaming;
  using qxtest::AccessAclValue;
  using qxtest::kAclGroup;
  using qxtest::kAclUser;
  struct Case {
    std::string name;
    mode_t mode;
    // Group 0 stands for root's, which is no other writer; 65534 stands for a foreign group.
    gid_t group;
    // The raw bytes of the ACL; empty means there is none. For a named entry the last two numbers
    // are its permissions and the mask, and only bits in both count: 06 with mask 04 leaves 04,
    // which is no write.
    std::string acl;
    OtherWriter writer;
    std::string text;
  };
  // The cut value has 13 bytes, which is not a four-byte header and whole eight-byte entries, so
  // it is not taken as an ACL and mode 0640 answers: nobody else.
  const std::vector<Case> cases = {
      {"no ACL, the agent's modes", 0640, 0, "", {}, ""},
      {"no ACL, every user",
       0666,
       0,
       "",
       {OtherWriters::kEveryUser, 0},
       "every user may write it (mode 0666)"},
      {"no ACL, another group",
       0660,
       65534,
       "",
       {OtherWriters::kOtherGroup, 65534},
       "the users of group 65534 may write it (mode 0660)"},
      {"a named user may write",
       0660,
       0,
       AccessAclNaming(kAclUser, 1000, 06, 06),
       {OtherWriters::kAclUser, 1000},
       "user 1000 may write it by its ACL (mode 0660)"},
      {"a named group may write",
       0670,
       0,
       AccessAclNaming(kAclGroup, 100, 07, 07),
       {OtherWriters::kAclGroup, 100},
       "the users of group 100 may write it by its ACL (mode 0670)"},
      {"a named user's write outside the mask", 0640, 0, AccessAclNaming(kAclUser, 1000, 06, 04), {}, ""},
      {"a named user who may only read", 0640, 0, AccessAclNaming(kAclUser, 1000, 04, 04), {}, ""},
      {"root named", 0660, 0, AccessAclNaming(kAclUser, 0, 06, 06), {}, ""},
      {"the agent's own group named", 0660, 0, AccessAclNaming(kAclGroup, ::getegid(), 06, 06), {}, ""},
      // The owning group's own entry is read-only: the mask's write in the mode is not its.
      {"the mask writes, the owning group does not",
       0660,
       65534,
       AccessAclNaming(kAclUser, 0, 06, 06),
       {},
       ""},
      {"every user, whatever the ACL",
       0666,
       0,
       AccessAclNaming(kAclUser, 0, 06, 06),
       {OtherWriters::kEveryUser, 0},
       "every user may write it (mode 0666)"},
      {"another version: the mode decides",
       0660,
       65534,
       AccessAclValue({}, 3),
       {OtherWriters::kOtherGroup, 65534},
       "the users of group 65534 may write it (mode 0660)"},
      {"a cut entry: the mode decides",
       0640,
       0,
       AccessAclNaming(kAclUser, 1000, 06, 06).substr(0, 13),
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat status {};
    // No file is involved: the decision gets just a mode and a group. The expected texts show 0660
    // and the like, so the file type bits must not appear in them.
    status.st_mode = S_IFREG | c.mode;
    status.st_gid = c.group;
    const OtherWriter writer = OtherWriterByAcl(c.acl, status);
    EXPECT_EQ(writer.who, c.writer.who);
    // With no writer the id means nothing, so it is compared with itself and any value passes.
    EXPECT_EQ(writer.id, writer.who == OtherWriters::kNone ? writer.id : c.writer.id);
    EXPECT_EQ(MayWriteText(writer, "it", status.st_mode), c.text);
  }
}

// The ACL is read from the file itself, by its path or its descriptor. Control: an entry that gives only
// read leaves the file the agent's.
TEST_F(OwnedEntryCheckTest, AnAclOnTheFileIsReadByPathAndByDescriptor) {
  const fs::path file = OwnFile("acl", 0640);
  const std::error_code unsupported =
      qxtest::SetAccessAcl(file, qxtest::AccessAclNaming(qxtest::kAclUser, 65534, 04, 04));
  // This first attempt only finds out whether ACLs can be set here. Once it has worked, a later
  // failure to set one fails the test.
  if (unsupported) {
    GTEST_SKIP() << "the file system of " << file << " keeps no ACL: " << unsupported.message();
  }
  const auto writer_of = [&file](bool by_descriptor) {
    // Read afresh on each call, because setting an ACL also rewrites the mode: a mask of 06 turns
    // 0640 into 0660, and an older status would no longer fit the file.
    struct stat status {};
    EXPECT_EQ(::stat(file.c_str(), &status), 0);
    if (!by_descriptor) {
      return OtherWriterOf(file, status);
    }
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const OtherWriter writer = OtherWriterOfOpened(fd, status);
    ::close(fd);
    return writer;
  };
  for (const bool by_descriptor : {false, true}) {
    SCOPED_TRACE(by_descriptor ? "by descriptor" : "by path");
    // Puts the read-only entry back, since the pass by path ends with the writing entry still on
    // the file.
    ASSERT_FALSE(qxtest::SetAccessAcl(file, qxtest::AccessAclNaming(qxtest::kAclUser, 65534, 04, 04)));
    EXPECT_EQ(writer_of(by_descriptor).who, OtherWriters::kNone);
    // Entry and mask both hold the write bit now. The mode's group bits show it too, but the
    // answer must name user 65534 and not the owning group.
    ASSERT_FALSE(qxtest::SetAccessAcl(file, qxtest::AccessAclNaming(qxtest::kAclUser, 65534, 06, 06)));
    const OtherWriter writer = writer_of(by_descriptor);
    EXPECT_EQ(writer.who, OtherWriters::kAclUser);
    EXPECT_EQ(writer.id, 65534u);
  }
}

}  // namespace
}  // namespace qxagent
