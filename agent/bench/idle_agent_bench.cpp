// idle_agent_bench: what an idle agent costs the computer. It starts the test management server on
// 127.0.0.1:22543 and the agent executable (`daemon`, as a service runs it) on a temporary folder, waits
// until the agent is idle (connected, advanced settings delivered, no rules and no automations, the
// offline countdown over), then watches it from outside for a window (60 s by default) through /proc:
// resident memory, CPU time as a share of one core, and context switches per second, of the whole
// process and of each thread. The goals: RSS < 10 MiB, CPU < 0.01 % of a core, and no wake-ups beyond
// the one a second of the thread that the two 1 s workers share (the data-source manager's pass and the
// batch scheduler's), judged as at most 1.25 context switches a second (kWakeupGoalPerSecond). Beside
// the CPU share it prints what one pass costs: the CPU time of the window spread over the two passes of
// each second (goal < 50 us). Its peer, in the same window, is a thread of this program that only wakes
// once a second as the agent's shared thread does (a condition variable's timed wait on the steady clock)
// and does nothing: what the machine charges for a bare wake-up, which the agent's second cannot go below.
//
// Usage: idle_agent_bench [--seconds N] [--agent PATH]. Exits 1 when a goal is missed.
// Not run by ctest: it takes the countdown (60 s) plus the window. Run it on a Release build
// (scripts/idle_bench.sh).
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/agent_process.h"
#include "fakes/test_management_server.h"
#include "foundation/files/temporary_path.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kRssGoalMiB = 10.0;
constexpr double kCpuGoalPercent = 0.01;
// One idle pass with nothing due, in microseconds of CPU.
constexpr double kPassGoalMicroseconds = 50.0;
// The two passes of each second.
constexpr double kPassesPerSecond = 2.0;
// One thread that wakes once a second for both workers, and room for the rounding of a window's edges: a
// switch more or less at an edge is 0.2 /s in the 5 s window that scripts/bench.sh gives, so a goal of
// exactly 1 would be missed by chance. Printed as it is judged.
constexpr double kWakeupGoalPerSecond = 1.25;

struct ThreadSample {
  std::string name;
  // What the thread waits in, as the kernel names it ("futex_wait_queue", "do_select", ...).
  std::string wait_channel;
  long long switches = 0;
  // Time on a processor, in nanoseconds (schedstat: finer than the 10 ms ticks of stat).
  long long cpu_nanoseconds = 0;
  // read-like system calls and the bytes they returned (io: files, pipes and sockets alike).
  long long read_calls = 0;
  long long read_bytes = 0;
};

struct ProcessSample {
  Clock::time_point at;
  long long cpu_ticks = 0;
  std::map<int, ThreadSample> threads;
};

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value after "<key>:" in a /proc status text; 0 when absent.
long long StatusField(const std::string& status, const std::string& key) {
  const std::size_t at = status.find("\n" + key + ":");
  if (at == std::string::npos) {
    return 0;
  }
  return std::atoll(status.c_str() + at + key.size() + 2);
}

// utime + stime of /proc/<pid>/stat (fields 14 and 15, after the command in parentheses).
long long CpuTicks(pid_t pid) {
  const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long ticks = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14 || index == 15) {
      ticks += std::atoll(field.c_str());
    }
  }
  return ticks;
}

ProcessSample Sample(pid_t pid) {
  ProcessSample sample;
  sample.at = Clock::now();
  sample.cpu_ticks = CpuTicks(pid);
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
    const std::string status = ReadText(entry.path() / "status");
    ThreadSample thread;
    std::string comm = ReadText(entry.path() / "comm");
    thread.name = comm.substr(0, comm.find('\n'));
    thread.switches =
        StatusField(status, "voluntary_ctxt_switches") + StatusField(status, "nonvoluntary_ctxt_switches");
    thread.wait_channel = ReadText(entry.path() / "wchan");
    thread.cpu_nanoseconds = std::atoll(ReadText(entry.path() / "schedstat").c_str());
    const std::string io = "\n" + ReadText(entry.path() / "io");
    thread.read_calls = StatusField(io, "syscr");
    thread.read_bytes = StatusField(io, "rchar");
    sample.threads[std::stoi(entry.path().filename().string())] = thread;
  }
  return sample;
}

