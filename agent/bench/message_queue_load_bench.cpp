// The message queue's start with many stored reports: the time from making the queue until its first
// pass has loaded every stored message ("msg_<id>.json") and sent each once, for 1k, 10k and 20k stored
// COMMAND_OUTPUT reports of about 1 KiB. The goal is absolute: under 1 s for 10k, and linear in the
// count (20k within 2.5 times the time of 10k). Each count is measured 5 times; the median is printed,
// and beside it the time until the pass has also stored every report's "sent" mark (no server
// acknowledges here, so every mark is written).
//
// Usage: message_queue_load_bench [COUNT ...] (default 1000 10000 20000); a goal row is printed only
// when its counts were measured.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/files/temporary_path.h"
#include "foundation/json/json.h"
#include "foundation/settings/agent_settings_manager.h"
#include "messages/message_queue.h"

namespace {

using namespace qxagent;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;

AgentSettingsManager::Ptr MakeSettings(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder / "cfg");
  std::ofstream(folder / "cfg" / "agent_id.txt") << "agent-bench";
  std::ofstream(folder / "cfg" / "org_id.txt") << "org-bench";
  const Json config(Json::object{{"cfg_path", (folder / "cfg").string()},
                                 {"data_path", (folder / "data").string()},
                                 {"states_path", (folder / "data" / "states").string()},
                                 {"logs_path", (folder / "logs").string()},
                                 {"loglevel", 2}});
  return MakeAgentSettingsManager("", config.dump());
}

Json Report(int index) {
  Json::object rows;
  for (int r = 0; r < 8; ++r) {
    rows["row-" + std::to_string(r)] = Json::object{{"0", "package-" + std::to_string(index)},
                                                    {"1", "1.2." + std::to_string(r)},
                                                    {"2", "amd64"},
                                                    {"3", "installed"}};
  }
  return Json(Json::object{
      {"message_type", "COMMAND_OUTPUT"},
      {"command_id", "query-" + std::to_string(index)},
      {"command_result", "ok"},
      {"column_names", Json::object{{"Name", "0"}, {"Version", "1"}, {"Arch", "2"}, {"Status", "3"}}},
      {"command_output", Json(std::move(rows))}});
}

// Stores `count` reports through a queue whose sends all fail, so every one stays on disk.
void StoreReports(const AgentSettingsManager::Ptr& settings, int count) {
  const auto queue = MakeMessageQueue(settings, [](const Json&) { return false; });
  for (int i = 0; i < count; ++i) {
    queue->Enqueue(Report(i), "report-" + std::to_string(i));
  }
}

// The stored messages as StoreReports left them, before a send marked them as sent.
void RestoreMessages(const std::filesystem::path& snapshot, const std::filesystem::path& messages) {
  std::filesystem::remove_all(messages);
  std::filesystem::copy(snapshot, messages);
}

struct PassTimes {
  // Seconds from making the queue until it has sent every stored report once.
  double sent;
  // Until its pass has ended, the marks stored (the queue's destruction waits for the pass).
  double stored;
};

PassTimes LoadAndSend(const AgentSettingsManager::Ptr& settings, int count) {
  std::mutex mutex;
  std::condition_variable all_sent;
  int sent = 0;
  const auto start = Clock::now();
  auto queue = MakeMessageQueue(settings, [&](const Json&) {
    const std::lock_guard<std::mutex> lock(mutex);
    if (++sent == count) {
      all_sent.notify_all();
    }
    return true;
  });
  PassTimes times{};
  {
    std::unique_lock<std::mutex> lock(mutex);
    if (!all_sent.wait_for(lock, std::chrono::minutes(1), [&] { return sent >= count; })) {
      std::printf("  only %d of %d stored reports were sent within a minute\n", sent, count);
    }
    times.sent = std::chrono::duration<double>(Clock::now() - start).count();
  }
  queue.reset();
  times.stored = std::chrono::duration<double>(Clock::now() - start).count();
  return times;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) {
    counts.push_back(std::atoi(argv[i]));
    if (counts.back() <= 0) {
      std::fprintf(stderr, "usage: %s [COUNT ...]\n", argv[0]);
      return 2;
    }
  }
  if (counts.empty()) {
    counts = {1000, 10000, 20000};
  }
  const std::filesystem::path folder = qxagent::TemporaryDirectory("quorvex-queue-load-", "", {}).Release();
  double ten_thousand = 0;
  double twenty_thousand = 0;
  for (const int count : counts) {
    const std::filesystem::path home = folder / std::to_string(count);
    const auto settings = MakeSettings(home);
    StoreReports(settings, count);
    // A send marks a stored message as sent, and it then waits for its resend time: every round starts
    // again from the messages as stored.
    const std::filesystem::path messages = home / "data" / "states" / "messages";
    const std::filesystem::path snapshot = home / "stored";
    std::filesystem::copy(messages, snapshot);
    std::vector<double> times;
    std::vector<double> stored;
    for (int round = 0; round < kRounds; ++round) {
      RestoreMessages(snapshot, messages);
      const PassTimes pass = LoadAndSend(settings, count);
      times.push_back(pass.sent);
      stored.push_back(pass.stored);
    }
    const double median = Median(times);
    const auto [fastest, slowest] = std::minmax_element(times.begin(), times.end());
    const auto [stored_fastest, stored_slowest] = std::minmax_element(stored.begin(), stored.end());
    std::printf(
        "  %5d stored reports: load and first send pass median %.3f s (range %.3f-%.3f s over %d runs); marks stored too %.3f s (%.3f-%.3f s)\n",
        count, median, *fastest, *slowest, kRounds, Median(stored), *stored_fastest, *stored_slowest);
    std::fflush(stdout);
    if (count == 10000) {
      ten_thousand = median;
    } else if (count == 20000) {
      twenty_thousand = median;
    }
    std::filesystem::remove_all(home);
  }
  bool met = true;
  if (ten_thousand > 0) {
    const bool load_met = ten_thousand < 1.0;
    std::printf("message queue start, 10k stored reports | agent %.3f s | goal < 1.000 s | %s\n",
                ten_thousand, load_met ? "met" : "MISSED");
    met = met && load_met;
  }
  if (ten_thousand > 0 && twenty_thousand > 0) {
    const bool linear_met = twenty_thousand <= 2.5 * ten_thousand;
    std::printf("message queue start, 20k over 10k | ratio %.2f | goal <= 2.50 | %s\n",
                twenty_thousand / ten_thousand, linear_met ? "met" : "MISSED");
    met = met && linear_met;
  }
  std::filesystem::remove_all(folder);
  return met ? 0 : 1;
}
