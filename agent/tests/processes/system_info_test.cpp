#include "processes/system_info.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/qx_error.h"
#include "support/stub_program.h"
#include "support/temp_dir.h"

namespace qxagent {
namespace {

using qxtest::StubCalls;
using qxtest::WriteRecordingStub;
using qxtest::WriteStubProgram;
using Strings = std::vector<std::string>;

// Names of a record's "PackageManager" or "Desktops" array.
Strings Names(const Json& array) {
  Strings names;
  for (const Json& item : array.array_items()) {
    names.push_back(item.string_value());
  }
  return names;
}

// Every probe points into the test's folder, where nothing exists until a test puts it there.
class SystemInfoTest : public qxtest::TempDirTest {
 protected:
  SystemInfoTest() {
    // The tools sit in their own "usr" subtree, so a test can take both away by removing that one
    // folder.
    paths_.product_uuid_file = dir_.path() / "product_uuid";
    paths_.os_release_file = dir_.path() / "os-release";
    paths_.lsblk_program = dir_.path() / "lsblk";
    paths_.shell_program = dir_.path() / "sh";
    paths_.rpm_program = dir_.path() / "usr/bin/rpm";
    paths_.dpkg_program = dir_.path() / "usr/bin/dpkg";
    paths_.session_folders = {dir_.path() / "xsessions", dir_.path() / "wayland-sessions"};
  }

  // Writing the stub again replaces its output and exit code, while StubCalls reads back the
  // arguments of each run.
  void WriteLsblk(const std::string& output, int exit_code = 0) {
    WriteRecordingStub(dir_.path(), "lsblk", exit_code, output);
  }

  qxtest::LogCapture log_;
  SystemProbePaths paths_;
};

TEST_F(SystemInfoTest, HardwareIdIsTheProductUuidWithoutRunningLsblk) {
  struct Case {
    std::string name;
    std::string content;
  };
  const Case cases[] = {
      {"line feed", "4c4c4544-0042-3510-8052-b4c04f4b4e31\n"},
      {"carriage return and line feed", "4c4c4544-0042-3510-8052-b4c04f4b4e31\r\n"},
      {"no line end", "4c4c4544-0042-3510-8052-b4c04f4b4e31"},
      {"leading blanks and a second word", "  4c4c4544-0042-3510-8052-b4c04f4b4e31 extra\n"},
  };
  // A usable disk serial is on offer in each case, so an id taken from lsblk would show up as
  // DISK1.
  WriteLsblk(R"({"blockdevices": [{"serial": "DISK1", "type": "disk"}]})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a line logged by an earlier case could satisfy the check of a later one.
    log_->Clear();
    dir_.Write("product_uuid", c.content);
    // Just the first word of the file counts: line ends, leading blanks and the second word
    // "extra" are dropped.
    EXPECT_EQ(GetHardwareId(paths_), "4c4c4544-0042-3510-8052-b4c04f4b4e31");
    EXPECT_TRUE(log_->Contains("Hardware id: 4c4c4544-0042-3510-8052-b4c04f4b4e31"));
  }
  EXPECT_TRUE(StubCalls(dir_.path(), "lsblk").empty());
}

TEST_F(SystemInfoTest, WithoutProductUuidTheIdIsTheFirstDiskSerial) {
  // The first four entries each miss one condition: a null serial, an empty one, a partition, and
  // a number instead of a text. The fifth is the first disk with a non-empty text serial, so it
  // wins and SECOND is not used.
  WriteLsblk(R"({"blockdevices": [
      {"serial": null, "type": "disk"},
      {"serial": "", "type": "disk"},
      {"serial": "PART9", "type": "part"},
      {"serial": 42, "type": "disk"},
      {"serial": "WD-WCC4N7", "type": "disk"},
      {"serial": "SECOND", "type": "disk"}]}
)");
  EXPECT_EQ(GetHardwareId(paths_), "WD-WCC4N7");
  EXPECT_EQ(StubCalls(dir_.path(), "lsblk"),
            (std::vector<Strings>{{"--nodeps", "-no", "serial,type", "--dedup", "type", "-J"}}));

  // An empty UUID file counts as no UUID.
  dir_.Write("product_uuid", "\n");
  EXPECT_EQ(GetHardwareId(paths_), "WD-WCC4N7");
}

