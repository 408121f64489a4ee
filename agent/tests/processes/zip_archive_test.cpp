#include "processes/zip_archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "processes/launch_process.h"
#include "support/log_capture.h"
#include "support/scoped_umask.h"
#include "support/stub_program.h"
#include "support/temp_dir.h"

namespace qxagent {
namespace {

using namespace std::chrono_literals;
using qxtest::ReadFile;
using Strings = std::vector<std::string>;

process_tools::LaunchResult Run(const std::filesystem::path& program, const Strings& arguments) {
  return process_tools::LaunchProcess(program, arguments, {}, 60s, nullptr, process_tools::Encoding::Utf8,
                                      10ms);
}

// What the real unzip tools say about an archive: each entry's name and compression method ("stor",
// "defN"...), whether "unzip -t" finds every entry intact, and the entries' contents after extraction.
struct ZipListing {
  std::map<std::string, std::string> methods;
  bool intact = false;
};

ZipListing Inspect(const std::filesystem::path& archive) {
  ZipListing listing;
  const process_tools::LaunchResult info = Run("/usr/bin/zipinfo", {archive.string()});
  // -rw-r--r--  3.0 unx     1234 tx defN 24-May-01 10:20 name with blanks
  const std::regex entry(R"(^\S{10}\s+\S+\s+\S+\s+\d+\s+\S+\s+(\S+)\s+\S+\s+\S+ (.*)$)");
  std::istringstream lines(info.GetStdOut());
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_match(line, match, entry)) {
      listing.methods[match[2]] = match[1];
    }
  }
  listing.intact = Run("/usr/bin/unzip", {"-tq", archive.string()}).GetExitCode() == 0;
  return listing;
}

Strings Names(const ZipListing& listing) {
  Strings names;
  for (const auto& [name, method] : listing.methods) {
    names.push_back(name);
  }
  return names;
}

// Extracts the archive into `into` and returns the content of each extracted file by relative name.
std::map<std::string, std::string> Extract(const std::filesystem::path& archive,
                                           const std::filesystem::path& into) {
  std::map<std::string, std::string> files;
  std::filesystem::create_directories(into);
  const process_tools::LaunchResult unzip =
      Run("/usr/bin/unzip", {"-q", archive.string(), "-d", into.string()});
  EXPECT_EQ(unzip.GetExitCode(), 0) << unzip.GetStdOut() << unzip.GetStdErr();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(into)) {
    if (entry.is_regular_file()) {
      files[std::filesystem::relative(entry.path(), into).string()] = ReadFile(entry.path());
    }
  }
  return files;
}

// Text that deflate shrinks a lot.
std::string Compressible() {
  std::string text;
  for (int i = 0; i < 2000; ++i) {
    text += "the same log line again and again\n";
  }
  return text;
}

class ZipArchiveTest : public qxtest::TempDirTest {
 protected:
  // A zip in place of the real one that records its arguments and working folder, writes an empty file
  // as the archive it was given (in its private folder beside the archive), then exits with 0.
  ZipProgram RecordingZip() {
    const std::string record = (dir_.path() / "zip.args").string();
    const std::string cwd = (dir_.path() / "zip.cwd").string();
    qxtest::WriteStubProgram(
        dir_.path() / "stub", "zip",
        "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + record + "'; done\n" + "pwd > '" + cwd + "'\n" +
            "for a in \"$@\"; do case \"$a\" in */.zip-*.tmp/*) : > \"$a\";; esac; done");
    return ZipProgram{dir_.path() / "stub/zip"};
  }
  Strings RecordedArguments() const {
    Strings lines;
    std::istringstream in(ReadFile(dir_.path() / "zip.args"));
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }
  // `name` keeps stubs of one test apart.
  ZipProgram StubZip(const std::string& body, const std::string& name = "zip") {
    return ZipProgram{qxtest::WriteStubProgram(dir_.path() / "stub", name, body)};
  }
  // The temporaries that zip was given, left in `folder`.
  static Strings Temporaries(const std::filesystem::path& folder) {
    Strings names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (std::regex_match(entry.path().filename().string(), std::regex(R"(\.zip-[0-9a-f]{16}\.tmp)"))) {
        names.push_back(entry.path().filename().string());
      }
    }
    return names;
  }
  // Whether zip wrote anything into one of the private folders in `folder`.
  static bool TemporaryWritten(const std::filesystem::path& folder) {
    for (const std::string& name : Temporaries(folder)) {
      if (!std::filesystem::is_empty(folder / name)) {
        return true;
      }
    }
    return false;
  }
  // Asserts that `argument` names a file in a private folder beside `archive`, and not the archive itself.
  static void ExpectTemporaryBeside(const std::string& argument, const std::filesystem::path& archive) {
    const std::filesystem::path temporary(argument);
    EXPECT_EQ(temporary.filename(), archive.filename()) << argument;
    EXPECT_EQ(temporary.parent_path().parent_path(), archive.parent_path()) << argument;
    EXPECT_TRUE(std::regex_match(temporary.parent_path().filename().string(),
                                 std::regex(R"(\.zip-[0-9a-f]{16}\.tmp)")))
        << argument;
  }

  qxtest::LogCapture log_;
};

