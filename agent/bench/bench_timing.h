// Timing of a benchmark: the agent's code (A) and its peer (B) measured in one process, interleaved
// A B B A A B ... so that a slow phase of the machine hits both alike, and compared by their medians.
// Each program prints its row as
//   <work> | agent <value> | peer <value> | ratio <agent/peer> | goal <= <goal> | met|MISSED
// where the values are milliseconds per operation (or microseconds per line) and the ratio is the
// agent's time over the peer's: below 1 the agent is faster.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace qxbench {

using Clock = std::chrono::steady_clock;

// Seconds that `work` takes once.
inline double Seconds(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

struct Medians {
  double agent = 0;
  double peer = 0;
  double Ratio() const { return agent / peer; }
};

// The loop of both timings below: each call of `time_agent` or `time_peer` runs its work once and returns
// the seconds it took. One call of each warms up and is dropped, then `rounds` rounds call both in an order
// that alternates (A B, B A, ...). Returns the medians.
inline Medians AlternatingMedians(int rounds, const std::function<double()>& time_agent,
                                  const std::function<double()>& time_peer) {
  time_agent();
  time_peer();
  std::vector<double> agent_times;
  std::vector<double> peer_times;
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      agent_times.push_back(time_agent());
      peer_times.push_back(time_peer());
    } else {
      peer_times.push_back(time_peer());
      agent_times.push_back(time_agent());
    }
  }
  return {Median(agent_times), Median(peer_times)};
}

// Runs one warm-up of each, then `rounds` rounds, each timing `agent` and `peer` once in an order that
// alternates (A B, B A, ...). Returns the medians in seconds.
inline Medians Interleaved(int rounds, const std::function<void()>& agent,
                           const std::function<void()>& peer) {
  return AlternatingMedians(
      rounds, [&agent] { return Seconds(agent); }, [&peer] { return Seconds(peer); });
}

// As Interleaved, but each time is taken of what `agent` or `peer` returns: the work before it (which
// makes what the timed work uses, or leaves the caches as the agent finds them) is not timed.
inline Medians InterleavedAfter(int rounds, const std::function<std::function<void()>()>& agent,
                                const std::function<std::function<void()>()>& peer) {
  const auto timed = [](const std::function<std::function<void()>()>& prepare) {
    const std::function<void()> work = prepare();
    return Seconds(work);
  };
  return AlternatingMedians(
      rounds, [&] { return timed(agent); }, [&] { return timed(peer); });
}

// Prints the row; `scale` turns seconds into the unit named by `unit`.
inline void PrintRow(const std::string& work, const Medians& medians, double scale, const char* unit,
                     double goal) {
  const double ratio = medians.Ratio();
  std::printf("%s | agent %.3f %s | peer %.3f %s | ratio %.2f | goal <= %.2f | %s\n", work.c_str(),
              medians.agent * scale, unit, medians.peer * scale, unit, ratio, goal,
              ratio <= goal ? "met" : "MISSED");
  std::fflush(stdout);
}

}  // namespace qxbench
