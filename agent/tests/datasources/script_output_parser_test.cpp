#include "datasources/script_output_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "foundation/errors/errors.h"
#include "foundation/json/json.h"
#include "foundation/json/json_internal.h"
#include "processes/child_process.h"
#include "support/log_capture.h"
#include "support/process_memory.h"
#include "support/qx_error.h"

namespace qxagent {
namespace {

using namespace std::string_literals;

struct FormCase {
  const char* name;
  std::string output;
  const char* table;
  const char* records;
};

void ExpectForms(const std::vector<FormCase>& cases) {
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseScriptOutputTable(c.output).dump(), c.table);
    EXPECT_EQ(ParseScriptOutputList(c.output).dump(), c.records);
  }
}

TEST(ScriptOutputParserTest, BuildsRecordsColumnsAndKeyedRows) {
  ExpectForms({
      {"two records without key keep only the last row", "Name: a\nSize: 1\n\nName: b\nSize: 2\n",
       R"({"column_names": {"Name": "0", "Size": "1"}, "command_output": {"none": {"0": "b", "1": "2"}}})",
       R"([{"Name": "a", "Size": "1"}, {"Name": "b", "Size": "2"}])"},
      {"key name is taken as first written; later case is another field",
       "qx_key: k1\nName: a\nSize: 1\n\nQX_KEY: k2\nName: b\nSize: 2\n",
       R"({"column_names": {"Name": "0", "Size": "1"}, "command_output": {"": {"0": "b", "1": "2"}, )"
       R"("k1": {"0": "a", "1": "1"}}})",
       R"([{"Name": "a", "Size": "1", "qx_key": "k1"}, {"Name": "b", "QX_KEY": "k2", "Size": "2"}])"},
      {"missing column is null, extra field only in the record form",
       "QX_KEY: 1\nA: x\nB: y\n\nQX_KEY: 2\nA: z\nC: w\n",
       R"({"column_names": {"A": "0", "B": "1"}, "command_output": {"1": {"0": "x", "1": "y"}, )"
       R"("2": {"0": "z", "1": null}}})",
       R"([{"A": "x", "B": "y", "QX_KEY": "1"}, {"A": "z", "C": "w", "QX_KEY": "2"}])"},
      {"equal keys replace one another", "QX_KEY: k\nA: 1\n\nQX_KEY: k\nA: 2\n",
       R"({"column_names": {"A": "0"}, "command_output": {"k": {"0": "2"}}})",
       R"([{"A": "1", "QX_KEY": "k"}, {"A": "2", "QX_KEY": "k"}])"},
      {"rows are listed by key whatever the output order, the last record of a key winning",
       "QX_KEY: item-10\nA: 1\n\nQX_KEY: item-2\nA: 2\n\nQX_KEY: item-1\nA: 3\n\nQX_KEY: item-10\nA: 4\n\n"
       "QX_KEY: item\nA: 5\n",
       R"({"column_names": {"A": "0"}, "command_output": {"item": {"0": "5"}, "item-1": {"0": "3"}, )"
       R"("item-10": {"0": "4"}, "item-2": {"0": "2"}}})",
       R"([{"A": "1", "QX_KEY": "item-10"}, {"A": "2", "QX_KEY": "item-2"}, {"A": "3", "QX_KEY": "item-1"}, )"
       R"({"A": "4", "QX_KEY": "item-10"}, {"A": "5", "QX_KEY": "item"}])"},
      {"two colons: the name ends at the first", "Url: http://h:80/x\n",
       R"({"column_names": {"Url": "0"}, "command_output": {"none": {"0": "http://h:80/x"}}})",
       R"([{"Url": "http://h:80/x"}])"},
      {"trailing colon gives an empty value", "Empty:\nA :1",
       R"({"column_names": {"A": "1", "Empty": "0"}, "command_output": {"none": {"0": "", "1": "1"}}})",
       R"([{"A": "1", "Empty": ""}])"},
      {"leading colon and no colon are ignored", ":x\nno colon here\n  : spaced\nA: 1\n",
       R"({"column_names": {"A": "0"}, "command_output": {"none": {"0": "1"}}})", R"([{"A": "1"}])"},
      {"a repeated name is listed twice and maps to its last position", "A: 1\nA: 2\nB: 3\n",
       R"({"column_names": {"A": "1", "B": "2"}, "command_output": {"none": {"0": "2", "1": "2", "2": "3"}}})",
       R"([{"A": "2", "B": "3"}])"},
      {"twelve columns are listed in text order",
       "a: v0\nb: v1\nc: v2\nd: v3\ne: v4\nf: v5\ng: v6\nh: v7\ni: v8\nj: v9\nk: v10\nl: v11\n",
       R"({"column_names": {"a": "0", "b": "1", "c": "2", "d": "3", "e": "4", "f": "5", "g": "6", "h": "7", )"
       R"("i": "8", "j": "9", "k": "10", "l": "11"}, "command_output": {"none": {"0": "v0", "1": "v1", )"
       R"("10": "v10", "11": "v11", "2": "v2", "3": "v3", "4": "v4", "5": "v5", "6": "v6", "7": "v7", )"
       R"("8": "v8", "9": "v9"}}})",
       R"([{"a": "v0", "b": "v1", "c": "v2", "d": "v3", "e": "v4", "f": "v5", "g": "v6", "h": "v7", )"
       R"("i": "v8", "j": "v9", "k": "v10", "l": "v11"}])"},
      {"a record of the key alone gives no columns", "QX_KEY: k\n\nA: 1\n",
       R"({"column_names": {"A": "0"}, "command_output": {"": {"0": "1"}, "k": {"0": null}}})",
       R"([{"QX_KEY": "k"}, {"A": "1"}])"},
      {"a value repeated down a column, changed, missing and back stays each row's own",
       "QX_KEY: 1\nA: x\nB: x\n\nQX_KEY: 2\nA: x\nB: y\n\nQX_KEY: 3\nB: y\n\nQX_KEY: 4\nA: x\nB: x\n\n"
       "QX_KEY: 5\nA:\nB: x\n",
       R"({"column_names": {"A": "0", "B": "1"}, "command_output": {"1": {"0": "x", "1": "x"}, )"
       R"("2": {"0": "x", "1": "y"}, "3": {"0": null, "1": "y"}, "4": {"0": "x", "1": "x"}, )"
       R"("5": {"0": "", "1": "x"}}})",
       R"([{"A": "x", "B": "x", "QX_KEY": "1"}, {"A": "x", "B": "y", "QX_KEY": "2"}, {"B": "y", "QX_KEY": "3"}, )"
       R"({"A": "x", "B": "x", "QX_KEY": "4"}, {"A": "", "B": "x", "QX_KEY": "5"}])"},
      {"keys alone: no column, so no rows", "QX_KEY: b\n\nQX_KEY: a\n",
       R"({"column_names": {}, "command_output": {}})", R"([{"QX_KEY": "b"}, {"QX_KEY": "a"}])"},
      {"empty output", "", R"({"column_names": {}, "command_output": {}})", "[]"},
      {"junk and blank lines only", "hello\n:nope\n\n \t \n\n",
       R"({"column_names": {}, "command_output": {}})", "[]"},
  });
}

TEST(ScriptOutputParserTest, CutsLinesAtEachLineEndAndTrimsExactlyTheBlankSet) {
  const char* two_records_table =
      R"({"column_names": {"A": "0", "B": "1"}, "command_output": {"none": {"0": "3", "1": "4"}}})";
  const char* two_records = R"([{"A": "1", "B": "2"}, {"A": "3", "B": "4"}])";
  ExpectForms({
      {"LF", "A: 1\nB: 2\n\nA: 3\nB: 4\n", two_records_table, two_records},
      {"CR LF", "A: 1\r\nB: 2\r\n\r\nA: 3\r\nB: 4\r\n", two_records_table, two_records},
      {"LF CR", "A: 1\n\rB: 2\n\r\n\rA: 3\n\rB: 4\n\r", two_records_table, two_records},
      {"lone CR", "A: 1\rB: 2\r\rA: 3\rB: 4\r", two_records_table, two_records},
      {"mixed", "A: 1\r\nB: 2\n\r\rA: 3\rB: 4", two_records_table, two_records},
      {"CR CR LF is two ends around an empty line", "A: 1\r\r\nA: 2",
       R"({"column_names": {"A": "0"}, "command_output": {"none": {"0": "2"}}})",
       R"([{"A": "1"}, {"A": "2"}])"},
      {"LF CR LF is two ends around an empty line", "A: 1\n\r\nA: 2",
       R"({"column_names": {"A": "0"}, "command_output": {"none": {"0": "2"}}})",
       R"([{"A": "1"}, {"A": "2"}])"},
      {"CR LF alone is one end, so both lines are one record", "A: 1\r\nA: 2",
       R"({"column_names": {"A": "1"}, "command_output": {"none": {"0": "2", "1": "2"}}})",
       R"([{"A": "2"}])"},
      {"FF, VT, TAB and spaces are trimmed around lines, names and values", "\f A \v: \t1 \f\n\v\n B:2",
       R"({"column_names": {"A": "0"}, "command_output": {"none": {"0": null}}})",
       R"([{"A": "1"}, {"B": "2"}])"},
  });
}

TEST(ScriptOutputParserTest, KeepsNulAndInvalidUtf8BytesInValues) {
  const std::string output = "A: x\0y\nB: \xff\xfe z\n"s;
  std::vector<std::string> columns;
  std::vector<Json> records;
  std::string key_name;
  ParseScriptOutputRecords(output, columns, records, key_name);
  EXPECT_EQ(columns, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(key_name, "");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["A"].string_value(), "x\0y"s);
  EXPECT_EQ(records[0]["B"].string_value(), "\xff\xfe z"s);

  const Json table = ParseScriptOutputTable(output);
  EXPECT_EQ(table["command_output"]["none"]["0"].string_value(), "x\0y"s);
  // The printer keeps the text readable back: NUL escaped, bad bytes replaced.
  const std::string printed = table.dump();
  EXPECT_NE(printed.find(R"("x\u0000y")"), std::string::npos) << printed;
  EXPECT_TRUE(Json::parse(printed).is_object()) << printed;
}

TEST(ScriptOutputParserTest, ReportsColumnsAndKeyNameAsWrittenAndLogsTheEndOfOutput) {
  qxtest::LogCapture log;
  std::vector<std::string> columns;
  std::vector<Json> records;
  std::string key_name;
  ParseScriptOutputRecords("Qx_Key: 1\nName: a\nSize: 1\nName: b", columns, records, key_name);
  EXPECT_EQ(columns, (std::vector<std::string>{"Name", "Size", "Name"}));
  EXPECT_EQ(key_name, "Qx_Key");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].dump(), R"({"Name": "b", "Qx_Key": "1", "Size": "1"})");
  EXPECT_EQ(log->Count("Swap column names. size: 3"), 1);
  EXPECT_EQ(log->Count("Only one object found"), 1);

  // Columns taken at the first record end, and the output ending with an empty line: neither line.
  log->Clear();
  ParseScriptOutputTable("A: 1\n\nA: 2\n\n");
  EXPECT_EQ(log->Count("Swap column names"), 0);
  EXPECT_EQ(log->Count("Only one object found"), 0);
}

