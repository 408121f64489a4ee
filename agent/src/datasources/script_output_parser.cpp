#include "datasources/script_output_parser.h"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datasources/script_output_scanner.h"
#include "datasources/script_table_rows.h"
#include "foundation/system/freed_memory.h"
#include "processes/child_process.h"

namespace qxagent {

namespace {

using script_output::Field;
using script_output::ForEachRecord;
using script_output::MakeCommandOutput;
using script_output::OutputScanner;
using script_output::ScannedOutput;

// The scan of a large output frees many MiB when it ends, in one piece or in many; they are given back to
// the system then, whether the output made a value or was refused.
class ReturnsScanMemory {
 public:
  explicit ReturnsScanMemory(std::string_view output) : large_(output.size() >= kFreedMemoryWorthReturning) {}
  ReturnsScanMemory(const ReturnsScanMemory&) = delete;
  ReturnsScanMemory& operator=(const ReturnsScanMemory&) = delete;
  ~ReturnsScanMemory() {
    if (large_) {
      ReturnFreedMemory();
    }
  }

 private:
  const bool large_;
};

// Calls `visit` with a zero of the narrowest offset type that can place every byte of `text`.
template <typename Visit>
decltype(auto) WithOffsetsOf(std::string_view text, Visit&& visit) {
  if (text.size() < std::numeric_limits<std::uint32_t>::max()) {
    return visit(std::uint32_t{0});
  }
  return visit(std::uint64_t{0});
}

Json MakeText(std::string_view text) {
  return Json(std::string(text));
}

template <typename Offset>
Json MakeRecord(const ScannedOutput<Offset>& scanned, const Field<Offset>* begin, const Field<Offset>* end) {
  Json::object record;
  for (const Field<Offset>* field = begin; field != end; ++field) {
    record.insert_or_assign(std::string(scanned.Name(*field)), MakeText(scanned.Value(*field)));
  }
  return Json(std::move(record));
}

Json MakeColumnNames(const std::vector<std::string_view>& columns) {
  Json::object names;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    names.insert_or_assign(std::string(columns[i]), Json(std::to_string(i)));
  }
  return Json(std::move(names));
}

}  // namespace

void ParseScriptOutputRecords(std::string_view output, std::vector<std::string>& columns,
                              std::vector<Json>& records, std::string& key_name) {
  WithOffsetsOf(output, [&](auto offset) {
    const ScannedOutput scanned = OutputScanner<decltype(offset)>().Scan(output);
    columns.assign(scanned.columns.begin(), scanned.columns.end());
    key_name.assign(scanned.key_name);
    records.reserve(records.size() + scanned.record_ends.size());
    ForEachRecord(scanned, [&records, &scanned](const auto* begin, const auto* end) {
      records.push_back(MakeRecord(scanned, begin, end));
    });
  });
}

Json ParseScriptOutputTable(std::string_view output, const ScriptTableBounds& bounds) {
  const ReturnsScanMemory returns(output);
  return WithOffsetsOf(output, [&](auto offset) {
    ScannedOutput scanned = OutputScanner<decltype(offset)>(bounds).Scan(output);
    if (scanned.columns.empty()) {
      // Every row would be an empty object, and the server is sent no table for it: none is made.
      return Json(Json::object{{"column_names", Json::object{}}, {"command_output", Json::object{}}});
    }
    Json column_names = MakeColumnNames(scanned.columns);
    Json rows = MakeCommandOutput(std::move(scanned), bounds);
    return Json(Json::object{{"column_names", std::move(column_names)}, {"command_output", std::move(rows)}});
  });
}

Json ParseScriptOutputTable(std::string_view output) {
  return ParseScriptOutputTable(output, TableBoundsOfOutputCap(process_tools::kChildOutputCap));
}

Json ParseScriptOutputList(std::string_view output) {
  return ParseScriptOutputList(output, RecordBoundsOfOutputCap(process_tools::kChildOutputCap));
}

Json ParseScriptOutputList(std::string_view output, const ScriptRecordBounds& bounds) {
  const ReturnsScanMemory returns(output);
  return WithOffsetsOf(output, [&](auto offset) {
    const ScannedOutput scanned = OutputScanner<decltype(offset)>(bounds).Scan(output);
    Json::array records;
    records.reserve(scanned.record_ends.size());
    ForEachRecord(scanned, [&records, &scanned](const auto* begin, const auto* end) {
      records.push_back(MakeRecord(scanned, begin, end));
    });
    return Json(std::move(records));
  });
}

}  // namespace qxagent
