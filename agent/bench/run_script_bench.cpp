// RunScript of the bash script "true" against posix_spawn of "/bin/bash -c true" with its output piped
// and read (see spawn_peer.h). Both start bash, let it run "true" and collect its (empty) output; the
// agent also builds bash's environment (the forced locale), feeds the script through bash's standard
// input, starts it in a process group of its own with default signals, watches its time limit and reaps
// it. Goal: at most 1.1 times the peer's time.
//
// Printed beside the row: the same with 64 MiB of touched heap held by the caller, and the threads
// created and context switches per run.
#include <chrono>
#include <cstdlib>

#include "bench_timing.h"
#include "processes/script_runner.h"
#include "spawn_peer.h"

QX_BENCH_COUNT_THREADS

namespace {

// Each run is timed alone, A B B A ..., so that a burst of load on the machine spoils a few samples
// rather than whole rounds.
constexpr int kSamples = 301;

void AgentRun() {
  const process_tools::LaunchResult result =
      process_tools::RunScript(process_tools::ScriptEngineType::Bash, "true", {}, std::chrono::minutes(15),
                               nullptr, std::chrono::milliseconds(100));
  if (result.exit_code != 0) {
    std::fprintf(stderr, "RunScript failed: exit code %d\n", result.exit_code);
    std::exit(2);
  }
}

void PeerRun() {
  qxbench::SpawnAndRead({"/bin/bash", "-c", "true"}, false);
}

}  // namespace

int main() {
  const qxbench::Medians plain = qxbench::Interleaved(kSamples, AgentRun, PeerRun);
  qxbench::PrintRow("RunScript(\"true\") with output read", plain, 1000.0, "ms", 1.1);

  {
    qxbench::HeldHeap heap(64);
    const qxbench::Medians held = qxbench::Interleaved(kSamples, AgentRun, PeerRun);
    std::printf("  with 64 MiB of touched heap held: agent %.3f ms, peer %.3f ms, ratio %.2f\n",
                held.agent * 1000.0, held.peer * 1000.0, held.Ratio());
  }
  const qxbench::PerLaunch agent = qxbench::CountPerLaunch(100, AgentRun);
  const qxbench::PerLaunch peer = qxbench::CountPerLaunch(100, PeerRun);
  std::printf(
      "  per run: agent %.2f threads created, %.1f context switches; peer %.2f threads, %.1f context switches\n",
      agent.threads, agent.switches, peer.threads, peer.switches);
  return 0;
}