TEST(ScriptOutputParserTest, ParsesAVeryLongLine) {
  const std::string value(200000, 'x');
  const Json records = ParseScriptOutputList("Long: " + value + "\n");
  ASSERT_EQ(records.array_items().size(), 1u);
  EXPECT_EQ(records[0]["Long"].string_value(), value);

  // A long line without a colon is ignored, whatever its length.
  EXPECT_EQ(ParseScriptOutputList(value + "\nA: 1").dump(), R"([{"A": "1"}])");
}

TEST(ScriptOutputParserTest, ParsesOneHundredThousandKeyedLines) {
  std::string output;
  constexpr int kRecords = 20000;
  for (int i = 0; i < kRecords; ++i) {
    const std::string n = std::to_string(i);
    output += "QX_KEY: key" + n + "\nName: package-" + n + "\nVersion: 1." + n + "\nArch: amd64\n\n";
  }
  const Json table = ParseScriptOutputTable(output);
  EXPECT_EQ(table["column_names"].dump(), R"({"Arch": "2", "Name": "0", "Version": "1"})");
  const Json& rows = table["command_output"];
  EXPECT_EQ(rows.object_items().size(), static_cast<std::size_t>(kRecords));
  for (const int i : {0, 1, 9999, 19999}) {
    const std::string n = std::to_string(i);
    SCOPED_TRACE(n);
    EXPECT_EQ(rows["key" + n].dump(),
              R"({"0": "package-)" + n + R"(", "1": "1.)" + n + R"(", "2": "amd64"})");
  }

  const Json list = ParseScriptOutputList(output);
  ASSERT_EQ(list.array_items().size(), static_cast<std::size_t>(kRecords));
  EXPECT_EQ(list[12345].dump(),
            R"({"Arch": "amd64", "Name": "package-12345", "QX_KEY": "key12345", "Version": "1.12345"})");
}

