#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "downloads/download_manager_internal.h"
#include "foundation/errors/errors.h"
#include "foundation/json/json.h"
#include "foundation/time/date_time.h"
#include "support/local_http_server.h"
#include "support/log_capture.h"
#include "support/qx_error.h"
#include "support/shell_command.h"
#include "support/stub_program.h"
#include "support/temp_dir.h"

namespace qxagent {
namespace {

namespace fs = std::filesystem;

TEST(GetBencodedNameTest, TakesTheLengthPrefixedValueAfterTheFirstNameKey) {
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"metainfo", "d4:name31:builtin_ab-1_7_builtin_file.dat6:lengthi5ee",
       "builtin_ab-1_7_builtin_file.dat"},
      {"exact fit at the end", "4:name3:abc", "abc"},
      {"first name key wins", "4:name3:abc4:name3:xyz", "abc"},
      {"zero length", "4:name0:", ""},
      {"no name key", "d6:lengthi5ee", ""},
      {"no colon after the length", "d4:name31", ""},
      {"length with a letter", "4:name3x:abc", ""},
      {"signed length", "4:name-3:abc", ""},
      {"length with a blank", "4:name 3:abc", ""},
      {"value shorter than its length", "4:name9:abc", ""},
      {"length beyond the whole text", "4:name99999:a", ""},
      {"empty text", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetBencodedName(c.text), c.expected);
  }
}

TEST(GetBencodedNameTest, EmptyOrOverlongLengthRaisesFromTheConversion) {
  EXPECT_THROW(GetBencodedName("4:name:abc"), std::invalid_argument);
  EXPECT_THROW(GetBencodedName("4:name99999999999999999999999999:abc"), std::out_of_range);
}

TEST(BuildDownloadUrlTest, MapsBuiltInAndCustomNamesAndRefusesTheRest) {
  const std::string suffix = "/file.dat?x-quorvex-agent-id=agent-7";
  const std::string long_group(kMaxPackageNameLength - std::string("builtin__7_builtin_file.dat").size(),
                               'a');
  const struct {
    const char* name;
    std::string file_name;
    std::string expected_url;  // empty: refused with `code`
    int code;
  } cases[] = {
      {"built-in", "builtin_ab-1_7_builtin_file.dat", "https://h:1/builtin/ab-1_7_builtin" + suffix, 0},
      {"custom", "customers_custom_7_ab-c_12_file.dat", "https://h:1/customers/custom/7/ab-c_12" + suffix, 0},
      {"any character before dat", "builtin_ab-1_7_builtin_fileXdat",
       "https://h:1/builtin/ab-1_7_builtin" + suffix, 0},
      {"slash before dat stays out of the URL", "builtin_ab-1_7_builtin_file/dat",
       "https://h:1/builtin/ab-1_7_builtin" + suffix, 0},
      {"quote before dat stays out of the URL", "customers_custom_7_ab-c_12_file\"dat",
       "https://h:1/customers/custom/7/ab-c_12" + suffix, 0},
      {"builtin later in a custom name", "customers_custom_7_builtin_1_file.dat",
       "https://h:1/customers/custom/7/builtin_1" + suffix, 0},
      {"longest name", "builtin_" + long_group + "_7_builtin_file.dat",
       "https://h:1/builtin/" + long_group + "_7_builtin" + suffix, 0},
      {"builtin later in another name", "x_builtin_ab-1_7_builtin_file.dat", "", 1303},
      {"built-in without number", "builtin_ab_builtin_file.dat", "", 1302},
      {"built-in with slash", "builtin_a/b_7_builtin_file.dat", "", 1302},
      {"built-in with dots", "builtin_.._7_builtin_file.dat", "", 1302},
      {"built-in with trailing text", "builtin_ab-1_7_builtin_file.dat.exe", "", 1302},
      {"custom with quote", "customers_custom_7_a\"b_1_file.dat", "", 1303},
      {"custom with slash in customer", "customers_custom_7/.._ab_1_file.dat", "", 1303},
      {"custom with dash in customer", "customers_custom_7-x_ab_1_file.dat", "", 1303},
      {"empty name", "", "", 1303},
      {"over-long built-in name", "builtin_a" + long_group + "_7_builtin_file.dat", "", 1302},
      {"over-long custom name", "customers_custom_7_" + std::string(2000, 'a') + "_1_file.dat", "", 1303},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.expected_url.empty()) {
      EXPECT_QX_ERROR(BuildDownloadUrl("h:1", c.file_name, "bin-1", "agent-7"), c.code);
    } else {
      EXPECT_EQ(BuildDownloadUrl("h:1", c.file_name, "bin-1", "agent-7"), c.expected_url);
    }
  }
}

