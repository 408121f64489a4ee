// Log lines through the agent's logger into its file sink (QXLOG, the process-wide registry and Trace)
// against spdlog's basic_file_sink_mt with a flush after every line, as Trace flushes every line too.
// Both format the same message from the same arguments and write it with a time stamp and level; spdlog
// keeps its default pattern. Measured with one thread and with four threads logging at once, into files
// of a temporary folder that the program removes. Goal: at least spdlog's rate, that is a time per line
// of at most 1.0 times spdlog's.
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_timing.h"
#include "foundation/files/temporary_path.h"
#include "foundation/log/logger.h"
#include "foundation/log/trace.h"

namespace {

namespace fs = std::filesystem;

constexpr int kLinesPerRound = 8000;
constexpr int kRounds = 41;

// Runs `log_line(i)` for kLinesPerRound lines spread over `threads` threads.
template <typename LogLine>
void LogLines(int threads, const LogLine& log_line) {
  const int per_thread = kLinesPerRound / threads;
  if (threads == 1) {
    for (int i = 0; i < per_thread; ++i) {
      log_line(i);
    }
    return;
  }
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&log_line, per_thread, t] {
      for (int i = 0; i < per_thread; ++i) {
        log_line(t * per_thread + i);
      }
    });
  }
  for (auto& worker : workers) {
    worker.join();
  }
}

}  // namespace

int main() {
  const fs::path folder = qxagent::TemporaryDirectory("qx_log_bench_", "", "/tmp").Release();

  // The agent's sink as the agent sets it up, with a size limit that no round reaches (a rollover is
  // not what is measured here).
  static qxlogger::Trace trace("bench_agent", qxlogger::TL::Info, folder / "agent", 1,
                               [](qxlogger::Trace* sink) { sink->SetMaxFileSize(1 << 20); });
  qxlogger::RegisterLogger(qxlogger::GetGlobalLogger(), &trace);

  auto spdlog_sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>((folder / "peer.log").string());
  spdlog::logger peer("bench_peer", spdlog_sink);
  peer.set_level(spdlog::level::info);
  peer.flush_on(spdlog::level::trace);

  const std::string subject = "msg_4f9c2d1e-7b3a-4c55-9d2e-0a1b2c3d4e5f.json";
  const auto agent_line = [&subject](int i) {
    QXLOG(qxlogger::TL::Info, "Message {} stored as {} ({} bytes)", i, subject, 1024 + i % 512);
  };
  const auto peer_line = [&subject, &peer](int i) {
    peer.info("Message {} stored as {} ({} bytes)", i, subject, 1024 + i % 512);
  };

  for (int threads : {1, 4}) {
    const qxbench::Medians medians = qxbench::Interleaved(
        kRounds, [&] { LogLines(threads, agent_line); }, [&] { LogLines(threads, peer_line); });
    const std::string work =
        "log lines, file sink, " + std::to_string(threads) + (threads == 1 ? " thread" : " threads");
    qxbench::PrintRow(work, medians, 1e6 / kLinesPerRound, "us/line", 1.0);
    std::printf("  lines per second: agent %.0f, peer %.0f\n", kLinesPerRound / medians.agent,
                kLinesPerRound / medians.peer);
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return 0;
}
