#include "batch/actions/action_chain.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "batch/actions/generic_action.h"
#include "batch/actions/skip_check_wrapper.h"
#include "fakes/batch/recording_batch_output.h"
#include "foundation/errors/errors.h"
#include "foundation/json/json.h"

namespace qxagent {
namespace {

using qxtest::Line;
using qxtest::OutputLine;
using Lines = std::vector<OutputLine>;

const Json kPackage(Json::object{{"name", "curl"}, {"version", "8.5.0"}});
const Json kFailedItem(Json::object{{"completed_status", "failed"}, {"package", kPackage}});
const Json kCompleted(Json::object{{"status", "completed"}});

Json ActionItem(const std::string& template_id) {
  return Json(Json::object{{"id", "5"},
                           {"name", "Install curl"},
                           {"template_id", template_id},
                           {"params", Json::object{{"packages", Json::array{kPackage}}}}});
}

Json Input(const Json& skip_status, const Json& action_state = Json()) {
  return Json(Json::object{{"skip_status", skip_status},
                           {"action_state", action_state},
                           {"instance_completion_deadline", "2024/06/01 13:00:00"}});
}

Json Skip(Json::object members) {
  members.emplace("status", "skip");
  return Json(std::move(members));
}

// What a fake action does when performed.
using Behaviour = std::function<Json(IBatchOutput& output)>;

Json Returns(const Json& result, IBatchOutput&) {
  return result;
}

class ActionChainTest : public ::testing::Test {
 protected:
  // The inner action records its inputs, then behaves as told.
  std::shared_ptr<IBatchAction> Fake(Behaviour behaviour) {
    return MakeGenericAction([this, behaviour = std::move(behaviour)](Json input) {
      inputs_.push_back(input);
      return behaviour(*output_);
    });
  }

  std::shared_ptr<IBatchAction> Chain(const std::string& template_id, Behaviour behaviour) {
    return ApplyActionDecorators(ActionItem(template_id), Fake(std::move(behaviour)), output_,
                                 [output = output_] { return output->HasError(); });
  }

