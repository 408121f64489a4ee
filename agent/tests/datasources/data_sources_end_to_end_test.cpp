// The data sources as the agent core wires them: the mutable ordering, the agent's engine maker running
// real bash, the pool, the manager and the rule manager on a temporary states folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "datasources/data_source_engine.h"
#include "datasources/data_source_manager.h"
#include "datasources/data_source_pool.h"
#include "datasources/query_ordering.h"
#include "datasources/rule_manager.h"
#include "fakes/messages/recording_message_queue.h"
#include "foundation/json/json.h"
#include "support/temp_dir.h"
#include "support/test_settings.h"

namespace qxagent {
namespace {

// Two records parted by a blank line, each named by its QX_KEY. The raw string hands the
// backslashes to bash unchanged, where printf turns them into line ends. The other fields become
// numbered columns, Name "0" and Size "1", so the first record becomes "k1": {"0": "a", "1": "1"}.
constexpr char kKeyedRecordsScript[] =
    R"(printf 'QX_KEY: k1\nName: a\nSize: 1\n\nQX_KEY: k2\nName: b\nSize: 2\n')";

// Members are built in the order declared, and each initializer uses earlier ones, so the order
// matters. Destruction runs backwards: the rule manager goes before the data-source manager, and
// that before the pool. One ordering_ is shared by the engine maker, the pool and the manager, so
// a replaced ordering reaches all of them.
class DataSourcesEndToEndTest : public qxtest::TempDirTest {
 protected:
  std::filesystem::path states_ = dir_.path() / "states";
  AgentSettingsManager::Ptr settings_ = qxtest::MakeTestSettings(dir_);
  std::shared_ptr<IMutableDataSourceOrdering> ordering_ =
      MakeMutableDataSourceOrdering(MakeDataSourceQueryLess(QueryKindLess, DefaultDataSourceQueryLess));
  std::shared_ptr<IDataSourcePool> pool_ =
      MakeDataSourcePool(MakeDataSourceEngineMaker(ordering_), MakeCurrentOrderingLess(ordering_));
  std::shared_ptr<qxtest::RecordingMessageQueue> queue_ = std::make_shared<qxtest::RecordingMessageQueue>();
  // The callback supplies the "agent_version" seen in the replies, and queue_ receives them, so
  // the tests read results there and not from futures.
  std::shared_ptr<IDataSourceManager> manager_ =
      MakeDataSourceManager(MakeRuleStateStorageMaker(states_), pool_, MakeCurrentOrderingLess(ordering_),
                            queue_, settings_, [] { return std::string("1.2.3"); });
  // Uses the same states folder as the manager's rule storage.
  std::shared_ptr<IRuleManager> rules_ = MakeRuleManager(manager_, states_);
};

TEST_F(DataSourcesEndToEndTest, CommandScriptBecomesOneCommandOutput) {
  manager_->RunQuery(Json(Json::object{{"message_type", "COMMAND"},
                                       {"command_id", "42"},
                                       {"command_instance_id", "inst-1"},
                                       {"command_name", "inventory"},
                                       {"command_keep_stats", "1"},
                                       {"command_lang", "bash"},
                                       {"command_text", kKeyedRecordsScript}}));
  // The reply is made on another thread, so the test waits for it before reading the queue.
  ASSERT_TRUE(queue_->WaitForCount(1));
  const auto messages = queue_->Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].id, "");
  // Comparing the whole printed message also catches members that are missing or unexpected. The
  // command's name is absent from a successful reply, whereas the error form in the next test
  // carries it.
  EXPECT_EQ(
      messages[0].message.dump(),
      R"({"agent_id": "agent-1", "agent_version": "1.2.3", "column_names": {"Name": "0", "Size": "1"}, )"
      R"("command_id": "42", "command_instance_id": "inst-1", "command_keep_stats": "1", )"
      R"("command_output": {"k1": {"0": "a", "1": "1"}, "k2": {"0": "b", "1": "2"}}, )"
      R"("command_result": "ok", "message_type": "COMMAND_OUTPUT", "packet_index": "0", )"
      R"("total_packet_count": 1})");
}

