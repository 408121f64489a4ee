/*
 * Checks that a spawned program is cut loose from its caller, and that failures to start it come
 * back as errors with distinct codes. A fake program reports its pid and session id through a
 * fifo, and the test then looks it up under /proc.
 */
#include "processes/spawn_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "foundation/errors/errors.h"
#include "support/process_watch.h"
#include "support/qx_error.h"
#include "support/temp_dir.h"

namespace process_tools {
namespace {

namespace fs = std::filesystem;

const fs::path kFakeToSpawn = QX_FAKE_PROGRAM_PATH;

class SpawnProcessTest : public qxtest::NoChildLeftTest {
 protected:
  qxtest::TempDir dir_;
};

TEST_F(SpawnProcessTest, ProgramRunsDetachedInANewSessionOnDevNull) {
  qxtest::Fifo fifo(dir_.path() / "fifo");
  SpawnProcess(kFakeToSpawn, {"notify", fifo.path().string(), "sleep"}, {}, true);
  // SpawnProcess has returned: the intermediate child is reaped and the program is no child of ours.
  EXPECT_TRUE(qxtest::ChildrenOfThisProcess().empty());
  // No report becomes an empty line, which the pid check turns into a test failure before
  // std::stoi could throw on it.
  const std::string line = fifo.Wait().value_or("");
  const std::string pid_text = qxtest::FieldOf(line, "pid");
  ASSERT_FALSE(pid_text.empty()) << line;
  const int pid = std::stoi(pid_text);
  EXPECT_NE(qxtest::FieldOf(line, "sid"), std::to_string(getsid(0)));
  EXPECT_NE(qxtest::FieldOf(line, "sid"), pid_text);  // a member of the session, not its leader
  for (int fd = 0; fd <= 2; ++fd) {
    EXPECT_EQ(fs::read_symlink("/proc/" + pid_text + "/fd/" + std::to_string(fd)), "/dev/null") << fd;
  }
  // The program is not a child of this process, so it cannot be waited for with waitpid and has to
  // be ended by its pid.
  kill(pid, SIGKILL);
  EXPECT_TRUE(qxtest::WaitForProcessEnd(pid));
}

TEST_F(SpawnProcessTest, ExecFailureRaises1803) {
  const fs::path not_a_program = dir_.Write("garbage", "\x01\x02 not a program\n");
  // With the execute permission set, the failure comes from exec itself, as ENOEXEC, and not from
  // missing rights.
  fs::permissions(not_a_program, fs::perms::owner_all);
  try {
    SpawnProcess(not_a_program, {}, {}, true);
    ADD_FAILURE() << "nothing thrown";
  } catch (const qxerrors::quorvex_error& error) {
    EXPECT_EQ(error.GetCode(), qxerrors::kProcessLaunchFailed);
    EXPECT_NE(std::string(error.what()).find(std::system_category().message(ENOEXEC)), std::string::npos);
  }
}

TEST_F(SpawnProcessTest, MissingProgramRaises1801) {
  EXPECT_QX_ERROR(SpawnProcess(dir_.path() / "absent", {}, {}, true), qxerrors::kLaunchPreparationFailed);
}

}  // namespace
}  // namespace process_tools
