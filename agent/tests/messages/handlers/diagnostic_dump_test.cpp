// The diagnostic dump with the real zip program, on a temporary root holding the agent's folders: what the
// archive holds, the order of the checks, the pieces, the modes of what a build writes, and names chosen
// to escape the dumps folder or to reach a shell.
#include "messages/handlers/diagnostic_dump.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "foundation/json/json.h"
#include "messages/handlers/diagnostic_dump_fixture.h"
#include "support/scoped_umask.h"
#include "support/shell_command.h"
#include "support/stub_program.h"
#include "support/temp_dir.h"
#include "support/text_lines.h"

namespace qxtest::dump {
namespace {

TEST_F(DiagnosticDumpTest, BuildsOneStoredArchiveOfZippedLogsAndStates) {
  // A dump folder left by an earlier build that failed is removed and made again; the other entries of
  // the dumps folder are only listed.
  dir_.Write("dumps/d1/logs/stale.zip", "stale");
  MakeBuildTree(dumps_ / "d1");
  dir_.Write("dumps/other/x.zip", "x");
  fs::create_symlink(root_ / "nowhere", dumps_ / "dangling.zip");
  ASSERT_EQ(::mkfifo((dumps_ / "fifo.zip").c_str(), 0600), 0);

  const Json answer = Dump(Request("d1.zip", 0, 0));
  const fs::path archive = dumps_ / "d1.zip";
  EXPECT_EQ(answer, Json(Json::object{{"message_type", "DOWNLOAD_DMP_RESPONSE"},
                                      {"agent_id", "agent-1"},
                                      {"result", "ok"},
                                      {"file", "d1.zip"},
                                      {"start_offset", 0},
                                      {"length", 0},
                                      {"total_size", static_cast<long long>(fs::file_size(archive))},
                                      {"data", ""}}));
  EXPECT_EQ(qxtest::FileNamesIn(dumps_),
            (std::vector<std::string>{"d1.zip", "dangling.zip", "fifo.zip", "other"}));
  EXPECT_TRUE(fs::exists(dumps_ / "other" / "x.zip"));
  EXPECT_EQ(log_->Count("Folder " + (dumps_ / "other").string() + " found."), 1);
  EXPECT_EQ(log_->Count("Unknown " + (dumps_ / "dangling.zip").string() + " found."), 1);
  EXPECT_EQ(log_->Count("Unknown " + (dumps_ / "fifo.zip").string() + " found."), 1);
  EXPECT_EQ(log_->Count("File " + (root_ / "logs" / "notes.txt").string() + " has unknown extension"), 1);

  // Each member is a zip of its own, named after its sub-folder; zip adds the two folders themselves.
  std::vector<std::string> files;
  std::vector<std::string> folders;
  for (const std::string& entry : ZipEntries(archive)) {
    (entry.ends_with('/') ? folders : files).push_back(entry);
  }
  std::sort(files.begin(), files.end());
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(files, (std::vector<std::string>{"logs/quorvex_agent.zip", std::string("logs/") + kArchivedLog,
                                             "states/agent_state.zip", "states/first_install.zip",
                                             "states/rules.zip"}));
  EXPECT_EQ(folders, (std::vector<std::string>{"logs/", "states/"}));
  const std::vector<std::string> details =
      qxtest::SplitLines(qxtest::RunShell("unzip -Z -v " + ShellQuote(archive.string())).output);
  int methods = 0;
  for (const std::string& line : details) {
    if (line.find("compression method:") != std::string::npos) {
      ++methods;
      EXPECT_NE(line.find("none (stored)"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(methods, 7);
  EXPECT_TRUE(ZipTestPasses(archive));
  // The build's mark is the archive's comment, its last bytes.
  EXPECT_TRUE(qxtest::ReadFile(archive).ends_with(qxagent::kDumpArchiveMark));
  EXPECT_NE(
      qxtest::RunShell("unzip -z " + ShellQuote(archive.string())).output.find(qxagent::kDumpArchiveMark),
      std::string::npos);

  // The log's own zip holds it under its bare name; the archived log is carried as it was.
  const fs::path inner = root_ / "inner.zip";
  ASSERT_EQ(qxtest::RunShell("unzip -p " + ShellQuote(archive.string()) + " logs/quorvex_agent.zip > " +
                             ShellQuote(inner.string()))
                .exit_code,
            0);
  EXPECT_EQ(ZipEntries(inner), std::vector<std::string>{"quorvex_agent.log"});
  EXPECT_EQ(qxtest::RunShell("unzip -p " + ShellQuote(inner.string()) + " quorvex_agent.log").output,
            log_text_);
  EXPECT_EQ(qxtest::RunShell("unzip -p " + ShellQuote(archive.string()) + " " +
                             ShellQuote(std::string("logs/") + kArchivedLog))
                .output,
            archived_log_);

  // A stored archive is never built again, whatever changed since.
  dir_.Write("logs/later.log", "later");
  const std::string stored = qxtest::ReadFile(archive);
  const Json again = Dump(Request("d1.zip", 0, 0));
  EXPECT_EQ(again["result"], Json("ok"));
  EXPECT_EQ(again["total_size"], answer["total_size"]);
  EXPECT_EQ(qxtest::ReadFile(archive), stored);
}

// A server that loses track of its dumps would fill the disk: twenty names left twenty archives.
TEST_F(DiagnosticDumpTest, KeepsTheThreeNewestArchivesAndRemovesNothingElse) {
  // Not archives the agent built, and left whatever their age: a link to an archive elsewhere, a file that
  // is no zip, a hidden zip (zip's own temporary files are hidden) and a folder.
  const fs::path outside = dir_.Write("outside.zip", "PK outside");
  fs::create_symlink(outside, dumps_ / "link.zip");
  dir_.Write("dumps/notes.txt", "not a zip");
  dir_.Write("dumps/.hidden.zip", "PK hidden");
  dir_.Write("dumps/folder.zip/inner", "PK inner");
  for (const char* name : {"link.zip", "notes.txt", ".hidden.zip", "folder.zip"}) {
    fs::last_write_time(dumps_ / name, fs::file_time_type::clock::now() - std::chrono::hours(24));
  }
  // Builds `name`, then dates it `age` back, so that the age and not the name decides.
  const auto build = [&](const std::string& name, std::chrono::minutes age) {
    ASSERT_EQ(Dump(Request(name, 0, 0))["result"], Json("ok"));
    fs::last_write_time(dumps_ / name, fs::file_time_type::clock::now() - age);
  };
  const auto names_with = [](std::vector<std::string> archives) {
    archives.insert(archives.end(), {".hidden.zip", "folder.zip", "link.zip", "notes.txt"});
    std::sort(archives.begin(), archives.end());
    return archives;
  };
  build("c.zip", std::chrono::minutes(30));
  build("a.zip", std::chrono::minutes(20));
  // Control: three archives, none removed.
  build("b.zip", std::chrono::minutes(10));
  EXPECT_EQ(qxtest::FileNamesIn(dumps_), names_with({"a.zip", "b.zip", "c.zip"}));
  // Each new one removes the oldest of the others.
  build("d.zip", std::chrono::minutes(5));
  EXPECT_EQ(qxtest::FileNamesIn(dumps_), names_with({"a.zip", "b.zip", "d.zip"}));
  EXPECT_EQ(log_->Count("Removing dump archive " + (dumps_ / "c.zip").string() + ": at most 3 are kept"), 1);
  build("e.zip", std::chrono::minutes(0));
  EXPECT_EQ(qxtest::FileNamesIn(dumps_), names_with({"b.zip", "d.zip", "e.zip"}));
  // Reading a stored archive builds nothing and removes nothing.
  EXPECT_EQ(Dump(Request("b.zip", 0, 0))["result"], Json("ok"));
  EXPECT_EQ(qxtest::FileNamesIn(dumps_), names_with({"b.zip", "d.zip", "e.zip"}));
  EXPECT_EQ(qxtest::ReadFile(outside), "PK outside");
}

TEST_F(DiagnosticDumpTest, AFailedOrStoppedBuildLeavesNothingBehind) {
  struct Case {
    std::string name;
    qxagent::ZipProgram zip;
    process_tools::StopPendingFunc stop;
  };
  qxagent::ZipProgram failing;
  failing.path = qxtest::WriteStubProgram(root_ / "bin", "zip", "exit 12");
  const std::vector<Case> cases = {
      {"zip fails", failing, {}},
      {"agent stopping", qxagent::ZipProgram{}, [] { return true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zip_ = c.zip;
    const Json answer = Dump(Request("f.zip", 0, 10), c.stop);
    ExpectRefusal(answer, "Failed to compress the dmp folder");
    EXPECT_EQ(answer["file"], Json("f.zip"));
    EXPECT_TRUE(qxtest::FileNamesIn(dumps_).empty());
  }
  // The next request for the name tries again.
  zip_ = qxagent::ZipProgram{};
  EXPECT_EQ(Dump(Request("f.zip", 0, 10))["result"], Json("ok"));
  EXPECT_EQ(qxtest::FileNamesIn(dumps_), std::vector<std::string>{"f.zip"});
}

TEST_F(DiagnosticDumpTest, ChecksRunInTheirOrderAndTheFirstThatFailsAnswers) {
  // Archives as a build leaves them (the dump check reads only their ends).
  const std::string small = MarkedArchiveBytes(1000, 1);
  WriteBuiltArchive("dumps/s.zip", small);
  dir_.Write("dumps/empty.zip", "");
  // Sparse: sizes at and beyond the limit without the bytes.
  const std::string edge_tail = WriteSparseMarkedArchive(dumps_ / "edge.zip", 2147483647);
  WriteSparseMarkedArchive(dumps_ / "big.zip", 2147483648);
  const fs::path dumps_file = dir_.Write("dumps_file", "a file, not a folder");

  struct Case {
    std::string name;
    Json::object request;
    // "{size}" stands for the size of the archive built by the request.
    std::string result;
    int echoed_offset;
    int length = 0;
    long long total_size = 0;
    // For an "ok" answer: where the bytes come from.
    std::string source = {};
    Json::object config = {};
  };
  const std::string out_of_range = "The starting offset is out of range: ";
  const std::vector<Case> cases = {
      {"negative offset, before the empty name", Request("", -1, 10),
       "The starting offset may not be negative", -1},
      {"empty name", Request("", 0, 10), "file parameter must be specified", 0},
      {"name not a text",
       {{"file", 7}, {"start_offset", 0}, {"length", 1}},
       "file parameter must be specified",
       0},
      {"slash", Request("a/b.zip", 0, 10), "file parameter may not contain path separators", 0},
      {"backslash", Request("a\\b.zip", 0, 10), "file parameter may not contain path separators", 0},
      {"length above the maximum", Request("x.zip", 0, 20971521), "maximum length is 20971520", 0},
      {"length far above, saturated", Request("x.zip", 0, 1e12), "maximum length is 20971520", 0},
      {"length at the maximum", Request("s.zip", 0, 20971520), "ok", 0, 1000, 1000, small},
      {"no extension", Request("noext", 0, 0), "Missing file extension", 0},
      {"only an extension", Request(".zip", 0, 0), "Missing file extension", 0},
      {"offset without an archive", Request("new.zip", 100, 10),
       "Failed to determine dmp file size, or file is empty", 100},
      {"empty archive", Request("empty.zip", 0, 10), "Failed to determine dmp file size, or file is empty",
       0},
      {"offset beyond the end", Request("s.zip", 1001, 1), out_of_range + "length=1, file_size=1000", 1001},
      {"offset at the end", Request("s.zip", 1000, 10), "ok", 1000, 0, 1000, ""},
      {"last piece shorter", Request("s.zip", 900, 500), "ok", 900, 100, 1000, small.substr(900)},
      {"negative length", Request("s.zip", 0, -5), out_of_range + "length=-5, file_size=1000", 0},
      {"length far below, saturated", Request("s.zip", 0, -1e12),
       out_of_range + "length=-2147483648, file_size=1000", 0},
      {"offset far above, saturated", Request("s.zip", 1e12, 1), out_of_range + "length=1, file_size=1000",
       2147483647},
      {"offset and length beyond 32 bits", Request("edge.zip", 2147483000, 1000),
       out_of_range + "length=1000, file_size=2147483647", 2147483000},
      {"offset and length up to the limit", Request("edge.zip", 2147483000, 647), "ok", 2147483000, 647,
       2147483647, std::string(647 - edge_tail.size(), '\0') + edge_tail},
      {"texts read as 0", Request("s.zip", "10", "5"), "ok", 0, 0, 1000, ""},
      {"archive above 2 GiB", Request("big.zip", 0, 10), "dmp file size is larger than 2GB", 0},
      {"dumps path is a file",
       Request("d.zip", 0, 0),
       "failed to create the dmp folder",
       0,
       0,
       0,
       "",
       {{"dumps_path", dumps_file.string()}}},
      {"negative length builds first", Request("neg.zip", 0, -5),
       out_of_range + "length=-5, file_size={size}", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings_ = MakeSettings(c.config);
    const Json answer = Dump(c.request);
    std::string result = c.result;
    if (const std::size_t at = result.find("{size}"); at != std::string::npos) {
      const fs::path built = dumps_ / Json(c.request)["file"].string_value();
      ASSERT_TRUE(fs::is_regular_file(built));
      result.replace(at, 6, std::to_string(fs::file_size(built)));
    }
    EXPECT_EQ(answer.object_items().size(), 8u);
    EXPECT_EQ(answer["result"].string_value(), result);
    EXPECT_EQ(answer["file"].string_value(), Json(c.request)["file"].string_value());
    EXPECT_EQ(answer["start_offset"], Json(c.echoed_offset));
    EXPECT_EQ(answer["length"], Json(c.length));
    EXPECT_EQ(answer["total_size"], Json(c.total_size));
    EXPECT_EQ(BytesOf(answer), c.source);
  }
  // No refusal built anything; the only archive built is the one with the negative length.
  EXPECT_EQ(qxtest::FileNamesIn(dumps_),
            (std::vector<std::string>{"big.zip", "edge.zip", "empty.zip", "neg.zip", "s.zip"}));
  EXPECT_EQ(qxtest::ReadFile(dumps_file), "a file, not a folder");
}

TEST_F(DiagnosticDumpTest, PiecesOfTwentyMiBReassembleToTheArchive) {
  const int piece = qxagent::kMaxDumpPieceLength;
  const std::string content = MarkedArchiveBytes(2 * static_cast<std::size_t>(piece) + 12345, 42);
  WriteBuiltArchive("dumps/x.zip", content);
  std::string reassembled;
  const std::vector<int> lengths = {piece, piece, 12345};
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    SCOPED_TRACE(i);
    const int offset = static_cast<int>(i) * piece;
    const Json answer = Dump(Request("x.zip", offset, piece));
    ASSERT_EQ(answer["result"], Json("ok"));
    EXPECT_EQ(answer.object_items().size(), 8u);
    EXPECT_EQ(answer["start_offset"], Json(offset));
    EXPECT_EQ(answer["length"], Json(lengths[i]));
    EXPECT_EQ(answer["total_size"], Json(static_cast<long long>(content.size())));
    const std::string& data = answer["data"].string_value();
    EXPECT_EQ(data.size(), (static_cast<std::size_t>(lengths[i]) + 2) / 3 * 4);
    std::string bytes = BytesOf(answer);
    ASSERT_EQ(bytes.size(), static_cast<std::size_t>(lengths[i]));
    if (i == lengths.size() - 1) {
      // Once through the system's own decoder, which is strict about the padding.
      const fs::path encoded = dir_.Write("piece.b64", data);
      EXPECT_EQ(qxtest::RunShell("base64 -d " + ShellQuote(encoded.string())).output, bytes);
    }
    reassembled += bytes;
  }
  EXPECT_TRUE(reassembled == content);
}

TEST_F(DiagnosticDumpTest, ABuiltDumpReadInMiBPiecesIsTheArchive) {
  const int piece = 1048576;
  // Large enough that the dump spans several pieces.
  archived_log_ = RandomBytes(2621440 + 77, 7);
  dir_.Write(std::string("logs/") + kArchivedLog, archived_log_);
  Json answer = Dump(Request("whole.zip", 0, piece));
  ASSERT_EQ(answer["result"], Json("ok"));
  const long long total = answer["total_size"].int64_value();
  ASSERT_GT(total, 2 * piece);
  std::string reassembled = BytesOf(answer);
  int pieces = 1;
  while (static_cast<long long>(reassembled.size()) < total) {
    answer = Dump(Request("whole.zip", static_cast<int>(reassembled.size()), piece));
    ASSERT_EQ(answer["result"], Json("ok"));
    ASSERT_GT(answer["length"].int_value(), 0);
    reassembled += BytesOf(answer);
    ++pieces;
  }
  EXPECT_EQ(pieces, 3);
  const fs::path copy = dir_.Write("copy.zip", reassembled);
  EXPECT_EQ(qxtest::RunShell("cmp -s " + ShellQuote(copy.string()) + " " +
                             ShellQuote((dumps_ / "whole.zip").string()))
                .exit_code,
            0);
  EXPECT_TRUE(ZipTestPasses(copy));
}

TEST_F(DiagnosticDumpTest, HostileNamesStayInTheDumpsFolderAndNeverReachAShell) {
  dir_.Write("dumps/keep.zip", RandomBytes(100, 3));
  dir_.Write("dumps/a.zip", RandomBytes(200, 4));
  struct Case {
    std::string name;
    std::string file;
    std::string result;
    Json::object config = {};
  };
  const std::string separators = "file parameter may not contain path separators";
  const std::vector<Case> cases = {
      {"parent", "../x.zip", separators},
      {"slash", "a/b.zip", separators},
      {"backslash", "a\\b.zip", separators},
      {"stem is the dumps folder", "..zip", separators},
      {"stem is its parent", "...zip", separators},
      {"dot", ".", separators},
      {"dot dot", "..", separators},
      {"NUL byte", std::string("a.zip\0.zip", 10), separators},
      {"no stem", ".zip", "Missing file extension"},
      {"stem is a stored archive", "a.zip.zip", "failed to create the dmp folder"},
      {"stem is the states folder",
       "states.zip",
       "failed to create the dmp folder",
       {{"dumps_path", (root_ / "data").string()}}},
      {"blank", "a b.zip", "ok"},
      {"quotes", "q\"uote's.zip", "ok"},
      {"command substitution", "$(touch PWNED).zip", "ok"},
      {"back-ticks", "`touch PWNED`.zip", "ok"},
      {"semicolon", "a;touch PWNED.zip", "ok"},
      {"newline", "new\nline.zip", "ok"},
      {"leading dash", "-x.zip", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings_ = MakeSettings(c.config);
    const fs::path dumps = settings_->GetAppFolders()->GetDumpsPath();
    std::map<std::string, std::string> before = Snapshot(root_);
    const Json answer = Dump(Request(c.file, 0, 0));
    EXPECT_EQ(answer["result"].string_value(), c.result);
    EXPECT_EQ(answer["file"].string_value(), c.file);
    if (c.result == "ok") {
      const fs::path archive = dumps / c.file;
      EXPECT_EQ(answer["total_size"], Json(static_cast<long long>(fs::file_size(archive))));
      EXPECT_TRUE(ZipTestPasses(archive));
      // Removed again, so that the bound on stored archives plays no part in the next case.
      fs::remove(archive);
    }
    // Nothing else appeared, went or changed anywhere under the root (the agent.cfg of this case aside).
    std::map<std::string, std::string> after = Snapshot(root_);
    before.erase("agent.cfg");
    after.erase("agent.cfg");
    EXPECT_EQ(after, before);
  }
  EXPECT_FALSE(fs::exists(fs::current_path() / "PWNED"));
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root_)) {
    EXPECT_NE(entry.path().filename().string(), "PWNED") << entry.path().string();
  }
}

TEST_F(DiagnosticDumpTest, DeleteRemovesOnlyWhatAPlainNameNames) {
  dir_.Write("dumps/keep.zip", "k");
  dir_.Write("dumps/..zip", "a legal file name, but not a plain dump name");
  struct Case {
    std::string name;
    Json file;
    bool result;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"empty", "", false, {"..zip", "gone.zip", "keep.zip"}},
      {"not a text", 5, false, {"..zip", "gone.zip", "keep.zip"}},
      {"slash", "../dumps/gone.zip", false, {"..zip", "gone.zip", "keep.zip"}},
      {"backslash", "a\\gone.zip", false, {"..zip", "gone.zip", "keep.zip"}},
      {"stem dot", "..zip", false, {"..zip", "gone.zip", "keep.zip"}},
      {"dot", ".", false, {"..zip", "gone.zip", "keep.zip"}},
      {"dot dot", "..", false, {"..zip", "gone.zip", "keep.zip"}},
      {"NUL byte", std::string("gone.zip\0x", 10), false, {"..zip", "gone.zip", "keep.zip"}},
      {"nothing there", "none.zip", true, {"..zip", "gone.zip", "keep.zip"}},
      {"stored", "gone.zip", true, {"..zip", "keep.zip"}},
  };
  WriteBuiltArchive("dumps/gone.zip", MarkedArchiveBytes(MarkedTailSize(), 5));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qxagent::RemoveDmpFile(Json(Json::object{{"message_type", "DELETE_DMP"}, {"file", c.file}}),
                                     settings_),
              c.result);
    EXPECT_EQ(qxtest::FileNamesIn(dumps_), c.left);
  }
}

using qxtest::ScopedUmask;

mode_t ModeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path.string();
  return status.st_mode & 07777;
}

// Under the widest umask a caller may have, a copy in the dump's build folder is never more open than its
// source nor than the agent's own 0640, and the build folder is the agent's alone; a link among the logs is
// not followed into the dump. A stand-in zip records the modes it finds, then runs the real zip.
TEST_F(DiagnosticDumpTest, MemberCopiesAreNeverMoreOpenThanTheirSources) {
  const fs::path secret = dir_.Write("outside/secret.log", "not the agent's");
  ASSERT_EQ(::chmod(secret.c_str(), 0644), 0);
  fs::create_symlink(secret, root_ / "logs" / "linked.log");
  dir_.Write("logs/open.log", "wide open");
  const std::vector<std::pair<std::string, mode_t>> sources = {{"logs/quorvex_agent.log", 0600},
                                                               {"logs/open.log", 0666},
                                                               {std::string("logs/") + kArchivedLog, 0604},
                                                               {"data/states/rules.json", 0600},
                                                               {"data/states/agent_state.json", 0644}};
  for (const auto& [name, mode] : sources) {
    ASSERT_EQ(::chmod((root_ / name).c_str(), mode), 0) << name;
  }
  const fs::path record = root_ / "modes.txt";
  zip_.path = qxtest::WriteStubProgram(
      root_ / "bin", "zip",
      "for a in \"$@\"; do [ -f \"$a\" ] && [ ! -L \"$a\" ] && stat -c '%a %n' \"$a\" >> " +
          ShellQuote(record.string()) +
          "; done\n"
          "case \" $* \" in *\" --recurse-paths \"*) find . -mindepth 1 -exec stat -c '%a %n' {} + >> " +
          ShellQuote(record.string()) + "; stat -c '%a folder' . >> " + ShellQuote(record.string()) +
          ";; esac\n"
          "exec /usr/bin/zip \"$@\"\n");
  Json answer;
  {
    const ScopedUmask mask(0);
    answer = Dump(Request("modes.zip", 0, 0));
  }
  ASSERT_EQ(answer["result"], Json("ok"));

  std::map<std::string, std::string> modes;
  for (const std::string& line : qxtest::SplitLines(qxtest::ReadFile(record))) {
    const std::size_t blank = line.find(' ');
    std::string name = line.substr(blank + 1);
    if (const std::size_t at = name.find("/modes/"); at != std::string::npos) {
      name = name.substr(at + 7);
    } else if (name.starts_with("./")) {
      name = name.substr(2);
    }
    if (name.starts_with(".zip-")) {
      name = ".zip-<run>.tmp";
    }
    modes[name] = line.substr(0, blank);
  }
  const std::map<std::string, std::string> expected = {
      // The copies a member's own zip run is given.
      {"logs/quorvex_agent.log", "600"},
      {"logs/open.log", "640"},
      {"states/rules.json", "600"},
      {"states/agent_state.json", "640"},
      {"states/first_install.json", modes["states/first_install.json"]},
      // What the dump's archive is made of: the members' zips, as private as what they hold, and the
      // copied archive of a log.
      {"logs/quorvex_agent.zip", "600"},
      {"logs/open.zip", "640"},
      {std::string("logs/") + kArchivedLog, "600"},
      {"states/rules.zip", "600"},
      {"states/agent_state.zip", "640"},
      {"states/first_install.zip", modes["states/first_install.zip"]},
      {"logs", "700"},
      {"states", "700"},
      {"folder", "700"},
      // The private folder the archive's own zip run writes in, inside the dump folder.
      {".zip-<run>.tmp", "700"},
  };
  EXPECT_EQ(modes, expected);
  EXPECT_EQ(std::stoi(modes["states/first_install.json"], nullptr, 8) & 0137, 0);

  const std::vector<std::string> entries = ZipEntries(dumps_ / "modes.zip");
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "logs/linked.zip"), 0);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "logs/quorvex_agent.zip"), 1);
  EXPECT_EQ(log_->Count("Not putting " + (root_ / "logs" / "linked.log").string() +
                        " into the dump: it is a symbolic link; it is left out"),
            1);
  EXPECT_EQ(ModeOf(dumps_ / "modes.zip") & 077, 0u);
}

