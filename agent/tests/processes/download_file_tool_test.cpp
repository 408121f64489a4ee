#include "processes/download_file_tool.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "foundation/errors/errors.h"
#include "processes/download_file_tool_internal.h"
#include "support/local_http_server.h"
#include "support/log_capture.h"
#include "support/qx_error.h"
#include "support/shell_command.h"
#include "support/stub_program.h"
#include "support/temp_dir.h"

namespace download_tool {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPackage = "agent package bytes\n";

// Every download test talks to 127.0.0.1 only: whatever proxy the test inherited is cleared.
void ClearProxyVariables() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY", "CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    ::unsetenv(name);
  }
}

std::vector<std::filesystem::path> FilesIn(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    files.push_back(entry.path());
  }
  return files;
}

bool IsDownloadFileName(const std::filesystem::path& path) {
  return std::regex_match(path.filename().string(), std::regex("download[0-9]+\\.tmp"));
}

// Retries off, so that a failure ends at once; every other option keeps its default.
DownloadFileToolOptions NoRetries() {
  DownloadFileToolOptions options;
  options.retries = 0;
  return options;
}

// The site is served over https (the tool downloads nothing else) with a certificate that curl trusts
// through CURL_CA_BUNDLE, unless a test says otherwise.
class DownloadFileToolTest : public qxtest::TempDirTest {
 protected:
  void SetUp() override {
    ClearProxyVariables();
    folder_ = dir_.path() / "downloads";
    std::filesystem::create_directories(folder_);
    site_ = dir_.path() / "site";
    dir_.Write("site/package.deb", kPackage);
    std::filesystem::create_directories(dir_.path() / "tls");
    tls_ = qxtest::MakeSelfSignedCertificate(dir_.path() / "tls");
    ::setenv("CURL_CA_BUNDLE", tls_.certificate.c_str(), 1);
  }

  void TearDown() override { ::unsetenv("CURL_CA_BUNDLE"); }

  std::unique_ptr<qxtest::LocalHttpServer> Serve() {
    return qxtest::LocalHttpServer::ServeFolder(dir_.path(), site_, tls_);
  }
  std::unique_ptr<qxtest::LocalHttpServer> ServePlainHttp() {
    return qxtest::LocalHttpServer::ServeFolder(dir_.path(), site_);
  }

  std::filesystem::path folder_;
  std::filesystem::path site_;
  qxtest::TlsFiles tls_;
  qxtest::LogCapture log_;
};

