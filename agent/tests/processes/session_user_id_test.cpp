/*
 * Checks the way from a session record to the ids a launched program runs with. The record's uid
 * text is parsed into a user id, the password database gives that user's primary group, and a
 * launch for the session must take on both. The parsing and lookup tests run under any account,
 * while the launch tests share a fixture that skips them unless the effective user is root. A uid
 * that does not parse, or that the database does not know, has to stop the launch.
 */
#include "processes/session_user_id.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "fakes/processes/fixed_user_session.h"
#include "foundation/errors/errors.h"
#include "processes/child_process.h"
#include "support/qx_error.h"
#include "support/shell_command.h"
#include "support/temp_dir.h"

namespace process_tools {
namespace {

using namespace std::chrono_literals;

// The uid is a JSON value, not a string, so that cases can pass a number or null. The display ":5"
// comes back in the output that the session user test compares.
qxagent::Json Record(const qxagent::Json& uid) {
  return qxagent::Json::object{
      {"uid", uid}, {"name", "qxtest"}, {"display", ":5"}, {"x_authority", "/x"}, {"xdg_runtime_dir", "/r"}};
}

TEST(SessionUserIdTest, AcceptsOnlyPlainDecimalUserIds) {
  struct Case {
    const char* name;
    qxagent::Json uid;
    // No value means the text is refused. The limit lies between 4294967294, which is 2^32 - 2 and
    // accepted, and 4294967295, which is the same bits as uid_t -1, the value that id-changing
    // calls such as setresuid take as "leave unchanged".
    std::optional<unsigned int> expected;
  } cases[] = {
      {"user id", "1000", 1000u},
      {"root written out", "0", 0u},
      {"leading zeros", "001000", 1000u},
      {"largest id", "4294967294", 4294967294u},
      {"the all-ones id", "4294967295", std::nullopt},
      {"too large", "99999999999", std::nullopt},
      {"trailing text", "1000abc", std::nullopt},
      {"name", "alice", std::nullopt},
      {"empty", "", std::nullopt},
      {"negative", "-1", std::nullopt},
      {"blank", " 1000", std::nullopt},
      {"a number, not a text", 1000, std::nullopt},
      {"missing", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseSessionUserId(Record(c.uid)), c.expected);
  }
}

struct UserIds {
  uid_t uid;
  gid_t gid;
};

// A user of this machine's password database whose primary group id differs from its user id (such as
// "games", 5 and 60), so that a switch to the wrong one of the two shows; none when there is no such user.
std::optional<UserIds> UserWithOtherGroupId() {
  std::optional<UserIds> chosen;
  ::setpwent();
  // Root is passed over, since a launch that failed to switch would look right with it. The two
  // ids are copied out because the entry points into storage that the passwd calls own and reuse.
  while (const passwd* entry = ::getpwent()) {
    if (entry->pw_uid != 0 && entry->pw_uid != entry->pw_gid) {
      chosen = UserIds{entry->pw_uid, entry->pw_gid};
      break;
    }
  }
  ::endpwent();
  return chosen;
}

// A user id that the password database does not know.
uid_t UnknownUserId() {
  // Counts up from an arbitrary high id until the lookup finds nothing, so a machine that does
  // have user 54321 gets 54322 or later.
  uid_t uid = 54321;
  while (::getpwuid(uid) != nullptr) {
    ++uid;
  }
  return uid;
}

TEST(SessionUserIdTest, GroupIdIsTheUsersPrimaryGroup) {
  EXPECT_EQ(FindUserGroupId(0), 0u);
  // Without such a user this check drops out, and root and the unknown id are still tested.
  if (const std::optional<UserIds> user = UserWithOtherGroupId()) {
    EXPECT_EQ(FindUserGroupId(user->uid), user->gid);
  }
  EXPECT_EQ(FindUserGroupId(UnknownUserId()), std::nullopt);
}

// Launches that really switch ids need root.
class SessionLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running at all.
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root to switch ids";
    }
  }
};

TEST_F(SessionLaunchTest, RefusesARecordWhoseUidIsNoUserIdInsteadOfRunningAsRoot) {
  for (const char* uid : {"abc", "", "1000abc", "-1", "4294967295"}) {
    SCOPED_TRACE(uid);
    // Each text gets its own child, so no state of an earlier refused launch can affect the next
    // one.
    auto child = MakeChildProcess();
    EXPECT_QX_ERROR(child->Launch("/usr/bin/id", {"-u"}, {},
                                  std::make_shared<qxtest::FixedUserSession>(Record(uid)), true),
                    qxerrors::kLaunchPreparationFailed);
    EXPECT_FALSE(child->IsRunning());
  }
}

TEST_F(SessionLaunchTest, RunsTheProgramAsTheSessionUserInItsGroupWithoutTheAgentsSupplementaryGroups) {
  const std::optional<UserIds> user = UserWithOtherGroupId();
  if (!user) {
    GTEST_SKIP() << "no user whose group id differs from its user id";
  }
  // The agent's own supplementary groups, which the program must not keep.
  const gid_t agent_groups[] = {4242, 4343};
  ASSERT_EQ(::setgroups(2, agent_groups), 0);

  auto child = MakeChildProcess();
  // Real and effective ids, then the group list.
  ASSERT_TRUE(
      child->Launch("/bin/bash", {"-c", "echo $(id -ru) $(id -u) $(id -rg) $(id -g) $(id -G) $DISPLAY"}, {},
                    std::make_shared<qxtest::FixedUserSession>(Record(std::to_string(user->uid))), true));
  ASSERT_TRUE(child->Wait(30s, {}, 10ms));

  std::string output;
  child->ReadOutput(
      [&](bool is_std_err, const std::string& text) {
        // The text may come in several pieces, so they are joined. Error output is left out, so
        // that a warning from the shell does not spoil the comparison.
        if (!is_std_err) {
          output += text;
        }
      },
      Encoding::Utf8);
  EXPECT_EQ(child->GetExitCode(), 0);
  const std::string uid = std::to_string(user->uid);
  const std::string gid = std::to_string(user->gid);
  // With user 5 and group 60 the line is "5 5 60 60 60 :5". A kept supplementary group would show
  // up in the id -G part, as in "60 4242 4343".
  EXPECT_EQ(output, uid + " " + uid + " " + gid + " " + gid + " " + gid + " :5\n");
}

TEST_F(SessionLaunchTest, RefusesAUserThatThePasswordDatabaseDoesNotKnow) {
  qxtest::TempDir dir;
  // The program would create this file, so its absence shows that the launch was refused before
  // the command ran, not merely reported as failed.
  const std::filesystem::path ran = dir.path() / "ran";
  auto child = MakeChildProcess();
  EXPECT_QX_ERROR(
      child->Launch("/bin/bash", {"-c", "touch " + qxtest::ShellQuote(ran.string())}, {},
                    std::make_shared<qxtest::FixedUserSession>(Record(std::to_string(UnknownUserId()))),
                    true),
      qxerrors::kLaunchPreparationFailed);
  EXPECT_FALSE(child->IsRunning());
  EXPECT_FALSE(std::filesystem::exists(ran));
}

}  // namespace
}  // namespace process_tools
