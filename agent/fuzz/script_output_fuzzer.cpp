// Script output, as a data-source script prints it: the table form (COMMAND replies and alert rules) and
// the record form; the two agree on the records they find, the table is the one its records make when
// built value by value, and both print as JSON the server can read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "datasources/script_output_parser.h"
#include "foundation/json/json.h"
#include "fuzz_support.h"

namespace {

// The table of the records, built the plain way: each record makes the row of its key, a later one
// replacing an earlier one; without a key name the last record is the one row, "none"; without a column
// there is no row.
qxagent::Json PlainTable(const std::vector<std::string>& columns, const std::vector<qxagent::Json>& records,
                         const std::string& key_name) {
  qxagent::Json::object names;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    names.insert_or_assign(columns[i], qxagent::Json(std::to_string(i)));
  }
  const auto row = [&columns](const qxagent::Json& record) {
    qxagent::Json::object cells;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      cells.insert_or_assign(std::to_string(i), record[columns[i]]);
    }
    return qxagent::Json(std::move(cells));
  };
  qxagent::Json::object rows;
  if (columns.empty()) {
    // A table without a column has no row to show.
  } else if (key_name.empty()) {
    if (!records.empty()) {
      rows.insert_or_assign("none", row(records.back()));
    }
  } else {
    for (const qxagent::Json& record : records) {
      rows.insert_or_assign(record[key_name].string_value(), row(record));
    }
  }
  return qxagent::Json(qxagent::Json::object{{"column_names", qxagent::Json(std::move(names))},
                                             {"command_output", qxagent::Json(std::move(rows))}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qxfuzz::InstallDroppingLogSink();
  const std::string_view output(reinterpret_cast<const char*>(data), size);

  std::vector<std::string> columns;
  std::vector<qxagent::Json> records;
  std::string key_name;
  qxagent::ParseScriptOutputRecords(output, columns, records, key_name);

  const qxagent::Json list = qxagent::ParseScriptOutputList(output);
  if (list.array_items() != records) {
    std::abort();
  }
  const qxagent::Json table = qxagent::ParseScriptOutputTable(output);
  if (table["column_names"].object_items().size() > columns.size() ||
      table["command_output"].object_items().size() > records.size()) {
    std::abort();
  }
  const qxagent::Json plain = PlainTable(columns, records, key_name);
  if (table != plain || plain != table || table < plain || plain < table || table.dump() != plain.dump()) {
    std::abort();
  }
  for (const auto& [key, cells] : plain["command_output"].object_items()) {
    for (const auto& [position, cell] : cells.object_items()) {
      if (table["command_output"][key][position].string_value() != cell.string_value()) {
        std::abort();
      }
    }
  }
  // What the agent sends must read back: bytes that are not UTF-8 print as U+FFFD.
  if (qxagent::Json::parse(table.dump()).is_null() || qxagent::Json::parse(list.dump()).is_null()) {
    std::abort();
  }
  return 0;
}
