// The batch instance pool's ends file ("instance_pool_ends.json") and its stops, measured on the real
// pool over real files, each case in a process of its own so that one case's memory does not count in the
// next one's:
//   - ends: an EVERY:1 automation with the longest retry window (43200 minutes) whose runs end one a
//     minute; bytes written to the ends file per run end and the resident memory after 100 run ends,
//     starting from a file of 40,000 ended runs in the layout of one entry per run (about 28 days of the
//     automation), beside the control that starts from no file. The goal: the fixture costs what the
//     control costs, within 1 KiB a run end, and from the next start on within 2 MiB of memory (the
//     first start parses the old file once; what that took is printed beside).
//   - stops: 300,000 STOP_BATCH_INSTANCE messages for runs that are never queued, beside the control of
//     as many malformed ones (ignored); the resident memory after them. The goal: within 2 MiB.
//
// Usage: ended_runs_bench [RUN_ENDS] (default 100).
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "batch/batch_instance_pool.h"
#include "foundation/json/json.h"
#include "foundation/storage/storage.h"
#include "foundation/time/date_time.h"

namespace {

using namespace qxagent;

constexpr int kFixtureRuns = 40000;
constexpr int kStops = 300000;
constexpr char kRetry[] = "43200";
constexpr double kGoalBytesPerEnd = 1024.0;
constexpr double kGoalMiB = 2.0;
// The first run of the fixture's automation; the measured runs follow its last.
const std::int64_t kFirstStart = MakeTimestamp(2026, 2, 1, 0, 0, 0).Seconds();

std::int64_t StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) {
      return std::atoll(line.c_str() + prefix.size());
    }
  }
  return 0;
}

double RssMiB() {
  return static_cast<double>(StatusKiB("VmRSS")) / 1024.0;
}

// The ends file as the pool sees it, counting the bytes of every document written.
class CountingStorage final : public IStorage {
 public:
  explicit CountingStorage(std::shared_ptr<IStorage> inner) : inner_(std::move(inner)) {}
  Json Read() override { return inner_->Read(); }
  bool IsUnreadable() override { return inner_->IsUnreadable(); }
  void Write(const Json& value) override {
    bytes_ += value.dump().size();
    ++writes_;
    inner_->Write(value);
  }
  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t writes() const { return writes_; }

 private:
  const std::shared_ptr<IStorage> inner_;
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::uint64_t> writes_{0};
};

class CompletingRun final : public ::IBatchAction {
 public:
  Json Perform(Json) const override { return Json::object{{"status", "completed"}}; }
};

class CompletingMaker final : public IBatchInstanceMaker {
 public:
  std::shared_ptr<IBatchAction> MakeBatchInstance(Json, RunStopPredicate) const override {
    return std::make_shared<CompletingRun>();
  }
};

class SilentMaintainer final : public IBatchInstanceMaintainer {
 public:
  void ReportFailure(const std::string&) override {}
  void ReportPending(const std::string&) override {}
  void Cleanup() override {}
};

Json Record(std::int64_t start) {
  const Timestamp time(start);
  return Json::object{{"id", "every-minute"},
                      {"name", "Every minute"},
                      {"settings", "ENABLED EVERY:1 AT:00-00-00 DATE:2026-02-01"},
                      {"retry_minutes", kRetry},
                      {"instance_start_time", FormatDateTime(time)},
                      {"instance_id_suffix", FormatDateTimeForFileName(time)},
                      {"instance_completion_deadline", FormatDateTime(Timestamp(start + 43200 * 60))}};
}

// The fixture: one entry for each of the automation's runs, until the end of its window and a minute.
void WriteOldLayout(const std::filesystem::path& file) {
  Json::object ended;
  for (int run = 0; run < kFixtureRuns; ++run) {
    const std::int64_t start = kFirstStart + run * 60;
    ended["every-minute_" + FormatDateTimeForFileName(Timestamp(start))] =
        FormatDateTime(Timestamp(start + (43200 + 1) * 60));
  }
  std::ofstream(file) << Json(Json::object{{"stops", Json::object{}}, {"ended", std::move(ended)}}).dump();
}

struct Pool {
  std::shared_ptr<CountingStorage> ends;
  std::shared_ptr<IBatchInstancePool> pool;
  std::atomic<std::int64_t> now{0};
  std::mutex mutex;
  std::condition_variable completed;
  int completions = 0;
};

void MakePool(Pool& pool, const std::filesystem::path& states) {
  pool.ends = std::make_shared<CountingStorage>(MakeInstancePoolEndsStorage(states));
  pool.pool = MakeBatchInstancePool(
      MakeInstancePoolStorage(states), std::make_shared<CompletingMaker>(),
      [](Json) { return std::make_shared<SilentMaintainer>(); },
      [&pool] {
        const std::lock_guard lock(pool.mutex);
        ++pool.completions;
        pool.completed.notify_all();
      },
      [&pool] { return ToWallTime(Timestamp(pool.now.load())); }, std::chrono::milliseconds(10),
      std::chrono::milliseconds(10), {}, pool.ends);
}

