#include "foundation/files/file_io.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/errors/errors.h"
#include "foundation/files/file_io_internal.h"
#include "support/log_capture.h"
#include "support/qx_error.h"
#include "support/scoped_umask.h"
#include "support/shell_command.h"
#include "support/temp_dir.h"

namespace qxagent {
namespace {

using ::testing::HasSubstr;

// The quorvex_error that `statement` raises, for tests that look at its text too.
template <typename Statement>
std::optional<qxerrors::quorvex_error> RaisedError(Statement statement) {
  try {
    statement();
  } catch (const qxerrors::quorvex_error& error) {
    return error;
  }
  ADD_FAILURE() << "no quorvex_error raised";
  return std::nullopt;
}

// The permission bits as stat(1) prints them, such as "640".
std::string ModeOf(const std::filesystem::path& path) {
  std::string mode = qxtest::RunShell("stat -c %a " + qxtest::ShellQuote(path.string())).output;
  while (!mode.empty() && mode.back() == '\n') {
    mode.pop_back();
  }
  return mode;
}

using qxtest::ScopedUmask;

class AtomicWriteTest : public qxtest::TempDirTest {
 protected:
  std::filesystem::path Target() const { return dir_.path() / "state.json"; }
  std::filesystem::path Temporary() const { return dir_.path() / "state.json.tmp"; }
};

TEST_F(AtomicWriteTest, WritesTextAndBytesWholeAndReadsThemBack) {
  std::mt19937 engine(42);
  std::string large(1 << 20, '\0');
  for (char& c : large) {
    c = static_cast<char>(engine());
  }
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"one line without end", R"({"a": 1})"},
      {"zero bytes and line ends", std::string("a\0b\r\n\0", 6)},
      {"one mebibyte of random bytes", large},
  };
  for (const auto& [name, data] : cases) {
    SCOPED_TRACE(name);
    WriteFileAtomically(data, Target());
    EXPECT_EQ(qxtest::ReadFile(Target()), data);
    EXPECT_EQ(ReadWholeFile(Target()), data);
    EXPECT_FALSE(std::filesystem::exists(Temporary()));
    // Handed over in pieces of 1000 bytes, the last one shorter.
    std::filesystem::remove(Target());
    const std::string_view text = data;
    WriteFileAtomically(
        [text](const FileTextWriter& write) {
          for (std::size_t at = 0; at < text.size(); at += 1000) {
            write(text.substr(at, 1000));
          }
        },
        Target());
    EXPECT_EQ(qxtest::ReadFile(Target()), data);
    EXPECT_FALSE(std::filesystem::exists(Temporary()));
  }

  std::vector<unsigned char> bytes;
  for (int i = 255; i >= 0; --i) {
    bytes.push_back(static_cast<unsigned char>(i));
  }
  WriteFileAtomically(bytes, Target());
  const std::string read = ReadWholeFile(Target());
  EXPECT_EQ(std::vector<unsigned char>(read.begin(), read.end()), bytes);
}

TEST_F(AtomicWriteTest, NewTargetGetsMode0640LessTheUmaskWhateverTheOldTargetHad) {
  const std::vector<std::pair<mode_t, std::string>> cases = {
      {022, "640"}, {027, "640"}, {077, "600"}, {0, "640"}};
  for (const auto& [mask, mode] : cases) {
    SCOPED_TRACE(mode);
    dir_.Write("state.json", "old");
    std::filesystem::permissions(Target(), std::filesystem::perms(0755));
    const ScopedUmask scoped(mask);
    WriteFileAtomically(std::string("new"), Target());
    EXPECT_EQ(ModeOf(Target()), mode);
    EXPECT_EQ(qxtest::ReadFile(Target()), "new");
  }
}

