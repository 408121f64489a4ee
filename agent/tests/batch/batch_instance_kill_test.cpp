// A batch run killed for real (SIGKILL) at random moments and restarted resumes like a run that was never
// killed. The run is this test program itself, started again with the child test enabled: its actions
// append their ids to a journal and its output writes every message to a file of its own.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "batch/batch_run_harness.h"
#include "foundation/files/file_io.h"
#include "support/helper_process.h"
#include "support/temp_dir.h"

extern char** environ;

namespace qxagent {
namespace {

using qxtest::Outcome;
using qxtest::ScriptedAction;

constexpr char kKillFolderVariable[] = "QX_BATCH_KILL_TEST_FOLDER";

const std::vector<ScriptedAction> kScript = {{"a", Outcome::kSuccess},
                                             {"b", Outcome::kFail},
                                             {"c", Outcome::kSuccess, false, "b"},
                                             {"d", Outcome::kWarning},
                                             {"e", Outcome::kPerformAgainOnce},
                                             {"f", Outcome::kSuccess, true},
                                             {"g", Outcome::kSuccess}};

void AppendLine(const std::filesystem::path& file, const std::string& line) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string text = line + "\n";
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// Run only by the test below, in a process of its own.
TEST(BatchInstanceKillChild, DISABLED_RunsOneAttempt) {
  const char* folder_text = std::getenv(kKillFolderVariable);
  ASSERT_NE(folder_text, nullptr);
  const std::filesystem::path folder(folder_text);
  auto world = std::make_shared<qxtest::RunWorld>();
  world->script = kScript;
  world->on_perform = [&folder](const std::string& id) { AppendLine(folder / "journal", id); };
  world->on_send = [&folder](const Json& message) {
    WriteFileAtomically(message.dump(),
                        folder / "messages" / (message["progress_id"].string_value() + ".json"));
  };
  std::filesystem::create_directories(folder / "messages");
  qxtest::ScriptedRun run(world, folder / "states");
  std::printf("READY\n");
  std::fflush(stdout);
  const Json result = run.Attempt();
  std::printf("ATTEMPT %s\n", result.dump().c_str());
  std::fflush(stdout);
}

std::vector<std::string> KillChildEnvironment(const std::filesystem::path& folder) {
  std::vector<std::string> environment;
  for (char** item = environ; *item != nullptr; ++item) {
    environment.emplace_back(*item);
  }
  environment.push_back(std::string(kKillFolderVariable) + "=" + folder.string());
  return environment;
}

TEST(BatchInstanceKillTest, RunKilledAtRandomMomentsResumesLikeAnUnkilledRun) {
  qxtest::TempDir dir;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  const std::vector<std::string> argv = {self.string(), "--gtest_also_run_disabled_tests",
                                         "--gtest_filter=BatchInstanceKillChild.DISABLED_RunsOneAttempt"};
  std::mt19937 random(4242);
  int kills = 0;
  bool completed = false;
  for (int round = 0; round < 60 && !completed; ++round) {
    qxtest::HelperProcess child(argv, KillChildEnvironment(dir.path()));
    // Kill in the first half of the rounds, then let the run finish.
    if (round < 30) {
      // The delay only spreads the kills over the run; any moment is a valid one.
      ASSERT_TRUE(child.ReadLineStartingWith("READY", std::chrono::minutes(2)).has_value());
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 200)(random)));
      if (::kill(child.pid(), SIGKILL) == 0) {
        const int status = child.Wait();
        if (status == 128 + SIGKILL) {
          ++kills;
          continue;
        }
      }
    }
    const std::optional<std::string> line = child.ReadLineStartingWith("ATTEMPT ", std::chrono::minutes(2));
    completed = line.has_value() && *line == R"(ATTEMPT {"status": "completed"})";
    child.Wait();
  }
  ASSERT_TRUE(completed);
  RecordProperty("kills", kills);

  std::map<std::string, int> performs;
  for (const std::string& line : [&] {
         std::vector<std::string> lines;
         std::string text = qxtest::ReadFile(dir.path() / "journal");
         for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
           lines.push_back(text.substr(at, end - at));
         }
         return lines;
       }()) {
    ++performs[line];
  }
  EXPECT_EQ(performs.count("c"), 0u);
  EXPECT_EQ(performs.count("f"), 0u);
  for (const char* id : {"a", "b", "d", "g"}) {
    EXPECT_GE(performs[id], 1) << id;
  }
  EXPECT_GE(performs["e"], 2);
  int extra = 0;
  for (const auto& [id, count] : performs) {
    extra += count - (id == "e" ? 2 : 1);
  }
  EXPECT_LE(extra, kills);

  {
    auto world = std::make_shared<qxtest::RunWorld>();
    world->script = kScript;
    qxtest::ScriptedRun run(world, dir.path() / "states");
    EXPECT_EQ(run.ReadDocument("failed_actions"), Json(Json::object{{"1", "yes"}, {"2", "yes"}}));
  }

  std::vector<Json> messages;
  for (const std::string& name : qxtest::FileNamesIn(dir.path() / "messages")) {
    // A kill during the stand-in queue's atomic write leaves its temporary file; the real queue removes
    // those at its start, and they hold no sent message.
    if (name.ends_with(".tmp")) {
      continue;
    }
    std::string error;
    messages.push_back(Json::parse(qxtest::ReadFile(dir.path() / "messages" / name), error));
    EXPECT_EQ(error, "") << name;
  }
  std::sort(messages.begin(), messages.end(), [](const Json& x, const Json& y) {
    return ParseDateTime(x["time_GMT"].string_value()) < ParseDateTime(y["time_GMT"].string_value());
  });
  int starts = 0;
  int finals = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) {
      EXPECT_NE(messages[i]["time_GMT"], messages[i - 1]["time_GMT"]) << "two messages with one stamp";
    }
    starts += messages[i]["description"] == Json("Starting the action.") ? 1 : 0;
    if (messages[i]["action_id"] == Json("")) {
      ++finals;
      EXPECT_EQ(messages[i]["status"], Json(3));
      // Steps killed after their lines were counted ran again: each line still counts once.
      EXPECT_EQ(messages[i]["description"], Json("The action completed with 2 error(s), 1 warnings(s)."));
    }
  }
  EXPECT_GE(starts, 1);
  EXPECT_LE(starts, 1 + kills);
  EXPECT_GE(finals, 1);
  EXPECT_LE(finals, 1 + kills);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["action_id"], Json(""));
}

}  // namespace
}  // namespace qxagent
