#include "processes/detached_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "processes/detached_process_internal.h"
#include "support/log_capture.h"
#include "support/stub_program.h"
#include "support/temp_dir.h"
#include "support/text_lines.h"

namespace process_tools {
namespace {

using namespace std::chrono_literals;

// A detached program is nobody's child: the only event the test can see is the file it leaves.
bool WaitForFile(const std::filesystem::path& path, std::chrono::seconds bound = 30s) {
  // The steady clock keeps the bound right when the system time is changed. The file is looked for
  // before the deadline is tested, so even a zero bound gives one look.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Compares whole lines: "LANG=en" does not match a line "LANG=en_US.UTF-8".
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Descriptors above 2 that this process holds without close-on-exec: a started program inherits them
// from the test's own parent whatever the agent does.
std::set<int> InheritableDescriptorSet() {
  std::set<int> descriptors;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // Entries are named by descriptor number, so the path's last part converts directly. The
    // listing includes the descriptor the iteration itself has open, which is close-on-exec and so
    // falls out below.
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (fd > 2 && flags >= 0 && (flags & FD_CLOEXEC) == 0) {
      descriptors.insert(fd);
    }
  }
  return descriptors;
}

// A bash command that reports its own process (the /proc stat line), its descriptors as "N -> target"
// and its environment into the file named by its first argument, which appears whole at the end. The
// reports are written by child commands, so bash itself opens nothing while it is looked at.
const std::vector<std::string> kReportingScript = {
    "-c",
    "/bin/cat /proc/$$/stat > \"$1.part\"; /bin/ls -l /proc/$$/fd >> \"$1.part\"; /usr/bin/env >> \"$1.part\"; /bin/mv \"$1.part\" \"$1\"",
    "--"};

// What the started program said about itself. The ids stay 0 if the report was empty, and a closed
// descriptor has no entry in the map.
struct ProgramReport {
  int pid = 0;
  int parent = 0;
  int group = 0;
  int session = 0;
  std::map<int, std::string> descriptors;
  std::vector<std::string> environment;
};

// Takes the first line as the stat record and sorts the others by shape: a descriptor link, a
// NAME=value pair, or neither, such as the "total" line of ls, which is dropped. A value that
// contains a line break would be split, so the tests use single-line values.
ProgramReport ReadReport(const std::filesystem::path& path) {
  ProgramReport report;
  const std::vector<std::string> lines = qxtest::SplitLines(qxtest::ReadFile(path));
  if (lines.empty()) {
    ADD_FAILURE() << "empty report";
    return report;
  }
  // The command name in parentheses may itself hold blanks or ')', so parsing begins two
  // characters after the last ')'. From "812 (bash) S 1 810 810 ..." the stream gets "S 1 810 810
  // ...", giving parent 1, group 810 and session 810.
  std::istringstream stat(lines[0].substr(lines[0].rfind(')') + 2));
  std::string state;
  stat >> state >> report.parent >> report.group >> report.session;
  // stoi stops at the first character that is not a digit, so the whole stat line yields just the
  // leading pid, 812 in the example above.
  report.pid = std::stoi(lines[0]);
  // Picks the number and target from the end of an ls line: "l-wx------ 1 u g 64 Jan 1 00:00 1 ->
  // /dev/null" gives descriptor 1 with target "/dev/null".
  const std::regex descriptor("^\\S+ .* ([0-9]+) -> (.*)$");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::smatch match;
    if (std::regex_match(lines[i], match, descriptor)) {
      report.descriptors[std::stoi(match[1])] = match[2];
    } else if (lines[i].find('=') != std::string::npos) {
      report.environment.push_back(lines[i]);
    }
  }
  return report;
}

class DetachedProcessTest : public qxtest::TempDirTest {
 protected:
  // A computer without systemd, unless a test makes the marker folder.
  DetachedStartPlatform Platform(bool systemd, unsigned int euid = 0) {
    DetachedStartPlatform platform;
    platform.systemd_marker = dir_.path() / "run-systemd-system";
    platform.systemd_run = dir_.path() / "systemd-run";
    // The user id is injected, so root and non-root behaviour can both be tested whoever runs the
    // tests. It is captured by value because the function outlives this call.
    platform.effective_user_id = [euid] { return euid; };
    if (systemd) {
      std::filesystem::create_directories(platform.systemd_marker);
    } else {
      // An earlier call in the same test may have made the marker; left in place, it would send
      // this start through systemd-run. Removing an absent folder is harmless.
      std::filesystem::remove(platform.systemd_marker);
    }
    return platform;
  }

