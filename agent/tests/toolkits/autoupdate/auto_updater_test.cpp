/*
 * Drives the self-updater's state machine from both ends: the handshake, which asks whether a
 * version must be downloaded, and the package, which arrives pushed as base64 text or through a
 * link fetched by curl. The first fixture runs it on memory storage, a scripted helper and a clock
 * the tests move by hand, so waits of hours take no time. The second keeps the storage in memory
 * but uses the real DEB helper and real curl against a local https server, with a stub in place of
 * the install. In both, storage, helper and settings are handed over when the updater is made, so
 * a test prepares them first. What is checked afterwards is the stored state number, the log, the
 * files on disk and the installs asked for.
 */
#include "toolkits/autoupdate/auto_updater.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "fakes/toolkits/autoupdate/scripted_helper.h"
#include "foundation/storage/memory_storage.h"
#include "foundation/text/base64.h"
#include "support/local_http_server.h"
#include "support/log_capture.h"
#include "support/proxy_test_settings.h"
#include "support/test_settings.h"
#include "toolkits/autoupdate/package_fixture.h"

namespace {

using namespace std::chrono_literals;
using qxagent::Json;

// The moment at which the tests' clocks start. Stored times are given relative to it, so "300
// seconds ago" is exact and does not depend on how long a test takes.
constexpr std::time_t kStart = 1700000000;

// The tests here replace storage_, helper_ or settings_ freely between cases, but an updater keeps
// working with the objects it was made with. Replace first, then make a new updater.
class AutoUpdaterTest : public qxtest::TempDirTest {
 protected:
  // The clock reads now_ at each call, so moving now_ also moves the time of an updater already
  // made. It holds a pointer to the fixture, so the updater must not be used after the test has
  // ended.
  std::shared_ptr<auto_update::IAutoUpdater> Make(bool console_mode = false) {
    auto_update::AutoUpdaterOptions options;
    options.clock = [this] { return std::chrono::system_clock::from_time_t(now_.load()); };
    return auto_update::MakeAutoUpdater(storage_, console_mode, helper_, settings_, options);
  }

  // Saves a state as an earlier run would have left it, both numbers as strings. The tests call it
  // before Make, so that the updater starts from it.
  void Store(int state, std::time_t time) {
    storage_->Write(
        Json(Json::object{{"state", std::to_string(state)}, {"last_update_time", std::to_string(time)}}));
  }
  // Gives an empty string when nothing is stored, which VersionsThatCallForNoDownload relies on to
  // tell "no state" from state "0".
  std::string StoredState() { return storage_->Read()["state"].string_value(); }
  std::filesystem::path InstallerPath() const {
    return dir_.path() / "data" / "autoupdate" / "quorvex-agent.deb";
  }

