// Script output parser: turns what a data-source script prints into records, and records into the two
// result forms that queries return.
//
// The output format:
//   - Lines end at CR LF, LF CR, a lone LF or a lone CR, tried in that order at each place (so "\r\r\n" is
//     two ends around an empty line); a line end at the very end yields no further line.
//   - Each line is trimmed of CR, LF, space, TAB, FF and VT at both ends (exactly these bytes).
//   - An empty line ends the current record if it has a field; further empty lines end nothing.
//   - Any other line is "name:value": the name (non-empty) is the text before the first colon, the value
//     everything after it, both trimmed. A line without a colon, or beginning with one, is ignored. A name
//     repeated in a record replaces the earlier value.
//   - While the column list is empty, a field named "QX_KEY" (ASCII letters in any case) is the key field:
//     its name as written becomes the key name and it is not a column. The other names of the records
//     are collected in order, repeats included, and become the column list at the end of the first
//     record that has any; later records add no columns.
//   - At the end: collected names not yet taken become the column list ("Swap column names. size: {}"),
//     and a record not followed by an empty line is added ("Only one object found").
//
// Table form ({"column_names": ..., "command_output": ...}) for COMMANDs and alert rules: "column_names"
// maps each column to its position as decimal text (a repeated name to its last position);
// "command_output" maps each row key (the record's key value, "" when it has none; "none" for every row
// when there is no key name) to a row that maps each position to the record's value for that column, or
// null. Rows with equal keys replace one another. Record form: an array of every record whole.
//
// Bytes are kept as they are: NUL and text that is not UTF-8 reach the values unchanged.
//
// Every row gets every column, so a small output can ask for a huge table (a first record of thousands
// of fields, then thousands of records holding only a key), and every record costs some hundred bytes as
// a value however small its text. The table form is therefore bounded in its rows, its cells (rows times
// columns), its fields, the printed size of its "command_output" and what its null cells print (twice
// the output and 64 KiB: cells the output does not hold); the record form in its records and fields.
// The table's rows are made as the records are scanned, 8 bytes a cell and the texts once, and held to
// the bounds as they arrive (rows that replace others counted once), so an output past them costs
// little more than its own scan and the bounds' worth of rows. A table without any column is answered
// empty ({"column_names": {}, "command_output": {}}, what the server is sent for it either way) before
// any row is made.
//
// Threads:  no state; any thread.
// Errors:   ParseScriptOutputTable raises quorvex_error kDataSourceTableTooLarge for a table past its bounds,
//           ParseScriptOutputList kDataSourceRecordsTooLarge for records past theirs; otherwise nothing
//           raises but std::bad_alloc.
// Blocking: one pass over the text; linear in its length (plus the table's rows times its columns and the
//           sorts of its keys).
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json/json.h"

namespace qxagent {

// How large the table form may grow.
struct ScriptTableBounds {
  // Rows times columns.
  std::size_t max_cells = 0;
  // The field names of the first record, a name given twice counted twice: every one is a column.
  std::size_t max_columns = 0;
  // The printed "command_output", each text counted as it prints (escapes of control bytes and quotes,
  // replacements of bytes that are not UTF-8).
  std::size_t max_printed_bytes = 0;
  // Rows, and fields of the output (each costs its share of the scan before any row is made); no bound
  // unless given.
  std::size_t max_rows = std::numeric_limits<std::size_t>::max();
  std::size_t max_fields = std::numeric_limits<std::size_t>::max();
};

// How large the record form may grow: records, and fields of all the records together, and the memory of the
// values made of them (each field and record costs some hundred bytes as a value however short its text);
// no bound unless given.
struct ScriptRecordBounds {
  std::size_t max_records = std::numeric_limits<std::size_t>::max();
  std::size_t max_fields = std::numeric_limits<std::size_t>::max();
  std::size_t max_value_bytes = std::numeric_limits<std::size_t>::max();
};

// The bounds of the table of an output of at most `output_cap` bytes, which keep what the table costs
// while it is made and printed within a few times its printed bound: cap / 16 cells, cap / 256 columns
// (a column costs some hundred bytes before any of its cells is made), 2 x cap printed, room for the
// positions and row keys that every row prints besides the output's texts, cap / 32 rows (a row costs
// some tens of bytes however narrow; two million short rows are an answer) and cap / 8 fields (a table at
// the cell bound has its key lines besides its cells). With the 64 MiB cap: 4 Mi cells, 256 Ki columns,
// 128 MiB, 2 Mi rows and 8 Mi fields.
ScriptTableBounds TableBoundsOfOutputCap(std::size_t output_cap);

// The bounds of the record form of such an output, those of the table's rows and fields: cap / 32 records
// and cap / 8 fields, and none on what the records would cost as values. The form holds its output and 8
// bytes a record, and its readers make one record at a time (a printed answer, a batch check's filter), so
// short records cost little more than their output; a bound on their values (some hundred bytes a record)
// would refuse 1.5 Mi records of one short field, 7.5 MiB of output. With the 64 MiB cap: 2 Mi records
// and 8 Mi fields.
ScriptRecordBounds RecordBoundsOfOutputCap(std::size_t output_cap);

// What the values of a record of the record form are reckoned to cost: the record, its fields and the
// bytes of their names and values.
std::size_t RecordValueBytes(std::size_t fields, std::size_t text_bytes);
// Cuts `output` into records. `columns`, `records` and `key_name` are filled; they are expected empty.
// Each record is an object of its fields' names to their value texts.
void ParseScriptOutputRecords(std::string_view output, std::vector<std::string>& columns,
                              std::vector<Json>& records, std::string& key_name);

// The table form of `output`, within `bounds`; the bounds of the script runner's output cap (64 MiB) when
// none are given. Past them raises quorvex_error kDataSourceTableTooLarge naming the rows, columns and
// bounds.
Json ParseScriptOutputTable(std::string_view output, const ScriptTableBounds& bounds);
Json ParseScriptOutputTable(std::string_view output);

// The record form of `output`: a Json array of the records in output order, within `bounds` (those of the 64
// MiB cap when none are given). Past them raises quorvex_error
// kDataSourceRecordsTooLarge naming the records, fields and bounds, or kDataSourceRecordsTooCostly naming the
// values' memory and its bound, before any record is made. The scan keeps no more than one record's fields.
// The records are held as their places in the output, which the array keeps (a copy of it, or `output`
// itself when it is handed over), and each is made as a value when it is read (see Json::lazy_array): the
// form costs its output and 8 bytes a record until a reader asks for all of its records as values.
Json ParseScriptOutputList(std::string_view output, const ScriptRecordBounds& bounds);
Json ParseScriptOutputList(std::string&& output, const ScriptRecordBounds& bounds);
Json ParseScriptOutputList(std::string_view output);

// The first records of the record form, as many as make at most `head_bytes` of values, for an answer that
// only shows them; the whole output is scanned within the bounds' records and fields as for the whole form.
Json ParseScriptOutputListHead(std::string_view output, const ScriptRecordBounds& bounds,
                               std::size_t head_bytes);

}  // namespace qxagent
