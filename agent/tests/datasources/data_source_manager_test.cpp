/*
 * Drives a data source manager through its public calls and checks the replies it enqueues, the
 * rules it starts and the start times it stores. A COMMAND passed to RunQuery, or a rule found due
 * in a scheduling pass, goes through the real pool to a scripted engine, and its answer lands in a
 * recording queue. Passes and engines run beside the test thread, so the tests wait on replies,
 * log lines, blocked engines or full passes before they check. Time moves only when a test sets
 * the fake clock. A query marked with "block" holds the engine until Open, which lets a test build
 * up a known backlog behind it.
 */
#include "datasources/data_source_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "datasources/data_source_pool.h"
#include "datasources/fake_clock.h"
#include "datasources/query_ordering.h"
#include "datasources/rule_manager.h"
#include "datasources/scripted_engines.h"
#include "fakes/foundation/fake_storage.h"
#include "fakes/messages/recording_message_queue.h"
#include "foundation/errors/errors.h"
#include "foundation/json/json.h"
#include "foundation/storage/memory_storage.h"
#include "messages/message_policy.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_settings.h"

namespace qxagent {
namespace {

using namespace std::chrono_literals;

// The time in seconds at which the fake clock starts. Stored starts are the decimal text of such a
// value, so tests compare them with std::to_string(kT0 + n).
constexpr std::int64_t kT0 = 1700000000;

// A key in `extra` replaces the same key in `base`; one test case uses this to turn
// command_instance_id into null. `base` is a copy, so the caller's object stays as it was.
Json With(Json::object base, const Json::object& extra) {
  for (const auto& [key, value] : extra) {
    base[key] = value;
  }
  return Json(std::move(base));
}

// `frequency` is a Json, not a string, so that a test can also pass a period of the wrong type,
// such as the number 60. The tag equals the name, which lets RunsOfTag count engine runs by rule
// name.
Json Rule(const std::string& query_id, const std::string& name, Json frequency,
          const Json::object& extra = {}) {
  return With({{"query_id", query_id},
               {"name", name},
               {"eval_frequency", std::move(frequency)},
               {"code_lang", "bash"},
               {"eval_code", "true"},
               {"tag", name}},
              extra);
}

// The keys of `rules` name the rules for GetRule and for the state storages; they are separate
// from the query_id, under which the replies are sent.
Json Rules(const Json::object& rules) {
  return Json(Json::object{{"eTag", "e1"}, {"alert_rules", rules}});
}

// The tag depends on the id alone, so RunsOfTag counts all instances of one command id together.
// `extra` also carries the script for the engine: "result", "exit_code" or "block".
Json ManagerCommand(const std::string& id, const std::string& instance, const Json::object& extra = {}) {
  return With({{"message_type", "COMMAND"},
               {"command_id", id},
               {"command_instance_id", instance},
               {"command_name", "cmd-" + id},
               {"command_lang", "bash"},
               {"command_text", "true"},
               {"tag", "command-" + id}},
              extra);
}

// One column and one row. `value` is pasted into the JSON text unescaped, so it must hold no quote
// or backslash.
Json Table(const std::string& value) {
  return Json::parse(R"({"column_names": {"Name": "0"}, "command_output": {"none": {"0": ")" + value +
                     R"("}}})");
}

// The reply fields that every COMMAND_OUTPUT of these tests carries, plus `fields`.
Json Reply(const Json::object& fields) {
  // Tests compare whole replies with this, so a surplus field fails as surely as a missing one.
  // Types count too: packet_index is text while total_packet_count is a number.
  return With({{"message_type", "COMMAND_OUTPUT"},
               {"agent_id", "agent-1"},
               {"agent_version", "9.8.7"},
               {"packet_index", "0"},
               {"total_packet_count", 1}},
              fields);
}

// Storages whose Read fails for the given keys; the others are memory storages.
std::shared_ptr<IStorageMaker> FailingReads(std::set<std::string> failing) {
  return std::make_shared<qxtest::FakeStorageMaker>(
      MakeMemoryStorageMaker(), [failing = std::move(failing)](const std::string& key) {
        qxtest::FakeStorage::Hooks hooks;
        if (failing.count(key) != 0) {
          // Making the storage still succeeds; the error comes only when the state is read, which
          // is the point at which the manager has to cope with it.
          hooks.before_read = [] {
            throw qxerrors::quorvex_error(qxerrors::kFailedToReadFile, "rule_state.json");
          };
        }
        return hooks;
      });
}

