#include "datasources/data_source_engine.h"

#include <chrono>
#include <utility>

#include "datasources/script_output_parser.h"
#include "foundation/errors/errors.h"
#include "foundation/log/log_excerpt.h"
#include "foundation/log/logger.h"
#include "processes/script_runner.h"

namespace qxagent {

namespace {

constexpr char kSetDefaultOrderingId[] = "set_default_query_ordering";
constexpr std::chrono::milliseconds kStopPoll{100};
// The values of the records that a COMMAND's log line shows, well past what its excerpt prints.
constexpr std::size_t kRecordsShownBytes = std::size_t{64} << 10;

// Reads the COMMAND member when the query has a "command_id", the other one otherwise.
const std::string& ReadScriptMember(const Json& query, const char* command_member, const char* other_member) {
  return query[HasCommandId(query) ? command_member : other_member].string_value();
}

class GenericEngine : public IDataSourceEngine {
 public:
  explicit GenericEngine(std::function<Json(Json)> callable) : callable_(std::move(callable)) {}

  Json Process(Json argument) override { return callable_(std::move(argument)); }

 private:
  // Constant after construction.
  const std::function<Json(Json)> callable_;
};

class ScriptEngine : public IDataSourceEngine {
 public:
  ScriptEngine(Json query, DataSourceStopFunc stop, std::chrono::milliseconds limit, std::size_t output_cap)
      : query_(std::move(query)), stop_(std::move(stop)), limit_(limit), output_cap_(output_cap) {}

  Json Process(Json /*argument*/) override {
    const std::string id = GetMessageId(query_);
    // The query's own text, not a copy: a script of many MiB is held once while it runs.
    const std::string& text = ReadScriptMember(query_, "command_text", "eval_code");
    const std::string lang = GetScriptLang(query_);
    const std::string name = GetScriptName(query_);
    if (HasCommandId(query_)) {
      QXLOG(qxlogger::TL::Info,
            "Process COMMAND message: command_id={}, command_name={}, lang={}, command_text(length)={}", id,
            name, lang, text.size());
    } else {
      QXLOG(qxlogger::TL::Info, "Process rule: query_id={}, name={}, lang={}, script_text(length)={}", id,
            name, lang, text.size());
    }
    std::string output = RunDataSourceScript(id, lang, text, limit_, stop_, output_cap_);
    Json result;
    if (!HasDatasourceId(query_)) {
      result = ParseScriptOutputTable(output, TableBoundsOfOutputCap(output_cap_));
    } else if (!ReadsEveryRecord(query_)) {
      result = ParseScriptOutputListHead(output, RecordBoundsOfOutputCap(output_cap_), kRecordsShownBytes);
    } else {
      // The records keep the output itself, where each is made again when it is read.
      result = ParseScriptOutputList(std::move(output), RecordBoundsOfOutputCap(output_cap_));
    }
    QXLOG(qxlogger::TL::Debug, "json output: {}", qxlogger::JsonLogExcerpt(result));
    return result;
  }

 private:
  // Constant after construction.
  const Json query_;
  const DataSourceStopFunc stop_;
  const std::chrono::milliseconds limit_;
  const std::size_t output_cap_;
};

class GenericEngineMaker : public IDataSourceEngineMaker {
 public:
  using Callable = std::function<std::shared_ptr<IDataSourceEngine>(Json, DataSourceStopFunc)>;

  explicit GenericEngineMaker(Callable callable) : callable_(std::move(callable)) {}

  std::shared_ptr<IDataSourceEngine> MakeDataSourceEngine(Json query,
                                                          DataSourceStopFunc stop) const override {
    return callable_(std::move(query), std::move(stop));
  }

 private:
  // Constant after construction.
  const Callable callable_;
};

class DataSourceEngineMaker : public IDataSourceEngineMaker {
 public:
  DataSourceEngineMaker(std::shared_ptr<IMutableDataSourceOrdering> ordering, std::chrono::milliseconds limit,
                        std::size_t output_cap)
      : ordering_(std::move(ordering)), limit_(limit), output_cap_(output_cap) {}

