/*
 * Checks that MakeSucceededItemResult and MakeFailedItemResult give the same record apart from
 * completed_status, and that neither fails on an action of an unexpected shape.
 */
#include "batch/actions/action_result.h"

#include <gtest/gtest.h>

#include "foundation/json/json.h"

namespace qxagent {
namespace {

TEST(ActionResultTest, ItemResultsNameThePackageOnlyWhenTheRequestHoldsExactlyOne) {
  const Json first(Json::object{{"name", "curl"}, {"version", "8.5.0"}});
  const Json second(Json::object{{"name", "vim"}});
  struct Case {
    const char* name;
    Json action;
    Json package;
  };
  // A null in the last column means that the "package" key is present with a null value, not left
  // out: for two packages the failed result is {"completed_status": "failed", "package": null}.
  const Case cases[] = {
      {"no params", Json(Json::object{{"id", "1"}}), Json()},
      {"empty packages", Json(Json::object{{"params", Json::object{{"packages", Json::array{}}}}}), Json()},
      {"one package", Json(Json::object{{"params", Json::object{{"packages", Json::array{first}}}}}), first},
      {"two packages", Json(Json::object{{"params", Json::object{{"packages", Json::array{first, second}}}}}),
       Json()},
      {"packages not an array", Json(Json::object{{"params", Json::object{{"packages", first}}}}), Json()},
      {"action not an object", Json("deploy_update"), Json()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MakeSucceededItemResult(c.action),
              Json(Json::object{{"completed_status", "success"}, {"package", c.package}}));
    EXPECT_EQ(MakeFailedItemResult(c.action),
              Json(Json::object{{"completed_status", "failed"}, {"package", c.package}}));
  }
}

}  // namespace
}  // namespace qxagent