  // Records each call's arguments and environment into calls/<pid>.args and .env, then runs the command
  // as "systemd-run --scope" does: in its own place, with the "--setenv" variables set.
  void WriteSystemdRunStub() {
    const std::filesystem::path calls = dir_.path() / "calls";
    std::filesystem::create_directories(calls);
    // The records are named by pid and written before the exec, so once the program's report
    // exists its call record is complete. "--setenv=NAME" exports a variable with the value the
    // stub already has in its own environment, while "--setenv=NAME=value" sets it. The loop stops
    // at the first argument it doesn't know, which is the program.
    qxtest::WriteStubProgram(dir_.path(), "systemd-run",
                             "calls='" + calls.string() +
                                 "'\n"
                                 "printf '%s\\n' \"$@\" > \"$calls/$$.args\"\n"
                                 "/usr/bin/env > \"$calls/$$.env\"\n"
                                 "while [ $# -gt 0 ]; do\n"
                                 "  case \"$1\" in\n"
                                 "    --setenv=*=*) export \"${1#--setenv=}\" ;;\n"
                                 "    --setenv=*) export \"${1#--setenv=}\" ;;\n"
                                 "    --scope|-q|--user|--unit=*) ;;\n"
                                 "    *) break ;;\n"
                                 "  esac\n"
                                 "  shift\n"
                                 "done\n"
                                 "exec \"$@\"");
  }

  struct SystemdRunCall {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
  };
  // Gives the recorded calls in no fixed order, since directory iteration promises none; a test
  // with several calls has to sort them. Without a stub ever written there is no folder, and the
  // result is empty.
  std::vector<SystemdRunCall> SystemdRunCalls() {
    std::vector<SystemdRunCall> calls;
    const std::filesystem::path folder = dir_.path() / "calls";
    if (!std::filesystem::exists(folder)) {
      return calls;
    }
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.path().extension() == ".args") {
        std::filesystem::path env = entry.path();
        env.replace_extension(".env");
        calls.push_back(
            {qxtest::SplitLines(qxtest::ReadFile(entry.path())), qxtest::SplitLines(qxtest::ReadFile(env))});
      }
    }
    return calls;
  }

  // After the script, bash takes "--" as $0, so the path appended here becomes the $1 that the
  // script writes to.
  std::vector<std::string> ReportingArguments(const std::filesystem::path& report) {
    std::vector<std::string> arguments = kReportingScript;
    arguments.push_back(report.string());
    return arguments;
  }

  qxtest::LogCapture log_;
};

