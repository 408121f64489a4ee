// Parse and print of a COMMAND_OUTPUT message with the agent's Json against nlohmann-json's parse and
// dump(), in the two shapes a table takes: the object shape that the data-source manager sends
// ("column_names" maps names to positions, "command_output" maps row keys to rows {"0": ..., "7": ...} of
// 8 short strings), and the array shape (the names and each row as arrays). Each side works on the value
// its own parser made from the same text. The rows, for a message of about 1 MiB:
//   parse          the parse (and the free) of the text;
//   print fresh    the print of a value parsed just before, as a message is printed once after it is made;
//   print kept     the print of a value printed just before (warm in the caches);
//   round trip     parse, print and free, one after the other;
// and for a message of about 15 MB:
//   print large    the print of one parsed value again and again.
// The agent's printer writes the wire layout ({"a": 1, "b": [1, 2]}, with blanks), nlohmann's the
// compact one. Goal: each row at most 1.0 times nlohmann's time.
//
// "json_print_bench count SHAPE ROW SIDE [CALLS]" (SHAPE object or array, ROW parse, fresh, kept, round or
// large, SIDE agent or nlohmann) does the work of one row's side CALLS times (5 unless given), each
// through RunCounted: for an instruction count under valgrind --tool=callgrind
// --toggle-collect='*RunCounted*', or to time the two sides as whole processes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "bench_timing.h"
#include "foundation/json/json.h"

namespace {

// Rows of the message of each shape, about 1 MiB, and of the large one, about 15 MB.
constexpr int kObjectRows = 10000;
constexpr int kArrayRows = 13000;
constexpr int kLargeObjectRows = 120000;
constexpr int kLargeArrayRows = 195000;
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

std::string MakeObjectShaped(int row_count) {
  qxagent::Json::object columns;
  for (int c = 0; c < kColumns; ++c) {
    columns[kNames[c]] = std::to_string(c);
  }
  qxagent::Json::object rows;
  for (int r = 0; r < row_count; ++r) {
    qxagent::Json::object row;
    for (int c = 0; c < kColumns; ++c) {
      row[std::to_string(c)] = Cell(r, c);
    }
    rows["pkg-" + std::to_string(r)] = row;
  }
  return Message(columns, rows).dump();
}

std::string MakeArrayShaped(int row_count) {
  qxagent::Json::array columns;
  for (int c = 0; c < kColumns; ++c) {
    columns.emplace_back(kNames[c]);
  }
  qxagent::Json::array rows;
  for (int r = 0; r < row_count; ++r) {
    qxagent::Json::array row;
    for (int c = 0; c < kColumns; ++c) {
      row.emplace_back(Cell(r, c));
    }
    rows.emplace_back(std::move(row));
  }
  return Message(columns, rows).dump();
}

// The work of a row, for one side: `prepare` (when there is one) runs before each timed call of `Timed`,
// untimed.
struct Side {
  std::function<void()> prepare;
  std::function<void()> timed;
};

// One row's work for the agent (`agent` true) or nlohmann on `text`; `ours` and `theirs` keep the
// values printed between calls.
Side RowWork(const std::string& row, const std::string& text, bool agent, qxagent::Json& ours,
             nlohmann::json& theirs, std::size_t& sink) {
  if (row == "parse") {
    if (agent) {
      return {nullptr, [&] {
                std::string error;
                sink += qxagent::Json::parse(text, error).size();
              }};
    }
    return {nullptr, [&] { sink += nlohmann::json::parse(text).size(); }};
  }
  if (row == "fresh") {
    if (agent) {
      return {[&] {
                std::string error;
                ours = qxagent::Json();
                ours = qxagent::Json::parse(text, error);
              },
              [&] { sink += ours.dump().size(); }};
    }
    return {[&] {
              theirs = nlohmann::json();
              theirs = nlohmann::json::parse(text);
            },
            [&] { sink += theirs.dump().size(); }};
  }
  if (row == "kept" || row == "large") {
    if (agent) {
      return {[&] {
                if (ours.is_null()) {
                  std::string error;
                  ours = qxagent::Json::parse(text, error);
                }
              },
              [&] { sink += ours.dump().size(); }};
    }
    return {[&] {
              if (theirs.is_null()) {
                theirs = nlohmann::json::parse(text);
              }
            },
            [&] { sink += theirs.dump().size(); }};
  }
  // The round trip.
  if (agent) {
    return {nullptr, [&] {
              std::string error;
              sink += qxagent::Json::parse(text, error).dump().size();
            }};
  }
  return {nullptr, [&] { sink += nlohmann::json::parse(text).dump().size(); }};
}

const char* RowTitle(const std::string& row) {
  if (row == "parse") {
    return "parse";
  }
  if (row == "fresh") {
    return "print of a value just parsed";
  }
  if (row == "kept") {
    return "print of a kept value, printed just before";
  }
  if (row == "large") {
    return "print of a kept large value, again and again";
  }
  return "round trip: parse, print and free";
}

[[gnu::noinline]] void RunCounted(const std::function<void()>& work) {
  work();
}

std::string MakeShaped(const std::string& shape, bool large) {
  if (shape == "object") {
    return MakeObjectShaped(large ? kLargeObjectRows : kObjectRows);
  }
  return MakeArrayShaped(large ? kLargeArrayRows : kArrayRows);
}

// The timed rows of one shape; true when each meets its goal.
bool Measure(const std::string& shape) {
  bool met = true;
  std::size_t sink = 0;
  for (const char* row : {"parse", "fresh", "kept", "round", "large"}) {
    const std::string name = row;
    const std::string text = MakeShaped(shape, name == "large");
    qxagent::Json ours;
    nlohmann::json theirs;
    const Side agent = RowWork(name, text, true, ours, theirs, sink);
    const Side peer = RowWork(name, text, false, ours, theirs, sink);
    const auto prepared = [](const Side& side) {
      return [&side] {
        if (side.prepare) {
          side.prepare();
        }
        return side.timed;
      };
    };
    const qxbench::Medians medians =
        qxbench::InterleavedAfter(name == "large" ? 9 : kRounds, prepared(agent), prepared(peer));
    char work[200];
    std::snprintf(work, sizeof(work), "%s of the %.2f MiB %s-shaped COMMAND_OUTPUT", RowTitle(name),
                  static_cast<double>(text.size()) / 1048576.0, shape.c_str());
    qxbench::PrintRow(work, medians, 1000.0, "ms", 1.0);
    met = met && medians.Ratio() <= 1.0;
  }
  return met && sink != 0;
}

// The work of one row's side, `calls` times, each call through RunCounted.
int Count(const std::string& shape, const std::string& row, const std::string& side, int calls) {
  const std::string text = MakeShaped(shape, row == "large");
  qxagent::Json ours;
  nlohmann::json theirs;
  std::size_t sink = 0;
  const Side work = RowWork(row, text, side == "agent", ours, theirs, sink);
  for (int i = 0; i < calls; ++i) {
    if (work.prepare) {
      work.prepare();
    }
    RunCounted(work.timed);
  }
  std::printf("%s %s %s: %d calls, %zu bytes\n", shape.c_str(), row.c_str(), side.c_str(), calls, sink);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 5 || argc == 6) && std::string(argv[1]) == "count") {
    return Count(argv[2], argv[3], argv[4], argc == 6 ? std::max(1, std::atoi(argv[5])) : 5);
  }
  const bool objects = Measure("object");
  const bool arrays = Measure("array");
  return objects && arrays ? 0 : 1;
}
