#include "batch/actions/action_deploy_update_skip_check.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "batch/actions/skip_check_wrapper.h"
#include "foundation/errors/errors.h"
#include "foundation/json/json.h"
#include "support/qx_error.h"

namespace qxagent {
namespace {

const std::string kSkipCheckDebId = "openssl, Architecture: amd64, Type: DEB, Version: 3.0.2-0ubuntu1.10";

Json SkipCheckPackage(const std::string& update_id) {
  return Json(Json::object{{"id", update_id}, {"name", "OpenSSL Library"}});
}

Json SkipCheckUpdateItem(Json::array packages, Json scope) {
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
  const Json first(
      Json::object{{"OriginalUpdateId", kSkipCheckDebId}, {"Reboot Needed", "Always"}, {"KB", 1}});
  const Json other(Json::object{{"OriginalUpdateId", "zlib, Architecture: amd64, Type: DEB, Version: 1.0"}});
  const Json newer(
      Json::object{{"OriginalUpdateId", "openssl, Architecture: amd64, Type: DEB, Version: 3.0.3-0ubuntu1"}});
  const Json same_by_order(Json::object{
      {"OriginalUpdateId", "openssl, Architecture: amd64, Type: DEB, Version: 0:3.0.2-0ubuntu1.10"},
      {"extra", Json::array{1, 2}}});
  int queries = 0;
  const auto check = MakeActionDeployUpdateSkipCheck(
      SkipCheckUpdateItem({SkipCheckPackage(kSkipCheckDebId)}, "Specified"),
      [&] {
        ++queries;
        return Json(Json::array{first, other, newer, Json("not a row"), first, Json(), same_by_order});
      },
      StopMustNotBeAsked);
  const Json expected(
      Json::object{{"status", "perform"}, {"updates_found", Json::array{first, first, same_by_order}}});
  // The input is not read.
  EXPECT_EQ(check->Perform(Json()), expected);
  EXPECT_EQ(check->Perform(Json(Json::object{{"skip_status", Json(Json::object{{"status", "skip"}})}})),
            expected);
  EXPECT_EQ(queries, 2);
}

// A list of 100,000 rows of the requested update, made one at a time as a script output's records are,
// keeps every row whole and in order.
TEST(ActionDeployUpdateSkipCheckTest, ManyMatchingRowsAreEachKeptWholeInOrder) {
  constexpr std::size_t kRows = 100000;
  const auto check = MakeActionDeployUpdateSkipCheck(
      SkipCheckUpdateItem({SkipCheckPackage(kSkipCheckDebId)}, "Specified"),
      [] {
        return Json::lazy_array(kRows, [](std::size_t i) {
          return Json(Json::object{{"OriginalUpdateId", kSkipCheckDebId},
                                   {"Reboot Needed", i % 2 == 0 ? "Always" : "No"},
                                   {"n", static_cast<int>(i)}});
        });
      },
      StopMustNotBeAsked);
  const Json result = check->Perform(Json());
  EXPECT_EQ(result["status"], Json("perform"));
  const Json& kept = result["updates_found"];
  ASSERT_EQ(kept.size(), kRows);
  std::size_t index = 0;
  kept.for_each_item([&](const Json& row) {
    EXPECT_EQ(row["n"], Json(static_cast<int>(index)));
    EXPECT_EQ(row["Reboot Needed"], Json(index % 2 == 0 ? "Always" : "No"));
    EXPECT_EQ(row["OriginalUpdateId"], Json(kSkipCheckDebId));
    ++index;
  });
  EXPECT_EQ(index, kRows);
}

TEST(ActionDeployUpdateSkipCheckTest, NothingKeptSkipsWithADescriptionOnlyForTheScopeSpecified) {
  const std::string not_applicable = "'OpenSSL Library' is not applicable to this system. ";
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
      {"newer row, scope Specified", SkipCheckUpdateItem({SkipCheckPackage(kSkipCheckDebId)}, "Specified"),
       rows, described(not_applicable)},
      {"newer row, scope specified", SkipCheckUpdateItem({SkipCheckPackage(kSkipCheckDebId)}, "specified"),
       rows, skip},
      {"newer row, scope All", SkipCheckUpdateItem({SkipCheckPackage(kSkipCheckDebId)}, "All"), rows, skip},
      {"newer row, no scope", SkipCheckUpdateItem({SkipCheckPackage(kSkipCheckDebId)}, Json()), rows, skip},
      {"newer row, scope not a text", SkipCheckUpdateItem({SkipCheckPackage(kSkipCheckDebId)}, 1), rows,
       skip},
      {"no package", SkipCheckUpdateItem({}, "Specified"), rows,
       described("'' is not applicable to this system. ")},
      {"two packages",
       SkipCheckUpdateItem({SkipCheckPackage(kSkipCheckDebId), SkipCheckPackage(kSkipCheckDebId)},
                           "Specified"),
       Json(Json::array{Json(Json::object{{"OriginalUpdateId", kSkipCheckDebId}})}),
       described("'' is not applicable to this system. ")},
      {"query gives an object", SkipCheckUpdateItem({SkipCheckPackage(kSkipCheckDebId)}, "Other"),
       Json(Json::object{{"OriginalUpdateId", kSkipCheckDebId}}), skip},
      {"query gives a text", SkipCheckUpdateItem({SkipCheckPackage(kSkipCheckDebId)}, "Other"),
       Json(kSkipCheckDebId), skip},
      {"query gives null", SkipCheckUpdateItem({SkipCheckPackage(kSkipCheckDebId)}, "Other"), Json(), skip},
      {"query gives null, scope Specified",
       SkipCheckUpdateItem({SkipCheckPackage(kSkipCheckDebId)}, "Specified"), Json(),
       described(not_applicable)},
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
  const Json item = SkipCheckUpdateItem({SkipCheckPackage(kSkipCheckDebId)}, "Specified");
  const auto timed_out = MakeActionDeployUpdateSkipCheck(
      item, []() -> Json { throw qxerrors::quorvex_error(qxerrors::kSkipStatusCheckTimedOut); }, nullptr);
  EXPECT_QX_ERROR(timed_out->Perform(Json()), qxerrors::kSkipStatusCheckTimedOut);
  const auto stopped = MakeActionDeployUpdateSkipCheck(
      item, []() -> Json { throw qxerrors::quorvex_error(qxerrors::kSkipStatusCheckTerminated); }, nullptr);
  EXPECT_QX_ERROR(stopped->Perform(Json()), qxerrors::kSkipStatusCheckTerminated);
  const auto failed = MakeActionDeployUpdateSkipCheck(
      item, []() -> Json { throw std::out_of_range("script failed"); }, nullptr);
  EXPECT_THROW(failed->Perform(Json()), std::out_of_range);

  // The safe wrapper the makers put around it turns the error into a skip with its reason.
  EXPECT_EQ(WrapSkipCheckSafely(item, timed_out, nullptr)->Perform(Json()),
            Json(Json::object{
                {"status", "skip"},
                {"reason_level", "Error"},
                {"description", "Failed to check the Skip status. The Skip status check timed out."}}));
}

}  // namespace
}  // namespace qxagent
