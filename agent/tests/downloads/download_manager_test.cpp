#include "downloads/download_manager.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "downloads/download_manager_internal.h"
#include "fakes/messages/recording_message_processor.h"
#include "foundation/errors/errors.h"
#include "foundation/json/json.h"
#include "foundation/text/base64.h"
#include "foundation/time/date_time.h"
#include "messages/message_processor.h"
#include "support/local_http_server.h"
#include "support/log_capture.h"
#include "support/proxy_test_settings.h"
#include "support/qx_error.h"
#include "support/shell_command.h"
#include "support/stub_program.h"
#include "support/temp_dir.h"
#include "support/test_settings.h"

namespace qxagent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kAgentId[] = "agent-7";
constexpr char kBuiltinName[] = "builtin_ab-1_7_builtin_file.dat";
constexpr char kServedPath[] = "builtin/ab-1_7_builtin/file.dat";

Json Config(const std::string& binary_id, const std::string& keep_until) {
  return Json(Json::object{{"binary_id", binary_id}, {"file_id", "file-1"}, {"keep_until", keep_until}});
}

Json Id(const std::string& binary_id) {
  return Json(Json::object{{"binary_id", binary_id}});
}

// A DOWNLOAD_PACKAGE_BINARY_METADATA_OUTPUT whose metadata is a small bencoded metainfo naming `file_name`.
Json MetadataOutput(const std::string& binary_id, const std::string& file_name) {
  const std::string bencode =
      "d6:lengthi42e4:name" + std::to_string(file_name.size()) + ":" + file_name + "12:piece lengthi16384ee";
  return Json(Json::object{{"message_type", "DOWNLOAD_PACKAGE_BINARY_METADATA_OUTPUT"},
                           {"binary_id", binary_id},
                           {"metadata", Base64Encode(reinterpret_cast<const unsigned char*>(bencode.data()),
                                                     static_cast<int>(bencode.size()))}});
}

std::string ErrorText(int code) {
  return qxerrors::GetErrorMessage(code);
}

// The served package, the https server on 127.0.0.1 that "Cloud Web Seed Host" names, and a curl that
// trusts the server's certificate; the manager's clock is the test's.
class DownloadManagerTest : public qxtest::TempDirTest {
 protected:
  void SetUp() override {
    settings_ = qxtest::MakeTestSettings(dir_, kAgentId);
    fs::create_directories(dir_.path() / "tls");
    const qxtest::TlsFiles tls = qxtest::MakeSelfSignedCertificate(dir_.path() / "tls");
    fs::create_directories(www_);
    server_ = qxtest::LocalHttpServer::ServeFolder(dir_.path(), www_, tls);
    SetHost("127.0.0.1:" + std::to_string(server_->port()));
    curl_ = qxtest::WriteStubProgram(
        dir_.path() / "bin", "curl",
        "export CURL_CA_BUNDLE=" + qxtest::ShellQuote(tls.certificate.string()) + "\nexec curl \"$@\"");
  }

  void TearDown() override {
    if (manager_) {
      manager_->Stop();
    }
    manager_.reset();
  }

  void SetHost(const std::string& host) {
    const Json item(Json::object{{"name", "Cloud Web Seed Host"}, {"value", host}, {"value_type", "string"}});
    const std::string etag = "etag-" + std::to_string(++etags_);
    settings_->GetAdvancedSettings()->Update(
        Json(Json::object{{"eTag", etag}, {"timestamp", 1}, {"settings", Json::array{item}}}));
    ASSERT_EQ(settings_->GetAdvancedSettings()->GetETag(), etag);
  }

  DownloadManagerOptions Options() {
    DownloadManagerOptions options;
    options.clock = [this] { return ToWallTime(Timestamp(now_.load())); };
    options.curl_program = curl_.string();
    return options;
  }

  void Make(DownloadManagerOptions options) {
    manager_ = MakeDownloadManagerWithOptions(processor_, settings_, std::move(options));
  }