// A link put in the place of a copy while the dump is built is never written through: that copy fails and
// the file the link names keeps its bytes and its mode; the copy made before it (the control) is taken.
TEST_F(DiagnosticDumpTest, ALinkPlantedAtACopysNameIsNeverWrittenThrough) {
  const fs::path victim = dir_.Write("outside/victim.txt", "victim");
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  dir_.Write("logs/second.log", "second");
  dir_.Write("logs/third.log", "third");
  // At its first run, the stand-in zip puts a link to the victim at the name of every log not copied yet.
  const fs::path planted = root_ / "planted";
  zip_.path = qxtest::WriteStubProgram(root_ / "bin", "zip",
                                       "if [ ! -e " + ShellQuote(planted.string()) +
                                           " ]; then\n"
                                           "  : > " +
                                           ShellQuote(planted.string()) +
                                           "\n"
                                           "  for a in \"$@\"; do case \"$a\" in *.log)\n"
                                           "    for n in " +
                                           ShellQuote((root_ / "logs").string()) +
                                           "/*.log; do\n"
                                           "      t=\"$(dirname \"$a\")/$(basename \"$n\")\"\n"
                                           "      [ -e \"$t\" ] || ln -s " +
                                           ShellQuote(victim.string()) +
                                           " \"$t\"\n"
                                           "    done;; esac; done\n"
                                           "fi\n"
                                           "exec /usr/bin/zip \"$@\"\n");
  const Json answer = Dump(Request("planted.zip", 0, 0));
  ASSERT_EQ(answer["result"], Json("ok"));
  EXPECT_EQ(qxtest::ReadFile(victim), "victim");
  EXPECT_EQ(ModeOf(victim), 0600u);
  int refused = 0;
  for (const char* name : {"quorvex_agent.log", "second.log", "third.log"}) {
    refused += log_->Count("Copy file " + (root_ / "logs" / name).string() +
                           " failed. Error: " + std::to_string(EEXIST));
  }
  // Every log but the one whose zip run planted the links.
  EXPECT_EQ(refused, 2);
  const std::vector<std::string> entries = ZipEntries(dumps_ / "planted.zip");
  int zipped_logs = 0;
  for (const std::string& entry : entries) {
    zipped_logs +=
        entry.starts_with("logs/") && entry.ends_with(".zip") && entry != std::string("logs/") + kArchivedLog
            ? 1
            : 0;
  }
  EXPECT_EQ(zipped_logs, 1);
}

}  // namespace
}  // namespace qxtest::dump
