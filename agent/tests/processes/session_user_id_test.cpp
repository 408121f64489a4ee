#include "processes/session_user_id.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "foundation/errors/errors.h"
#include "processes/child_process.h"
#include "support/qx_error.h"

namespace process_tools {
namespace {

using namespace std::chrono_literals;

qxagent::Json Record(const qxagent::Json& uid) {
  return qxagent::Json::object{
      {"uid", uid}, {"name", "qxtest"}, {"display", ":5"}, {"x_authority", "/x"}, {"xdg_runtime_dir", "/r"}};
}

class FixedSession : public IUserSession {
 public:
  explicit FixedSession(qxagent::Json info) : info_(std::move(info)) {}
  qxagent::Json GetSessionInfo() override { return info_; }

 private:
  const qxagent::Json info_;
};

TEST(SessionUserIdTest, AcceptsOnlyPlainDecimalUserIds) {
  struct Case {
    const char* name;
    qxagent::Json uid;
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

// Launches that really switch ids need root.
class SessionLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root to switch ids";
    }
  }
};

TEST_F(SessionLaunchTest, RefusesARecordWhoseUidIsNoUserIdInsteadOfRunningAsRoot) {
  for (const char* uid : {"abc", "", "1000abc", "-1", "4294967295"}) {
    SCOPED_TRACE(uid);
    auto child = MakeChildProcess();
    EXPECT_QX_ERROR(
        child->Launch("/usr/bin/id", {"-u"}, {}, std::make_shared<FixedSession>(Record(uid)), true),
        qxerrors::kLaunchPreparationFailed);
    EXPECT_FALSE(child->IsRunning());
  }
}

TEST_F(SessionLaunchTest, RunsTheProgramAsTheSessionUserWithoutTheAgentsSupplementaryGroups) {
  // The agent's own supplementary groups, which the program must not keep.
  const gid_t agentGroups[] = {4242, 4343};
  ASSERT_EQ(::setgroups(2, agentGroups), 0);
  auto child = MakeChildProcess();

  ASSERT_TRUE(child->Launch("/bin/bash", {"-c", "echo $(id -u) $(id -g) $(id -G) $DISPLAY"}, {},
                            std::make_shared<FixedSession>(Record("54321")), true));
  ASSERT_TRUE(child->Wait(30s, {}, 10ms));

  std::string output;
  child->ReadOutput(
      [&](bool isStdErr, const std::string& text) {
        if (!isStdErr) {
          output += text;
        }
      },
      Encoding::Utf8);
  EXPECT_EQ(child->GetExitCode(), 0);
  EXPECT_EQ(output, "54321 54321 54321 :5\n");
}

}  // namespace
}  // namespace process_tools