TEST_F(AtomicWriteTest, TemporaryLeftByAnEarlierFailureIsReplacedByANewFile) {
  dir_.Write("state.json.tmp", "a much longer leftover from a write that failed");
  std::filesystem::permissions(Temporary(), std::filesystem::perms(0604));
  const ScopedUmask scoped(022);
  WriteFileAtomically(std::string("new"), Target());
  EXPECT_EQ(qxtest::ReadFile(Target()), "new");
  // A new file, not the leftover with the mode someone gave it.
  EXPECT_EQ(ModeOf(Target()), "640");
  EXPECT_FALSE(std::filesystem::exists(Temporary()));
}

// Another user who may write into the folder plants a link at the temporary name: the data must land in
// a regular file of the agent's own, and the file the link leads to must stay as it was.
TEST_F(AtomicWriteTest, EntryPlantedAtTheTemporaryNameIsRemovedNeverWrittenThrough) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& victim, const std::filesystem::path& temporary)> plant;
  };
  const std::vector<Case> cases = {
      {"nothing planted (control)", [](const auto&, const auto&) {}},
      {"link to a victim file",
       [](const auto& victim, const auto& temporary) { std::filesystem::create_symlink(victim, temporary); }},
      {"hard link to a victim file",
       [](const auto& victim, const auto& temporary) {
         std::filesystem::create_hard_link(victim, temporary);
       }},
      {"dangling link",
       [](const auto& victim, const auto& temporary) {
         std::filesystem::create_symlink(victim.parent_path() / "nowhere", temporary);
       }},
  };
  const ScopedUmask scoped(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path victim = dir_.Write("victim", "a file of root's");
    std::filesystem::permissions(victim, std::filesystem::perms(0600));
    std::filesystem::remove(Target());
    c.plant(victim, Temporary());

    WriteFileAtomically(std::string(R"({"first_install": 1})"), Target());
    EXPECT_EQ(qxtest::ReadFile(victim), "a file of root's");
    EXPECT_EQ(ModeOf(victim), "600");
    EXPECT_EQ(std::filesystem::symlink_status(Target()).type(), std::filesystem::file_type::regular);
    EXPECT_EQ(qxtest::ReadFile(Target()), R"({"first_install": 1})");
    EXPECT_EQ(ModeOf(Target()), "640");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(Temporary())));
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "nowhere"));
  }
}

TEST_F(AtomicWriteTest, FailuresNameTheCauseAndLeaveTheTargetAsItWas) {
  // A folder that does not exist: nothing is created.
  const auto missing = dir_.path() / "missing" / "state.json";
  const auto open_error = RaisedError([&] { WriteFileAtomically(std::string("x"), missing); });
  ASSERT_TRUE(open_error);
  EXPECT_EQ(open_error->GetCode(), qxerrors::kCannotOpenFileForWriting);
  EXPECT_EQ(
      std::string(open_error->what()),
      "Cannot open file '" + (dir_.path() / "missing" / "state.json.tmp").string() + "' for writing (2)");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "missing"));
  // A plain failure, named by no one before: the caller's line is its only word.
  EXPECT_FALSE(IsNamedWriteRefusal(*open_error));

  // A path below a regular file.
  const auto below_file = dir_.Write("plain", "keep") / "state.json";
  const auto not_dir_error = RaisedError([&] { WriteFileAtomically(std::string("x"), below_file); });
  ASSERT_TRUE(not_dir_error);
  EXPECT_EQ(not_dir_error->GetCode(), qxerrors::kCannotOpenFileForWriting);
  EXPECT_THAT(not_dir_error->what(), HasSubstr(fmt::format("({})", ENOTDIR)));
  EXPECT_EQ(qxtest::ReadFile(dir_.path() / "plain"), "keep");

  // A writer that fails part way: the target keeps its old contents.
  dir_.Write("state.json", "old");
  EXPECT_THROW(WriteFileAtomically(
                   [](const FileTextWriter& write) {
                     write("half of the new text");
                     throw std::runtime_error("the document cannot be printed");
                   },
                   Target()),
               std::runtime_error);
  EXPECT_EQ(qxtest::ReadFile(Target()), "old");
  EXPECT_FALSE(std::filesystem::exists(Temporary()));
  std::filesystem::remove(Target());

  // A folder where the target should be: the rename fails and the written temporary goes with it.
  dir_.Write("state.json/inside", "kept");
  const auto rename_error = RaisedError([&] { WriteFileAtomically(std::string("new data"), Target()); });
  ASSERT_TRUE(rename_error);
  EXPECT_EQ(rename_error->GetCode(), qxerrors::kFailedWriteAttempt);
  EXPECT_EQ(std::string(rename_error->what()),
            fmt::format("Failed write attempt: cannot store data to file ({})", EISDIR));
  EXPECT_EQ(qxtest::ReadFile(Target() / "inside"), "kept");
  EXPECT_FALSE(std::filesystem::exists(Temporary()));
}

