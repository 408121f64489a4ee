#include "datasources/script_output_bounds.h"

#include <cstddef>
#include <limits>

#include "foundation/errors/errors.h"

namespace qxagent {

namespace script_output {

[[noreturn]] void RefuseTable(const ScriptTableBounds& bounds, std::size_t rows, std::size_t columns) {
  throw qxerrors::quorvex_error(qxerrors::kDataSourceTableTooLarge, rows, columns, bounds.max_cells,
                                bounds.max_columns, bounds.max_printed_bytes >> 20);
}

[[noreturn]] void RefuseRecords(const ScriptRecordBounds& bounds, std::size_t records, std::size_t fields) {
  throw qxerrors::quorvex_error(qxerrors::kDataSourceRecordsTooLarge, records, fields, bounds.max_records,
                                bounds.max_fields);
}

}  // namespace script_output

ScriptTableBounds TableBoundsOfOutputCap(std::size_t output_cap) {
  constexpr std::size_t kMost = std::numeric_limits<std::size_t>::max();
  return ScriptTableBounds{output_cap / 16, output_cap / 256, output_cap > kMost / 2 ? kMost : 2 * output_cap,
                           output_cap / 64, output_cap / 8};
}

ScriptRecordBounds RecordBoundsOfOutputCap(std::size_t output_cap) {
  return ScriptRecordBounds{output_cap / 64, output_cap / 16};
}

}  // namespace qxagent
