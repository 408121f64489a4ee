// The errors of script outputs past their bounds (script_output_parser.h), raised by the record scanner
// while it scans and by the table's budget while the table is planned.
//
// Threads:  no state; any thread.
// Errors:   RefuseTable raises quorvex_error kDataSourceTableTooLarge, RefuseRecords
//           kDataSourceRecordsTooLarge, each naming the counts found and the bounds.
// Blocking: never.
#pragma once

#include <cstddef>

#include "datasources/script_output_parser.h"

namespace qxagent::script_output {

[[noreturn]] void RefuseTable(const ScriptTableBounds& bounds, std::size_t rows, std::size_t columns);

[[noreturn]] void RefuseRecords(const ScriptRecordBounds& bounds, std::size_t records, std::size_t fields);

[[noreturn]] void RefuseRecordValues(const ScriptRecordBounds& bounds, std::size_t records,
                                     std::size_t fields, std::size_t value_bytes);

}  // namespace qxagent::script_output