// Runs `run_ends` runs one a minute after the fixture's last; prints bytes per end and memory.
void MeasureEnds(const std::filesystem::path& states, bool fixture, bool write_fixture, int run_ends) {
  if (write_fixture) {
    WriteOldLayout(states / "instance_pool_ends.json");
  }
  const std::uintmax_t size_before = std::filesystem::exists(states / "instance_pool_ends.json")
                                         ? std::filesystem::file_size(states / "instance_pool_ends.json")
                                         : 0;
  Pool pool;
  pool.now = kFirstStart + (kFixtureRuns + (fixture && !write_fixture ? run_ends : 0)) * 60;
  MakePool(pool, states);
  pool.pool->Start();
  for (int run = 0; run < run_ends; ++run) {
    pool.pool->AddBatchInstance(Record(pool.now.load()));
    std::unique_lock lock(pool.mutex);
    pool.completed.wait(lock, [&] { return pool.completions > run; });
    lock.unlock();
    pool.now += 60;
  }
  const double rss = RssMiB();
  pool.pool->Stop();
  std::printf("%s|%.1f|%.2f|%.2f|%ju|%ju\n",
              !fixture        ? "control"
              : write_fixture ? "fixture"
                              : "next",
              static_cast<double>(pool.ends->bytes()) / run_ends, rss,
              static_cast<double>(StatusKiB("VmHWM")) / 1024.0, size_before,
              std::filesystem::file_size(states / "instance_pool_ends.json"));
}

// kStops stops of runs never queued (or, for the control, as many malformed ones).
void MeasureStops(const std::filesystem::path& states, bool stops) {
  Pool pool;
  pool.now = kFirstStart;
  MakePool(pool, states);
  pool.pool->Start();
  const double before = RssMiB();
  for (int i = 0; i < kStops; ++i) {
    const std::string id = stops ? "never-queued-" + std::to_string(i) + "_2026-02-01_00-00-00"
                                 : "malformed-" + std::to_string(i);
    pool.pool->StopBatchInstance(
        Json::object{{"message_type", "STOP_BATCH_INSTANCE"}, {"batch_instance_id", id}});
  }
  const double after = RssMiB();
  pool.pool->Stop();
  std::printf("%s|%.2f|%.2f\n", stops ? "stops" : "control", before, after);
}

// Runs `work` in a child process and returns what it printed.
template <typename Work>
std::string InChild(Work work) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) {
    std::exit(2);
  }
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    ::dup2(pipe_ends[1], STDOUT_FILENO);
    work();
    std::fflush(stdout);
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) {
    output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return output;
}

const char* Verdict(bool met) {
  return met ? "met" : "MISSED";
}

}  // namespace

int main(int argc, char** argv) {
  const int run_ends = argc > 1 ? std::atoi(argv[1]) : 100;
  if (run_ends <= 0) {
    std::fprintf(stderr, "usage: %s [RUN_ENDS]\n", argv[0]);
    return 2;
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "quorvex-ended-runs-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "cannot make a temporary folder\n");
    return 2;
  }
  const std::filesystem::path folder = pattern;
  // The fixture's first start, its next start over the files the first one left, and the control.
  double bytes[3] = {};
  double rss[3] = {};
  for (const int index : {0, 1, 2}) {
    const bool fixture = index < 2;
    const std::filesystem::path states = folder / (fixture ? "fixture" : "control");
    std::filesystem::create_directories(states);
    const std::string row = InChild([&] { MeasureEnds(states, fixture, index == 0, run_ends); });
    double peak = 0;
    std::uintmax_t before = 0;
    std::uintmax_t after = 0;
    char name[16] = {};
    if (std::sscanf(row.c_str(), "%15[^|]|%lf|%lf|%lf|%ju|%ju", name, &bytes[index], &rss[index], &peak,
                    &before, &after) != 6) {
      std::printf("%s: no result (%s)\n", fixture ? "fixture" : "control", row.c_str());
      return 1;
    }
    std::printf(
        "  %s: %d run ends, %.1f bytes written per end, RSS %.2f MiB (peak %.2f), file %ju -> %ju bytes\n",
        name, run_ends, bytes[index], rss[index], peak, before, after);
  }
  const bool bytes_met = bytes[0] - bytes[2] <= kGoalBytesPerEnd;
  const bool rss_met = rss[1] - rss[2] <= kGoalMiB;
  std::printf("ends file, bytes per run end | agent %.1f | peer %.1f | ratio %.2f | goal <= +%.0f B | %s\n",
              bytes[0], bytes[2], bytes[0] / bytes[2], kGoalBytesPerEnd, Verdict(bytes_met));
  std::printf(
      "ends file, RSS MiB, next start | agent %.2f | peer %.2f | ratio %.2f | goal <= +%.0f MiB | %s\n",
      rss[1], rss[2], rss[1] / rss[2], kGoalMiB, Verdict(rss_met));

  double stop_after[2] = {};
  for (const bool stops : {true, false}) {
    const std::filesystem::path states = folder / (stops ? "stops" : "malformed");
    std::filesystem::create_directories(states);
    const std::string row = InChild([&] { MeasureStops(states, stops); });
    double before = 0;
    char name[16] = {};
    if (std::sscanf(row.c_str(), "%15[^|]|%lf|%lf", name, &before, &stop_after[stops ? 0 : 1]) != 3) {
      std::printf("%s: no result (%s)\n", stops ? "stops" : "control", row.c_str());
      return 1;
    }
    std::printf("  %s: %d messages, RSS %.2f -> %.2f MiB\n", name, kStops, before, stop_after[stops ? 0 : 1]);
  }
  const bool stops_met = stop_after[0] - stop_after[1] <= kGoalMiB;
  std::printf(
      "stops of runs never queued, RSS MiB | agent %.2f | peer %.2f | ratio %.2f | goal <= +%.0f MiB | %s\n",
      stop_after[0], stop_after[1], stop_after[0] / stop_after[1], kGoalMiB, Verdict(stops_met));
  std::filesystem::remove_all(folder);
  return bytes_met && rss_met && stops_met ? 0 : 1;
}
