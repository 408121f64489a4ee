#include "datasources/script_output_bounds.h"

#include <cstddef>
#include <limits>

#include "foundation/errors/errors.h"

namespace qxagent {

namespace script_output {

[[noreturn]] void RefuseTable(const ScriptTableBounds& bounds, std::size_t rows, std::size_t columns) {
  throw qxerrors::quorvex_error(qxerrors::kDataSourceTableTooLarge, rows, columns, bounds.max_rows,
                                bounds.max_cells, bounds.max_columns, bounds.max_fields,
                                bounds.max_printed_bytes >> 20);
}

[[noreturn]] void RefuseRecords(const ScriptRecordBounds& bounds, std::size_t records, std::size_t fields) {
  throw qxerrors::quorvex_error(qxerrors::kDataSourceRecordsTooLarge, records, fields, bounds.max_records,
                                bounds.max_fields);
}

[[noreturn]] void RefuseRecordValues(const ScriptRecordBounds& bounds, std::size_t records,
                                     std::size_t fields, std::size_t value_bytes) {
  throw qxerrors::quorvex_error(qxerrors::kDataSourceRecordsTooCostly, records, fields, value_bytes >> 20,
                                bounds.max_value_bytes >> 20);
}

}  // namespace script_output

ScriptTableBounds TableBoundsOfOutputCap(std::size_t output_cap) {
  constexpr std::size_t kMost = std::numeric_limits<std::size_t>::max();
  return ScriptTableBounds{output_cap / 16, output_cap / 256, output_cap > kMost / 2 ? kMost : 2 * output_cap,
                           output_cap / 32, output_cap / 8};
}

ScriptRecordBounds RecordBoundsOfOutputCap(std::size_t output_cap) {
  return ScriptRecordBounds{output_cap / 32, output_cap / 8};
}

std::size_t RecordValueBytes(std::size_t fields, std::size_t text_bytes) {
  // A record is an object in its array; a field a member of it and a string value. Texts longer than the
  // strings hold in place cost their bytes besides (counted for every text, which overstates a little).
  constexpr std::size_t kRecord = 128;
  constexpr std::size_t kField = 192;
  return kRecord + kField * fields + text_bytes;
}

}  // namespace qxagent
