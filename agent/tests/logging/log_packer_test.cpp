#include "logging/log_packer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <semaphore>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/log/trace.h"
#include "logging/file_logger_params_reader.h"
#include "processes/zip_archive.h"
#include "support/log_capture.h"
#include "support/scoped_umask.h"
#include "support/shell_command.h"
#include "support/stub_program.h"
#include "support/temp_dir.h"

namespace qxagent {
namespace {

using namespace std::chrono_literals;
using qxtest::ReadFile;
using qxtest::RunShell;
using qxtest::ShellQuote;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

constexpr auto kEventTimeout = 30s;

// The name the agent's file sink gives a log it moves aside, the `second`'th of one minute: the packer
// zips and deletes only such names.
std::string Own(int second) {
  return fmt::format("quorvex_agent_2024-05-01_10-00-{:02}.log", second);
}

Strings ZipEntries(const fs::path& archive) {
  const qxtest::ShellResult listing = RunShell("zipinfo -1 " + ShellQuote(archive.string()));
  Strings names;
  std::string line;
  for (char c : listing.output) {
    if (c == '\n') {
      names.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return names;
}

bool ZipIntact(const fs::path& archive) {
  return RunShell("unzip -tq " + ShellQuote(archive.string()) + " >/dev/null").exit_code == 0;
}

std::string ZipContent(const fs::path& archive, const std::string& entry) {
  // -p writes the entry to standard output; the name is quoted against unzip's own wildcards.
  return RunShell("unzip -p " + ShellQuote(archive.string()) + " " + ShellQuote(entry)).output;
}

std::string Compressible(const std::string& tag) {
  std::string text;
  for (int i = 0; i < 500; ++i) {
    text += "2024/05/01 10:20:30.123+0200[1-  42-   43] " + tag + " line\n";
  }
  return text;
}

class LogPackerTest : public qxtest::TempDirTest {
 protected:
  LogPackerTest() : logs_(dir_.path() / "logs") {
    fs::create_directories(logs_);
    dir_.Write("cfg/org_id.txt", "org");
  }

  // A settings manager whose folders all lie in the test's folder, with `extra` keys added.
  std::shared_ptr<AgentSettingsManager> Settings(Json::object extra = {}) {
    extra["cfg_path"] = (dir_.path() / "cfg").string();
    extra["data_path"] = (dir_.path() / "data").string();
    extra["logs_path"] = logs_.string();
    return MakeAgentSettingsManager("", Json(extra).dump());
  }

  // Waits until the packer has finished `count` passes in all.
  bool WaitForPasses(int count) {
    return log_->WaitForCount("[LogPacker] Exit process", count, kEventTimeout);
  }

  std::string ThresholdsLine() const {
    for (const std::string& text : log_->Texts()) {
      if (text.rfind("Thresholds: ", 0) == 0) {
        return text;
      }
    }
    return "";
  }

  void SetAge(const fs::path& file, std::chrono::minutes age) {
    fs::last_write_time(file, fs::file_time_type::clock::now() - age);
  }

  // The files a test writes as the agent's archives get a mode the agent's log may give its own (0640),
  // whatever the umask the tests run under.
  qxtest::ScopedUmask umask_{027};
  qxtest::LogCapture log_;
  const fs::path logs_;
};

TEST_F(LogPackerTest, FirstPassZipsArchivesLeftFromEarlierRuns) {
  const std::string first = Compressible("first");
  const std::string second = Compressible("second");
  dir_.Write("logs/quorvex_agent_2024-05-01_10-20-30.log.archive", first);
  dir_.Write("logs/quorvex_agent_2024-05-01_10-20-30.log.1.archive", second);
  dir_.Write("logs/quorvex_agent_2024-05-01_10-20-30.log.zip", "stale zip from a crash");
  dir_.Write("logs/quorvex_agent.log", "live log");
  dir_.Write("logs/notes.txt", "other file");
  dir_.Write("logs/.archive", "no extension at all");
  dir_.Write("logs/folder.archive/inside.log", "a folder is no archive");

  const auto packer = MakeLogPacker(Settings());
  ASSERT_TRUE(WaitForPasses(1));

  const fs::path zip = logs_ / "quorvex_agent_2024-05-01_10-20-30.log.zip";
  const fs::path zip1 = logs_ / "quorvex_agent_2024-05-01_10-20-30.log.1.zip";
  EXPECT_EQ(ZipEntries(zip), Strings{"quorvex_agent_2024-05-01_10-20-30.log.archive"});
  EXPECT_EQ(ZipEntries(zip1), Strings{"quorvex_agent_2024-05-01_10-20-30.log.1.archive"});
  EXPECT_TRUE(ZipIntact(zip));
  EXPECT_TRUE(ZipIntact(zip1));
  EXPECT_EQ(ZipContent(zip, "quorvex_agent_2024-05-01_10-20-30.log.archive"), first);
  EXPECT_EQ(ZipContent(zip1, "quorvex_agent_2024-05-01_10-20-30.log.1.archive"), second);
  EXPECT_LT(fs::file_size(zip), first.size() / 4);

  EXPECT_FALSE(fs::exists(logs_ / "quorvex_agent_2024-05-01_10-20-30.log.archive"));
  EXPECT_FALSE(fs::exists(logs_ / "quorvex_agent_2024-05-01_10-20-30.log.1.archive"));
  EXPECT_EQ(ReadFile(logs_ / "quorvex_agent.log"), "live log");
  EXPECT_EQ(ReadFile(logs_ / ".archive"), "no extension at all");
  EXPECT_TRUE(fs::exists(logs_ / "folder.archive/inside.log"));
  EXPECT_FALSE(fs::exists(logs_ / "folder.zip"));

  EXPECT_TRUE(log_->Contains("[LogPacker] Start log packer"));
  EXPECT_TRUE(log_->Contains("[LogPacker] Compress file quorvex_agent_2024-05-01_10-20-30.log.archive"));
  EXPECT_TRUE(
      log_->Contains("[LogPacker] Compressed file " + zip.string() + " already exists, try to remove"));
  EXPECT_TRUE(log_->Contains("Zipped files count: 2. Size: "));
  EXPECT_FALSE(log_->Contains("Compress file failed"));
}

TEST_F(LogPackerTest, FailedZipKeepsTheArchiveUntilALaterPassSucceeds) {
  dir_.Write((std::string("logs/") + Own(1) + ".archive"), "a");
  std::atomic<int> calls{0};
  const auto packer = MakeLogPacker(
      Settings(), [&](const fs::path& file, const fs::path& zip, process_tools::StopPendingFunc stop) {
        return ++calls > 1 && CompressFile(file, zip, std::move(stop));
      });
  ASSERT_TRUE(WaitForPasses(1));
  EXPECT_TRUE(log_->Contains("[LogPacker] Compress file failed."));
  EXPECT_TRUE(fs::exists(logs_ / (Own(1) + ".archive")));

  packer->GetListener()->Notify();
  ASSERT_TRUE(WaitForPasses(2));
  EXPECT_FALSE(fs::exists(logs_ / (Own(1) + ".archive")));
  EXPECT_EQ(ZipEntries(logs_ / (Own(1) + ".zip")), Strings{(Own(1) + ".archive")});
}

TEST_F(LogPackerTest, StaleZipThatCannotBeRemovedLeavesItsArchiveAndTheOthersGoOn) {
  dir_.Write((std::string("logs/") + Own(2) + ".archive"), "blocked");
  dir_.Write(std::string("logs/") + Own(2) + ".zip/something", "a folder in the way");
  dir_.Write((std::string("logs/") + Own(3) + ".archive"), "free");
  std::vector<std::string> compressed;
  std::mutex mutex;
  const auto packer = MakeLogPacker(
      Settings(), [&](const fs::path& file, const fs::path& zip, process_tools::StopPendingFunc stop) {
        std::lock_guard<std::mutex> lock(mutex);
        compressed.push_back(file.filename().string());
        return CompressFile(file, zip, std::move(stop));
      });
  ASSERT_TRUE(WaitForPasses(1));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(compressed, Strings{(Own(3) + ".archive")});
  EXPECT_TRUE(fs::exists(logs_ / (Own(2) + ".archive")));
  // A folder is nothing the packer makes: it is refused and left, with what it holds, and the refusal's
  // own line is all that names it (no failure line with no error after it).
  EXPECT_FALSE(log_->Contains("[LogPacker] Delete compressed file failed."));
  EXPECT_TRUE(
      log_->Contains("Not removing " + (logs_ / (Own(2) + ".zip")).string() + ": it is not a regular file"));
  EXPECT_TRUE(fs::exists(logs_ / (Own(2) + ".zip/something")));
  EXPECT_FALSE(fs::exists(logs_ / (Own(3) + ".archive")));
  EXPECT_TRUE(fs::exists(logs_ / (Own(3) + ".zip")));
}

TEST_F(LogPackerTest, RetentionKeepsTheNewestZipsAndLogsBracedNamesAsTheyAre) {
  const Strings old_zips = {Own(11) + ".zip", Own(12) + ".zip", Own(8) + ".zip"};
  for (size_t i = 0; i < old_zips.size(); ++i) {
    SetAge(dir_.Write("logs/" + old_zips[i], "old zip"), std::chrono::minutes(100 - 10 * i));
  }
  // Names of another program's, which the packer neither counts nor deletes, reported as they are.
  const Strings braced = {"q_{0}.log.zip", "q_{}.log.zip", "q_{{x}}.log.zip"};
  for (const std::string& name : braced) {
    SetAge(dir_.Write("logs/" + name, "old zip"), std::chrono::minutes(200));
  }
  dir_.Write((std::string("logs/") + Own(4) + ".archive"), "new");
  const auto packer = MakeLogPacker(Settings({{"retention_count", 2}}));
  ASSERT_TRUE(WaitForPasses(1));

  EXPECT_EQ(qxtest::FileNamesIn(logs_),
            (Strings{"q_{0}.log.zip", "q_{{x}}.log.zip", "q_{}.log.zip", Own(4) + ".zip", Own(8) + ".zip"}));
  for (const std::string& name : {Own(11) + ".zip", Own(12) + ".zip"}) {
    EXPECT_TRUE(log_->Contains("Delete file " + name + ", size ")) << name;
  }
  for (const std::string& name : braced) {
    EXPECT_TRUE(log_->Contains("File " + (logs_ / name).string() + " was not made by the agent; it is left"))
        << name;
  }
  EXPECT_FALSE(log_->Contains("Error formating log record"));
  EXPECT_TRUE(log_->Contains("Zipped files count: 4. Size: "));
}

// Another program keeping files in the logs folder: its ".archive" is neither zipped nor deleted, its
// zips are never pruned, each is reported once at level Error however many passes run; the agent's own
// files beside them are zipped and pruned as ever.
TEST_F(LogPackerTest, LeavesAnotherProgramsArchivesAndZipsAndReportsEachOnce) {
  dir_.Write("logs/x.archive", "another program's");
  SetAge(dir_.Write("logs/backup-2024.zip", "another program's backup"), std::chrono::minutes(300));
  dir_.Write("logs/notes.bak", "control: not an archive at all");
  SetAge(dir_.Write("logs/" + Own(20) + ".zip", "old own zip"), std::chrono::minutes(100));
  dir_.Write("logs/" + Own(21) + ".archive", "own");
  // Another user's file of the agent's own name, as one may put it into a logs folder open to others: only
  // root can make one here.
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    const fs::path theirs = dir_.Write("logs/" + Own(19) + ".archive", "another user's");
    ASSERT_EQ(::lchown(theirs.c_str(), 65534, 65534), 0);
  }
  const auto packer = MakeLogPacker(Settings({{"retention_count", 1}}));
  ASSERT_TRUE(WaitForPasses(1));
  packer->GetListener()->Notify();
  ASSERT_TRUE(WaitForPasses(2));

  Strings expected = {"backup-2024.zip", "notes.bak", Own(21) + ".zip", "x.archive"};
  if (as_root) {
    expected.push_back(Own(19) + ".archive");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ReadFile(logs_ / (Own(19) + ".archive")), "another user's");
    EXPECT_FALSE(log_->Contains("[LogPacker] Compress file " + Own(19) + ".archive"));
  }
  EXPECT_EQ(qxtest::FileNamesIn(logs_), expected);
  EXPECT_EQ(ReadFile(logs_ / "x.archive"), "another program's");
  EXPECT_EQ(ReadFile(logs_ / "backup-2024.zip"), "another program's backup");
  EXPECT_FALSE(log_->Contains("[LogPacker] Compress file x.archive"));
  int errors_about_x = 0;
  int errors_about_backup = 0;
  for (const qxtest::LogRecord& record : log_->Records()) {
    if (record.level == qxlogger::TL::Error) {
      errors_about_x += record.text.find("x.archive") != std::string::npos ? 1 : 0;
      errors_about_backup += record.text.find("backup-2024.zip") != std::string::npos ? 1 : 0;
    }
  }
  EXPECT_EQ(errors_about_x, 1);
  EXPECT_EQ(errors_about_backup, 1);
}

// Found from outside: a root-owned look-alike of mode 0666 was zipped and deleted, and FIFOs and folders
// of the archive's name were left without a line. Every entry of the agent's name that the agent did not
// make as it makes its archives (a regular file of its user that no other user may write, with one name) is
// named once at level Error over two passes and left as it is; the agent's own 0600, 0640 and 0644 archives
// beside them are zipped, their zips no more open than they were.
TEST_F(LogPackerTest, LookAlikesOfTheAgentsArchiveNameAreNamedOnceAndLeft) {
  struct LookAlike {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  const fs::path outside = dir_.Write("outside/secret", "SECRET");
  const auto file_of_mode = [](mode_t mode) {
    return [mode](const fs::path& path) {
      std::ofstream(path) << "look-alike";
      ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    };
  };
  std::vector<LookAlike> look_alikes = {
      {Own(30), file_of_mode(0666)},
      {Own(31), file_of_mode(0664)},
      {Own(32), file_of_mode(04600)},
      {Own(33), [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {Own(34), [](const fs::path& path) { fs::create_directory(path); }},
      {Own(35), [&outside](const fs::path& path) { fs::create_symlink(outside, path); }},
      {Own(36), [&outside](const fs::path& path) { fs::create_hard_link(outside, path); }},
  };
  if (::geteuid() == 0) {
    look_alikes.push_back({Own(37), [](const fs::path& path) {
                             std::ofstream(path) << "another user's";
                             ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
                             ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
                           }});
  }
  for (const LookAlike& look_alike : look_alikes) {
    look_alike.make(logs_ / (look_alike.name + ".archive"));
  }
  const fs::path own_0600 = dir_.Write("logs/" + Own(40) + ".archive", "own 0600");
  ASSERT_EQ(::chmod(own_0600.c_str(), 0600), 0);
  dir_.Write("logs/" + Own(41) + ".archive", "own 0640");
  // A log an earlier release kept 0644.
  const fs::path own_0644 = dir_.Write("logs/" + Own(42) + ".archive", "own 0644");
  ASSERT_EQ(::chmod(own_0644.c_str(), 0644), 0);

  const auto packer = MakeLogPacker(Settings());
  ASSERT_TRUE(WaitForPasses(1));
  packer->GetListener()->Notify();
  ASSERT_TRUE(WaitForPasses(2));

  for (const LookAlike& look_alike : look_alikes) {
    SCOPED_TRACE(look_alike.name);
    const fs::path path = logs_ / (look_alike.name + ".archive");
    EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
    EXPECT_FALSE(fs::exists(logs_ / (look_alike.name + ".zip")));
    EXPECT_FALSE(log_->Contains("[LogPacker] Compress file " + look_alike.name + ".archive"));
    int errors = 0;
    for (const qxtest::LogRecord& record : log_->Records()) {
      errors +=
          record.level == qxlogger::TL::Error && record.text.find(path.string()) != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(errors, 1);
  }
  EXPECT_EQ(ReadFile(outside), "SECRET");
  for (const auto& [second, mode] : {std::pair{40, 0600}, std::pair{41, 0640}, std::pair{42, 0640}}) {
    SCOPED_TRACE(second);
    const fs::path zip = logs_ / (Own(second) + ".zip");
    EXPECT_TRUE(ZipIntact(zip));
    EXPECT_FALSE(fs::exists(logs_ / (Own(second) + ".archive")));
    EXPECT_EQ(fs::status(zip).permissions(), static_cast<fs::perms>(mode));
  }
}

// An archive whose zip failed an hour ago is older than the zips made since; zipping it now must not
// make it the newest log the retention keeps.
TEST_F(LogPackerTest, ZipTakesTheDateOfItsArchiveSoRetentionKeepsTheNewestLogs) {
  const auto early = dir_.Write((std::string("logs/") + Own(5) + ".archive"), "early");
  SetAge(early, std::chrono::minutes(120));
  const auto early_time = fs::last_write_time(early);
  SetAge(dir_.Write((std::string("logs/") + Own(6) + ".zip"), "zipped an hour ago"),
         std::chrono::minutes(60));
  {
    const auto packer = MakeLogPacker(Settings({{"retention_count", 2}}));
    ASSERT_TRUE(WaitForPasses(1));
  }
  EXPECT_EQ(qxtest::FileNamesIn(logs_), (Strings{(Own(5) + ".zip"), (Own(6) + ".zip")}));
  EXPECT_EQ(fs::last_write_time(logs_ / (Own(5) + ".zip")), early_time);

  const auto earlier = dir_.Write((std::string("logs/") + Own(7) + ".archive"), "earlier");
  SetAge(earlier, std::chrono::minutes(180));
  const auto packer = MakeLogPacker(Settings({{"retention_count", 2}}));
  ASSERT_TRUE(WaitForPasses(2));
  EXPECT_EQ(qxtest::FileNamesIn(logs_), (Strings{(Own(5) + ".zip"), (Own(6) + ".zip")}));
}

TEST_F(LogPackerTest, LimitsComeFromTheConfigurationWhenTheyAreNumbers) {
  struct Case {
    std::string name;
    Json::object config;
    std::string thresholds;
  };
  const Case cases[] = {
      {"nothing configured",
       {},
       "Thresholds: max_archive_count: 50. max_archive_total_size: 100 MB (104857600), max_free_space_threshold: 500 MB (524288000), max_archive_count_low_space: 2"},
      {"all four",
       {{"retention_count", 7},
        {"retention_total_size_max_mb", 4096},
        {"retention_free_space_threshold_mb", 0},
        {"retention_low_space_count", 1}},
       "Thresholds: max_archive_count: 7. max_archive_total_size: 4 GB (4294967296), max_free_space_threshold: 0 bytes (0), max_archive_count_low_space: 1"},
      {"not numbers",
       {{"retention_count", "7"},
        {"retention_total_size_max_mb", true},
        {"retention_free_space_threshold_mb", nullptr},
        {"retention_low_space_count", Json::array{1}}},
       "Thresholds: max_archive_count: 50. max_archive_total_size: 100 MB (104857600), max_free_space_threshold: 500 MB (524288000), max_archive_count_low_space: 2"},
      {"fractions and negatives",
       {{"retention_count", -1},
        {"retention_total_size_max_mb", 1.9},
        {"retention_free_space_threshold_mb", -5},
        {"retention_low_space_count", 3.7}},
       "Thresholds: max_archive_count: 4294967295. max_archive_total_size: 1 MB (1048576), max_free_space_threshold: 500 MB (524288000), max_archive_count_low_space: 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    {
      const auto packer = MakeLogPacker(Settings(c.config));
      ASSERT_TRUE(WaitForPasses(1));
    }
    EXPECT_EQ(ThresholdsLine(), c.thresholds);
  }
}

TEST_F(LogPackerTest, MissingLogsFolderFailsThePassAndALaterPassRecovers) {
  fs::remove_all(logs_);
  const auto packer = MakeLogPacker(Settings());
  ASSERT_TRUE(log_->WaitFor("Async operation failed. ", kEventTimeout));
  EXPECT_FALSE(log_->Contains("[LogPacker] Exit process"));

  dir_.Write((std::string("logs/") + Own(6) + ".archive"), "late");
  ASSERT_TRUE(WaitForPasses(1));
  EXPECT_TRUE(fs::exists(logs_ / (Own(6) + ".zip")));
}

// A compress step that tells when it has started and then holds until the test opens its gate.
struct GatedCompress {
  std::binary_semaphore started{0};
  std::binary_semaphore gate{0};
  std::atomic<int> calls{0};

  CompressLogFileFunc Function() {
    return [this](const fs::path& file, const fs::path& zip, process_tools::StopPendingFunc stop) {
      if (++calls == 1) {
        started.release();
        EXPECT_TRUE(gate.try_acquire_for(kEventTimeout));
      }
      return CompressFile(file, zip, std::move(stop));
    };
  }
};

TEST_F(LogPackerTest, RolloverDuringAPassGivesOneMorePassThatZipsTheNewArchive) {
  dir_.Write((std::string("logs/") + Own(7) + ".archive"), "from an earlier run");
  GatedCompress compress;
  auto packer = MakeLogPacker(Settings(), compress.Function());
  ASSERT_TRUE(compress.started.try_acquire_for(kEventTimeout));

  // The agent's sink, configured as the commands do it, rolls over while the first pass is zipping.
  const auto config = MakeConfigMgr("", R"({"max_log_file_size_mb": 1})");
  const FileLoggerParamsReader reader(config, MakeLogPackerRolloverCallback(packer));
  qxlogger::Trace sink("quorvex_agent", qxlogger::TL::Debug, logs_, 1,
                       [&reader](qxlogger::Trace* trace) { reader.Apply(trace); });
  const std::string line(1000, 'x');
  for (int i = 0; i < 1100; ++i) {
    sink.Log(qxlogger::TL::Info, line);
  }
  fs::path rolled;
  for (const auto& entry : fs::directory_iterator(logs_)) {
    if (entry.path().extension() == ".archive" && entry.path().filename() != (Own(7) + ".archive")) {
      rolled = entry.path();
    }
  }
  ASSERT_FALSE(rolled.empty()) << "the sink did not roll over";
  const std::string rolled_content = ReadFile(rolled);

  compress.gate.release();
  ASSERT_TRUE(WaitForPasses(2));
  const fs::path rolled_zip = logs_ / (rolled.stem().string() + ".zip");
  EXPECT_FALSE(fs::exists(rolled));
  EXPECT_EQ(ZipEntries(rolled_zip), Strings{rolled.filename().string()});
  EXPECT_TRUE(ZipIntact(rolled_zip));
  EXPECT_EQ(ZipContent(rolled_zip, rolled.filename().string()), rolled_content);
  EXPECT_NE(rolled_content.find("[ROLLOVER-BEGIN]"), std::string::npos);
  EXPECT_TRUE(fs::exists(logs_ / (Own(7) + ".zip")));

  // The sink outlives the packer: its next rollovers wake nothing and reach nothing.
  packer.reset();
  const int passes = log_->Count("[LogPacker] Process");
  for (int i = 0; i < 1100; ++i) {
    sink.Log(qxlogger::TL::Info, line);
  }
  EXPECT_EQ(log_->Count("[LogPacker] Process"), passes);
}

TEST_F(LogPackerTest, DestructionDuringASlowZipStopsItAndSkipsTheRest) {
  dir_.Write((std::string("logs/") + Own(1) + ".archive"), "a");
  dir_.Write((std::string("logs/") + Own(9) + ".archive"), "b");
  dir_.Write((std::string("logs/") + Own(10) + ".archive"), "c");
  // A zip that never ends by itself: only the stop predicate can end the run.
  const ZipProgram hanging{qxtest::WriteStubProgram(dir_.path() / "stub", "zip", "exec sleep 1000")};
  std::binary_semaphore started{0};
  std::atomic<int> calls{0};
  auto packer = MakeLogPacker(
      Settings(), [&](const fs::path& file, const fs::path& zip, process_tools::StopPendingFunc stop) {
        ++calls;
        started.release();
        return CompressFile(file, zip, std::move(stop), hanging);
      });
  const std::function<void()> callback = MakeLogPackerRolloverCallback(packer);
  ASSERT_TRUE(started.try_acquire_for(kEventTimeout));

  packer.reset();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(log_->Contains("[LogPacker] Destroy log packer"));
  EXPECT_TRUE(log_->Contains("Stop received"));
  EXPECT_TRUE(log_->Contains("[LogPacker] Compress file failed."));
  EXPECT_TRUE(log_->Contains("[LogPacker] Stop pending, exit"));
  EXPECT_EQ(log_->Count("[LogPacker] Exit process"), 1);
  EXPECT_FALSE(log_->Contains("Thresholds: "));
  EXPECT_FALSE(log_->Contains("Zipped files count"));
  for (const std::string& name : Strings{Own(1) + ".archive", Own(9) + ".archive", Own(10) + ".archive"}) {
    EXPECT_TRUE(fs::exists(logs_ / name)) << name;
  }

  // A callback that outlived its packer does nothing.
  callback();
  EXPECT_EQ(log_->Count("[LogPacker] Process"), 1);
}

TEST_F(LogPackerTest, RolloverCallbacksRacingTheDestructionNeverReachTheGonePacker) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto packer = MakeLogPacker(Settings());
    const std::function<void()> callback = MakeLogPackerRolloverCallback(packer);
    std::atomic<bool> done{false};
    std::binary_semaphore calling{0};
    std::thread logging_thread([&] {
      callback();
      calling.release();
      while (!done) {
        callback();
      }
    });
    ASSERT_TRUE(calling.try_acquire_for(kEventTimeout));
    const std::weak_ptr<ILogPacker> watch = packer;
    // The test holds the only reference, so the packer is destroyed right here, on this thread.
    packer.reset();
    EXPECT_TRUE(watch.expired());
    done = true;
    logging_thread.join();
  }
  EXPECT_EQ(log_->Count("[LogPacker] Destroy log packer"), 20);
}

// Found from outside: a kill -9 while the packer zipped a large archive left zip's private folder
// (".zip-<hex>.tmp" with zip's part-made archive, 25 MB) in the logs folder for good, while a dump's left
// folder was removed at the next start. A pass removes such a folder of the agent's making once it has been
// idle past zip's time limit; a folder of the form that anything else made is named once and left, even
// when touched lately, while one of the agent's making touched lately (a zip run of another command may be
// going on) is left without a word.
TEST_F(LogPackerTest, AZipRunFolderLeftByAKillIsRemovedAndLookAlikesAreLeft) {
  const auto zip_run = [&](const std::string& hex, std::vector<std::string> members) {
    const fs::path run = logs_ / (".zip-" + hex + ".tmp");
    fs::create_directory(run);
    EXPECT_EQ(::chmod(run.c_str(), 0700), 0);
    for (const std::string& member : members) {
      dir_.Write(run / member, "part of an archive");
      SetAge(run / member, std::chrono::hours(2));
    }
    SetAge(run, std::chrono::hours(2));
    return run;
  };
  const fs::path left = zip_run("0123456789abcdef", {"agent_2024-05-01_10-00-00.log.zip", "ziAb12Cd"});
  const fs::path empty_left = zip_run("1123456789abcdef", {});
  std::vector<fs::path> look_alikes = {
      zip_run("2123456789abcdef", {"notes.txt"}),
      zip_run("3123456789abcdef", {"zi-b12Cd"}),
  };
  const fs::path open_mode = zip_run("4123456789abcdef", {"x.zip"});
  ASSERT_EQ(::chmod(open_mode.c_str(), 0755), 0);
  SetAge(open_mode, std::chrono::hours(2));
  look_alikes.push_back(open_mode);
  if (::geteuid() == 0) {
    const fs::path theirs = zip_run("5123456789abcdef", {"x.zip"});
    ASSERT_EQ(::chown((theirs / "x.zip").c_str(), 65534, 65534), 0);
    SetAge(theirs, std::chrono::hours(2));
    look_alikes.push_back(theirs);
  }
  fs::create_directory(logs_ / ".zip-6123456789abcdef.tmp");
  const fs::path fresh = logs_ / ".zip-6123456789abcdef.tmp";
  ASSERT_EQ(::chmod(fresh.c_str(), 0700), 0);
  dir_.Write(fresh / "ziAb12Cd", "a run going on");
  // Touched lately too, but holding what no zip run makes: no run going on, so it is named.
  const fs::path fresh_alien = logs_ / ".zip-7123456789abcdef.tmp";
  fs::create_directory(fresh_alien);
  ASSERT_EQ(::chmod(fresh_alien.c_str(), 0700), 0);
  dir_.Write(fresh_alien / "notes.txt", "not zip's");
  look_alikes.push_back(fresh_alien);

  const auto packer = MakeLogPacker(Settings());
  ASSERT_TRUE(WaitForPasses(1));
  packer->GetListener()->Notify();
  ASSERT_TRUE(WaitForPasses(2));

  EXPECT_FALSE(fs::exists(left));
  EXPECT_FALSE(fs::exists(empty_left));
  EXPECT_EQ(log_->Count("Removed zip folder " + left.string() + " left by an earlier run: 3 entries"), 1);
  for (const fs::path& look_alike : look_alikes) {
    SCOPED_TRACE(look_alike.string());
    EXPECT_TRUE(fs::exists(look_alike));
    int errors = 0;
    for (const qxtest::LogRecord& record : log_->Records()) {
      errors +=
          record.level == qxlogger::TL::Error && record.text.find(look_alike.string()) != std::string::npos
              ? 1
              : 0;
    }
    EXPECT_EQ(errors, 1);
  }
  EXPECT_EQ(qxtest::ReadFile(fresh / "ziAb12Cd"), "a run going on");
  EXPECT_EQ(log_->Count(fresh.string()), 0);
}

}  // namespace
}  // namespace qxagent