TEST_F(ZipArchiveTest, PrepareRefusesPathsAnArchiveCannotTake) {
  std::filesystem::create_directories(dir_.path() / "taken.zip");
  struct Case {
    std::string name;
    std::filesystem::path archive;
    std::string line;
  };
  const Case cases[] = {
      {"relative", "logs/out.zip", "No path or path is not absolute: logs/out.zip"},
      {"bare name", "out.zip", "No path or path is not absolute: out.zip"},
      {"empty", "", "No path or path is not absolute: "},
      {"folder", dir_.path() / "taken.zip",
       "Directory with desired archive name " + (dir_.path() / "taken.zip").string() + " already exists."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    EXPECT_FALSE(PrepareArchivePath(c.archive));
    EXPECT_TRUE(log_->Contains(c.line));
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "taken.zip"));
}

// zip adds ".zip" to an archive name without a dot and would write, or add to, a file of that other name.
TEST_F(ZipArchiveTest, ArchiveNameWithoutExtensionIsRefusedAndTouchesNothing) {
  const auto file = dir_.Write("f.log", "new content");
  const auto unrelated = dir_.Write("keep.txt", "kept");
  ASSERT_TRUE(CompressFile(unrelated, dir_.path() / "backup.zip", nullptr));
  const auto archive = dir_.Write("backup", "a file of the caller's");
  const std::string line = "Archive name " + archive.string() + " has no extension; zip would write " +
                           archive.string() + ".zip instead";

  EXPECT_FALSE(PrepareArchivePath(archive));
  EXPECT_TRUE(log_->Contains(line));
  EXPECT_FALSE(CompressFile(file, archive, nullptr));
  EXPECT_FALSE(CompressFolder(dir_.path(), true, archive, true, nullptr));
  EXPECT_FALSE(CompressFolder(dir_.path(), false, archive, false, nullptr));

  EXPECT_EQ(ReadFile(archive), "a file of the caller's");
  EXPECT_EQ(Names(Inspect(dir_.path() / "backup.zip")), Strings{"keep.txt"});
  // A dot anywhere in the file name keeps zip from renaming it; one in a folder name does not.
  EXPECT_TRUE(PrepareArchivePath(dir_.path() / ".hidden"));
  EXPECT_TRUE(PrepareArchivePath(dir_.path() / "dump.tar"));
  EXPECT_FALSE(PrepareArchivePath(dir_.path() / "a.b/out"));
}

// The old archive is the caller's until a new one is made: checking the place changes nothing.
TEST_F(ZipArchiveTest, PrepareAcceptsAnOldFileAndAFreePlaceAndKeepsTheOldFile) {
  const auto old = dir_.Write("old.zip", "stale");
  EXPECT_TRUE(PrepareArchivePath(old));
  EXPECT_EQ(ReadFile(old), "stale");
  EXPECT_TRUE(PrepareArchivePath(dir_.path() / "new.zip"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "new.zip"));
}

