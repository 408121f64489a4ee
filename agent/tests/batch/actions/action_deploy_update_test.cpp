// The deploy-update action with stub package managers in the test's folder: real bash runs the scripts
// the action builds, and each stub records what reached it. No test can reach the machine's own apt-get,
// dnf, yum or zypper: the fixture hands the action only a path to one of its own stubs.
#include "batch/actions/action_deploy_update.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "batch/actions/action_deploy_update_internal.h"
#include "batch/actions/action_deploy_update_skip_check.h"
#include "fakes/batch/recording_batch_output.h"
#include "foundation/errors/errors.h"
#include "foundation/json/json.h"
#include "foundation/json/json_internal.h"
#include "foundation/log/log_escape.h"
#include "package_versions/dpkg_oracle.h"
#include "support/log_capture.h"
#include "support/process_watch.h"
#include "support/proxy_test_settings.h"
#include "support/qx_error.h"
#include "support/shell_command.h"
#include "support/stub_program.h"
#include "support/temp_dir.h"
#include "support/test_settings.h"
#include "support/text_lines.h"

namespace qxagent {
namespace {

using namespace std::chrono_literals;
using qxtest::Line;
using qxtest::OutputLine;
using Lines = std::vector<OutputLine>;

const std::string kDisplayName = "OpenSSL Library";
const std::string kDebId = "openssl, Architecture: amd64, Type: DEB, Version: 3.0.2-0ubuntu1.10";
const std::string kRpmId = "bash, Architecture: x86_64, Type: RPM, Version: 5.1-2";

const std::string kDownloading = "Downloading OpenSSL Library.";
const std::string kDownloaded = "OpenSSL Library has been downloaded.";
const std::string kInstalling = "Installing OpenSSL Library.";
const std::string kInstalled = "OpenSSL Library has been installed successfully.";
const std::string kTerminated = "Update deployment was terminated.";
const std::string kTimedOut = "Update deployment timed out.";

const std::vector<std::string> kAptDownloadArgs = {
    "install", "--download-only", "-y", "-qq", "-o", "Dpkg::Options::=--force-confold", "--", "openssl"};
const std::vector<std::string> kAptInstallArgs = {
    "install", "--only-upgrade", "-y", "-qq", "-o", "Dpkg::Options::=--force-confold", "--", "openssl"};

// A package of the request; `severity` goes into its only version record unless it is empty.
Json Package(const std::string& update_id, const std::string& severity = "") {
  Json::object package{{"id", update_id}, {"name", kDisplayName}, {"update_type", "Linux"}};
  if (!severity.empty()) {
    package["versions"] = Json::array{Json(Json::object{{"security_severity", severity}})};
  }
  return Json(std::move(package));
}

Json UpdateItem(Json::array packages, const std::string& scope = "Specified") {
  return Json(Json::object{
      {"id", "7"},
      {"name", "Update it"},
      {"template_id", "deploy_update"},
      {"params", Json(Json::object{{"packages", Json(std::move(packages))}, {"scope", scope}})}});
}

Json Row(const std::string& update_id, const std::string& reboot = "Never") {
  return Json(
      Json::object{{"OriginalUpdateId", update_id}, {"Reboot Needed", reboot}, {"KB", "row-" + reboot}});
}

Json DeployInput(Json::array rows) {
  return Json(Json::object{
      {"skip_status", Json(Json::object{{"status", "perform"}, {"updates_found", Json(std::move(rows))}})}});
}

Json SucceededResult(const Json& item) {
  return Json(Json::object{
      {"ring_item_result",
       Json(Json::object{{"completed_status", "success"}, {"package", item["params"]["packages"][0]}})}});
}

// The lines match when levels are equal and texts are equal, or, for an expected text ending in '*',
// when the line's text begins with what comes before it (an exit code the test cannot know).
void ExpectLines(const Lines& actual, const Lines& expected) {
  ASSERT_EQ(actual.size(), expected.size()) << ::testing::PrintToString(actual);
  for (std::size_t i = 0; i < actual.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i));
    EXPECT_EQ(actual[i].level, expected[i].level);
    const std::string& text = expected[i].text;
    if (!text.empty() && text.back() == '*') {
      EXPECT_EQ(actual[i].text.rfind(text.substr(0, text.size() - 1), 0), 0u) << actual[i].text;
    } else {
      EXPECT_EQ(actual[i].text, text);
    }
    EXPECT_EQ(actual[i].data, Json());
  }
}

class ActionDeployUpdateTest : public qxtest::NoChildLeftTest {
 protected:
  // A stub package manager `name` in `folder`. Each call writes its arguments, one a line, to NAME.args.N
  // (a file per call, since "--" is itself an argument of the commands) and its environment to
  // NAME.env.N, and then runs NAME.call.N when the test wrote one (N counts the calls from 1); without
  // one it exits with 0.
  std::filesystem::path WriteStub(const std::filesystem::path& folder, const std::string& name) const {
    const auto quoted = [&](const std::string& suffix) {
      return qxtest::ShellQuote((folder / (name + suffix)).string());
    };
    return qxtest::WriteStubProgram(
        folder, name,
        fmt::format("n=$(( $(cat {0} 2>/dev/null || echo 0) + 1 ))\n"
                    "echo \"$n\" > {0}\n"
                    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > {1}.\"$n\"\n"
                    "env > {2}.\"$n\"\n"
                    "if [ -f {3}.\"$n\" ]; then . {3}.\"$n\"; fi\n"
                    "exit 0",
                    quoted(".count"), quoted(".args"), quoted(".env"), quoted(".call")));
  }

  // What call `n` of the stub does after it recorded itself.
  static void OnCall(const std::filesystem::path& stub, int n, const std::string& body) {
    std::ofstream(stub.string() + ".call." + std::to_string(n)) << body << "\n";
  }

  static std::vector<std::vector<std::string>> Calls(const std::filesystem::path& stub) {
    std::vector<std::vector<std::string>> calls;
    for (int n = 1; std::filesystem::exists(stub.string() + ".args." + std::to_string(n)); ++n) {
      calls.push_back(qxtest::SplitLines(qxtest::ReadFile(stub.string() + ".args." + std::to_string(n))));
    }
    return calls;
  }