// A first record of the key and `columns` fields, then `rows - 1` records holding only a key: every row
// gets every column, so the table has rows x columns cells, nearly all null, from an output of a few
// bytes a cell. 3000 and 3000 make 66 KiB of output and 9 M cells.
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

// The bounds hold to the cell, the column and the byte: a table at them is the table made without them,
// and one cell, one column or one printed byte less refuses it. Texts without escapes are counted at what
// they print.
TEST(ScriptOutputParserTest, TableAtItsBoundsIsMadeAndOneCellColumnOrPrintedBytePastIsRefused) {
  struct BoundCase {
    const char* name;
    std::string output;
  };
  const std::vector<BoundCase> cases = {
      {"a wide first record then keys alone", WideFirstRecordThenKeys(12, 12)},
      {"keys out of order, one given twice, a value missing and one empty",
       "QX_KEY: b\nA: 1\nB:\n\nQX_KEY: a\nA: 22\n\nQX_KEY: b\nA: 333\nB: x\n"},
      {"no key name: the last record is the one row", "A: 1\nB: 2\n\nA: 3\n"},
      {"a repeated column name fills several cells with one long text",
       "A: 1\nA: 1\nA: 1\nA: 1\n\nA: " + std::string(1000, 'v') + "\n"},
      {"texts that print escaped: control bytes, quotes, a backslash, bytes that are not UTF-8, U+2028",
       "QX_KEY: k\"\x01\nA: \x01\x02\x1f\"\\\xff\xfe\xe2\x80\xa8 \xc3\xa9\n"},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> columns;
    std::vector<Json> records;
    std::string key_name;
    ParseScriptOutputRecords(c.output, columns, records, key_name);
    const Json table = ParseScriptOutputTable(c.output);
    const std::size_t cells = table["command_output"].size() * columns.size();
    const std::size_t printed = table["command_output"].dump().size();

    const std::size_t width = columns.size();
    const std::size_t rows = table["command_output"].size();
    EXPECT_EQ(ParseScriptOutputTable(c.output, {cells, width, printed, rows}).dump(), table.dump());
    EXPECT_QX_ERROR(ParseScriptOutputTable(c.output, {cells, width, printed, rows - 1}),
                    qxerrors::kDataSourceTableTooLarge);
    EXPECT_QX_ERROR(ParseScriptOutputTable(c.output, {cells, width, printed - 1}),
                    qxerrors::kDataSourceTableTooLarge);
    if (cells > 0) {
      EXPECT_QX_ERROR(ParseScriptOutputTable(c.output, {cells - 1, width, printed}),
                      qxerrors::kDataSourceTableTooLarge);
    }
    if (width > 0) {
      EXPECT_QX_ERROR(ParseScriptOutputTable(c.output, {cells, width - 1, printed}),
                      qxerrors::kDataSourceTableTooLarge);
    }
  }
}