  std::shared_ptr<IDataSourceEngine> MakeDataSourceEngine(Json query,
                                                          DataSourceStopFunc stop) const override {
    const std::string id = GetMessageId(query);
    if (HasDatasourceId(query) && id == kSetDefaultOrderingId) {
      return MakeGenericEngine([ordering = ordering_](const Json&) {
        QXLOG(qxlogger::TL::Info, "Setting default data source query ordering");
        ordering->SetOrdering(MakeDataSourceQueryLess(DefaultQueryKindLess, DefaultDataSourceQueryLess));
        return Json();
      });
    }
    if (id.empty()) {
      return MakeGenericEngine(
          [](const Json&) -> Json { throw qxerrors::quorvex_error(qxerrors::kDataSourceEngineUnsupported); });
    }
    return MakeScriptEngine(std::move(query), std::move(stop), limit_, output_cap_);
  }

 private:
  // Constant after construction.
  const std::shared_ptr<IMutableDataSourceOrdering> ordering_;
  const std::chrono::milliseconds limit_;
  const std::size_t output_cap_;
};

}  // namespace

std::string GetScriptText(const Json& query) {
  return ReadScriptMember(query, "command_text", "eval_code");
}

std::string GetScriptLang(const Json& query) {
  return ReadScriptMember(query, "command_lang", "code_lang");
}

std::string GetScriptName(const Json& query) {
  return ReadScriptMember(query, "command_name", "name");
}

bool ReadsEveryRecord(const Json& query) {
  return HasDatasourceId(query) && !HasCommandId(query) && !HasQueryId(query) &&
         query["message_type"].string_value().empty();
}

std::string RunDataSourceScript(const std::string& id, const std::string& lang, const std::string& script,
                                std::chrono::milliseconds timeout, const DataSourceStopFunc& stop,
                                std::size_t output_cap) {
  // A table made of the first 64 MiB would be a wrong answer that looks right, so once the output passes
  // the cap the answer is settled: the run is stopped then (an endless writer such as `exec yes` would
  // otherwise hold the pool, and every query behind it, until its limit) and answered "cut".
  process_tools::LaunchResult result = process_tools::RunScript(
      lang, script, {}, timeout, stop, kStopPoll, output_cap, process_tools::OutputPastCap::kStopRun);
  // In this order: a run that was cut short has no meaningful exit code.
  if (result.IsTimedOut()) {
    throw qxerrors::quorvex_error(qxerrors::kRuleEngineTimedOut);
  }
  if (stop && stop()) {
    throw qxerrors::quorvex_error(qxerrors::kRuleEngineTerminated);
  }
  if (result.output_cut) {
    QXLOG(qxlogger::TL::Warning, "Datasource {} output passed {} bytes and was cut", id, output_cap);
    throw qxerrors::quorvex_error(qxerrors::kDataSourceOutputCut, output_cap >> 20);
  }
  if (result.GetExitCode() != 0) {
    throw qxerrors::quorvex_error(qxerrors::kRuleEngineExitCode, result.GetExitCode());
  }
  if (result.std_err.has_value()) {
    QXLOG(qxlogger::TL::Info, "Datasource {} errors:\n{}", id, qxlogger::LogExcerpt(*result.std_err));
  }
  // Moved out, not copied: an output of many MiB is held once.
  std::string output = std::move(result.std_out).value_or(std::string());
  QXLOG(qxlogger::TL::Debug, "Script output: {}", qxlogger::LogExcerpt(output));
  return output;
}

std::shared_ptr<IDataSourceEngine> MakeGenericEngine(std::function<Json(Json)> callable) {
  return std::make_shared<GenericEngine>(std::move(callable));
}

std::shared_ptr<IDataSourceEngine> MakeScriptEngine(Json query, DataSourceStopFunc stop,
                                                    std::chrono::milliseconds script_limit,
                                                    std::size_t output_cap) {
  return std::make_shared<ScriptEngine>(std::move(query), std::move(stop), script_limit, output_cap);
}

std::shared_ptr<IDataSourceEngineMaker> MakeGenericEngineMaker(
    std::function<std::shared_ptr<IDataSourceEngine>(Json, DataSourceStopFunc)> callable) {
  return std::make_shared<GenericEngineMaker>(std::move(callable));
}

std::shared_ptr<IDataSourceEngineMaker> MakeDataSourceEngineMaker(
    std::shared_ptr<IMutableDataSourceOrdering> ordering, std::chrono::milliseconds script_limit,
    std::size_t output_cap) {
  return std::make_shared<DataSourceEngineMaker>(std::move(ordering), script_limit, output_cap);
}

}  // namespace qxagent
