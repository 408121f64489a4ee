// The build folders of the diagnostic dump: what a build killed midway leaves is removed when the dump
// handler next starts, and a folder is taken for a build's only when it is the agent's own, of mode 0700,
// never a link, and holds only what a build puts there. Every look-alike is left, named once.
#include "messages/handlers/diagnostic_dump_folder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/json/json.h"
#include "foundation/settings/agent_settings_manager.h"
#include "messages/handlers/diagnostic_dump.h"
#include "messages/handlers/dmp_request_handler.h"
#include "processes/zip_archive.h"
#include "support/helper_process.h"
#include "support/log_capture.h"
#include "support/shell_command.h"
#include "support/stub_program.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using qxagent::Json;
using qxtest::ShellQuote;

constexpr uid_t kOtherUser = 65534;

qxagent::AgentSettingsManager::Ptr SettingsIn(const fs::path& root) {
  const Json config(Json::object{{"cfg_path", (root / "cfg").string()},
                                 {"data_path", (root / "data").string()},
                                 {"logs_path", (root / "logs").string()},
                                 {"states_path", (root / "data" / "states").string()},
                                 {"dumps_path", (root / "dumps").string()},
                                 {"loglevel", 0}});
  const fs::path file = root / "agent.cfg";
  std::ofstream(file) << config.dump();
  return qxagent::MakeAgentSettingsManager(file.string(), "{}");
}

Json Request(const std::string& file) {
  return Json(Json::object{
      {"message_type", "DOWNLOAD_DMP_REQUEST"}, {"file", file}, {"start_offset", 0}, {"length", 0}});
}

// Builds a dump as the agent does until the test kills this process; run by the test below, skipped in an
// ordinary run. The root of the agent's folders and the zip program come in the environment.
TEST(DumpBuildSubject, DISABLED_BuildsADumpUntilKilled) {
  const char* root = std::getenv("QX_DUMP_ROOT");
  const char* zip = std::getenv("QX_DUMP_ZIP");
  if (root == nullptr || zip == nullptr) {
    GTEST_SKIP() << "run by DumpFolderTest.ABuildKilledMidwayIsRemovedWhenTheHandlerStarts";
  }
  qxagent::ProcessDmpRequest(Request("killed.zip"), SettingsIn(root), {}, qxagent::ZipProgram{zip});
}

class DumpFolderTest : public qxtest::TempDirTest {
 protected:
  void SetUp() override {
    dir_.Write("cfg/agent_id.txt", "agent-1");
    dir_.Write("cfg/org_id.txt", "org-1");
    dir_.Write("logs/quorvex_agent.log", "line 1\n");
    dir_.Write("logs/quorvex_agent_2024-01-02_03-04-05.zip", "PK archived");
    dir_.Write("data/states/rules.json", "{}");
    fs::create_directories(dumps_);
    settings_ = SettingsIn(root_);
  }

  // Plants exactly what a build killed while zip made its archive leaves: the build folder and its two
  // sub-folders of mode 0700 holding the members' zips, and zip's private folder with what it had written.
  fs::path PlantLeftBuild(const fs::path& folder) const {
    for (const fs::path& inner :
         {folder, folder / "logs", folder / "states", folder / ".zip-0123456789abcdef.tmp"}) {
      fs::create_directories(inner);
      EXPECT_EQ(::chmod(inner.c_str(), 0700), 0);
    }
    for (const char* file :
         {"logs/quorvex_agent.zip", "logs/quorvex_agent_2024-01-02_03-04-05.zip", "logs/quorvex_agent.log",
          "states/rules.zip", "states/agent_proxy.json", ".zip-0123456789abcdef.tmp/.zip-archive.tmp",
          ".zip-0123456789abcdef.tmp/ziAb12Cd"}) {
      std::ofstream(folder / file) << "PK part";
      // The copies and zips of a build are 0640 at most; zip's own files keep what the umask gave.
      if (!std::string_view(file).starts_with(".zip-")) {
        EXPECT_EQ(::chmod((folder / file).c_str(), 0600), 0);
      }
    }
    return folder;
  }

  // Starts the real handler, waits until its sweep removed `marker` (a left build planted for the
  // purpose) and lets it go, which joins its worker: the sweep is over.
  void RunSweep(const std::string& marker) {
    PlantLeftBuild(dumps_ / marker);
    {
      qxagent::DMP_REQUEST_handler handler({}, settings_, {}, zip_);
      EXPECT_TRUE(
          log_->WaitFor("Removed dump folder " + (dumps_ / marker).string() + " left by an earlier build"));
    }
    EXPECT_FALSE(fs::exists(dumps_ / marker));
  }

  int ErrorLinesNaming(const fs::path& path) const {
    int count = 0;
    for (const qxtest::LogRecord& record : log_->Records()) {
      count += record.level == qxlogger::TL::Error &&
                       record.text.find("Not removing " + path.string() + ":") != std::string::npos
                   ? 1
                   : 0;
    }
    return count;
  }

