// The diagnostic dump in a dumps folder shared with what it did not make: other programs' folders, zips
// and files, links and files of other users. Only what a build made is sent or removed; everything else is
// left and named once at level Error.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json/json.h"
#include "messages/handlers/diagnostic_dump.h"
#include "messages/handlers/diagnostic_dump_fixture.h"
#include "support/shell_command.h"
#include "support/temp_dir.h"

namespace qxtest::dump {
namespace {

// A dumps folder shared with other data: a build removes a folder at its dump folder's path only when it
// holds what a build puts there, and DELETE_DMP removes only an archive a build made; anything else stays
// and is reported at level Error. The build then fails; the deletion does not, as nothing of the agent's
// is left at the name. Each case has its control beside it.
TEST_F(DiagnosticDumpTest, ABuildAndADeleteRemoveOnlyWhatADumpMade) {
  dir_.Write("outside/keep.txt", "must stay");
  dir_.Write("dumps/project/data/precious.db", "precious");
  dir_.Write("dumps/left/logs/quorvex_agent.zip", "left by a build that died");
  dir_.Write("dumps/left/states/agent_state.json", "{}");
  dir_.Write("dumps/trap/logs/quorvex_agent.log", "a build's copy");
  fs::create_symlink(root_ / "outside/keep.txt", dumps_ / "trap/logs/linked.log");
  fs::create_directory_symlink(root_ / "outside", dumps_ / "linked");
  dir_.Write("dumps/cut/logs/.zip-0123456789abcdef.tmp/quorvex_agent.zip", "cut short");
  dir_.Write("dumps/cut/logs/.zip-0123456789abcdef.tmp/ziAb12Cd", "zip's own");
  dir_.Write("dumps/odd/logs/.zip-0123456789abcdef.tmp/x.db", "someone's");
  for (const char* folder : {"left", "trap", "cut", "odd"}) {
    MakeBuildTree(dumps_ / folder);
  }
  const auto error_lines = [this] {
    int count = 0;
    for (const qxtest::LogRecord& record : log_->Records()) {
      count += record.level == qxlogger::TL::Error ? 1 : 0;
    }
    return count;
  };
  struct Case {
    std::string name;
    std::string file;
    std::string result;
    std::string gone;
    std::string stays;
  };
  const std::string refused = "failed to create the dmp folder";
  const std::vector<Case> cases = {
      {"a folder of someone else's data", "project.zip", refused, "", "project/data/precious.db"},
      {"control: another name beside it", "other.zip", "ok", "other", "project/data/precious.db"},
      {"a folder left by a build (control)", "left.zip", "ok", "left", ""},
      {"a left folder holding a link", "trap.zip", refused, "", "trap/logs/linked.log"},
      {"a link to a folder", "linked.zip", refused, "", "linked/keep.txt"},
      {"a folder left by a build whose zip run was cut short (control)", "cut.zip", "ok", "cut", ""},
      {"a zip run's folder holding other data", "odd.zip", refused, "",
       "odd/logs/.zip-0123456789abcdef.tmp/x.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    const Json answer = Dump(Request(c.file, 0, 0));
    EXPECT_EQ(answer["result"].string_value(), c.result);
    if (c.result == "ok") {
      EXPECT_TRUE(ZipTestPasses(dumps_ / c.file));
      EXPECT_FALSE(fs::exists(fs::symlink_status(dumps_ / c.gone)));
      EXPECT_EQ(error_lines(), 0);
    } else {
      EXPECT_FALSE(fs::exists(dumps_ / c.file));
      EXPECT_EQ(error_lines(), 1);
    }
    if (!c.stays.empty()) {
      EXPECT_TRUE(fs::exists(dumps_ / c.stays));
    }
  }
  EXPECT_EQ(qxtest::ReadFile(dumps_ / "project/data/precious.db"), "precious");
  EXPECT_EQ(qxtest::ReadFile(root_ / "outside/keep.txt"), "must stay");

  dir_.Write("dumps/notes.txt", "not an archive");
  fs::create_directory(dumps_ / "folder.zip");
  fs::create_symlink(dumps_ / "other.zip", dumps_ / "link.zip");
  struct Delete {
    std::string file;
    bool result;
    bool stays;
  };
  for (const Delete& d : std::vector<Delete>{{"notes.txt", true, true},
                                             {"folder.zip", true, true},
                                             {"link.zip", true, true},
                                             {"other.zip", true, false}}) {
    SCOPED_TRACE(d.file);
    log_->Clear();
    EXPECT_EQ(qxagent::RemoveDmpFile(Json(Json::object{{"message_type", "DELETE_DMP"}, {"file", d.file}}),
                                     settings_),
              d.result);
    EXPECT_EQ(fs::exists(fs::symlink_status(dumps_ / d.file)), d.stays);
    EXPECT_EQ(error_lines(), d.stays ? 1 : 0);
  }
}

// DELETE_DMP of a file that is no archive, asked for again and again, names it once and leaves it, and
// the request counts as done; an archive beside it (the control) is still removed.
TEST_F(DiagnosticDumpTest, ARefusedDeleteIsNamedOnceAndTheArchiveBesideItGoes) {
  dir_.Write("dumps/notes.txt", "not an archive");
  ASSERT_EQ(Dump(Request("mine.zip", 0, 0))["result"], Json("ok"));
  const auto remove = [this](const std::string& file) {
    return qxagent::RemoveDmpFile(Json(Json::object{{"message_type", "DELETE_DMP"}, {"file", file}}),
                                  settings_);
  };
  log_->Clear();
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_TRUE(remove("notes.txt"));
  }
  int errors = 0;
  for (const qxtest::LogRecord& record : log_->Records()) {
    errors += record.level == qxlogger::TL::Error ? 1 : 0;
  }
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(qxtest::ReadFile(dumps_ / "notes.txt"), "not an archive");
  EXPECT_TRUE(remove("mine.zip"));
  EXPECT_FALSE(fs::exists(dumps_ / "mine.zip"));
}

// Another program's zips in the dumps folder, older than every dump: neither the bound nor DELETE_DMP
// takes them, each is named once at level Error, and the agent's own archives still go.
TEST_F(DiagnosticDumpTest, AnotherProgramsZipsAreNeitherBoundNorDeleted) {
  const fs::path data = dir_.Write("backup/data.db", "precious");
  for (const char* name : {"backup-1.zip", "backup-2.zip", "foreign.zip"}) {
    ASSERT_EQ(qxtest::RunShell("cd " + ShellQuote((root_ / "backup").string()) + " && zip -q " +
                               ShellQuote((dumps_ / name).string()) + " data.db")
                  .exit_code,
              0);
    fs::last_write_time(dumps_ / name, fs::file_time_type::clock::now() - std::chrono::hours(24));
  }
  for (const char* name : {"a.zip", "b.zip", "c.zip", "d.zip"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(Dump(Request(name, 0, 0))["result"], Json("ok"));
  }
  // Control: the agent's oldest went, the bound counting only its own.
  EXPECT_EQ(qxtest::FileNamesIn(dumps_), (std::vector<std::string>{"b.zip", "backup-1.zip", "backup-2.zip",
                                                                   "c.zip", "d.zip", "foreign.zip"}));
  EXPECT_EQ(ErrorLinesNaming(log_, (dumps_ / "backup-1.zip").string()), 1);
  EXPECT_EQ(ErrorLinesNaming(log_, (dumps_ / "foreign.zip").string()), 1);
  log_->Clear();
  const auto remove = [this](const std::string& file) {
    return qxagent::RemoveDmpFile(Json(Json::object{{"message_type", "DELETE_DMP"}, {"file", file}}),
                                  settings_);
  };
  EXPECT_TRUE(remove("foreign.zip"));
  // Named once in the run already, by the bound's pass: the deletion refuses it without a second line.
  EXPECT_EQ(ErrorLinesNaming(log_, (dumps_ / "foreign.zip").string()), 0);
  EXPECT_TRUE(ZipTestPasses(dumps_ / "foreign.zip"));
  EXPECT_TRUE(remove("b.zip"));
  EXPECT_FALSE(fs::exists(dumps_ / "b.zip"));
}

// A file another user planted under an archive's name is never sent: a link to a file the agent may read,
// a hard link to one, a FIFO, another user's file. A server asking for it in a loop has it named once at
// level Error, not at every request. The same bytes in a file of the agent's own are sent (control).
TEST_F(DiagnosticDumpTest, AnArchiveReachedThroughALinkIsNeverSent) {
  // Bytes the dump check takes for a built archive, so that only the link refuses them.
  const std::string secret_bytes = MarkedArchiveBytes(200, 9);
  const fs::path secret = dir_.Write("secret/key", secret_bytes);
  fs::create_symlink(secret, dumps_ / "soft.zip");
  fs::create_hard_link(secret, dumps_ / "hard.zip");
  ASSERT_EQ(::mkfifo((dumps_ / "fifo.zip").c_str(), 0600), 0);
  // A file any user may write holds what anyone put there, whoever owns it.
  ASSERT_EQ(::chmod(dir_.Write("dumps/open.zip", secret_bytes).c_str(), 0666), 0);
  std::vector<std::string> planted = {"soft.zip", "hard.zip", "fifo.zip", "open.zip"};
  if (::geteuid() == 0) {
    const fs::path other = dir_.Write("dumps/other.zip", secret_bytes);
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
    planted.push_back("other.zip");
  }
  WriteBuiltArchive("dumps/own.zip", secret_bytes);
  log_->Clear();
  for (int round = 0; round < 3; ++round) {
    for (const std::string& name : planted) {
      for (int offset : {0, 3}) {
        SCOPED_TRACE(name + " at " + std::to_string(offset));
        const Json answer = Dump(Request(name, offset, 100));
        ExpectRefusal(answer, "Failed to open the dmp file: " + name);
      }
    }
  }
  for (const std::string& name : planted) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ErrorLinesNaming(log_, "Not sending " + (dumps_ / name).string()), 1);
    EXPECT_EQ(log_->Count("Not sending " + (dumps_ / name).string()), 6);
  }
  const Json own = Dump(Request("own.zip", 0, 200));
  EXPECT_EQ(own["result"], Json("ok"));
  EXPECT_EQ(BytesOf(own), secret_bytes);
  EXPECT_EQ(qxtest::ReadFile(secret), secret_bytes);
  // Nor does DELETE_DMP take the open one; the built one beside it goes (control).
  for (const char* name : {"open.zip", "own.zip"}) {
    EXPECT_TRUE(qxagent::RemoveDmpFile(Json(Json::object{{"message_type", "DELETE_DMP"}, {"file", name}}),
                                       settings_));
  }
  EXPECT_EQ(qxtest::ReadFile(dumps_ / "open.zip"), secret_bytes);
  EXPECT_FALSE(fs::exists(dumps_ / "own.zip"));
}

// Gives the zip at `path` (one without a comment) the comment `text`, as a build marks its archive.
void AddZipComment(const fs::path& path, std::string_view text) {
  std::string bytes = qxtest::ReadFile(path);
  ASSERT_GE(bytes.size(), 22u);
  ASSERT_EQ(bytes.substr(bytes.size() - 22, 4), std::string("PK\x05\x06", 4));
  ASSERT_EQ(bytes.substr(bytes.size() - 2), std::string(2, '\0'));
  bytes[bytes.size() - 2] = static_cast<char>(text.size() & 0xff);
  bytes[bytes.size() - 1] = static_cast<char>(text.size() >> 8);
  bytes += text;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Zips of the agent's own user at archive names that no build made, made by the real zip: another
// program's; a root program's of "logs/app.log" (a dump's names, no mark); a dump of an agent that did
// not mark its dumps; another program's that carries the mark. None is sent (a request at offset 0 builds
// nothing over it either), nor taken by the bound or DELETE_DMP, and each is named once at level Error
// for each; an archive a build made beside them is sent and removed (control).
TEST_F(DiagnosticDumpTest, OnlyAnArchiveADumpBuiltIsSentOrRemoved) {
  dir_.Write("backup/data.db", "precious");
  dir_.Write("backup/logs/app.log", "another program's log");
  dir_.Write("older/logs/quorvex_agent.zip", "a member");
  dir_.Write("older/states/rules.zip", "a member");
  const auto zip_into = [&](const std::string& folder, const std::string& archive, const std::string& names) {
    ASSERT_EQ(qxtest::RunShell("cd " + ShellQuote((root_ / folder).string()) + " && zip -q -r " +
                               ShellQuote((dumps_ / archive).string()) + " " + names)
                  .exit_code,
              0);
  };
  zip_into("backup", "notes.zip", "data.db");
  zip_into("backup", "app.zip", "logs");
  zip_into("older", "older.zip", "logs states");
  zip_into("backup", "marked.zip", "data.db");
  AddZipComment(dumps_ / "marked.zip", qxagent::kDumpArchiveMark);
  EXPECT_EQ(ZipEntries(dumps_ / "app.zip"), (std::vector<std::string>{"logs/", "logs/app.log"}));
  EXPECT_TRUE(ZipTestPasses(dumps_ / "marked.zip"));
  const std::vector<std::string> foreign = {"app.zip", "marked.zip", "notes.zip", "older.zip"};
  std::map<std::string, std::string> stored;
  for (const std::string& name : foreign) {
    stored[name] = qxtest::ReadFile(dumps_ / name);
    fs::last_write_time(dumps_ / name, fs::file_time_type::clock::now() - std::chrono::hours(24));
  }

  for (const std::string& name : foreign) {
    const std::string path = (dumps_ / name).string();
    for (int offset : {0, 5}) {
      SCOPED_TRACE(name + " at " + std::to_string(offset));
      log_->Clear();
      ExpectRefusal(Dump(Request(name, offset, 100)), "Failed to open the dmp file: " + name);
      EXPECT_EQ(log_->Count("Not sending " + path + ": it is not an archive a dump built"), 1);
      EXPECT_EQ(ErrorLinesNaming(log_, "Not sending " + path), offset == 0 ? 1 : 0);
      EXPECT_EQ(log_->Count("Cleanup old dmp requests"), 0);
      EXPECT_EQ(qxtest::ReadFile(dumps_ / name), stored[name]);
    }
  }
  log_->Clear();
  const Json mine = Dump(Request("mine.zip", 0, 1000000));
  ASSERT_EQ(mine["result"], Json("ok"));
  EXPECT_EQ(BytesOf(mine), qxtest::ReadFile(dumps_ / "mine.zip"));
  fs::last_write_time(dumps_ / "mine.zip", fs::file_time_type::clock::now() - std::chrono::minutes(30));

  // The bound counts only what a build made: the fourth build removes the oldest of those. Each build
  // goes over the others, each named once in the run already (when it was not sent): no line more.
  for (const char* name : {"a.zip", "b.zip", "c.zip"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(Dump(Request(name, 0, 0))["result"], Json("ok"));
  }
  EXPECT_FALSE(fs::exists(dumps_ / "mine.zip"));
  for (const std::string& name : foreign) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ErrorLinesNaming(log_, "Not removing " + (dumps_ / name).string()), 0);
    EXPECT_TRUE(qxagent::RemoveDmpFile(Json(Json::object{{"message_type", "DELETE_DMP"}, {"file", name}}),
                                       settings_));
    EXPECT_EQ(qxtest::ReadFile(dumps_ / name), stored[name]);
  }
  EXPECT_TRUE(qxagent::RemoveDmpFile(Json(Json::object{{"message_type", "DELETE_DMP"}, {"file", "a.zip"}}),
                                     settings_));
  EXPECT_EQ(qxtest::FileNamesIn(dumps_),
            (std::vector<std::string>{"app.zip", "b.zip", "c.zip", "marked.zip", "notes.zip", "older.zip"}));
}

// A dumps folder reached through a link that another user made (in a folder open to all, as /tmp is) is
// no place for the agent's files: a build there is refused with "failed to create the dmp folder", nothing
// is made where the link leads, and the refusal is named once at level Error however often it is asked.
// Control: the same through root's own link builds.
TEST_F(DiagnosticDumpTest, ADumpsFolderThroughAnotherUsersLinkIsRefusedAndNamedOnce) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can make a link of another user";
  }
  const fs::path shared = root_ / "shared";
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  fs::create_directories(root_ / "theirs");
  fs::create_directories(root_ / "ours");
  fs::create_directory_symlink(root_ / "theirs", shared / "link");
  ASSERT_EQ(::lchown((shared / "link").c_str(), 65534, 65534), 0);
  fs::create_directory_symlink(root_ / "ours", shared / "own-link");

  settings_ = MakeSettings({{"dumps_path", (shared / "link" / "requests").string()}});
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ExpectRefusal(Dump(Request("a.zip", 0, 10)), "failed to create the dmp folder");
  }
  EXPECT_TRUE(qxtest::FileNamesIn(root_ / "theirs").empty());
  EXPECT_EQ(ErrorLinesNaming(log_, (shared / "link").string()), 1);

  settings_ = MakeSettings({{"dumps_path", (shared / "own-link" / "requests").string()}});
  EXPECT_EQ(Dump(Request("a.zip", 0, 10))["result"], Json("ok"));
  EXPECT_TRUE(fs::is_regular_file(root_ / "ours" / "requests" / "a.zip"));
}

}  // namespace
}  // namespace qxtest::dump
