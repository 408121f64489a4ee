// LaunchProcess("/bin/true") against posix_spawn of "/bin/true" with its output piped and read (see
// spawn_peer.h). Both run the same program to its end and collect its (empty) output; the agent also
// resolves the program, builds its environment, starts it in a process group of its own with default
// signals, watches it for a time limit and reaps it. Goal: at most 1.1 times the peer's time.
//
// Printed beside the row: the same with 64 MiB of touched heap held by the caller (fork's cost grows
// with it, posix_spawn's does not), and the threads created and context switches per launch.
#include <chrono>
#include <cstdlib>

#include "bench_timing.h"
#include "processes/launch_process.h"
#include "spawn_peer.h"

QX_BENCH_COUNT_THREADS

namespace {

// Each launch is timed alone, A B B A ..., so that a burst of load on the machine spoils a few samples
// rather than whole rounds.
constexpr int kSamples = 401;

void AgentLaunch() {
  const process_tools::LaunchResult result =
      process_tools::LaunchProcess("/bin/true", {}, {}, std::chrono::seconds(90), nullptr,
                                   process_tools::Encoding::Utf8, std::chrono::milliseconds(50));
  if (result.exit_code != 0) {
    std::fprintf(stderr, "LaunchProcess failed: %s\n", result.GetStdErr().c_str());
    std::exit(2);
  }
}

void PeerLaunch() {
  qxbench::SpawnAndRead({"/bin/true"}, true);
}

}  // namespace

int main() {
  const qxbench::Medians plain = qxbench::Interleaved(kSamples, AgentLaunch, PeerLaunch);
  qxbench::PrintRow("LaunchProcess(\"/bin/true\")", plain, 1000.0, "ms", 1.1);

  {
    qxbench::HeldHeap heap(64);
    const qxbench::Medians held = qxbench::Interleaved(kSamples, AgentLaunch, PeerLaunch);
    std::printf("  with 64 MiB of touched heap held: agent %.3f ms, peer %.3f ms, ratio %.2f\n",
                held.agent * 1000.0, held.peer * 1000.0, held.Ratio());
  }
  const qxbench::PerLaunch agent = qxbench::CountPerLaunch(200, AgentLaunch);
  const qxbench::PerLaunch peer = qxbench::CountPerLaunch(200, PeerLaunch);
  std::printf(
      "  per launch: agent %.2f threads created, %.1f context switches; peer %.2f threads, %.1f context switches\n",
      agent.threads, agent.switches, peer.threads, peer.switches);
  return 0;
}