  qxtest::LogCapture log_;
  const fs::path root_ = dir_.path();
  const fs::path dumps_ = root_ / "dumps";
  qxagent::AgentSettingsManager::Ptr settings_;
  qxagent::ZipProgram zip_;
};

// A regular file of `mode`, whatever the umask.
void PlantFile(const fs::path& path, mode_t mode) {
  std::ofstream(path) << "precious";
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);
}

// Every path below `root` with what it is and holds, to show that nothing of it changed.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  struct stat top {};
  ::lstat(root.c_str(), &top);
  entries["."] = std::to_string(top.st_mode) + ":" + std::to_string(top.st_uid);
  if (fs::is_symlink(root)) {
    return entries;
  }
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    struct stat status {};
    ::lstat(entry.path().c_str(), &status);
    entries[fs::relative(entry.path(), root).string()] =
        std::to_string(status.st_mode) + ":" + std::to_string(status.st_uid) + ":" +
        (S_ISREG(status.st_mode) ? qxtest::ReadFile(entry.path()) : "");
  }
  return entries;
}

// The agent killed (SIGKILL) while zip makes a dump's archive leaves the build folder behind; the dump
// handler made at the next start removes it, and logs it, before it builds anything. The same name is then
// built anew (control that the place is free).
TEST_F(DumpFolderTest, ABuildKilledMidwayIsRemovedWhenTheHandlerStarts) {
  const fs::path started = root_ / "zip-started";
  // The archive's run writes part of it, says its pid and waits to be killed; the members' runs are real.
  zip_.path = qxtest::WriteStubProgram(
      root_ / "bin", "zip",
      "case \" $* \" in *\" --recurse-paths \"*)\n"
      "  for a in \"$@\"; do case \"$a\" in */.zip-*.tmp/*) printf 'PK part' > \"$a\";; esac; done\n"
      "  echo $$ > " +
          ShellQuote(started.string() + ".new") + " && mv " + ShellQuote(started.string() + ".new") + " " +
          ShellQuote(started.string()) +
          "\n"
          "  exec sleep 600;;\n"
          "esac\n"
          "exec /usr/bin/zip \"$@\"\n");
  std::vector<std::string> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    environment.emplace_back(*variable);
  }
  environment.push_back("QX_DUMP_ROOT=" + root_.string());
  environment.push_back("QX_DUMP_ZIP=" + zip_.path.string());
  {
    qxtest::HelperProcess child(
        {fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
         "--gtest_filter=DumpBuildSubject.DISABLED_BuildsADumpUntilKilled"},
        environment);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(started));
    ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
    EXPECT_EQ(child.Wait(), 128 + SIGKILL);
  }
  const pid_t zip_pid = std::stoi(qxtest::ReadFile(started));
  ::kill(zip_pid, SIGKILL);

  const fs::path left = dumps_ / "killed";
  ASSERT_TRUE(fs::is_directory(left));
  EXPECT_TRUE(fs::exists(left / "logs" / "quorvex_agent.zip"));
  EXPECT_TRUE(fs::exists(left / "states" / "rules.zip"));
  EXPECT_FALSE(fs::exists(dumps_ / "killed.zip"));
  EXPECT_EQ(qxagent::BuildFolderRefusal(left), "");

  {
    qxagent::DMP_REQUEST_handler handler({}, settings_, {}, zip_);
    EXPECT_TRUE(log_->WaitFor("Removed dump folder " + left.string() + " left by an earlier build"));
  }
  EXPECT_TRUE(qxtest::FileNamesIn(dumps_).empty());
  zip_ = qxagent::ZipProgram{};
  EXPECT_EQ(qxagent::ProcessDmpRequest(Request("killed.zip"), settings_, {}, zip_)["result"], Json("ok"));
  EXPECT_FALSE(fs::exists(left));
}

