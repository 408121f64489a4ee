#include "processes/linux/process_group.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace process_tools::unix_like {
namespace {

// A child of this process that leads a group of its own and waits to be killed.
pid_t StartGroupLeader() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    for (;;) {
      ::pause();
    }
  }
  // Set from both sides, so that the group exists once this returns.
  ::setpgid(pid, pid);
  return pid;
}

TEST(ProcessGroupTest, CountsARunningMemberButNotAZombie) {
  const pid_t leader = StartGroupLeader();
  ASSERT_GT(leader, 0);
  EXPECT_TRUE(GroupHasLiveMembers(leader));

  ASSERT_EQ(::kill(leader, SIGKILL), 0);
  // Wait for its end without reaping it: it stays in its group as a zombie.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOWAIT), 0);
  ASSERT_EQ(::kill(-leader, 0), 0) << "the zombie still counts for kill()";
  EXPECT_FALSE(GroupHasLiveMembers(leader));

  ASSERT_EQ(::waitpid(leader, nullptr, 0), leader);
  EXPECT_FALSE(GroupHasLiveMembers(leader));
}

TEST(ProcessGroupTest, NamesNoGroupForTheIdsThatKillReadsOtherwise) {
  // kill(-1) would reach every process and kill(0) the caller's own group.
  EXPECT_FALSE(GroupHasLiveMembers(1));
  EXPECT_FALSE(GroupHasLiveMembers(0));
  EXPECT_TRUE(GroupHasLiveMembers(::getpgrp()));
}

}  // namespace
}  // namespace process_tools::unix_like