TEST(CurlCommandLineTest, HoldsTheOptionsInWholeSecondsThenTheOutputAndTheUrl) {
  DownloadFileToolOptions custom;
  custom.retries = 2;
  custom.retry_delay = 3s;
  custom.retry_max_time = 120s;
  custom.connect_timeout = 4s;
  custom.max_time = 60s;
  struct Case {
    const char* name;
    DownloadFileToolOptions options;
    std::vector<std::string> expected;
  } cases[] = {
      {"defaults",
       DownloadFileToolOptions(),
       {"-sS",
        "--fail",
        "--globoff",
        "--tlsv1.2",
        "--proto",
        "=https",
        "--proto-redir",
        "=https",
        "--retry",
        "5",
        "--retry-delay",
        "30",
        "--retry-max-time",
        "900",
        "--connect-timeout",
        "15",
        "--max-time",
        "1800",
        "-o",
        "/d/download1.tmp",
        "https://h/p?a=1&b=2"}},
      {"custom",
       custom,
       {"-sS",
        "--fail",
        "--globoff",
        "--tlsv1.2",
        "--proto",
        "=https",
        "--proto-redir",
        "=https",
        "--retry",
        "2",
        "--retry-delay",
        "3",
        "--retry-max-time",
        "120",
        "--connect-timeout",
        "4",
        "--max-time",
        "60",
        "-o",
        "/d/download1.tmp",
        "https://h/p?a=1&b=2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildCurlArguments(c.options, "/d/download1.tmp", "https://h/p?a=1&b=2"), c.expected);
  }
}

TEST(CurlEnvironmentTest, SetsBothSpellingsOfEachGivenProxyAndNothingForAnEmptyOne) {
  using Map = std::unordered_map<std::string, std::string>;
  struct Case {
    const char* name;
    std::string http;
    std::string https;
    Map expected;
  } cases[] = {
      {"no proxy", "", "", {}},
      {"http only", "http://p:1", "", {{"http_proxy", "http://p:1"}, {"HTTP_PROXY", "http://p:1"}}},
      {"https only",
       "",
       "http://u:pw@p:2",
       {{"https_proxy", "http://u:pw@p:2"}, {"HTTPS_PROXY", "http://u:pw@p:2"}}},
      {"both",
       "http://p:1",
       "http://p:2",
       {{"http_proxy", "http://p:1"},
        {"HTTP_PROXY", "http://p:1"},
        {"https_proxy", "http://p:2"},
        {"HTTPS_PROXY", "http://p:2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadFileToolOptions options;
    options.http_proxy = c.http;
    options.https_proxy = c.https;
    EXPECT_EQ(BuildCurlEnvironment(options), c.expected);
  }
}

TEST_F(DownloadFileToolTest, StartsCurlWithTheOptionsOnItsCommandLineAndTheProxiesOnlyInItsEnvironment) {
  const std::filesystem::path curl = qxtest::WriteRecordingStub(dir_.path(), "curl");
  DownloadFileToolOptions options;
  options.https_proxy = "http://user:secret@127.0.0.1:3128";
  auto tool = MakeDownloadFileTool(folder_, options, curl);

  ASSERT_TRUE(tool->StartDownload("https://127.0.0.1/agent.deb"));
  ASSERT_TRUE(tool->WaitForComplete([] { return false; }));

  const std::filesystem::path result = tool->GetResultPath();
  EXPECT_EQ(result.parent_path(), folder_);
  EXPECT_TRUE(IsDownloadFileName(result)) << result.string();
  const auto calls = qxtest::StubCalls(dir_.path(), "curl");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], BuildCurlArguments(options, result, "https://127.0.0.1/agent.deb"));
  for (const std::string& argument : calls[0]) {
    EXPECT_EQ(argument.find("secret"), std::string::npos) << argument;
  }
  const auto environment = qxtest::StubEnvironment(dir_.path(), "curl");
  const auto has = [&](const std::string& line) {
    return std::find(environment.begin(), environment.end(), line) != environment.end();
  };
  EXPECT_TRUE(has("https_proxy=http://user:secret@127.0.0.1:3128"));
  EXPECT_TRUE(has("HTTPS_PROXY=http://user:secret@127.0.0.1:3128"));
  EXPECT_TRUE(has("LANG=en_US.UTF-8"));
  for (const std::string& line : environment) {
    EXPECT_FALSE(line.starts_with("http_proxy=") || line.starts_with("HTTP_PROXY=")) << line;
  }
}

TEST_F(DownloadFileToolTest, DownloadsAFileIntoItsTemporaryFileUntilTheCallerMovesItAway) {
  auto server = Serve();
  auto tool = MakeDownloadFileTool(folder_, NoRetries());

  ASSERT_TRUE(tool->StartDownload(server->Url("/package.deb")));
  ASSERT_TRUE(tool->WaitForComplete([] { return false; }));

  EXPECT_TRUE(tool->IsSucceeded());
  const std::filesystem::path result = tool->GetResultPath();
  EXPECT_EQ(FilesIn(folder_), std::vector<std::filesystem::path>{result});
  EXPECT_TRUE(IsDownloadFileName(result)) << result.string();
  EXPECT_EQ(qxtest::ReadFile(result), kPackage);
  EXPECT_TRUE(log_->Contains("Download successfully completed " + result.string()));

  const std::filesystem::path destination = dir_.path() / "agent.deb";
  std::filesystem::rename(result, destination);
  tool.reset();
  EXPECT_EQ(qxtest::ReadFile(destination), kPackage);
}

TEST_F(DownloadFileToolTest, ReleasingTheToolOrStartingAgainRemovesAFileNotMovedAway) {
  auto server = Serve();
  auto tool = MakeDownloadFileTool(folder_, NoRetries());
  ASSERT_TRUE(tool->StartDownload(server->Url("/package.deb")));
  ASSERT_TRUE(tool->WaitForComplete([] { return false; }));
  const std::filesystem::path first = tool->GetResultPath();

  ASSERT_TRUE(tool->StartDownload(server->Url("/package.deb")));
  EXPECT_FALSE(std::filesystem::exists(first));
  ASSERT_TRUE(tool->WaitForComplete([] { return false; }));
  const std::filesystem::path second = tool->GetResultPath();
  EXPECT_NE(second, first);
  EXPECT_EQ(qxtest::ReadFile(second), kPackage);

  tool.reset();
  EXPECT_TRUE(FilesIn(folder_).empty());
}

TEST_F(DownloadFileToolTest, DownloadsOverHttpsOnlyFromAServerWhoseCertificateIsTrusted) {
  const qxtest::TlsFiles& tls = tls_;
  auto server = Serve();
  struct Case {
    const char* name;
    bool trusted;
  } cases[] = {{"trusted through CURL_CA_BUNDLE", true}, {"untrusted", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.trusted) {
      ::setenv("CURL_CA_BUNDLE", tls.certificate.c_str(), 1);
    } else {
      ::unsetenv("CURL_CA_BUNDLE");
    }
    auto tool = MakeDownloadFileTool(folder_, NoRetries());
    ASSERT_TRUE(tool->StartDownload(server->Url("/package.deb")));
    EXPECT_EQ(tool->WaitForComplete([] { return false; }), c.trusted);
    EXPECT_EQ(tool->IsSucceeded(), c.trusted);
    if (c.trusted) {
      EXPECT_EQ(qxtest::ReadFile(tool->GetResultPath()), kPackage);
    } else {
      EXPECT_TRUE(tool->GetResultPath().empty());
      EXPECT_TRUE(FilesIn(folder_).empty());
    }
  }
}

TEST_F(DownloadFileToolTest, AnHttpErrorStatusFailsWithCurlsMessageAndLeavesNoFile) {
  auto server = Serve();
  auto tool = MakeDownloadFileTool(folder_, NoRetries());
  const std::string url = server->Url("/missing.deb");

  ASSERT_TRUE(tool->StartDownload(url));
  // An empty stop predicate never asks for a stop, also when it is consulted after the failure.
  EXPECT_FALSE(tool->WaitForComplete({}));

  EXPECT_FALSE(tool->IsSucceeded());
  EXPECT_TRUE(tool->GetResultPath().empty());
  EXPECT_TRUE(FilesIn(folder_).empty());
  const auto lines = log_->Texts();
  const auto failure = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.starts_with("Failed to download " + url + ". curl output:");
  });
  ASSERT_NE(failure, lines.end());
  EXPECT_NE(failure->find("404"), std::string::npos) << *failure;
  EXPECT_TRUE(failure->ends_with(".")) << *failure;
}

TEST_F(DownloadFileToolTest, StopsCurlWhenTheRetryMaxTimeHasPassed) {
  auto server = Serve();
  DownloadFileToolOptions options = NoRetries();
  options.retry_max_time = 1s;
  auto tool = MakeDownloadFileTool(folder_, options);
  const std::string url = server->Url("/hang");

  ASSERT_TRUE(tool->StartDownload(url));
  EXPECT_FALSE(tool->WaitForComplete([] { return false; }));

  ASSERT_TRUE(server->WaitForLine("REQUEST /hang", 0ms));
  EXPECT_FALSE(tool->IsSucceeded());
  EXPECT_TRUE(tool->GetResultPath().empty());
  EXPECT_TRUE(FilesIn(folder_).empty());
  EXPECT_TRUE(log_->Contains("Failed to download " + url + ". curl output:"));
}

TEST_F(DownloadFileToolTest, AStopRequestAbortsTheDownload) {
  auto server = Serve();
  auto tool = MakeDownloadFileTool(folder_, NoRetries());
  const std::string url = server->Url("/hang");
  bool requested = false;
  // Asks for a stop once the server is serving curl's request.
  const auto stop = [&] {
    requested = requested || server->WaitForLine("REQUEST /hang", 0ms).has_value();
    return requested;
  };

  ASSERT_TRUE(tool->StartDownload(url));
  EXPECT_FALSE(tool->WaitForComplete(stop));

  EXPECT_TRUE(requested);
  EXPECT_FALSE(tool->IsSucceeded());
  EXPECT_TRUE(FilesIn(folder_).empty());
  EXPECT_TRUE(log_->Contains("Failed to download " + url + ". Aborted."));
}

TEST_F(DownloadFileToolTest, ASecondStartWhileCurlRunsIsRefusedAndCancelRemovesTheFile) {
  auto server = Serve();
  auto tool = MakeDownloadFileTool(folder_, NoRetries());
  ASSERT_TRUE(tool->StartDownload(server->Url("/hang")));
  ASSERT_TRUE(server->WaitForLine("REQUEST /hang"));
  const std::vector<std::filesystem::path> running = FilesIn(folder_);
  ASSERT_EQ(running.size(), 1u);

  EXPECT_FALSE(tool->StartDownload(server->Url("/package.deb")));
  EXPECT_EQ(FilesIn(folder_), running);
  EXPECT_FALSE(tool->IsSucceeded());

  tool->Cancel();
  EXPECT_TRUE(FilesIn(folder_).empty());
  EXPECT_TRUE(tool->GetResultPath().empty());
  EXPECT_FALSE(tool->IsSucceeded());
  EXPECT_FALSE(tool->WaitForComplete([] { return false; }));

  // The tool is usable again after a cancel.
  ASSERT_TRUE(tool->StartDownload(server->Url("/package.deb")));
  ASSERT_TRUE(tool->WaitForComplete([] { return false; }));
  EXPECT_EQ(qxtest::ReadFile(tool->GetResultPath()), kPackage);
}

// curl would read [] and {} in a server's link as globs and fetch each expansion in turn: the link is asked
// for once, as written.
TEST_F(DownloadFileToolTest, ALinkWithGlobCharactersIsAskedForOnceAsWritten) {
  auto server = Serve();
  for (const std::string name : {"/pkg_[1-4].deb", "/pkg_{a,b}.deb"}) {
    SCOPED_TRACE(name);
    dir_.Write("site" + name, kPackage);
    auto tool = MakeDownloadFileTool(folder_, NoRetries());

    ASSERT_TRUE(tool->StartDownload(server->Url(name)));
    ASSERT_TRUE(tool->WaitForComplete([] { return false; }));

    EXPECT_EQ(qxtest::ReadFile(tool->GetResultPath()), kPackage);
    EXPECT_EQ(server->WaitForLine("REQUEST ", 0ms).value_or("nothing"), "REQUEST " + name);
    // The server reports a request before it answers it, so every request curl made has been reported.
    const std::optional<std::string> more = server->WaitForLine("REQUEST ", 0ms);
    EXPECT_FALSE(more) << *more;
  }
}

TEST_F(DownloadFileToolTest, HttpsGoesThroughTheHttpsProxyAndNeverTheHttpOne) {
  auto https = Serve();
  auto proxy = qxtest::LocalHttpServer::Proxy(dir_.path());
  const std::string proxy_url = "http://user:secret@127.0.0.1:" + std::to_string(proxy->port());
  const std::string credentials = "Basic dXNlcjpzZWNyZXQ=";  // user:secret
  struct Case {
    const char* name;
    std::string url;
    std::string http_proxy;
    std::string https_proxy;
    std::string expected_proxy_line;  // empty: curl goes to the server directly
  } cases[] = {
      {"https through https_proxy", https->Url("/package.deb"), "", proxy_url,
       "PROXY CONNECT 127.0.0.1:" + std::to_string(https->port()) + " HTTP/1.1|" + credentials},
      {"https ignores http_proxy", https->Url("/package.deb"), proxy_url, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadFileToolOptions options = NoRetries();
    options.http_proxy = c.http_proxy;
    options.https_proxy = c.https_proxy;
    auto tool = MakeDownloadFileTool(folder_, options);

    ASSERT_TRUE(tool->StartDownload(c.url));
    ASSERT_TRUE(tool->WaitForComplete([] { return false; }));
    EXPECT_EQ(qxtest::ReadFile(tool->GetResultPath()), kPackage);
    // The proxy reports a request before it forwards it, so a used proxy has reported by now.
    const std::optional<std::string> seen = proxy->WaitForLine("PROXY ", 0ms);
    if (c.expected_proxy_line.empty()) {
      EXPECT_FALSE(seen) << *seen;
    } else {
      EXPECT_EQ(seen.value_or("nothing"), c.expected_proxy_line);
    }
  }
}

TEST_F(DownloadFileToolTest, AFolderThatDoesNotExistRaisesBeforeCurlIsStarted) {
  const std::filesystem::path curl = qxtest::WriteRecordingStub(dir_.path(), "curl");
  auto tool = MakeDownloadFileTool(dir_.path() / "missing", DownloadFileToolOptions(), curl);

  EXPECT_QX_ERROR(tool->StartDownload("https://127.0.0.1/agent.deb"), qxerrors::kFailedToCreateTemporaryFile);

  EXPECT_TRUE(qxtest::StubCalls(dir_.path(), "curl").empty());
  EXPECT_FALSE(tool->IsSucceeded());
  EXPECT_TRUE(tool->GetResultPath().empty());
  EXPECT_FALSE(tool->WaitForComplete([] { return false; }));
}

TEST_F(DownloadFileToolTest, ACurlThatCannotBeStartedRaisesAndLeavesNoFile) {
  auto tool = MakeDownloadFileTool(folder_, DownloadFileToolOptions(), dir_.path() / "no-curl");

  EXPECT_QX_ERROR(tool->StartDownload("https://127.0.0.1/agent.deb"), qxerrors::kLaunchPreparationFailed);

  EXPECT_TRUE(FilesIn(folder_).empty());
  EXPECT_FALSE(tool->IsSucceeded());
  EXPECT_TRUE(tool->GetResultPath().empty());
}

TEST_F(DownloadFileToolTest, AnAddressThatCurlWouldTakeAsAnOptionIsRefusedBeforeCurlStarts) {
  const std::filesystem::path curl = qxtest::WriteRecordingStub(dir_.path(), "curl");
  auto tool = MakeDownloadFileTool(folder_, DownloadFileToolOptions(), curl);
  qxtest::LogCapture log;

  for (const char* url : {"-o/etc/cron.d/x", "--config=/tmp/evil", "-"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(tool->StartDownload(url));
  }

  EXPECT_TRUE(qxtest::StubCalls(dir_.path(), "curl").empty());
  EXPECT_TRUE(FilesIn(folder_).empty());
  EXPECT_TRUE(log->Contains("Refused to download -o/etc/cron.d/x: an address may not begin with '-'"));
  ASSERT_TRUE(tool->StartDownload("https://127.0.0.1/agent.deb"));
  EXPECT_TRUE(tool->WaitForComplete([] { return false; }));
}

// A link from the server that is not https would let the package installed as root come from a local
// file or from anyone on the path: the tool refuses it before curl runs.
TEST_F(DownloadFileToolTest, LinksOtherThanHttpsAreRefusedBeforeCurlRuns) {
  auto plain = ServePlainHttp();
  auto tool = MakeDownloadFileTool(folder_, NoRetries());
  const std::vector<std::string> links = {"file:///etc/hostname",          plain->Url("/package.deb"),
                                          "ftp://127.0.0.1:1/package.deb", "HTTP://127.0.0.1:1/x",
                                          "https:/127.0.0.1/package.deb",  "//127.0.0.1/package.deb",
                                          "127.0.0.1/package.deb",         ""};
  for (const std::string& link : links) {
    SCOPED_TRACE(link);
    EXPECT_FALSE(tool->StartDownload(link));
    EXPECT_TRUE(log_->Contains("Refused to download " + link + ": only https:// addresses are downloaded"));
    EXPECT_FALSE(tool->WaitForComplete([] { return false; }));
    EXPECT_TRUE(tool->GetResultPath().empty());
  }
  EXPECT_TRUE(FilesIn(folder_).empty());
  EXPECT_FALSE(plain->WaitForLine("REQUEST ", 0ms));

  // The control: an https link to the local server is fetched.
  auto server = Serve();
  ASSERT_TRUE(tool->StartDownload(server->Url("/package.deb")));
  ASSERT_TRUE(tool->WaitForComplete([] { return false; }));
  EXPECT_EQ(qxtest::ReadFile(tool->GetResultPath()), kPackage);
}

// curl itself, given the tool's arguments, refuses every scheme but https: a link that passed some other
// check still could not read a local file or speak plain http.
TEST_F(DownloadFileToolTest, TheRealCurlGivenTheToolsArgumentsSpeaksOnlyHttps) {
  auto plain = ServePlainHttp();
  auto server = Serve();
  struct Case {
    std::string url;
    bool fetched;
  };
  const std::vector<Case> cases = {{"file://" + (site_ / "package.deb").string(), false},
                                   {plain->Url("/package.deb"), false},
                                   {"ftp://127.0.0.1:1/package.deb", false},
                                   {server->Url("/package.deb"), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::filesystem::path output = folder_ / "out.tmp";
    std::string command = qxtest::ShellQuote(kCurlProgram);
    for (const std::string& argument : BuildCurlArguments(NoRetries(), output, c.url)) {
      command += " " + qxtest::ShellQuote(argument);
    }
    const qxtest::ShellResult result = qxtest::RunShell(command + " 2>&1");
    EXPECT_EQ(result.exit_code == 0, c.fetched) << result.output;
    EXPECT_EQ(std::filesystem::exists(output), c.fetched);
    if (c.fetched) {
      EXPECT_EQ(qxtest::ReadFile(output), kPackage);
    }
    std::filesystem::remove(output);
  }
  EXPECT_FALSE(plain->WaitForLine("REQUEST ", 0ms));
}

}  // namespace
}  // namespace download_tool
