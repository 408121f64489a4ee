// Script output, as a data-source script prints it: the table form (COMMAND replies and alert rules) and
// the record form; the two agree on the records they find, and both print as JSON the server can read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "datasources/script_output_parser.h"
#include "foundation/json/json.h"
#include "fuzz_support.h"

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
  // What the agent sends must read back: bytes that are not UTF-8 print as U+FFFD.
  if (qxagent::Json::parse(table.dump()).is_null() || qxagent::Json::parse(list.dump()).is_null()) {
    std::abort();
  }
  return 0;
}
