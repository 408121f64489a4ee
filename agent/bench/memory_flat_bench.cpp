// memory_flat_bench: whether a busy agent's memory stays flat. It starts the test management server on
// 127.0.0.1:22543 and the agent executable (`daemon`) on a temporary folder, then drives it with COMMANDs
// (a one-line bash script each, sent in waves) and automation runs (one bash step each, as ONCE schedules a
// couple of seconds ahead, handed over in batches through BATCH_SCHEDULES_CHANGED) while the commands go
// on. It reads the agent's anonymous resident memory (RssAnon of /proc/<pid>/status) after the first 100
// COMMANDs and the first hundredth of the runs, then after each tenth of the rest. The goal: at the end,
// at most 1 MiB above where it stood after the first hundred (freed heap the allocator keeps is fine; what
// grows with the work done is not).
//
// Usage: memory_flat_bench [--commands N] [--runs N] [--automations N] [--agent PATH] [--settle SECONDS]
// (defaults 10000 and 1000; the quick form is --commands 1000 --runs 100). Each run is an automation of its
// own by default; --automations N spreads the runs over N automations, each given a new one-time schedule
// per batch, as a server runs the automations of its configuration again and again (the agent keeps each
// automation's schedule state for weeks, so new ids grow that state). --settle then watches the idle agent
// that long, for what it gives back later. Exits 1 when
// the goal is missed, 2 when the agent does not do the work. Not run by ctest: the full size takes several
// minutes. The server's port is fixed, so run it in a network namespace of its own, from the build folder's
// root.
#include <stdlib.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/agent_process.h"
#include "fakes/test_management_server.h"
#include "foundation/files/temporary_path.h"
#include "foundation/json/json.h"
#include "foundation/time/date_time.h"
#include "support/process_memory.h"

namespace {

using qxagent::Json;
using qxtest::StatusKiB;
using Clock = std::chrono::steady_clock;

constexpr double kGrowthGoalMiB = 1.0;
// COMMANDs in flight at once; the agent answers each with one COMMAND_OUTPUT.
constexpr int kCommandWave = 50;
// Automations handed over in one download; the agent runs them one after another.
constexpr int kRunBatch = 50;
constexpr std::chrono::seconds kWaveTimeout(120);
constexpr std::chrono::seconds kRunBatchTimeout(600);
// Commands and runs before the first reading, which every later one is compared with.
constexpr int kWarmUpCommands = 100;
constexpr int kRounds = 10;

struct Options {
  int commands = 10000;
  int runs = 1000;
  std::filesystem::path agent = QX_AGENT_PATH;
  // Seconds to watch the idle agent after the work, for what it gives back later (not part of the goal).
  int settle = 0;
  // Automations the runs are spread over; 0: a new automation for every run.
  int automations = 0;
};

double MiB(long kib) {
  return static_cast<double>(kib) / 1024.0;
}

class Driver {
 public:
  Driver(qxtest::TestManagementServer& server, int automations)
      : server_(server), automations_(automations) {}

  // Sends `count` COMMANDs in waves and waits for each wave's answers; false when one does not come.
  bool Commands(int count) {
    for (int sent = 0; sent < count;) {
      const int wave = std::min(kCommandWave, count - sent);
      const int first = next_command_;
      for (int i = 0; i < wave; ++i) {
        const std::string id = "command-" + std::to_string(next_command_++);
        server_.Send(Json(Json::object{
            {"message_type", "COMMAND"},
            {"command_id", id},
            {"command_instance_id", "instance-" + id},
            {"command_name", "query " + id},
            {"command_lang", "bash"},
            {"command_text", "echo " + id},
        }));
      }
      const auto in_wave = [first](const qxtest::ReceivedLine& line) {
        const std::string& id = line.message["command_id"].string_value();
        return id.rfind("command-", 0) == 0 && std::atoi(id.c_str() + 8) >= first;
      };
      if (!WaitForCount("COMMAND_OUTPUT", static_cast<std::size_t>(wave), kWaveTimeout, in_wave)) {
        std::cerr << "a wave of " << wave << " COMMANDs was not answered within " << kWaveTimeout.count()
                  << " s\n";
        return false;
      }
      sent += wave;
    }
    commands_done_ += count;
    return true;
  }