// The manager with the real pool, scripted engines, a fake clock read once per pass, a short period, a
// recording message queue and, unless a test says otherwise, memory state storages.
class DataSourceManagerTest : public qxtest::TempDirTest {
 protected:
  void SetUp() override { StartManager(MakeMemoryStorageMaker()); }

  void StartManager(std::shared_ptr<IStorageMaker> states) {
    // The old manager goes first, so that two managers do not schedule side by side on the same
    // pool, queue and clock.
    manager_.reset();
    states_ = std::move(states);
    manager_ = MakeDataSourceManager(
        states_, pool_, MakeCurrentOrderingLess(ordering_), queue_, settings_,
        [] { return std::string("9.8.7"); }, [this] { return clock_.Now(); }, 5ms);
  }

  // Sets the rules, holding each rule's state storage: a memory storage forgets what nobody holds.
  void SetRules(const Json& document) {
    for (const auto& [key, rule] : document["alert_rules"].object_items()) {
      // This must come before the manager gets the rules, so that a start it stores is still there
      // when PreviousStart looks for it.
      held_.push_back(states_->Make(key));
    }
    manager_->SetRules(document);
  }

  // The clock can tell passes apart because the manager reads it once in each. A failed ASSERT
  // here leaves only this helper; the calling test goes on.
  void FullPass() { ASSERT_TRUE(clock_.WaitForFullPass()); }

  // Makes a second storage for the same key, which sees what the manager wrote as long as held_
  // keeps the first alive. A rule without a stored start gives an empty string.
  std::string PreviousStart(const std::string& key) {
    return states_->Make(key)->Read()["previous_start"].string_value();
  }

  // Counts how often the scheduler started a rule, by its log lines. A start that is merged into a
  // waiting query counts here but not in RunsOfTag, so the two can differ, as with 2 starts and 1
  // engine run.
  int Runs(const std::string& name) { return log_->Count("Running rule: " + name); }

  // Counts queries that reached an engine. A query without a tag counts under the empty tag, which
  // is how a test looks for the ordering switch.
  int RunsOfTag(const std::string& tag) {
    int count = 0;
    for (const Json& query : engines_.Ran()) {
      count += query["tag"].string_value() == tag ? 1 : 0;
    }
    return count;
  }

  // The replies with `command_id`, in order; each must have been enqueued with an empty id.
  std::vector<Json> RepliesTo(const std::string& command_id) {
    std::vector<Json> replies;
    for (const auto& enqueued : queue_->Messages()) {
      EXPECT_EQ(enqueued.id, "");
      if (enqueued.message["command_id"].string_value() == command_id) {
        replies.push_back(enqueued.message);
      }
    }
    return replies;
  }

  qxtest::LogCapture log_;
  AgentSettingsManager::Ptr settings_ = qxtest::MakeTestSettings(dir_);
  qxtest::FakeClock clock_{kT0};
  // One ordering object is shared by the engines, the pool and the manager. The last two look up
  // the current ordering through it, so a switch made while queries run reaches both.
  std::shared_ptr<IMutableDataSourceOrdering> ordering_ =
      MakeMutableDataSourceOrdering(MakeDataSourceQueryLess(QueryKindLess, DefaultDataSourceQueryLess));
  qxtest::ScriptedEngines engines_{ordering_};
  std::shared_ptr<IDataSourcePool> pool_ =
      MakeDataSourcePool(engines_.Maker(), MakeCurrentOrderingLess(ordering_));
  std::shared_ptr<qxtest::RecordingMessageQueue> queue_ = std::make_shared<qxtest::RecordingMessageQueue>();
  std::shared_ptr<IStorageMaker> states_;
  std::vector<std::shared_ptr<IStorage>> held_;
  // Declared last and so destroyed first: the manager's clock callback uses clock_ through `this`,
  // and its passes use the members above.
  std::shared_ptr<IDataSourceManager> manager_;
};