// The variables come from an unordered map, yet the expected list is sorted by name, which keeps
// the command line the same from run to run: "DEBIAN_FRONTEND" precedes "https_proxy" because
// capitals sort first. Only names may appear, as other users can read a command line.
TEST(SystemdRunArgumentsTest, NameVariablesWithoutTheirValuesBeforeTheProgramAndItsArguments) {
  struct Case {
    const char* name;
    bool user_manager;
    std::unordered_map<std::string, std::string> environment;
    std::vector<std::string> expected;
  } cases[] = {
      {"root, no environment",
       false,
       {},
       {"--scope", "-q", "--unit=quorvex-agent-process-7-1", "/bin/bash", "-c", "--",
        "apt-get -y install x"}},
      {"non-root asks for the user manager",
       true,
       {},
       {"--scope", "-q", "--unit=quorvex-agent-process-7-1", "--user", "/bin/bash", "-c", "--",
        "apt-get -y install x"}},
      {"values with blanks, quotes and '=' stay off the command line",
       false,
       {{"https_proxy", "http://user:p a'ss=\"word\"@proxy:3128"}, {"DEBIAN_FRONTEND", "noninteractive"}},
       {"--scope", "-q", "--unit=quorvex-agent-process-7-1", "--setenv=DEBIAN_FRONTEND",
        "--setenv=https_proxy", "/bin/bash", "-c", "--", "apt-get -y install x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildSystemdRunArguments(MakeScopeUnitName(7, 1), c.user_manager, c.environment, "/bin/bash",
                                       {"-c", "--", "apt-get -y install x"}),
              c.expected);
  }
}

TEST_F(DetachedProcessTest, WithoutSystemdStartsTheProgramInANewSessionAndLeavesTheAgentNoChild) {
  struct Case {
    const char* name;
    bool inherit;
  } cases[] = {{"inheriting the agent's environment", true}, {"with only the given environment", false}};
  ::setenv("QX_AGENT_OWN", "agent", 1);
  ::setenv("LANG", "C", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path report = dir_.path() / (std::string("report-") + (c.inherit ? "1" : "0"));
    // Taken before the start, so that descriptors the test itself was given are not counted as
    // leaks of the agent.
    const std::set<int> inheritable = InheritableDescriptorSet();

    ASSERT_TRUE(SpawnDetachedProcess("/bin/bash", ReportingArguments(report),
                                     {{"QX_GIVEN", "a b 'c'=d"}, {"QX_AGENT_OWN", "given"}}, c.inherit,
                                     Platform(false)));

    // The intermediate process has been reaped and the program belongs to the system.
    errno = 0;
    // ECHILD means no child at all. A result of 0 would mean one still running, and a pid would
    // mean one that had ended without being reaped.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    ASSERT_TRUE(WaitForFile(report));
    const ProgramReport program = ReadReport(report);
    EXPECT_NE(program.parent, ::getpid());
    EXPECT_NE(program.session, ::getsid(0));
    // On Linux only a session leader can acquire a controlling terminal by opening one, so a
    // program that does not lead its session can't pick one up by accident.
    EXPECT_NE(program.session, program.pid) << "the program must not lead its session";
    // The program shares the ids of the process that opened the session: if that was 810 and the
    // program is 812, both group and session read 810.
    EXPECT_EQ(program.group, program.session);
    for (int fd : {0, 1, 2}) {
      EXPECT_EQ(program.descriptors.count(fd) ? program.descriptors.at(fd) : "closed", "/dev/null") << fd;
    }
    for (const auto& [fd, target] : program.descriptors) {
      EXPECT_TRUE(fd <= 2 || inheritable.count(fd) == 1) << "leaked descriptor " << fd << " -> " << target;
    }
    EXPECT_TRUE(Contains(program.environment, "QX_GIVEN=a b 'c'=d"));
    EXPECT_TRUE(Contains(program.environment, "QX_AGENT_OWN=given"));
    EXPECT_TRUE(Contains(program.environment, "LANG=en_US.UTF-8"));
    // PATH is not among the given variables, so finding the test's own value shows whether the
    // agent's environment was passed on.
    EXPECT_EQ(Contains(program.environment, "PATH=" + std::string(::getenv("PATH"))), c.inherit);
  }
}

