#include "datasources/script_table_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "datasources/script_output_parser.h"
#include "datasources/script_output_scanner.h"
#include "datasources/script_table_maker.h"
#include "foundation/errors/errors.h"
#include "foundation/json/json.h"
#include "processes/child_process.h"
#include "support/process_memory.h"

namespace qxagent {
namespace {

using script_output::OutputScanner;
using script_output::ScannedOutput;
using script_output::TableMaker;

// What the table's maker alone answers for `output`: its "command_output" printed, or its refusal's text.
// A wide table is judged by the budget before the maker makes it; the maker alone is what the answer must
// stay.
std::string TableOfMakerAlone(std::string_view output, const ScriptTableBounds& bounds) {
  try {
    TableMaker<std::uint32_t> maker(bounds, output);
    OutputScanner<std::uint32_t> scanner(bounds);
    scanner.VisitEachRecord([&maker](const ScannedOutput<std::uint32_t>& scanned, const auto* begin,
                                     const auto* end) { maker.OnRecord(scanned, begin, end); });
    const ScannedOutput scanned = scanner.Scan(output);
    return scanned.columns.empty() ? "{}" : maker.Finish(scanned).dump();
  } catch (const qxerrors::quorvex_error& error) {
    return std::string("refused: ") + error.what();
  }
}

std::string ParsedTableOrRefusal(std::string_view output, const ScriptTableBounds& bounds) {
  try {
    return ParseScriptOutputTable(output, bounds)["command_output"].dump();
  } catch (const qxerrors::quorvex_error& error) {
    return std::string("refused: ") + error.what();
  }
}

// A first record of `columns` fields named "c<n>" (or `names` names over and over), then `records` records of
// `key` and one field.
std::string WideRecordThenRows(std::size_t columns, std::size_t records, std::size_t names = 0,
                               const std::string& key = "QX_KEY") {
  std::string output = key.empty() ? "" : key + ": 0\n";
  for (std::size_t column = 0; column < columns; ++column) {
    output += "c" + std::to_string(names == 0 ? column : column % names) + ": x\n";
  }
  for (std::size_t record = 1; record <= records; ++record) {
    output += "\n" + (key.empty() ? "" : key + ": " + std::to_string(record % 7) + "\n") + "c1: y\n";
  }
  return output;
}

ScriptTableBounds TightTableBounds(std::size_t cells, std::size_t printed, std::size_t rows) {
  return ScriptTableBounds{cells, 1 << 20, printed, rows, 1 << 24};
}

// A table of more columns than the maker is let make before the budget judges it is answered exactly as the
// maker alone answers it: the same rows when it passes, the same refusal (the rows it names included) at
// whichever bound it passes, with rows that replace others, names given twice, records before the first with
// a column and tables without a key.
TEST(ScriptTableBudgetTest, WideTableIsAnsweredOrRefusedExactlyAsItsMakerAlone) {
  const ScriptTableBounds agent = TableBoundsOfOutputCap(process_tools::kChildOutputCap);
  struct Case {
    const char* name;
    std::string output;
    ScriptTableBounds bounds;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"null cells past twice the output", WideRecordThenRows(20000, 60), agent, true},
      {"within every bound", WideRecordThenRows(2000, 3), agent, false},
      {"rows that replace others stay within", WideRecordThenRows(1500, 400), agent, false},
      {"a name given twice fills both columns", WideRecordThenRows(3000, 40, 1000), agent, false},
      {"the cell bound", WideRecordThenRows(1100, 30), TightTableBounds(1100 * 4, 1 << 30, 1 << 20), true},
      {"the printed bound", WideRecordThenRows(1100, 30), TightTableBounds(1 << 30, 40000, 1 << 20), true},
      {"the row bound", WideRecordThenRows(1100, 30), TightTableBounds(1 << 30, 1 << 30, 3), true},
      {"key-only records first", "QX_KEY: w1\n\nqx_key: w2\n\n" + WideRecordThenRows(1200, 5), agent, false},
      {"without a key", WideRecordThenRows(3000, 20, 0, ""), agent, false},
      {"without a key, its last row past", WideRecordThenRows(3000, 20, 0, ""),
       TightTableBounds(1 << 30, 30000, 1 << 20), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string alone = TableOfMakerAlone(c.output, c.bounds);
    EXPECT_EQ(alone.starts_with("refused: "), c.refused) << alone.substr(0, 300);
    EXPECT_EQ(ParsedTableOrRefusal(c.output, c.bounds), alone);
  }
}

// Random wide outputs (a few records of random fields, keys given again, names repeated, values of control
// bytes and of bytes that are not UTF-8) under tight random bounds: every answer and every refusal is the
// maker's own.
TEST(ScriptTableBudgetTest, RandomWideTablesMatchTheirMakerAlone) {
  std::mt19937 random(20261215);
  std::size_t refused = 0;
  constexpr int kOutputs = 60;
  for (int round = 0; round < kOutputs; ++round) {
    const std::size_t columns = 1024 + random() % 300;
    const std::size_t names = random() % 2 == 0 ? columns : 700 + random() % 200;
    std::string output = "QX_KEY: k\n";
    for (std::size_t column = 0; column < columns; ++column) {
      output += "n" + std::to_string(column % names) + ": " + (random() % 9 == 0 ? "\x01\xff\"" : "v") + "\n";
    }
    const std::size_t records = random() % 40;
    for (std::size_t record = 0; record < records; ++record) {
      output += "\nQX_KEY: " + std::to_string(random() % 12) + "\n";
      for (std::size_t field = random() % (random() % 8 == 0 ? 200 : 4); field > 0; --field) {
        output +=
            "n" + std::to_string(random() % (columns + 50)) + ": " + std::to_string(random() % 1000) + "\n";
      }
    }
    const std::size_t rows = 1 + random() % 30;
    const ScriptTableBounds bounds =
        TightTableBounds(columns * (1 + random() % 30), 20000 + random() % 400000, rows);
    SCOPED_TRACE(round);
    const std::string alone = TableOfMakerAlone(output, bounds);
    refused += alone.starts_with("refused: ") ? 1 : 0;
    EXPECT_EQ(ParsedTableOrRefusal(output, bounds), alone);
  }
  // Both outcomes are seen.
  EXPECT_GT(refused, 0u);
  EXPECT_LT(refused, static_cast<std::size_t>(kOutputs));
}

#if !defined(__SANITIZE_THREAD__)
// Parses `output` into its table with the agent's bounds in this (fresh) process and exits 0 when the rise
// of its resident peak is within [least, most] KiB; the figure goes to standard error either way.
[[noreturn]] void ParseWideTableAndJudgePeak(const std::string& output, long least, long most) {
  const long base = qxtest::ResetPeakKiB();
  std::string outcome = "made";
  try {
    ParseScriptOutputTable(output);
  } catch (const qxerrors::quorvex_error&) {
    outcome = "refused";
  }
  const long rise = qxtest::StatusKiB("VmHWM") - base;
  std::fprintf(stderr, "peak rise %ld KiB (base %ld KiB), %s\n", rise, base, outcome.c_str());
  std::fflush(stderr);
  std::_Exit(rise >= least && rise <= most ? 0 : 1);
}
#endif

// 200,000 columns and 18 rows of one field each, 1.8 MiB of output: its null cells refuse it at its third
// row. Its maker would hold some hundred bytes a column (50 MiB) before that row; the budget refuses it at a
// few times its output. The control, the same columns with one row, is made, and costs the maker's due.
TEST(ScriptTableBudgetTest, WideSparseTableIsRefusedAtAFewTimesItsOutput) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string sparse = WideRecordThenRows(200000, 18);
#if !defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's shadow of every page touched would be counted too; AddressSanitizer's redzones about
  // double what is held.
  const long refused_most = static_cast<long>(8 * sparse.size() / 1024);
  EXPECT_EXIT(ParseWideTableAndJudgePeak(sparse, 0, refused_most), testing::ExitedWithCode(0), "refused");
  EXPECT_EXIT(ParseWideTableAndJudgePeak(WideRecordThenRows(200000, 0), refused_most,
                                         std::numeric_limits<long>::max()),
              testing::ExitedWithCode(0), "made");
#endif
  // In this process, after the death tests, which run this test again up to their own statements.
  const ScriptTableBounds agent = TableBoundsOfOutputCap(process_tools::kChildOutputCap);
  EXPECT_EQ(
      ParsedTableOrRefusal(sparse, agent),
      "refused: Data source output makes a table of 3 rows by 200000 columns, past the bound of 2097152 rows, "
      "4194304 cells, 262144 columns, 8388608 fields or 128 MiB printed; the query has no result.");
}

// The record form keeps the output and where each record lies; its records are made when read, as the
// records made at once are: the same print, items and size, and each made again by for_each_item without
// keeping it. Line ends of every kind, ignored lines, key names, empty values and bytes that are not text.
TEST(ScriptTableBudgetTest, RecordFormMadeOnReadIsTheRecordsOfTheOutput) {
  const std::string output =
      "A: 1\nB:2\r\nno colon\n\n\n QX_KEY : k \nA: x\nA: y\r\r\nC:\n\nD: \xff\x01\0\n  \n\n\rlast: one";
  std::vector<std::string> columns;
  std::vector<Json> made;
  std::string key_name;
  ParseScriptOutputRecords(output, columns, made, key_name);
  ASSERT_EQ(made.size(), 4u);
  const Json expected{Json::array(made)};

  const Json records = ParseScriptOutputList(std::string_view(output));
  EXPECT_EQ(records.dump(), expected.dump());
  EXPECT_TRUE(records.is_array());
  ASSERT_EQ(records.size(), 4u);
  std::vector<std::string> visited;
  records.for_each_item([&visited](const Json& record) { visited.push_back(record.dump()); });
  ASSERT_EQ(visited.size(), 4u);
  for (std::size_t i = 0; i < made.size(); ++i) {
    EXPECT_EQ(visited[i], made[i].dump());
  }
  EXPECT_EQ(records[1]["A"].string_value(), "y");
  EXPECT_EQ(records[1]["QX_KEY"].string_value(), "k");
  EXPECT_EQ(records, expected);
  // Handed over, the output itself is kept; the answer is the same.
  EXPECT_EQ(ParseScriptOutputList(std::string(output), RecordBoundsOfOutputCap(1 << 20)).dump(),
            expected.dump());
  EXPECT_EQ(records.owning_copy().dump(), expected.dump());
  EXPECT_EQ(ParseScriptOutputList(std::string_view("")).dump(), "[]");
  EXPECT_EQ(ParseScriptOutputList(std::string_view("\n\nno field\n")).size(), 0u);
}

}  // namespace
}  // namespace qxagent