TEST_F(ZipArchiveTest, CompressFileStoresTheFileUnderItsBareNameDeflated) {
  const std::string content = Compressible();
  const auto file = dir_.Write("logs/quorvex_agent_2024-05-01_10-20-30.log.archive", content);
  const auto archive = dir_.path() / "logs/quorvex_agent_2024-05-01_10-20-30.log.zip";
  ASSERT_TRUE(CompressFile(file, archive, [] { return false; }));

  const ZipListing listing = Inspect(archive);
  EXPECT_TRUE(listing.intact);
  EXPECT_EQ(listing.methods, (std::map<std::string, std::string>{{file.filename().string(), "defN"}}));
  EXPECT_LT(std::filesystem::file_size(archive), content.size() / 10);
  EXPECT_EQ(Extract(archive, dir_.path() / "out"),
            (std::map<std::string, std::string>{{file.filename().string(), content}}));
  EXPECT_TRUE(log_->Contains("Compress file " + file.string() + " to " + archive.string()));
  // The file itself stays; removing it is the caller's business.
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(ZipArchiveTest, CompressFileTakesEveryPathLiterally) {
  const Strings names = {"with blank.log",     "quote'single.log", "quote\"double.log", "dollar$HOME.log",
                         "$(touch pwned).log", "semi;colon.log",   "-leading-dash.log", "a[1].log",
                         "star*.log",          "back\\slash.log"};
  // Decoys that a name taken as a pattern or an option would pick up instead.
  dir_.Write("a1.log", "decoy");
  dir_.Write("starX.log", "decoy");
  const std::filesystem::path folder = dir_.path() / "odd $(touch pwned); 'folder' -x";
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const auto file = dir_.Write(folder.filename() / name, "content of " + name);
    const auto archive = folder / (name + ".zip");
    ASSERT_TRUE(CompressFile(file, archive, nullptr));
    const ZipListing listing = Inspect(archive);
    EXPECT_TRUE(listing.intact);
    EXPECT_EQ(Names(listing), Strings{name});
    const auto out = dir_.path() / "out" / std::to_string(&name - names.data());
    EXPECT_EQ(Extract(archive, out), (std::map<std::string, std::string>{{name, "content of " + name}}));
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "pwned"));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(ZipArchiveTest, CompressFileOfARelativeNameStartingWithADash) {
  dir_.Write("-r.log", "relative");
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  const bool made = CompressFile("-r.log", dir_.path() / "rel.zip", nullptr);
  std::filesystem::current_path(before);
  ASSERT_TRUE(made);
  EXPECT_EQ(Names(Inspect(dir_.path() / "rel.zip")), Strings{"-r.log"});
}

TEST_F(ZipArchiveTest, CompressFileReplacesAnOldArchiveInsteadOfAddingToIt) {
  const auto stale = dir_.Write("stale.txt", "stale");
  const auto archive = dir_.path() / "out.zip";
  ASSERT_TRUE(CompressFile(stale, archive, nullptr));
  const auto fresh = dir_.Write("fresh.txt", "fresh");
  ASSERT_TRUE(CompressFile(fresh, archive, nullptr));
  EXPECT_EQ(Names(Inspect(archive)), Strings{"fresh.txt"});
}

TEST_F(ZipArchiveTest, CompressFileRunsZipWithTheFileAfterTheEndOfOptions) {
  const ZipProgram zip = RecordingZip();
  const auto archive = dir_.path() / "c.zip";
  const std::filesystem::path file = dir_.Write("a/b/c.log", "log");
  ASSERT_TRUE(CompressFile(file, archive, nullptr, zip));
  const Strings arguments = RecordedArguments();
  ASSERT_EQ(arguments.size(), 6u);
  EXPECT_EQ(Strings(arguments.begin(), arguments.begin() + 3),
            (Strings{"--quiet", "--no-wild", "--junk-paths"}));
  ExpectTemporaryBeside(arguments[3], archive);
  EXPECT_EQ(Strings(arguments.begin() + 4, arguments.end()), (Strings{"--", file.string()}));
  // What zip wrote became the archive.
  EXPECT_TRUE(std::filesystem::exists(archive));
  EXPECT_EQ(Temporaries(dir_.path()), Strings{});
}