TEST_F(DataSourceManagerTest, AnswersEachCommandInTheFormOfItsOutcome) {
  const Json table = Table("x");
  const Json records = Json::parse(R"([{"A": "1"}])");
  struct Case {
    const char* name;
    Json query;
    Json reply;
  };
  // The cases fix these rules: command_keep_stats is echoed only as non-empty text, so true, 1 and
  // "" are dropped; command_name is sent only with a failure; the table is sent only if it has
  // rows, so columns alone are left out. A null instance id is answered as empty text.
  const Case cases[] = {
      {"non-empty table, keep-stats text",
       ManagerCommand("11", "i11", {{"command_keep_stats", "1"}, {"result", table}}),
       Reply({{"command_id", "11"},
              {"command_instance_id", "i11"},
              {"command_result", "ok"},
              {"command_keep_stats", "1"},
              {"column_names", table["column_names"]},
              {"command_output", table["command_output"]}})},
      {"empty table, keep-stats bool",
       ManagerCommand("12", "i12",
                      {{"command_keep_stats", true},
                       {"result", Json::parse(R"({"column_names": {}, "command_output": {}})")}}),
       Reply({{"command_id", "12"}, {"command_instance_id", "i12"}, {"command_result", "ok"}})},
      {"columns without rows, keep-stats number",
       ManagerCommand("13", "i13",
                      {{"command_keep_stats", 1},
                       {"result", Json::parse(R"({"column_names": {"A": "0"}, "command_output": {}})")}}),
       Reply({{"command_id", "13"}, {"command_instance_id", "i13"}, {"command_result", "ok"}})},
      {"result that is no table, empty keep-stats", ManagerCommand("14", "i14", {{"command_keep_stats", ""}}),
       Reply({{"command_id", "14"}, {"command_instance_id", "i14"}, {"command_result", "ok"}})},
      {"failed script", ManagerCommand("15", "i15", {{"command_keep_stats", "yes"}, {"exit_code", 3}}),
       Reply({{"command_id", "15"},
              {"command_instance_id", "i15"},
              {"command_name", "cmd-15"},
              {"command_result", "Rule engine failed with code 3."},
              {"command_keep_stats", "yes"}})},
      {"record form for a datasource_id",
       ManagerCommand("16", "i16", {{"datasource_id", "1000"}, {"result", records}}),
       Reply({{"command_id", "16"},
              {"command_instance_id", "i16"},
              {"command_name", "cmd-16"},
              {"command_result", "Unexpected data source output."}})},
      {"no instance id", With(ManagerCommand("17", "").object_items(), {{"command_instance_id", Json()}}),
       Reply({{"command_id", "17"}, {"command_instance_id", ""}, {"command_result", "ok"}})},
  };
  std::size_t count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_->RunQuery(c.query);
    // Waiting for one more reply before the next query keeps the pairs together: back() is then
    // the answer to this case.
    ASSERT_TRUE(queue_->WaitForCount(++count));
    const auto enqueued = queue_->Messages().back();
    EXPECT_EQ(enqueued.id, "");
    EXPECT_EQ(enqueued.message, c.reply) << enqueued.message.dump() << "\n" << c.reply.dump();
  }
  // The refused output itself goes to the log, while the reply carries only the general error
  // text.
  EXPECT_TRUE(log_->Contains(R"(Unexpected datasource output: [{"A": "1"}])"));
  EXPECT_TRUE(log_->Contains("Failed to perform datasource query. Rule engine failed with code 3."));
  EXPECT_TRUE(log_->Contains("Query error: Unexpected data source output."));
  EXPECT_TRUE(log_->Contains("Returning non-empty results to server"));
  EXPECT_TRUE(log_->Contains("json response: [COMMAND_OUTPUT, "));
  EXPECT_TRUE(log_->Contains(" bytes] {\"agent_id\": \"agent-1\""));
}

// A rule's query_id becomes the command_id of its reply, and the instance id is sent as empty
// text. The rule's key, here "ok" or "bad", does not appear in it.
TEST_F(DataSourceManagerTest, RuleRepliesCarryTheQueryIdAndTheNameOnlyOnFailure) {
  SetRules(Rules({{"ok", Rule("1000", "software", "3600", {{"result", Table("pkg")}})},
                  {"bad", Rule("1004", "updates", "3600", {{"exit_code", 2}})}}));
  ASSERT_TRUE(queue_->WaitForCount(2));
  const std::vector<Json> ok = RepliesTo("1000");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0], Reply({{"command_id", "1000"},
                          {"command_instance_id", ""},
                          {"command_result", "ok"},
                          {"column_names", Table("pkg")["column_names"]},
                          {"command_output", Table("pkg")["command_output"]}}))
      << ok[0].dump();
  const std::vector<Json> bad = RepliesTo("1004");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0], Reply({{"command_id", "1004"},
                           {"command_instance_id", ""},
                           {"command_name", "updates"},
                           {"command_result", "Rule engine failed with code 2."}}))
      << bad[0].dump();
}