  static std::vector<std::string> Environment(const std::filesystem::path& stub, int n) {
    return qxtest::SplitLines(qxtest::ReadFile(stub.string() + ".env." + std::to_string(n)));
  }

  // The package-manager function handed to every action of these tests. It names one of this test's own
  // stubs, or it fails the test and raises instead of naming anything.
  PackageManagerToolFunction ToolNaming(const std::filesystem::path& stub) const {
    const std::string program = stub.filename().string();
    const bool in_folder = stub.string().rfind(dir_.path().string() + "/", 0) == 0;
    const bool known = program == "apt-get" || program == "dnf" || program == "yum" || program == "zypper";
    if (!in_folder || !known || !std::filesystem::is_regular_file(stub)) {
      ADD_FAILURE() << "not a stub of this test: " << stub.string();
      return []() -> std::filesystem::path { throw std::logic_error("no stub package manager"); };
    }
    return [stub] { return stub; };
  }

  std::shared_ptr<IBatchAction> MakeAction(const Json& item, const std::filesystem::path& stub,
                                           std::function<bool()> stop = nullptr,
                                           std::chrono::milliseconds limit = 120s,
                                           AgentSettingsManager::Ptr settings = nullptr) const {
    return MakeActionDeployUpdate(
        item, [] { return Json(); }, output_, settings ? settings : settings_, std::move(stop),
        ToolNaming(stub), limit, 10ms);
  }

  qxtest::TempDir dir_;
  // Set while no other thread of the test runs; the proxy, if any, comes from the configuration only.
  qxtest::ScopedProxyVariables proxy_variables_;
  const AgentSettingsManager::Ptr settings_ = qxtest::MakeTestSettings(dir_);
  const std::shared_ptr<qxtest::RecordingBatchOutput> output_ =
      std::make_shared<qxtest::RecordingBatchOutput>();
};

TEST(DeployUpdateCommandTest, ExactTexts) {
  struct Case {
    const char* name;
    std::string tool;
    std::string type;
    std::string download;
    std::string install;
  };
  const std::string deb =
      "DEBIAN_FRONTEND=noninteractive\nexport DEBIAN_FRONTEND\n/usr/bin/apt-get install {} -y -qq -o Dpkg::Options::=\"--force-confold\" -- \"pkg\"";
  const std::vector<Case> cases = {
      {"DEB", "/usr/bin/apt-get", "DEB", fmt::format(fmt::runtime(deb), "--download-only"),
       fmt::format(fmt::runtime(deb), "--only-upgrade")},
      {"DEB with any tool", "/opt/x/my tool", "DEB",
       "DEBIAN_FRONTEND=noninteractive\nexport DEBIAN_FRONTEND\n/opt/x/my tool install --download-only -y -qq -o Dpkg::Options::=\"--force-confold\" -- \"pkg\"",
       "DEBIAN_FRONTEND=noninteractive\nexport DEBIAN_FRONTEND\n/opt/x/my tool install --only-upgrade -y -qq -o Dpkg::Options::=\"--force-confold\" -- \"pkg\""},
      {"dnf", "/usr/bin/dnf", "RPM", "/usr/bin/dnf upgrade --downloadonly --quiet --assumeyes -- \"pkg\"",
       "/usr/bin/dnf upgrade --quiet --assumeyes -- \"pkg\""},
      {"yum", "/usr/sbin/yum", "RPM", "/usr/sbin/yum upgrade --downloadonly --quiet --assumeyes -- \"pkg\"",
       "/usr/sbin/yum upgrade --quiet --assumeyes -- \"pkg\""},
      // Two blanks after the program in the install, one in the download.
      {"zypper", "/usr/bin/zypper", "RPM",
       "/usr/bin/zypper --non-interactive --non-interactive-include-reboot-patches --quiet --no-color update --download-only --auto-agree-with-licenses --no-allow-downgrade -- \"pkg\"",
       "/usr/bin/zypper  --non-interactive --non-interactive-include-reboot-patches --quiet --no-color update --auto-agree-with-licenses --no-allow-downgrade -- \"pkg\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildUpdateDownloadCommand(c.tool, "pkg", c.type), c.download);
    EXPECT_EQ(BuildUpdateInstallCommand(c.tool, "pkg", c.type), c.install);
  }
}

TEST(DeployUpdateCommandTest, UnknownTypeOrRpmToolRaisesWithTheTypeName) {
  struct Case {
    std::string tool;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"/usr/bin/rpm-ostree", "RPM"}, {"/usr/bin/dnf5", "RPM"},
      {"/usr/bin/apt-get", "RPM"},    {"", "RPM"},
      {"/usr/bin/apt-get", "MSI"},    {"/usr/bin/apt-get", "deb"},
      {"/usr/bin/dnf", "rpm"},        {"/usr/bin/dnf", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.type);
    EXPECT_QX_ERROR(BuildUpdateDownloadCommand(c.tool, "pkg", c.type), qxerrors::kUnsupportedPackageManager);
    try {
      BuildUpdateInstallCommand(c.tool, "pkg", c.type);
      ADD_FAILURE() << "nothing raised";
    } catch (const qxerrors::quorvex_error& error) {
      EXPECT_EQ(error.GetCode(), qxerrors::kUnsupportedPackageManager);
      EXPECT_EQ(std::string(error.what()), "Package manager for " + c.type + " is unsupported");
    }
  }
}

