#include "datasources/data_source_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "datasources/query_ordering.h"
#include "foundation/errors/errors.h"
#include "foundation/json/json.h"
#include "support/log_capture.h"
#include "support/qx_error.h"

namespace qxagent {
namespace {

constexpr char kTwoRecordsScript[] = R"(printf 'Name: a\nSize: 1\n\nName: b\nSize: 2\n')";

Json Command(const std::string& script, const std::string& lang = "bash") {
  return Json(Json::object{{"command_id", "c1"},
                           {"command_name", "inventory"},
                           {"command_lang", lang},
                           {"command_text", script},
                           {"command_instance_id", "i1"}});
}

Json Rule(const std::string& script) {
  return Json(
      Json::object{{"query_id", "1000"}, {"name", "software"}, {"code_lang", "bash"}, {"eval_code", script}});
}

Json DataSourceQuery(const std::string& script) {
  return Json(Json::object{
      {"datasource_id", "1000"}, {"name", "software"}, {"code_lang", "bash"}, {"eval_code", script}});
}

class DataSourceEngineTest : public ::testing::Test {
 protected:
  Json Run(
      const Json& query, DataSourceStopFunc stop = [] { return false; }) {
    return maker_->MakeDataSourceEngine(query, std::move(stop))->Process(Json());
  }