  // Hands the manager the server's answer and waits until its download has ended: the record.
  Json Receive(const std::string& binary_id, const std::string& file_name) {
    const std::string ended = "Download of " + binary_id + " ended";
    const int before = log_->Count(ended);
    manager_->OnMetadataReceived(MetadataOutput(binary_id, file_name));
    EXPECT_TRUE(log_->WaitForCount(ended, before + 1)) << binary_id;
    return manager_->GetDownloadStatus(Id(binary_id));
  }

  fs::path Downloads() const { return dir_.path() / "data" / "downloads"; }
  fs::path Target(const std::string& binary_id) const {
    return Downloads() / GetDownloadFolderName(binary_id) / (binary_id + ".zip");
  }
  std::string At(int seconds) const { return FormatDateTime(Timestamp(now_.load() + seconds)); }

  qxtest::LogCapture log_;
  std::atomic<std::int64_t> now_{ParseDateTime("2026/01/10 12:00:00").Seconds()};
  AgentSettingsManager::Ptr settings_;
  const fs::path www_ = dir_.path() / "www";
  std::unique_ptr<qxtest::LocalHttpServer> server_;
  fs::path curl_;
  int etags_ = 0;
  const std::shared_ptr<qxtest::RecordingMessageProcessor> processor_ =
      std::make_shared<qxtest::RecordingMessageProcessor>();
  std::shared_ptr<IDownloadManager> manager_;
};

TEST_F(DownloadManagerTest, RequestedPackageIsDownloadedIntoItsFolder) {
  const std::string bytes = std::string("PK\x03\x04 package bytes \x00\xff", 22);
  dir_.Write(www_ / kServedPath, bytes);
  Make(Options());
  manager_->Start();

  manager_->RequestDownload(Config("bin-1", At(3600)));
  EXPECT_EQ(processor_->WaitForSent(1).at(0),
            Json(Json::object{{"message_type", "DOWNLOAD_PACKAGE_BINARY_METADATA"},
                              {"binary_id", "bin-1"},
                              {"agent_id", kAgentId}}));
  EXPECT_EQ(manager_->GetDownloadStatus(Id("bin-1")),
            Json(Json::object{
                {"status", "metadata_requested"}, {"request_deadline", At(900)}, {"keep_until", At(3600)}}));

  const Json record = Receive("bin-1", kBuiltinName);

  EXPECT_EQ(server_->WaitForLine("REQUEST "),
            std::string("REQUEST /") + kServedPath + "?x-quorvex-agent-id=" + kAgentId);
  EXPECT_EQ(record, Json(Json::object{{"status", "completed"},
                                      {"file_name", Target("bin-1").string()},
                                      {"folder_name", GetDownloadFolderName("bin-1")},
                                      {"keep_until", At(3600)}}));
  EXPECT_EQ(qxtest::ReadFile(Target("bin-1")), bytes);
  EXPECT_EQ(qxtest::FileNamesIn(Target("bin-1").parent_path()), std::vector<std::string>{"bin-1.zip"});

  // A completed binary is not asked for again, and its record stays as it is.
  const int enqueued = log_->Count("Enqueue metadata request");
  manager_->RequestDownload(Config("bin-1", At(7200)));
  EXPECT_EQ(log_->Count("Enqueue metadata request"), enqueued);
  EXPECT_EQ(manager_->GetDownloadStatus(Id("bin-1")), record);
}

TEST_F(DownloadManagerTest, FailedAnswersLeaveNoPackageAndALaterGoodAnswerCompletes) {
  const struct {
    const char* name;
    // False: the file is missing (404); true: it is served with a ".cut" marker. The good answer
    // that follows serves it whole.
    bool cut_short;
    int exit_code;
  } cases[] = {{"not found", false, 22}, {"body cut short", true, 18}};
  Make(Options());
  manager_->Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("bin-") + c.name;
    fs::remove_all(www_);
    if (c.cut_short) {
      dir_.Write(www_ / kServedPath, std::string(4096, 'p'));
      dir_.Write(www_ / (std::string(kServedPath) + ".cut"), "");
    }
    manager_->RequestDownload(Config(id, At(3600)));

    const Json failed = Receive(id, kBuiltinName);
    EXPECT_EQ(failed["status"].string_value(), "failed");
    EXPECT_EQ(failed["description"].string_value(),
              fmt::format("Package download failed with exit code {}.", c.exit_code));
    EXPECT_EQ(failed["keep_until"].string_value(), At(3600));
    EXPECT_FALSE(fs::exists(Target(id)));

    fs::remove_all(www_);
    dir_.Write(www_ / kServedPath, "good package");
    const Json completed = Receive(id, kBuiltinName);
    EXPECT_EQ(completed["status"].string_value(), "completed") << completed.dump();
    EXPECT_EQ(qxtest::ReadFile(Target(id)), "good package");
  }
}