TEST_F(DataSourceManagerTest, RunsRulesByTheirPeriods) {
  // The key is only a label; the period is 60 seconds. A period of "0" makes a rule due at each
  // pass, and a rule whose query_id is empty or absent is kept and can be looked up but is not
  // run.
  SetRules(Rules({{"hourly", Rule("q60", "every-minute", "60")},
                  {"always", Rule("q0", "every-pass", "0")},
                  {"empty", Rule("", "no-query-id", "60")},
                  {"missing", Json(Json::object{{"name", "no-member"}, {"eval_frequency", "60"}})}}));
  FullPass();
  EXPECT_EQ(Runs("every-minute"), 1);
  EXPECT_EQ(PreviousStart("hourly"), std::to_string(kT0));
  // No exact count is possible here, because further passes may follow every 5 ms.
  EXPECT_GE(Runs("every-pass"), 1);
  EXPECT_TRUE(log_->Contains(R"(Data source rule "empty" (query_id=, eval_frequency=60): no-query-id)"));
  EXPECT_TRUE(log_->Contains(R"(Data source rule "hourly" (query_id=q60, eval_frequency=60): every-minute)"));
  EXPECT_EQ(manager_->GetRule("empty")["name"].string_value(), "no-query-id");
  EXPECT_EQ(manager_->GetRule("missing")["name"].string_value(), "no-member");
  EXPECT_TRUE(manager_->GetRule("nothing").is_null());
  EXPECT_EQ(manager_->GetRules()["eTag"].string_value(), "e1");

  const int every_pass = Runs("every-pass");
  // The bounds of the period: 59 seconds after the stored start the rule is not yet due, at 60 it
  // is. The new start then replaces the old one.
  clock_.Set(kT0 + 59);
  FullPass();
  EXPECT_EQ(Runs("every-minute"), 1);
  EXPECT_GT(Runs("every-pass"), every_pass);

  clock_.Set(kT0 + 60);
  FullPass();
  EXPECT_EQ(Runs("every-minute"), 2);
  EXPECT_EQ(PreviousStart("hourly"), std::to_string(kT0 + 60));
  EXPECT_EQ(Runs("no-query-id"), 0);
  EXPECT_EQ(Runs("no-member"), 0);
  EXPECT_EQ(PreviousStart("empty"), "");
}

TEST_F(DataSourceManagerTest, ForceRunMakesEveryRuleDueAtTheNextPassOnly) {
  SetRules(Rules({{"a", Rule("qa", "rule-a", "3600")}, {"b", Rule("qb", "rule-b", "3600")}}));
  FullPass();
  ASSERT_EQ(Runs("rule-a"), 1);
  ASSERT_EQ(Runs("rule-b"), 1);

  clock_.Set(kT0 + 10);
  // Every pass from here on reads the new time; a forced pass may have read the old one otherwise.
  FullPass();
  // Only 10 of the 3600 seconds have gone by, so a second run can come only from the force.
  manager_->ForceRun();
  FullPass();
  EXPECT_EQ(Runs("rule-a"), 2);
  EXPECT_EQ(Runs("rule-b"), 2);
  EXPECT_EQ(PreviousStart("a"), std::to_string(kT0 + 10));
  // The force is used up by one pass, and the periods now count from kT0 + 10.
  FullPass();
  EXPECT_EQ(Runs("rule-a"), 2);
  EXPECT_EQ(Runs("rule-b"), 2);
}

TEST_F(DataSourceManagerTest, WithoutRulesPassesScheduleNothingAndCommandsAreAnswered) {
  FullPass();
  EXPECT_TRUE(manager_->GetRules().is_null());
  manager_->RunQuery(ManagerCommand("1", "i1"));
  ASSERT_TRUE(queue_->WaitForCount(1));

  // Two ways to have no usable rules: a null document, and alert_rules given as an array instead
  // of an object. GetRules still returns either document as it was set.
  for (const Json& document : {Json(), Json::parse(R"({"eTag": "e", "alert_rules": [{"query_id": "1"}]})")}) {
    SCOPED_TRACE(document.dump());
    // Rules are set first in each round, so that the document under test has something to remove.
    SetRules(Rules({{"a", Rule("qa", "rule-a", "3600")}}));
    EXPECT_FALSE(manager_->GetRule("a").is_null());
    manager_->SetRules(document);
    EXPECT_TRUE(manager_->GetRule("a").is_null());
    EXPECT_EQ(manager_->GetRules(), document);
  }
  // A pass that took the rules before they went may still be running them.
  FullPass();
  const int runs = Runs("rule-a");
  // Two full periods later the rule would be due again if the manager still held it.
  clock_.Set(kT0 + 7200);
  FullPass();
  EXPECT_EQ(Runs("rule-a"), runs);
  manager_->RunQuery(ManagerCommand("2", "i2"));
  // Waits for the id, not for a count: rule-a may or may not have run before it was removed, so
  // the number of replies is not fixed.
  ASSERT_TRUE(queue_->WaitFor([](const auto& messages) {
    return std::any_of(messages.begin(), messages.end(),
                       [](const auto& enqueued) { return enqueued.message["command_id"] == Json("2"); });
  }));
}