  // Hands `count` automations (at most kRunBatch) to the agent, each due once a couple of seconds from
  // now.
  void StartRuns(int count) {
    if (automations_ > 0) {
      // A one-time run made under earlier settings does not count against new ones only when the new
      // settings are later than it, to the second.
      while (qxagent::NowSeconds().Seconds() <= last_once_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    const qxagent::Timestamp now = qxagent::NowSeconds();
    last_once_ = now.Seconds() + 2;
    const std::string when = qxagent::FormatDateTimeForFileName(qxagent::Timestamp(now.Seconds() + 2));
    const std::string settings = "ENABLED ONCE:" + when.substr(0, 10) + " AT:" + when.substr(11, 8);
    Json::array automations;
    pending_runs_.clear();
    for (int i = 0; i < count; ++i) {
      const std::string id =
          "automation-" + std::to_string(automations_ > 0 ? next_run_ % automations_ : next_run_);
      ++next_run_;
      ++runs_handed_[id];
      pending_runs_.insert(id);
      automations.push_back(Json(Json::object{
          {"id", id},
          {"name", "Run " + id},
          {"settings", settings},
          {"settings_timezone", "UTC"},
          {"settings_last_modified",
           qxagent::FormatDateTime(qxagent::Timestamp(now.Seconds() - (automations_ > 0 ? 0 : 60)))},
          {"retry_minutes", "60"},
          {"actions", Json::array{Json::object{
                          {"id", "action-1"},
                          {"name", "Echo"},
                          {"template_id", "run_script"},
                          {"params", Json::object{{"run_script_language", "Bash"},
                                                  {"run_script_text", "echo " + id + "\n"}}},
                      }}},
      }));
    }
    server_.SetAutomations(Json(std::move(automations)));
    server_.Send(Json(Json::object{{"message_type", "BATCH_SCHEDULES_CHANGED"}}));
  }

  // Waits for the final report of every run StartRuns handed over: of these automations, as many final
  // reports as runs they were given in all.
  bool FinishRuns() {
    const std::set<std::string> expected = pending_runs_;
    std::size_t finals = 0;
    for (const std::string& id : expected) {
      finals += static_cast<std::size_t>(runs_handed_[id]);
    }
    const bool done = WaitForCount(
        "BATCH_INSTANCE_PROGRESS", finals, kRunBatchTimeout, [&expected](const qxtest::ReceivedLine& line) {
          const Json& message = line.message;
          return expected.count(message["batch_schedule_id"].string_value()) != 0 &&
                 message["action_id"].string_value().empty() &&
                 message["percent_completed"].int_value() == 100;
        });
    if (!done) {
      std::cerr << "a batch of " << expected.size() << " automation runs did not complete within "
                << kRunBatchTimeout.count() << " s\n";
      return false;
    }
    runs_done_ += static_cast<int>(expected.size());
    return true;
  }

  // `commands` COMMANDs while up to kRunBatch runs at a time go on beside them.
  bool Work(int commands, int runs) {
    int commands_left = commands;
    for (int started = 0; started < runs;) {
      const int batch = std::min(kRunBatch, runs - started);
      StartRuns(batch);
      // The commands are spread over the run batches, so both kinds of work overlap.
      const int share = commands_left / ((runs - started + kRunBatch - 1) / kRunBatch);
      if (!Commands(share) || !FinishRuns()) {
        return false;
      }
      commands_left -= share;
      started += batch;
    }
    return Commands(commands_left);
  }

  int CommandsDone() const { return commands_done_; }
  int RunsDone() const { return runs_done_; }

 private:
  // Waits until `count` messages of `type` satisfy `accept` (which names one wave's work by its ids).
  bool WaitForCount(const std::string& type, std::size_t count, std::chrono::seconds timeout,
                    const std::function<bool(const qxtest::ReceivedLine&)>& accept) {
    // The server offers each line to the predicate once per wait, in order: counting there finds the
    // count-th without copying what came before.
    std::size_t seen = 0;
    return server_
        .WaitForMessage(
            type,
            [&](const qxtest::ReceivedLine& line) {
              if (!accept(line)) {
                return false;
              }
              return ++seen == count;
            },
            timeout)
        .has_value();
  }

  qxtest::TestManagementServer& server_;
  const int automations_;
  std::set<std::string> pending_runs_;
  // Runs handed over so far, per automation id.
  std::map<std::string, int> runs_handed_;
  // The one-time schedule of the last batch, in seconds since the epoch.
  long long last_once_ = 0;
  int next_command_ = 0;
  int next_run_ = 0;
  int commands_done_ = 0;
  int runs_done_ = 0;
};

void PrintSample(const Driver& driver, pid_t pid, long baseline) {
  const long anon = StatusKiB(pid, "RssAnon");
  std::printf("  after %6d COMMANDs %5d runs: RssAnon %7.2f MiB (%+.3f MiB), VmRSS %7.2f MiB, threads %ld\n",
              driver.CommandsDone(), driver.RunsDone(), MiB(anon), MiB(anon - baseline),
              MiB(StatusKiB(pid, "VmRSS")), StatusKiB(pid, "Threads"));
  std::fflush(stdout);
}

int Run(const Options& options, const std::filesystem::path& folder) {
  qxtest::TestManagementServer server(folder / "server");
  const qxtest::AgentHome home(folder / "agent",
                               qxtest::AgentHomeOptions{.org_id = "org-bench", .log_level = 1});
  // Installed an hour ago, so that the automations' own settings decide when they take effect.
  std::filesystem::create_directories(home.StatesFolder());
  std::ofstream(home.StatesFolder() / "first_install.json")
      << R"({"first_install_timestamp": ")" << qxagent::NowSeconds().Seconds() - 3600 << R"("})";
  server.InstallAgentCertificates(home.CfgFolder());
  qxtest::AgentProcess agent(options.agent, {"daemon", home.CfgArgument()}, home);
  std::cout << "== memory over time: " << options.agent.string() << " (pid " << agent.pid() << "), "
            << options.commands << " COMMANDs and " << options.runs << " automation runs\n";
  if (!server.WaitForMessage("DOWNLOAD_RULES", {}, std::chrono::seconds(60))) {
    std::cerr << "the agent did not connect and settle\n";
    return 2;
  }

  Driver driver(server, options.automations);
  const int warm_up_commands = std::min(kWarmUpCommands, options.commands);
  // The first hundredth of the runs, at least one when there are any.
  const int warm_up_runs = std::min(options.runs, std::max(1, options.runs / 100));
  const Clock::time_point start = Clock::now();
  if (!driver.Work(warm_up_commands, warm_up_runs)) {
    return 2;
  }
  const long baseline = StatusKiB(agent.pid(), "RssAnon");
  long peak = baseline;
  PrintSample(driver, agent.pid(), baseline);
  const int commands_left = options.commands - warm_up_commands;
  const int runs_left = options.runs - warm_up_runs;
  for (int round = 1; round <= kRounds; ++round) {
    const int commands = commands_left * round / kRounds - commands_left * (round - 1) / kRounds;
    const int runs = runs_left * round / kRounds - runs_left * (round - 1) / kRounds;
    if (!driver.Work(commands, runs)) {
      return 2;
    }
    peak = std::max(peak, StatusKiB(agent.pid(), "RssAnon"));
    PrintSample(driver, agent.pid(), baseline);
  }
  const long last = StatusKiB(agent.pid(), "RssAnon");
  const double growth = MiB(last - baseline);
  const bool met = growth <= kGrowthGoalMiB;
  std::printf(
      "anonymous memory, %d COMMANDs + %d runs | agent %.3f MiB at the end | peer %.3f MiB after the first 100 | ratio %.3f | goal growth <= %.3f MiB (is %+.3f) | %s\n",
      driver.CommandsDone(), driver.RunsDone(), MiB(last), MiB(baseline),
      static_cast<double>(last) / static_cast<double>(std::max(1L, baseline)), kGrowthGoalMiB, growth,
      met ? "met" : "MISSED");
  std::printf("  peak RssAnon %.2f MiB; %.1f s of work\n", MiB(peak),
              std::chrono::duration<double>(Clock::now() - start).count());
  std::fflush(stdout);
  for (int waited = 0; waited < options.settle;) {
    const int step = std::min(30, options.settle - waited);
    std::this_thread::sleep_for(std::chrono::seconds(step));
    waited += step;
    const long anon = StatusKiB(agent.pid(), "RssAnon");
    std::printf("  idle %4d s later: RssAnon %7.2f MiB (%+.3f MiB)\n", waited, MiB(anon),
                MiB(anon - baseline));
    std::fflush(stdout);
  }

  agent.Signal(SIGTERM);
  const std::optional<int> status = agent.WaitForExit(std::chrono::seconds(60));
  if (!status || *status != 0) {
    std::cerr << "the agent did not stop cleanly on SIGTERM\n";
    return 2;
  }
  return met ? 0 : 1;
}

}  // namespace

int main(int argc, char* argv[]) {
  Options options;
  for (int i = 1; i < argc; i += 2) {
    const std::string option = argv[i];
    if (i + 1 >= argc || (option != "--commands" && option != "--runs" && option != "--automations" &&
                          option != "--agent" && option != "--settle")) {
      std::fprintf(
          stderr, "usage: %s [--commands N] [--runs N] [--automations N] [--agent PATH] [--settle SECONDS]\n",
          argv[0]);
      return 2;
    }
    if (option == "--commands") {
      options.commands = std::max(1, std::atoi(argv[i + 1]));
    } else if (option == "--settle") {
      options.settle = std::max(0, std::atoi(argv[i + 1]));
    } else if (option == "--runs") {
      options.runs = std::max(0, std::atoi(argv[i + 1]));
    } else if (option == "--automations") {
      options.automations = std::max(0, std::atoi(argv[i + 1]));
    } else {
      options.agent = argv[i + 1];
    }
  }
  const std::string pattern = qxagent::TemporaryDirectory("quorvex-memflat-", "", {}).Release().string();
  int result = 2;
  try {
    result = Run(options, pattern);
  } catch (const std::exception& error) {
    std::cerr << "memory_flat_bench: " << error.what() << "\n";
  }
  std::filesystem::remove_all(pattern);
  return result;
}
