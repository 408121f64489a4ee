// The resident peak that one script run adds to the agent, with the output cap (64 MiB a stream) against
// the same run with no cap, which is how the agent collected output before. Each run is made in a fresh
// child process of this program whose peak is reset first ("5" to /proc/self/clear_refs), so the rows do
// not see each other. Goal: a run that writes without end stays under 2 x 64 MiB above its base.
//
// Rows: 600 MB written by a script that ends by itself (uncapped, then capped), and "yes" for three
// seconds ended by the time limit (capped only: uncapped, it would take gigabytes). Then tables parsed with
// the bounds of the 64 MiB cap (4 Mi cells, 256 Ki columns, 128 MiB printed) and printed as they are sent:
// an output whose first record has N fields and whose N - 1 other records hold only a key (N x N cells,
// nearly all null; N = 3000 and 6000 are past the bounds), one record of many fields named alike or
// apart, and dense tables whose every cell is a text of its own, at the bounds and past them. First, the
// shapes that cost the most a byte of output, each with its goal: a peak under 4 x the output (and
// 320 MiB) and, 5 s after the answer, resident memory within 16 MiB of the base. Answers are printed in
// pieces, as the agent writes a line to the server; cells whose print is several times their size are
// printed whole too, as the agent printed a line before. The query road's rows run the agent's engine on a
// real script and make and print the answer as the data-source manager and the message processor do.
// An argument other than "json" runs only the rows whose name holds it.
//
// Before all of them, the parse of a line of the server with the agent's Json beside nlohmann-json's (its
// parse to nlohmann::json, the oracle): arrays of small values (numbers, texts, small objects and small
// arrays), the costliest a byte, and one long string (the control). Goal: the agent's peak at or below
// nlohmann's. "json" as the argument runs these only.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "datasources/command_output.h"
#include "datasources/data_source_engine.h"
#include "datasources/query_ordering.h"
#include "datasources/script_output_parser.h"
#include "foundation/errors/errors.h"
#include "foundation/json/json.h"
#include "foundation/system/freed_memory.h"
#include "processes/child_process.h"
#include "processes/script_runner.h"