TEST_F(DownloadManagerTest, StopDuringAnUnansweredRequestEndsTheDownloadAsTerminated) {
  dir_.Write(www_ / kServedPath, "package");
  dir_.Write(www_ / (std::string(kServedPath) + ".hang"), "");
  Make(Options());
  manager_->Start();
  manager_->OnMetadataReceived(MetadataOutput("bin-1", kBuiltinName));
  ASSERT_TRUE(server_->WaitForLine("REQUEST "));

  std::future<void> stopped = std::async(std::launch::async, [this] { manager_->Stop(); });
  ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);

  EXPECT_EQ(manager_->GetDownloadStatus(Id("bin-1")),
            Json(Json::object{{"status", "failed"},
                              {"description", ErrorText(qxerrors::kPackageDownloadTerminated)}}));
  EXPECT_FALSE(fs::exists(Target("bin-1")));

  // Stopping is final: no new worker, but the record still follows the server's answers.
  manager_->Start();
  manager_->OnMetadataReceived(MetadataOutput("bin-2", kBuiltinName));
  EXPECT_EQ(manager_->GetDownloadStatus(Id("bin-2")), Json(Json::object{{"status", "metadata_received"}}));
  EXPECT_EQ(log_->Count("Starting DownloadManager"), 1);
}

TEST_F(DownloadManagerTest, DownloadBeyondItsTimeLimitFails) {
  dir_.Write(www_ / kServedPath, "package");
  dir_.Write(www_ / (std::string(kServedPath) + ".hang"), "");
  DownloadManagerOptions options = Options();
  options.download_limit = 300ms;
  Make(std::move(options));
  manager_->Start();
  manager_->RequestDownload(Config("bin-1", At(3600)));
  const Json record = Receive("bin-1", kBuiltinName);
  EXPECT_EQ(record["description"].string_value(), ErrorText(qxerrors::kPackageDownloadTimedOut));
  EXPECT_FALSE(fs::exists(Target("bin-1")));
}

TEST_F(DownloadManagerTest, HostileBinaryIdsAreRefusedAndTouchNothing) {
  dir_.Write("x.zip", "mine");
  dir_.Write("victim.zip", "mine too");
  dir_.Write(www_ / kServedPath, "package");
  Make(Options());
  manager_->Start();
  const std::map<fs::path, std::string> before = {{dir_.path() / "x.zip", "mine"},
                                                  {dir_.path() / "victim.zip", "mine too"}};
  const std::string ids[] = {"../../x", (dir_.path() / "victim").string(), "a/b", std::string("a\0b", 3),
                             std::string("x\0/../../../x", 13)};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_QX_ERROR(manager_->OnMetadataReceived(MetadataOutput(id, kBuiltinName)),
                    qxerrors::kDownloadMetadataBroken);
    EXPECT_EQ(manager_->GetDownloadStatus(Id(id))["description"].string_value(),
              ErrorText(qxerrors::kUnknownPackageDownloadStatus));
  }
  // The queue is worked in order: had a hostile id been queued, it would have run before this one.
  manager_->RequestDownload(Config("good", At(3600)));
  const Json good = Receive("good", kBuiltinName);
  EXPECT_EQ(good["status"].string_value(), "completed") << good.dump();
  EXPECT_EQ(log_->Count("Starting download of"), 1);
  for (const auto& [path, content] : before) {
    EXPECT_EQ(qxtest::ReadFile(path), content) << path.string();
  }
  EXPECT_EQ(qxtest::FileNamesIn(Downloads()), std::vector<std::string>{GetDownloadFolderName("good")});
}