TEST_F(SystemInfoTest, WithoutAnySourceTheIdIsNoneAndTheLogSaysWhy) {
  struct Case {
    std::string name;
    std::string output;
    int exit_code;
    // The raw lsblk output is part of the message, whether it was valid JSON without a disk serial
    // or no JSON at all.
    std::string expected_line;
  };
  const Case cases[] = {
      {"no disk with a serial", R"({"blockdevices": [{"serial": "P1", "type": "part"}]})", 0,
       R"(Can't read disk serial number. lsblk output: {"blockdevices": [{"serial": "P1", "type": "part"}]})"},
      {"no block devices", R"({"other": []})", 0,
       R"(Can't read disk serial number. lsblk output: {"other": []})"},
      {"output is not JSON", "serial disk", 0, "Can't read disk serial number. lsblk output: serial disk"},
      {"lsblk fails", "", 32, "Can't read disk serial number. "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    WriteLsblk(c.output, c.exit_code);
    EXPECT_EQ(GetHardwareId(paths_), "none");
    EXPECT_TRUE(log_->Contains(c.expected_line));
    EXPECT_TRUE(log_->Contains("Hardware id: "));
    // The fallback "none" goes to the caller, but the log line is written with the id still empty.
    EXPECT_FALSE(log_->Contains("Hardware id: none"));
  }
}

TEST_F(SystemInfoTest, FailingLsblkIsReportedWithItsErrorOutput) {
  WriteStubProgram(dir_.path(), "lsblk", "echo 'lsblk: unknown column: dedup' >&2; exit 1");
  EXPECT_EQ(GetHardwareId(paths_), "none");
  EXPECT_TRUE(log_->Contains("Can't read disk serial number. lsblk: unknown column: dedup"));

  // A program that is absent altogether must end in the same fallback as one that fails, not in an
  // exception.
  std::filesystem::remove(paths_.lsblk_program);
  EXPECT_EQ(GetHardwareId(paths_), "none");
}

// The values a shell gets from the file by sourcing it, as os-release is meant to be read.
std::string SourcedValue(const std::filesystem::path& file, const std::string& key) {
  // popen hands the command to sh, and the single quotes pass the script on to bash unexpanded.
  // File and key are put in without escaping, so neither may hold a quote or a blank. printf %s
  // adds no line feed that the comparison would have to strip.
  const std::string command = "bash -c '. " + file.string() + " && printf %s \"$" + key + "\"'";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string value;
  char buffer[256];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    value.append(buffer, n);
  }
  ::pclose(pipe);
  return value;
}

TEST_F(SystemInfoTest, RecordOfThisMachineMatchesUnameAndItsReleaseFile) {
  const std::filesystem::path real_release = "/etc/os-release";
  if (!std::filesystem::exists(real_release)) {
    GTEST_SKIP() << "this machine has no /etc/os-release";
  }
  // Only this probe is moved to the real machine. The other paths stay in the test's folder, so
  // installed package tools cannot change the result.
  paths_.os_release_file = real_release;
  const Json record = GetOsInfo(paths_);

  struct utsname names {};
  ASSERT_EQ(uname(&names), 0);
  EXPECT_EQ(record["Architecture"].string_value(), names.machine);
  EXPECT_EQ(record["Kernel"].string_value(), names.release);
  const std::pair<const char*, const char*> keys[] = {{"PRETTY_NAME", "PrettyName"},
                                                      {"NAME", "Name"},
                                                      {"VERSION_ID", "VersionId"},
                                                      {"VERSION", "Version"},
                                                      {"VERSION_CODENAME", "VersionCodeName"}};
  for (const auto& [key, name] : keys) {
    SCOPED_TRACE(key);
    const std::string expected = SourcedValue(real_release, key);
    // A shell cannot tell an unset key from an empty one here, and in both cases the record is
    // expected to read as null.
    if (expected.empty()) {
      EXPECT_TRUE(record[name].is_null());
    } else {
      EXPECT_EQ(record[name].string_value(), expected);
    }
  }
  const std::string id = SourcedValue(real_release, "ID");
  EXPECT_EQ(record["Id"].string_value(), id);
  // Neither rpm nor dpkg exists under the test's folder: only the distribution's own type is listed.
  Strings types;
  for (PackageType type : GetPackageTypesForDistro(id, paths_)) {
    types.push_back(PackageTypeToString(type));
  }
  EXPECT_EQ(Names(record["PackageManager"]), types);
  EXPECT_EQ(FormatOsDescription(record), "Linux;" + SourcedValue(real_release, "NAME") + " " +
                                             SourcedValue(real_release, "VERSION") + ";Kernel " +
                                             names.release + ";Arch " + names.machine);
}