TEST_F(ZipArchiveTest, CompressFileReportsEveryFailureAsFalse) {
  struct Case {
    std::string name;
    std::filesystem::path file;
    ZipProgram zip;
    Strings lines;
  };
  const auto file = dir_.Write("f.log", "x");
  const Case cases[] = {
      // zip would say only "Nothing to do!": the file and why are named instead, and zip is not run.
      {"missing file",
       dir_.path() / "missing.log",
       ZipProgram{},
       {"Cannot compress file " + (dir_.path() / "missing.log").string() + ": it does not exist"}},
      {"a folder",
       dir_.path(),
       ZipProgram{},
       {"Cannot compress file " + dir_.path().string() + ": it is a folder, not a file"}},
      {"zip cannot be started",
       file,
       ZipProgram{dir_.path() / "no-such-zip"},
       {"Compress failed. Exit code: -1", "Compress error output:\n"}},
      {"zip exits with an error",
       file,
       StubZip("echo partial; echo 'zip I/O error' >&2; exit 15"),
       {"Compress output:\n\tpartial", "Compress error output:\n\tzip I/O error",
        "Compress failed. Exit code: 15"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    EXPECT_FALSE(CompressFile(c.file, dir_.path() / "out.zip", nullptr, c.zip));
    for (const std::string& line : c.lines) {
      EXPECT_TRUE(log_->Contains(line)) << line;
    }
    EXPECT_FALSE(log_->Contains("Nothing to do!"));
  }
}

// A run that fails leaves the caller's old archive as it was, and nothing of its own: the archive is only
// replaced by one that was made. The reason comes back in the words of the log, with zip's own.
TEST_F(ZipArchiveTest, FailedRunKeepsTheOldArchiveAndLeavesNoTemporary) {
  const auto file = dir_.Write("in/f.log", "x");
  // Writes part of an archive to the temporary it was given, then fails or hangs.
  const std::string partial =
      "for a in \"$@\"; do case \"$a\" in */.zip-*.tmp/*) echo partial > \"$a\";; esac; done\n";
  ZipProgram hanging = StubZip(partial + "exec sleep 1000", "hanging-zip");
  hanging.timeout = 200ms;
  struct Case {
    std::string name;
    std::function<ZipResult(const std::filesystem::path& archive)> run;
    std::string failure;   // the start of the reason
    std::string zip_says;  // what zip said, within the reason
  };
  const std::vector<Case> cases = {
      {"file missing",
       [&](const auto& archive) { return ZipFile(dir_.path() / "missing.log", archive, nullptr); },
       "Cannot compress file " + (dir_.path() / "missing.log").string() + ": it does not exist", ""},
      {"zip fails after writing",
       [&](const auto& archive) {
         return ZipFile(file, archive, nullptr,
                        StubZip(partial + "echo 'zip I/O error' >&2; exit 15", "failing-zip"));
       },
       "Compress failed. Exit code: 15\n", "zip I/O error"},
      {"folder, zip fails after writing",
       [&](const auto& archive) {
         return ZipFolder(file.parent_path(), true, archive, true, nullptr,
                          StubZip(partial + "exit 15", "folder-zip"));
       },
       "Compress failed. Exit code: 15", ""},
      {"zip cannot be started",
       [&](const auto& archive) { return ZipFile(file, archive, nullptr, ZipProgram{dir_.path() / "none"}); },
       "Compress failed. Exit code: -1\n", ""},
      {"time-out", [&](const auto& archive) { return ZipFile(file, archive, nullptr, hanging); },
       "Compress timed out", ""},
      {"stop", [&](const auto& archive) { return ZipFile(file, archive, [] { return true; }); },
       "Stop received", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto archive = dir_.Write("out/old.zip", "the caller's archive");
    const ZipResult result = c.run(archive);
    EXPECT_FALSE(result.made);
    EXPECT_EQ(result.failure.rfind(c.failure, 0), 0u) << result.failure;
    EXPECT_NE(result.failure.find(c.zip_says), std::string::npos) << result.failure;
    EXPECT_EQ(ReadFile(archive), "the caller's archive");
    EXPECT_EQ(Temporaries(archive.parent_path()), Strings{});
  }
}

// Something that takes the archive's place while zip runs keeps it: the new archive is dropped.
TEST_F(ZipArchiveTest, ArchiveThatCannotBeReplacedFailsAndDropsTheNewOne) {
  const auto file = dir_.Write("f.log", "x");
  const auto archive = dir_.path() / "taken.zip";
  const ZipProgram zip = StubZip(
      "for a in \"$@\"; do case \"$a\" in */.zip-*.tmp/*) echo made > \"$a\";; esac; done\n"
      "mkdir -p '" +
      (archive / "inside").string() + "'");
  const ZipResult result = ZipFile(file, archive, nullptr, zip);
  EXPECT_FALSE(result.made);
  EXPECT_EQ(result.failure.rfind("Can't replace " + archive.string() + " with the new archive. ", 0), 0u)
      << result.failure;
  EXPECT_TRUE(log_->Contains(result.failure));
  EXPECT_TRUE(std::filesystem::is_directory(archive / "inside"));
  EXPECT_EQ(Temporaries(dir_.path()), Strings{});
}

TEST_F(ZipArchiveTest, OutputOfASuccessfulZipIsLoggedButDoesNotFailIt) {
  const auto file = dir_.Write("f.log", "x");
  const ZipProgram zip = StubZip(
      "for a in \"$@\"; do case \"$a\" in */.zip-*.tmp/*) : > \"$a\";; esac; done\n"
      "echo 'adding: f.log'; echo 'zip warning: odd' >&2; exit 0");
  EXPECT_TRUE(CompressFile(file, dir_.path() / "out.zip", nullptr, zip));
  for (const auto& record : log_->Records()) {
    if (record.text.rfind("Compress output:", 0) == 0 ||
        record.text.rfind("Compress error output:", 0) == 0) {
      EXPECT_EQ(record.level, qxlogger::TL::Info);
    }
  }
  EXPECT_TRUE(log_->Contains("Compress output:\n\tadding: f.log"));
  EXPECT_TRUE(log_->Contains("Compress error output:\n\tzip warning: odd"));
}

TEST_F(ZipArchiveTest, TimeOutFailsTheRunWhateverZipDid) {
  const auto file = dir_.Write("f.log", "x");
  ZipProgram zip = StubZip("echo started; exec sleep 1000");
  zip.timeout = 200ms;
  EXPECT_FALSE(CompressFile(file, dir_.path() / "out.zip", nullptr, zip));
  EXPECT_TRUE(log_->Contains("Compress timed out"));
  EXPECT_FALSE(log_->Contains("Compress failed"));
  EXPECT_FALSE(log_->Contains("Compress output"));

  log_->Clear();
  EXPECT_FALSE(CompressFolder(dir_.path(), true, dir_.path() / "folder.zip", true, nullptr, zip));
  EXPECT_TRUE(log_->Contains("Compress timed out"));
}

TEST_F(ZipArchiveTest, StopRequestFailsTheRunEvenAfterZipSucceeded) {
  const auto file = dir_.Write("f.log", Compressible());
  const auto archive = dir_.Write("out.zip", "old archive");
  // Turns true once zip has written into its private folder, so at the latest when the run is judged, and
  // stays true: a zip stopped meanwhile removes what it wrote.
  std::atomic<int> asked{0};
  std::atomic<bool> written{false};
  auto stop = [&] {
    ++asked;
    if (TemporaryWritten(dir_.path())) {
      written = true;
    }
    return written.load();
  };
  EXPECT_FALSE(CompressFile(file, archive, stop));
  EXPECT_TRUE(log_->Contains("Stop received"));
  EXPECT_FALSE(log_->Contains("Compress timed out"));
  EXPECT_GE(asked.load(), 1);
  // A stopped run does not replace the archive, and what zip wrote is gone.
  EXPECT_EQ(ReadFile(archive), "old archive");
  EXPECT_EQ(Temporaries(dir_.path()), Strings{});

  // A stop asked for before zip could finish ends the run early.
  log_->Clear();
  ZipProgram slow = StubZip("exec sleep 1000");
  EXPECT_FALSE(CompressFile(
      file, dir_.path() / "other.zip", [] { return true; }, slow));
  EXPECT_TRUE(log_->Contains("Stop received"));
}

class ZipFolderTest : public ZipArchiveTest {
 protected:
  ZipFolderTest() {
    dir_.Write("dump/agent.log", Compressible());
    dir_.Write("dump/-dash $x;'q\".json", "{\"a\": 1}");
    dir_.Write("dump/a[1].txt", "bracket");
    dir_.Write("dump/.hidden", "hidden");
    dir_.Write("dump/states/rules.json", "[]");
    dir_.Write("dump/states/deep/more.txt", "more");
    folder_ = dir_.path() / "dump";
  }
  std::filesystem::path folder_;
};

TEST_F(ZipFolderTest, RecursiveStoreArchivesEverythingRelativeToTheFolder) {
  const auto archive = dir_.path() / "dump.zip";
  ASSERT_TRUE(CompressFolder(folder_, true, archive, true, nullptr));
  const ZipListing listing = Inspect(archive);
  EXPECT_TRUE(listing.intact);
  EXPECT_EQ(Names(listing), (Strings{"-dash $x;'q\".json", ".hidden", "a[1].txt", "agent.log", "states/",
                                     "states/deep/", "states/deep/more.txt", "states/rules.json"}));
  for (const auto& [name, method] : listing.methods) {
    EXPECT_EQ(method, "stor") << name;
  }
  EXPECT_EQ(Extract(archive, dir_.path() / "out"),
            (std::map<std::string, std::string>{{"-dash $x;'q\".json", "{\"a\": 1}"},
                                                {".hidden", "hidden"},
                                                {"a[1].txt", "bracket"},
                                                {"agent.log", Compressible()},
                                                {"states/rules.json", "[]"},
                                                {"states/deep/more.txt", "more"}}));
  EXPECT_TRUE(log_->Contains("Compress folder: " + folder_.string() + " to " + archive.string()));
}

TEST_F(ZipFolderTest, WithoutStoreTheDataIsDeflated) {
  const auto archive = dir_.path() / "dump.zip";
  ASSERT_TRUE(CompressFolder(folder_, true, archive, false, nullptr));
  const ZipListing listing = Inspect(archive);
  EXPECT_TRUE(listing.intact);
  EXPECT_EQ(listing.methods.at("agent.log"), "defN");
}

TEST_F(ZipFolderTest, NonRecursiveArchivesOnlyTheFolderOwnFiles) {
  const auto archive = dir_.path() / "flat.zip";
  ASSERT_TRUE(CompressFolder(folder_, false, archive, false, nullptr));
  const ZipListing listing = Inspect(archive);
  EXPECT_TRUE(listing.intact);
  EXPECT_EQ(Names(listing), (Strings{"-dash $x;'q\".json", ".hidden", "a[1].txt", "agent.log"}));
  EXPECT_EQ(Extract(archive, dir_.path() / "out").at("a[1].txt"), "bracket");
}

TEST_F(ZipFolderTest, FolderWithShellSyntaxInItsPathIsArchivedAndNothingRuns) {
  const std::filesystem::path odd = dir_.path() / "has blank; $(touch pwned) `touch pwned2` 'q' \"d\"";
  std::filesystem::rename(folder_, odd);
  const auto archive = dir_.path() / "a b;$(touch pwned3).zip";
  ASSERT_TRUE(CompressFolder(odd, true, archive, true, nullptr));
  const ZipListing listing = Inspect(archive);
  EXPECT_TRUE(listing.intact);
  EXPECT_EQ(listing.methods.size(), 8u);
  EXPECT_TRUE(listing.methods.count("states/deep/more.txt"));
  for (const char* planted : {"pwned", "pwned2", "pwned3"}) {
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / planted)) << planted;
    EXPECT_FALSE(std::filesystem::exists(planted)) << planted;
  }
}

TEST_F(ZipFolderTest, ZipRunsInsideTheFolderWithOptionsAheadOfTheNames) {
  const ZipProgram zip = RecordingZip();
  const auto archive = dir_.path() / "y.zip";
  ASSERT_TRUE(CompressFolder(folder_, true, archive, true, nullptr, zip));
  Strings arguments = RecordedArguments();
  ASSERT_EQ(arguments.size(), 8u);
  ExpectTemporaryBeside(arguments[5], archive);
  arguments[5] = "<temporary>";
  EXPECT_EQ(arguments, (Strings{"--quiet", "--no-wild", "--recurse-paths", "--compression-method", "store",
                                "<temporary>", "--", "."}));
  EXPECT_EQ(ReadFile(dir_.path() / "zip.cwd"), folder_.string() + "\n");

  // An archive inside the folder is left out by its name as zip sees it, listed after the archive: before
  // it, zip would take the archive's name for one more name to leave out.
  std::filesystem::remove(dir_.path() / "zip.args");
  ASSERT_TRUE(CompressFolder(folder_, false, folder_ / "states" / "y.zip", false, nullptr, zip));
  arguments = RecordedArguments();
  ASSERT_EQ(arguments.size(), 12u);
  ExpectTemporaryBeside(arguments[4], folder_ / "states" / "y.zip");
  arguments[4] = "<temporary>";
  EXPECT_EQ(arguments, (Strings{"--quiet", "--no-wild", "--compression-method", "deflate", "<temporary>",
                                "--exclude", "./states/y.zip", "--", "./-dash $x;'q\".json", "./.hidden",
                                "./a[1].txt", "./agent.log"}));
}

// Archiving a folder into an archive inside it, again: the old archive is not packed into the new one,
// whether zip walks the folder or is given its files by name.
TEST_F(ZipFolderTest, OldArchiveInsideTheFolderIsNotPartOfTheNewOne) {
  struct Case {
    std::string name;
    bool recursive;
    std::filesystem::path archive;
    Strings entries;
  };
  const Case cases[] = {
      {"recursive, top",
       true,
       folder_ / "-self.zip",
       {"-dash $x;'q\".json", ".hidden", "a[1].txt", "agent.log", "states/", "states/deep/",
        "states/deep/more.txt", "states/rules.json"}},
      {"recursive, below",
       true,
       folder_ / "states" / "self.zip",
       {"-dash $x;'q\".json", ".hidden", "a[1].txt", "agent.log", "states/", "states/deep/",
        "states/deep/more.txt", "states/rules.json"}},
      {"own files", false, folder_ / "-self.zip", {"-dash $x;'q\".json", ".hidden", "a[1].txt", "agent.log"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(CompressFolder(folder_, c.recursive, c.archive, true, nullptr));
    ASSERT_TRUE(CompressFolder(folder_, c.recursive, c.archive, true, nullptr));
    const ZipListing listing = Inspect(c.archive);
    EXPECT_TRUE(listing.intact);
    EXPECT_EQ(Names(listing), c.entries);
    EXPECT_EQ(Temporaries(c.archive.parent_path()), Strings{});
    std::filesystem::remove(c.archive);
  }
}

TEST_F(ZipFolderTest, FolderThatCannotBeArchivedFailsWithItsReason) {
  const auto file = dir_.Write("plain.txt", "not a folder");
  const auto fifo = dir_.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::filesystem::path folder;
    std::string line;
  };
  const Case cases[] = {
      {"relative", "dump", "No parent path or path is not absolute: dump"},
      {"a file", file, file.string() + " is not directory: it is a file"},
      {"a named pipe", fifo, fifo.string() + " is not directory: it is a named pipe"},
      {"missing", dir_.path() / "missing",
       (dir_.path() / "missing").string() + " is not directory: it does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    const auto archive = dir_.Write("old.zip", "old");
    const ZipResult result = ZipFolder(c.folder, true, archive, true, nullptr);
    EXPECT_FALSE(result.made);
    EXPECT_EQ(result.failure, c.line);
    EXPECT_TRUE(log_->Contains(c.line));
    EXPECT_EQ(ReadFile(archive), "old");
  }
  EXPECT_FALSE(CompressFolder(folder_, true, "relative.zip", true, nullptr));
  EXPECT_TRUE(log_->Contains("No path or path is not absolute: relative.zip"));
}

TEST_F(ZipFolderTest, LaunchFailureAndEmptyFolderAreReportedAsTheZipRun) {
  EXPECT_FALSE(
      CompressFolder(folder_, true, dir_.path() / "a.zip", true, nullptr, ZipProgram{dir_.path() / "none"}));
  EXPECT_TRUE(log_->Contains("Compress failed. Exit code: -1"));
  EXPECT_TRUE(log_->Contains("Compress error output:\n"));

  log_->Clear();
  std::filesystem::create_directories(dir_.path() / "empty");
  EXPECT_FALSE(CompressFolder(dir_.path() / "empty", false, dir_.path() / "b.zip", true, nullptr));
  EXPECT_TRUE(log_->Contains("Compress failed. Exit code: 12"));
}

}  // namespace
}  // namespace qxagent

namespace qxagent {
namespace {

using qxtest::ScopedUmask;

mode_t ModeOf(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path.string();
  return status.st_mode & 07777;
}

class ArchiveModeTest : public qxtest::TempDirTest {};

// The real zip under the two masks a caller may well have: an archive is never wider than the most
// private file it holds, nor than the agent's own 0640, whatever the mask.
TEST_F(ArchiveModeTest, AnArchiveIsAsPrivateAsTheMostPrivateFileItHolds) {
  struct Case {
    std::string name;
    mode_t umask;
    std::vector<std::pair<std::string, mode_t>> files;
    bool folder;
    mode_t expected;
  };
  const std::vector<Case> cases = {
      {"0600 log under 022", 022, {{"agent.log", 0600}}, false, 0600},
      {"0600 log under 027", 027, {{"agent.log", 0600}}, false, 0600},
      {"0644 file under 022 (control)", 022, {{"open.txt", 0644}}, false, 0640},
      {"0644 file under 027 (control)", 027, {{"open.txt", 0644}}, false, 0640},
      {"0400 file under 022", 022, {{"read-only.txt", 0400}}, false, 0400},
      {"folder holding one 0600 log under 022",
       022,
       {{"a.log", 0644}, {"sub/b.log", 0600}, {"sub/c.json", 0640}},
       true,
       0600},
      {"folder holding one 0600 log under 027", 027, {{"a.log", 0644}, {"sub/b.log", 0600}}, true, 0600},
      {"folder of 0644 files under 022 (control)", 022, {{"a.log", 0644}, {"sub/b.log", 0644}}, true, 0640},
      // zip follows a link to a folder and packs what lies there.
      {"folder linking to a folder that holds a 0600 log", 022, {{"a.log", 0644}, {"linked", 0}}, true, 0600},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path source = dir_.path() / ("source" + std::to_string(index));
    const std::filesystem::path archive = dir_.path() / ("archive" + std::to_string(index) + ".zip");
    ++index;
    for (const auto& [name, mode] : c.files) {
      if (mode == 0) {
        const std::filesystem::path hidden =
            dir_.Write("hidden" + std::to_string(index) + "/b.log", "secret");
        ASSERT_EQ(::chmod(hidden.c_str(), 0600), 0);
        std::filesystem::create_directory_symlink(hidden.parent_path(), source / name);
        continue;
      }
      const std::filesystem::path file =
          dir_.Write((source / name).lexically_relative(dir_.path()).string(), "secret " + name);
      ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    }
    ZipResult result;
    {
      const ScopedUmask mask(c.umask);
      result = c.folder ? ZipFolder(source, true, archive, false, nullptr)
                        : ZipFile(source / c.files.front().first, archive, nullptr);
    }
    ASSERT_TRUE(result.made) << result.failure;
    EXPECT_EQ(ModeOf(archive), c.expected) << std::oct << ModeOf(archive);
    EXPECT_TRUE(Inspect(archive).intact);
  }
}

// Whether another user of root's group (the user "nobody" keeping group 0) may open `path` for reading: the
// group that a 0640 file of root's lets in. Asked in a child process, as root cannot be refused.
std::optional<bool> GroupMemberCanRead(const std::filesystem::path& path) {
  constexpr uid_t kNobody = 65534;
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setuid(kNobody) != 0) {
      ::_exit(2);
    }
    ::_exit(::open(path.c_str(), O_RDONLY | O_CLOEXEC) >= 0 ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) > 1) {
    return std::nullopt;
  }
  return WEXITSTATUS(status) == 0;
}

// The real zip, held once it has written the archive (and set its mode by name, as it does at its end)
// until the test writes a line into `release`.
ZipProgram HeldZip(const std::filesystem::path& stubs, const std::filesystem::path& ready,
                   const std::filesystem::path& release) {
  EXPECT_EQ(::mkfifo(release.c_str(), 0600), 0);
  return ZipProgram{qxtest::WriteStubProgram(stubs, "held-zip",
                                             "/usr/bin/zip \"$@\"; code=$?\n"
                                             ": > '" +
                                                 ready.string() +
                                                 "'\n"
                                                 "read -r _ < '" +
                                                 release.string() +
                                                 "'\n"
                                                 "exit $code\n")};
}

// Every regular file below `folder` but those named in `known`.
std::vector<std::filesystem::path> OtherFilesBelow(const std::filesystem::path& folder,
                                                   const std::vector<std::filesystem::path>& known) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file() && std::find(known.begin(), known.end(), entry.path()) == known.end()) {
      files.push_back(entry.path());
    }
  }
  return files;
}

