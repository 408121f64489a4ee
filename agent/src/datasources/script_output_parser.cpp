#include "datasources/script_output_parser.h"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datasources/script_output_scanner.h"
#include "datasources/script_table_maker.h"
#include "foundation/system/freed_memory.h"
#include "processes/child_process.h"

namespace qxagent {

namespace {

using script_output::Field;
using script_output::ForEachRecord;
using script_output::OutputScanner;
using script_output::RefuseRecordValues;
using script_output::ScannedOutput;
using script_output::TableMaker;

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

template <typename Offset>
std::size_t RecordCost(const Field<Offset>* begin, const Field<Offset>* end) {
  std::size_t texts = 0;
  for (const Field<Offset>* field = begin; field != end; ++field) {
    texts += static_cast<std::size_t>(field->name_size) + static_cast<std::size_t>(field->value_size);
  }
  return RecordValueBytes(static_cast<std::size_t>(end - begin), texts);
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
    using Offset = decltype(offset);
    // Each record makes its row as it ends, so that no record's fields are kept past it.
    TableMaker<Offset> maker(bounds, output);
    OutputScanner<Offset> scanner(bounds);
    scanner.VisitEachRecord([&maker](const ScannedOutput<Offset>& scanned, const auto* begin,
                                     const auto* end) { maker.OnRecord(scanned, begin, end); });
    const ScannedOutput scanned = scanner.Scan(output);
    if (scanned.columns.empty()) {
      // Every row would be an empty object, and the server is sent no table for it: none is made.
      return Json(Json::object{{"column_names", Json::object{}}, {"command_output", Json::object{}}});
    }
    Json column_names = MakeColumnNames(scanned.columns);
    Json rows = maker.Finish(scanned);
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
    using Offset = decltype(offset);
    // The first scan counts what the records will cost, so that records past the bound cost nothing made.
    std::size_t records = 0;
    std::size_t fields = 0;
    std::size_t cost = 0;
    OutputScanner<Offset> counter(bounds);
    counter.VisitEachRecord([&](const ScannedOutput<Offset>&, const auto* begin, const auto* end) {
      ++records;
      fields += static_cast<std::size_t>(end - begin);
      cost += RecordCost(begin, end);
      if (cost > bounds.max_value_bytes) {
        RefuseRecordValues(bounds, records, fields, cost);
      }
    });
    counter.Scan(output);
    Json::array made;
    made.reserve(records);
    OutputScanner<Offset> maker(bounds);
    maker.VisitEachRecord([&made](const ScannedOutput<Offset>& scanned, const auto* begin, const auto* end) {
      made.push_back(MakeRecord(scanned, begin, end));
    });
    maker.Scan(output);
    return Json(std::move(made));
  });
}

Json ParseScriptOutputListHead(std::string_view output, const ScriptRecordBounds& bounds,
                               std::size_t head_bytes) {
  const ReturnsScanMemory returns(output);
  return WithOffsetsOf(output, [&](auto offset) {
    using Offset = decltype(offset);
    Json::array made;
    std::size_t cost = 0;
    OutputScanner<Offset> scanner(bounds);
    scanner.VisitEachRecord([&](const ScannedOutput<Offset>& scanned, const auto* begin, const auto* end) {
      if (cost > head_bytes) {
        return;
      }
      cost += RecordCost(begin, end);
      if (cost <= head_bytes) {
        made.push_back(MakeRecord(scanned, begin, end));
      }
    });
    scanner.Scan(output);
    return Json(std::move(made));
  });
}

}  // namespace qxagent