TEST_F(DataSourceManagerTest, QueuesTheOrderingSwitchOnceAfterTheFirstDueRulesWithoutReply) {
  manager_->RunQuery(ManagerCommand("c1", "i1"));
  ASSERT_TRUE(queue_->WaitForCount(1));
  FullPass();
  // Neither a command nor a pass without due rules queues the switch, whose query has no tag.
  EXPECT_EQ(RunsOfTag(""), 0);

  SetRules(Rules({{"a", Rule("qa", "rule-a", "3600")}, {"b", Rule("qb", "rule-b", "3600")}}));
  // The switch sends no reply, so its log line is what the test can wait for. The three replies
  // are c1, qa and qb, against four engine runs.
  ASSERT_TRUE(log_->WaitFor("Setting default data source query ordering"));
  ASSERT_TRUE(queue_->WaitForCount(3));
  const std::vector<Json> ran = engines_.Ran();
  ASSERT_EQ(ran.size(), 4u);
  EXPECT_EQ(ran[3].dump(), R"({"datasource_id": "set_default_query_ordering"})");
  // The switch logs before it switches: wait for the ordering itself, a bounded while.
  const auto commands_first = [&] {
    return ordering_->GetOrdering()(ManagerCommand("x", "i"), Rule("y", "y", "1"));
  };
  // At most 3000 waits of 10 ms, about 30 seconds, so a switch that does not come fails the check
  // below instead of hanging the test.
  for (int i = 0; i < 3000 && !commands_first(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(commands_first());

  manager_->ForceRun();
  ASSERT_TRUE(queue_->WaitForCount(5));
  FullPass();
  // Four runs before and two forced rules make six: the switch was not queued again.
  EXPECT_EQ(engines_.Ran().size(), 6u);
  std::multiset<std::string> answered;
  for (const auto& enqueued : queue_->Messages()) {
    answered.insert(enqueued.message["command_id"].string_value());
  }
  EXPECT_EQ(answered, (std::multiset<std::string>{"c1", "qa", "qa", "qb", "qb"}));
}

// Eight 32 MiB COMMANDs behind a running query once took the agent past 400 MB. What waits is bounded:
// the COMMAND that would pass the bound is answered at once, busy, and never runs; the bound is the one
// that HoldQuery counts against, and answered queries give their share back.
TEST_F(DataSourceManagerTest, CommandsPastTheHeldLimitAreAnsweredBusyAtOnce) {
  constexpr std::size_t kLimit = std::size_t{1} << 20;
  manager_ = MakeDataSourceManager(
      states_, pool_, MakeCurrentOrderingLess(ordering_), queue_, settings_,
      [] { return std::string("9.8.7"); }, [this] { return clock_.Now(); }, 5ms, kLimit);
  // Each filler is 409600 bytes. Two make 819200 and fit into the 1048576 of kLimit; three make
  // 1228800 and do not.
  const std::string filler(400 * 1024, 'x');
  manager_->RunQuery(ManagerCommand("1", "i1", {{"block", true}, {"filler", filler}}));
  ASSERT_TRUE(engines_.WaitForBlocked());
  manager_->RunQuery(ManagerCommand("2", "i2", {{"filler", filler}}));
  // The running query still counts against the bound: queries 2 and 3 alone would fit, but with
  // query 1 the third passes it.
  manager_->RunQuery(ManagerCommand("3", "i3", {{"filler", filler}}));
  // Answered while the first still runs.
  ASSERT_TRUE(queue_->WaitForCount(1));
  const std::vector<Json> busy = RepliesTo("3");
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_EQ(
      busy[0],
      Reply({{"command_id", "3"},
             {"command_instance_id", "i3"},
             {"command_name", "cmd-3"},
             {"command_result",
              "The agent is busy: the queries waiting to run would pass 1 MiB; this query was not run."}}));
  EXPECT_TRUE(log_->Contains("Data source query 3 of "));
  // Queries 1 and 2 still hold their shares, so another large one is refused while a small one
  // fits. A successful hold is paired with a release, or its share would stay taken.
  EXPECT_FALSE(manager_->HoldQuery(ManagerCommand("4", "i4", {{"filler", filler}})));
  EXPECT_TRUE(manager_->HoldQuery(ManagerCommand("5", "i5")));
  manager_->ReleaseQuery(ManagerCommand("5", "i5"));

  engines_.Open();
  ASSERT_TRUE(queue_->WaitForCount(3));
  FullPass();
  EXPECT_EQ(RunsOfTag("command-3"), 0);
  EXPECT_EQ(RepliesTo("2").at(0)["command_result"].string_value(), "ok");
  // Both answered: room for two again.
  EXPECT_TRUE(manager_->HoldQuery(ManagerCommand("6", "i6", {{"filler", filler}})));
  manager_->RunQuery(ManagerCommand("7", "i7", {{"filler", filler}}));
  ASSERT_TRUE(queue_->WaitForCount(4));
  EXPECT_EQ(RepliesTo("7").at(0)["command_result"].string_value(), "ok");
}

// Each value costs 64 plus the length of its text, and an object key adds its length alone. For
// {"ab": [1, "xyz"]} that is 64 for the object, 2 for the key, 64 for the array, 64 for the number
// and 67 for the text, 261 in all.
TEST(HeldQuerySizeTest, CountsTextsAndEveryValue) {
  EXPECT_EQ(HeldQuerySize(Json()), 64u);
  EXPECT_EQ(HeldQuerySize(Json("abc")), 67u);
  EXPECT_EQ(HeldQuerySize(Json::parse(R"({"ab": [1, "xyz"]})")), 64u + 2u + 64u + 64u + 67u);
  EXPECT_GE(HeldQuerySize(Json(std::string(32 << 20, 'x'))), std::size_t{32} << 20);
  // Arrays of records and of pairs, which a parse keeps packed, count as the same values built one by one.
  for (const char* item : {R"({"id": 7, "name": "ab", "ok": true})", "[7, 9]", "12"}) {
    SCOPED_TRACE(item);
    std::string text = "[";
    for (int i = 0; i < 100; ++i) {
      text += (i == 0 ? "" : ",") + std::string(item);
    }
    const Json parsed = Json::parse(text + "]");
    Json::array values;
    for (int i = 0; i < 100; ++i) {
      values.push_back(Json::parse(item));
    }
    EXPECT_EQ(HeldQuerySize(parsed), HeldQuerySize(Json(values)));
  }
}

TEST_F(DataSourceManagerTest, RuleDueAgainWhileItWaitsIsMergedAndAnsweredOnce) {
  // The blocker keeps the engine busy, so the rule is still waiting when it falls due again at kT0
  // + 60.
  manager_->RunQuery(ManagerCommand("blocker", "i", {{"block", true}}));
  ASSERT_TRUE(engines_.WaitForBlocked());
  SetRules(Rules({{"r", Rule("qr", "rule-r", "60")}}));
  FullPass();
  ASSERT_EQ(Runs("rule-r"), 1);
  clock_.Set(kT0 + 60);
  FullPass();
  ASSERT_EQ(Runs("rule-r"), 2);
  EXPECT_EQ(log_->Count("Data source query already enqueued, updating existing configuration"), 1);

  engines_.Open();
  ASSERT_TRUE(queue_->WaitForCount(2));
  // Two starts share one run, and the second result is dropped. No reply marks that, so the test
  // waits for the log line before it counts.
  ASSERT_TRUE(log_->WaitFor("Skipping duplicate data source query result"));
  FullPass();
  EXPECT_EQ(RepliesTo("qr").size(), 1u);
  EXPECT_EQ(queue_->Count(), 2u);
  EXPECT_EQ(RunsOfTag("rule-r"), 1);
}

// A query that already runs cannot take in a later start, so the rule is queued a second time.
// That run comes from the same rule and blocks too, which is why it needs its own wait and Open.
TEST_F(DataSourceManagerTest, RuleDueAgainWhileItRunsIsQueuedAnewAndAnsweredTwice) {
  SetRules(Rules({{"r", Rule("qr", "rule-r", "60", {{"block", true}})}}));
  ASSERT_TRUE(engines_.WaitForBlocked());
  clock_.Set(kT0 + 60);
  FullPass();
  ASSERT_EQ(Runs("rule-r"), 2);
  engines_.Open();
  ASSERT_TRUE(engines_.WaitForBlocked());
  engines_.Open();
  ASSERT_TRUE(queue_->WaitForCount(2));
  EXPECT_EQ(RepliesTo("qr").size(), 2u);
  EXPECT_EQ(log_->Count("Skipping duplicate data source query result"), 0);
}

TEST_F(DataSourceManagerTest, AnswersEveryCommandInstanceOfOneIdUnderItsOwnInstanceId) {
  // With all three instances waiting at once, a merge like that of a rule would be possible; each
  // must run and be answered instead, in the order sent and with its own table.
  manager_->RunQuery(ManagerCommand("blocker", "i", {{"block", true}}));
  ASSERT_TRUE(engines_.WaitForBlocked());
  for (const std::string instance : {"i-1", "i-2", "i-3"}) {
    manager_->RunQuery(ManagerCommand("7", instance, {{"result", Table(instance)}}));
  }
  engines_.Open();
  ASSERT_TRUE(queue_->WaitForCount(4));
  // The count is checked again after one more pass, so that a surplus reply has a chance to show.
  FullPass();
  EXPECT_EQ(queue_->Count(), 4u);
  const std::vector<Json> replies = RepliesTo("7");
  ASSERT_EQ(replies.size(), 3u);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const std::string instance = "i-" + std::to_string(i + 1);
    SCOPED_TRACE(instance);
    EXPECT_EQ(replies[i], Reply({{"command_id", "7"},
                                 {"command_instance_id", instance},
                                 {"command_result", "ok"},
                                 {"column_names", Table(instance)["column_names"]},
                                 {"command_output", Table(instance)["command_output"]}}))
        << replies[i].dump();
  }
  EXPECT_EQ(RunsOfTag("command-7"), 3);
  EXPECT_EQ(log_->Count("Skipping duplicate data source query result"), 0);
}

// The agent stops with COMMANDs queued. The manager holds the pool's last reference, as in the agent:
// the COMMAND that runs is stopped, those that wait fail, and each one's failure answer is stored with a
// send-once id of its own, so that the server has it after the restart; the rule beside them is not
// answered, and one line counts them. Control: the answers of a run that is not stopped carry no id.
TEST_F(DataSourceManagerTest, StopStoresTheFailureAnswerOfEveryCommandItLeavesUnanswered) {
  manager_->RunQuery(ManagerCommand("answered", "i-a"));
  ASSERT_TRUE(queue_->WaitForCount(1));
  ASSERT_EQ(queue_->Messages()[0].id, "");
  manager_->RunQuery(ManagerCommand("running", "i-0", {{"block", true}}));
  ASSERT_TRUE(engines_.WaitForBlocked());
  for (const std::string instance : {"i-1", "i-2", "i-3"}) {
    manager_->RunQuery(ManagerCommand("waiting", instance));
  }
  SetRules(Rules({{"r", Rule("qr", "rule-r", "60")}}));
  FullPass();
  ASSERT_EQ(Runs("rule-r"), 1);

  // The test gives up its own reference to the pool first, so that destroying the manager also
  // ends the pool. The answers are stored by the time reset() returns, and the test reads them
  // without waiting.
  pool_.reset();
  manager_.reset();
  const auto messages = queue_->Messages();
  // One reply from before the stop and four stored answers. An answer to the rule, which also
  // waits, would make six.
  ASSERT_EQ(messages.size(), 5u);
  std::set<std::string> ids;
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"i-0", "Rule engine run was terminated."},
      {"i-1", "Operation was terminated."},
      {"i-2", "Operation was terminated."},
      {"i-3", "Operation was terminated."}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Skips the reply from before the stop. The command that was running comes first and has its
    // own text; the waiting ones follow in the order they were sent.
    const auto& [message, id] = messages[i + 1];
    SCOPED_TRACE(expected[i].first);
    EXPECT_TRUE(id.starts_with(kSendOnceIdPrefix)) << id;
    ids.insert(id);
    EXPECT_EQ(message["command_instance_id"], Json(expected[i].first));
    EXPECT_EQ(message["command_result"], Json(expected[i].second));
    EXPECT_EQ(message["message_type"], Json("COMMAND_OUTPUT"));
  }
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(log_->Count("The stop left 4 data source COMMANDs unanswered: 4 answers stored"), 1);
}