TEST_F(DetachedProcessTest, WithSystemdRunsTheProgramThroughSystemdRunWithTheValuesInItsEnvironment) {
  WriteSystemdRunStub();
  // A bare program name is resolved before systemd-run sees it.
  const std::filesystem::path bin = dir_.path() / "bin";
  // The script is wrapped in single quotes, so its $1 and $$ are left for the inner bash to
  // expand; this works only while the script has no single quote of its own. The stub's own "$1"
  // is the report path.
  const std::filesystem::path reporter = qxtest::WriteStubProgram(
      bin, "qx-report", "exec /bin/bash " + kReportingScript[0] + " '" + kReportingScript[1] + "' -- \"$1\"");
  ::setenv("PATH", (bin.string() + ":" + ::getenv("PATH")).c_str(), 1);
  const std::filesystem::path report = dir_.path() / "report";
  const std::string proxy = "http://user:s3cret pass@127.0.0.1:3128";

  ASSERT_TRUE(SpawnDetachedProcess("qx-report", {report.string()},
                                   {{"https_proxy", proxy}, {"DEBIAN_FRONTEND", "noninteractive"}}, true,
                                   Platform(true)));

  ASSERT_TRUE(WaitForFile(report));
  const std::vector<SystemdRunCall> calls = SystemdRunCalls();
  ASSERT_EQ(calls.size(), 1u);
  const std::vector<std::string>& arguments = calls[0].arguments;
  // Three fixed arguments, two variable names, the program and its one argument make seven. It is
  // an ASSERT because the indexes below rely on it.
  ASSERT_EQ(arguments.size(), 7u) << ::testing::PrintToString(arguments);
  EXPECT_EQ(arguments[0], "--scope");
  EXPECT_EQ(arguments[1], "-q");
  // The last number is left open because earlier starts in this process may already have used
  // some.
  EXPECT_TRUE(std::regex_match(
      arguments[2], std::regex("--unit=quorvex-agent-process-" + std::to_string(::getpid()) + "-[0-9]+")))
      << arguments[2];
  EXPECT_EQ(arguments[3], "--setenv=DEBIAN_FRONTEND");
  EXPECT_EQ(arguments[4], "--setenv=https_proxy");
  // The bare name "qx-report" must arrive as the full path found through PATH.
  EXPECT_EQ(arguments[5], reporter.string());
  EXPECT_EQ(arguments[6], report.string());
  // The arguments carry names only, so the values must reach systemd-run through its own
  // environment; the program's report below shows they were handed on.
  EXPECT_TRUE(Contains(calls[0].environment, "https_proxy=" + proxy));
  EXPECT_TRUE(Contains(calls[0].environment, "LANG=en_US.UTF-8"));
  const ProgramReport program = ReadReport(report);
  EXPECT_TRUE(Contains(program.environment, "https_proxy=" + proxy));
  EXPECT_TRUE(Contains(program.environment, "DEBIAN_FRONTEND=noninteractive"));
}

TEST_F(DetachedProcessTest, WithSystemdEachStartGetsAScopeOfItsOwnAndANonRootAgentAsksForItsUserManager) {
  WriteSystemdRunStub();
  const std::filesystem::path first = dir_.path() / "first";
  const std::filesystem::path second = dir_.path() / "second";

  ASSERT_TRUE(SpawnDetachedProcess("/bin/bash", ReportingArguments(first), {}, true, Platform(true, 0)));
  ASSERT_TRUE(SpawnDetachedProcess("/bin/bash", ReportingArguments(second), {}, true, Platform(true, 1000)));

  ASSERT_TRUE(WaitForFile(first));
  ASSERT_TRUE(WaitForFile(second));
  std::vector<SystemdRunCall> calls = SystemdRunCalls();
  ASSERT_EQ(calls.size(), 2u);
  // Orders the calls by their last argument, the report path. Both paths share a folder, so
  // "first" comes before "second".
  std::sort(calls.begin(), calls.end(), [](const SystemdRunCall& a, const SystemdRunCall& b) {
    return a.arguments.back() < b.arguments.back();
  });
  const SystemdRunCall& root = calls[0];  // "first"
  const SystemdRunCall& user = calls[1];  // "second"
  // Index 2 holds the unit name. Two scopes can't share one name at the same time, so a repeated
  // name could make the second start fail.
  EXPECT_NE(root.arguments.at(2), user.arguments.at(2));
  EXPECT_EQ(root.arguments.at(3), "/bin/bash");
  EXPECT_EQ(user.arguments.at(3), "--user");
  EXPECT_EQ(user.arguments.at(4), "/bin/bash");
  for (const SystemdRunCall& call : calls) {
    for (const std::string& argument : call.arguments) {
      EXPECT_FALSE(argument.starts_with("--setenv")) << argument;
    }
  }
}

