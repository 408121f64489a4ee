#include "batch/actions/action_deploy_package.h"

#include <gtest/gtest.h>

#include <vector>

#include "batch/actions/action_collaborator_fakes.h"
#include "fakes/batch/recording_batch_output.h"
#include "fakes/downloads/recording_download_manager.h"
#include "support/log_capture.h"

namespace qxagent {
namespace {

using qxtest::Line;

std::function<Json()> FailingInstalledSoftware() {
  return [] {
    ADD_FAILURE() << "installed software queried";
    return Json();
  };
}

const Json kInputs[] = {
    Json(),
    Json::object{{"skip_status", Json::object{{"status", "perform"}}}},
    Json::object{{"action_state", Json::object{{"status", "completed"}}}, {"template_id", "run_script"}},
};

TEST(ActionDeployPackageTest, LogsTheStepAndReportsItsTemplateAsUnknown) {
  const struct {
    const char* name;
    Json action;
    const char* log;
    const char* line;
  } cases[] = {
      {"deploy_package item",
       Json::object{{"id", "42"}, {"name", "Install editor"}, {"template_id", "deploy_package"}},
       "Install editor: 42 (deploy_package)", "Unknown action type deploy_package."},
      {"App update item",
       Json::object{
           {"id", "7"},
           {"name", "Editor app"},
           {"template_id", "deploy_update"},
           {"params", Json::object{{"packages", Json::array{Json::object{{"update_type", "App"}}}}}}},
       "Editor app: 7 (deploy_update)", "Unknown action type deploy_update."},
      {"numeric id reads as empty",
       Json::object{{"id", 42}, {"name", "Install editor"}, {"template_id", "deploy_package"}},
       "Install editor:  (deploy_package)", "Unknown action type deploy_package."},
      {"nothing but an empty object", Json::object{}, ":  ()", "Unknown action type ."},
      {"braces in the server's texts are not formatted",
       Json::object{{"id", "{}"}, {"name", "{0}"}, {"template_id", "deploy_{}"}}, "{0}: {} (deploy_{})",
       "Unknown action type deploy_{}."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Json& input : kInputs) {
      SCOPED_TRACE(input.dump());
      qxtest::LogCapture log;
      auto output = std::make_shared<qxtest::RecordingBatchOutput>();
      auto downloads = std::make_shared<qxtest::RecordingDownloadManager>(
          qxtest::RecordingDownloadManager::UnexpectedCalls());
      const auto action = MakeActionDeployPackage(c.action, FailingInstalledSoftware(), downloads, output,
                                                  nullptr, [] { return false; });
      EXPECT_TRUE(action->Perform(input).is_null());
      EXPECT_EQ(output->Lines(), (std::vector<qxtest::OutputLine>{Line("Error", c.line)}));
      int logged = 0;
      for (const qxtest::LogRecord& record : log->Records()) {
        if (record.text == c.log) {
          ++logged;
          EXPECT_EQ(record.level, qxlogger::TL::Info);
        }
      }
      EXPECT_EQ(logged, 1);
    }
  }
}

TEST(ActionDeployPackageTest, SkipCheckGivesNoVerdictAndCallsNothing) {
  const Json items[] = {
      Json::object{{"id", "42"}, {"name", "Install editor"}, {"template_id", "deploy_package"}},
      Json(),
  };
  for (const Json& item : items) {
    const auto check = MakeActionDeployPackageSkipCheck(item, FailingInstalledSoftware(), [] {
      ADD_FAILURE() << "stop predicate asked";
      return false;
    });
    for (const Json& input : kInputs) {
      SCOPED_TRACE(input.dump());
      EXPECT_TRUE(check->Perform(input).is_null());
    }
  }
}

}  // namespace
}  // namespace qxagent
