// Parse and print of a COMMAND_OUTPUT message of about 1 MiB with the agent's Json against nlohmann-json's
// parse and dump(), in the two shapes a table takes: the object shape that the data-source manager sends
// ("column_names" maps names to positions, "command_output" maps 10,000 row keys to rows {"0": ..., "7":
// ...} of 8 short strings), and the array shape (the names and each of the 10,000 rows as arrays).
// Parsing and printing are timed apart, each side on the value its own parser made from the same text,
// and then one after the other.
// The agent's printer writes the wire layout ({"a": 1, "b": [1, 2]}, with blanks), nlohmann's the
// compact one. Goal: each row at most 1.0 times nlohmann's time.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "bench_timing.h"
#include "foundation/json/json.h"

namespace {

constexpr int kRows = 10000;
constexpr int kColumns = 8;
constexpr int kRounds = 21;
constexpr const char* kNames[kColumns] = {"Name", "Version", "Arch",   "Vendor",
                                          "Size", "Date",    "Status", "Source"};

std::string Cell(int row, int column) {
  return "v" + std::to_string((row * 7 + column * 131) % 100000);
}

qxagent::Json Message(const qxagent::Json& columns, const qxagent::Json& rows) {
  return qxagent::Json(qxagent::Json::object{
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
}

std::string MakeObjectShaped() {
  qxagent::Json::object columns;
  for (int c = 0; c < kColumns; ++c) {
    columns[kNames[c]] = std::to_string(c);
  }
  qxagent::Json::object rows;
  for (int r = 0; r < kRows; ++r) {
    qxagent::Json::object row;
    for (int c = 0; c < kColumns; ++c) {
      row[std::to_string(c)] = Cell(r, c);
    }
    rows["pkg-" + std::to_string(r)] = row;
  }
  return Message(columns, rows).dump();
}

std::string MakeArrayShaped() {
  qxagent::Json::array columns;
  for (int c = 0; c < kColumns; ++c) {
    columns.emplace_back(kNames[c]);
  }
  qxagent::Json::array rows;
  for (int r = 0; r < kRows; ++r) {
    qxagent::Json::array row;
    for (int c = 0; c < kColumns; ++c) {
      row.emplace_back(Cell(r, c));
    }
    rows.emplace_back(std::move(row));
  }
  return Message(columns, rows).dump();
}

bool Measure(const char* shape, const std::string& text) {
  std::size_t sink = 0;
  char work[160];
  std::snprintf(work, sizeof(work), "parse of the %.2f MiB %s-shaped COMMAND_OUTPUT", text.size() / 1048576.0,
                shape);
  const qxbench::Medians parse = qxbench::Interleaved(
      kRounds,
      [&] {
        std::string error;
        sink += qxagent::Json::parse(text, error).object_items().size();
      },
      [&] { sink += nlohmann::json::parse(text).size(); });
  qxbench::PrintRow(work, parse, 1000.0, "ms", 1.0);

  // Printed as the agent prints: each value once, after a parse of the same text has run in between, so
  // that the value printed was made a round earlier and its tree is no longer warm in the caches. The
  // value printed warm is the same one printed again at once.
  std::string error;
  qxagent::Json ours;
  qxagent::Json ours_next = qxagent::Json::parse(text, error);
  nlohmann::json theirs;
  nlohmann::json theirs_next = nlohmann::json::parse(text);
  std::snprintf(work, sizeof(work), "print of the %.2f MiB %s-shaped COMMAND_OUTPUT", text.size() / 1048576.0,
                shape);
  const qxbench::Medians print = qxbench::InterleavedAfter(
      kRounds,
      [&] {
        ours = std::move(ours_next);
        ours_next = qxagent::Json::parse(text, error);
        return std::function<void()>([&] { sink += ours.dump().size(); });
      },
      [&] {
        theirs = std::move(theirs_next);
        theirs_next = nlohmann::json::parse(text);
        return std::function<void()>([&] { sink += theirs.dump().size(); });
      });
  qxbench::PrintRow(work, print, 1000.0, "ms", 1.0);
  std::snprintf(work, sizeof(work), "print of the same, warm (printed again at once)");
  const qxbench::Medians warm = qxbench::Interleaved(
      kRounds, [&] { sink += ours.dump().size(); }, [&] { sink += theirs.dump().size(); });
  qxbench::PrintRow(work, warm, 1000.0, "ms", 1.0);
  std::snprintf(work, sizeof(work), "parse and print of the same, one after the other");
  const qxbench::Medians round_trip = qxbench::Interleaved(
      kRounds, [&] { sink += qxagent::Json::parse(text, error).dump().size(); },
      [&] { sink += nlohmann::json::parse(text).dump().size(); });
  qxbench::PrintRow(work, round_trip, 1000.0, "ms", 1.0);
  return sink != 0 && parse.Ratio() <= 1.0 && print.Ratio() <= 1.0 && warm.Ratio() <= 1.0 &&
         round_trip.Ratio() <= 1.0;
}

}  // namespace

int main() {
  const bool objects = Measure("object", MakeObjectShaped());
  const bool arrays = Measure("array", MakeArrayShaped());
  return objects && arrays ? 0 : 1;
}