TEST_F(DetachedProcessTest, FailuresGiveFalseAndOneLogLineWithTheCause) {
  // The file exists and is executable, so it gets past the path checks and fails only when the
  // system tries to run it.
  const std::filesystem::path not_a_program = dir_.Write("garbage", "\x01\x02 not a program");
  std::filesystem::permissions(not_a_program, std::filesystem::perms::owner_all);
  const std::filesystem::path missing = dir_.path() / "missing-program";
  // The same missing program gives two messages: with systemd it is looked up before the
  // systemd-run command is put together, while without systemd the fault comes out of
  // PrepareArgAndEnvForLaunch. That function names systemd-run itself when that is what is
  // missing.
  struct Case {
    const char* name;
    bool systemd;
    bool stub;
    std::filesystem::path program;
    std::string expected_log;
  } cases[] = {
      {"missing program with systemd", true, true, missing,
       "Spawn process failed. File '" + missing.string() + "' does not exist."},
      {"unknown name with systemd", true, true, "qx-no-such-program",
       "Spawn process failed. Executable 'qx-no-such-program' not found or not permitted in PATH."},
      {"missing program without systemd", false, false, missing,
       "Spawn process failed. PrepareArgAndEnvForLaunch failed with error 'File '" + missing.string() +
           "' does not exist.'."},
      {"systemd without systemd-run", true, false, "/bin/true",
       "Spawn process failed. PrepareArgAndEnvForLaunch failed with error 'File '" +
           (dir_.path() / "systemd-run").string() + "' does not exist.'."},
      {"program the system cannot execute", false, false, not_a_program,
       "Spawn process failed. Process launch failed with error 'Exec format error'."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the stub of the previous case; otherwise "systemd without systemd-run" would find one
    // and start it.
    std::filesystem::remove(dir_.path() / "systemd-run");
    if (c.stub) {
      WriteSystemdRunStub();
    }
    // Each case must count its own line, not those of the cases before it.
    log_->Clear();

    EXPECT_FALSE(SpawnDetachedProcess(c.program, {}, {}, true, Platform(c.systemd)));

    EXPECT_EQ(log_->Count("Spawn process failed."), 1);
    EXPECT_TRUE(log_->Contains(c.expected_log)) << ::testing::PrintToString(log_->Texts());
    EXPECT_TRUE(SystemdRunCalls().empty());
  }
}

TEST_F(DetachedProcessTest, AMarkerWhoseStatusCannotBeReadGivesFalseAndStartsNothing) {
  WriteSystemdRunStub();
  DetachedStartPlatform platform = Platform(false);
  // Linux file systems commonly limit a name to 255 bytes, so with 300 the status query fails
  // instead of answering "not there". The start must then be refused, not treated as a computer
  // without systemd.
  platform.systemd_marker = dir_.path() / std::string(300, 'x');  // ENAMETOOLONG, not absence

  EXPECT_FALSE(SpawnDetachedProcess("/bin/true", {}, {}, true, platform));

  EXPECT_TRUE(log_->Contains("Spawn process failed. "));
  EXPECT_TRUE(SystemdRunCalls().empty());
}

TEST(SelfExePathTest, NamesThisTestProgram) {
  const std::filesystem::path self = GetSelfExePath();
  EXPECT_TRUE(self.is_absolute());
  // Tied to the name of the test executable, so renaming that build target means changing this
  // line too.
  EXPECT_EQ(self.filename(), "processes_tests");
  EXPECT_TRUE(std::filesystem::is_regular_file(self));
}

}  // namespace
}  // namespace process_tools