TEST_F(SystemInfoTest, ReleaseFileIsReadLineByLineAsTheAgentExpectsIt) {
  dir_.Write("os-release",
             "# a comment line\n"
             "\n"
             "NAME=\"Ubuntu\"\r\n"
             "NAME=\"Second Name\"\n"
             "  VERSION = \"22.04.4 LTS (Jammy Jellyfish)\"\t\n"
             "VERSION_ID='22.04'\n"
             "PRETTY_NAME=\"Say \\\"hi\\\" = ok\"\n"
             "no equals sign here\n"
             "ID=ubuntu\n"
             "ID=debian\n"
             "HOME_URL=\"https://www.ubuntu.com/\"\n");
  // The rules at work: of two lines with the same key the first wins, so Ubuntu and not "Second
  // Name". Blanks and a carriage return around key and value are cut. The line splits at its first
  // equals sign, so the one inside PRETTY_NAME stays in the value. Comments, empty lines and lines
  // without an equals sign are skipped.
  const Json record = GetOsInfo(paths_);
  EXPECT_EQ(record["Name"].string_value(), "Ubuntu");
  EXPECT_EQ(record["Version"].string_value(), "22.04.4 LTS (Jammy Jellyfish)");
  // Only double quotes are cut, and nothing inside a value is unescaped.
  EXPECT_EQ(record["VersionId"].string_value(), "'22.04'");
  EXPECT_EQ(record["PrettyName"].string_value(), "Say \\\"hi\\\" = ok");
  EXPECT_EQ(record["Id"].string_value(), "ubuntu");
  EXPECT_FALSE(record.object_items().count("VersionCodeName"));
  EXPECT_FALSE(record.object_items().count("HomeUrl"));
  EXPECT_EQ(Names(record["PackageManager"]), (Strings{"DEB"}));
  EXPECT_EQ(GetPrimaryPackageType(record), PackageType::DEB);
  // The first 45 characters end just after "Ke", because the kernel release that follows differs
  // between machines.
  EXPECT_EQ(FormatOsDescription(record).substr(0, 45), "Linux;Ubuntu 22.04.4 LTS (Jammy Jellyfish);Ke");
}

TEST_F(SystemInfoTest, MissingReleaseFileLeavesANullIdAndOnlyTheInstalledPackageTools) {
  WriteStubProgram(paths_.dpkg_program.parent_path(), "dpkg", "exit 0");
  const Json record = GetOsInfo(paths_);
  // Id is present with a null value, while the other release keys are left out entirely. Reading a
  // key with [] would not show this difference, so the test counts the keys.
  ASSERT_TRUE(record.object_items().count("Id"));
  EXPECT_TRUE(record["Id"].is_null());
  for (const char* key : {"PrettyName", "Name", "VersionId", "Version", "VersionCodeName"}) {
    EXPECT_FALSE(record.object_items().count(key)) << key;
  }
  EXPECT_EQ(Names(record["PackageManager"]), (Strings{"DEB"}));
  EXPECT_FALSE(record["Architecture"].string_value().empty());
}