// Quoting and "--" keep a name from the shell and from the option parsers, not from the package manager's
// own reading of the word: a name that a manager could read as anything but one package of the row's
// format never becomes a command, whichever manager would run it.
TEST(DeployUpdateCommandTest, NamesOutsideTheirFormatsRuleAreRefusedByEveryBuilder) {
  struct Case {
    std::string name;
    std::string tool;
    std::string type;
  };
  const std::vector<Case> refused = {
      {"", "/usr/bin/apt-get", "DEB"},
      {"-oDebug::NoLocking=1", "/usr/bin/apt-get", "DEB"},
      {"openssh-server-", "/usr/bin/apt-get", "DEB"},
      {"/path/evil.deb", "/usr/bin/apt-get", "DEB"},
      {"?installed", "/usr/bin/apt-get", "DEB"},
      {"bash/bookworm-backports", "/usr/bin/apt-get", "DEB"},
      {"a\nb", "/usr/bin/apt-get", "DEB"},
      {std::string("a\0b", 3), "/usr/bin/apt-get", "DEB"},
      {"a\"b$c`d\\e", "/usr/bin/dnf", "RPM"},
      {"*", "/usr/bin/dnf", "RPM"},
      {"--download-only", "/usr/bin/yum", "RPM"},
      {"kernel*", "/usr/bin/zypper", "RPM"},
      {"patch:openSUSE-2024-1", "/usr/bin/zypper", "RPM"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(::testing::PrintToString(c.name) + " " + c.tool);
    EXPECT_QX_ERROR(BuildUpdateDownloadCommand(c.tool, c.name, c.type), qxerrors::kUpdateDeploymentFailed);
    try {
      BuildUpdateInstallCommand(c.tool, c.name, c.type);
      ADD_FAILURE() << "nothing raised";
    } catch (const qxerrors::quorvex_error& error) {
      EXPECT_EQ(error.GetCode(), qxerrors::kUpdateDeploymentFailed);
      // what() ends at a NUL byte of the name.
      const std::string text =
          "Failed to deploy the update. The package name \"" + c.name + "\" is not accepted.";
      EXPECT_EQ(std::string(error.what()), text.substr(0, text.find('\0')));
    }
  }
  const std::vector<Case> accepted = {
      {"g++", "/usr/bin/apt-get", "DEB"},
      {"libstdc++6", "/usr/bin/apt-get", "DEB"},
      {"NetworkManager", "/usr/bin/dnf", "RPM"},
      {"gcc-c++", "/usr/bin/zypper", "RPM"},
  };
  for (const Case& c : accepted) {
    SCOPED_TRACE(c.name);
    EXPECT_NO_THROW(BuildUpdateInstallCommand(c.tool, c.name, c.type));
    EXPECT_NO_THROW(BuildUpdateDownloadCommand(c.tool, c.name, c.type));
  }
}

// apt-get reads a name holding '.' or '+' as a regular expression when no package has exactly that name
// ("x.y" upgrades every package matching it), so such a DEB name is first looked up installed with the
// dpkg-query beside the tool; names without them, and RPM names, keep their plain commands.
TEST(DeployUpdateCommandTest, DebNameAptCouldReadAsPatternIsFirstFoundInstalledByDpkgQuery) {
  const auto check = [](const std::string& dpkg_query, const std::string& name) {
    return fmt::format(R"sh(case "$("{0}" -W -f='${{Status}}\n' -- "{1}")" in
*" installed"*) ;;
*) echo "No installed package is named exactly {1}." >&2; exit 100 ;;
esac
)sh",
                       dpkg_query, name);
  };
  const auto deb = [](const std::string& tool, const std::string& option, const std::string& name) {
    return "DEBIAN_FRONTEND=noninteractive\nexport DEBIAN_FRONTEND\n" + tool + " install " + option +
           " -y -qq -o Dpkg::Options::=\"--force-confold\" -- \"" + name + "\"";
  };
  struct Case {
    std::string name;
    std::string tool;
    std::string dpkg_query;
  };
  const std::vector<Case> checked = {
      {"python3.11", "/usr/bin/apt-get", "/usr/bin/dpkg-query"},
      {"g++", "/usr/bin/apt-get", "/usr/bin/dpkg-query"},
      {"libssl1.1:amd64", "/usr/bin/apt-get", "/usr/bin/dpkg-query"},
      {"a.+", "/usr/bin/apt-get", "/usr/bin/dpkg-query"},
      {"x.y", "/opt/x/my tool", "/opt/x/dpkg-query"},
      {"x.y", "/opt/a \"b$c/apt-get", "/opt/a \\\"b\\$c/dpkg-query"},
  };
  for (const Case& c : checked) {
    SCOPED_TRACE(c.name + " " + c.tool);
    EXPECT_EQ(BuildUpdateDownloadCommand(c.tool, c.name, "DEB"),
              check(c.dpkg_query, c.name) + deb(c.tool, "--download-only", c.name));
    EXPECT_EQ(BuildUpdateInstallCommand(c.tool, c.name, "DEB"),
              check(c.dpkg_query, c.name) + deb(c.tool, "--only-upgrade", c.name));
  }
  for (const std::string name : {"libc6:i386", "openssl-3", "0ad"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(BuildUpdateInstallCommand("/usr/bin/apt-get", name, "DEB"),
              deb("/usr/bin/apt-get", "--only-upgrade", name));
  }
  EXPECT_EQ(BuildUpdateInstallCommand("/usr/bin/dnf", "python3.11", "RPM"),
            "/usr/bin/dnf upgrade --quiet --assumeyes -- \"python3.11\"");
}

