/*
 * Checks how login sessions are listed, narrowed to graphical ones and given their display
 * variables. The first tests feed plain text to the parsing steps: the session list, the session
 * details and an environment block. The next ones walk process folders, first a made-up tree and
 * then the real "/proc", to find a process of the session's user that carries the variables. The
 * last group runs GetUserSessions as a whole against a stub loginctl whose answers are files in
 * the test's temporary folder. Two tests depend on the machine and skip themselves where root is
 * missing or systemd runs.
 */
#include "processes/user_sessions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/errors/errors.h"
#include "processes/user_sessions_internal.h"
#include "support/helper_process.h"
#include "support/qx_error.h"
#include "support/stub_program.h"
#include "support/temp_dir.h"

namespace process_tools {
namespace {

using namespace std::string_literals;

// Reduces sessions to their ids in list order, so that one comparison covers which sessions are
// there, how many and in what order.
std::vector<std::string> Ids(const std::vector<LoginSession>& sessions) {
  std::vector<std::string> ids;
  for (const LoginSession& session : sessions) {
    ids.push_back(session.session_id);
  }
  return ids;
}

// Leaves display, x_authority and xdg_runtime_dir as a new LoginSession has them; the tests count
// on these starting empty to tell a filled session from an untouched one.
LoginSession Session(std::string id, std::uint32_t uid, std::string name = "user") {
  LoginSession session;
  session.session_id = std::move(id);
  session.uid = uid;
  session.name = std::move(name);
  return session;
}

TEST(SessionListTest, ReadsSessionUidAndUserFromEachLineOfAtLeastThreeColumns) {
  struct Case {
    const char* name;
    std::string output;
    // The ids expected in the order of the lines. "c0 1000" has two columns and yields no session,
    // while "c1 1000 alice" is enough without a seat or terminal.
    std::vector<std::string> ids;
  } cases[] = {
      {"plain line", "c1 1000 alice seat0 tty2\n", {"c1"}},
      {"leading blanks, runs of blanks and tabs", "   c1  \t 1000\talice   seat0\n", {"c1"}},
      {"last line without line feed", "c1 1000 alice", {"c1"}},
      {"blank and short lines skipped", "\n   \nc0 1000\nc1 1000 alice\n\n", {"c1"}},
      {"only short lines", "c0 1000\nc2\n", {}},
      {"several sessions keep their order", "c2 1001 bob\nc1 1000 alice\n", {"c2", "c1"}},
      {"carriage returns", "c1 1000 alice\r\n", {"c1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<LoginSession> sessions = ParseSessionList(c.output);
    // Has to be an ASSERT: the check below calls c.ids.back() after testing only that sessions is
    // not empty, which holds up only if both lists have the same length.
    ASSERT_EQ(Ids(sessions), c.ids);
    // Each case that ends in c1 uses uid 1000 and alice, so the columns can be checked without
    // more table fields. In the carriage return case this also shows that "\r" does not stick to
    // the name.
    if (!sessions.empty() && c.ids.back() == "c1") {
      EXPECT_EQ(sessions.back().uid, 1000u);
      EXPECT_EQ(sessions.back().name, "alice");
      EXPECT_TRUE(sessions.back().display.empty());
    }
  }
}

// Text that is no whole unsigned number raises invalid_argument, including a sign or trailing
// letters. A number too big for 32 bits raises out_of_range: 4294967296 is 2^32, one above the
// largest value accepted in the last line.
TEST(SessionListTest, AUidColumnThatIsNoUserIdRaises) {
  EXPECT_THROW(ParseSessionList("c1 alice 1000\n"), std::invalid_argument);
  EXPECT_THROW(ParseSessionList("c1 -1 alice\n"), std::invalid_argument);
  EXPECT_THROW(ParseSessionList("c1 1000x alice\n"), std::invalid_argument);
  EXPECT_THROW(ParseSessionList("c1 4294967296 alice\n"), std::out_of_range);
  EXPECT_EQ(ParseSessionList("c1 4294967295 alice\n").at(0).uid, 4294967295u);
}

TEST(SessionDetailsTest, KeepsGraphicalUserSessionsAndThoseTheDetailsDoNotMention) {
  struct Case {
    const char* name;
    std::string details;
    // What is left of c1, c2 and c3. A session without a block of its own stays, so c3 survives
    // when the details cover c1 and c2 alone; one whose block lacks Type or Class goes. In the
    // case where "Id=c2" follows c1's block without a blank line, c1 is settled as x11 and user,
    // and c2 starts with nothing and is dropped.
    std::vector<std::string> kept;
  } cases[] = {
      {"x11 and wayland user sessions stay",
       "Id=c1\nType=x11\nClass=user\n\nId=c2\nClass=user\nType=wayland\n",
       {"c1", "c2", "c3"}},
      {"tty, mir and unspecified types go",
       "Id=c1\nType=tty\nClass=user\n\nId=c2\nType=mir\nClass=user\n\nId=c3\nType=unspecified\nClass=user\n",
       {}},
      {"greeter and other classes go",
       "Id=c1\nType=x11\nClass=greeter\n\nId=c2\nType=wayland\nClass=user-early\n",
       {"c3"}},
      {"the values are compared exactly",
       "Id=c1\nType=X11\nClass=user\n\nId=c2\nType=x11 \nClass=user\n",
       {"c3"}},
      {"a block without Type or Class goes", "Id=c1\nClass=user\n\nId=c2\nType=x11\n", {"c3"}},
      {"an Id clears what the previous block showed", "Id=c1\nType=x11\nClass=user\nId=c2\n", {"c1", "c3"}},
      {"the last block is settled without a blank line", "Id=c3\nType=tty\nClass=user", {"c1", "c2"}},
      {"other lines are ignored",
       "Id=c1\nName=alice\nType=x11\nRemote=no\nClass=user\nState=active\n",
       {"c1", "c2", "c3"}},
      {"no details at all", "", {"c1", "c2", "c3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, because RemoveNonGraphicalSessions edits the list in place.
    std::vector<LoginSession> sessions = {Session("c1", 1000), Session("c2", 1001), Session("c3", 1002)};
    RemoveNonGraphicalSessions(c.details, sessions);
    EXPECT_EQ(Ids(sessions), c.kept);
  }
}

TEST(SessionEnvironmentTest, TakesTheDisplayVariablesOnlyWhenAllThreeAreThere) {
  struct Case {
    const char* name;
    // NUL-separated entries as in a process's environ file. The s suffix keeps the embedded NULs;
    // a conversion from a plain literal would stop at the first one. A "\0" must not be followed
    // by an octal digit, which would become part of the escape.
    std::string block;
    bool filled;
    std::string display;
  } cases[] = {
      {"all three", "A=1\0DISPLAY=:0\0XAUTHORITY=/x\0XDG_RUNTIME_DIR=/run/user/7\0"s, true, ":0"},
      {"a later entry wins", "DISPLAY=:0\0XAUTHORITY=/x\0XDG_RUNTIME_DIR=/r\0DISPLAY=:1\0"s, true, ":1"},
      {"no XDG_RUNTIME_DIR", "DISPLAY=:0\0XAUTHORITY=/x\0"s, false, ""},
      {"an empty value counts as missing", "DISPLAY=\0XAUTHORITY=/x\0XDG_RUNTIME_DIR=/r\0"s, false, ""},
      {"text after the last NUL is cut off", "DISPLAY=:0\0XAUTHORITY=/x\0XDG_RUNTIME_DIR=/r"s, false, ""},
      {"names must match from the start", "MYDISPLAY=:0\0XAUTHORITY=/x\0XDG_RUNTIME_DIR=/r\0"s, false, ""},
      {"empty block", "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoginSession session = Session("c1", 1000);
    EXPECT_EQ(FillFromEnvironmentBlock(c.block, session), c.filled);
    EXPECT_EQ(session.display, c.display);
    // The three fields are filled together or not at all. With "DISPLAY=:0\0XAUTHORITY=/x\0" the
    // result is false and both values found so far stay out of the session.
    EXPECT_EQ(session.x_authority.empty(), !c.filled);
    EXPECT_EQ(session.xdg_runtime_dir.empty(), !c.filled);
  }
}

// A folder laid out as "/proc" is: one folder per process id with its "environ" file, owned by this test's
// user.
class FakeProcTest : public qxtest::TempDirTest {
 protected:
  // Takes the entry as text rather than a number, so that tests can also create names such as
  // "self" that are no process id.
  void Process(const std::string& entry, const std::string& environment) {
    dir_.Write("proc/" + entry + "/environ", environment);
  }
  std::filesystem::path proc() const { return dir_.path() / "proc"; }

  // Sessions with this uid match the files the test creates; me_ + 1 serves as a user who owns
  // none of them.
  const std::uint32_t me_ = ::getuid();
};

TEST_F(FakeProcTest, FillsTheFirstSessionOfTheUserFromAProcessWithAllThreeVariables) {
  Process("100", "DISPLAY=:0\0XAUTHORITY=/home/a/.Xauthority\0XDG_RUNTIME_DIR=/run/user/1000\0"s);
  // The session of another user comes first and two of the same user follow, so the test tells
  // matching by uid apart from filling the first element or all matches.
  std::vector<LoginSession> sessions = {Session("c1", me_ + 1), Session("c2", me_), Session("c3", me_)};

  FillSessionEnvironment(sessions, proc());

  EXPECT_TRUE(sessions[0].display.empty()) << "another user";
  EXPECT_EQ(sessions[1].display, ":0");
  EXPECT_EQ(sessions[1].x_authority, "/home/a/.Xauthority");
  EXPECT_EQ(sessions[1].xdg_runtime_dir, "/run/user/1000");
  EXPECT_TRUE(sessions[2].display.empty()) << "only the first session of a user is filled";
}

TEST_F(FakeProcTest, PassesOverEntriesThatAreNoReadableProcess) {
  // A full set of variables in the entries that must be passed over: if one of them were read,
  // ":9" would show up in the session.
  const std::string complete = "DISPLAY=:9\0XAUTHORITY=/x\0XDG_RUNTIME_DIR=/r\0"s;
  Process("self", complete);
  Process("12a", complete);
  dir_.Write("proc/200", complete);                     // a file, not a process folder
  std::filesystem::create_directories(proc() / "300");  // no environ
  Process("400", "DISPLAY=:1\0XAUTHORITY=/x\0"s);       // incomplete
  std::vector<LoginSession> sessions = {Session("c1", me_)};

  FillSessionEnvironment(sessions, proc());

  EXPECT_TRUE(sessions[0].display.empty());
  EXPECT_TRUE(sessions[0].x_authority.empty());
  EXPECT_TRUE(sessions[0].xdg_runtime_dir.empty());
}

TEST_F(FakeProcTest, AProcFolderThatCannotBeListedRaises) {
  std::vector<LoginSession> sessions = {Session("c1", me_)};
  // A missing folder reaches the caller as an exception and is not treated as a folder without
  // processes.
  EXPECT_THROW(FillSessionEnvironment(sessions, dir_.path() / "no-proc"), std::filesystem::filesystem_error);
}

// The environment walk over the real "/proc": a process of another user whose environment carries the
// display variables. Starting it under another uid needs root.
TEST(RealProcTest, FindsTheDisplayOfAProcessRunningUnderAnotherUser) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to start a process under another uid";
  }
  // Must stay equal to the number in the setpriv arguments and in XDG_RUNTIME_DIR below, which are
  // written out as text.
  constexpr std::uint32_t kUser = 54321;
  qxtest::HelperProcess process(
      {"/usr/bin/setpriv", "--reuid=54321", "--regid=54321", "--clear-groups", "/usr/bin/python3", "-c",
       "import time; print('ready', flush=True); time.sleep(600)"},
      std::vector<std::string>{"DISPLAY=:42", "XAUTHORITY=/tmp/qx-xauth", "XDG_RUNTIME_DIR=/run/user/54321"});
  // Waits until python itself runs, which is after setpriv has changed the uid; a walk before that
  // could meet the process while it still belongs to root. The flush in the script is needed
  // because output to a pipe is buffered and the script then sleeps for 600 seconds.
  ASSERT_EQ(process.ReadLine().value_or("no line"), "ready");
  // The root session may pick up variables from a real process of root's on this machine, so
  // nothing is asserted about sessions[0].
  std::vector<LoginSession> sessions = {Session("c1", 0, "root"), Session("c7", kUser, "qxtest")};

  FillSessionEnvironment(sessions);

  EXPECT_EQ(sessions[1].display, ":42");
  EXPECT_EQ(sessions[1].x_authority, "/tmp/qx-xauth");
  EXPECT_EQ(sessions[1].xdg_runtime_dir, "/run/user/54321");
}

// loginctl stand-in: records its calls (StubCalls) and answers each command from files the test writes:
// <command>.out on standard output, <command>.err on standard error, exit code from <command>.rc.
class UserSessionsTest : public qxtest::TempDirTest {
 protected:
  void SetUp() override {
    const std::string dir = dir_.path().string();
    // The script appends its arguments to loginctl.args, one per line with "--" closing each call,
    // then picks its answer by the first argument. For "show-session c1" it prints
    // show-session.out and exits with the number in show-session.rc, or 0 if there is no such
    // file.
    qxtest::WriteStubProgram(dir_.path(), "loginctl",
                             "d='" + dir +
                                 "'\n"
                                 "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$d/loginctl.args\"; done\n"
                                 "printf -- '--\\n' >> \"$d/loginctl.args\"\n"
                                 "[ -f \"$d/$1.out\" ] && cat \"$d/$1.out\"\n"
                                 "[ -f \"$d/$1.err\" ] && cat \"$d/$1.err\" >&2\n"
                                 "[ -f \"$d/$1.rc\" ] && exit \"$(cat \"$d/$1.rc\")\"\n"
                                 "exit 0");
    // The folder has to exist even when a test puts no process in it, since a process folder that
    // cannot be listed raises.
    std::filesystem::create_directories(dir_.path() / "proc");
  }

  // Writes all three files on every call, so a test that loops over cases does not carry an exit
  // code or error text from one case into the next.
  void Answer(const std::string& command, const std::string& out, int rc = 0, const std::string& err = "") {
    dir_.Write(command + ".out", out);
    dir_.Write(command + ".rc", std::to_string(rc));
    dir_.Write(command + ".err", err);
  }

  UserSessionSources Sources() const { return {dir_.path() / "loginctl", dir_.path() / "proc"}; }
  std::vector<std::vector<std::string>> Calls() const { return qxtest::StubCalls(dir_.path(), "loginctl"); }
};

TEST_F(UserSessionsTest, DescribesEachGraphicalSessionWithItsUserAndDisplay) {
  const std::uint32_t me = ::getuid();
  // Lists c1 and c5 for the same user and session 3 for another, with leading blanks. The details
  // below make 3 a tty session, so two of the three should remain.
  Answer("list-sessions", "  c1 " + std::to_string(me) + " alice seat0 tty2\n 3 4242 bob\n c5 " +
                              std::to_string(me) + " alice\n");
  Answer("show-session",
         "Id=c1\nType=x11\nClass=user\n\nId=3\nType=tty\nClass=user\n\nId=c5\nType=wayland\n"
         "Class=user\n");
  dir_.Write("proc/100/environ", "DISPLAY=:0\0XAUTHORITY=/x/.Xauthority\0XDG_RUNTIME_DIR=/run/user/1000\0"s);

  const std::vector<std::shared_ptr<IUserSession>> sessions = GetUserSessions(Sources());

  // One show-session call covers all listed ids, 3 included, because sessions are sorted out only
  // after their details are known.
  EXPECT_EQ(Calls(), (std::vector<std::vector<std::string>>{{"list-sessions", "--no-legend", "--no-pager"},
                                                            {"show-session", "c1", "3", "c5"}}));
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0]->GetSessionInfo(),
            qxagent::Json(qxagent::Json::object{{"uid", std::to_string(me)},
                                                {"name", "alice"},
                                                {"session_id", "c1"},
                                                {"display", ":0"},
                                                {"x_authority", "/x/.Xauthority"},
                                                {"xdg_runtime_dir", "/run/user/1000"}}));
  // c5 is graphical and belongs to the same user, but c1 comes first and takes the variables; c5
  // is still reported, with empty strings for them.
  EXPECT_EQ(sessions[1]->GetSessionInfo(), qxagent::Json(qxagent::Json::object{{"uid", std::to_string(me)},
                                                                               {"name", "alice"},
                                                                               {"session_id", "c5"},
                                                                               {"display", ""},
                                                                               {"x_authority", ""},
                                                                               {"xdg_runtime_dir", ""}}));
}

TEST_F(UserSessionsTest, NoLoginSessionsIsAnEmptyListWithoutAskingForDetails) {
  for (const std::string& listing : {""s, "\n"s, "c0 1000\n"s}) {
    SCOPED_TRACE(listing);
    // Drops the calls recorded in the previous turn, so that the count below is for this listing
    // alone. On the first turn there is no file, and remove just returns false.
    std::filesystem::remove(dir_.path() / "loginctl.args");
    Answer("list-sessions", listing);
    // Details that would fail if asked for: an empty listing must end the work before this answer
    // matters.
    Answer("show-session", "", 1, "Failed to get session path: Caller does not belong to any known session.");

    EXPECT_TRUE(GetUserSessions(Sources()).empty());

    EXPECT_EQ(Calls().size(), 1u);
  }
}

TEST_F(UserSessionsTest, AFailingLoginctlRunRaises1800WithItsExitCodeAndErrorText) {
  struct Case {
    const char* name;
    int list_rc;
    std::string list_err;
    std::string show_out;
    int show_rc;
    std::string expected_text;
  } cases[] = {
      {"session list fails", 1, "Failed to connect to bus: Host is down", "", 0,
       "Failed to fetch user sessions. (1) Failed to connect to bus: Host is down."},
      {"details fail", 0, "", "", 3, "Failed to fetch user sessions. (3) boom."},
      {"details give no output", 0, "", "", 0, "Failed to fetch user sessions. (0) ."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The listing holds a valid session even in the case with exit code 1, so it is the exit code
    // that must raise, not a lack of output.
    Answer("list-sessions", "c1 1000 alice\n", c.list_rc, c.list_err);
    // In the last case both runs exit with 0 and the details are empty. That counts as a failure
    // too, and its message shows code 0 and no error text: "(0) .".
    Answer("show-session", c.show_out, c.show_rc, c.show_rc != 0 ? "boom" : "");
    try {
      GetUserSessions(Sources());
      // Reached only if no exception came. It records a failure without leaving the loop, so the
      // remaining cases still run.
      ADD_FAILURE() << "nothing raised";
    } catch (const qxerrors::quorvex_error& error) {
      EXPECT_EQ(error.GetCode(), qxerrors::kFailedToFetchUserSessions);
      EXPECT_EQ(std::string(error.what()), c.expected_text);
    }
  }
}

TEST_F(UserSessionsTest, ALoginctlThatCannotBeStartedRaises1800) {
  UserSessionSources sources = Sources();
  // The process folder stays valid, which leaves the missing program as the one cause of the
  // error.
  sources.loginctl = dir_.path() / "no-loginctl";
  EXPECT_QX_ERROR(GetUserSessions(sources), qxerrors::kFailedToFetchUserSessions);
}

TEST(RealLoginctlTest, FailsWithoutASessionManager) {
  if (std::filesystem::exists("/run/systemd/system")) {
    GTEST_SKIP() << "this computer runs systemd; its loginctl may list real sessions";
  }
  // Without arguments the call uses its default sources. Only the code is checked, as the text
  // depends on whether loginctl is absent or runs and finds no session manager.
  EXPECT_QX_ERROR(GetUserSessions(), qxerrors::kFailedToFetchUserSessions);
}

}  // namespace
}  // namespace process_tools
