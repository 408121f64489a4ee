#include "batch/automation_records.h"

#include <gtest/gtest.h>

#include <climits>

#include "foundation/json/json.h"

namespace qxagent {
namespace {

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
  EXPECT_EQ(ReadDocumentTimestamp(unchanged), 0);
  EXPECT_FALSE(CarriesSchedules(unchanged));
  EXPECT_FALSE(CarriesSchedules(Json()));
}

TEST(AutomationRecordsTest, PolicyKindAndActionItems) {
  const Json action(Json::object{{"id", "1"}, {"template_id", "run_script"}});
  const Json policy(Json::object{{"type", "policy"}, {"actions", Json::array{action}}});
  EXPECT_TRUE(IsPolicyAutomation(policy));
  EXPECT_FALSE(IsPolicyAutomation(Json(Json::object{{"type", "Policy"}})));
  EXPECT_EQ(ReadActionItems(policy), Json::array{action});
  EXPECT_TRUE(ReadActionItems(Json(Json::object{{"actions", action}})).empty());
}

}  // namespace
}  // namespace qxagent
