// ParseScriptOutputTable against std::getline on the same script output: 100000 lines, 20000 records of
// four fields and an empty line, the shape of a software inventory. The peer only cuts the text into a
// vector of line strings; the parser also trims, splits the fields and builds the table's JSON values.
// Two outputs: records without a key field (the table keeps one row), and records whose first field is
// the key, in no particular order (the table keeps 20000 rows, sorted by key). Runs are interleaved (the
// order swapped each round) and the medians compared. Goal: the parser takes at most 1.5 times as long.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "datasources/script_output_parser.h"
#include "foundation/json/json.h"

namespace {

constexpr int kRecords = 20000;
constexpr int kRounds = 31;
constexpr double kGoal = 1.5;

std::string MakeOutput(bool keyed) {
  std::string output;
  char record[256];
  for (int i = 0; i < kRecords; ++i) {
    // A stride prime to the count visits every key once, out of order.
    const int key = static_cast<int>((i * 7919L) % kRecords);
    std::snprintf(record, sizeof(record),
                  "%s: %s-%05d\nName: package-name-%05d\nVersion: 1.2.%d-1ubuntu1\nArch: amd64\n\n",
                  keyed ? "QX_KEY" : "Id", keyed ? "key" : "id", key, i, i);
    output += record;
  }
  return output;
}

using Clock = std::chrono::steady_clock;

template <typename Work>
double TimeMs(Work&& work, std::size_t& sink) {
  const auto start = Clock::now();
  sink += work();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

bool Compare(const char* name, const std::string& output) {
  const auto parse = [&output] { return qxagent::ParseScriptOutputTable(output)["command_output"].size(); };
  const auto getline = [&output] {
    std::istringstream in(output);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
      lines.push_back(line);
    }
    return lines.size();
  };

  std::size_t sink = 0;
  // One warm-up round of each, not counted.
  TimeMs(parse, sink);
  TimeMs(getline, sink);
  std::vector<double> parsed;
  std::vector<double> split;
  for (int round = 0; round < kRounds; ++round) {
    if (round % 2 == 0) {
      parsed.push_back(TimeMs(parse, sink));
      split.push_back(TimeMs(getline, sink));
    } else {
      split.push_back(TimeMs(getline, sink));
      parsed.push_back(TimeMs(parse, sink));
    }
  }
  const double parse_ms = Median(parsed);
  const double getline_ms = Median(split);
  std::printf("%s: %zu bytes, 100000 lines, %d records (checksum %zu)\n", name, output.size(), kRecords,
              sink);
  std::printf("  ParseScriptOutputTable: median %.3f ms over %d rounds\n", parse_ms, kRounds);
  std::printf("  std::getline into std::vector<std::string>: median %.3f ms over %d rounds\n", getline_ms,
              kRounds);
  const double ratio = parse_ms / getline_ms;
  std::printf(
      "parse of 100000 script output lines, %s | agent %.3f ms | peer %.3f ms | ratio %.2f | goal <= %.2f | %s\n",
      name, parse_ms, getline_ms, ratio, kGoal, ratio <= kGoal ? "met" : "MISSED");
  std::fflush(stdout);
  return ratio <= kGoal;
}

}  // namespace

int main() {
  // Freed memory stays with the process, so that neither side pays for page faults that depend on what the
  // other side freed just before (glibc otherwise gives the heap's top back after every large free).
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  const bool plain = Compare("records without key", MakeOutput(false));
  const bool keyed = Compare("keyed records, keys out of order", MakeOutput(true));
  return plain && keyed ? 0 : 1;
}