TEST(DeployUpdateFieldsTest, UpdateIdFields) {
  struct Case {
    std::string id;
    std::string name;
    std::string architecture;
    std::string type;
    std::string version;
  };
  const std::vector<Case> cases = {
      {kDebId, "openssl", "amd64", "DEB", "3.0.2-0ubuntu1.10"},
      {"a, Architecture: , Type: , Version: ", "a", "", "", ""},
      {"openssl", "", "", "", ""},
      {"openssl, Architecture: amd64", "openssl", "", "", ""},
      {"x, Version: 1.0", "", "", "", "1.0"},
      // The first occurrence of each marker counts.
      {"a, Architecture: b, Architecture: c, Type: d, Version: e, Version: f", "a", "b, Architecture: c", "d",
       "e, Version: f"},
      {"a, Type: DEB, Architecture: amd64, Version: 1.0", "a, Type: DEB", "", "DEB, Architecture: amd64",
       "1.0"},
      {"a, Architecture: amd64, Version: 1.0, Type: DEB", "a", "amd64, Version: 1.0", "", "1.0, Type: DEB"},
      // A marker that ends where the next begins.
      {"a, Architecture: , Type: x", "a", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(GetUpdateIdName(c.id), c.name);
    EXPECT_EQ(GetUpdateIdArchitecture(c.id), c.architecture);
    EXPECT_EQ(GetUpdateIdType(c.id), c.type);
    EXPECT_EQ(GetUpdateIdVersion(c.id), c.version);
  }
}

TEST(DeployUpdateFieldsTest, RequestedPackageIsTheOnlyOne) {
  const Json one = UpdateItem({Package(kDebId, "Critical")});
  EXPECT_EQ(GetRequestedPackage(one), Package(kDebId, "Critical"));
  EXPECT_EQ(GetRequestedPackageName(one), kDisplayName);
  EXPECT_EQ(GetRequestedVersionInfo(one)["security_severity"].string_value(), "Critical");

  for (const Json& item :
       {UpdateItem({}), UpdateItem({Package(kDebId), Package(kRpmId)}), Json("text"), Json()}) {
    SCOPED_TRACE(item.dump());
    EXPECT_EQ(GetRequestedPackage(item), Json());
    EXPECT_EQ(GetRequestedPackageName(item), "");
    EXPECT_EQ(GetRequestedVersionInfo(item), Json());
  }
  Json::object two_versions = Package(kDebId).object_items();
  two_versions["versions"] = Json::array{Json(Json::object{{"security_severity", "Low"}}),
                                         Json(Json::object{{"security_severity", "High"}})};
  EXPECT_EQ(GetRequestedVersionInfo(UpdateItem({Json(two_versions)})), Json());
}

// One table for the action and its skip check, which must keep and install the same rows; the DEB
// versions are also asked of dpkg, whose "eq" must agree.
TEST_F(ActionDeployUpdateTest, ActionAndSkipCheckMatchTheSameRows) {
  struct Case {
    const char* name;
    std::string requested;
    std::string found;
    bool match;
    bool two_packages = false;
  };
  const auto deb = [](const std::string& name, const std::string& arch, const std::string& type,
                      const std::string& version) {
    return name + ", Architecture: " + arch + ", Type: " + type + ", Version: " + version;
  };
  const std::vector<Case> cases = {
      {"same DEB update", kDebId, kDebId, true},
      {"architecture differs in case", kDebId, deb("openssl", "AMD64", "DEB", "3.0.2-0ubuntu1.10"), false},
      {"type deb on both sides", deb("openssl", "amd64", "deb", "1.0"), deb("openssl", "amd64", "deb", "1.0"),
       false},
      {"same epoch", deb("openssl", "amd64", "DEB", "1:2.0-1"), deb("openssl", "amd64", "DEB", "1:2.0-1"),
       true},
      {"requested without the row's epoch", deb("openssl", "amd64", "DEB", "2.0-1"),
       deb("openssl", "amd64", "DEB", "1:2.0-1"), false},
      {"equal by the order, not by the text", deb("openssl", "amd64", "DEB", "1.0"),
       deb("openssl", "amd64", "DEB", "1.00"), true},
      {"epoch 0 spelled out", deb("openssl", "amd64", "DEB", "1.0-1"),
       deb("openssl", "amd64", "DEB", "0:1.0-1"), true},
      {"invalid Debian version on both sides", deb("openssl", "amd64", "DEB", "a:1.0"),
       deb("openssl", "amd64", "DEB", "a:1.0"), false},
      {"empty revision on both sides", deb("openssl", "amd64", "DEB", "1.0-"),
       deb("openssl", "amd64", "DEB", "1.0-"), false},
      {"newer version in the row", deb("openssl", "amd64", "DEB", "3.0.2-1"),
       deb("openssl", "amd64", "DEB", "3.0.3-1"), false},
      {"same RPM update", kRpmId, kRpmId, true},
      {"RPM row without the requested epoch 0", deb("bash", "x86_64", "RPM", "0:5.1-2"), kRpmId, false},
      {"RPM leading zero", deb("bash", "x86_64", "RPM", "5.01-2"), kRpmId, true},
      {"RPM epoch with a letter", deb("bash", "x86_64", "RPM", "x:5.1-2"),
       deb("bash", "x86_64", "RPM", "x:5.1-2"), false},
      {"names differ", kDebId, deb("openssl-dev", "amd64", "DEB", "3.0.2-0ubuntu1.10"), false},
      {"empty names", deb("", "amd64", "DEB", "1.0"), deb("", "amd64", "DEB", "1.0"), false},
      {"markers missing", "openssl 3.0.2", "openssl 3.0.2", false},
      {"markers out of order", "openssl, Type: DEB, Architecture: amd64, Version: 1.0",
       "openssl, Type: DEB, Architecture: amd64, Version: 1.0", false},
      {"version marker missing", "openssl, Architecture: amd64, Type: DEB",
       "openssl, Architecture: amd64, Type: DEB", false},
      {"type MSI", deb("openssl", "amd64", "MSI", "1.0"), deb("openssl", "amd64", "MSI", "1.0"), false},
      {"two packages requested", kDebId, kDebId, false, true},
  };

  std::vector<qxtest::DpkgQuestion> questions;
  std::vector<const Case*> asked;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path folder = dir_.path() / std::to_string(&c - cases.data());
    const bool rpm = GetUpdateIdType(c.found) == "RPM";
    const std::filesystem::path stub = WriteStub(folder, rpm ? "dnf" : "apt-get");
    // Made at its final size: growing it from one element trips a false -Warray-bounds of g++ 12 at -O3.
    const Json::array packages(c.two_packages ? 2 : 1, Package(c.requested));
    const Json item = UpdateItem(packages);
    const Json row = Row(c.found);

    const Json verdict = MakeActionDeployUpdateSkipCheck(
                             item, [&] { return Json(Json::array{row}); }, nullptr)
                             ->Perform(Json());
    EXPECT_EQ(verdict["status"].string_value(), c.match ? "perform" : "skip");
    EXPECT_EQ(verdict["updates_found"], c.match ? Json(Json::array{row}) : Json());

    const auto output = std::make_shared<qxtest::RecordingBatchOutput>();
    const Json result =
        MakeActionDeployUpdate(
            item, [] { return Json(); }, output, settings_, nullptr, ToolNaming(stub), 120s, 10ms)
            ->Perform(DeployInput({row}));
    EXPECT_EQ(result, c.match ? SucceededResult(item) : Json());
    EXPECT_EQ(Calls(stub).size(), c.match ? 2u : 0u);
    EXPECT_EQ(output->Lines().empty(), !c.match);

    const std::string version = GetUpdateIdVersion(c.found);
    const std::string requested_version = GetUpdateIdVersion(c.requested);
    if (GetUpdateIdType(c.found) == "DEB" && !GetUpdateIdName(c.found).empty() &&
        GetUpdateIdName(c.found) == GetUpdateIdName(c.requested) && !c.two_packages && !version.empty() &&
        !requested_version.empty()) {
      questions.push_back({version, "eq", requested_version});
      asked.push_back(&c);
    }
  }

  if (!qxtest::HasDpkg()) {
    GTEST_SKIP() << "dpkg is not installed";
  }
  const std::vector<int> answers = qxtest::AskDpkg(dir_.path(), questions);
  ASSERT_EQ(answers.size(), asked.size());
  EXPECT_GE(asked.size(), 6u);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(asked[i]->name);
    // Equal, unequal (1) and invalid (2) alike: only dpkg's "equal" may match, and only with the same
    // architecture.
    const bool same_architecture =
        GetUpdateIdArchitecture(asked[i]->found) == GetUpdateIdArchitecture(asked[i]->requested);
    EXPECT_EQ(answers[i] == 0 && same_architecture, asked[i]->match) << "dpkg answered " << answers[i];
  }
}