// Writes one state file when run by the test below, under strace; skipped in an ordinary run.
TEST(AtomicWriteTraceSubject, DISABLED_WritesOneStateFile) {
  const char* target = std::getenv("QX_TRACE_TARGET");
  if (target == nullptr) {
    GTEST_SKIP() << "run by AtomicWriteTest.FlushesDataBeforeTheRenameAndTheFolderAfterIt";
  }
  WriteFileAtomically(std::string(R"({"n": 1})"), target);
}

TEST_F(AtomicWriteTest, FlushesDataBeforeTheRenameAndTheFolderAfterIt) {
  if (!qxtest::HasProgram("strace") || qxtest::RunShell("strace -qq -o /dev/null true").exit_code != 0) {
    GTEST_SKIP() << "strace cannot trace here";
  }
  const auto trace = dir_.path() / "trace";
  // The leak checker stops the world with ptrace, which a traced process cannot do.
  const std::string command =
      "ASAN_OPTIONS=detect_leaks=0 QX_TRACE_TARGET=" + qxtest::ShellQuote(Target().string()) +
      " strace -f -qq -y -e trace=fsync,fdatasync,rename,renameat,renameat2 -o " +
      qxtest::ShellQuote(trace.string()) + " " +
      qxtest::ShellQuote(std::filesystem::read_symlink("/proc/self/exe").string()) +
      " --gtest_also_run_disabled_tests --gtest_filter=AtomicWriteTraceSubject.DISABLED_WritesOneStateFile >/dev/null";
  ASSERT_EQ(qxtest::RunShell(command).exit_code, 0);
  ASSERT_EQ(qxtest::ReadFile(Target()), R"({"n": 1})");

  // The calls in order, each reduced to what it did to which file.
  std::vector<std::string> steps;
  std::istringstream lines(qxtest::ReadFile(trace));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("fsync(") != std::string::npos || line.find("fdatasync(") != std::string::npos) {
      if (line.find("<" + Temporary().string() + ">") != std::string::npos) {
        steps.push_back("sync temporary");
      } else if (line.find("<" + dir_.path().string() + ">") != std::string::npos) {
        steps.push_back("sync folder");
      }
    } else if (line.find("rename") != std::string::npos &&
               line.find(Temporary().string()) != std::string::npos) {
      steps.push_back("rename");
    }
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"sync temporary", "rename", "sync folder"}))
      << qxtest::ReadFile(trace);
}

// The content of write number `n`: large enough that a write takes many pages, and exactly
// recognisable, so that a torn or empty file cannot pass for a whole one.
std::string NumberedContent(long n) {
  return "{\"n\": " + std::to_string(n) + ", \"pad\": \"" + std::string(256 * 1024, 'x') + "\"}";
}

// The number of a whole numbered content; -1 for anything else.
long NumberOf(const std::string& content) {
  const std::string head = "{\"n\": ";
  if (content.rfind(head, 0) != 0) {
    return -1;
  }
  const long n = std::strtol(content.c_str() + head.size(), nullptr, 10);
  return content == NumberedContent(n) ? n : -1;
}

