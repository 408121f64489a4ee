// The log file is opened only as the agent's own: a new one owner-only whatever the umask, an old one
// narrowed to owner-only, and anything planted at its name (a link, a pipe, a second name of another file,
// another user's file) refused with its reason and left as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/log/trace.h"
#include "support/temp_dir.h"

namespace qxlogger {
namespace {

namespace fs = std::filesystem;

TEST(TraceOpenLogFileTest, MakesNewFilesOwnerOnlyAndWritesOnlyTheAgentsOwnRegularFile) {
  qxtest::TempDir dir;
  const fs::path created = dir.path() / "new.log";
  const fs::path existing = dir.Write("existing.log", "earlier\n");
  fs::permissions(existing, fs::perms(0640));
  // The umask is process-wide: the child changes its own.
  EXPECT_EXIT(
      {
        ::umask(0277);
        int error = -1;
        std::FILE* made = Trace::OpenLogFile(created, &error);
        std::FILE* reopened = Trace::OpenLogFile(existing, &error);
        const bool close_on_exec =
            made != nullptr && (::fcntl(::fileno(made), F_GETFD) & FD_CLOEXEC) != 0 && reopened != nullptr;
        std::fputs("appended\n", reopened);
        std::fflush(reopened);
        std::_Exit(close_on_exec && ::umask(0) == 0277 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(fs::status(created).permissions(), fs::perms(0600));
  // The agent's own log that others could read is narrowed, not replaced: its lines stay.
  EXPECT_EQ(fs::status(existing).permissions(), fs::perms(0600));
  EXPECT_EQ(qxtest::ReadFile(existing), "earlier\nappended\n");

  struct Case {
    const char* name;
    fs::path path;
    int error;
    std::string refusal;
  };
  // A link planted at the log's name must not lead the log into the file it names.
  const fs::path victim = dir.Write("victim", "root's own\n");
  fs::create_symlink(victim, dir.path() / "planted.log");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling.log");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.log").c_str(), 0644), 0);
  // A second name of a file someone else chose would take the log into that file.
  fs::create_hard_link(victim, dir.path() / "second-name.log");
  std::vector<Case> failures = {
      {"missing folder", dir.path() / "missing" / "x.log", ENOENT, ""},
      {"a folder", dir.path(), EISDIR, ""},
      {"a link to a file", dir.path() / "planted.log", ELOOP, "it is a symbolic link"},
      {"a dangling link", dir.path() / "dangling.log", ELOOP, "it is a symbolic link"},
      {"a FIFO", dir.path() / "fifo.log", EINVAL, "it is not a regular file"},
      {"a second name", dir.path() / "second-name.log", EINVAL, "it has another name (a hard link)"},
  };
  const fs::path others = dir.Write("others.log", "nobody's\n");
  fs::permissions(others, fs::perms(0644));
  if (::geteuid() == 0) {
    // Planted in a folder others may write (sticky or not): that user would read the log and add to it.
    ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
    failures.push_back(
        {"another user's file", others, EINVAL, "it is owned by user 65534, not by the agent's user"});
  }
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    int error = -1;
    std::string refusal;
    EXPECT_EQ(Trace::OpenLogFile(c.path, &error, &refusal), nullptr);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(refusal, c.refusal);
    EXPECT_EQ(Trace::OpenLogFile(c.path, nullptr), nullptr);
  }
  EXPECT_EQ(qxtest::ReadFile(victim), "root's own\n");
  EXPECT_EQ(qxtest::ReadFile(others), "nobody's\n");
  EXPECT_EQ(fs::status(others).permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(dir.path() / "fifo.log").permissions(), fs::perms(0644));
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}

// The rollover moves aside only the agent's own log: a file another user put at the log's name keeps its
// name, and no archive is made of it. Control: the agent's own file is moved to its archive name.
TEST(TraceOpenLogFileTest, ArchiveLogFileMovesOnlyTheAgentsOwnFile) {
  qxtest::TempDir dir;
  const fs::path own = dir.Write("own.log", "own\n");
  EXPECT_TRUE(Trace::ArchiveLogFile(own, dir.path() / "own.log.archive"));
  EXPECT_EQ(qxtest::ReadFile(dir.path() / "own.log.archive"), "own\n");
  EXPECT_FALSE(fs::exists(own));

  const fs::path victim = dir.Write("victim", "root's own\n");
  fs::create_symlink(victim, dir.path() / "link.log");
  fs::create_hard_link(victim, dir.path() / "second.log");
  std::vector<fs::path> refused = {dir.path() / "link.log", dir.path() / "second.log"};
  if (::geteuid() == 0) {
    const fs::path others = dir.Write("others.log", "nobody's\n");
    ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
    refused.push_back(others);
  }
  for (const fs::path& path : refused) {
    SCOPED_TRACE(path.string());
    fs::path archive = path;
    archive += ".archive";
    EXPECT_FALSE(Trace::ArchiveLogFile(path, archive));
    EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(archive)));
  }
}

// The log's name removed while the agent writes it (by hand, or in the moment of a rollover), then taken
// by a link another user planted: at the next rollover the refused name is said on standard error and the
// unnamed file is given up, rather than grown past its limit where no one can read it. Control: a name
// left vacant is made again at the rollover.
TEST(TraceOpenLogFileTest, ALogWhoseNameWasTakenIsGivenUpAtTheRolloverAndNamed) {
  for (const bool planted : {true, false}) {
    SCOPED_TRACE(planted ? "a link at the name" : "the name left vacant");
    qxtest::TempDir dir;
    const fs::path folder = dir.path() / "logs";
    const fs::path log = folder / "quorvex_agent.log";
    const fs::path victim = dir.Write("victim", "");
    Trace sink("quorvex_agent", TL::Info, folder, 1, [](Trace* s) {
      s->SetMaxFileSize(1);
      s->SetFreeSpaceThreshold(0);
    });
    sink.Log(TL::Info, "first");
    const int unnamed = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(unnamed, 0);
    ASSERT_TRUE(fs::remove(log));
    if (planted) {
      fs::create_symlink(victim, log);
    }
    const std::string line(1000, 'x');
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 3000; ++i) {
      sink.Log(TL::Info, line);
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    struct stat status {};
    ASSERT_EQ(::fstat(unnamed, &status), 0);
    ::close(unnamed);
    if (planted) {
      EXPECT_LT(status.st_size, 2 << 20) << "the unnamed file kept growing";
      EXPECT_NE(said.find("Can't open log file " + log.string() +
                          ": it is a symbolic link; the agent runs "
                          "without a log file"),
                std::string::npos)
          << said;
      EXPECT_TRUE(fs::is_symlink(log));
      EXPECT_EQ(qxtest::ReadFile(victim), "");
    } else {
      EXPECT_EQ(said, "");
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(log)));
      EXPECT_GT(fs::file_size(log), 0U);
    }
  }
}

}  // namespace
}  // namespace qxlogger
