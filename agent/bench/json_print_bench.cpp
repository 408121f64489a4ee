// Parse and print of a COMMAND_OUTPUT message of about 1 MiB (10,000 rows of 8 short strings, in the
// shape the data-source manager sends) with the agent's Json against nlohmann-json's parse and dump().
// The agent's printer writes the wire layout ({"a": 1, "b": [1, 2]}, with blanks), nlohmann's the compact
// one. Goal: at most 1.0 times nlohmann's time.
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "bench_timing.h"
#include "foundation/json.h"

namespace {

constexpr int kRows = 10000;
constexpr int kColumns = 8;
constexpr int kRounds = 21;

std::string MakeMessage() {
  qxagent::Json::object columns;
  const char* names[kColumns] = {"Name", "Version", "Arch", "Vendor", "Size", "Date", "Status", "Source"};
  for (int c = 0; c < kColumns; ++c) {
    columns[names[c]] = std::to_string(c);
  }
  qxagent::Json::object rows;
  for (int r = 0; r < kRows; ++r) {
    qxagent::Json::object row;
    for (int c = 0; c < kColumns; ++c) {
      row[std::to_string(c)] = "v" + std::to_string((r * 7 + c * 131) % 100000);
    }
    rows["pkg-" + std::to_string(r)] = row;
  }
  const qxagent::Json message(qxagent::Json::object{
      {"message_type", "COMMAND_OUTPUT"},
      {"agent_id", "4f9c2d1e-7b3a-4c55-9d2e-0a1b2c3d4e5f"},
      {"agent_version", "1.67.82.1"},
      {"command_id", "query-1234"},
      {"command_instance_id", "instance-5678"},
      {"command_result", "ok"},
      {"column_names", columns},
      {"command_output", rows},
      {"packet_index", "0"},
      {"total_packet_count", 1},
  });
  return message.dump();
}

}  // namespace

int main() {
  const std::string text = MakeMessage();
  std::size_t sink = 0;
  const qxbench::Medians medians = qxbench::Interleaved(
      kRounds,
      [&] {
        std::string error;
        sink += qxagent::Json::parse(text, error).dump().size();
      },
      [&] { sink += nlohmann::json::parse(text).dump().size(); });
  char work[128];
  std::snprintf(work, sizeof(work), "parse + print of a %.2f MiB COMMAND_OUTPUT", text.size() / 1048576.0);
  qxbench::PrintRow(work, medians, 1000.0, "ms", 1.0);
  if (sink == 0) {
    return 2;
  }
  return 0;
}