TEST_F(AtomicWriteTest, ProcessKilledAtRandomInstantsLeavesTheOldOrTheNewFile) {
  WriteFileAtomically(NumberedContent(0), Target());
  long last = 0;
  std::mt19937 engine(1234);
  std::uniform_int_distribution<int> delay_us(0, 3000);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    int started[2];
    ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      // Rewrites the file with ever higher numbers until it is killed; tells the parent once the first
      // write is done, so that the kill falls among the writes and not before them.
      try {
        for (long n = last + 1;; ++n) {
          WriteFileAtomically(NumberedContent(n), Target());
          if (n == last + 1) {
            (void)!::write(started[1], "1", 1);
          }
        }
      } catch (...) {
        ::_exit(1);
      }
    }
    ::close(started[1]);
    char signal_byte = 0;
    const bool writing = ::read(started[0], &signal_byte, 1) == 1;
    ::close(started[0]);
    // The instant of the kill is what varies; a wrong instant can only make the test weaker.
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(engine)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(writing && WIFSIGNALED(status)) << "the writer ended by itself: it failed to write";

    const long n = NumberOf(ReadWholeFile(Target()));
    ASSERT_GE(n, last) << "the file is torn, empty, or older than before";
    last = n;
  }
}

TEST(ReadWholeFileTest, FailuresNameTheFileAndTheCause) {
  qxtest::TempDir dir;
  const auto missing = dir.path() / "missing.json";
  const auto missing_error = RaisedError([&] { ReadWholeFile(missing); });
  ASSERT_TRUE(missing_error);
  EXPECT_EQ(missing_error->GetCode(), qxerrors::kCannotOpenFileForReading);
  EXPECT_EQ(std::string(missing_error->what()),
            "Cannot open file '" + missing.string() + "' for reading (2)");

  // A folder opens for reading, but has no bytes to give.
  const auto folder_error = RaisedError([&] { ReadWholeFile(dir.path()); });
  ASSERT_TRUE(folder_error);
  EXPECT_EQ(folder_error->GetCode(), qxerrors::kCannotOpenFileForReading);
  EXPECT_THAT(folder_error->what(), HasSubstr(fmt::format("({})", EISDIR)));

  EXPECT_QX_ERROR(ReadWholeFile(dir.Write("plain", "x") / "below"), qxerrors::kCannotOpenFileForReading);
  EXPECT_EQ(ReadWholeFile(dir.Write("empty", "")), "");
}

// An identity or certificate name that holds a FIFO is refused at once rather than waiting for a writer
// that never comes; a link to a regular file is read as before.
TEST(ReadWholeFileTest, AFifoIsRefusedWithoutWaitingAndALinkToAFileIsRead) {
  qxtest::TempDir dir;
  const auto fifo = dir.path() / "agent_id.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto fifo_error = RaisedError([&] { ReadWholeFile(fifo); });
  ASSERT_TRUE(fifo_error);
  EXPECT_EQ(fifo_error->GetCode(), qxerrors::kCannotOpenFileForReading);
  EXPECT_THAT(fifo_error->what(), HasSubstr(fmt::format("({})", EINVAL)));

  const auto link = dir.path() / "link";
  std::filesystem::create_symlink(dir.Write("id", "abc"), link);
  EXPECT_EQ(ReadWholeFile(link), "abc");
}