  std::shared_ptr<IMutableDataSourceOrdering> ordering_ =
      MakeMutableDataSourceOrdering(MakeDataSourceQueryLess(QueryKindLess, DefaultDataSourceQueryLess));
  std::shared_ptr<IDataSourceEngineMaker> maker_ = MakeDataSourceEngineMaker(ordering_);
  qxtest::LogCapture log_;
};

TEST_F(DataSourceEngineTest, RunsScriptsAndReturnsTheFormOfTheirQuery) {
  const char* table =
      R"({"column_names": {"Name": "0", "Size": "1"}, "command_output": {"none": {"0": "b", "1": "2"}}})";
  EXPECT_EQ(Run(Command(kTwoRecordsScript)).dump(), table);
  EXPECT_TRUE(log_->Contains(
      "Process COMMAND message: command_id=c1, command_name=inventory, lang=bash, command_text(length)=" +
      std::to_string(std::string(kTwoRecordsScript).size())));
  EXPECT_EQ(Run(Rule(kTwoRecordsScript)).dump(), table);
  EXPECT_TRUE(log_->Contains("Process rule: query_id=1000, name=software, lang=bash, script_text(length)="));
  EXPECT_EQ(Run(DataSourceQuery(kTwoRecordsScript)).dump(),
            R"([{"Name": "a", "Size": "1"}, {"Name": "b", "Size": "2"}])");
  EXPECT_TRUE(log_->Contains(R"(json output: [{"Name": "a")"));
}

TEST_F(DataSourceEngineTest, ReadsTheCommandMembersOnlyWhenTheQueryHasACommandId) {
  // A rule carrying "command_text" still runs its "eval_code".
  Json::object rule = Rule("printf 'From: eval_code\\n'").object_items();
  rule["command_text"] = "printf 'From: command_text\\n'";
  EXPECT_EQ(Run(Json(rule))["command_output"]["none"]["0"].string_value(), "eval_code");
  EXPECT_EQ(GetScriptName(Json(rule)), "software");
  EXPECT_EQ(GetScriptLang(Command("x", "sh")), "sh");
}

TEST_F(DataSourceEngineTest, ReportsScriptFailuresByTheirCodes) {
  try {
    Run(Command("printf 'A: 1\\n'; exit 3"));
    ADD_FAILURE() << "exit 3 raised nothing";
  } catch (const qxerrors::quorvex_error& error) {
    EXPECT_EQ(error.GetCode(), 1541);
    EXPECT_STREQ(error.what(), "Rule engine failed with code 3.");
  }
  EXPECT_QX_ERROR(Run(Command("printf 'A: 1\\n'", "PowerShell")), 1795);
  EXPECT_QX_ERROR(Run(Command("printf 'A: 1\\n'", "")), 1795);
}

TEST_F(DataSourceEngineTest, ScriptOverItsLimitFailsWithTimeout) {
  maker_ = MakeDataSourceEngineMaker(ordering_, std::chrono::milliseconds(300));
  EXPECT_QX_ERROR(Run(Command("sleep 5")), 1539);
}

// A table parsed from the first part of a cut output would look like a true answer: a cut output fails
// the query with a text that says why, and the control under the cap still parses.
TEST_F(DataSourceEngineTest, OutputPastTheCapFailsTheQueryWithItsOwnError) {
  constexpr std::size_t kCap = std::size_t{1} << 20;
  maker_ = MakeDataSourceEngineMaker(ordering_, kDataSourceScriptLimit, kCap);
  // Under the cap: parsed as ever.
  EXPECT_EQ(Run(DataSourceQuery(kTwoRecordsScript)).array_items().size(), 2u);
  try {
    Run(Command("yes 'Name: a' | head -c 3000000"));
    ADD_FAILURE() << "a cut output raised nothing";
  } catch (const qxerrors::quorvex_error& error) {
    EXPECT_EQ(error.GetCode(), qxerrors::kDataSourceOutputCut);
    EXPECT_STREQ(error.what(), "Data source output passed 1 MiB and was cut; the query has no result.");
  }
  EXPECT_TRUE(log_->Contains("Datasource c1 output passed 1048576 bytes and was cut"));
  EXPECT_FALSE(log_->Contains("json output: {\"column_names\": {\"Name\""));
}

// `exec yes` never ends: the query is answered "cut" as soon as its output passes the cap, not at its
// limit, and the next query runs at once.
TEST_F(DataSourceEngineTest, EndlessOutputIsAnsweredCutAtTheCapNotAtTheLimit) {
  constexpr std::size_t kCap = std::size_t{1} << 20;
  // A limit that only a failing test reaches: it would answer 1539.
  maker_ = MakeDataSourceEngineMaker(ordering_, std::chrono::seconds(60), kCap);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_QX_ERROR(Run(Command("exec yes 'Name: a'")), qxerrors::kDataSourceOutputCut);
  EXPECT_QX_ERROR(Run(DataSourceQuery("yes & exec yes")), qxerrors::kDataSourceOutputCut);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(Run(DataSourceQuery(kTwoRecordsScript)).array_items().size(), 2u);
}

// A first record of the key and `columns` fields, then `rows - 1` records holding only a key: rows x
// columns cells, nearly all null, from a few bytes of output a cell.
std::string WideFirstRecordThenKeysScript(int columns, int rows) {
  return "printf 'QX_KEY: 0\\n'; printf 'f%d: x\\n' $(seq 0 " + std::to_string(columns - 1) +
         "); printf '\\nQX_KEY: %d\\n' $(seq 1 " + std::to_string(rows - 1) + ")";
}

// The output cap sets the table's bounds: with a 1 MiB cap, 64 Ki cells, 4 Ki columns and 2 MiB printed. A
// table past them fails the query with its own error,
// which names them and the rows made when it passed them; the record form of the same output, whose size
// follows the output's, is not bounded; a table under them is made as ever.
TEST_F(DataSourceEngineTest, TablePastTheBoundsOfTheOutputCapFailsTheQueryWithItsOwnError) {
  constexpr std::size_t kCap = std::size_t{1} << 20;
  maker_ = MakeDataSourceEngineMaker(ordering_, kDataSourceScriptLimit, kCap);
  const std::string past = WideFirstRecordThenKeysScript(600, 600);
  try {
    Run(Command(past));
    ADD_FAILURE() << "a table of 360000 cells raised nothing";
  } catch (const qxerrors::quorvex_error& error) {
    EXPECT_EQ(error.GetCode(), qxerrors::kDataSourceTableTooLarge);
    EXPECT_STREQ(
        error.what(),
        "Data source output makes a table of 110 rows by 600 columns, past the bound of 32768 rows, 65536 cells, 4096 columns, 131072 fields or 2 MiB printed; the query has no result.");
  }
  EXPECT_EQ(Run(DataSourceQuery(past)).array_items().size(), 600u);

  // 250 x 250 cells print 800 KB of nulls from 3 KB of output: a sparse table of a small output is answered.
  const Json table = Run(Command(WideFirstRecordThenKeysScript(250, 250)));
  EXPECT_EQ(table["column_names"].size(), 250u);
  EXPECT_EQ(table["command_output"].size(), 250u);
  EXPECT_EQ(table["command_output"]["0"]["249"].string_value(), "x");
  EXPECT_TRUE(table["command_output"]["249"]["0"].is_null());
}

TEST_F(DataSourceEngineTest, StopRequestWinsOverTheExitCode) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_QX_ERROR(Run(Command("sleep 30"), [] { return true; }), 1540);
  // Bounds a stop that is not honoured; the script itself would take 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_QX_ERROR(Run(Command("exit 7"), [] { return true; }), 1540);
}

TEST_F(DataSourceEngineTest, StandardErrorIsOnlyLogged) {
  const Json result = Run(Command("echo oops >&2; printf 'A: 1\\n'"));
  EXPECT_EQ(result["command_output"]["none"]["0"].string_value(), "1");
  EXPECT_TRUE(log_->Contains("Datasource c1 errors:\n\toops"));
}

// The server's command id and name and the script's standard error wrote lines into the log that passed
// for the agent's own.
TEST_F(DataSourceEngineTest, CommandNamesAndStandardErrorAreLoggedEscaped) {
  const std::string forged = "2026/12/14 09:00:00.000+0000[1-1-1] FORGED";
  Json::object command =
      Command("echo e1 >&2; printf '" + forged + "\\033[2J\\n' >&2; printf 'A: 1\\n'").object_items();
  command["command_id"] = "c1\n" + forged;
  command["command_name"] = "inv\x1b[31m";
  EXPECT_EQ(Run(Json(command))["command_output"]["none"]["0"].string_value(), "1");
  EXPECT_TRUE(log_->Contains("Process COMMAND message: command_id=c1\\n" + forged +
                             ", command_name=inv\\x1b[31m, lang=bash"));
  // The heading keeps its own line break; the text under it is one line.
  EXPECT_TRUE(log_->Contains("Datasource c1\\n" + forged + " errors:\n\te1\\n" + forged + "\\x1b[2J\\n"));
  for (const std::string& text : log_->Texts()) {
    EXPECT_EQ(text.find("\n2026"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  }
}

TEST_F(DataSourceEngineTest, QueryWithoutIdIsNotSupported) {
  const Json query(Json::object{{"code_lang", "bash"}, {"eval_code", "printf 'A: 1\\n'"}, {"command_id", 5}});
  EXPECT_QX_ERROR(Run(query), 1542);
}

TEST_F(DataSourceEngineTest, SwitchQueryReplacesTheOrderingAndReturnsNull) {
  const QueryLess less = MakeCurrentOrderingLess(ordering_);
  const Json rule(Json::object{{"query_id", "5"}});
  const Json command(Json::object{{"command_id", "9"}});
  ASSERT_TRUE(less(rule, command));

  EXPECT_TRUE(Run(Json(Json::object{{"datasource_id", "set_default_query_ordering"}})).is_null());
  EXPECT_TRUE(log_->Contains("Setting default data source query ordering"));
  EXPECT_FALSE(less(rule, command));
  EXPECT_TRUE(less(command, rule));
}

TEST_F(DataSourceEngineTest, SwitchNeedsTheDatasourceMember) {
  // The same id as a COMMAND is an ordinary script query.
  const Json command(Json::object{{"command_id", "set_default_query_ordering"},
                                  {"command_lang", "bash"},
                                  {"command_text", "printf 'A: 1\\n'"}});
  EXPECT_EQ(Run(command)["command_output"]["none"]["0"].string_value(), "1");
  EXPECT_FALSE(log_->Contains("Setting default data source query ordering"));
}

TEST_F(DataSourceEngineTest, ParsesFiftyThousandRecordsOfARealScript) {
  const Json records = Run(DataSourceQuery("printf 'Name: %s\\n\\n' {1..50000}"));
  ASSERT_EQ(records.array_items().size(), 50000u);
  EXPECT_EQ(records[0].dump(), R"({"Name": "1"})");
  EXPECT_EQ(records[49999].dump(), R"({"Name": "50000"})");
}

// A query with a "datasource_id" that the data-source manager answers (a COMMAND with or without a
// "command_id", a rule) is answered "Unexpected data source output." whatever its records, so the engine
// makes only the records its log line shows (a whole record form of 100,000 records of four fields costs
// some 80 MiB); a batch action's data-source check, which reads them, still gets every record.
TEST_F(DataSourceEngineTest, OnlyABatchChecksQueryMakesEveryRecord) {
  const std::string script = "printf 'a:%s\\nc:d\\n\\n' {1..50000}";
  struct Case {
    const char* name;
    Json query;
    bool every_record;
  };
  const Case cases[] = {
      {"COMMAND with a command_id",
       Json(Json::object{{"message_type", "COMMAND"},
                         {"command_id", "c1"},
                         {"command_lang", "bash"},
                         {"command_text", script},
                         {"datasource_id", "1000"}}),
       false},
      {"COMMAND without a command_id",
       Json(Json::object{{"message_type", "COMMAND"},
                         {"datasource_id", "1000"},
                         {"code_lang", "bash"},
                         {"eval_code", script}}),
       false},
      {"rule with a datasource_id",
       Json(Json::object{
           {"query_id", "7"}, {"datasource_id", "1000"}, {"code_lang", "bash"}, {"eval_code", script}}),
       false},
      {"batch check", DataSourceQuery(script), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json records = Run(c.query);
    ASSERT_TRUE(records.is_array());
    EXPECT_EQ(records[0].dump(), R"({"a": "1", "c": "d"})");
    if (c.every_record) {
      EXPECT_EQ(records.size(), 50000u);
    } else {
      EXPECT_GT(records.size(), 10u);
      EXPECT_LT(records.size(), 1000u);
    }
  }
}

// Found from outside: 1.5 Mi records of one short field, 7.5 MiB inside the 64 MiB cap, were refused by a
// record bound of one per 64 bytes of the cap. With a 1 MiB cap, a batch check of 1.5 times that many is
// answered whole, as the table of the same output is; one record past one per 32 bytes of the cap fails
// the query with its own error.
TEST_F(DataSourceEngineTest, ShortRecordsWithinTheCapAreAnswered) {
  constexpr std::size_t kCap = std::size_t{1} << 20;
  maker_ = MakeDataSourceEngineMaker(ordering_, kDataSourceScriptLimit, kCap);
  const std::string within = "printf 'a:%s\\n\\n' {1.." + std::to_string(kCap * 3 / 128) + "}";
  const Json records = Run(DataSourceQuery(within));
  ASSERT_EQ(records.size(), kCap * 3 / 128);
  EXPECT_EQ(records[kCap * 3 / 128 - 1].dump(), R"({"a": "24576"})");
  EXPECT_EQ(Run(Command(within))["command_output"]["none"]["0"].string_value(), "24576");
  const std::string past = "printf 'a:%s\\n\\n' {1.." + std::to_string(kCap / 32 + 1) + "}";
  EXPECT_QX_ERROR(Run(DataSourceQuery(past)), qxerrors::kDataSourceRecordsTooLarge);
}

}  // namespace
}  // namespace qxagent