TEST_F(ActionDeployUpdateTest, InstallReportsEachStageAndTheResultByRebootAndSeverity) {
  struct Case {
    const char* name;
    std::string reboot;
    std::string severity;
    std::string last_line;
  };
  const std::vector<Case> cases = {
      {"reboot always, severity", "Always", "Critical",
       "Installation of OpenSSL Library (Critical) has been initiated. It will be completed after the next reboot."},
      {"reboot always", "Always", "",
       "Installation of OpenSSL Library has been initiated. It will be completed after the next reboot."},
      {"reboot in lower case, severity", "always", "Critical",
       "OpenSSL Library (Critical) has been installed successfully."},
      {"no reboot", "Never", "", kInstalled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::LogCapture log;
    const std::filesystem::path stub = WriteStub(dir_.path() / std::to_string(&c - cases.data()), "apt-get");
    const auto output = std::make_shared<qxtest::RecordingBatchOutput>();
    const Json item = UpdateItem({Package(kDebId, c.severity)});
    const Json input = DeployInput({Row(kDebId, c.reboot)});
    const Json result =
        MakeActionDeployUpdate(
            item, [] { return Json(); }, output, settings_, nullptr, ToolNaming(stub), 120s, 10ms)
            ->Perform(input);

    EXPECT_EQ(result, SucceededResult(item));
    EXPECT_EQ(result["ring_item_result"]["package"], Package(kDebId, c.severity));
    ExpectLines(output->Lines(), {Line("Success", kDownloading), Line("Success", kDownloaded),
                                  Line("Success", kInstalling), Line("Success", c.last_line)});
    EXPECT_EQ(Calls(stub), (std::vector<std::vector<std::string>>{kAptDownloadArgs, kAptInstallArgs}));
    for (int call : {1, 2}) {
      const std::vector<std::string> environment = Environment(stub, call);
      EXPECT_NE(std::find(environment.begin(), environment.end(), "DEBIAN_FRONTEND=noninteractive"),
                environment.end());
    }
    EXPECT_TRUE(log->Contains("Deploy update context: " + input.dump()));
  }
}

TEST_F(ActionDeployUpdateTest, FailedDownloadSkipsTheInstallOfItsRow) {
  qxtest::LogCapture log;
  const std::filesystem::path stub = WriteStub(dir_.path(), "apt-get");
  OnCall(stub, 1, "echo 'E: Unable to fetch'; echo 'W: network' >&2; exit 100");
  const Json result = MakeAction(UpdateItem({Package(kDebId)}), stub)->Perform(DeployInput({Row(kDebId)}));

  EXPECT_EQ(result, Json());
  ExpectLines(
      output_->Lines(),
      {Line("Success", kDownloading), Line("Success", "E: Unable to fetch\n"), Line("Error", "W: network\n"),
       Line("Error", "Failed to download the update OpenSSL Library. Error code 100.")});
  EXPECT_EQ(Calls(stub), (std::vector<std::vector<std::string>>{kAptDownloadArgs}));
  EXPECT_TRUE(log->Contains("Download update stdout:\n\tE: Unable to fetch\\n"));
  EXPECT_TRUE(log->Contains("Download update stderr:\n\tW: network\\n"));
}

TEST_F(ActionDeployUpdateTest, FailedInstallLetsTheNextMatchingRowBeTried) {
  qxtest::LogCapture log;
  const std::filesystem::path stub = WriteStub(dir_.path(), "apt-get");
  OnCall(stub, 2, "echo 'dpkg: error'; echo 'E: Sub-process failed' >&2; exit 3");
  const Json item = UpdateItem({Package(kDebId, "High")});
  const std::string other = "openssl, Architecture: i386, Type: DEB, Version: 3.0.2-0ubuntu1.10";
  // Parsed, as a run's input is read from its stored file: rows of plain values are held packed, and the
  // action reads them in place rather than keep every row made beside them.
  const Json input =
      Json::parse(DeployInput({Row(kDebId), Row(other), Row(kDebId, "Always"), Row(kDebId)}).dump());
  const Json& rows = input["skip_status"]["updates_found"];
  ASSERT_TRUE(HoldsItemsPacked(rows));
  const Json result = MakeAction(item, stub)->Perform(input);
  EXPECT_FALSE(KeepsPackedItemsMade(rows));

  EXPECT_EQ(result, SucceededResult(item));
  ExpectLines(
      output_->Lines(),
      {Line("Success", kDownloading), Line("Success", kDownloaded), Line("Success", kInstalling),
       Line("Success", "dpkg: error\n"), Line("Error", "E: Sub-process failed\n"),
       Line("Error", "Update deployment failed with exit code 3."), Line("Success", kDownloading),
       Line("Success", kDownloaded), Line("Success", kInstalling),
       Line(
           "Success",
           "Installation of OpenSSL Library (High) has been initiated. It will be completed after the next reboot.")});
  EXPECT_EQ(Calls(stub), (std::vector<std::vector<std::string>>{kAptDownloadArgs, kAptInstallArgs,
                                                                kAptDownloadArgs, kAptInstallArgs}));
  EXPECT_TRUE(log->Contains("Deploy update stdout:\n\tdpkg: error\\n"));
  EXPECT_TRUE(log->Contains("Deploy update stderr:\n\tE: Sub-process failed\\n"));
}

// The limit is the behaviour here; it is long enough for the download of a stub that exits at once.
TEST_F(ActionDeployUpdateTest, InstallThatTimesOutEndsThePerformWithOneLine) {
  const std::filesystem::path stub = WriteStub(dir_.path(), "apt-get");
  OnCall(stub, 2, "sleep 60");
  const Json result = MakeAction(UpdateItem({Package(kDebId)}), stub, nullptr, 3s)
                          ->Perform(DeployInput({Row(kDebId), Row(kDebId)}));

  EXPECT_EQ(result, Json());
  ExpectLines(output_->Lines(), {Line("Success", kDownloading), Line("Success", kDownloaded),
                                 Line("Success", kInstalling), Line("Error", kTimedOut)});
  EXPECT_EQ(Calls(stub).size(), 2u);
}

// A stop ends the running command, and no package manager starts after it: one killed within its poll
// interval could leave the package database half-configured.
TEST_F(ActionDeployUpdateTest, StopEndsTheActionAndNoFurtherCommandStarts) {
  struct Case {
    const char* name;
    // The call during which the stop comes; 0: the stop is asked before anything runs.
    int stopped_call;
    // The stub ends with exit code 0 when the stop reaches it, else it is killed.
    bool exits_with_zero;
    Lines lines;
    bool succeeds;
  };
  const std::vector<Case> cases = {
      {"stop before anything", 0, false, {Line("Error", kTerminated)}, false},
      {"download killed",
       1,
       false,
       {Line("Success", kDownloading), Line("Error", kTerminated),
        Line("Error", "Failed to download the update OpenSSL Library. Error code *")},
       false},
      {"download ends with exit code 0 as the stop comes",
       1,
       true,
       {Line("Success", kDownloading), Line("Error", kTerminated), Line("Success", kDownloaded)},
       false},
      {"install killed",
       2,
       false,
       {Line("Success", kDownloading), Line("Success", kDownloaded), Line("Success", kInstalling),
        Line("Error", kTerminated), Line("Error", "Update deployment failed with exit code *")},
       false},
      {"install ends with exit code 0 as the stop comes",
       2,
       true,
       {Line("Success", kDownloading), Line("Success", kDownloaded), Line("Success", kInstalling),
        Line("Error", kTerminated), Line("Success", kInstalled)},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path folder = dir_.path() / std::to_string(&c - cases.data());
    const std::filesystem::path stub = WriteStub(folder, "apt-get");
    qxtest::Fifo started(folder / "started");
    if (c.stopped_call > 0) {
      const std::string notify = "echo started > " + qxtest::ShellQuote(started.path().string());
      // bash runs a trap only once its foreground command has ended, and a SIGINT that comes while it
      // starts that command can miss the command; waiting for a background job runs the trap at once
      // (the job ignores SIGINT, as bash starts it so, and the trap ends it).
      OnCall(stub, c.stopped_call,
             c.exits_with_zero ? "trap 'kill $!; exit 0' INT\nsleep 60 &\n" + notify + "\nwait"
                               : notify + "\nsleep 60");
    }
    std::atomic<bool> stop{c.stopped_call == 0};
    const auto output = std::make_shared<qxtest::RecordingBatchOutput>();
    const Json item = UpdateItem({Package(kDebId)});
    const auto action = MakeActionDeployUpdate(
        item, [] { return Json(); }, output, settings_, [&stop] { return stop.load(); }, ToolNaming(stub),
        120s, 10ms);
    auto performed = std::async(std::launch::async, [&] {
      return action->Perform(DeployInput({Row(kDebId), Row(kDebId)}));
    });
    if (c.stopped_call > 0) {
      ASSERT_TRUE(started.Wait(60s).has_value());
      stop = true;
    }
    ASSERT_EQ(performed.wait_for(60s), std::future_status::ready);

    EXPECT_EQ(performed.get(), c.succeeds ? SucceededResult(item) : Json());
    ExpectLines(output->Lines(), c.lines);
    // No command after the one the stop ended.
    EXPECT_EQ(Calls(stub).size(), static_cast<std::size_t>(c.stopped_call));
  }
}

TEST_F(ActionDeployUpdateTest, ProxyInForceReachesThePackageManagerBesideTheFrontend) {
  const std::string url = "http://user:secret@127.0.0.1:3128";
  struct Case {
    const char* name;
    Json proxy;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"forced on", qxtest::ProxyConfig(url, "yes"), url},
      {"forced off", qxtest::ProxyConfig(url, "no"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::TempDir settings_dir;
    const AgentSettingsManager::Ptr settings = qxtest::MakeProxyTestSettings(settings_dir, c.proxy);
    const std::filesystem::path stub = WriteStub(dir_.path() / std::to_string(&c - cases.data()), "apt-get");
    MakeAction(UpdateItem({Package(kDebId)}), stub, nullptr, 120s, settings)
        ->Perform(DeployInput({Row(kDebId)}));

    ASSERT_EQ(Calls(stub).size(), 2u);
    for (int call : {1, 2}) {
      SCOPED_TRACE(call);
      const std::vector<std::string> environment = Environment(stub, call);
      const auto has = [&](const std::string& entry) {
        return std::find(environment.begin(), environment.end(), entry) != environment.end();
      };
      EXPECT_TRUE(has("DEBIAN_FRONTEND=noninteractive"));
      for (const char* variable : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) {
        SCOPED_TRACE(variable);
        const std::string prefix = std::string(variable) + "=";
        const auto found =
            std::find_if(environment.begin(), environment.end(),
                         [&](const std::string& entry) { return entry.rfind(prefix, 0) == 0; });
        if (c.expected) {
          EXPECT_TRUE(has(prefix + *c.expected));
        } else {
          EXPECT_EQ(found, environment.end());
        }
      }
    }
  }
}

TEST_F(ActionDeployUpdateTest, RefusedPackageNameRunsNothingAndFailsTheStepWithALineNamingIt) {
  struct Case {
    std::string name;
    std::string program;
    std::string type;
  };
  const std::filesystem::path pwned = dir_.path() / "pwned";
  const std::vector<Case> cases = {
      {"-oDebug::NoLocking=1", "apt-get", "DEB"},
      {"--allow-unauthenticated", "apt-get", "DEB"},
      // apt-get would remove the package, install a local file, every installed package, or a release.
      {"openssh-server-", "apt-get", "DEB"},
      {"./evil.deb", "apt-get", "DEB"},
      {"?installed", "apt-get", "DEB"},
      {"bash/bookworm-backports", "apt-get", "DEB"},
      {"pkg$(touch " + pwned.string() + ")`touch " + pwned.string() + "`", "apt-get", "DEB"},
      {"-y", "dnf", "RPM"},
      // Every package.
      {"*", "dnf", "RPM"},
      {"--from=evil", "zypper", "RPM"},
      {"*", "zypper", "RPM"},
      {"pkg\nreboot", "apt-get", "DEB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path stub = WriteStub(dir_.path() / std::to_string(&c - cases.data()), c.program);
    const std::string update_id = c.name + ", Architecture: amd64, Type: " + c.type + ", Version: 1.0-1";
    const auto output = std::make_shared<qxtest::RecordingBatchOutput>();
    qxtest::LogCapture log;
    const Json result = MakeActionDeployUpdate(
                            UpdateItem({Package(update_id)}), [] { return Json(); }, output, settings_,
                            nullptr, ToolNaming(stub), 120s, 10ms)
                            ->Perform(DeployInput({Row(update_id), Row(update_id)}));

    EXPECT_EQ(result, Json());
    ExpectLines(output->Lines(), {Line("Error", "Failed to deploy the update. The package name \"" + c.name +
                                                    "\" is not accepted.")});
    EXPECT_TRUE(Calls(stub).empty());
    // A line end in the name is shown as an escape: it must not start a line of the log.
    EXPECT_TRUE(log->Contains("Deploy update refused the package name " + qxlogger::LogEscaped(c.name)));
  }
  EXPECT_FALSE(std::filesystem::exists(pwned));
}

// The stub dpkg-query beside the stub apt-get answers for an installed (or missing) package; apt-get may
// only ever see a name holding '.' or '+' that dpkg-query found installed under exactly that name.
TEST_F(ActionDeployUpdateTest, DebNameAptCouldReadAsPatternReachesItOnlyWhenInstalledUnderThatName) {
  const std::string installed = "echo 'install ok installed'";
  const auto missing = [](const std::string& name) {
    return "echo 'dpkg-query: no packages found matching " + name + "' >&2; exit 1";
  };
  const auto failed_download = [](const std::string& name, const std::string& dpkg_error) {
    return Lines{Line("Success", kDownloading),
                 Line("Error", dpkg_error + "No installed package is named exactly " + name + ".\n"),
                 Line("Error", "Failed to download the update OpenSSL Library. Error code 100.")};
  };
  const Lines succeeded = {Line("Success", kDownloading), Line("Success", kDownloaded),
                           Line("Success", kInstalling), Line("Success", kInstalled)};
  struct Case {
    const char* name;
    std::string package;
    // What dpkg-query call 1 and call 2 do; an empty body exits 0 and prints nothing.
    std::vector<std::string> dpkg_query;
    int apt_calls;
    Lines lines;
  };
  const std::vector<Case> cases = {
      {"not installed",
       "x.y",
       {missing("x.y")},
       0,
       failed_download("x.y", "dpkg-query: no packages found matching x.y\n")},
      {"regular expression with a trailing plus",
       "a.+",
       {missing("a.+")},
       0,
       failed_download("a.+", "dpkg-query: no packages found matching a.+\n")},
      {"only its configuration files left",
       "libssl1.1",
       {"echo 'deinstall ok config-files'"},
       0,
       failed_download("libssl1.1", "")},
      {"half-installed",
       "libssl1.1",
       {"echo 'install reinstreq half-installed'"},
       0,
       failed_download("libssl1.1", "")},
      {"dpkg-query prints nothing", "x.y", {""}, 0, failed_download("x.y", "")},
      {"installed", "python3.11", {installed, installed}, 2, succeeded},
      {"held", "g++", {"echo 'hold ok installed'", "echo 'hold ok installed'"}, 2, succeeded},
      {"installed for one architecture of two",
       "libssl1.1",
       {"printf 'deinstall ok config-files\\ninstall ok installed\\n'", installed},
       2,
       succeeded},
      {"removed after the download",
       "python3.11",
       {installed, missing("python3.11")},
       1,
       Lines{
           Line("Success", kDownloading), Line("Success", kDownloaded), Line("Success", kInstalling),
           Line(
               "Error",
               "dpkg-query: no packages found matching python3.11\nNo installed package is named exactly python3.11.\n"),
           Line("Error", "Update deployment failed with exit code 100.")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path folder = dir_.path() / std::to_string(&c - cases.data());
    const std::filesystem::path apt = WriteStub(folder, "apt-get");
    const std::filesystem::path dpkg_query = WriteStub(folder, "dpkg-query");
    for (std::size_t call = 0; call < c.dpkg_query.size(); ++call) {
      OnCall(dpkg_query, static_cast<int>(call) + 1, c.dpkg_query[call]);
    }
    const std::string update_id = c.package + ", Architecture: amd64, Type: DEB, Version: 1.0-1";
    const auto output = std::make_shared<qxtest::RecordingBatchOutput>();
    const Json item = UpdateItem({Package(update_id)});
    const Json result =
        MakeActionDeployUpdate(
            item, [] { return Json(); }, output, settings_, nullptr, ToolNaming(apt), 120s, 10ms)
            ->Perform(DeployInput({Row(update_id)}));

    EXPECT_EQ(result, c.apt_calls == 2 ? SucceededResult(item) : Json());
    ExpectLines(output->Lines(), c.lines);
    const std::vector<std::string> lookup = {"-W", "-f=${Status}\\n", "--", c.package};
    EXPECT_EQ(Calls(dpkg_query), std::vector<std::vector<std::string>>(c.dpkg_query.size(), lookup));
    const std::vector<std::vector<std::string>> apt_calls = {
        {"install", "--download-only", "-y", "-qq", "-o", "Dpkg::Options::=--force-confold", "--", c.package},
        {"install", "--only-upgrade", "-y", "-qq", "-o", "Dpkg::Options::=--force-confold", "--", c.package}};
    EXPECT_EQ(Calls(apt),
              std::vector<std::vector<std::string>>(apt_calls.begin(), apt_calls.begin() + c.apt_calls));
  }
}

// The same check against the machine's own dpkg-query and package database, read only: the status format
// and the answers of the real program are what the script expects.
TEST_F(ActionDeployUpdateTest, RealDpkgQueryLetsOnlyAnInstalledDottedNameReachAptGet) {
  const qxtest::ShellResult where = qxtest::RunShell("command -v dpkg-query");
  const qxtest::ShellResult list =
      qxtest::RunShell("dpkg-query -W -f='${db:Status-Status} ${Package}\\n' 2>/dev/null");
  std::string dotted;
  for (const std::string& line : qxtest::SplitLines(list.output)) {
    const std::string prefix = "installed ";
    if (line.rfind(prefix, 0) == 0 && line.find_first_of(".+", prefix.size()) != std::string::npos) {
      dotted = line.substr(prefix.size());
      break;
    }
  }
  if (where.exit_code != 0 || dotted.empty()) {
    GTEST_SKIP() << "no dpkg-query, or no installed package whose name holds '.' or '+'";
  }
  for (const std::string& name : {dotted, std::string("quorvex-absent.test")}) {
    SCOPED_TRACE(name);
    const std::filesystem::path folder = dir_.path() / (name == dotted ? "installed" : "absent");
    const std::filesystem::path apt = WriteStub(folder, "apt-get");
    std::filesystem::create_symlink(qxtest::SplitLines(where.output).front(), folder / "dpkg-query");
    const std::string update_id = name + ", Architecture: amd64, Type: DEB, Version: 1.0-1";
    const auto output = std::make_shared<qxtest::RecordingBatchOutput>();
    MakeActionDeployUpdate(
        UpdateItem({Package(update_id)}), [] { return Json(); }, output, settings_, nullptr, ToolNaming(apt),
        120s, 10ms)
        ->Perform(DeployInput({Row(update_id)}));

    const std::vector<std::vector<std::string>> calls = Calls(apt);
    ASSERT_EQ(calls.size(), name == dotted ? 2u : 0u) << ::testing::PrintToString(output->Lines());
    for (const std::vector<std::string>& call : calls) {
      EXPECT_EQ(call.back(), name);
    }
  }
}

TEST_F(ActionDeployUpdateTest, RpmManagersGetTheirOwnCommands) {
  struct Case {
    std::string program;
    std::vector<std::string> download;
    std::vector<std::string> install;
  };
  const std::vector<std::string> zypper_options = {
      "--non-interactive", "--non-interactive-include-reboot-patches", "--quiet", "--no-color", "update"};
  std::vector<std::string> zypper_download = zypper_options;
  zypper_download.insert(zypper_download.end(), {"--download-only", "--auto-agree-with-licenses",
                                                 "--no-allow-downgrade", "--", "bash"});
  std::vector<std::string> zypper_install = zypper_options;
  zypper_install.insert(zypper_install.end(),
                        {"--auto-agree-with-licenses", "--no-allow-downgrade", "--", "bash"});
  const std::vector<Case> cases = {
      {"dnf",
       {"upgrade", "--downloadonly", "--quiet", "--assumeyes", "--", "bash"},
       {"upgrade", "--quiet", "--assumeyes", "--", "bash"}},
      {"yum",
       {"upgrade", "--downloadonly", "--quiet", "--assumeyes", "--", "bash"},
       {"upgrade", "--quiet", "--assumeyes", "--", "bash"}},
      {"zypper", zypper_download, zypper_install},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const std::filesystem::path stub = WriteStub(dir_.path() / c.program, c.program);
    const Json item = UpdateItem({Package(kRpmId)});
    EXPECT_EQ(MakeAction(item, stub)->Perform(DeployInput({Row(kRpmId)})), SucceededResult(item));
    EXPECT_EQ(Calls(stub), (std::vector<std::vector<std::string>>{c.download, c.install}));
  }
}

TEST_F(ActionDeployUpdateTest, MissingPackageManagerLeavesPerformAfterTheLinesWritten) {
  const auto output = std::make_shared<qxtest::RecordingBatchOutput>();
  const auto no_manager = []() -> std::filesystem::path {
    throw qxerrors::quorvex_error(qxerrors::kUnsupportedPackageManager, "Unsupported");
  };
  const auto action = MakeActionDeployUpdate(
      UpdateItem({Package(kDebId)}), [] { return Json(); }, output, settings_, nullptr, no_manager, 120s,
      10ms);
  EXPECT_QX_ERROR(action->Perform(DeployInput({Row(kDebId)})), qxerrors::kUnsupportedPackageManager);
  EXPECT_EQ(output->Lines(), Lines{Line("Success", kDownloading)});

  // An RPM computer whose manager is none of the three: the command is refused, never run empty.
  const std::filesystem::path stub = WriteStub(dir_.path(), "yum");
  const std::filesystem::path other = dir_.path() / "rpm-ostree";
  std::filesystem::copy_file(stub, other);
  const auto rpm_action = MakeActionDeployUpdate(
      UpdateItem({Package(kRpmId)}), [] { return Json(); }, output_, settings_, nullptr,
      [other] { return other; }, 120s, 10ms);
  EXPECT_QX_ERROR(rpm_action->Perform(DeployInput({Row(kRpmId)})), qxerrors::kUnsupportedPackageManager);
  EXPECT_EQ(output_->Lines(), Lines{Line("Success", kDownloading)});
  EXPECT_TRUE(Calls(other).empty());
}

TEST_F(ActionDeployUpdateTest, InputWithoutRowsRunsNothing) {
  const std::filesystem::path stub = WriteStub(dir_.path(), "apt-get");
  for (const Json& input :
       {Json(), Json(Json::object{{"skip_status", Json(Json::object{{"status", "perform"}})}}),
        DeployInput({}), DeployInput({Json("text"), Json(), Row("")})}) {
    SCOPED_TRACE(input.dump());
    EXPECT_EQ(MakeAction(UpdateItem({Package(kDebId)}), stub)->Perform(input), Json());
  }
  EXPECT_TRUE(output_->Lines().empty());
  EXPECT_TRUE(Calls(stub).empty());
}

}  // namespace
}  // namespace qxagent