// While the real zip runs under the agent's umask 027, what it has written of an archive of 0600 files is
// out of the reach of the file's group, as the finished archive is; a 0640 file beside it, and the
// archive of a 0644 file, are readable by that group (the controls that show the probe sees a read).
TEST_F(ArchiveModeTest, NoOtherUserCanReadAnArchiveWhileZipWritesIt) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to look as another user";
  }
  // The test's folder must be open to that user for the probe to reach the files.
  std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
  struct Case {
    std::string name;
    mode_t source_mode;
    bool folder;
    bool readable_when_done;
  };
  const Case cases[] = {
      {"file of a 0600 log", 0600, false, false},
      {"folder holding a 0600 log and the archive", 0600, true, false},
      {"file of a 0644 log (control)", 0644, false, true},
  };
  const ScopedUmask mask(027);
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path work = dir_.path() / ("case" + std::to_string(index++));
    const std::filesystem::path source =
        dir_.Write((work / "logs/agent.log").lexically_relative(dir_.path()), Compressible());
    ASSERT_EQ(::chmod(source.c_str(), c.source_mode), 0);
    const std::filesystem::path control =
        dir_.Write((work / "logs/control.txt").lexically_relative(dir_.path()), "readable by the group");
    ASSERT_EQ(::chmod(control.c_str(), 0640), 0);
    const std::filesystem::path archive = work / "logs" / "agent.zip";
    const std::filesystem::path ready = work / "zip.ready";
    const ZipProgram zip = HeldZip(work, ready, work / "zip.release");

    std::future<ZipResult> run = std::async(std::launch::async, [&] {
      return c.folder ? ZipFolder(source.parent_path(), true, archive, false, nullptr, zip)
                      : ZipFile(source, archive, nullptr, zip);
    });
    for (int waited = 0; waited < 3000 && !std::filesystem::exists(ready); ++waited) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(std::filesystem::exists(ready)) << "zip did not finish writing";
    const std::vector<std::filesystem::path> written =
        OtherFilesBelow(source.parent_path(), {source, control});
    EXPECT_FALSE(written.empty());
    for (const std::filesystem::path& file : written) {
      EXPECT_EQ(GroupMemberCanRead(file), std::optional<bool>(false)) << file.string();
    }
    EXPECT_EQ(GroupMemberCanRead(control), std::optional<bool>(true));
    std::ofstream(work / "zip.release") << "go" << std::endl;

    const ZipResult result = run.get();
    ASSERT_TRUE(result.made) << result.failure;
    EXPECT_EQ(GroupMemberCanRead(archive), std::optional<bool>(c.readable_when_done));
    const ZipListing listing = Inspect(archive);
    EXPECT_TRUE(listing.intact);
    EXPECT_EQ(Names(listing), (c.folder ? Strings{"agent.log", "control.txt"} : Strings{"agent.log"}));
  }
}

}  // namespace
}  // namespace qxagent