TEST_F(DownloadManagerTest, BrokenMetadataMessagesAreRefused) {
  Make(Options());
  const Json messages[] = {
      Json(Json::object{{"binary_id", "bin-1"}}),
      Json(Json::object{{"metadata", "ZA=="}}),
      Json(Json::object{{"binary_id", ""}, {"metadata", "ZA=="}}),
  };
  for (const Json& message : messages) {
    SCOPED_TRACE(message.dump());
    EXPECT_QX_ERROR(manager_->OnMetadataReceived(message), qxerrors::kDownloadMetadataBroken);
  }
  EXPECT_EQ(manager_->GetDownloadStatus(Id("bin-1"))["description"].string_value(),
            ErrorText(qxerrors::kUnknownPackageDownloadStatus));
}

TEST_F(DownloadManagerTest, HostileHostsFailTheDownloadBeforeCurlRuns) {
  const fs::path bin = dir_.path() / "recording";
  DownloadManagerOptions options = Options();
  options.curl_program = qxtest::WriteRecordingStub(bin, "curl").string();
  Make(std::move(options));
  manager_->Start();
  const std::string hosts[] = {"h\"; touch pwned; \"",
                               "$(touch pwned)",
                               "`touch pwned`",
                               "h\ntouch pwned",
                               "h/elsewhere",
                               "user@h",
                               "h?x=",
                               "h#x",
                               ""};
  int n = 0;
  for (const std::string& host : hosts) {
    SCOPED_TRACE(host);
    SetHost(host);
    const std::string id = "bin-" + std::to_string(++n);
    manager_->RequestDownload(Config(id, At(3600)));
    const Json record = Receive(id, kBuiltinName);
    EXPECT_EQ(record["status"].string_value(), "failed");
    EXPECT_NE(record["description"].string_value().find("\"" + host + "\""), std::string::npos)
        << record["description"].string_value();
  }
  EXPECT_TRUE(qxtest::StubCalls(bin, "curl").empty());
  EXPECT_FALSE(fs::exists(dir_.path() / "pwned"));

  // The same stub runs for an acceptable host, so its silence above means something.
  SetHost("127.0.0.1:1");
  Receive("bin-ok", kBuiltinName);
  EXPECT_EQ(qxtest::StubCalls(bin, "curl").size(), 1u);
}

TEST_F(DownloadManagerTest, RequestDownloadAsksAgainUntilAnsweredAndKeepsTheLaterKeepUntil) {
  Make(Options());
  manager_->RequestDownload(Config("bin-1", At(3600)));
  manager_->RequestDownload(Config("bin-1", At(7200)));
  manager_->RequestDownload(Config("bin-1", At(60)));
  EXPECT_EQ(processor_->WaitForSent(3).size(), 3u);
  EXPECT_EQ(manager_->GetDownloadStatus(Id("bin-1")),
            Json(Json::object{
                {"status", "metadata_requested"}, {"request_deadline", At(900)}, {"keep_until", At(7200)}}));

  // Metadata of a binary never asked for gives a record with that one key.
  manager_->OnMetadataReceived(MetadataOutput("bin-2", kBuiltinName));
  EXPECT_EQ(manager_->GetDownloadStatus(Id("bin-2")), Json(Json::object{{"status", "metadata_received"}}));
  // An answered binary is not asked for again.
  manager_->RequestDownload(Config("bin-2", At(3600)));
  EXPECT_EQ(log_->Count("Enqueue metadata request"), 3);
}

TEST_F(DownloadManagerTest, MetadataRequestThatCannotBeSentIsLogged) {
  processor_->SetAccepting(false);
  Make(Options());
  manager_->RequestDownload(Config("bin-1", At(3600)));
  EXPECT_TRUE(log_->WaitFor("Metadata request was not sent"));

  std::shared_ptr<IDownloadManager> orphan =
      MakeDownloadManagerWithOptions(std::weak_ptr<IMessageProcessor>(), settings_, Options());
  orphan->RequestDownload(Config("bin-1", At(3600)));
  EXPECT_TRUE(log_->WaitFor("Can't get message processor"));
}

