#include "datasources/script_output_parser.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datasources/script_output_scanner.h"
#include "datasources/script_table_budget.h"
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
using script_output::TableBudget;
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

// Where a record lies in the output: from its first field's name to its last field's value. The lines
// between hold its fields and no empty line, so a scan of them alone finds the record's fields again.
template <typename Offset>
struct RecordSpan {
  Offset begin;
  Offset end;
};

// The records of a record form as places in the output, 8 bytes a record beside the output's text, where a
// record made as a value costs some hundred bytes a field; each is made when the array reads it.
template <typename Offset>
struct RecordPlaces {
  RecordPlaces() = default;
  RecordPlaces(const RecordPlaces&) = delete;
  RecordPlaces& operator=(const RecordPlaces&) = delete;
  // What the records held, and what a reader made of them, is given back when they go once they are
  // worth many MiB as values: the output read for them lies in the heap besides.
  ~RecordPlaces() {
    if (value_bytes >= kFreedMemoryWorthReturning) {
      std::string().swap(text);
      std::vector<RecordSpan<Offset>>().swap(spans);
      ReturnFreedMemory();
    }
  }

  Json Make(std::size_t index) const {
    const std::string_view record(text.data() + spans[index].begin, spans[index].end - spans[index].begin);
    Json made;
    OutputScanner<Offset> scanner;
    scanner.Quiet();
    scanner.VisitEachRecord([&made](const ScannedOutput<Offset>& scanned, const auto* begin,
                                    const auto* end) { made = MakeRecord(scanned, begin, end); });
    scanner.Scan(record);
    return made;
  }

  std::string text;
  std::vector<RecordSpan<Offset>> spans;
  // What the records cost as values, as RecordValueBytes reckons them.
  std::size_t value_bytes = 0;
};

template <typename Offset>
Json MakeColumnNames(const ScannedOutput<Offset>& scanned) {
  Json::object names;
  for (std::size_t i = 0; i < scanned.columns.size(); ++i) {
    names.insert_or_assign(std::string(scanned.Column(i)), Json(std::to_string(i)));
  }
  return Json(std::move(names));
}

// Stops the budget's scan of a table too narrow to judge first.
struct NarrowTable {};

// A wide table is counted against its bounds before any of it is made, and refused then as its making
// would refuse it; a table of fewer columns is made at once, having cost this scan up to its first
// record with a column.
template <typename Offset>
void JudgeWideTable(std::string_view output, const ScriptTableBounds& bounds) {
  TableBudget<Offset> budget(bounds, output);
  OutputScanner<Offset> scanner(bounds);
  scanner.Quiet();
  scanner.VisitEachRecord(
      [&budget](const ScannedOutput<Offset>& scanned, const auto* begin, const auto* end) {
        if (!budget.OnRecord(scanned, begin, end)) {
          throw NarrowTable{};
        }
      });
  try {
    const ScannedOutput scanned = scanner.Scan(output);
    if (!scanned.columns.empty()) {
      budget.Finish(scanned);
    }
  } catch (const NarrowTable&) {
    return;
  }
}

// The record form of `output`, which is `*owned` when that is given: the array keeps it then, and a copy
// of `output` otherwise, made once the output has passed its bounds.
Json MakeRecordList(std::string_view output, std::string* owned, const ScriptRecordBounds& bounds) {
  const ReturnsScanMemory returns(output);
  return WithOffsetsOf(output, [&](auto offset) {
    using Offset = decltype(offset);
    // The first scan counts what the records will cost, so that records past the bound cost nothing made;
    // the second keeps where each record lies: its fields are made again from there when it is read.
    std::size_t count = 0;
    std::size_t fields = 0;
    std::size_t cost = 0;
    OutputScanner<Offset> counter(bounds);
    counter.VisitEachRecord([&](const ScannedOutput<Offset>&, const auto* begin, const auto* end) {
      ++count;
      fields += static_cast<std::size_t>(end - begin);
      cost += RecordCost(begin, end);
      if (cost > bounds.max_value_bytes) {
        RefuseRecordValues(bounds, count, fields, cost);
      }
    });
    counter.Scan(output);
    auto records = std::make_shared<RecordPlaces<Offset>>();
    records->spans.reserve(count);
    OutputScanner<Offset> placer(bounds);
    placer.VisitEachRecord([&records](const ScannedOutput<Offset>&, const auto* begin, const auto* end) {
      records->spans.push_back(
          RecordSpan<Offset>{begin->name_begin, (end - 1)->value_begin + (end - 1)->value_size});
    });
    placer.Scan(output);
    records->text = owned != nullptr ? std::move(*owned) : std::string(output);
    records->value_bytes = cost;
    return Json::lazy_array(
        count, [records = std::move(records)](std::size_t index) { return records->Make(index); });
  });
}

}  // namespace

void ParseScriptOutputRecords(std::string_view output, std::vector<std::string>& columns,
                              std::vector<Json>& records, std::string& key_name) {
  WithOffsetsOf(output, [&](auto offset) {
    const ScannedOutput scanned = OutputScanner<decltype(offset)>().Scan(output);
    columns.clear();
    columns.reserve(scanned.columns.size());
    for (std::size_t column = 0; column < scanned.columns.size(); ++column) {
      columns.emplace_back(scanned.Column(column));
    }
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
    JudgeWideTable<Offset>(output, bounds);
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
    Json column_names = MakeColumnNames(scanned);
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
  return MakeRecordList(output, nullptr, bounds);
}

Json ParseScriptOutputList(std::string&& output, const ScriptRecordBounds& bounds) {
  return MakeRecordList(output, &output, bounds);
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