// A table without a column has rows of nothing, and the server is sent no table for it: it is answered
// empty whatever its rows, within any bounds, before a row is made.
TEST(ScriptOutputParserTest, TableWithoutAColumnIsAnsweredEmptyBeforeAnyRowIsMade) {
  const Json empty = Json::parse(R"({"column_names": {}, "command_output": {}})");
  for (const std::string& output :
       {std::string(), std::string("QX_KEY: b\n\nQX_KEY: a\n"), std::string("no colon\n\n:no name\n")}) {
    SCOPED_TRACE(output);
    EXPECT_EQ(ParseScriptOutputTable(output), empty);
    EXPECT_EQ(ParseScriptOutputTable(output, {0, 0, 0, 0}), empty);
  }
  std::string keys;
  for (int row = 0; row < 300000; ++row) {
    keys += "QX_KEY: " + std::to_string(row) + "\n\n";
  }
  EXPECT_EQ(ParseScriptOutputTable(keys), empty);
  // Control: one column makes its rows.
  EXPECT_EQ(ParseScriptOutputTable("QX_KEY: b\nA: 1\n\nQX_KEY: a\n")["command_output"].size(), 2u);
}

// The fields of the output and the records of the record form are bounded as they are scanned: at the
// bound the result is made, one past it is refused with its own error, which names the counts.
TEST(ScriptOutputParserTest, FieldsAndRecordsPastTheirBoundsAreRefused) {
  const std::string output = "QX_KEY: a\nA: 1\n\nQX_KEY: b\nA: 2\nB: x\n\nQX_KEY: c\nA: 3\n";
  constexpr std::size_t kMost = std::numeric_limits<std::size_t>::max();
  const ScriptTableBounds loose{kMost, kMost, kMost, kMost, kMost};
  ScriptTableBounds fields = loose;
  fields.max_fields = 7;
  EXPECT_EQ(ParseScriptOutputTable(output, fields)["command_output"].size(), 3u);
  fields.max_fields = 6;
  EXPECT_QX_ERROR(ParseScriptOutputTable(output, fields), qxerrors::kDataSourceTableTooLarge);

  EXPECT_EQ(ParseScriptOutputList(output, {3, 7}).size(), 3u);
  EXPECT_QX_ERROR(ParseScriptOutputList(output, {3, 6}), qxerrors::kDataSourceRecordsTooLarge);
  try {
    ParseScriptOutputList(output, {2, 7});
    ADD_FAILURE() << "three records past a bound of two raised nothing";
  } catch (const qxerrors::quorvex_error& error) {
    EXPECT_EQ(error.GetCode(), qxerrors::kDataSourceRecordsTooLarge);
    EXPECT_STREQ(
        error.what(),
        "Data source output makes 3 records of 7 fields, past the bound of 2 records or 7 fields; the query has no result.");
  }
}

// A table refused by its rows or its fields says so: the refusal names every bound of the table.
TEST(ScriptOutputParserTest, TableRefusalNamesTheRowAndFieldBounds) {
  const std::string output = "QX_KEY: a\nA: 1\n\nQX_KEY: b\nA: 2\n\nQX_KEY: c\nA: 3\n";
  EXPECT_EQ(ParseScriptOutputTable(output, {100, 10, 1 << 20, 3, 50})["command_output"].size(), 3u);
  try {
    ParseScriptOutputTable(output, {100, 10, 1 << 20, 2, 50});
    ADD_FAILURE() << "three rows past a bound of two raised nothing";
  } catch (const qxerrors::quorvex_error& error) {
    EXPECT_STREQ(
        error.what(),
        "Data source output makes a table of 3 rows by 1 columns, past the bound of 2 rows, 100 cells, 10 "
        "columns, 50 fields or 1 MiB printed; the query has no result.");
  }
}