TEST_F(SystemInfoTest, PackageTypesFollowTheDistributionAndTheInstalledTools) {
  struct Case {
    std::string id;
    bool rpm;
    bool dpkg;
    Strings expected;
  };
  // A known distribution lists its own format first, even if its tool is not installed, and then
  // the other format if that tool exists: fedora with dpkg alone gives RPM, DEB. For an unknown id
  // the installed tools decide, rpm before dpkg, and with neither the list holds "Unsupported".
  const Case cases[] = {
      {"fedora", false, true, {"RPM", "DEB"}},
      {"fedora", true, true, {"RPM", "DEB"}},
      {"ubuntu", true, true, {"DEB", "RPM"}},
      {"debian", false, false, {"DEB"}},
      {"opensuse-leap", false, false, {"RPM"}},
      {"ol", false, false, {"RPM"}},
      {"arch", true, true, {"RPM", "DEB"}},
      {"arch", false, true, {"DEB"}},
      {"arch", false, false, {"Unsupported"}},
      // Ids compare exactly.
      {"Ubuntu", false, false, {"Unsupported"}},
      {"", true, false, {"RPM"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + (c.rpm ? " rpm" : "") + (c.dpkg ? " dpkg" : ""));
    // Clears the tools of the previous case, which would otherwise add their formats to this one.
    std::filesystem::remove_all(dir_.path() / "usr");
    if (c.rpm) {
      WriteStubProgram(paths_.rpm_program.parent_path(), "rpm", "exit 0");
    }
    if (c.dpkg) {
      WriteStubProgram(paths_.dpkg_program.parent_path(), "dpkg", "exit 0");
    }
    dir_.Write("os-release", "ID=" + c.id + "\n");
    const Json record = GetOsInfo(paths_);
    EXPECT_EQ(Names(record["PackageManager"]), c.expected);
    // The record and a direct call must agree, in order as well as in content.
    Strings direct;
    for (PackageType type : GetPackageTypesForDistro(c.id, paths_)) {
      direct.push_back(PackageTypeToString(type));
    }
    EXPECT_EQ(direct, c.expected);
  }
}

TEST_F(SystemInfoTest, DesktopsAreTheSortedUniqueSessionEntries) {
  dir_.Write("xsessions/xfce.desktop", "");
  dir_.Write("xsessions/gnome-xorg.desktop", "");
  dir_.Write("wayland-sessions/gnome.desktop", "");
  dir_.Write("wayland-sessions/xfce.desktop", "");
  // The folders are merged before sorting, and xfce.desktop, found in both, is listed once. The
  // order is by character code: "-" comes before ".", so gnome-xorg.desktop precedes
  // gnome.desktop.
  EXPECT_EQ(Names(GetOsInfo(paths_)["Desktops"]),
            (Strings{"gnome-xorg.desktop", "gnome.desktop", "xfce.desktop"}));

  std::filesystem::remove_all(dir_.path() / "xsessions");
  std::filesystem::remove_all(dir_.path() / "wayland-sessions");
  const Json record = GetOsInfo(paths_);
  // Folders that do not exist are a normal state and give an empty list, not an absent key.
  ASSERT_TRUE(record["Desktops"].is_array());
  EXPECT_TRUE(record["Desktops"].array_items().empty());
}

TEST_F(SystemInfoTest, SessionFolderThatCannotBeListedLeavesDesktopsOutAndTheRestIntact) {
  dir_.Write("os-release", "ID=debian\n");
  // Opening a plain file as a folder is an error, unlike a missing folder, so here the whole
  // Desktops key is dropped and the reason logged.
  dir_.Write("xsessions", "a file where a folder should be");
  const Json record = GetOsInfo(paths_);
  EXPECT_FALSE(record.object_items().count("Desktops"));
  EXPECT_TRUE(log_->Contains("Failed to get desktop environment information. "));
  EXPECT_EQ(record["Id"].string_value(), "debian");
  EXPECT_EQ(Names(record["PackageManager"]), (Strings{"DEB"}));
}

TEST(OsDescriptionTest, JoinsNameVersionKernelAndArchitecture) {
  struct Case {
    std::string name;
    Json record;
    std::string expected;
  };
  // Missing values become empty text but the fixed parts stay. The blank between name and version
  // is therefore all that is left in "Linux; ;Kernel 6.1.0;Arch aarch64".
  const Case cases[] = {
      {"ubuntu",
       Json(Json::object{{"Name", "Ubuntu"},
                         {"Version", "22.04.4 LTS (Jammy Jellyfish)"},
                         {"Kernel", "5.15.0-105-generic"},
                         {"Architecture", "x86_64"},
                         {"Id", "ubuntu"}}),
       "Linux;Ubuntu 22.04.4 LTS (Jammy Jellyfish);Kernel 5.15.0-105-generic;Arch x86_64"},
      {"no release keys",
       Json(Json::object{{"Kernel", "6.1.0"}, {"Architecture", "aarch64"}, {"Id", nullptr}}),
       "Linux; ;Kernel 6.1.0;Arch aarch64"},
      {"empty record", Json(Json::object{}), "Linux; ;Kernel ;Arch "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatOsDescription(c.record), c.expected);
  }
}

TEST(PrimaryPackageTypeTest, IsTheFirstListedFormat) {
  struct Case {
    std::string name;
    Json record;
    PackageType expected;
  };
  // The first entry alone decides. An unknown name in front gives Unsupported even though DEB
  // follows it, and a value of the wrong type is handled the same way instead of raising.
  const Case cases[] = {
      {"rpm first", Json(Json::object{{"PackageManager", Json::array{"RPM", "DEB"}}}), PackageType::RPM},
      {"case ignored", Json(Json::object{{"PackageManager", Json::array{"deb"}}}), PackageType::DEB},
      {"unknown name", Json(Json::object{{"PackageManager", Json::array{"apk", "DEB"}}}),
       PackageType::Unsupported},
      {"not a text", Json(Json::object{{"PackageManager", Json::array{3}}}), PackageType::Unsupported},
      {"empty list", Json(Json::object{{"PackageManager", Json::array{}}}), PackageType::Unsupported},
      {"not a list", Json(Json::object{{"PackageManager", "DEB"}}), PackageType::Unsupported},
      {"missing", Json(Json::object{}), PackageType::Unsupported},
      {"not an object", Json(), PackageType::Unsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetPrimaryPackageType(c.record), c.expected);
  }
}

// The shell is replaced by a script that records its arguments and runs the real sh with PATH set to
// the test's own "bin" folder, so "command -v" finds exactly the stub managers the test puts there.
class PackageManagerToolTest : public SystemInfoTest {
 protected:
  PackageManagerToolTest() {
    bin_ = dir_.path() / "bin";
    std::filesystem::create_directories(bin_);
    const std::string args = (dir_.path() / "sh.args").string();
    // The script appends one line per argument and then a "--" line that closes the call, the form
    // in which StubCalls reads them back. It ends by replacing itself with the real sh, so output
    // and exit code of the search reach the finder unchanged.
    WriteStubProgram(dir_.path(), "sh",
                     "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + args + "'; done\n" +
                         "printf -- '--\\n' >> '" + args + "'\n" + "PATH='" + bin_.string() +
                         "' exec /bin/sh \"$@\"");
  }

  // The managers are only looked up by "command -v", not run. It takes an executable file for
  // that, so the exit code has no effect on the search.
  void AddManager(const std::string& name) { WriteStubProgram(bin_, name, "exit 99"); }
  std::vector<Strings> ShellCalls() const { return StubCalls(dir_.path(), "sh"); }

  std::filesystem::path bin_;
};

TEST_F(PackageManagerToolTest, DebianSystemUsesAptGetAndKeepsIt) {
  dir_.Write("os-release", "ID=debian\n");
  AddManager("apt-get");
  // An installed dnf must not matter on a Debian system, where apt-get is the one command searched
  // for.
  AddManager("dnf");
  PackageManagerToolFinder finder(paths_);
  EXPECT_EQ(finder.Get(), bin_ / "apt-get");
  EXPECT_EQ(ShellCalls(), (std::vector<Strings>{{"-c", "command -v apt-get"}}));

  // Kept: a second call runs nothing, even after the tool went away.
  std::filesystem::remove(bin_ / "apt-get");
  EXPECT_EQ(finder.Get(), bin_ / "apt-get");
  EXPECT_EQ(ShellCalls().size(), 1u);
}

TEST_F(PackageManagerToolTest, RpmSystemTriesDnfThenYumThenZypper) {
  struct Case {
    std::string name;
    Strings installed;
    std::string expected;
    // One shell run for each manager tried up to the first hit: with yum and zypper installed, dnf
    // misses and yum is found, which makes 2.
    size_t shell_runs;
  };
  const Case cases[] = {
      {"dnf", {"dnf", "yum", "zypper"}, "dnf", 1},
      {"yum without dnf", {"yum", "zypper"}, "yum", 2},
      {"zypper only", {"zypper"}, "zypper", 3},
  };
  dir_.Write("os-release", "ID=fedora\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(bin_);
    // The stub appends to this file, so the calls of the previous case would be counted again if
    // it stayed.
    std::filesystem::remove(dir_.path() / "sh.args");
    for (const std::string& manager : c.installed) {
      AddManager(manager);
    }
    // A finder keeps the path it found, so each case needs a new one.
    PackageManagerToolFinder finder(paths_);
    EXPECT_EQ(finder.Get(), bin_ / c.expected);
    const std::vector<Strings> all = {
        {"-c", "command -v dnf"}, {"-c", "command -v yum"}, {"-c", "command -v zypper"}};
    // The expected calls are the first shell_runs commands of the full order, so the yum case
    // compares against dnf and yum and proves that zypper was not tried.
    EXPECT_EQ(ShellCalls(), std::vector<Strings>(all.begin(), all.begin() + c.shell_runs));
    EXPECT_EQ(finder.Get(), bin_ / c.expected);
    EXPECT_EQ(ShellCalls().size(), c.shell_runs);
  }
}

TEST_F(PackageManagerToolTest, NoManagerRaisesAndTheNextCallSearchesAgain) {
  dir_.Write("os-release", "ID=centos\n");
  PackageManagerToolFinder finder(paths_);
  EXPECT_QX_ERROR(finder.Get(), qxerrors::kUnsupportedPackageManager);
  try {
    finder.Get();
  } catch (const qxerrors::quorvex_error& error) {
    EXPECT_STREQ(error.what(), "Package manager for RPM is unsupported");
  }
  // Two failed calls with three managers each. A failure is not kept, so the yum added next is
  // found by the same finder.
  EXPECT_EQ(ShellCalls().size(), 6u);

  AddManager("yum");
  EXPECT_EQ(finder.Get(), bin_ / "yum");
}

TEST_F(PackageManagerToolTest, UnsupportedSystemRaisesWithoutRunningAnything) {
  dir_.Write("os-release", "ID=arch\n");
  // Both managers could be found in the bin folder, but the format of the system is settled first,
  // from the release file and the rpm and dpkg paths. Since it is unsupported, the finder raises
  // before it starts a shell.
  AddManager("apt-get");
  AddManager("dnf");
  const Json record = GetOsInfo(paths_);
  EXPECT_EQ(Names(record["PackageManager"]), (Strings{"Unsupported"}));
  EXPECT_EQ(GetPrimaryPackageType(record), PackageType::Unsupported);

  PackageManagerToolFinder finder(paths_);
  EXPECT_QX_ERROR(finder.Get(), qxerrors::kUnsupportedPackageManager);
  try {
    finder.Get();
  } catch (const qxerrors::quorvex_error& error) {
    EXPECT_STREQ(error.what(), "Package manager for Unsupported is unsupported");
  }
  EXPECT_TRUE(ShellCalls().empty());
}

TEST_F(PackageManagerToolTest, ShellThatSucceedsWithoutPrintingAPathFindsNothing) {
  dir_.Write("os-release", "ID=ubuntu\n");
  // Replaces the recording shell from the fixture. An exit code of 0 is not enough for a hit:
  // output that is blank once trimmed counts as no path.
  WriteStubProgram(dir_.path(), "sh", "printf ' \\n'; exit 0");
  PackageManagerToolFinder finder(paths_);
  EXPECT_QX_ERROR(finder.Get(), qxerrors::kUnsupportedPackageManager);
}

TEST_F(PackageManagerToolTest, ConcurrentFirstCallsShareOneSearch) {
  dir_.Write("os-release", "ID=debian\n");
  AddManager("apt-get");
  PackageManagerToolFinder finder(paths_);
  std::vector<std::future<std::filesystem::path>> results;
  for (int i = 0; i < 4; ++i) {
    // The async policy forces real threads, so the four calls can meet while no path is kept yet.
    // The finder is captured by reference and outlives them, because its futures are declared
    // later and so are destroyed first.
    results.push_back(std::async(std::launch::async, [&finder] { return finder.Get(); }));
  }
  for (auto& result : results) {
    EXPECT_EQ(result.get(), bin_ / "apt-get");
  }
  // A single recorded run shows that the other callers waited for the first search or used its
  // result instead of starting their own.
  EXPECT_EQ(ShellCalls().size(), 1u);
}

}  // namespace
}  // namespace qxagent