TEST_F(DataSourceManagerTest, RuleWithABadPeriodOrUnreadableStateIsSkippedAndTheOthersRun) {
  StartManager(FailingReads({"d"}));
  // Rule "b" has text that is no number, "d" has a state that cannot be read, and "e" has a number
  // where text is expected, which reads as empty text and is logged as "".
  SetRules(Rules({{"a", Rule("qa", "rule-a", "60")},
                  {"b", Rule("qb", "rule-b", "abc")},
                  {"c", Rule("qc", "rule-c", "60")},
                  {"d", Rule("qd", "rule-d", "60")},
                  {"e", Rule("qe", "rule-e", 60)}}));
  FullPass();
  // The second pass shows that a bad period is logged once and not at each pass, and that the good
  // rules do not run again within their period.
  FullPass();
  EXPECT_EQ(Runs("rule-a"), 1);
  EXPECT_EQ(Runs("rule-c"), 1);
  EXPECT_EQ(PreviousStart("a"), std::to_string(kT0));
  EXPECT_EQ(PreviousStart("c"), std::to_string(kT0));
  for (const char* name : {"rule-b", "rule-d", "rule-e"}) {
    EXPECT_EQ(Runs(name), 0) << name;
  }
  EXPECT_EQ(log_->Count(R"(Data source rule "b" will not run: its eval_frequency "abc" is not a number)"), 1);
  EXPECT_EQ(log_->Count(R"(Data source rule "e" will not run: its eval_frequency "" is not a number)"), 1);
  EXPECT_TRUE(log_->Contains(R"(Cannot read the state of data source rule "d": )"));
  EXPECT_EQ(manager_->GetRule("b")["name"].string_value(), "rule-b");
  manager_->RunQuery(ManagerCommand("1", "i1"));
  ASSERT_TRUE(queue_->WaitForCount(3));
  EXPECT_EQ(RepliesTo("1").size(), 1u);
}

