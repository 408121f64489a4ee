/*
 * Checks the readers that take single facts out of automation documents and items: retry minutes,
 * timestamp, whether a schedule list is present, the policy kind and the action items. Each reader
 * is given well-formed values and values of a wrong type, for which it must fall back to 0, false
 * or an empty list and not fail.
 */
#include "batch/automation_records.h"

#include <gtest/gtest.h>

#include <climits>

#include "foundation/json/json.h"
#include "foundation/json/json_internal.h"

namespace qxagent {
namespace {

// Leading spaces are skipped and reading ends at the first character that is no digit, so " 15
// minutes" gives 15. Only text is read: the JSON number 30 gives 0. A value too large for int is
// held at INT_MAX.
TEST(AutomationRecordsTest, RetryMinutesAreDecimalTextReadAsAtoiReadsIt) {
  struct Case {
    const char* name;
    Json item;
    int minutes;
  };
  const Case cases[] = {
      {"text", Json(Json::object{{"retry_minutes", "30"}}), 30},
      {"JSON number", Json(Json::object{{"retry_minutes", 30}}), 0},
      {"missing", Json(Json::object{}), 0},
      {"words after the number", Json(Json::object{{"retry_minutes", " 15 minutes"}}), 15},
      {"negative", Json(Json::object{{"retry_minutes", "-5"}}), -5},
      {"beyond int", Json(Json::object{{"retry_minutes", "99999999999"}}), INT_MAX},
      {"item not an object", Json("30"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadRetryMinutes(c.item), c.minutes);
  }
}

TEST(AutomationRecordsTest, DocumentReaders) {
  const Json document(
      Json::object{{"eTag", "e1"}, {"timestamp", 1717243200.5}, {"batch_schedules", Json::array{}}});
  EXPECT_EQ(ReadDocumentTimestamp(document), 1717243200.5);
  EXPECT_TRUE(CarriesSchedules(document));
  // A document without a list says that nothing changed; a list of another type is no list.
  const Json unchanged(
      Json::object{{"eTag", "e1"}, {"timestamp", "1717243200"}, {"batch_schedules", "none"}});
  // The timestamp has to be a JSON number; digits held as text read as 0.
  EXPECT_EQ(ReadDocumentTimestamp(unchanged), 0);
  EXPECT_FALSE(CarriesSchedules(unchanged));
  EXPECT_FALSE(CarriesSchedules(Json()));
}

TEST(AutomationRecordsTest, PolicyKindAndActionItems) {
  const Json action(Json::object{{"id", "1"}, {"template_id", "run_script"}});
  const Json policy(Json::object{{"type", "policy"}, {"actions", Json::array{action}}});
  EXPECT_TRUE(IsPolicyAutomation(policy));
  // The kind is compared with case, so "Policy" is not a policy.
  EXPECT_FALSE(IsPolicyAutomation(Json(Json::object{{"type", "Policy"}})));
  EXPECT_EQ(ReadActionItems(policy), Json::array{action});
  // A single action that is not inside an array counts as no actions.
  EXPECT_TRUE(ReadActionItems(Json(Json::object{{"actions", action}})).empty());
  EXPECT_EQ(CountActionItems(policy), 1u);
  EXPECT_EQ(CountActionItems(Json(Json::object{{"actions", action}})), 0u);
  // A parsed list of plain actions is held packed; reading it keeps none of them made beside it.
  const Json parsed = Json::parse(
      R"({"actions": [{"id": "1", "template_id": "a"}, {"id": "2", "template_id": "b"}, {"id": "3", "template_id": "c"},
      {"id": "4", "template_id": "d"}]})");
  // Without this condition the last check would prove nothing, as a list that is not packed has no
  // packed items to keep.
  ASSERT_TRUE(HoldsItemsPacked(parsed["actions"]));
  const Json::array actions = ReadActionItems(parsed);
  ASSERT_EQ(actions.size(), 4u);
  EXPECT_EQ(actions[3]["template_id"].string_value(), "d");
  EXPECT_EQ(CountActionItems(parsed), 4u);
  // Comes after both the reading and the counting, so neither may leave made items behind in the
  // parsed list.
  EXPECT_FALSE(KeepsPackedItemsMade(parsed["actions"]));
}

}  // namespace
}  // namespace qxagent