TEST(DownloadHostTest, AcceptsOnlyANameOrAddressWithAnOptionalPort) {
  const struct {
    std::string host;
    bool accepted;
  } cases[] = {
      {"packages.quorvex.invalid", true},
      {"127.0.0.1:8443", true},
      {"[::1]", true},
      {"[::1]:443", true},
      {"[::ffff:127.0.0.1]:443", true},
      {"a-b.example", true},
      {"", false},
      {"host:", false},
      {"host:8x", false},
      {":443", false},
      {"[]", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[::g]", false},
      {"ho\"st", false},
      {"$(touch x)", false},
      {"host`id`", false},
      {"host\nid", false},
      {"host/path", false},
      {"user@host", false},
      {"host?q", false},
      {"host#f", false},
      {"host name", false},
      {std::string("host\0x", 6), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsAcceptedDownloadHost(c.host), c.accepted);
  }
}

TEST(CurlCommandTest, OrdinaryValuesGiveThePlainCommand) {
  EXPECT_EQ(
      BuildCurlCommand("curl", "/d/AB12CD34/file.dat",
                       "https://h/builtin/a-1_2_builtin/file.dat?x-quorvex-agent-id=agent-7"),
      "curl -sS --fail --globoff --tlsv1.2 --proto =https --proto-redir =https --retry 3 --retry-delay 2 --connect-timeout 3 -o \"/d/AB12CD34/file.dat\" \"https://h/builtin/a-1_2_builtin/file.dat?x-quorvex-agent-id=agent-7\"");
}

TEST(CurlCommandTest, BashHandsHostileValuesToCurlUnchanged) {
  qxtest::TempDir dir;
  const fs::path curl = qxtest::WriteRecordingStub(dir.path(), "curl");
  const fs::path file = dir.path() / "dl \"$(touch pwned)\" `touch pwned` \\ $HOME" / "file.dat";
  const std::string url =
      "https://h/builtin/x_1_builtin/file.dat?x-quorvex-agent-id=\"$(touch pwned)\"$PATH`id`\\";
  const std::string command = BuildCurlCommand(curl.string(), file, url);

  const std::vector<std::vector<std::string>> expected = {
      {"-sS", "--fail", "--globoff", "--tlsv1.2", "--proto", "=https", "--proto-redir", "=https", "--retry",
       "3", "--retry-delay", "2", "--connect-timeout", "3", "-o", file.string(), url}};
  // Through bash's standard input, as the download runs it.
  const std::string run = "cd " + dir.path().string() + " && /bin/bash <<'QX_END'\n" + command + "\nQX_END\n";
  ASSERT_EQ(std::system(run.c_str()), 0);
  EXPECT_EQ(qxtest::StubCalls(dir.path(), "curl"), expected);
  EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
}

// The real curl through bash, as the manager runs the command: only https is spoken, so neither a local
// file nor a plain http server can deliver the package.
TEST(CurlCommandTest, TheRealCurlFetchesOnlyOverHttps) {
  qxtest::TempDir dir;
  dir.Write("site/file.dat", "package");
  fs::create_directories(dir.path() / "tls");
  const qxtest::TlsFiles tls = qxtest::MakeSelfSignedCertificate(dir.path() / "tls");
  auto plain = qxtest::LocalHttpServer::ServeFolder(dir.path(), dir.path() / "site");
  auto secure = qxtest::LocalHttpServer::ServeFolder(dir.path(), dir.path() / "site", tls);
  const fs::path curl = qxtest::WriteStubProgram(
      dir.path() / "bin", "curl",
      "unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY\nexport CURL_CA_BUNDLE=" +
          qxtest::ShellQuote(tls.certificate.string()) + "\nexec curl \"$@\"");
  struct Case {
    std::string url;
    bool fetched;
  };
  const std::vector<Case> cases = {{"file://" + (dir.path() / "site" / "file.dat").string(), false},
                                   {plain->Url("/file.dat"), false},
                                   {"ftp://127.0.0.1:1/file.dat", false},
                                   {secure->Url("/file.dat"), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const fs::path file = dir.path() / "out" / "file.dat";
    fs::create_directories(file.parent_path());
    const std::string command = BuildCurlCommand(curl.string(), file, c.url);
    const qxtest::ShellResult result =
        qxtest::RunShell("/bin/bash <<'QX_END' 2>&1\n" + command + "\nQX_END\n");
    EXPECT_EQ(result.exit_code == 0, c.fetched) << result.output;
    EXPECT_EQ(fs::exists(file), c.fetched);
    fs::remove(file);
  }
  EXPECT_FALSE(plain->WaitForLine("REQUEST ", std::chrono::milliseconds(0)));
}

// curl would read [] and {} as globs and ask for each expansion in turn: the URL is asked for once, as
// written.
TEST(CurlCommandTest, TheRealCurlAsksForTheUrlOnceAsWritten) {
  qxtest::TempDir dir;
  fs::create_directories(dir.path() / "tls");
  const qxtest::TlsFiles tls = qxtest::MakeSelfSignedCertificate(dir.path() / "tls");
  auto server = qxtest::LocalHttpServer::ServeFolder(dir.path(), dir.path() / "site", tls);
  const fs::path curl = qxtest::WriteStubProgram(
      dir.path() / "bin", "curl",
      "unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY\nexport CURL_CA_BUNDLE=" +
          qxtest::ShellQuote(tls.certificate.string()) + "\nexec curl \"$@\"");
  for (const std::string path : {"/file_[1-4].dat", "/file_{a,b}.dat"}) {
    SCOPED_TRACE(path);
    dir.Write("site" + path, "package");
    const fs::path file = dir.path() / "out" / "file.dat";
    fs::create_directories(file.parent_path());
    const std::string command = BuildCurlCommand(curl.string(), file, server->Url(path));

    const qxtest::ShellResult result =
        qxtest::RunShell("/bin/bash <<'QX_END' 2>&1\n" + command + "\nQX_END\n");

    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(qxtest::ReadFile(file), "package");
    EXPECT_EQ(server->WaitForLine("REQUEST ", std::chrono::milliseconds(0)).value_or("nothing"),
              "REQUEST " + path);
    // The server reports a request before it answers it, so every request curl made has been reported.
    const std::optional<std::string> more = server->WaitForLine("REQUEST ", std::chrono::milliseconds(0));
    EXPECT_FALSE(more) << *more;
    fs::remove(file);
  }
}

class ExpireDownloadRecordsTest : public ::testing::Test {
 protected:
  const Timestamp now_ = ParseDateTime("2026/01/10 12:00:00");
  std::string At(int seconds) const { return FormatDateTime(Timestamp(now_.Seconds() + seconds)); }
};

TEST_F(ExpireDownloadRecordsTest, FailsDueRequestsAndKeepsOnlyRecordsKeptBeyondNow) {
  const std::string failed_text = "Failed to request the download package metadata";
  const struct {
    const char* id;
    Json record;
    Json expected;  // null: removed
  } cases[] = {
      {"keep-future", Json(Json::object{{"status", "completed"}, {"keep_until", At(1)}}),
       Json(Json::object{{"status", "completed"}, {"keep_until", At(1)}})},
      {"keep-equal", Json(Json::object{{"status", "completed"}, {"keep_until", At(0)}}), Json()},
      {"keep-past", Json(Json::object{{"status", "completed"}, {"keep_until", At(-1)}}), Json()},
      {"keep-missing", Json(Json::object{{"status", "metadata_received"}}), Json()},
      {"keep-unparsable", Json(Json::object{{"status", "completed"}, {"keep_until", "tomorrow"}}), Json()},
      {"request-past",
       Json(Json::object{
           {"status", "metadata_requested"}, {"request_deadline", At(-1)}, {"keep_until", At(60)}}),
       Json(Json::object{{"status", "failed"},
                         {"description", failed_text},
                         {"request_deadline", At(-1)},
                         {"keep_until", At(60)}})},
      {"request-equal",
       Json(Json::object{
           {"status", "metadata_requested"}, {"request_deadline", At(0)}, {"keep_until", At(60)}}),
       Json(Json::object{{"status", "failed"},
                         {"description", failed_text},
                         {"request_deadline", At(0)},
                         {"keep_until", At(60)}})},
      {"request-future",
       Json(Json::object{
           {"status", "metadata_requested"}, {"request_deadline", At(1)}, {"keep_until", At(60)}}),
       Json(Json::object{
           {"status", "metadata_requested"}, {"request_deadline", At(1)}, {"keep_until", At(60)}})},
      // The clock went back an hour after the request: it waits its 15 minutes from now, not an hour more.
      {"request-beyond-its-span",
       Json(Json::object{
           {"status", "metadata_requested"}, {"request_deadline", At(3600 + 900)}, {"keep_until", At(7200)}}),
       Json(Json::object{
           {"status", "metadata_requested"}, {"request_deadline", At(900)}, {"keep_until", At(7200)}})},
      {"request-at-its-span",
       Json(Json::object{
           {"status", "metadata_requested"}, {"request_deadline", At(900)}, {"keep_until", At(7200)}}),
       Json(Json::object{
           {"status", "metadata_requested"}, {"request_deadline", At(900)}, {"keep_until", At(7200)}})},
      {"request-missing", Json(Json::object{{"status", "metadata_requested"}, {"keep_until", At(60)}}),
       Json(Json::object{{"status", "metadata_requested"}, {"keep_until", At(60)}})},
      {"request-unparsable",
       Json(Json::object{
           {"status", "metadata_requested"}, {"request_deadline", "soon"}, {"keep_until", At(60)}}),
       Json(Json::object{
           {"status", "metadata_requested"}, {"request_deadline", "soon"}, {"keep_until", At(60)}})},
      {"received-past-deadline",
       Json(Json::object{
           {"status", "metadata_received"}, {"request_deadline", At(-1)}, {"keep_until", At(60)}}),
       Json(Json::object{
           {"status", "metadata_received"}, {"request_deadline", At(-1)}, {"keep_until", At(60)}})},
  };
  DownloadRecords records;
  for (const auto& c : cases) {
    records[c.id] = c.record;
  }
  const std::set<std::string> keep = ExpireDownloadRecords(records, now_);

  std::set<std::string> expected_keep;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    if (c.expected.is_null()) {
      EXPECT_FALSE(records.contains(c.id));
    } else {
      EXPECT_EQ(records[c.id], c.expected) << records[c.id].dump();
      expected_keep.insert(GetDownloadFolderName(c.id));
    }
  }
  EXPECT_EQ(keep, expected_keep);
}

TEST(DownloadFolderNameTest, AcceptsEightDigitsOrCapitalLettersOnly) {
  const struct {
    std::string name;
    bool accepted;
  } cases[] = {
      {GetDownloadFolderName("bin-1"), true},
      {GetDownloadFolderName(""), true},
      {"0A1B2C3D", true},
      {"ZZZZZZZZ", true},
      {"00000000", true},
      {"0a1b2c3d", false},
      {"0A1B2C3", false},
      {"0A1B2C3D4", false},
      {"0A1B-C3D", false},
      {"0A1B.C3D", false},
      {"0A1B C3D", false},
      {"", false},
      {std::string("0A1B\0C3D", 8), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsDownloadFolderName(c.name), c.accepted);
  }
}

// A downloads folder in a test's temporary folder, with the log of the clean-up.
class RemoveUnkeptDownloadFoldersTest : public qxtest::TempDirTest {
 protected:
  // Makes the folder of `binary_id` as a finished download leaves it.
  fs::path Download(const std::string& binary_id) const {
    return dir_.Write(downloads_ / GetDownloadFolderName(binary_id) / (binary_id + ".zip"), "zip")
        .parent_path();
  }

  std::vector<std::string> ErrorLines() const {
    std::vector<std::string> lines;
    for (const qxtest::LogRecord& record : log_->Records()) {
      if (record.level == qxlogger::TL::Error) {
        lines.push_back(record.text);
      }
    }
    return lines;
  }

  const fs::path downloads_ = dir_.path() / "downloads";
  qxtest::LogCapture log_;
};

TEST_F(RemoveUnkeptDownloadFoldersTest, DeletesTheUnkeptFoldersTheManagerMade) {
  const fs::path kept = Download("kept");
  Download("gone");
  // A download cut short leaves curl's file; one that failed at once, an empty folder.
  dir_.Write(downloads_ / GetDownloadFolderName("partial") / "file.dat", "part");
  fs::create_directories(downloads_ / GetDownloadFolderName("empty"));
  // Both of an id's files at once: the download finished after an earlier one was cut short.
  dir_.Write(Download("both") / "file.dat", "part");

  RemoveUnkeptDownloadFolders(downloads_, {kept.filename().string()});

  EXPECT_EQ(qxtest::FileNamesIn(downloads_), std::vector<std::string>{kept.filename().string()});
  EXPECT_EQ(qxtest::ReadFile(kept / "kept.zip"), "zip");
  EXPECT_TRUE(ErrorLines().empty()) << ::testing::PrintToString(ErrorLines());
  EXPECT_NO_THROW(RemoveUnkeptDownloadFolders(dir_.path() / "missing", {}));
  EXPECT_TRUE(ErrorLines().empty()) << ::testing::PrintToString(ErrorLines());
}

// A downloads_path shared with other data: each case puts one entry the manager did not make beside a
// stale download; the entry is named and left, and the stale download still goes (found from outside:
// one stray entry used to stop the clean-up for good).
TEST_F(RemoveUnkeptDownloadFoldersTest, LeavesWhatTheAgentDidNotMakeAndRemovesItsOwnBesideIt) {
  const std::string hashed = GetDownloadFolderName("other");
  const struct {
    const char* name;
    // Relative to the downloads folder; the entry whose name the error line gives.
    std::string entry;
    std::function<void(const qxtest::TempDir&, const fs::path&)> make;
  } cases[] = {
      {"operator's folder", "operator_backup",
       [](const qxtest::TempDir& dir, const fs::path& d) { dir.Write(d / "operator_backup/db.dump", "db"); }},
      {"empty foreign folder", "other_app_cache",
       [](const qxtest::TempDir&, const fs::path& d) { fs::create_directories(d / "other_app_cache"); }},
      {"plain file", "notes.txt",
       [](const qxtest::TempDir& dir, const fs::path& d) { dir.Write(d / "notes.txt", "notes"); }},
      {"lower-case name of eight", "abcdefgh",
       [](const qxtest::TempDir& dir, const fs::path& d) { dir.Write(d / "abcdefgh/other.zip", "zip"); }},
      {"download name holding another file", hashed,
       [&](const qxtest::TempDir& dir, const fs::path& d) { dir.Write(d / hashed / "db.dump", "db"); }},
      {"download name holding another binary's zip", hashed,
       [&](const qxtest::TempDir& dir, const fs::path& d) { dir.Write(d / hashed / "stranger.zip", "zip"); }},
      {"download name holding a folder", hashed,
       [&](const qxtest::TempDir& dir, const fs::path& d) { dir.Write(d / hashed / "file.dat" / "x", "x"); }},
      {"download name holding a link", hashed,
       [&](const qxtest::TempDir& dir, const fs::path& d) {
         dir.Write("elsewhere/data", "data");
         fs::create_directories(d / hashed);
         fs::create_symlink(dir.path() / "elsewhere" / "data", d / hashed / "other.zip");
       }},
      {"link with a download name", hashed,
       [&](const qxtest::TempDir& dir, const fs::path& d) {
         dir.Write("elsewhere/other.zip", "zip");
         fs::create_symlink(dir.path() / "elsewhere", d / hashed);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "elsewhere");
    fs::remove_all(downloads_);
    log_->Clear();
    const fs::path stale = Download("stale");
    c.make(dir_, downloads_);
    std::vector<std::string> foreign = qxtest::FileNamesIn(downloads_);
    std::erase(foreign, stale.filename().string());

    RemoveUnkeptDownloadFolders(downloads_, {});

    EXPECT_EQ(qxtest::FileNamesIn(downloads_), foreign);
    EXPECT_EQ(ErrorLines(), std::vector<std::string>{"Downloads folder (" + downloads_.string() + ") holds " +
                                                     (downloads_ / c.entry).string() +
                                                     ", which the agent did not make; it is left"});
  }
  EXPECT_EQ(qxtest::ReadFile(downloads_ / hashed / "other.zip"), "zip");
}

// The clean-up runs again and again: an operator's entry is named once, not at every pass, while the
// stale download beside it goes at the first (the control); a new entry of another at the same path is
// named again.
TEST_F(RemoveUnkeptDownloadFoldersTest, NamesAForeignEntryOnceOverManyPasses) {
  const fs::path stale = Download("stale");
  const fs::path foreign = dir_.Write(downloads_ / "operator_backup" / "db.dump", "db").parent_path();
  for (int pass = 0; pass < 3; ++pass) {
    RemoveUnkeptDownloadFolders(downloads_, {});
    EXPECT_FALSE(fs::exists(stale));
  }
  EXPECT_EQ(ErrorLines().size(), 1u) << ::testing::PrintToString(ErrorLines());
  EXPECT_EQ(qxtest::ReadFile(foreign / "db.dump"), "db");

  fs::remove_all(foreign);
  dir_.Write(foreign / "other.dump", "db");
  RemoveUnkeptDownloadFolders(downloads_, {});
  EXPECT_EQ(ErrorLines().size(), 2u) << ::testing::PrintToString(ErrorLines());
  EXPECT_EQ(qxtest::ReadFile(foreign / "other.dump"), "db");
}

TEST_F(RemoveUnkeptDownloadFoldersTest, RefusesASystemFolderHoweverItIsNamed) {
  // Stands in for a system folder: it holds only what the manager makes, so nothing but the system
  // folder check can keep it whole.
  const fs::path system = dir_.path() / "system";
  const std::vector<fs::path> system_folders = {"/nonexistent-system-folder", system};
  fs::create_symlink(system, dir_.path() / "link");
  fs::create_directories(dir_.path() / "sub");
  for (const fs::path& downloads : {system, fs::path(system.string() + "/"),
                                    dir_.path() / "sub" / ".." / "system", dir_.path() / "link"}) {
    SCOPED_TRACE(downloads.string());
    log_->Clear();
    const fs::path stale = dir_.Write(system / GetDownloadFolderName("stale") / "stale.zip", "zip");

    RemoveUnkeptDownloadFolders(downloads, {}, system_folders);

    EXPECT_TRUE(fs::exists(stale));
    EXPECT_EQ(ErrorLines(),
              std::vector<std::string>{"Downloads folder (" + downloads.string() + ") is the system folder " +
                                       system.string() + "; nothing is removed"});
  }
  // The control: the same folder, not named a system folder, is cleaned up.
  RemoveUnkeptDownloadFolders(system, {}, {"/nonexistent-system-folder"});
  EXPECT_TRUE(qxtest::FileNamesIn(system).empty());
}

}  // namespace
}  // namespace qxagent