TEST_F(DataSourceManagerTest, RulesWhoseStartCannotBeStoredDoNotRunWhileCommandsAreAnswered) {
  const std::filesystem::path states = dir_.path() / "states";
  const std::string stored = R"({"a": {"previous_start": "100"}, "c": {"previous_start": "100"}})";
  dir_.Write("states/rule_state.json", stored);
  // A directory in the place of the temporary file makes storing the state fail while reading it
  // still works. The write above has to come first, since it creates the "states" directory.
  std::filesystem::create_directory(states / "rule_state.json.tmp");
  StartManager(MakeRuleStateStorageMaker(states));
  SetRules(Rules({{"a", Rule("qa", "rule-a", "60")}, {"c", Rule("qc", "rule-c", "60")}}));
  FullPass();
  manager_->RunQuery(ManagerCommand("1", "i1"));
  ASSERT_TRUE(queue_->WaitForCount(1));
  FullPass();
  EXPECT_TRUE(log_->Contains(R"(Cannot store the start of data source rule "a": )"));
  EXPECT_TRUE(log_->Contains(R"(Cannot store the start of data source rule "c": )"));
  // Both rules are long overdue with a start of 100, but a rule runs only after its new start is
  // stored. The state file must keep its exact content.
  EXPECT_EQ(Runs("rule-a"), 0);
  EXPECT_EQ(Runs("rule-c"), 0);
  EXPECT_EQ(qxtest::ReadFile(states / "rule_state.json"), stored);

  std::filesystem::remove(states / "rule_state.json.tmp");
  // The old starts are still in place, so both rules are due again as soon as storing works, with
  // no further change of time.
  FullPass();
  EXPECT_EQ(Runs("rule-a"), 1);
  EXPECT_EQ(Runs("rule-c"), 1);
  EXPECT_EQ(PreviousStart("a"), std::to_string(kT0));
  EXPECT_EQ(PreviousStart("c"), std::to_string(kT0));
  ASSERT_TRUE(queue_->WaitForCount(3));
}

TEST_F(DataSourceManagerTest, RunsARuleWhoseStartLiesAheadOfNow) {
  held_.push_back(states_->Make("a"));
  // The stored start is an hour ahead, as after a clock set back. Counting the period from it
  // would keep the rule waiting until kT0 + 3660; instead it runs at once and its start becomes
  // the current time, so the next pass leaves it alone.
  held_.back()->Write(Json(Json::object{{"previous_start", std::to_string(kT0 + 3600)}}));
  SetRules(Rules({{"a", Rule("qa", "rule-a", "60")}}));
  FullPass();
  EXPECT_EQ(Runs("rule-a"), 1);
  EXPECT_EQ(PreviousStart("a"), std::to_string(kT0));
  FullPass();
  EXPECT_EQ(Runs("rule-a"), 1);
}

}  // namespace
}  // namespace qxagent