namespace {

// Only the rows whose name holds this text run (all when it is empty).
std::string row_filter;

bool Selected(const char* name) {
  return std::string_view(name).find(row_filter) != std::string_view::npos;
}

long StatusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

// Whether a measuring child gives back the heap's free memory before it reads its base: the rows with a
// goal do, so that what the rows before left in the heap is not given back after the answer and seen as
// less than the base; the parse rows measure the child as it was forked.
enum class Base { kAsForked, kFreedReturned };

// Runs `body` in a child process of this program whose resident peak is reset first, so that the rows do
// not see each other, with the child's resident memory then (KiB); only the row named `name`, when
// selected.
void MeasureInChild(const char* name, Base base, const std::function<void(long base_kib)>& body) {
  if (!Selected(name)) {
    return;
  }
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (base == Base::kFreedReturned) {
      qxagent::ReturnFreedMemory();
    }
    std::ofstream("/proc/self/clear_refs") << "5";
    body(StatusKiB("VmRSS"));
    std::fflush(stdout);
    std::_Exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Runs the script in a child process and prints the rise of that process's resident peak.
void Row(const char* name, const std::string& script, std::chrono::milliseconds limit, std::size_t cap) {
  MeasureInChild(name, Base::kAsForked, [&](long base) {
    const process_tools::LaunchResult result =
        process_tools::RunScript(process_tools::ScriptEngineType::Bash, script, {}, limit, nullptr,
                                 std::chrono::milliseconds(10), cap);
    const long rise = StatusKiB("VmHWM") - base;
    std::printf("%-52s peak rise %8.1f MiB (base %.1f MiB, cut %d, timed out %d)\n", name, rise / 1024.0,
                base / 1024.0, result.output_cut, result.timed_out);
  });
}

std::string WideFirstRecordThenKeys(std::size_t columns, std::size_t rows) {
  std::string output = "QX_KEY: 0\n";
  for (std::size_t column = 0; column < columns; ++column) {
    output += "f" + std::to_string(column) + ": x\n";
  }
  for (std::size_t row = 1; row < rows; ++row) {
    output += "\nQX_KEY: " + std::to_string(row) + "\n";
  }
  return output;
}

// One record of `fields` fields: all named "a" (one name, `fields` columns) or each named apart.
std::string OneWideRecord(std::size_t fields, bool same_name) {
  std::string output;
  for (std::size_t field = 0; field < fields; ++field) {
    output += same_name ? "a" : "c" + std::to_string(field);
    output += ":x\n";
  }
  return output;
}

// `rows` keyed records of `columns` fields "a:<text>" each, the texts different from the row before, so
// that every cell is a text of its own.
std::string DenseRows(std::size_t columns, std::size_t rows) {
  std::string output;
  for (std::size_t row = 0; row < rows; ++row) {
    output += "QX_KEY:" + std::to_string(row) + "\n";
    const std::string field = row % 2 == 0 ? "a:x\n" : "a:y\n";
    for (std::size_t column = 0; column < columns; ++column) {
      output += field;
    }
    output += "\n";
  }
  return output;
}

// Parses `output` into its table and prints it, in a child process, and prints the rise of that
// process's resident peak.
void TableRow(const char* name, const std::string& output) {
  MeasureInChild(name, Base::kAsForked, [&](long base) {
    std::string outcome;
    try {
      const qxagent::Json table = qxagent::ParseScriptOutputTable(output);
      outcome = "printed " + std::to_string(table.dump().size() >> 20) + " MiB";
    } catch (const qxerrors::quorvex_error& error) {
      outcome = "refused (" + std::to_string(error.GetCode()) + ")";
    }
    const long rise = StatusKiB("VmHWM") - base;
    std::printf("%-52s peak rise %8.1f MiB (base %.1f MiB, %zu bytes of output, %s)\n", name, rise / 1024.0,
                base / 1024.0, output.size(), outcome.c_str());
  });
}

// The shapes that cost the most a byte, each at about `bytes` of output.
std::string Repeated(const std::string& piece, std::size_t bytes) {
  std::string output;
  output.reserve(bytes + piece.size());
  while (output.size() < bytes) {
    output += piece;
  }
  return output;
}

std::string NumberedRows(const std::string& row_tail, std::size_t bytes) {
  std::string output;
  output.reserve(bytes + 64);
  for (std::size_t row = 0; output.size() < bytes; ++row) {
    output += "QX_KEY:" + std::to_string(row) + "\n" + row_tail + "\n";
  }
  return output;
}

// `rows` records "QX_KEY:<n>" with `row_tail` after the key, each ended by an empty line.
std::string KeyedRows(const std::string& row_tail, std::size_t rows) {
  std::string output;
  for (std::size_t row = 0; row < rows; ++row) {
    output += "QX_KEY:" + std::to_string(row) + "\n" + row_tail + "\n";
  }
  return output;
}

// A first record of `columns` fields named apart, then `records` keyed records of one field each: every
// row but the first is nearly all null.
std::string WideSparseTable(std::size_t columns, std::size_t records) {
  std::string output = "QX_KEY:0\n";
  for (std::size_t column = 0; column < columns; ++column) {
    output += "c" + std::to_string(column) + ":x\n";
  }
  for (std::size_t record = 1; record <= records; ++record) {
    output += "\nQX_KEY:" + std::to_string(record) + "\nc0:y\n";
  }
  return output;
}

// Parses `output` in the form of a query with a "datasource_id" (records, or their head for a COMMAND) or
// without, prints the answer, drops it, and prints the peak rise beside its goal (4 x the output and at
// most 320 MiB) and the resident rise 5 s after the answer was dropped beside its goal (16 MiB). The
// answer is printed as the agent writes a line to the server: in pieces of the printer's chunk
// (`Print::kPieces`), or whole, as the agent printed it before (`Print::kWhole`).
enum class Form { kTable, kRecords, kCommandRecords };
enum class Print { kPieces, kWhole };

// The size of the line of `message`, printed as `print` says.
std::size_t PrintLine(const qxagent::Json& message, Print print) {
  if (print == Print::kWhole) {
    std::string line;
    message.dump(line, "\r\n");
    return line.size();
  }
  // The pieces as the message processor hands them on: each held in a copy until the next comes.
  std::size_t size = 0;
  std::string held;
  message.dump([&](std::string_view piece) {
    size += held.size();
    held.assign(piece);
  });
  return size + held.size() + 2;
}

// Prints the peak, the resident rise 5 s later and their goals for an output of `output_size` bytes.
void PrintGoal(const char* name, std::size_t output_size, long base, long rise, const std::string& outcome) {
  ::sleep(5);
  const long after = StatusKiB("VmRSS") - base;
  const double goal = std::min(4.0 * static_cast<double>(output_size) / (1 << 20), 320.0);
  std::printf("%-48s %6.1f MiB out: peak %7.1f MiB (goal %6.1f), after 5 s %6.1f MiB (goal 16.0), %s\n", name,
              static_cast<double>(output_size) / (1 << 20), rise / 1024.0, goal, after / 1024.0,
              outcome.c_str());
  std::fflush(stdout);
}

void GoalRow(const char* name, const std::string& output, Form form, Print print = Print::kPieces) {
  MeasureInChild(name, Base::kFreedReturned, [&](long base) {
    std::string outcome;
    try {
      // A COMMAND with a "datasource_id" makes only the records its answer's log line shows.
      const qxagent::Json result =
          form == Form::kTable ? qxagent::ParseScriptOutputTable(output)
          : form == Form::kRecords
              ? qxagent::ParseScriptOutputList(output)
              : qxagent::ParseScriptOutputListHead(
                    output, qxagent::RecordBoundsOfOutputCap(process_tools::kChildOutputCap),
                    std::size_t{64} << 10);
      outcome = "printed " + std::to_string(PrintLine(result, print) >> 20) + " MiB";
    } catch (const qxerrors::quorvex_error& error) {
      outcome = "refused (" + std::to_string(error.GetCode()) + ")";
    }
    const long rise = StatusKiB("VmHWM") - base;
    PrintGoal(name, output.size(), base, rise, outcome);
  });
}

// The real road of a query from its script to the line sent, in a child process: the agent's engine runs
// `script` for `query` (the script runner, the output read, the parse), the answer is made as the
// data-source manager makes it (the failed form for a record form) and printed as the message processor
// writes it, in pieces. `output_size` is what the script prints, for the goal.
void QueryRoadRow(const char* name, qxagent::Json query, std::size_t output_size) {
  MeasureInChild(name, Base::kFreedReturned, [&](long base) {
    std::string outcome;
    {
      const auto maker = qxagent::MakeDataSourceEngineMaker(qxagent::MakeMutableDataSourceOrdering(
          qxagent::MakeDataSourceQueryLess(qxagent::QueryKindLess, qxagent::DefaultDataSourceQueryLess)));
      const qxagent::Json header = qxagent::MakeCommandHeader(query);
      qxagent::Json message;
      try {
        const qxagent::Json result = maker->MakeDataSourceEngine(query, [] { return false; })->Process({});
        outcome = result.is_array() ? std::to_string(result.size()) + " records made" : "a table";
        message = qxagent::MakeCommandOutputMessage(header, result, "agent", "1.0");
      } catch (const qxerrors::quorvex_error& error) {
        message = qxagent::MakeQueryErrorMessage(header, error.what(), "agent", "1.0");
      }
      outcome += ", line of " + std::to_string(PrintLine(message, Print::kPieces)) + " bytes";
    }
    const long rise = StatusKiB("VmHWM") - base;
    PrintGoal(name, output_size, base, rise, outcome);
  });
}

// A JSON array of about `bytes` bytes of `item`s, as a line of the server may carry.
std::string JsonArrayLine(const std::string& item, std::size_t bytes) {
  std::string text = "[";
  text.reserve(bytes + item.size() + 2);
  while (text.size() < bytes) {
    text += item;
    text += ',';
  }
  text.back() = ']';
  return text;
}

// Parses `text` with the agent's Json (or nlohmann's, the control) in a child process, and prints the
// rise of its resident peak and its resident rise 5 s after the value was dropped.
void ParseRow(const char* name, const std::string& text, bool nlohmann_parse) {
  MeasureInChild(name, Base::kAsForked, [&](long base) {
    std::size_t items = 0;
    if (nlohmann_parse) {
      items = nlohmann::json::parse(text).size();
    } else {
      items = qxagent::Json::parse(text).size();
    }
    const long rise = StatusKiB("VmHWM") - base;
    ::sleep(5);
    const long after = StatusKiB("VmRSS") - base;
    std::printf("%-44s %6.1f MiB in: peak %7.1f MiB (%5.1f a byte), after 5 s %6.1f MiB, %zu items\n", name,
                static_cast<double>(text.size()) / (1 << 20), rise / 1024.0,
                rise * 1024.0 / static_cast<double>(text.size()), after / 1024.0, items);
  });
}

// The query road's rows: a COMMAND answered without its records, its control, and tables of control bytes.
void QueryRoadRows() {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // A query with a "datasource_id" on the engine's road, answered "Unexpected data source output.": a
  // COMMAND without a "command_id" (as the server may send it), then the same script as a batch action's
  // check, which reads every record (the cost the COMMAND had before it made only the head).
  const std::string four_fields_script =
      "for ((i = 0; i < 100000; i++)); do printf 'a:b\\nc:d\\ne:f\\ng:h\\n\\n'; done";
  const std::size_t four_fields_output = 100000 * std::string("a:b\nc:d\ne:f\ng:h\n\n").size();
  QueryRoadRow("query road: COMMAND, 100,000 records x 4 fields",
               qxagent::Json(qxagent::Json::object{{"message_type", "COMMAND"},
                                                   {"datasource_id", "1000"},
                                                   {"code_lang", "bash"},
                                                   {"eval_code", four_fields_script}}),
               four_fields_output);
  QueryRoadRow("query road: batch check, 100,000 x 4, control",
               qxagent::Json(qxagent::Json::object{{"datasource_id", "1000"},
                                                   {"name", "check"},
                                                   {"code_lang", "bash"},
                                                   {"eval_code", four_fields_script}}),
               four_fields_output);
  // The same road for a COMMAND's table of one cell of 20 MiB of control bytes (\x01, NUL), each printed
  // as a six-byte escape.
  for (const auto& [name, bytes] :
       {std::pair{"query road: COMMAND, a 20 MiB cell of \\x01", "tr '\\0' '\\1'"},
        std::pair{"query road: COMMAND, a 20 MiB cell of NUL", "cat"}}) {
    const std::string script = std::string("printf 'A:'; head -c 20971520 /dev/zero | ") + bytes + "; echo";
    QueryRoadRow(name,
                 qxagent::Json(qxagent::Json::object{{"message_type", "COMMAND"},
                                                     {"command_id", "c1"},
                                                     {"command_lang", "bash"},
                                                     {"command_text", script}}),
                 20 * kMiB + 3);
  }
}

// Tables of one cell whose print is several times its size, printed in pieces and whole.
void CellRows() {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // Cells whose print is six times their size (control bytes and NUL as \u00XX escapes) or three times
  // (bytes that are not UTF-8, as U+FFFD), written in pieces as the agent sends them and whole as it did.
  for (const auto& [name, byte] :
       {std::pair{"20 MiB cell of \\x01", '\x01'}, std::pair{"20 MiB cell of NUL", '\0'},
        std::pair{"20 MiB cell of \\xff", '\xff'}}) {
    const std::string cell_output = "A:" + std::string(20 * kMiB, byte) + "\n";
    GoalRow((std::string("table: ") + name).c_str(), cell_output, Form::kTable);
    GoalRow((std::string("table: ") + name + ", printed whole").c_str(), cell_output, Form::kTable,
            Print::kWhole);
  }
}

}  // namespace

// The parse of a line of the server, the agent's beside nlohmann's.
void JsonParseRows() {
  constexpr std::size_t kMiBytes = std::size_t{1} << 20;
  for (const auto& [name, item, bytes] :
       {std::tuple{"small integers", std::string("7"), 6 * kMiBytes},
        std::tuple{"small integers", std::string("7"), 32 * kMiBytes},
        std::tuple{"numbers up to 99999", std::string("31337"), 6 * kMiBytes},
        std::tuple{"short strings", std::string("\"ab\""), 6 * kMiBytes},
        std::tuple{"short strings", std::string("\"ab\""), 32 * kMiBytes},
        std::tuple{"small objects", std::string("{\"a\":7}"), 6 * kMiBytes},
        std::tuple{"small records", std::string("{\"id\":1,\"name\":\"ab\",\"ok\":true}"), 6 * kMiBytes},
        std::tuple{"small records", std::string("{\"id\":1,\"name\":\"ab\",\"ok\":true}"), 32 * kMiBytes},
        std::tuple{"pairs of integers", std::string("[7,7]"), 6 * kMiBytes},
        std::tuple{"pairs of integers", std::string("[7,9]"), 32 * kMiBytes},
        std::tuple{"pairs of a number and a text", std::string("[8,\"ab\"]"), 32 * kMiBytes}}) {
    const std::string text = JsonArrayLine(item, bytes);
    const std::string ours = std::string("parse: array of ") + name;
    const std::string theirs = ours + ", nlohmann";
    ParseRow(ours.c_str(), text, false);
    ParseRow(theirs.c_str(), text, true);
  }
  // Values that never repeat, which no parse can share.
  std::string distinct = "[";
  for (std::size_t n = 100000; distinct.size() < 6 * kMiBytes; ++n) {
    distinct += std::to_string(n) + ",";
  }
  distinct.back() = ']';
  ParseRow("parse: array of distinct numbers", distinct, false);
  ParseRow("parse: array of distinct numbers, nlohmann", distinct, true);
  std::string texts = "[";
  for (std::size_t n = 100000; texts.size() < 6 * kMiBytes; ++n) {
    texts += "\"" + std::to_string(n) + "\",";
  }
  texts.back() = ']';
  ParseRow("parse: array of distinct short strings", texts, false);
  ParseRow("parse: array of distinct short strings, nlohmann", texts, true);
  const std::string one_string = "[\"" + std::string(6 * kMiBytes, 'x') + "\"]";
  ParseRow("parse: one 6 MiB string, control", one_string, false);
  ParseRow("parse: one 6 MiB string, control, nlohmann", one_string, true);
}

int main(int argc, char** argv) {
  // "json": only the parse rows; "goals": only the rows with a goal.
  const bool json_only = argc > 1 && std::string(argv[1]) == "json";
  const bool goals_only = argc > 1 && std::string(argv[1]) == "goals";
  // Any other argument runs only the rows whose name holds it.
  if (argc > 1 && !json_only && !goals_only) {
    row_filter = argv[1];
  }
  if (!goals_only) {
    JsonParseRows();
  }
  if (json_only) {
    return 0;
  }

  constexpr std::size_t kMiB = std::size_t{1} << 20;
  QueryRoadRows();
  CellRows();
  GoalRow("record form: 16 MB of a:b records", Repeated("a:b\n\n", 16000000), Form::kRecords);
  const std::string four_fields = "a:b\nc:d\ne:f\ng:h\n\n";
  GoalRow("record form: 1,040,000 records x 4 fields", Repeated(four_fields, 1040000 * four_fields.size()),
          Form::kRecords);
  GoalRow("COMMAND records: 1,040,000 records x 4 fields",
          Repeated(four_fields, 1040000 * four_fields.size()), Form::kCommandRecords);
  GoalRow("record form: 1,040,000 records x 1 field", Repeated("a:b\n\n", 1040000 * 5), Form::kRecords);
  GoalRow("COMMAND records: 1,040,000 records x 1 field", Repeated("a:b\n\n", 1040000 * 5),
          Form::kCommandRecords);
  // Records of one short field past the old bound of a record per 64 bytes of the cap (1 Mi), inside the
  // table's row bound (2 Mi): answered as their table is.
  GoalRow("record form: 1,572,864 records x 1 field", Repeated("a:b\n\n", 1572864 * 5), Form::kRecords);
  GoalRow("COMMAND records: 1,572,864 records x 1 field", Repeated("a:b\n\n", 1572864 * 5),
          Form::kCommandRecords);
  GoalRow("record form: 1,572,864 records x 4 fields", Repeated(four_fields, 1572864 * four_fields.size()),
          Form::kRecords);
  GoalRow("record form: 100,000 records x 4 fields", Repeated(four_fields, 100000 * four_fields.size()),
          Form::kRecords);
  GoalRow("COMMAND records: 100,000 records x 4 fields", Repeated(four_fields, 100000 * four_fields.size()),
          Form::kCommandRecords);
  GoalRow("table: 16 MB of a:b records, control", Repeated("a:b\n\n", 16000000), Form::kTable);
  GoalRow("table: 1,040,000 keyed one-column rows", KeyedRows("a:b\n", 1040000), Form::kTable);
  GoalRow("table: 1,040,000 keyed four-column rows", KeyedRows("a:b\nc:d\ne:f\ng:h\n", 1040000),
          Form::kTable);
  GoalRow("table: 2,000,000 keyed one-column rows", KeyedRows("a:b\n", 2000000), Form::kTable);
  GoalRow("table: 2,200,000 keyed rows, past the row bound", KeyedRows("a:b\n", 2200000), Form::kTable);
  GoalRow("table: 200,000 columns, then 18 one-field rows", WideSparseTable(200000, 18), Form::kTable);
  GoalRow("table: 64 MiB of one-column rows", NumberedRows("a:b\n", 64 * kMiB - 64), Form::kTable);
  GoalRow("table: 64 MiB of zero-column rows", NumberedRows("", 64 * kMiB - 64), Form::kTable);
  GoalRow("table: 2,000,000 rows x 2 columns", NumberedRows("a:x\nb:y\n", 53 * 1000 * 1000), Form::kTable);
  GoalRow("table: 60 MiB of control bytes", "A:" + std::string(60 * kMiB, '\x01') + "\n", Form::kTable);
  GoalRow("table: one 60 MB cell, control", "A:" + std::string(60 * 1000 * 1000, 'x') + "\n", Form::kTable);

  if (goals_only) {
    return 0;
  }
  constexpr std::size_t kNoCap = std::numeric_limits<std::size_t>::max();
  const std::string finite = "head -c 600000000 /dev/zero";
  Row("600 MB of output, no cap (as before)", finite, std::chrono::minutes(15), kNoCap);
  Row("600 MB of output, 64 MiB cap", finite, std::chrono::minutes(15), process_tools::kChildOutputCap);
  Row("yes for 3 s, 64 MiB cap", "exec yes", std::chrono::seconds(3), process_tools::kChildOutputCap);
  TableRow("table of 3000 x 3000 cells, past the bounds", WideFirstRecordThenKeys(3000, 3000));
  TableRow("table of 6000 x 6000 cells, past the bounds", WideFirstRecordThenKeys(6000, 6000));
  TableRow("one record of 262144 fields named a", OneWideRecord(262144, true));
  TableRow("one record of 262144 fields named apart", OneWideRecord(262144, false));
  TableRow("one record of 8 M fields named a, past the bounds", OneWideRecord(8u << 20, true));
  TableRow("one record of 16 M fields named a, past the bounds", OneWideRecord(16u << 20, true));
  TableRow("one record of 3.5 M fields named apart, past the bounds", OneWideRecord(3500000, false));
  TableRow("dense table of 1024 x 4096 text cells", DenseRows(4096, 1024));
  TableRow("dense table of 4096 x 1024 text cells", DenseRows(1024, 4096));
  TableRow("dense table of 4100 x 4096 cells, past the bounds", DenseRows(4096, 4100));
  return 0;
}