// Short rows are an answer: found from outside, two million keyed rows of one column (47.5 MiB, inside the
// 64 MiB cap) were refused by a row bound of one row per 64 bytes of the cap, and so were 1.5 Mi records of
// one short field (7.5 MiB) in the record form. The same shapes at a smaller cap, a row per 48 bytes of it,
// are answered whole in either form; a row per 24 bytes is refused. Records of one short field are answered
// up to one per 32 bytes of the cap, the table's row bound, and one more is refused.
TEST(ScriptOutputParserTest, ShortRowsWithinTheCapAreAnswered) {
  constexpr std::size_t kCap = std::size_t{1} << 20;
  const auto rows_of = [](std::size_t count) {
    std::string output;
    for (std::size_t row = 0; row < count; ++row) {
      output += "QX_KEY: " + std::to_string(row) + "\nA: x\n\n";
    }
    return output;
  };
  ASSERT_LT(rows_of(kCap / 24).size(), kCap);
  EXPECT_EQ(ParseScriptOutputTable(rows_of(kCap / 48), TableBoundsOfOutputCap(kCap))["command_output"].size(),
            kCap / 48);
  EXPECT_QX_ERROR(ParseScriptOutputTable(rows_of(kCap / 24), TableBoundsOfOutputCap(kCap)),
                  qxerrors::kDataSourceTableTooLarge);

  const ScriptRecordBounds bounds = RecordBoundsOfOutputCap(kCap);
  const Json records = ParseScriptOutputList(rows_of(kCap / 48), bounds);
  ASSERT_EQ(records.size(), kCap / 48);
  std::size_t read = 0;
  records.for_each_item([&read](const Json& record) {
    EXPECT_EQ(record["QX_KEY"].string_value(), std::to_string(read++));
    EXPECT_EQ(record["A"].string_value(), "x");
  });
  EXPECT_EQ(read, kCap / 48);
  EXPECT_EQ(ParseScriptOutputListHead(rows_of(kCap / 48), bounds, 1 << 16).size(), 125u);
  EXPECT_QX_ERROR(ParseScriptOutputList(rows_of(kCap / 24), bounds), qxerrors::kDataSourceRecordsTooLarge);
  EXPECT_QX_ERROR(ParseScriptOutputListHead(rows_of(kCap / 24), bounds, 1 << 16),
                  qxerrors::kDataSourceRecordsTooLarge);

  std::string one_field;
  for (std::size_t record = 0; record < kCap / 32; ++record) {
    one_field += "a:b\n\n";
  }
  EXPECT_EQ(ParseScriptOutputList(one_field, bounds).size(), kCap / 32);
  EXPECT_QX_ERROR(ParseScriptOutputList(one_field + "a:b\n", bounds), qxerrors::kDataSourceRecordsTooLarge);
}

// The record form's values cost some hundred bytes a field however short its text, so they are counted as
// the output is scanned, before any record is made: within the bound the records are made as before, past it
// the form is refused naming the values' memory; the COMMAND's head of the records makes only the first.
TEST(ScriptOutputParserTest, RecordValuesPastTheirBoundAreRefusedBeforeAnyIsMade) {
  const std::string output = "A: 1\nB: 2\n\nA: 3\n";
  const std::size_t cost = RecordValueBytes(2, 4) + RecordValueBytes(1, 2);
  EXPECT_EQ(ParseScriptOutputList(output, {10, 10, cost}).dump(), R"([{"A": "1", "B": "2"}, {"A": "3"}])");
  try {
    ParseScriptOutputList(output, {10, 10, cost - 1});
    ADD_FAILURE() << "records past their value bound raised nothing";
  } catch (const qxerrors::quorvex_error& error) {
    EXPECT_EQ(error.GetCode(), qxerrors::kDataSourceRecordsTooCostly);
    EXPECT_STREQ(
        error.what(),
        "Data source output makes 2 records of 3 fields, 0 MiB as values, past the bound of 0 MiB; the "
        "query has no result.");
  }
  EXPECT_EQ(ParseScriptOutputListHead(output, {10, 10, 0}, RecordValueBytes(2, 4)).dump(),
            R"([{"A": "1", "B": "2"}])");
  EXPECT_EQ(ParseScriptOutputListHead(output, {10, 10, 0}, 0).dump(), "[]");
  // The head's scan keeps the bounds of records and fields.
  EXPECT_QX_ERROR(ParseScriptOutputListHead(output, {1, 10, 0}, 0), qxerrors::kDataSourceRecordsTooLarge);

  // The bounds of an output cap put none on the values: the form holds its output and 8 bytes a record, and
  // its readers make one record at a time. The COMMAND's head still makes only the first records.
  const ScriptRecordBounds small = RecordBoundsOfOutputCap(1 << 20);
  EXPECT_EQ(small.max_value_bytes, std::numeric_limits<std::size_t>::max());
  std::string many;
  for (int record = 0; record < 10000; ++record) {
    many += "a:b\n\n";
  }
  EXPECT_EQ(ParseScriptOutputList(many, small).size(), 10000u);
  EXPECT_EQ(ParseScriptOutputListHead(many, small, 1 << 16).size(), 203u);
}