  // Atomic because a download runs on a thread of its own, and the clock can be asked for the time
  // there while the test moves it.
  std::atomic<std::time_t> now_{kStart};
  qxagent::IStorage::Ptr storage_ = qxagent::MakeMemoryStorage();
  std::shared_ptr<qxtest::ScriptedHelper> helper_ = std::make_shared<qxtest::ScriptedHelper>();
  // Needs dir_, which belongs to the base class and is therefore constructed before this
  // initializer runs.
  qxagent::AgentSettingsManager::Ptr settings_ = qxtest::MakeTestSettings(dir_);
  qxtest::LogCapture log_;
};

// The limits are exclusive: with a wait of 300 seconds a change 300 seconds old still waits and
// one of 301 acts, and likewise 7200 against 7201 after a failure. The states are stored as
// numbers: 2 and 3 are the pending downloads (initial and later), 8 and 4 their failures, 5 to 7
// the update pending, failed and initiated.
TEST_F(AutoUpdaterTest, DecidesByStateAndWaits) {
  struct Case {
    const char* name;
    int stored;          // -1: nothing stored
    long elapsed;        // seconds since the stored change
    bool current_first;  // a handshake naming the running version comes first (state CURRENT)
    bool downloaded;     // a matching, verified installer is on disk
    // The answer expected from the handshake that names 1.68.0.3.
    bool required;
    const char* state;  // stored afterwards
    // True expects exactly one install, of the installer file and not marked as a downgrade; false
    // expects none.
    bool installs;
    // Text the log must contain; nullptr leaves the log unchecked.
    const char* line;
  } cases[] = {
      {"none, downloaded", -1, 0, false, true, false, "7", true,
       "This version has been downloaded previously"},
      {"current, downloaded", -1, 0, true, true, false, "7", true,
       "This version has been downloaded previously"},
      {"none, not downloaded", -1, 0, false, false, true, "2", false,
       "This version needs to be downloaded first."},
      {"current, not downloaded", -1, 0, true, false, true, "3", false, "needs to be downloaded first."},
      {"initial pending, waiting", 2, 300, false, false, false, "2", false, nullptr},
      {"initial pending, again", 2, 301, false, false, true, "2", false,
       "Trying initial download again - attempt 1"},
      {"pending, waiting", 3, 300, false, false, false, "3", false, nullptr},
      {"pending, given up", 3, 301, false, false, false, "4", false,
       "Download has not arrived within 300 sec. Will try to re-download in a few hours."},
      {"failed, waiting", 4, 7200, false, false, false, "4", false, "Previous download attempt failed."},
      {"initial failed, waiting", 8, 7200, false, false, false, "8", false,
       "Previous download attempt failed."},
      {"failed, again", 4, 7201, false, false, true, "3", false, "Will try to re-download now."},
      {"initial failed, again", 8, 7201, false, false, true, "2", false, "Will try to re-download now."},
      {"update pending", 5, 0, false, true, false, "6", false,
       "Previous update attempt failed to be initiated."},
      {"update failed, waiting", 6, 7200, false, true, false, "6", false,
       "Will retry only if more than a few hours passed (7200 sec)."},
      {"update failed, rerun", 6, 7201, false, true, false, "7", true, "Will try to re-run the update now"},
      {"update failed, newer", 6, 7201, false, false, true, "3", false,
       "Even more recent version became available"},
      {"update initiated", 7, 0, false, true, false, "6", false,
       "Previously initiated update attempt never completed."},
      // Changes saved under a clock that ran a day ahead count as long past.
      {"failed, stored in the future", 4, -86400, false, false, true, "3", false,
       "Will try to re-download now."},
      {"initial pending, stored in the future", 2, -86400, false, false, true, "2", false,
       "Trying initial download again - attempt 1"},
      {"update failed, stored in the future", 6, -86400, false, true, false, "7", true,
       "Will try to re-run the update now"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storage_ = qxagent::MakeMemoryStorage();
    helper_ = std::make_shared<qxtest::ScriptedHelper>();
    helper_->exists = c.downloaded;
    helper_->version = c.downloaded ? "1.68.0.7" : "";
    now_ = kStart;
    if (c.stored >= 0) {
      // A negative elapsed time lands in the future: -86400 stores kStart + 86400, one day ahead
      // of the clock.
      Store(c.stored, kStart - c.elapsed);
    }
    auto updater = Make();
    if (c.current_first) {
      ASSERT_FALSE(updater->IsDownloadUpdateRequired("1.67.82.5"));
      ASSERT_EQ(StoredState(), "1");
    }
    // Drops what loading and the handshake before have logged, so that the expected line can only
    // come from the call under test.
    log_->Clear();
    EXPECT_EQ(updater->IsDownloadUpdateRequired("1.68.0.3"), c.required);
    EXPECT_EQ(StoredState(), c.state);
    EXPECT_EQ(helper_->installs.size(), c.installs ? 1u : 0u);
    if (c.installs) {
      EXPECT_EQ(helper_->installs[0].first, InstallerPath());
      EXPECT_FALSE(helper_->installs[0].second);
    }
    if (c.line != nullptr) {
      EXPECT_TRUE(log_->Contains(c.line));
    }
    // A handshake that merely waits must leave the stored time alone. If it renewed the time,
    // handshakes arriving more often than the wait would put off the retry forever: a state 3
    // stored at kStart - 300 has to keep that time to be given up one second later. Rows that ask
    // again in the same state, such as "initial pending, again", are left out.
    if (c.stored >= 0 && std::string(c.state) == std::to_string(c.stored) && !c.required) {
      EXPECT_EQ(storage_->Read()["last_update_time"].string_value(), std::to_string(kStart - c.elapsed));
    }
  }
}

// An installer already on disk at the first handshake takes the state from NONE straight to
// UPDATE_PENDING, a step outside the regular order. It is logged and carried out all the same, and
// the same call goes on to UPDATE_INITIATED, a regular step that must not be warned about.
TEST_F(AutoUpdaterTest, IrregularChangeIsWarnedAndSaved) {
  helper_->exists = true;
  helper_->version = "1.68.0";
  auto updater = Make();
  EXPECT_FALSE(updater->IsDownloadUpdateRequired("1.68.0"));
  EXPECT_TRUE(log_->Contains("[AutoUpdate]: Invalid state transition from NONE to UPDATE_PENDING"));
  EXPECT_FALSE(log_->Contains("Invalid state transition from UPDATE_PENDING"));
  EXPECT_EQ(StoredState(), "7");
  EXPECT_EQ(storage_->Read()["last_update_time"], Json(std::to_string(kStart)));
}

// The first handshake asks once and three more may ask again, so four answers are true in all. The
// fifth finds no attempts left and ends in state 4, the ordinary failed download, not in 8.
TEST_F(AutoUpdaterTest, InitialDownloadIsAskedForThreeTimesPerRun) {
  auto updater = Make();
  ASSERT_TRUE(updater->IsDownloadUpdateRequired("1.68.0"));
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // One second past the wait of 300, the smallest step that makes the updater act again.
    now_ += 301;
    EXPECT_TRUE(updater->IsDownloadUpdateRequired("1.68.0")) << attempt;
  }
  now_ += 301;
  EXPECT_FALSE(updater->IsDownloadUpdateRequired("1.68.0"));
  EXPECT_EQ(StoredState(), "4");
  EXPECT_TRUE(log_->Contains("No more initial download attempts left"));
}

// A target with the same first three parts or a lower version counts as current and stores 1. A
// target that cannot be parsed changes nothing, so the storage stays as empty as it was.
TEST_F(AutoUpdaterTest, VersionsThatCallForNoDownload) {
  struct Case {
    const char* name;
    std::string target;
    const char* state;  // stored afterwards; "" for nothing stored
  } cases[] = {
      {"only the fourth part differs", "1.67.82.9", "1"},
      {"lower target is never a downgrade", "1.60.0", "1"},
      {"invalid target", "", ""},
      {"not a dotted version", "1.x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storage_ = qxagent::MakeMemoryStorage();
    auto updater = Make();
    EXPECT_FALSE(updater->IsDownloadUpdateRequired(c.target));
    EXPECT_EQ(StoredState(), c.state);
  }
  // The log is not cleared between the cases, so this finds the line of the last one, "1.x". It
  // also shows the running version the other tests compare with, 1.67.82.1.
  EXPECT_TRUE(log_->Contains(
      "[AutoUpdate]: Invalid version format. latest: 1.x, min downgrade: 5.140.538.1, product: 1.67.82.1"));
}

// The refusal comes before the versions matter: a newer target and the running version each log
// the line once, which makes two, and nothing is stored for either.
TEST_F(AutoUpdaterTest, ConsoleModeNeverUpgrades) {
  auto updater = Make(true);
  for (const char* target : {"1.68.0", "1.67.82.1"}) {
    EXPECT_FALSE(updater->IsDownloadUpdateRequired(target));
  }
  EXPECT_EQ(log_->Count("Upgrade is NOT supported in console mode."), 2);
  EXPECT_TRUE(storage_->Read().is_null());
}

TEST_F(AutoUpdaterTest, StateAndTypeReadAsTheyStand) {
  Store(1, kStart);
  auto updater = Make();
  // A loaded CURRENT reads NONE; no install has been tried yet.
  EXPECT_EQ(updater->GetUpdateState(), auto_update::UpdateState::NONE);
  // The type describes an install that was tried, so asking for a download, further down, leaves
  // it UNKNOWN too.
  EXPECT_EQ(updater->GetUpdateType(), auto_update::UpdateType::UNKNOWN);

  ASSERT_TRUE(updater->IsDownloadUpdateRequired("1.68.0"));
  EXPECT_EQ(updater->GetUpdateState(), auto_update::UpdateState::DOWNLOAD_PENDING_INITIAL);
  EXPECT_EQ(updater->GetUpdateType(), auto_update::UpdateType::UNKNOWN);

  // Exactly the least number of characters that DownloadBinary takes. It is a multiple of four, so
  // it is valid base64 without padding.
  const std::string binary(1000000, 'A');
  struct Case {
    std::string version;
    bool installed;
    auto_update::UpdateState state;
    auto_update::UpdateType type;
  } cases[] = {
      {"1.0.0", false, auto_update::UpdateState::UPDATE_FAILED, auto_update::UpdateType::DOWNGRADE},
      {"1.68.0", true, auto_update::UpdateState::UPDATE_INITIATED, auto_update::UpdateType::UPGRADE},
      {"1.67.82.7", true, auto_update::UpdateState::UPDATE_INITIATED, auto_update::UpdateType::UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // Each download answers a request of its own: one pushed in another state is dropped.
    storage_ = qxagent::MakeMemoryStorage();
    updater = Make();
    ASSERT_TRUE(updater->IsDownloadUpdateRequired("1.68.0"));
    // The helper's answer to the install, which decides between UPDATE_INITIATED and
    // UPDATE_FAILED. It must be set before the push, since the install is asked for within that
    // call.
    helper_->update_result = c.installed;
    EXPECT_EQ(updater->On_NewVersionDownloaded(
                  Json(Json::object{{"agent_version", c.version}, {"agent_binary", binary}}), DownloadBinary),
              c.installed);
    EXPECT_EQ(updater->GetUpdateState(), c.state);
    EXPECT_EQ(updater->GetUpdateType(), c.type);
    // The stored number is the enum's own value, so renumbering UpdateState would misread what
    // earlier runs have saved.
    EXPECT_EQ(StoredState(), std::to_string(static_cast<int>(c.state)));
  }
}

// A start after Stop, as a handshake that is still being handled while the agent stops would make: no
// curl runs and neither callback is called.
TEST_F(AutoUpdaterTest, DirectDownloadAfterStopStartsNothing) {
  // Made by hand instead of with Make, which has no way to pass the stub that stands in for curl.
  auto_update::AutoUpdaterOptions options;
  options.clock = [this] { return std::chrono::system_clock::from_time_t(now_.load()); };
  options.curl_program = qxtest::WriteRecordingStub(dir_.path(), "curl");
  auto updater = auto_update::MakeAutoUpdater(storage_, false, helper_, settings_, options);
  // Brings the updater into the state that expects a download, so that only the Stop can be the
  // reason for the refusal below.
  ASSERT_TRUE(updater->IsDownloadUpdateRequired("1.68.0"));
  updater->Stop();
  std::atomic<int> callbacks{0};
  updater->StartDirectUpdateDownload(
      "1.68.0", "https://127.0.0.1:1/agent.deb", 600, [&] { ++callbacks; }, [&] { ++callbacks; });
  // Stop can be called again. It ends a running download, so the checks below do not race with one
  // that had started after all.
  updater->Stop();

  EXPECT_EQ(callbacks, 0);
  EXPECT_TRUE(qxtest::StubCalls(dir_.path(), "curl").empty());
  EXPECT_TRUE(log_->Contains("[AutoUpdate]: Update download not started: the self-updater is stopping."));
  EXPECT_FALSE(log_->Contains("[AutoUpdate]: Starting download version:"));
}

// The limit counts base64 characters, not decoded bytes: 999999 are refused, while 1000000 pass
// and give 1000000 / 4 * 3 = 750000 bytes.
TEST_F(AutoUpdaterTest, DownloadBinaryNeedsAMillionCharacters) {
  // The folder "out" does not exist yet; DownloadBinary has to create it for the second call to
  // succeed.
  const auto target = dir_.path() / "out" / "pkg.deb";
  qxtest::LogCapture log;
  EXPECT_FALSE(DownloadBinary(Json(Json::object{{"agent_binary", std::string(999999, 'Q')}}), target));
  EXPECT_TRUE(
      log->Contains("[AutoUpdate]: Downloaded binary size is 999999, malformed response from server"));
  EXPECT_FALSE(std::filesystem::exists(target));
  std::string text;
  // Four characters, 250000 times, make the 1000000 needed. The pattern 0, 1, 2 would show bytes
  // lost or out of order, which a text of equal bytes could not.
  for (int i = 0; i < 250000; ++i) {
    text += "AAEC";  // the bytes 0, 1, 2
  }
  ASSERT_EQ(text.size(), 1000000u);
  EXPECT_TRUE(DownloadBinary(Json(Json::object{{"agent_binary", text}}), target));
  std::string expected;
  for (int i = 0; i < 250000; ++i) {
    // The length is given because the literal begins with a zero byte; without it the string would
    // end there and be empty.
    expected += std::string("\0\1\2", 3);
  }
  EXPECT_EQ(qxtest::ReadFile(target), expected);
  EXPECT_TRUE(log->Contains("[AutoUpdate]: Downloaded binary size is 750000 bytes"));
}

// The state that asked for the download decides how a failed one is recorded: from 3 it becomes 4,
// from 2 it becomes 8. A refused install is recorded as 6 instead, since the download itself had
// succeeded.
TEST_F(AutoUpdaterTest, PushedPackagesInstallByTheirVersion) {
  const std::string binary(1000000, 'A');
  struct Case {
    const char* name;
    int stored;
    std::string version;
    std::string binary;
    bool result;
    const char* state;
    std::vector<bool> downgrades;  // the installs asked for
    const char* line;
  } cases[] = {
      {"upgrade", 3, "1.68.0", binary, true, "7", {false}, nullptr},
      {"same three parts",
       3,
       "1.67.82.9",
       binary,
       true,
       "7",
       {false},
       "[AutoUpdate]: Warning, wrong update type UNKNOWN"},
      {"downgrade refused", 2, "1.0.0", binary, false, "6", {true}, nullptr},
      {"short binary, pending", 3, "1.68.0", "QUFB", false, "4", {}, "Failed to extract the update"},
      {"short binary, initial", 2, "1.68.0", "QUFB", false, "8", {}, "Failed to extract the update"},
      // Only the states that asked for a download take one: a package pushed in any other is dropped
      // before anything is written or installed, and the state stays.
      {"pushed after a failed update",
       6,
       "1.68.0",
       binary,
       false,
       "6",
       {},
       "No download was asked for in this state; the download is dropped."},
      {"pushed with nothing asked", 0, "1.68.0", binary, false, "0", {}, "wrong state NONE"},
      {"pushed after an initiated update",
       7,
       "1.68.0",
       binary,
       false,
       "7",
       {},
       "wrong state UPDATE_INITIATED"},
      {"pushed after a failed download", 4, "1.68.0", binary, false, "4", {}, "wrong state DOWNLOAD_FAILED"},
      {"pushed to a console", 3, "1.68.0", binary, false, "3", {}, "NOT supported in console mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storage_ = qxagent::MakeMemoryStorage();
    helper_ = std::make_shared<qxtest::ScriptedHelper>();
    // The fake refuses downgrades as the Linux helper does.
    helper_->update_result = c.version != "1.0.0";
    Store(c.stored, kStart);
    // The rows share one folder, and an installer left by an earlier row would make the "dropped"
    // check below fail.
    std::filesystem::remove(InstallerPath());
    // The row's name switches console mode on, so renaming that row changes what it tests.
    auto updater = Make(std::string(c.name) == "pushed to a console");
    log_->Clear();
    EXPECT_EQ(
        updater->On_NewVersionDownloaded(
            Json(Json::object{{"agent_version", c.version}, {"agent_binary", c.binary}}), DownloadBinary),
        c.result);
    EXPECT_EQ(StoredState(), c.state);
    std::vector<bool> downgrades;
    // Keeps the downgrade flag of each install. Comparing the whole list also checks how many
    // there were: {} means that the helper was never asked.
    for (const auto& install : helper_->installs) {
      downgrades.push_back(install.second);
    }
    EXPECT_EQ(downgrades, c.downgrades);
    if (c.line != nullptr) {
      EXPECT_TRUE(log_->Contains(c.line));
    }
    // True for names that begin with "pushed". A new row for a dropped package needs such a name
    // to get the check that no file was written.
    if (std::string(c.name).rfind("pushed", 0) == 0) {
      EXPECT_FALSE(std::filesystem::exists(InstallerPath())) << "a dropped download was written";
    }
  }
}

// A package that fails verification counts as a failed download, state 4, not as a failed update,
// state 6. The helper is asked once to delete it and never to install it.
TEST_F(AutoUpdaterTest, UnverifiedPushedPackageIsDeleted) {
  helper_->verified = false;
  Store(3, kStart);
  auto updater = Make();
  EXPECT_FALSE(updater->On_NewVersionDownloaded(
      Json(Json::object{{"agent_version", "1.68.0"}, {"agent_binary", std::string(1000000, 'A')}}),
      DownloadBinary));
  EXPECT_EQ(StoredState(), "4");
  EXPECT_EQ(helper_->deletes, 1);
  EXPECT_TRUE(helper_->installs.empty());
}

TEST_F(AutoUpdaterTest, DirectDownloadSpreadsTheLinkLifetimeAndUsesTheProxy) {
  qxtest::ScopedProxyVariables variables;
  // Replaces the fixture's settings before the updater is made, as it is handed them only then.
  settings_ = qxtest::MakeProxyTestSettings(dir_, qxtest::ProxyConfig("http://u:p@127.0.0.1:3128", "yes"));
  auto_update::AutoUpdaterOptions options;
  options.clock = [this] { return std::chrono::system_clock::from_time_t(now_.load()); };
  options.curl_program = qxtest::WriteRecordingStub(dir_.path(), "curl", 22);
  auto updater = auto_update::MakeAutoUpdater(storage_, false, helper_, settings_, options);
  for (int timeout : {600, 4}) {
    SCOPED_TRACE(timeout);
    // A promise can be set only once, so each round has its own.
    std::promise<void> failed;
    // The first download's thread may still be ending just after its callback; a start refused as
    // "already in progress" calls neither callback, so try again.
    for (int attempt = 0; attempt < 3000; ++attempt) {
      // The start returns nothing, so a refusal shows only in the log: the same count before and
      // after means that the download was accepted. 3000 tries 10 ms apart allow about 30 seconds.
      const int refused = log_->Count("[AutoUpdate]: Update download already in progress.");
      updater->StartDirectUpdateDownload(
          "1.68.0", "https://127.0.0.1:1/agent.deb", timeout, [] { ADD_FAILURE() << "success"; },
          [&failed] { failed.set_value(); });
      if (log_->Count("[AutoUpdate]: Update download already in progress.") == refused) {
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(failed.get_future().wait_for(60s), std::future_status::ready);
    const auto calls = qxtest::StubCalls(dir_.path(), "curl");
    ASSERT_FALSE(calls.empty());
    std::string line;
    // The space after each argument makes the searches below match whole values: "--max-time 120 "
    // does not match 1200. Nor does "--max-time" match inside "--retry-max-time", which has a
    // single dash before "max".
    for (const std::string& argument : calls.back()) {
      line += argument + " ";
    }
    EXPECT_NE(line.find("--retry 5 "), std::string::npos) << line;
    EXPECT_NE(line.find("--retry-max-time " + std::to_string(timeout) + " "), std::string::npos) << line;
    // The link's lifetime is shared among the five retries: 600 seconds give 600 / 5 = 120 for one
    // transfer, while the retries together may use the full 600.
    EXPECT_NE(line.find("--max-time " + std::to_string(timeout / 5) + " "), std::string::npos) << line;
    // The proxy, with its user and password, has to reach curl through these two environment
    // variables.
    const auto environment = qxtest::StubEnvironment(dir_.path(), "curl");
    for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY"}) {
      EXPECT_NE(
          std::find(environment.begin(), environment.end(), std::string(name) + "=http://u:p@127.0.0.1:3128"),
          environment.end())
          << name;
    }
  }
  updater->Stop();
}

// The direct road with the real DEB helper, real curl against an https server on 127.0.0.1, and the stub
// systemd-run in place of the install.
class DirectDownloadTest : public qxtest::TempDirTest {
 protected:
  // The folder to serve must exist before the server starts. CURL_CA_BUNDLE makes the real curl
  // accept the self-signed certificate; without it every https download here would fail.
  void SetUp() override {
    platform_ = qxtest::StubPlatform(dir_.path(), qxagent::PackageType::DEB);
    qxtest::AssertStubPlatform(platform_, dir_.path());
    std::filesystem::create_directories(dir_.path() / "tls");
    const qxtest::TlsFiles tls = qxtest::MakeSelfSignedCertificate(dir_.path() / "tls");
    // Set before any thread of the test runs.
    ::setenv("CURL_CA_BUNDLE", tls.certificate.c_str(), 1);
    std::filesystem::create_directories(site_);
    server_ = qxtest::LocalHttpServer::ServeFolder(dir_.path(), site_, tls);
  }
  // The environment belongs to the whole process, so the variable would otherwise reach the tests
  // that run after this one.
  void TearDown() override { ::unsetenv("CURL_CA_BUNDLE"); }

  // Takes platform_ as it stands now, so a test that wants another package type sets it before
  // this call. The clock stands still at kStart, so no wait ever runs out in these tests.
  std::shared_ptr<auto_update::IAutoUpdater> Make() {
    auto_update::AutoUpdaterOptions options;
    options.clock = [] { return std::chrono::system_clock::from_time_t(kStart); };
    return auto_update::MakeAutoUpdater(
        storage_, false, auto_update::MakeInstallerHelper(auto_update::MakeInstallerHelperLinux(platform_)),
        settings_, options);
  }

  // Starts a download and returns the callback that ended it: "success", "failure".
  std::future<std::string> Start(auto_update::IAutoUpdater& updater, const std::string& url) {
    // Shared because both callbacks need the same promise and may run after this function has
    // returned. A start that is refused as already in progress calls neither, so its future never
    // holds a result and must be thrown away.
    auto promise = std::make_shared<std::promise<std::string>>();
    updater.StartDirectUpdateDownload(
        "1.68.0", url, 600, [promise] { promise->set_value("success"); },
        [promise] { promise->set_value("failure"); });
    return promise->get_future();
  }

  std::filesystem::path InstallerPath() const {
    return dir_.path() / "data" / "autoupdate" / "quorvex-agent.deb";
  }

  auto_update::LinuxPackagePlatform platform_;
  std::filesystem::path site_ = dir_.path() / "site";
  std::unique_ptr<qxtest::LocalHttpServer> server_;
  qxagent::IStorage::Ptr storage_ = qxagent::MakeMemoryStorage();
  qxagent::AgentSettingsManager::Ptr settings_ = qxtest::MakeTestSettings(dir_);
  qxtest::LogCapture log_;
};

TEST_F(DirectDownloadTest, ServedPackageIsVerifiedAndInstalled) {
  qxtest::BuildTestDeb(dir_.path(), site_ / "agent.deb", "1.68.0.2", "org-1\n");
  auto updater = Make();
  ASSERT_TRUE(updater->IsDownloadUpdateRequired("1.68.0"));
  auto done = Start(*updater, server_->Url("/agent.deb"));
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(done.get(), "success");
  EXPECT_TRUE(std::filesystem::exists(InstallerPath()));
  EXPECT_EQ(storage_->Read()["state"].string_value(), "7");
  EXPECT_TRUE(log_->Contains("changing state from NONE to DOWNLOAD_PENDING_INITIAL"));
  EXPECT_TRUE(log_->Contains("changing state from DOWNLOAD_PENDING_INITIAL to UPDATE_PENDING"));
  EXPECT_TRUE(log_->Contains("changing state from UPDATE_PENDING to UPDATE_INITIATED"));
  // The install is started as a separate process, so its recorded call is waited for before the
  // command is read.
  ASSERT_TRUE(qxtest::WaitForSystemdRunCalls(dir_.path(), 1));
  EXPECT_EQ(qxtest::DetachedCommand(dir_.path()),
            "/usr/bin/apt-get -o DPkg::Lock::Timeout=60 -y install -- \"" + InstallerPath().string() +
                "\"  > \"" + (dir_.path() / "logs" / "quorvex_agent_update.log").string() + "\" 2>&1");
  updater->Stop();
}

// The package differs from the accepted one in its organisation, "org-2" instead of "org-1", and
// that alone makes it fail. As it was the initial download, the state becomes 8.
TEST_F(DirectDownloadTest, ForeignPackageAndMissingPackageFail) {
  qxtest::BuildTestDeb(dir_.path(), site_ / "foreign.deb", "1.68.0.2", "org-2");
  auto updater = Make();
  ASSERT_TRUE(updater->IsDownloadUpdateRequired("1.68.0"));
  auto foreign = Start(*updater, server_->Url("/foreign.deb"));
  ASSERT_EQ(foreign.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(foreign.get(), "failure");
  EXPECT_FALSE(std::filesystem::exists(InstallerPath()));
  EXPECT_EQ(storage_->Read()["state"].string_value(), "8");
  // A second download after the first has ended starts. The first one's thread may still be ending just
  // after its callback; a start refused as "already in progress" calls neither callback, so try again.
  std::future<std::string> missing;
  for (int attempt = 0; attempt < 3000; ++attempt) {
    const int refused = log_->Count("[AutoUpdate]: Update download already in progress.");
    // Each try replaces the future of the refused one, so the wait below is on the download that
    // really started.
    missing = Start(*updater, server_->Url("/missing.deb"));
    if (log_->Count("[AutoUpdate]: Update download already in progress.") == refused) {
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(missing.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(missing.get(), "failure");
  // Two accepted downloads, two lines: a refused start does not log this one, however often the
  // loop had to try.
  EXPECT_EQ(log_->Count("[AutoUpdate]: Starting download version:1.68.0"), 2);
  EXPECT_FALSE(std::filesystem::exists(InstallerPath()));
  EXPECT_TRUE(qxtest::FileNamesIn(dir_.path() / "data" / "temp" / "updates").empty());
  EXPECT_TRUE(qxtest::StubCalls(dir_.path(), "systemd-run").empty());
}

TEST_F(DirectDownloadTest, StopEndsADownloadThatIsNeverAnswered) {
  // A listening socket that never accepts: curl connects and then waits for an answer.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  // The port is left at zero, so the system picks a free one, and getsockname reads it back for
  // the link.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // The system completes connections in the backlog by itself, so curl gets its connection
  // although nothing calls accept, and then waits for a TLS answer that never comes.
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/agent.deb";

  auto updater = Make();
  std::atomic<int> callbacks{0};
  updater->StartDirectUpdateDownload(
      "1.68.0", url, 600, [&] { ++callbacks; }, [&] { ++callbacks; });
  // The first download cannot have ended by itself, so this second start is certain to be refused,
  // and logs exactly one line.
  updater->StartDirectUpdateDownload(
      "1.68.0", url, 600, [&] { ++callbacks; }, [&] { ++callbacks; });
  EXPECT_EQ(log_->Count("[AutoUpdate]: Update download already in progress."), 1);
  const auto started = std::chrono::steady_clock::now();
  updater->Stop();
  // Far below the 600 seconds given to the link and the 120 of a single transfer, so only Stop can
  // have ended curl in this time.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  // Read after Stop has returned: a stopped download reports neither success nor failure.
  EXPECT_EQ(callbacks, 0);
  EXPECT_FALSE(std::filesystem::exists(InstallerPath()));
  EXPECT_TRUE(qxtest::FileNamesIn(dir_.path() / "data" / "temp" / "updates").empty());
  ::close(listener);
}

// The link comes from the server: only https is fetched, so neither a local file nor anyone on the path
// of a plain http link can supply the package that is installed as root.
TEST_F(DirectDownloadTest, LinksOtherThanHttpsFailBeforeCurlRuns) {
  // A package that would pass verification, as the control at the end shows, so a failure here can
  // only come from the link.
  qxtest::BuildTestDeb(dir_.path(), site_ / "agent.deb", "1.68.0.2", "org-1\n");
  auto plain = qxtest::LocalHttpServer::ServeFolder(dir_.path(), site_);
  for (const std::string& link :
       {std::string("file:///etc/hostname"), "file://" + (site_ / "agent.deb").string(),
        plain->Url("/agent.deb"), std::string("ftp://127.0.0.1:1/agent.deb")}) {
    SCOPED_TRACE(link);
    // Puts each link back at the first ask. With the clock standing still, a failure stored for
    // the link before would still be in its waiting time, and no download would be asked for.
    storage_ = qxagent::MakeMemoryStorage();
    auto updater = Make();
    ASSERT_TRUE(updater->IsDownloadUpdateRequired("1.68.0"));
    auto done = Start(*updater, link);
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(done.get(), "failure");
    EXPECT_TRUE(log_->Contains("Refused to download " + link + ": only https:// addresses are downloaded"));
    updater->Stop();
  }
  // No time to wait is needed, since every download has ended by now; a request would already have
  // been reported.
  EXPECT_FALSE(plain->WaitForLine("REQUEST ", 0ms));
  EXPECT_FALSE(std::filesystem::exists(InstallerPath()));
  EXPECT_TRUE(qxtest::FileNamesIn(dir_.path() / "data" / "temp" / "updates").empty());
  EXPECT_TRUE(qxtest::StubCalls(dir_.path(), "systemd-run").empty());

  // The control: the same package over https is fetched and installed.
  storage_ = qxagent::MakeMemoryStorage();
  auto updater = Make();
  ASSERT_TRUE(updater->IsDownloadUpdateRequired("1.68.0"));
  auto done = Start(*updater, server_->Url("/agent.deb"));
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(done.get(), "success");
  EXPECT_TRUE(std::filesystem::exists(InstallerPath()));
  updater->Stop();
}

// On a computer whose package type the helper does not support, the installer file has no name: the
// self-updater says so once and never downloads or writes a package (a pushed one used to land as a
// ".tmp" file inside the autoupdate folder itself).
TEST_F(DirectDownloadTest, UnsupportedPackageTypeDownloadsAndWritesNothing) {
  // Must come before Make, which builds the helper from this platform.
  platform_ = qxtest::StubPlatform(dir_.path(), qxagent::PackageType::Unsupported);
  qxtest::BuildTestDeb(dir_.path(), site_ / "agent.deb", "1.68.0.2", "org-1\n");
  auto updater = Make();
  for (int handshake = 0; handshake < 3; ++handshake) {
    EXPECT_FALSE(updater->IsDownloadUpdateRequired("1.68.0"));
  }
  EXPECT_EQ(log_->Count("[AutoUpdate]: Self-update is not supported for package type Unsupported"), 1);
  EXPECT_TRUE(storage_->Read().is_null());

  // A pushed package is refused before anything is written; nothing asked for it, so the state stays.
  std::string text;
  // A text of full length, so the refusal cannot come from the size check in DownloadBinary.
  for (int i = 0; i < 250000; ++i) {
    text += "AAEC";
  }
  EXPECT_FALSE(updater->On_NewVersionDownloaded(
      Json(Json::object{{"agent_version", "1.68.0"}, {"agent_binary", text}}), DownloadBinary));
  EXPECT_EQ(updater->GetUpdateState(), auto_update::UpdateState::NONE);
  // The folder may be missing or empty, but must not hold a file. The test for existence comes
  // first because is_empty throws on a missing path.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "data" / "autoupdate") &&
               !std::filesystem::is_empty(dir_.path() / "data" / "autoupdate"));

  // A direct download fails at once, on the caller's thread, without a request to the server.
  auto done = Start(*updater, server_->Url("/agent.deb"));
  // A wait of zero passes only if the callback ran before StartDirectUpdateDownload returned.
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(done.get(), "failure");
  EXPECT_FALSE(server_->WaitForLine("REQUEST ", 0ms));
  // Still one line after three handshakes, a push and a direct download.
  EXPECT_EQ(log_->Count("[AutoUpdate]: Self-update is not supported for package type Unsupported"), 1);
  EXPECT_TRUE(qxtest::StubCalls(dir_.path(), "systemd-run").empty());
  updater->Stop();
}

}  // namespace