// A 100 KB output whose first record has 4100 fields and whose 4099 other records hold only a key asks
// for 16.8 M cells, nearly all null: their nulls pass twice the output at the sixth row, and the COMMAND is
// answered with the ordinary error form, its text naming the rows made and the bounds.
TEST_F(DataSourcesEndToEndTest, CommandWhoseTablePassesItsBoundsIsAnsweredWithTheErrorForm) {
  // The shell's printf repeats its format for each argument. The second call therefore prints the
  // fields f0 to f4099 of record 0, and the third prints 4099 records, each after a blank line and
  // with a key only. That is 4100 records by 4100 columns, or 16,810,000 cells.
  manager_->RunQuery(Json(Json::object{
      {"message_type", "COMMAND"},
      {"command_id", "43"},
      {"command_instance_id", "inst-2"},
      {"command_name", "wide"},
      {"command_lang", "bash"},
      {"command_text",
       "printf 'QX_KEY: 0\\n'; printf 'f%d: x\\n' $(seq 0 4099); printf '\\nQX_KEY: %d\\n' $(seq 1 4099)"}}));
  ASSERT_TRUE(queue_->WaitForCount(1));
  const auto messages = queue_->Messages();
  ASSERT_EQ(messages.size(), 1u);
  // Printed only when it is the small error form.
  ASSERT_EQ(messages[0].message["command_output"].size(), 0u) << "a table was sent";
  // The text names 23 rows although the script prints 4100 records, so the table was given up long
  // before all of them were placed. The reply has neither "column_names" nor "command_output", and
  // the error text stands where a success has "ok".
  EXPECT_EQ(
      messages[0].message.dump(),
      R"({"agent_id": "agent-1", "agent_version": "1.2.3", "command_id": "43", )"
      R"("command_instance_id": "inst-2", "command_name": "wide", "command_result": "Data source output )"
      R"(makes a table of 23 rows by 4100 columns, past the bound of 2097152 rows, 4194304 cells, )"
      R"(262144 columns, 8388608 fields or 128 MiB printed; the query has no result.", "message_type": "COMMAND_OUTPUT", "packet_index": "0", )"
      R"("total_packet_count": 1})");
}

TEST_F(DataSourcesEndToEndTest, ServerRulesRunAndAreAnsweredUnderTheirQueryId) {
  // The rules are handed over before Start(). The rule has no stored state yet, so it is due at
  // once, and its frequency of 3600 seconds keeps it from coming due again during the test.
  rules_->OnRules(Json(Json::object{
      {"message_type", "DOWNLOAD_RULES_OUTPUT"},
      {"eTag", "e1"},
      {"timestamp", 1},
      {"alert_rules", Json::object{{"1000", Json::object{{"query_id", "1000"},
                                                         {"name", "software"},
                                                         {"eval_frequency", "3600"},
                                                         {"code_lang", "bash"},
                                                         {"eval_code", kKeyedRecordsScript}}}}}}));
  rules_->Start();
  ASSERT_TRUE(queue_->WaitForCount(1));
  const auto messages = queue_->Messages();
  // The rule is answered in the same form as a command: its query id appears as "command_id", and
  // the instance id is present but empty.
  EXPECT_EQ(
      messages[0].message.dump(),
      R"({"agent_id": "agent-1", "agent_version": "1.2.3", "column_names": {"Name": "0", "Size": "1"}, )"
      R"("command_id": "1000", "command_instance_id": "", )"
      R"("command_output": {"k1": {"0": "a", "1": "1"}, "k2": {"0": "b", "1": "2"}}, )"
      R"("command_result": "ok", "message_type": "COMMAND_OUTPUT", "packet_index": "0", )"
      R"("total_packet_count": 1})");
  EXPECT_EQ(rules_->GetRules()["eTag"].string_value(), "e1");
  // The file is read without further waiting, so the rule's start must be on disk by the time its
  // reply is queued. States are keyed by rule id.
  const Json state = Json::parse(qxtest::ReadFile(states_ / "rule_state.json"));
  EXPECT_FALSE(state["1000"]["previous_start"].string_value().empty()) << state.dump();
}

}  // namespace
}  // namespace qxagent
