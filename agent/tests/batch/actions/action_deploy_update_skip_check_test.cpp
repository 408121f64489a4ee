#include "batch/actions/action_deploy_update_skip_check.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "batch/actions/skip_check_wrapper.h"
#include "foundation/errors/errors.h"
#include "foundation/json/json.h"
#include "support/qx_error.h"

namespace qxagent {
namespace {

const std::string kDebId = "openssl, Architecture: amd64, Type: DEB, Version: 3.0.2-0ubuntu1.10";

Json Package(const std::string& updateId) {
  return Json(Json::object{{"id", updateId}, {"name", "OpenSSL Library"}});
}

Json UpdateItem(Json::array packages, Json scope) {
  Json::object params{{"packages", Json(std::move(packages))}};
  if (!scope.is_null()) {
    params["scope"] = scope;
  }
  return Json(
      Json::object{{"id", "7"}, {"template_id", "deploy_update"}, {"params", Json(std::move(params))}});
}

// The check never asks its stop predicate: the query watches the stop itself.
bool StopMustNotBeAsked() {
  ADD_FAILURE() << "the skip check asked its stop predicate";
  return true;
}

TEST(ActionDeployUpdateSkipCheckTest, KeepsEveryMatchingRowWholeAndInOrder) {
  const Json first(Json::object{{"OriginalUpdateId", kDebId}, {"Reboot Needed", "Always"}, {"KB", 1}});
  const Json other(Json::object{{"OriginalUpdateId", "zlib, Architecture: amd64, Type: DEB, Version: 1.0"}});
  const Json newer(
      Json::object{{"OriginalUpdateId", "openssl, Architecture: amd64, Type: DEB, Version: 3.0.3-0ubuntu1"}});
  const Json sameByOrder(Json::object{
      {"OriginalUpdateId", "openssl, Architecture: amd64, Type: DEB, Version: 0:3.0.2-0ubuntu1.10"},
      {"extra", Json::array{1, 2}}});
  int queries = 0;
  const auto check = MakeActionDeployUpdateSkipCheck(
      UpdateItem({Package(kDebId)}, "Specified"),
      [&] {
        ++queries;
        return Json(Json::array{first, other, newer, Json("not a row"), first, Json(), sameByOrder});
      },
      StopMustNotBeAsked);
  const Json expected(
      Json::object{{"status", "perform"}, {"updates_found", Json::array{first, first, sameByOrder}}});
  // The input is not read.
  EXPECT_EQ(check->Perform(Json()), expected);
  EXPECT_EQ(check->Perform(Json(Json::object{{"skip_status", Json(Json::object{{"status", "skip"}})}})),
            expected);
  EXPECT_EQ(queries, 2);
}

TEST(ActionDeployUpdateSkipCheckTest, NothingKeptSkipsWithADescriptionOnlyForTheScopeSpecified) {
  const std::string notApplicable = "'OpenSSL Library' is not applicable to this system. ";
  struct Case {
    const char* name;
    Json item;
    Json updates;
    Json expected;
  };
  const Json rows(Json::array{Json(Json::object{
      {"OriginalUpdateId", "openssl, Architecture: amd64, Type: DEB, Version: 3.0.3-0ubuntu1"}})});
  const Json skip(Json::object{{"status", "skip"}});
  const auto described = [](const std::string& text) {
    return Json(Json::object{{"status", "skip"}, {"description", text}});
  };
  const std::vector<Case> cases = {
      {"newer row, scope Specified", UpdateItem({Package(kDebId)}, "Specified"), rows,
       described(notApplicable)},
      {"newer row, scope specified", UpdateItem({Package(kDebId)}, "specified"), rows, skip},
      {"newer row, scope All", UpdateItem({Package(kDebId)}, "All"), rows, skip},
      {"newer row, no scope", UpdateItem({Package(kDebId)}, Json()), rows, skip},
      {"newer row, scope not a text", UpdateItem({Package(kDebId)}, 1), rows, skip},
      {"no package", UpdateItem({}, "Specified"), rows, described("'' is not applicable to this system. ")},
      {"two packages", UpdateItem({Package(kDebId), Package(kDebId)}, "Specified"),
       Json(Json::array{Json(Json::object{{"OriginalUpdateId", kDebId}})}),
       described("'' is not applicable to this system. ")},
      {"query gives an object", UpdateItem({Package(kDebId)}, "Other"),
       Json(Json::object{{"OriginalUpdateId", kDebId}}), skip},
      {"query gives a text", UpdateItem({Package(kDebId)}, "Other"), Json(kDebId), skip},
      {"query gives null", UpdateItem({Package(kDebId)}, "Other"), Json(), skip},
      {"query gives null, scope Specified", UpdateItem({Package(kDebId)}, "Specified"), Json(),
       described(notApplicable)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json updates = c.updates;
    EXPECT_EQ(MakeActionDeployUpdateSkipCheck(
                  c.item, [updates] { return updates; }, StopMustNotBeAsked)
                  ->Perform(Json()),
              c.expected);
  }
}

TEST(ActionDeployUpdateSkipCheckTest, QueryErrorsLeavePerformWithTheirTypeAndCode) {
  const Json item = UpdateItem({Package(kDebId)}, "Specified");
  const auto timedOut = MakeActionDeployUpdateSkipCheck(
      item, []() -> Json { throw qxerrors::quorvex_error(qxerrors::kSkipStatusCheckTimedOut); }, nullptr);
  EXPECT_QX_ERROR(timedOut->Perform(Json()), qxerrors::kSkipStatusCheckTimedOut);
  const auto stopped = MakeActionDeployUpdateSkipCheck(
      item, []() -> Json { throw qxerrors::quorvex_error(qxerrors::kSkipStatusCheckTerminated); }, nullptr);
  EXPECT_QX_ERROR(stopped->Perform(Json()), qxerrors::kSkipStatusCheckTerminated);
  const auto failed = MakeActionDeployUpdateSkipCheck(
      item, []() -> Json { throw std::out_of_range("script failed"); }, nullptr);
  EXPECT_THROW(failed->Perform(Json()), std::out_of_range);

  // The safe wrapper the makers put around it turns the error into a skip with its reason.
  EXPECT_EQ(WrapSkipCheckSafely(item, timedOut, nullptr)->Perform(Json()),
            Json(Json::object{
                {"status", "skip"},
                {"reason_level", "Error"},
                {"description", "Failed to check the Skip status. The Skip status check timed out."}}));
}

}  // namespace
}  // namespace qxagent