TEST_F(DownloadManagerTest, RequestRefusedWhileOfflineGoesOutWhenTheServerAcceptsASession) {
  // The queue's worker runs only when woken: the request is asked again only because the accepted
  // session wakes it.
  DownloadManagerOptions options = Options();
  options.metadata_queue.worker_period = std::chrono::hours(1);
  processor_->SetAccepting(false);
  Make(options);
  manager_->RequestDownload(Config("bin-1", At(3600)));
  ASSERT_TRUE(log_->WaitFor("Metadata request was not sent"));
  // The first pass and the one the request woke may both have offered it.
  const std::size_t refused = processor_->WaitForSent(1).size();

  processor_->SetAccepting(true);
  // What the processor does when the server accepts a session: it tells the subscribers of the event.
  const std::vector<std::shared_ptr<IMessageHandler>> handlers = processor_->Handlers();
  ASSERT_FALSE(handlers.empty());
  const std::shared_ptr<IMessageHandler> waker = handlers.back();
  EXPECT_EQ(waker->GetEventNames(), std::vector<std::string>{kWaitHandshake});
  EXPECT_TRUE(waker->GetMessageTypes().empty());
  waker->OnSetEvent(kWaitHandshake);
  waker->OnResetEvent(kWaitHandshake);
  const std::vector<Json> sent = processor_->WaitForSent(refused + 1);
  ASSERT_GT(sent.size(), refused);
  EXPECT_EQ(sent.back()["binary_id"], Json("bin-1"));
}

TEST_F(DownloadManagerTest, CleanupFailsLateRequestsAndRemovesExpiredDownloads) {
  dir_.Write(www_ / kServedPath, "package");
  const fs::path stale = dir_.Write(Downloads() / GetDownloadFolderName("stale") / "stale.zip", "zip");
  Make(Options());
  manager_->Start();
  manager_->RequestDownload(Config("kept", At(3600)));
  ASSERT_EQ(Receive("kept", kBuiltinName)["status"].string_value(), "completed");
  manager_->RequestDownload(Config("short", At(600)));
  ASSERT_EQ(Receive("short", kBuiltinName)["status"].string_value(), "completed");
  manager_->RequestDownload(Config("unanswered", At(3600)));
  // The first pass removed the folder that no record keeps.
  EXPECT_FALSE(fs::exists(stale.parent_path()));

  now_ += 900;
  // Every pass cleans up first. A pass that started before the clock moved may take the first answer;
  // the one that takes the second starts after it, so its cleanup runs at the new time.
  for (const std::string id : {"first", "trigger"}) {
    manager_->RequestDownload(Config(id, At(3600)));
    Receive(id, "no name");
  }

  EXPECT_EQ(manager_->GetDownloadStatus(Id("unanswered")),
            Json(Json::object{{"status", "failed"},
                              {"description", ErrorText(qxerrors::kDownloadMetadataRequestFailed)},
                              {"request_deadline", At(0)},
                              {"keep_until", At(2700)}}));
  EXPECT_EQ(manager_->GetDownloadStatus(Id("short"))["description"].string_value(),
            ErrorText(qxerrors::kUnknownPackageDownloadStatus));
  EXPECT_EQ(manager_->GetDownloadStatus(Id("kept"))["status"].string_value(), "completed");
  EXPECT_TRUE(fs::exists(Target("kept")));
  EXPECT_FALSE(fs::exists(Target("short").parent_path()));
  // A name that fits neither pattern fails with the custom-name error.
  EXPECT_EQ(manager_->GetDownloadStatus(Id("trigger")),
            Json(Json::object{{"status", "failed"},
                              {"description", "Custom download package has an invalid name: no name"},
                              {"keep_until", At(3600)}}));
}