// The three readers share one open: each keeps its own answer to a folder, a FIFO and a link, and the
// trusted reader its own to another user's entries (a link of another user is refused even where an
// administrator's link is followed).
TEST(ReadWholeFileTest, EachReaderKeepsItsRuleForFoldersLinksAndOwners) {
  qxtest::TempDir dir;
  const std::filesystem::path file = dir.Write("file", "bytes");
  const std::filesystem::path folder = dir.path() / "folder";
  std::filesystem::create_directory(folder);
  const std::filesystem::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::filesystem::path link = dir.path() / "link";
  std::filesystem::create_symlink(file, link);
  const bool root = ::geteuid() == 0;
  const std::filesystem::path foreign_link = dir.path() / "foreign-link";
  const std::filesystem::path foreign_file = dir.Write("foreign-file", "bytes");
  if (root) {
    std::filesystem::create_symlink(file, foreign_link);
    ASSERT_EQ(::lchown(foreign_link.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(foreign_file.c_str(), 65534, 65534), 0);
  }
  const auto whole = [](const std::filesystem::path& path) { return ReadWholeFile(path); };
  const auto stored = [](const std::filesystem::path& path) { return ReadStoredFile(path); };
  const auto trusted = [](const std::filesystem::path& path) {
    return ReadTrustedFile(path, 5, TrustedLinks::kOfRootOrAgent);
  };
  const auto unlinked = [](const std::filesystem::path& path) {
    return ReadTrustedFile(path, 5, TrustedLinks::kNone);
  };
  struct Case {
    std::string name;
    std::function<std::string(const std::filesystem::path&)> read;
    std::filesystem::path path;
    // The bytes read, or what the error's text ends with.
    std::string bytes;
    std::string error;
    bool needs_root = false;
  };
  const std::string loop = fmt::format("({})", ELOOP);
  const std::vector<Case> cases = {
      {"whole: file", whole, file, "bytes", ""},
      {"whole: link", whole, link, "bytes", ""},
      {"whole: folder", whole, folder, "", fmt::format("({})", EISDIR)},
      {"whole: FIFO", whole, fifo, "", fmt::format("({})", EINVAL)},
      {"stored: file", stored, file, "bytes", ""},
      {"stored: link", stored, link, "", loop},
      {"stored: folder", stored, folder, "", fmt::format("({})", EINVAL)},
      {"stored: FIFO", stored, fifo, "", fmt::format("({})", EINVAL)},
      {"trusted: file", trusted, file, "bytes", ""},
      {"trusted: administrator's link", trusted, link, "bytes", ""},
      {"trusted: folder", trusted, folder, "", fmt::format("({})", EINVAL)},
      {"trusted: larger than the bound", trusted, dir.Write("big", "bytes!"), "",
       "(it is larger than 5 bytes)"},
      {"trusted: another user's link", trusted, foreign_link, "",
       "(" + foreign_link.string() + " is a symbolic link of user 65534)", true},
      {"trusted: another user's file", trusted, foreign_file, "", "(it is owned by user 65534)", true},
      {"no links: file", unlinked, file, "bytes", ""},
      {"no links: administrator's link", unlinked, link, "", "(it is a symbolic link)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) {
      continue;
    }
    if (c.error.empty()) {
      EXPECT_EQ(c.read(c.path), c.bytes);
      continue;
    }
    const auto error = RaisedError([&] { c.read(c.path); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->GetCode(), qxerrors::kCannotOpenFileForReading);
    EXPECT_THAT(error->what(), HasSubstr("Cannot open file '" + c.path.string() + "' for reading"));
    EXPECT_THAT(error->what(), HasSubstr(c.error));
  }
}

TEST(OpenFileTest, StreamsAreCloseOnExec) {
  qxtest::TempDir dir;
  const auto path = dir.Write("file", "x");
  const FileHandle reading = OpenFileForReading(path.c_str());
  const FileHandle writing = OpenFileForWriting((dir.path() / "out").c_str());
  EXPECT_NE(::fcntl(::fileno(reading.get()), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(::fileno(writing.get()), F_GETFD) & FD_CLOEXEC, 0);
}

// A stream over a text in memory that changes when its end is measured, as a file that another process
// writes while the agent reads it.
class ChangingStream {
 public:
  struct Script {
    std::string content;
    // Applied to the content right after each measurement of its end.
    std::function<void(std::string&)> after_measure = [](std::string&) {};
    int fail_seek_end_errno = 0;
    int fail_seek_start_errno = 0;
    int fail_read_errno = 0;
  };

  explicit ChangingStream(Script script) : script_(std::move(script)) {
    cookie_io_functions_t functions{};
    functions.read = &ChangingStream::Read;
    functions.seek = &ChangingStream::Seek;
    stream_ = ::fopencookie(this, "rb", functions);
  }
  ~ChangingStream() { std::fclose(stream_); }

  std::FILE* get() const { return stream_; }
  int measurements() const { return measurements_; }

 private:
  static ssize_t Read(void* cookie, char* buffer, size_t size) {
    auto* self = static_cast<ChangingStream*>(cookie);
    if (self->script_.fail_read_errno != 0) {
      errno = self->script_.fail_read_errno;
      return -1;
    }
    const std::string& content = self->script_.content;
    const std::size_t available = self->position_ < content.size() ? content.size() - self->position_ : 0;
    const std::size_t count = std::min(size, available);
    std::copy_n(content.data() + self->position_, count, buffer);
    self->position_ += count;
    return static_cast<ssize_t>(count);
  }

  static int Seek(void* cookie, off64_t* offset, int whence) {
    auto* self = static_cast<ChangingStream*>(cookie);
    if (whence == SEEK_END) {
      if (self->script_.fail_seek_end_errno != 0) {
        errno = self->script_.fail_seek_end_errno;
        return -1;
      }
      self->position_ = self->script_.content.size() + *offset;
      ++self->measurements_;
      self->script_.after_measure(self->script_.content);
    } else if (whence == SEEK_SET) {
      if (self->script_.fail_seek_start_errno != 0) {
        errno = self->script_.fail_seek_start_errno;
        return -1;
      }
      self->position_ = *offset;
    } else {
      self->position_ += *offset;
    }
    *offset = static_cast<off64_t>(self->position_);
    return 0;
  }

  Script script_;
  std::FILE* stream_ = nullptr;
  std::size_t position_ = 0;
  int measurements_ = 0;
};

TEST(ReadWholeStreamTest, FileThatGrowsIsMeasuredAgainAndOneThatShrinksIsReadToItsNewEnd) {
  ChangingStream grows_once({"first part", [grown = false](std::string& c) mutable {
                               if (!grown) {
                                 c += " and more";
                                 grown = true;
                               }
                             }});
  EXPECT_EQ(detail::ReadWholeStream(grows_once.get()), "first part and more");
  EXPECT_EQ(grows_once.measurements(), 2);

  ChangingStream shrinks({"0123456789", [](std::string& c) { c.resize(4); }});
  EXPECT_EQ(detail::ReadWholeStream(shrinks.get()), "0123");

  ChangingStream emptied({"0123456789", [](std::string& c) { c.clear(); }});
  EXPECT_EQ(detail::ReadWholeStream(emptied.get()), "");
}

TEST(ReadWholeStreamTest, FileThatKeepsGrowingIsGivenUpAfterFiveMeasurements) {
  ChangingStream grows({"x", [](std::string& c) { c += "y"; }});
  EXPECT_QX_ERROR(detail::ReadWholeStream(grows.get()), qxerrors::kFailedReadAttempt);
  EXPECT_EQ(grows.measurements(), 5);
}

TEST(ReadWholeStreamTest, FailedStepsAreNamedInTheError) {
  struct Case {
    const char* name;
    ChangingStream::Script script;
    int code;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({"seek to end",
                   {"abc", {}, ESPIPE, 0, 0},
                   qxerrors::kFailedToGetFileSize,
                   fmt::format("Failed to get file size (1:{})", ESPIPE)});
  cases.push_back({"seek to start",
                   {"abc", {}, 0, EINVAL, 0},
                   qxerrors::kFailedToGetFileSize,
                   fmt::format("Failed to get file size (3:{})", EINVAL)});
  cases.push_back({"read",
                   {"abc", {}, 0, 0, EIO},
                   qxerrors::kFailedToReadFile,
                   fmt::format("Failed to read the file ({})", EIO)});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.script.after_measure) {
      c.script.after_measure = [](std::string&) {};
    }
    ChangingStream stream(c.script);
    const auto error = RaisedError([&] { detail::ReadWholeStream(stream.get()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->GetCode(), c.code);
    EXPECT_EQ(std::string(error->what()), c.text);
  }
}

}  // namespace
}  // namespace qxagent

namespace qxagent {
namespace {

// A folder that another user made a link to, or owns, in a folder open to others: no file is written
// through it, and it is named once at level Error. Controls: the agent's own link (an administrator's)
// and folder are written into. Changing an owner needs root.
TEST_F(AtomicWriteTest, NoFileIsWrittenThroughAFolderAnotherUserMade) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "making an entry of another user needs root";
  }
  constexpr uid_t kOtherUser = 65534;
  qxtest::LogCapture log;
  const std::filesystem::path root_only = dir_.path() / "root-only";
  std::filesystem::create_directory(root_only);
  const std::filesystem::path planted = dir_.path() / "states";
  std::filesystem::create_directory_symlink(root_only, planted);
  ASSERT_EQ(::lchown(planted.c_str(), kOtherUser, kOtherUser), 0);
  const std::filesystem::path foreign = dir_.path() / "foreign";
  std::filesystem::create_directory(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), kOtherUser, kOtherUser), 0);
  const std::filesystem::path own_link = dir_.path() / "own-link";
  std::filesystem::create_directory_symlink(root_only, own_link);

  for (const std::filesystem::path& folder : {planted, planted / "instance", foreign}) {
    SCOPED_TRACE(folder.string());
    EXPECT_FALSE(FolderWriteRefusal(folder).empty());
    for (int i = 0; i < 2; ++i) {
      // The refusal is said by the folder's line alone: the failure names the file's bare name, and its
      // callers can tell it from a plain failure.
      try {
        WriteFileAtomically(std::string("{}"), folder / "rules.json");
        ADD_FAILURE() << "the write was not refused";
      } catch (const qxerrors::quorvex_error& refused) {
        EXPECT_EQ(refused.GetCode(), qxerrors::kCannotOpenFileForWriting);
        EXPECT_EQ(std::string(refused.what()), "Cannot open file 'rules.json.tmp' for writing (1)");
        EXPECT_TRUE(IsNamedWriteRefusal(refused));
      }
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(root_only));
  EXPECT_TRUE(std::filesystem::is_empty(foreign));
  EXPECT_EQ(log->Count("Not writing into folder " + planted.string() + ":"), 1);
  EXPECT_EQ(log->Count("Not writing into folder " + foreign.string() + ":"), 1);
  // The link is named once, whichever folder below it was written into.
  EXPECT_EQ(log->Count(planted.string() + " is a symbolic link of user 65534"), 1);

  EXPECT_EQ(FolderWriteRefusal(own_link), "");
  WriteFileAtomically(std::string("{}"), own_link / "rules.json");
  EXPECT_EQ(qxtest::ReadFile(root_only / "rules.json"), "{}");
  WriteFileAtomically(std::string("{}"), dir_.path() / "rules.json");
  EXPECT_EQ(qxtest::ReadFile(dir_.path() / "rules.json"), "{}");
}

// Every folder the agent makes goes through one check: never through a link of another user, a dangling
// link (whoever owns it: the agent would make its target wherever it points) or a link that leads through
// another user's link; each refused link is named once at level Error. An entry that is no folder gives
// not_a_directory, and nothing is made. Controls: a chain of root's links and a plain path are made.
TEST_F(AtomicWriteTest, FoldersAreMadeOnlyThroughLinksTheAgentMayFollow) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "making a link of another user needs root";
  }
  constexpr uid_t kOtherUser = 65534;
  qxtest::LogCapture log;
  const std::filesystem::path chosen = dir_.path() / "chosen";
  std::filesystem::create_directory(chosen);
  const std::filesystem::path missing = dir_.path() / "missing";
  const auto link = [this](const std::filesystem::path& target, const std::string& name, uid_t owner) {
    const std::filesystem::path path = dir_.path() / name;
    std::filesystem::create_directory_symlink(target, path);
    EXPECT_EQ(::lchown(path.c_str(), owner, owner), 0);
    return path;
  };
  const std::filesystem::path dangling = link(missing, "dangling", 0);
  const std::filesystem::path theirs = link(chosen, "theirs", kOtherUser);
  const std::filesystem::path into_theirs = link(theirs, "into-theirs", 0);
  const std::filesystem::path loop = link(dir_.path() / "loop-b", "loop-a", 0);
  link(loop, "loop-b", 0);
  const std::filesystem::path file = dir_.Write("file", "kept");
  const std::filesystem::path fifo = dir_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    std::filesystem::path folder;
    std::errc error;
    // What the one Error line says; empty when nothing is refused.
    std::string named;
  };
  const std::vector<Case> cases = {
      {dangling / "messages", std::errc::operation_not_permitted,
       dangling.string() + " is a symbolic link to " + missing.string() + ", which does not exist"},
      {into_theirs / "messages", std::errc::operation_not_permitted,
       theirs.string() + " is a symbolic link of user 65534"},
      {loop / "messages", std::errc::operation_not_permitted,
       loop.string() + " is a symbolic link to " + (dir_.path() / "loop-b").string() +
           ", which cannot be reached"},
      {file / "messages", std::errc::not_a_directory, ""},
      {fifo, std::errc::not_a_directory, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.string());
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(CreateFoldersForWriting(c.folder), std::make_error_code(c.error));
    }
    if (c.named.empty()) {
      EXPECT_EQ(FolderWriteRefusal(c.folder), "");
    } else {
      EXPECT_THAT(FolderWriteRefusal(c.folder), HasSubstr(c.named));
      EXPECT_EQ(log->Count(c.named), 1);
      // A write into it is refused by the same check, and not named again.
      EXPECT_QX_ERROR(WriteFileAtomically(std::string("{}"), c.folder / "rules.json"),
                      qxerrors::kCannotOpenFileForWriting);
      EXPECT_EQ(log->Count(c.named), 1);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(missing)));
  EXPECT_TRUE(std::filesystem::is_empty(chosen));
  EXPECT_EQ(qxtest::ReadFile(file), "kept");
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));

  // The form for the log's own folder and the start before any log: the reason comes back, unlogged.
  std::string refusal;
  EXPECT_EQ(CreateFoldersForWriting(dangling / "logs", &refusal),
            std::make_error_code(std::errc::operation_not_permitted));
  EXPECT_THAT(refusal, HasSubstr("which does not exist"));
  EXPECT_EQ(log->Count("does not exist"), 1);

  // Controls: root's chain of links is followed, and a plain path is made with its parents.
  ASSERT_EQ(::lchown(theirs.c_str(), 0, 0), 0);
  EXPECT_EQ(CreateFoldersForWriting(into_theirs / "messages"), std::error_code());
  EXPECT_TRUE(std::filesystem::is_directory(chosen / "messages"));
  EXPECT_EQ(CreateFoldersForWriting(dir_.path() / "a" / "b" / "c"), std::error_code());
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "a" / "b" / "c"));
  EXPECT_EQ(CreateFoldersForWriting(dir_.path() / "a" / "b" / "c"), std::error_code());
  EXPECT_EQ(log->Count("Not writing into folder"), 3);
}

}  // namespace
}  // namespace qxagent
