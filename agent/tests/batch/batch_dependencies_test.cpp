#include "batch/batch_dependencies.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "batch/actions/generic_action.h"
#include "batch/actions/generic_output.h"
#include "fakes/batch/fake_batch_action_maker.h"
#include "fakes/batch/recording_batch_output.h"
#include "foundation/json/json.h"
#include "support/log_capture.h"

namespace qxagent {
namespace {

// An action item; an empty id or dependency leaves the key out.
Json Act(const std::string& name, const std::string& id, const std::string& depends_on = "") {
  Json::object item{{"name", name}, {"template_id", "deploy_update"}};
  if (!id.empty()) {
    item.emplace("id", id);
  }
  if (!depends_on.empty()) {
    item.emplace("depends_on", depends_on);
  }
  return Json(std::move(item));
}

Json Instance(Json::array actions) {
  return Json(Json::object{{"id", "automation"}, {"actions", std::move(actions)}});
}

const Json kSkip(Json::object{{"status", "skip"}, {"description", "not needed"}});
const Json kPerform(Json::object{{"status", "perform"}});
const Json kByDependency(Json::object{{"status", "skip"}, {"reason", "by_dependency"}});

// Skip checks that answer by the action's name: the verdict of `verdicts`, or null.
std::shared_ptr<qxtest::FakeBatchActionMaker> SkipChecks(std::map<std::string, Json> verdicts) {
  return std::make_shared<qxtest::FakeBatchActionMaker>(qxtest::FakeBatchActionMaker::Answering(
      [verdicts = std::move(verdicts)](const Json& action, const Json& /*input*/) {
        const auto verdict = verdicts.find(action["name"].string_value());
        return verdict != verdicts.end() ? verdict->second : Json();
      }));
}

struct DependencyCase {
  const char* name;
  Json::array actions;
  std::map<std::string, Json> verdicts;
  Json::array expected;
  std::vector<std::string> checks;
  std::vector<std::string> logs;
};

std::vector<std::string> DependencyLogs(const qxtest::LogCapture& log) {
  std::vector<std::string> lines;
  for (const std::string& text : log->Texts()) {
    if (text.rfind("CalculateDependencies: ", 0) == 0) {
      lines.push_back(text);
    }
  }
  return lines;
}

TEST(CalculateDependenciesTest, SettlesEverySkipStatusInDependencyOrder) {
  const Json updates(Json::object{{"updates_found", Json::array{Json("curl")}}});
  const DependencyCase cases[] = {
      {"a skipped action skips its dependants without their checks",
       {Act("A", "a"), Act("B", "b", "a"), Act("C", "c", "b")},
       {{"A", kSkip}},
       {kSkip, kByDependency, kByDependency},
       {"A"},
       {}},
      {"deepest dependency first, each check once",
       {Act("C", "c", "b"), Act("B", "b", "a"), Act("A", "a")},
       {},
       {kPerform, kPerform, kPerform},
       {"A", "B", "C"},
       {}},
      {"a skip in the middle of a chain",
       {Act("A", "a"), Act("B", "b", "a"), Act("C", "c", "b"), Act("D", "d")},
       {{"B", kSkip}},
       {kPerform, kSkip, kByDependency, kPerform},
       {"A", "B", "D"},
       {}},
      {"a verdict without status means perform, a verdict with one is kept",
       {Act("A", "a"), Act("B", "b")},
       {{"A", updates}, {"B", Json(Json::object{{"status", "perform"}, {"updates_found", Json::array{}}})}},
       {kPerform, Json(Json::object{{"status", "perform"}, {"updates_found", Json::array{}}})},
       {"A", "B"},
       {}},
      {"shared ids name nothing",
       {Act("X1", "x"), Act("X2", "x", "y"), Act("Y", "y"), Act("Z", "z", "x")},
       {{"Y", kSkip}},
       {kPerform, kPerform, kSkip, kPerform},
       {"X1", "X2", "Y", "Z"},
       {"CalculateDependencies: Duplicate reference x", "CalculateDependencies: Unresolved reference x"}},
      {"unknown reference",
       {Act("A", "a", "gone")},
       {},
       {kPerform},
       {"A"},
       {"CalculateDependencies: Unresolved reference gone"}},
      {"no id: no status and no check",
       {Act("A", ""), Act("B", "b", "")},
       {{"A", kSkip}},
       {Json(), kPerform},
       {"B"},
       {}},
      {"two-member cycle is walked from each member",
       {Act("A", "a", "b"), Act("B", "b", "a")},
       {},
       {Json(), Json()},
       {"B", "A", "A", "B"},
       {"CalculateDependencies: Circular reference from b",
        "CalculateDependencies: Circular reference from a"}},
      {"cycle member skipped in the first walk",
       {Act("A", "a", "b"), Act("B", "b", "a")},
       {{"A", kSkip}},
       {kSkip, kByDependency},
       {"B", "A"},
       {"CalculateDependencies: Circular reference from b"}},
      {"action depending on itself",
       {Act("A", "a", "a")},
       {},
       {Json()},
       {"A"},
       {"CalculateDependencies: Circular reference from a"}},
      {"chain hanging from a cycle",
       {Act("C", "c", "a"), Act("A", "a", "b"), Act("B", "b", "a")},
       {},
       {kPerform, Json(), Json()},
       {"B", "A", "C", "B", "A", "A", "B"},
       {"CalculateDependencies: Circular reference from b",
        "CalculateDependencies: Circular reference from b",
        "CalculateDependencies: Circular reference from a"}},
      {"a skip inside a cycle skips the rest of the cycle and the chain below it",
       {Act("C", "c", "a"), Act("A", "a", "b"), Act("B", "b", "a")},
       {{"B", kSkip}},
       {kByDependency, kByDependency, kSkip},
       {"B", "A"},
       {"CalculateDependencies: Circular reference from b"}},
      {"no actions", {}, {}, {}, {}, {}},
  };
  for (const DependencyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const qxtest::LogCapture log;
    const auto maker = SkipChecks(c.verdicts);
    std::vector<std::string> outputs_for;
    const auto output_maker =
        MakeGenericOutputMaker([&outputs_for](Json item) -> std::shared_ptr<IBatchOutput> {
          outputs_for.push_back(item["name"].string_value());
          return std::make_shared<qxtest::RecordingBatchOutput>();
        });

    EXPECT_EQ(CalculateDependencies(Instance(c.actions), maker, output_maker), c.expected);
    EXPECT_EQ(maker->PerformedNames(), c.checks);
    EXPECT_EQ(outputs_for, c.checks);
    const auto made = maker->MadeActions();
    EXPECT_EQ(made.size(), c.checks.size());
    for (const auto& item : made) {
      EXPECT_TRUE(item.with_output) << item.action.dump();
    }
    for (const auto& performed : maker->PerformedActions()) {
      EXPECT_EQ(performed.input, Json()) << performed.name;
    }
    EXPECT_EQ(DependencyLogs(log), c.logs);
  }
}

TEST(CalculateDependenciesTest, ErrorsOfAcheckReachTheCaller) {
  const auto throwing =
      std::make_shared<qxtest::FakeBatchActionMaker>(qxtest::FakeBatchActionMaker::Answering(
          [](const Json&, const Json&) -> Json { throw std::runtime_error("check failed"); }));
  const auto output_maker = MakeGenericOutputMaker(
      [](Json) -> std::shared_ptr<IBatchOutput> { return std::make_shared<qxtest::RecordingBatchOutput>(); });
  EXPECT_THROW(CalculateDependencies(Instance({Act("A", "a")}), throwing, output_maker), std::runtime_error);
}

TEST(SkipOnFailureTest, SkipsWhatIsTiedToAnEarlierFailure) {
  struct Case {
    const char* name;
    Json::array actions;
    std::set<unsigned> failed;
    unsigned current;
    bool skipped;
  };
  const Json::array a_b_c{Act("A", "a"), Act("B", "b", "a"), Act("C", "c")};
  const Case cases[] = {
      {"dependant of the failed action", a_b_c, {0}, 1, true},
      {"independent action", a_b_c, {0}, 2, false},
      {"the failed action itself", a_b_c, {0}, 0, false},
      {"nothing failed", a_b_c, {}, 1, false},
      {"dependant through another", {Act("A", "a"), Act("B", "b", "a"), Act("C", "c", "b")}, {0}, 2, true},
      {"dependency of the failed action, listed after it", {Act("F", "f", "d"), Act("D", "d")}, {0}, 1, true},
      {"dependant of that dependency", {Act("F", "f", "d"), Act("D", "d"), Act("E", "e", "d")}, {0}, 2, true},
      {"deeper dependency of the failed action",
       {Act("F", "f", "g"), Act("G", "g", "h"), Act("H", "h")},
       {0},
       2,
       true},
      {"sibling sharing the failed action's dependency",
       {Act("A", "a"), Act("B", "b", "a"), Act("C", "c", "a")},
       {1},
       2,
       true},
      {"failure at the current index does not count", {Act("A", "a"), Act("B", "b", "a")}, {1}, 1, false},
      {"failure after the current index does not count", {Act("B", "b", "a"), Act("A", "a")}, {1}, 0, false},
      {"cycle among later actions ends without a skip",
       {Act("A", "a"), Act("X", "x", "y"), Act("Y", "y", "x")},
       {0},
       1,
       false},
      {"cycle through the failed action",
       {Act("F", "f", "g"), Act("G", "g", "f"), Act("C", "c")},
       {0},
       2,
       false},
      {"member of the failed action's cycle", {Act("F", "f", "g"), Act("G", "g", "f")}, {0}, 1, true},
      {"index beyond the actions", a_b_c, {0}, 5, false},
      {"current action without id still follows its dependency",
       {Act("A", "a"), Act("B", "", "a")},
       {0},
       1,
       true},
      {"repeated id: the later dependency wins (the failed one)",
       {Act("A", "a"), Act("B", "b"), Act("X1", "x", "a"), Act("X2", "x", "b"), Act("C", "c", "x")},
       {1},
       4,
       true},
      {"repeated id: the earlier dependency is forgotten",
       {Act("A", "a"), Act("B", "b"), Act("X1", "x", "a"), Act("X2", "x", "b"), Act("C", "c", "x")},
       {0},
       4,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned> asked;
    const bool skipped = SkipOnFailure(Instance(c.actions), c.current, [&](unsigned index) {
      asked.push_back(index);
      return c.failed.count(index) != 0;
    });
    EXPECT_EQ(skipped, c.skipped);
    for (const unsigned index : asked) {
      EXPECT_LT(index, c.current);
    }
  }
}

TEST(SkipOnFailureTest, LogsWhatIsWrongInTheReferences) {
  struct Case {
    const char* name;
    Json::array actions;
    unsigned current;
    std::string log;
  };
  const Case cases[] = {
      {"repeated id",
       {Act("F", "f"), Act("X1", "x", "f"), Act("X2", "x", "f")},
       2,
       "SkipOnFailure: Duplicate action ID: x"},
      {"index beyond the actions",
       {Act("F", "f")},
       3,
       "SkipOnFailure: Current action with index 3 not found"},
      {"current action without id",
       {Act("F", "f"), Act("B", "")},
       1,
       "SkipOnFailure: Current action with index 1 not found"},
      {"cycle through the failed action",
       {Act("F", "f", "g"), Act("G", "g", "f"), Act("C", "c")},
       2,
       "SkipOnFailure: Circular reference: f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qxtest::LogCapture log;
    SkipOnFailure(Instance(c.actions), c.current, [](unsigned index) { return index == 0; });
    EXPECT_EQ(log->Count(c.log), 1);
  }
}

}  // namespace
}  // namespace qxagent