// Parses each output into its table with the agent's own bounds in this (fresh) process and exits 0 when
// the rise of its resident peak is within [least, most] KiB; the figure goes to standard error either way.
[[noreturn]] void ParseAndJudgePeak(const std::vector<std::string>& outputs, long least, long most) {
  // The start-up of the test program is not counted.
  const long base = qxtest::ResetPeakKiB();
  std::size_t refused = 0;
  for (const std::string& output : outputs) {
    try {
      ParseScriptOutputTable(output);
    } catch (const qxerrors::quorvex_error&) {
      ++refused;
    }
  }
  const long rise = qxtest::StatusKiB("VmHWM") - base;
  std::fprintf(stderr, "peak rise %ld KiB (base %ld KiB, refused %zu of %zu)\n", rise, base, refused,
               outputs.size());
  std::fflush(stderr);
  std::_Exit(rise >= least && rise <= most ? 0 : 1);
}

// With the 64 MiB output cap a table may hold 4 Mi cells and 256 Ki columns, and print 128 MiB. Past any
// of them, whether the rows and columns say so at once, the positions and keys alone print too much, or
// one long text fills many cells, or null cells print far more than the output, the query has its own
// error, and the refusal costs about the output: little of a table is made. The control, 4 M cells under
// the bounds, must be seen by the same measure.
TEST(ScriptOutputParserTest, TablePastTheAgentsBoundsIsRefusedBeforeItCostsMemory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<std::string> past = {
      // 36 M cells.
      WideFirstRecordThenKeys(6000, 6000),
      // 12.25 M cells, whose positions and keys print about 140 MiB.
      WideFirstRecordThenKeys(3500, 3500),
      // 4.5 M cells in 3000 rows of 1500 columns, whose positions and keys print about 40 MiB.
      WideFirstRecordThenKeys(1500, 3000),
      // One row of 2000 cells, each the same text of 128 KiB: 250 MiB printed.
      [] {
        std::string output;
        for (int i = 0; i < 2000; ++i) {
          output += "A: x\n";
        }
        return output + "\nA: " + std::string(std::size_t{128} << 10, 'v') + "\n";
      }(),
  };
  constexpr long kRefusedMost = 16 * 1024;
  EXPECT_EXIT(ParseAndJudgePeak(past, 0, kRefusedMost), testing::ExitedWithCode(0), "refused 4 of 4");
  // The control: 4 M cells of 2,000 keyed rows, within every bound. Each row's fields are the same text,
  // made once.
  std::string fields;
  for (int column = 0; column < 2000; ++column) {
    fields += "A: x\n";
  }
  std::string dense;
  for (int row = 0; row < 2000; ++row) {
    dense += "QX_KEY: " + std::to_string(row) + "\n" + fields + "\n";
  }
  EXPECT_EXIT(ParseAndJudgePeak({dense}, kRefusedMost, std::numeric_limits<long>::max()),
              testing::ExitedWithCode(0), "refused 0 of 1");

  // In this process, after the death tests: each of them runs this test again in a fresh process up to
  // its own statement, and would parse these outputs once more before it.
  // The first one's null cells pass their bound at its seventeenth row, which the refusal names.
  try {
    ParseScriptOutputTable(past[0]);
    ADD_FAILURE() << "a table of 36 M cells raised nothing";
  } catch (const qxerrors::quorvex_error& error) {
    EXPECT_EQ(error.GetCode(), qxerrors::kDataSourceTableTooLarge);
    EXPECT_STREQ(
        error.what(),
        "Data source output makes a table of 17 rows by 6000 columns, past the bound of 2097152 rows, 4194304 cells, 262144 columns, 8388608 fields or 128 MiB printed; the query has no result.");
  }
  EXPECT_QX_ERROR(ParseScriptOutputTable(past[1]), qxerrors::kDataSourceTableTooLarge);
  EXPECT_QX_ERROR(ParseScriptOutputTable(past[2]), qxerrors::kDataSourceTableTooLarge);
}

// One record of `fields` fields all named "A": as many columns, each filled with the last text.
std::string OneRecordOfRepeatedName(std::size_t fields) {
  std::string output;
  for (std::size_t field = 0; field < fields; ++field) {
    output += "A:x\n";
  }
  return output;
}