double RssMiB(pid_t pid) {
  return static_cast<double>(StatusField(ReadText("/proc/" + std::to_string(pid) + "/status"), "VmRSS")) /
         1024.0;
}

const char* Verdict(bool met) {
  return met ? "met" : "MISSED";
}

// A thread that wakes once a second and does nothing else: the peer of the agent's idle second.
class BareWakeUp {
 public:
  BareWakeUp()
      : thread_([this] {
          std::unique_lock lock(mutex_);
          while (!stop_) {
            wake_.wait_until(lock, Clock::now() + std::chrono::seconds(1), [this] { return stop_; });
          }
        }) {}
  BareWakeUp(const BareWakeUp&) = delete;
  BareWakeUp& operator=(const BareWakeUp&) = delete;
  ~BareWakeUp() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  // CPU time of the peer's thread so far, in nanoseconds.
  long long CpuNanoseconds() {
    clockid_t clock;
    timespec time{};
    if (::pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 || ::clock_gettime(clock, &time) != 0) {
      return 0;
    }
    return static_cast<long long>(time.tv_sec) * 1000000000LL + time.tv_nsec;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  // Last: it starts once the members it uses are made.
  std::thread thread_;
};

int Run(const std::filesystem::path& agent_path, int seconds, const std::filesystem::path& folder) {
  qxtest::TestManagementServer server(folder / "server");
  // The default configuration's level, as an installed agent logs.
  const qxtest::AgentHome home(folder / "agent",
                               qxtest::AgentHomeOptions{.org_id = "org-bench", .log_level = 1});
  server.InstallAgentCertificates(home.CfgFolder());
  qxtest::AgentProcess agent(agent_path, {"daemon", home.CfgArgument()}, home);

  std::cout << "== idle agent: " << agent_path.string() << " (pid " << agent.pid() << ")\n";
  if (!server.WaitForMessage("DOWNLOAD_RULES", {}, std::chrono::seconds(60))) {
    std::cerr << "the agent did not connect and settle\n";
    return 2;
  }
  std::cout << "connected and settled; waiting for the offline countdown to end\n";
  if (!home.WaitForLog("Offline mode countdown is complete", 1, std::chrono::seconds(120))) {
    std::cerr << "the offline countdown did not end\n";
    return 2;
  }

  std::cout << "measuring for " << seconds << " s\n";
  BareWakeUp peer;
  const long long peer_cpu_first = peer.CpuNanoseconds();
  const ProcessSample first = Sample(agent.pid());
  double peak_rss = RssMiB(agent.pid());
  const Clock::time_point end = first.at + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::seconds(1), end - Clock::now()));
    peak_rss = std::max(peak_rss, RssMiB(agent.pid()));
  }
  const ProcessSample last = Sample(agent.pid());
  const long long peer_cpu = peer.CpuNanoseconds() - peer_cpu_first;

  const double elapsed = std::chrono::duration<double>(last.at - first.at).count();
  const double tick_seconds = static_cast<double>(last.cpu_ticks - first.cpu_ticks) / ::sysconf(_SC_CLK_TCK);
  double total_rate = 0;
  long long cpu_nanoseconds = 0;
  std::vector<std::pair<double, std::string>> per_thread;
  for (const auto& [tid, thread] : last.threads) {
    const auto before = first.threads.find(tid);
    const bool old = before != first.threads.end();
    const double rate = static_cast<double>(thread.switches - (old ? before->second.switches : 0)) / elapsed;
    const long long cpu = thread.cpu_nanoseconds - (old ? before->second.cpu_nanoseconds : 0);
    const double reads =
        static_cast<double>(thread.read_calls - (old ? before->second.read_calls : 0)) / elapsed;
    const double bytes =
        static_cast<double>(thread.read_bytes - (old ? before->second.read_bytes : 0)) / elapsed;
    total_rate += rate;
    cpu_nanoseconds += cpu;
    char line[256];
    std::snprintf(line, sizeof line,
                  "  thread %-7d %-16s %7.2f /s  cpu %8.3f ms  reads %6.2f /s (%8.0f B/s)  waits in %s%s",
                  tid, thread.name.c_str(), rate, static_cast<double>(cpu) / 1e6, reads, bytes,
                  thread.wait_channel.c_str(), old ? "" : " (started in the window)");
    per_thread.emplace_back(rate, line);
  }
  for (const auto& [tid, thread] : first.threads) {
    if (last.threads.count(tid) == 0) {
      per_thread.emplace_back(0,
                              "  thread " + std::to_string(tid) + " " + thread.name + " ended in the window");
    }
  }
  std::sort(per_thread.rbegin(), per_thread.rend());
  // schedstat counts nanoseconds; the process's ticks only every 10 ms, too coarse for a share this small.
  // A thread that ended in the window took its schedstat with it: then the ticks, which keep it, count.
  bool thread_ended = false;
  for (const auto& [tid, thread] : first.threads) {
    thread_ended = thread_ended || last.threads.count(tid) == 0;
  }
  const double cpu_seconds = static_cast<double>(cpu_nanoseconds) / 1e9;
  const double cpu_percent =
      100.0 * (thread_ended ? std::max(cpu_seconds, tick_seconds) : cpu_seconds) / elapsed;
  const std::string proc_status = ReadText("/proc/" + std::to_string(agent.pid()) + "/status");

  const bool rss_met = peak_rss < kRssGoalMiB;
  const bool cpu_met = cpu_percent < kCpuGoalPercent;
  const bool wakeups_met = total_rate <= kWakeupGoalPerSecond;
  std::printf("idle agent RSS (peak)      | %8.2f MiB      | goal < %.0f MiB            | %s\n", peak_rss,
              kRssGoalMiB, Verdict(rss_met));
  std::printf("  RSS now: %.2f MiB anonymous, %.2f MiB file-backed (shared libraries), %.2f MiB shared\n",
              static_cast<double>(StatusField(proc_status, "RssAnon")) / 1024.0,
              static_cast<double>(StatusField(proc_status, "RssFile")) / 1024.0,
              static_cast<double>(StatusField(proc_status, "RssShmem")) / 1024.0);
  std::printf("idle agent CPU             | %8.4f %% of a core | goal < %.2f %%            | %s\n",
              cpu_percent, kCpuGoalPercent, Verdict(cpu_met));
  // Two passes a second, one of each worker; whatever else the agent does while idle counts against them.
  const double second_microseconds = cpu_percent / 100.0 * 1e6;
  const double pass_microseconds = second_microseconds / kPassesPerSecond;
  const double peer_second_microseconds =
      static_cast<double>(peer_cpu) / 1e3 / std::chrono::duration<double>(last.at - first.at).count();
  std::printf("idle pass CPU (mean)       | %8.1f us        | goal < %.0f us             | %s\n",
              pass_microseconds, kPassGoalMicroseconds, Verdict(pass_microseconds < kPassGoalMicroseconds));
  std::printf(
      "  peer, a bare 1 s wake-up in the same window: %.1f us; the agent's second: %.1f us (ratio %.2f), %.1f us above it\n",
      peer_second_microseconds, second_microseconds,
      peer_second_microseconds > 0 ? second_microseconds / peer_second_microseconds : 0.0,
      second_microseconds - peer_second_microseconds);
  std::printf("idle agent wake-ups        | %8.2f /s        | goal <= %.2f /s (both 1 s workers) | %s\n",
              total_rate, kWakeupGoalPerSecond, Verdict(wakeups_met));
  std::printf("  over %.1f s, %zu threads; context switches per thread:\n", elapsed, last.threads.size());
  for (const auto& [rate, line] : per_thread) {
    std::printf("%s\n", line.c_str());
  }
  std::fflush(stdout);

  agent.Signal(SIGTERM);
  const std::optional<int> status = agent.WaitForExit(std::chrono::seconds(60));
  if (!status || *status != 0) {
    std::cerr << "the agent did not stop cleanly on SIGTERM\n";
    return 2;
  }
  return rss_met && cpu_met && wakeups_met ? 0 : 1;
}

}  // namespace

int main(int argc, char* argv[]) {
  int seconds = 60;
  std::filesystem::path agent_path = QX_AGENT_PATH;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--seconds") {
      seconds = std::max(1, std::atoi(argv[i + 1]));
    } else if (option == "--agent") {
      agent_path = argv[i + 1];
    }
  }
  const std::string pattern = qxagent::TemporaryDirectory("quorvex-idle-", "", {}).Release().string();
  int result = 2;
  try {
    result = Run(agent_path, seconds, pattern);
  } catch (const std::exception& error) {
    std::cerr << "idle_agent_bench: " << error.what() << "\n";
  }
  std::filesystem::remove_all(pattern);
  return result;
}