// "downloads_path" naming a folder shared with an operator's data: the agent's clean-up leaves the
// operator's entries, says why, and still removes its own stale folder beside them (found from outside:
// one stray entry used to stop every clean-up).
TEST_F(DownloadManagerTest, CleanupLeavesAnOperatorsDataAndRemovesTheAgentsStaleFolderBesideIt) {
  dir_.Write(www_ / kServedPath, "package");
  const fs::path backup = dir_.Write(Downloads() / "operator_backup" / "db.dump", "database");
  fs::create_directories(Downloads() / "other_app_cache");
  const fs::path stale = dir_.Write(Downloads() / GetDownloadFolderName("stale") / "stale.zip", "zip");
  const std::string refused = "Downloads folder (" + Downloads().string() + ") holds ";
  Make(Options());
  manager_->Start();
  for (const std::string id : {"bin-1", "bin-2", "bin-3"}) {
    manager_->RequestDownload(Config(id, At(3600)));
    ASSERT_EQ(Receive(id, kBuiltinName)["status"].string_value(), "completed");
  }

  EXPECT_EQ(log_->Count(refused), 2);
  for (const qxtest::LogRecord& record : log_.sink().Records()) {
    if (record.text.starts_with(refused)) {
      EXPECT_EQ(record.level, qxlogger::TL::Error) << record.text;
    }
  }
  EXPECT_EQ(qxtest::ReadFile(backup), "database");
  EXPECT_TRUE(fs::is_directory(Downloads() / "other_app_cache"));
  EXPECT_FALSE(fs::exists(stale.parent_path()));
  for (const std::string id : {"bin-1", "bin-2", "bin-3"}) {
    EXPECT_TRUE(fs::exists(Target(id))) << id;
  }
}

// Entries of a download folder's name that the agent did not make: a folder holding another user's file is
// named once
// and left while the agent's own stale folder beside it goes; a link of such a name is named once and
// what it leads to stays, whatever the passes.
TEST_F(DownloadManagerTest, CleanupLeavesAnotherUsersDownloadFolderAndALinkOfADownloadsName) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give a folder to another user";
  }
  dir_.Write(www_ / kServedPath, "package");
  const fs::path theirs = dir_.Write(Downloads() / GetDownloadFolderName("theirs") / "theirs.zip", "theirs");
  ASSERT_EQ(::chown(theirs.parent_path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  const fs::path stale = dir_.Write(Downloads() / GetDownloadFolderName("stale") / "stale.zip", "zip");
  Make(Options());
  manager_->Start();
  for (const std::string id : {"bin-1", "bin-2"}) {
    manager_->RequestDownload(Config(id, At(3600)));
    ASSERT_EQ(Receive(id, kBuiltinName)["status"].string_value(), "completed");
  }
  EXPECT_EQ(qxtest::ReadFile(theirs), "theirs");
  EXPECT_EQ(log_->Count("holds " + theirs.parent_path().string() + ", which the agent did not make"), 1);
  // Control: the agent's own stale folder went.
  EXPECT_FALSE(fs::exists(stale.parent_path()));

  const fs::path outside = dir_.Write("outside/file.dat", "must stay");
  const fs::path link = Downloads() / GetDownloadFolderName("linked");
  fs::create_directory_symlink(outside.parent_path(), link);
  for (const std::string id : {"bin-3", "bin-4"}) {
    manager_->RequestDownload(Config(id, At(3600)));
    ASSERT_EQ(Receive(id, kBuiltinName)["status"].string_value(), "completed");
  }
  EXPECT_EQ(qxtest::ReadFile(outside), "must stay");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(log_->Count("holds " + link.string() + ", which the agent did not make"), 1);
}

// Another user's file at a download's working name is not removed to make the agent's own: the download
// fails and the file stays, named once; a download before it (the control) completes. The clean-ups leave
// the folder holding it, as another user's file makes it no folder of the manager's.
TEST_F(DownloadManagerTest, AnotherUsersFileAtADownloadsWorkingNameIsLeftAndTheDownloadFails) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give a file to another user";
  }
  dir_.Write(www_ / kServedPath, "package");
  const fs::path theirs = dir_.Write(Downloads() / GetDownloadFolderName("bin-2") / "file.dat", "theirs");
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  Make(Options());
  manager_->Start();
  manager_->RequestDownload(Config("bin-1", At(3600)));
  ASSERT_EQ(Receive("bin-1", kBuiltinName)["status"].string_value(), "completed");
  EXPECT_EQ(qxtest::ReadFile(Target("bin-1")), "package");

  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    manager_->RequestDownload(Config("bin-2", At(3600)));
    EXPECT_EQ(Receive("bin-2", kBuiltinName)["status"].string_value(), "failed");
  }
  EXPECT_EQ(qxtest::ReadFile(theirs), "theirs");
  EXPECT_EQ(log_->Count("Not removing " + theirs.string() + ": it belongs to user 65534"), 1);
  // Named by the removal rule alone: the failure logged at each attempt gives the bare name.
  EXPECT_EQ(log_->Count(theirs.string()), 1);
  EXPECT_EQ(log_->Count("Cannot open file 'file.dat' for writing"), 2);
}