// A column costs some hundred bytes before any of its cells is made, so a wide record is refused for its
// columns alone, before any of that is made: one column past the bound is refused at about the cost of
// reading its output, where the record at the bound, the control, is made at several times that.
TEST(ScriptOutputParserTest, RecordWiderThanTheColumnBoundIsRefusedBeforeItsColumnsCostMemory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr std::size_t kColumns = 262144;
#if !defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's shadow of every page touched would be counted too. The output is 1 MiB; reading it
  // keeps each line's two views and its column name, 48 bytes a line, some 12 MiB, and about three times
  // that under AddressSanitizer. Making the record costs more than that.
  constexpr long kRefusedMost = 64 * 1024;
  // 4 Mi lines are refused at the one past the bound, before the rest costs anything.
  EXPECT_EXIT(ParseAndJudgePeak({OneRecordOfRepeatedName(kColumns + 1), OneRecordOfRepeatedName(4u << 20)}, 0,
                                kRefusedMost),
              testing::ExitedWithCode(0), "refused 2 of 2");
  EXPECT_EXIT(
      ParseAndJudgePeak({OneRecordOfRepeatedName(kColumns)}, kRefusedMost, std::numeric_limits<long>::max()),
      testing::ExitedWithCode(0), "refused 0 of 1");
#endif

  // In this process, after the death tests, which run this test again up to their own statements.
  try {
    ParseScriptOutputTable(OneRecordOfRepeatedName(kColumns + 1));
    ADD_FAILURE() << "a record of 262145 columns raised nothing";
  } catch (const qxerrors::quorvex_error& error) {
    EXPECT_EQ(error.GetCode(), qxerrors::kDataSourceTableTooLarge);
    EXPECT_STREQ(
        error.what(),
        "Data source output makes a table of 1 rows by 262145 columns, past the bound of 2097152 rows, 4194304 cells, 262144 columns, 8388608 fields or 128 MiB printed; the query has no result.");
  }
  const Json at_the_bound = ParseScriptOutputTable(OneRecordOfRepeatedName(kColumns));
  EXPECT_EQ(at_the_bound["column_names"].size(), 1u);
  ASSERT_EQ(at_the_bound["command_output"]["none"].size(), kColumns);
  EXPECT_EQ(at_the_bound["command_output"]["none"]["262143"].string_value(), "x");
}

// Row keys from a few families, each shaped to reach one branch of the key sort: many keys that differ
// in their first bytes, keys with a long shared start whose first eight differing bytes are equal, keys
// that are starts of one another, bytes at and above 0x80 and a NUL byte, and keys given more than once.
std::string PickKey(std::mt19937& random, int family) {
  const int n = static_cast<int>(random() % 400);
  switch (family) {
    case 0:
      return "pkg-" + std::to_string(n);
    case 1:
      return "org.example.component.module-" + std::to_string(n % 40);
    case 2: {
      static const std::vector<std::string> kOdd = {
          "a",    "ab",       "ab\x80",    "ab\xff",    "ab\0x", "ab\0", "\xc3\xa9",
          "\x7f", "abcdefgh", "abcdefghi", "abcdefgh0", "Z",     "",     "abcdefg"};
      return kOdd[static_cast<std::size_t>(n) % kOdd.size()];
    }
    default:
      return std::to_string(n % 25);
  }
}

TEST(ScriptOutputParserTest, ListsRowsInKeyOrderWithTheLastRecordOfEachKeyWhateverTheKeys) {
  std::mt19937 random(20261213);
  struct SortCase {
    const char* name;
    std::vector<int> families;
    int records;
    bool sorted_input;
  };
  const std::vector<SortCase> cases = {
      {"many keys of one family", {0}, 3000, false},
      {"a long shared start", {1}, 1500, false},
      {"all families mixed", {0, 1, 2, 3}, 4000, false},
      {"odd bytes and starts of one another", {2, 3}, 1000, false},
      {"few records", {0, 2}, 40, false},
      {"already in key order", {0, 1, 2}, 2000, true},
  };
  for (const SortCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> keys;
    for (int record = 0; record < c.records; ++record) {
      keys.push_back(PickKey(random, c.families[random() % c.families.size()]));
    }
    if (c.sorted_input) {
      std::sort(keys.begin(), keys.end());
    }
    std::string output;
    Json::object expected;
    for (int record = 0; record < c.records; ++record) {
      const std::string value = "r" + std::to_string(record);
      output += "QX_KEY: " + keys[static_cast<std::size_t>(record)] + "\nV: " + value + "\n\n";
      expected.insert_or_assign(keys[static_cast<std::size_t>(record)],
                                Json(Json::object{{"0", Json(value)}}));
    }
    const Json rows = ParseScriptOutputTable(output)["command_output"];
    EXPECT_EQ(rows.dump(), Json(expected).dump());
    EXPECT_EQ(rows, Json(expected));
    // A wrong sort would still read and print right, through a map built in its place: only this sees it.
    EXPECT_TRUE(KeepsMembersInKeyOrder(rows));
  }
}

