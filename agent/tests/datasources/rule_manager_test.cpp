/*
 * Drives the rule manager from outside: rule messages go in through OnRules, and what becomes of
 * them is read from the calls recorded by a fake data source manager, from rules.json in a
 * temporary directory and from the captured log. The manager applies rules asynchronously, so the
 * tests wait for a log line or a number of SetRules calls before comparing whole call lists.
 * Together they fix which message wins, that rules are saved before they are applied, and how
 * starting, stopping, failure and restart behave.
 */
#include "datasources/rule_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/datasources/fake_data_source_manager.h"
#include "foundation/json/json.h"
#include "foundation/log/log_excerpt.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qxagent {
namespace {

// Builds a message whose alert_rules is a non-empty object, the form the manager accepts. A
// different rule_name makes two messages with the same eTag and timestamp distinguishable.
Json Message(const std::string& e_tag, double timestamp, const std::string& rule_name = "r") {
  return Json(Json::object{{"message_type", "DOWNLOAD_RULES_OUTPUT"},
                           {"eTag", e_tag},
                           {"timestamp", timestamp},
                           {"alert_rules", Json::object{{"1000", Json::object{{"name", rule_name}}}}}});
}

class RuleManagerTest : public qxtest::TempDirTest {
 protected:
  std::shared_ptr<IRuleManager> MakeManager() { return MakeRuleManager(data_sources_, states_); }

  void Store(const Json& document) { dir_.Write("states/rules.json", document.dump()); }

  Json Stored() const { return Json::parse(qxtest::ReadFile(states_ / "rules.json")); }

  // Starts `manager` and waits for its first step.
  void StartAndWait(IRuleManager& manager) {
    // The ASSERT below returns only from this helper, so a test goes on after a failed wait. The
    // log must hold no earlier "RuleManager started", or the wait ends before this manager's first
    // step.
    manager.Start();
    ASSERT_TRUE(log_->WaitFor("RuleManager started"));
  }

  qxtest::LogCapture log_;
  // Initialised from the base class's temporary directory, which exists before the members here;
  // Store writes to the same place by its relative path.
  std::filesystem::path states_ = dir_.path() / "states";
  // Whether SetRules ever came after "RuleManager started" was logged.
  std::atomic<bool> rules_after_started_line_{false};
  // Must stay below the flag: the hook made here writes to it through `this`.
  std::shared_ptr<qxtest::FakeDataSourceManager> data_sources_ = MakeDataSources();