// The package storage is reached as the agent reaches its server: through the configured proxy, or
// directly when none is configured; a forced proxy that cannot be used fails the download rather than be
// gone around.
TEST_F(DownloadManagerTest, PackageDownloadGoesThroughTheConfiguredProxy) {
  qxtest::ScopedProxyVariables variables;
  dir_.Write(www_ / kServedPath, "package");
  auto proxy = qxtest::LocalHttpServer::Proxy(dir_.path());
  const std::string credentials = "Basic dXNlcjpzZWNyZXQ=";  // user:secret
  const std::string proxy_at = "127.0.0.1:" + std::to_string(proxy->port());
  const struct {
    const char* name;
    Json proxy;
    bool proxied;
    // Empty: the download completes.
    std::string failure;
  } cases[] = {
      {"configured proxy", qxtest::ProxyConfig("http://user:secret@" + proxy_at, "yes"), true, ""},
      {"no proxy", Json(), false, ""},
      {"a forced proxy the agent cannot use", qxtest::ProxyConfig("socks5://user:secret@" + proxy_at, "yes"),
       false,
       "The proxy in force cannot be used: the proxy URL of the configuration (proxy\\url) cannot be used: its scheme \"socks5\" is not supported"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_ = qxtest::MakeProxyTestSettings(dir_, c.proxy);
    SetHost("127.0.0.1:" + std::to_string(server_->port()));
    Make(Options());
    manager_->Start();
    const std::string id = "bin-" + std::to_string(++n);

    manager_->RequestDownload(Config(id, At(3600)));
    const Json record = Receive(id, kBuiltinName);

    if (c.failure.empty()) {
      EXPECT_EQ(record["status"].string_value(), "completed") << record.dump();
      EXPECT_EQ(qxtest::ReadFile(Target(id)), "package");
      EXPECT_TRUE(server_->WaitForLine("REQUEST "));
    } else {
      EXPECT_EQ(record["status"].string_value(), "failed") << record.dump();
      EXPECT_NE(record["description"].string_value().find(c.failure), std::string::npos) << record.dump();
      EXPECT_EQ(record["description"].string_value().find("secret"), std::string::npos) << record.dump();
      EXPECT_FALSE(fs::exists(Target(id)));
      // Nothing went to the package storage around the proxy.
      EXPECT_FALSE(server_->WaitForLine("REQUEST ", 0ms));
    }
    // The proxy reports a request before it forwards it, so a used proxy has reported by now.
    const std::optional<std::string> seen = proxy->WaitForLine("PROXY ", 0ms);
    if (c.proxied) {
      EXPECT_EQ(seen.value_or("nothing"),
                "PROXY CONNECT 127.0.0.1:" + std::to_string(server_->port()) + " HTTP/1.1|" + credentials);
    } else {
      EXPECT_FALSE(seen) << *seen;
    }
    manager_->Stop();
  }
}

}  // namespace
}  // namespace qxagent