// The table the rules make of the records, one record after another: the oracle of the tables below.
Json TableByTheRules(const std::string& output) {
  std::vector<std::string> columns;
  std::vector<Json> records;
  std::string key_name;
  ParseScriptOutputRecords(output, columns, records, key_name);
  Json::object rows;
  for (const Json& record : records) {
    Json::object row;
    for (std::size_t position = 0; position < columns.size(); ++position) {
      const auto& fields = record.object_items();
      const auto found = fields.find(columns[position]);
      row.emplace(std::to_string(position), found != fields.end() ? found->second : Json());
    }
    rows.insert_or_assign(key_name.empty() ? "none" : record[key_name].string_value(), Json(std::move(row)));
  }
  return Json(std::move(rows));
}

// The rows of a table refused: the count its refusal names.
std::size_t RowsNamedByRefusal(const std::string& output, const ScriptTableBounds& bounds) {
  try {
    ParseScriptOutputTable(output, bounds);
  } catch (const qxerrors::quorvex_error& error) {
    EXPECT_EQ(error.GetCode(), qxerrors::kDataSourceTableTooLarge);
    std::size_t rows = 0;
    EXPECT_EQ(std::sscanf(error.what(), "Data source output makes a table of %zu rows", &rows), 1)
        << error.what();
    return rows;
  }
  ADD_FAILURE() << "nothing was refused";
  return 0;
}

// The rows are held to their bound as they arrive: 100,000 rows past a bound of 1,000 are refused once the
// rows made pass it by at most an eighth, where a table judged after all its rows were made and sorted
// would name all 100,000. Rows that replace others count once, so 100,000 records of 1,000 keys are the
// table of their last records at a bound of 1,000 rows and past one of 999.
TEST(ScriptOutputParserTest, RowBoundIsJudgedAsRowsArriveAndCountsTheRowsThatStay) {
  constexpr std::size_t kMost = std::numeric_limits<std::size_t>::max();
  ScriptTableBounds bounds{kMost, kMost, kMost, 1000, kMost};
  std::string distinct;
  std::string repeated;
  for (int record = 0; record < 100000; ++record) {
    distinct += "QX_KEY: k" + std::to_string(record) + "\nA: " + std::to_string(record) + "\n\n";
    repeated +=
        "QX_KEY: k" + std::to_string(record * 7919 % 1000) + "\nA: " + std::to_string(record) + "\n\n";
  }
  const std::size_t named = RowsNamedByRefusal(distinct, bounds);
  EXPECT_GT(named, 1000u);
  EXPECT_LE(named, 1000u + 1000u / 8 + 1);

  const Json table = ParseScriptOutputTable(repeated, bounds);
  EXPECT_EQ(table["command_output"].size(), 1000u);
  EXPECT_EQ(table["command_output"].dump(), TableByTheRules(repeated).dump());
  EXPECT_EQ(table["command_output"]["k0"]["0"].string_value(), "99000");
  bounds.max_rows = 999;
  EXPECT_EQ(RowsNamedByRefusal(repeated, bounds), 1000u);
}

// A first record of `columns` fields named apart, then `records` keyed records of one field each.
std::string WideThenSparse(std::size_t columns, std::size_t records) {
  std::string output = "QX_KEY: 0\n";
  for (std::size_t column = 0; column < columns; ++column) {
    output += "c" + std::to_string(column) + ": x\n";
  }
  for (std::size_t record = 1; record <= records; ++record) {
    output += "\nQX_KEY: " + std::to_string(record) + "\nc0: y\n";
  }
  return output;
}

// Every row prints every column, a null where its record has no such field, so a few bytes of output can
// print without bound. What the null cells print is bounded by twice the output and 1 MiB, counted before
// the rows past it are made: 20,000 columns then 60 one-field rows (about 16 MB of nulls from 300 KB of
// output) are refused at the rows that pass it. Within it the table is the one the rules make (1,000
// columns by 60 rows print 700 KB of nulls from 15 KB), and a dense table printing many times its output
// has no null to count.
TEST(ScriptOutputParserTest, NullCellsPastTwiceTheOutputAreRefusedAsTheyArrive) {
  const std::string sparse = WideThenSparse(20000, 60);
  const ScriptTableBounds bounds = TableBoundsOfOutputCap(process_tools::kChildOutputCap);
  const std::size_t named = RowsNamedByRefusal(sparse, bounds);
  EXPECT_GE(named, 2u);
  EXPECT_LE(named, 16u);

  for (const std::string& within :
       {WideThenSparse(1000, 60), WideThenSparse(20000, 2), WideThenSparse(20, 60)}) {
    EXPECT_EQ(ParseScriptOutputTable(within)["command_output"].dump(), TableByTheRules(within).dump());
  }
  std::string dense;
  for (int field = 0; field < 100000; ++field) {
    dense += "A:\n";
  }
  const Json table = ParseScriptOutputTable(dense);
  EXPECT_GT(table["command_output"].dump().size(), 4 * dense.size());
  EXPECT_EQ(table["command_output"].dump(), TableByTheRules(dense).dump());
}

}  // namespace
}  // namespace qxagent