// Folders that look like a left build but are not one the agent made are left by the sweep at the
// handler's start and by a build that needs their place, which refuses; each is named once at level Error
// however often it is met. A left build beside them goes (control).
TEST_F(DumpFolderTest, OnlyAFolderABuildMadeIsRemovedBySweepOrBuild) {
  const fs::path outside = PlantLeftBuild(root_ / "outside");
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> spoil;
    bool needs_root;
  };
  const std::vector<Case> cases = {
      {"mode", [](const fs::path& f) { ::chmod(f.c_str(), 0755); }, false},
      {"innermode", [](const fs::path& f) { ::chmod((f / "logs").c_str(), 0750); }, false},
      {"foreignfile", [](const fs::path& f) { std::ofstream(f / "logs" / "precious.db") << "precious"; },
       false},
      {"foreignfolder",
       [](const fs::path& f) {
         fs::create_directory(f / "data");
         ::chmod((f / "data").c_str(), 0700);
       },
       false},
      {"linkinside",
       [&](const fs::path& f) {
         fs::create_symlink(outside / "logs" / "quorvex_agent.zip", f / "logs" / "x.zip");
       },
       false},
      {"fifoinside", [](const fs::path& f) { ::mkfifo((f / "logs" / "p.log").c_str(), 0600); }, false},
      {"link",
       [&](const fs::path& f) {
         fs::remove_all(f);
         fs::create_directory_symlink(outside, f);
       },
       false},
      // Found from outside: a root file of a name no build gives at its place was taken for a member.
      {"jsoninlogs", [](const fs::path& f) { PlantFile(f / "logs" / "notes.json", 0600); }, false},
      {"loginstates", [](const fs::path& f) { PlantFile(f / "states" / "notes.log", 0600); }, false},
      {"ziptempinlogs", [](const fs::path& f) { PlantFile(f / "logs" / "ziAb12Cd", 0600); }, false},
      {"runnamedfile", [](const fs::path& f) { PlantFile(f / "logs" / ".zip-0123456789abcdef.tmp", 0600); },
       false},
      {"builtnameinlogs", [](const fs::path& f) { PlantFile(f / "logs" / ".zip-archive.tmp", 0600); }, false},
      {"runfoldername",
       [](const fs::path& f) {
         fs::create_directory(f / "logs" / ".zip-precious.tmp");
         ::chmod((f / "logs" / ".zip-precious.tmp").c_str(), 0700);
       },
       false},
      {"foreigninrun",
       [](const fs::path& f) { PlantFile(f / ".zip-0123456789abcdef.tmp" / "precious.db", 0600); }, false},
      {"openmode", [](const fs::path& f) { PlantFile(f / "logs" / "precious.log", 0644); }, false},
      {"writablemode", [](const fs::path& f) { PlantFile(f / "states" / "precious.json", 0666); }, false},
      {"secondname",
       [&](const fs::path& f) {
         fs::create_hard_link(outside / "logs" / "quorvex_agent.log", f / "logs" / "x.log");
       },
       false},
      {"owner", [](const fs::path& f) { ::lchown(f.c_str(), kOtherUser, kOtherUser); }, true},
      {"fileowner",
       [](const fs::path& f) { ::lchown((f / "states" / "rules.zip").c_str(), kOtherUser, kOtherUser); },
       true},
  };
  std::map<std::string, std::map<std::string, std::string>> before;
  std::vector<const Case*> planted;
  for (const Case& c : cases) {
    if (c.needs_root && ::geteuid() != 0) {
      continue;
    }
    c.spoil(PlantLeftBuild(dumps_ / c.name));
    before[c.name] = Snapshot(dumps_ / c.name);
    planted.push_back(&c);
  }
  const auto outside_before = Snapshot(outside);

  RunSweep("left");
  for (const Case* c : planted) {
    SCOPED_TRACE(c->name);
    EXPECT_EQ(Snapshot(dumps_ / c->name), before[c->name]);
    EXPECT_EQ(ErrorLinesNaming(dumps_ / c->name), 1);
  }
  // A link is called one, by its name or inside.
  EXPECT_TRUE(log_->Contains("Not removing " + (dumps_ / "link").string() + ": it is a symbolic link"));
  EXPECT_TRUE(
      log_->Contains((dumps_ / "linkinside" / "logs" / "x.zip").string() + ", which is a symbolic link"));
  // A second start in the same process names none of them again.
  RunSweep("left-again");
  for (const Case* c : planted) {
    SCOPED_TRACE(c->name);
    EXPECT_EQ(ErrorLinesNaming(dumps_ / c->name), 1);
    // A build for the name refuses rather than build into or over the folder, as often as it is asked.
    for (int round = 0; round < 2; ++round) {
      const Json answer = qxagent::ProcessDmpRequest(Request(c->name + ".zip"), settings_, {}, zip_);
      EXPECT_EQ(answer["result"], Json("failed to create the dmp folder"));
    }
    EXPECT_FALSE(fs::exists(dumps_ / (c->name + ".zip")));
    EXPECT_EQ(Snapshot(dumps_ / c->name), before[c->name]);
    EXPECT_EQ(ErrorLinesNaming(dumps_ / c->name), 1);
  }
  EXPECT_EQ(Snapshot(outside), outside_before);
  // Control: a build for a name whose place holds a left build takes that place.
  PlantLeftBuild(dumps_ / "mine");
  EXPECT_EQ(qxagent::ProcessDmpRequest(Request("mine.zip"), settings_, {}, zip_)["result"], Json("ok"));
  EXPECT_FALSE(fs::exists(dumps_ / "mine"));
  EXPECT_TRUE(fs::exists(dumps_ / "mine.zip"));
}

}  // namespace