  std::shared_ptr<qxtest::RecordingBatchOutput> output_ = std::make_shared<qxtest::RecordingBatchOutput>();
  std::vector<Json> inputs_;
};

TEST_F(ActionChainTest, ResultsAreCompletedUnlessTheyCarryAStatus) {
  struct Case {
    const char* name;
    Json result;
    Json expected;
  };
  const Json ring(Json::object{{"status", "perform_again"}, {"ring_item_result", kFailedItem}});
  const Case cases[] = {
      {"null", Json(), kCompleted},
      {"empty object", Json(Json::object{}), kCompleted},
      {"empty status", Json(Json::object{{"status", ""}}), kCompleted},
      {"status not a text", Json(Json::object{{"status", 3}}), kCompleted},
      {"not an object", Json("done"), kCompleted},
      {"perform again", Json(Json::object{{"status", "perform_again"}}),
       Json(Json::object{{"status", "perform_again"}})},
      {"other members kept", Json(Json::object{{"result", "failed"}, {"description", "x"}}),
       Json(Json::object{{"status", "completed"}, {"result", "failed"}, {"description", "x"}})},
      {"package result of another template", ring, ring},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inputs_.clear();
    const Json input = Input(Json());
    EXPECT_EQ(
        Chain("run_script", [&c](IBatchOutput& output) { return Returns(c.result, output); })->Perform(input),
        c.expected);
    EXPECT_EQ(inputs_, std::vector<Json>{input});
  }
  EXPECT_TRUE(output_->Lines().empty());
}

TEST_F(ActionChainTest, ErrorsBecomeFailedResultsWithoutLines) {
  struct Case {
    const char* name;
    Behaviour behaviour;
    std::string description;
  };
  const Case cases[] = {
      {"runtime_error", [](IBatchOutput&) -> Json { throw std::runtime_error("boom"); },
       "Batch action failed. boom"},
      {"quorvex_error",
       [](IBatchOutput&) -> Json { throw qxerrors::quorvex_error(qxerrors::kUnknownActionType, "x_y"); },
       "Batch action failed. Unknown action type x_y."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        Chain("run_script", c.behaviour)->Perform(Input(Json())),
        Json(Json::object{{"status", "completed"}, {"result", "failed"}, {"description", c.description}}));
  }
  EXPECT_TRUE(output_->Lines().empty());
}

TEST_F(ActionChainTest, WhatIsNotAStdExceptionPassesTheSafeWrappers) {
  const Behaviour throws_int = [](IBatchOutput&) -> Json { throw 7; };
  for (const char* template_id : {"run_script", "deploy_update"}) {
    SCOPED_TRACE(template_id);
    EXPECT_THROW(Chain(template_id, throws_int)->Perform(Input(Json())), int);
  }
  EXPECT_THROW(WrapSkipCheckSafely(ActionItem("deploy_update"), Fake(throws_int), output_)->Perform(Json()),
               int);
  // The package decorator reports only for the errors it knows.
  EXPECT_TRUE(output_->Lines().empty());
}

TEST_F(ActionChainTest, SkipStatusDecidesWhetherTheStepRunsAndWhatItReports) {
  struct Case {
    const char* name;
    Json skip_status;
    bool performed;
    Lines lines;
  };
  const Case cases[] = {
      {"no status", Json(), true, {Line("Success", "performed")}},
      {"perform", Json(Json::object{{"status", "perform"}}), true, {Line("Success", "performed")}},
      {"skip with a reason of its own text", Skip({{"reason", "custom"}}), false, {}},
      {"previous failed",
       Skip({{"reason", "previous_failed"}, {"description", "ignored"}}),
       false,
       {Line("Error", "Skipping Install curl because the previous step has failed.")}},
      {"by dependency", Skip({{"reason", "by_dependency"}, {"description", "ignored"}}), false, {}},
      {"description without level", Skip({{"description", "x"}}), false, {Line("Success", "x")}},
      {"description with level",
       Skip({{"description", "Not needed"}, {"reason_level", "Warning"}}),
       false,
       {Line("Warning", "Not needed")}},
      {"level without description", Skip({{"reason_level", "Error"}}), false, {}},
      // The failure form of a skip check, as it reaches the step.
      {"failed skip check",
       Skip({{"reason_level", "Error"}, {"description", "Failed to check the Skip status. boom"}}),
       false,
       {Line("Error", "Failed to check the Skip status. boom")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    output_ = std::make_shared<qxtest::RecordingBatchOutput>();
    inputs_.clear();
    const Json result = Chain("run_script", [](IBatchOutput& output) {
                          output.Output("Success", "performed", Json());
                          return Json();
                        })->Perform(Input(c.skip_status));
    EXPECT_EQ(result, kCompleted);
    EXPECT_EQ(inputs_.size(), c.performed ? 1u : 0u);
    EXPECT_EQ(output_->Lines(), c.lines);
  }
}

TEST_F(ActionChainTest, StoredCompletedStateComesBackWithoutPerforming) {
  const Json stored(Json::object{{"status", "completed"}, {"description", "earlier"}});
  const Json stored_failed(
      Json::object{{"status", "completed"}, {"result", "failed"}, {"description", "earlier"}});
  struct Case {
    const char* name;
    const char* template_id;
    Json skip_status;
    Json state;
    Lines lines;
  };
  const Case cases[] = {
      {"plain chain", "run_script", Json(), stored, {}},
      {"plain chain, stored failure", "run_script", Json(), stored_failed, {}},
      // The skip decorator sits inside the state decorator, so a completed step is not reported as skipped.
      {"plain chain, skipped after a failure",
       "run_script",
       Skip({{"reason", "previous_failed"}}),
       stored,
       {}},
      {"package chain", "deploy_package", Json(), stored, {}},
      // The package decorator sees the stored result as the step's result and reports it again.
      {"package chain, stored failure",
       "deploy_update",
       Json(),
       stored_failed,
       {{"Success", "", kFailedItem}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    output_ = std::make_shared<qxtest::RecordingBatchOutput>();
    EXPECT_EQ(Chain(c.template_id, [](IBatchOutput&) { return Json("performed"); })
                  ->Perform(Input(c.skip_status, c.state)),
              c.state);
    EXPECT_EQ(output_->Lines(), c.lines);
  }
  EXPECT_TRUE(inputs_.empty());

  // A stored state that is not completed does not stop the step.
  const Json unfinished(Json::object{{"status", "perform_again"}});
  EXPECT_EQ(Chain("run_script", [](IBatchOutput&) { return Json(); })->Perform(Input(Json(), unfinished)),
            kCompleted);
  EXPECT_EQ(inputs_.size(), 1u);
}

TEST_F(ActionChainTest, PackageStepsReportTheirItemResultAfterTheirOwnLines) {
  const Json succeeded(Json::object{{"completed_status", "success"}, {"package", kPackage}});
  const auto reports_error = [](IBatchOutput& output) {
    output.Output("Error", "Unknown action type deploy_package.", Json());
    return Json();
  };
  struct Case {
    const char* name;
    const char* template_id;
    Json skip_status;
    Behaviour behaviour;
    Json result;
    Lines lines;
  };
  const Case cases[] = {
      {"error line, package chain",
       "deploy_package",
       Json(),
       reports_error,
       kCompleted,
       {Line("Error", "Unknown action type deploy_package."), {"Success", "", kFailedItem}}},
      {"error line, plain chain",
       "run_script",
       Json(),
       reports_error,
       kCompleted,
       {Line("Error", "Unknown action type deploy_package.")}},
      {"item result of the action",
       "deploy_update",
       Json(),
       [&](IBatchOutput&) {
         return Json(Json::object{{"ring_item_result", succeeded}});
       },
       Json(Json::object{{"status", "completed"}, {"ring_item_result", succeeded}}),
       {{"Success", "", succeeded}}},
      {"item result without completed status is not reported",
       "deploy_update",
       Json(),
       [](IBatchOutput&) {
         return Json(Json::object{{"ring_item_result", Json::object{{"package", kPackage}}}});
       },
       Json(Json::object{{"status", "completed"}, {"ring_item_result", Json::object{{"package", kPackage}}}}),
       {}},
      {"failed result",
       "deploy_update",
       Json(),
       [](IBatchOutput&) {
         return Json(Json::object{{"result", "failed"}});
       },
       Json(Json::object{{"status", "completed"}, {"result", "failed"}}),
       {{"Success", "", kFailedItem}}},
      {"quiet success", "deploy_update", Json(), [](IBatchOutput&) { return Json(); }, kCompleted, {}},
      {"not completed yet",
       "deploy_update",
       Json(),
       [](IBatchOutput& output) {
         output.Output("Error", "again", Json());
         return Json(Json::object{{"status", "perform_again"}});
       },
       Json(Json::object{{"status", "perform_again"}}),
       {Line("Error", "again")}},
      {"skipped after a failed step",
       "deploy_package",
       Skip({{"reason", "previous_failed"}}),
       [](IBatchOutput&) { return Json("performed"); },
       kCompleted,
       {Line("Error", "Skipping Install curl because the previous step has failed."),
        {"Success", "", kFailedItem}}},
      {"error thrown",
       "deploy_update",
       Json(),
       [](IBatchOutput&) -> Json { throw std::runtime_error("boom"); },
       Json(Json::object{
           {"status", "completed"}, {"result", "failed"}, {"description", "Batch action failed. boom"}}),
       {{"Success", "", kFailedItem}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    output_ = std::make_shared<qxtest::RecordingBatchOutput>();
    EXPECT_EQ(Chain(c.template_id, c.behaviour)->Perform(Input(c.skip_status)), c.result);
    EXPECT_EQ(output_->Lines(), c.lines);
  }
}

TEST_F(ActionChainTest, FailedItemOfARequestWithoutASinglePackageNamesNone) {
  Json::object item = ActionItem("deploy_update").object_items();
  item.insert_or_assign("params", Json::object{{"packages", Json::array{kPackage, kPackage}}});
  const auto chain =
      ApplyActionDecorators(Json(item), Fake([](IBatchOutput&) -> Json { throw std::runtime_error("boom"); }),
                            output_, [] { return false; });
  chain->Perform(Input(Json()));
  EXPECT_EQ(
      output_->Lines(),
      (Lines{{"Success", "", Json(Json::object{{"completed_status", "failed"}, {"package", Json()}})}}));
}

TEST_F(ActionChainTest, SkipCheckFailuresBecomeSkipVerdicts) {
  struct Case {
    const char* name;
    Behaviour behaviour;
    Json expected;
  };
  const auto failed = [](const std::string& text) {
    return Json(Json::object{{"status", "skip"},
                             {"reason_level", "Error"},
                             {"description", "Failed to check the Skip status. " + text}});
  };
  const Json verdict(Json::object{{"status", "perform"}, {"updates_found", Json::array{}}});
  const Case cases[] = {
      {"runtime_error", [](IBatchOutput&) -> Json { throw std::runtime_error("boom"); }, failed("boom")},
      {"quorvex_error",
       [](IBatchOutput&) -> Json { throw qxerrors::quorvex_error(qxerrors::kSkipStatusCheckTimedOut); },
       failed(qxerrors::GetErrorMessage(qxerrors::kSkipStatusCheckTimedOut))},
      {"no verdict", [](IBatchOutput&) { return Json(); }, Json()},
      {"verdict unchanged", [&](IBatchOutput&) { return verdict; }, verdict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inputs_.clear();
    EXPECT_EQ(WrapSkipCheckSafely(ActionItem("deploy_update"), Fake(c.behaviour), output_)->Perform(Json()),
              c.expected);
    EXPECT_EQ(inputs_, std::vector<Json>{Json()});
  }
  EXPECT_TRUE(output_->Lines().empty());
}

}  // namespace
}  // namespace qxagent