  std::shared_ptr<qxtest::FakeDataSourceManager> MakeDataSources() {
    qxtest::FakeDataSourceManager::Hooks hooks;
    // Runs inside each SetRules call, possibly on the manager's own thread, hence the atomic flag.
    // The flag is never reset, so one late call is enough to leave it true.
    hooks.set_rules = [this](const Json& /*rules*/) {
      if (qxtest::ProcessLogSink().Contains("RuleManager started")) {
        rules_after_started_line_ = true;
      }
    };
    return std::make_shared<qxtest::FakeDataSourceManager>(nullptr, std::move(hooks));
  }
};

TEST_F(RuleManagerTest, FirstStartWithNothingStoredOrReceivedAppliesNoRules) {
  const auto manager = MakeManager();
  EXPECT_TRUE(manager->GetRules().is_null());
  StartAndWait(*manager);
  // One call carrying null, not zero calls: the first step hands over its result even when there
  // are no rules.
  EXPECT_EQ(data_sources_->SetRulesCalls(), std::vector<Json>{Json()});
  EXPECT_FALSE(rules_after_started_line_.load());
  EXPECT_TRUE(log_->Contains("Starting RuleManager"));
  EXPECT_FALSE(std::filesystem::exists(states_ / "rules.json"));
}

TEST_F(RuleManagerTest, FirstStepAppliesTheNewerOfTheStoredAndTheReceivedRules) {
  struct Case {
    const char* name;
    Json stored;
    Json received;
    Json applied;
    bool saved;
  };
  // Only a strictly lower timestamp loses: r1 at 100 replaces s1 at 100, while r1 at 50 does not.
  // With equal eTags the differing rule names show that the stored copy is the one applied.
  const Case cases[] = {
      {"stored rules, nothing received", Message("s1", 100), Json(), Message("s1", 100), false},
      {"new eTag with the same timestamp", Message("s1", 100), Message("r1", 100), Message("r1", 100), true},
      {"new eTag with a lower timestamp", Message("s1", 100), Message("r1", 50), Message("s1", 100), false},
      {"the stored eTag again", Message("s1", 100, "stored"), Message("s1", 100, "received"),
       Message("s1", 100, "stored"), false},
      {"nothing stored", Json(), Message("r1", 0), Message("r1", 0), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own file, fake and log. A leftover "RuleManager started" would end the
    // next wait too early, and old calls would spoil the exact list.
    std::filesystem::remove_all(states_);
    if (!c.stored.is_null()) {
      Store(c.stored);
    }
    data_sources_ = MakeDataSources();
    log_->Clear();
    const auto manager = MakeManager();
    if (!c.received.is_null()) {
      // Delivered before Start, so the first step has both candidates and makes a single SetRules
      // call.
      manager->OnRules(c.received);
    }
    StartAndWait(*manager);
    EXPECT_EQ(data_sources_->SetRulesCalls(), std::vector<Json>{c.applied});
    // Each unsaved case has stored rules, so a file is there to read and must be unchanged.
    EXPECT_EQ(Stored(), c.saved ? c.received : c.stored);
    EXPECT_EQ(log_->Count("Saving rules: "), c.saved ? 1 : 0);
    if (c.saved) {
      EXPECT_TRUE(log_->Contains("Saving rules: " + qxlogger::MessageLogExcerpt(c.received)));
    }
  }
}

TEST_F(RuleManagerTest, AcceptsMessagesByETagAndTimestampAndAppliesThemInOrder) {
  const auto manager = MakeManager();
  StartAndWait(*manager);
  manager->OnRules(Message("e1", 200));
  // The count includes the null call of the first step, so e1 is the second. Waiting before
  // sending more keeps the expected list independent of how fast the manager works.
  ASSERT_TRUE(data_sources_->WaitForSetRules(2));

  manager->OnRules(Message("e1", 300));  // the e_tag already accepted
  // The timestamp is logged without its fraction, so 150.9 appears as 150.
  manager->OnRules(Message("e2", 150.9));
  EXPECT_TRUE(log_->Contains("Rules with lower timestamp received: 150 < 200"));
  manager->OnRules(Json(Json::object{{"eTag", ""}, {"timestamp", 999}}));
  // An array, a string and null are each refused as alert_rules, although e9 is a new eTag with a
  // higher timestamp.
  for (const Json& rules : {Json(Json::array{}), Json("text"), Json()}) {
    Json::object message = Message("e9", 900).object_items();
    message["alert_rules"] = rules;
    manager->OnRules(Json(message));
    EXPECT_TRUE(log_->Contains("Unchanged rules received: " + qxlogger::MessageLogExcerpt(Json(message))));
  }
  // Its acceptance also shows that the ignored messages at 300 and 900 did not raise the accepted
  // timestamp above 200.
  manager->OnRules(Message("e3", 200));  // a new e_tag at the same timestamp
  ASSERT_TRUE(data_sources_->WaitForSetRules(3));
  manager->OnRules(Message("e4", 201));
  ASSERT_TRUE(data_sources_->WaitForSetRules(4));

  EXPECT_EQ(data_sources_->SetRulesCalls(),
            (std::vector<Json>{Json(), Message("e1", 200), Message("e3", 200), Message("e4", 201)}));
  EXPECT_EQ(Stored(), Message("e4", 201));
  EXPECT_EQ(manager->GetRules(), Message("e4", 201));
  EXPECT_EQ(log_->Count("Rules with lower timestamp received"), 1);
  // Three, one for each turn of the loop: neither the repeated e1 nor the empty eTag logs this
  // line.
  EXPECT_EQ(log_->Count("Unchanged rules received"), 3);
}

TEST_F(RuleManagerTest, MessageOlderThanTheStoredRulesIsAcceptedButNotApplied) {
  Store(Message("s1", 100));
  const auto manager = MakeManager();
  StartAndWait(*manager);
  manager->OnRules(Message("r1", 50));
  manager->OnRules(Message("r2", 120));
  // The first step applies s1 as call one, so call two must be r2. Had r1 at 50 been applied over
  // s1 at 100, the exact list below would show it.
  ASSERT_TRUE(data_sources_->WaitForSetRules(2));
  EXPECT_EQ(data_sources_->SetRulesCalls(), (std::vector<Json>{Message("s1", 100), Message("r2", 120)}));
  EXPECT_EQ(Stored(), Message("r2", 120));
}

TEST_F(RuleManagerTest, StepThatCannotStoreTheRulesIsRetriedUntilItSucceeds) {
  // A directory occupying the temporary file's path makes saving fail until it is removed.
  std::filesystem::create_directories(states_ / "rules.json.tmp");
  const auto manager = MakeManager();
  manager->OnRules(Message("r1", 1));
  manager->Start();
  ASSERT_TRUE(log_->WaitFor("Async operation failed."));
  // Saving comes before applying, so a failed save leaves the data sources untouched.
  EXPECT_TRUE(data_sources_->SetRulesCalls().empty());
  EXPECT_FALSE(log_->Contains("RuleManager started"));

  std::filesystem::remove(states_ / "rules.json.tmp");
  // No new message or Start is sent: the manager repeats the step by itself, and r1 is then
  // applied exactly once.
  ASSERT_TRUE(log_->WaitFor("RuleManager started"));
  EXPECT_EQ(data_sources_->SetRulesCalls(), std::vector<Json>{Message("r1", 1)});
  EXPECT_EQ(Stored(), Message("r1", 1));
}

TEST_F(RuleManagerTest, RestartAppliesTheStoredRulesWithoutSavingThemAgain) {
  {
    const auto first = MakeManager();
    StartAndWait(*first);
    first->OnRules(Message("r1", 10));
    // Call two is r1, which has been saved by then; leaving the scope destroys the first manager
    // before its successor is made.
    ASSERT_TRUE(data_sources_->WaitForSetRules(2));
  }
  EXPECT_EQ(log_->Count("Saving rules: "), 1);
  data_sources_ = MakeDataSources();
  log_->Clear();

  const auto second = MakeManager();
  // The stored rules can be read before Start.
  EXPECT_EQ(second->GetRules(), Message("r1", 10));
  second->OnRules(Message("r1", 10));  // the server sends the same rules again after the restart
  StartAndWait(*second);
  second->OnRules(Message("r1", 10));
  second->OnRules(Message("r2", 11));
  // Two calls in all, r1 from the first step and r2 at 11; the r1 messages sent before and after
  // Start add none.
  ASSERT_TRUE(data_sources_->WaitForSetRules(2));
  EXPECT_EQ(data_sources_->SetRulesCalls(), (std::vector<Json>{Message("r1", 10), Message("r2", 11)}));
  EXPECT_EQ(log_->Count("Saving rules: " + qxlogger::MessageLogExcerpt(Message("r1", 10))), 0);
  EXPECT_EQ(Stored(), Message("r2", 11));
}

TEST_F(RuleManagerTest, StartsOnceAndNeverAgainAfterStop) {
  const auto manager = MakeManager();
  StartAndWait(*manager);
  manager->Start();
  EXPECT_EQ(log_->Count("Starting RuleManager"), 1);
  manager->Stop();
  EXPECT_EQ(log_->Count("Stopping RuleManager"), 1);
  EXPECT_EQ(log_->Count("RuleManager stopped"), 1);

  manager->Start();
  EXPECT_EQ(log_->Count("Starting RuleManager"), 1);
  // A valid message after Stop is neither applied nor saved, as the unchanged call list and the
  // absent file show. The malformed one is still checked and logged.
  manager->OnRules(Message("r1", 1));
  Json::object bad = Message("r2", 2).object_items();
  bad["alert_rules"] = Json::array{};
  manager->OnRules(Json(bad));
  EXPECT_TRUE(log_->Contains("Unchanged rules received"));
  EXPECT_EQ(data_sources_->SetRulesCalls(), std::vector<Json>{Json()});
  EXPECT_FALSE(std::filesystem::exists(states_ / "rules.json"));
}

TEST_F(RuleManagerTest, StopWithoutStartOnlyLogsAndTheDestructorStopsAgain) {
  {
    const auto manager = MakeManager();
    manager->Stop();
    EXPECT_EQ(log_->Count("Stopping RuleManager"), 1);
    EXPECT_EQ(log_->Count("RuleManager stopped"), 1);
    manager->Start();
    EXPECT_FALSE(log_->Contains("Starting RuleManager"));
  }
  // The destructor stops the manager again even after an explicit Stop, so both lines are logged a
  // second time.
  EXPECT_EQ(log_->Count("Stopping RuleManager"), 2);
  EXPECT_EQ(log_->Count("RuleManager stopped"), 2);
  EXPECT_TRUE(data_sources_->SetRulesCalls().empty());
}

TEST_F(RuleManagerTest, RuleStateMakerKeepsOneMemberPerKeyInRuleStateJson) {
  std::filesystem::create_directories(states_);
  const auto maker = MakeRuleStateStorageMaker(states_);
  maker->Make("1000")->Write(Json(Json::object{{"previous_start", "5"}}));
  // The second write must keep the member for 1000, since both keys share one file.
  maker->Make("1004")->Write(Json(Json::object{{"previous_start", "6"}}));
  EXPECT_EQ(Json::parse(qxtest::ReadFile(states_ / "rule_state.json")).dump(),
            R"({"1000": {"previous_start": "5"}, "1004": {"previous_start": "6"}})");
}

}  // namespace
}  // namespace qxagent
