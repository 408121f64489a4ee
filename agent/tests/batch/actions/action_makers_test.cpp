/*
 * Checks how two makers turn batch items into actions: one for actions that do the work, one for
 * actions that answer whether it can be skipped. An item goes through MakeBatchAction and then
 * Perform, and the tests compare the returned JSON, the output lines, the log and the rule ids the
 * fake pool was asked for. ActionMakersTest builds both makers over one manager, pool and stop
 * flag; ScriptedFactoriesTest rebuilds them over factories that expose what they are handed.
 * Performing actions query on every call, while the skip checks of one maker share the first
 * successful answer for a rule.
 */
#include "batch/actions/action_makers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "batch/actions/action_collaborator_fakes.h"
#include "batch/actions/action_makers_internal.h"
#include "batch/actions/generic_action.h"
#include "fakes/batch/recording_batch_output.h"
#include "fakes/datasources/fake_data_source_pool.h"
#include "fakes/downloads/recording_download_manager.h"
#include "foundation/errors/errors.h"
#include "support/log_capture.h"

namespace qxagent {
namespace {

using qxtest::Line;
using qxtest::OutputLine;
using Lines = std::vector<OutputLine>;
using Ids = std::vector<std::string>;

// The update type is taken as Json, not as a string, so that a row can pass a value that is no
// text, such as 3.
Json MakerPackage(const Json& update_type) {
  return Json::object{{"id", "pkg-1"}, {"name", "Editor"}, {"update_type", update_type}};
}

// A null template_id leaves the key out of the item, while null packages are still written as
// "packages": null. The default id is the 5 that the expected log lines "Step: 5 (...)" show.
Json Item(const Json& template_id, const Json& packages, const std::string& id = "5") {
  Json::object item{{"id", id}, {"name", "Step"}, {"params", Json::object{{"packages", packages}}}};
  if (!template_id.is_null()) {
    item["template_id"] = template_id;
  }
  return Json(std::move(item));
}

Json Completed() {
  return Json::object{{"status", "completed"}};
}

// A plain skip, without a reason. A check that failed also answers "skip", but adds "reason_level"
// and "description", so comparing with this value tells the two apart.
Json Skip() {
  return Json::object{{"status", "skip"}};
}

// The line that follows an action's error lines. Its level is "Success" although the step failed:
// the outcome is in completed_status.
OutputLine FailedItem(const Json& item) {
  const Json& packages = item["params"]["packages"];
  // Mirrors the rule for naming the package: with one package the line holds it, with none,
  // several or null packages it holds null.
  const Json package = packages.array_items().size() == 1 ? packages.array_items()[0] : Json();
  return {"Success", "", Json::object{{"completed_status", "failed"}, {"package", package}}};
}

// A maker pair over fakes that answer "q-1000" and "q-1004" with one record naming the rule.
class ActionMakersTest : public ::testing::Test {
 protected:
  // The members declared further down are initialized before this body runs, so the makers can be
  // built from them here.
  ActionMakersTest() { UseFactories(RealDeployActionFactories()); }

  // Replaces both makers, which lets a derived fixture swap the factories after this constructor
  // has used the real ones. Both makers share manager_ and pool_, so the pool's list of queried
  // ids covers the two together.
  void UseFactories(const DeployActionFactories& factories) {
    // The predicate reads stop_ at each call, so a test can set the flag after the makers and
    // their actions exist.
    inproc_ = MakeInprocActionMaker(
        downloads_, manager_, pool_, nullptr, [this] { return stop_.load(); }, factories);
    skip_checks_ = MakeSkipCheckActionMaker(
        manager_, pool_, nullptr, [this] { return stop_.load(); }, factories);
  }

  // Echoes the rule's id in the answer, so a result shows which rule it came from: a query for
  // "q-1000" is answered with [{"rule": "q-1000"}].
  static Json AnswerOf(const Json& query) {
    return Json::array{Json::object{{"rule", query["datasource_id"]}}};
  }

  Json Perform(const Json& item, const std::shared_ptr<IBatchOutput>& output) const {
    return inproc_->MakeBatchAction(item, output)->Perform(Json::object{{"skip_status", Json::object{}}});
  }

  // Makes a new action for each call but keeps the maker, so whatever is reused between two calls
  // must be held by skip_checks_. The output is dropped; callers look at the returned JSON.
  Json Check(const Json& item) const {
    return skip_checks_->MakeBatchAction(item, std::make_shared<qxtest::RecordingBatchOutput>())
        ->Perform(Json());
  }

  // Declared before the makers, so it is destroyed after them and outlives the predicates that
  // read it.
  std::atomic<bool> stop_{false};
  // The deploy-package factory gets this as a weak_ptr; the fixture's reference keeps the object
  // alive so that lock() there can be compared with it.
  std::shared_ptr<qxtest::RecordingDownloadManager> downloads_ =
      std::make_shared<qxtest::RecordingDownloadManager>(qxtest::RecordingDownloadManager::UnexpectedCalls());
  std::shared_ptr<qxtest::FakeDataSourceManager> manager_ = qxtest::MakeActionRuleSource();
  std::shared_ptr<qxtest::FakeDataSourcePool> pool_ = std::make_shared<qxtest::FakeDataSourcePool>(AnswerOf);
  std::shared_ptr<IBatchActionMaker> inproc_;
  std::shared_ptr<IBatchActionMaker> skip_checks_;
};

// Each row performs an item and then runs the skip check for the same item. The makers are built
// without a factories argument, and unlike in the fixture every row has its own pool, so the ids
// listed in a row are complete.
TEST(ActionMakersChoiceTest, EachTemplateAndUpdateTypeGetsItsActionAndSkipCheck) {
  // Carries a Linux package on purpose: the template decides first, so the package must not turn
  // this into an update.
  const Json run_script =
      Json::object{{"id", "5"},
                   {"name", "Step"},
                   {"template_id", "run_script"},
                   {"params", Json::object{{"run_script_language", "bash"},
                                           {"run_script_text", "echo hello"},
                                           {"packages", Json::array{MakerPackage("Linux")}}}}};
  // Both packages agree on their type, which shows that the count alone makes the update type
  // empty.
  const Json two_packages = Json::array{MakerPackage("Linux"), MakerPackage("Linux")};
  const struct {
    const char* name;
    Json item;
    Lines lines;  // of the performed action; a failed package item follows where `failed_item`
    // Kept as a flag because the expected line is computed from the row's own item. An unknown
    // template reports its error without this line, an unknown update type with it.
    bool failed_item;
    const char* log;  // a line the performed action logs
    // Null where the check has nothing to answer, which is not the same as a "skip" status.
    Json check;
    Ids queries;  // of the skip check; the performed actions query nothing here
  } cases[] = {
      {"run_script runs its script; its check runs nothing",
       run_script,
       {Line("Success", "hello\n")},
       false,
       "Run script:\n\techo hello",
       Json(),
       {}},
      {"deploy_package never looks at the update type",
       Item("deploy_package", Json::array{MakerPackage("Linux")}),
       {Line("Error", "Unknown action type deploy_package.")},
       true,
       "Step: 5 (deploy_package)",
       Json(),
       {}},
      {"deploy_package without packages",
       Item("deploy_package", Json()),
       {Line("Error", "Unknown action type deploy_package.")},
       true,
       "Step: 5 (deploy_package)",
       Json(),
       {}},
      {"App update deploys a package",
       Item("deploy_update", Json::array{MakerPackage("App")}),
       {Line("Error", "Unknown action type deploy_update.")},
       true,
       "Step: 5 (deploy_update)",
       Json(),
       {}},
      {"Linux update",
       Item("deploy_update", Json::array{MakerPackage("Linux")}),
       {},
       false,
       "Deploy update context",
       Skip(),
       {"q-1004"}},
      {"Mac update",
       Item("deploy_update", Json::array{MakerPackage("Mac")}),
       {},
       false,
       "Deploy update context",
       Skip(),
       {"q-1004"}},
      {"two packages have the empty update type",
       Item("deploy_update", two_packages),
       {},
       false,
       "Step: 5 (deploy_update, update type is empty)",
       Skip(),
       {}},
      {"no packages",
       Item("deploy_update", Json::array{}),
       {},
       false,
       "Step: 5 (deploy_update, update type is empty)",
       Skip(),
       {}},
      {"an update type that is not a text",
       Item("deploy_update", Json::array{MakerPackage(3)}),
       {},
       false,
       "Step: 5 (deploy_update, update type is empty)",
       Skip(),
       {}},
      {"lower-case linux is not recognised",
       Item("deploy_update", Json::array{MakerPackage("linux")}),
       {Line("Error", "Unknown update type linux.")},
       true,
       "Step: 5 (deploy_update, linux)",
       Json(),
       {}},
      {"missing template",
       Item(Json(), Json::array{MakerPackage("Linux")}),
       {Line("Error", "Unknown action type .")},
       false,
       "Step: 5 ()",
       Json(),
       {}},
      {"unknown template",
       Item("Deploy_Package", Json::array{MakerPackage("App")}),
       {Line("Error", "Unknown action type Deploy_Package.")},
       false,
       "Step: 5 (Deploy_Package)",
       Json(),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must exist before the makers run, since the row's log text is searched among what they and
    // their actions write.
    qxtest::LogCapture log;
    auto downloads = std::make_shared<qxtest::RecordingDownloadManager>(
        qxtest::RecordingDownloadManager::UnexpectedCalls());
    auto manager = qxtest::MakeActionRuleSource();
    // The rules answer with no rows, so the Linux and Mac checks find no requested update and
    // answer "skip".
    auto pool =
        std::make_shared<qxtest::FakeDataSourcePool>(qxtest::FakeDataSourcePool::AnswerWith(Json::array{}));
    const auto inproc = MakeInprocActionMaker(downloads, manager, pool, nullptr, [] { return false; });
    const auto skip_checks = MakeSkipCheckActionMaker(manager, pool, nullptr, [] { return false; });

    auto output = std::make_shared<qxtest::RecordingBatchOutput>();
    const Json result =
        inproc->MakeBatchAction(c.item, output)->Perform(Json::object{{"skip_status", Json::object{}}});
    // Also holds for unknown templates and update types: their failure shows in the output lines,
    // not in the returned status.
    EXPECT_EQ(result, Completed());
    Lines lines = c.lines;
    if (c.failed_item) {
      // For the "linux" row this gives two lines: the Error "Unknown update type linux." and then
      // the failed item holding that package.
      lines.push_back(FailedItem(c.item));
    }
    EXPECT_EQ(output->Lines(), lines);
    EXPECT_TRUE(log->Contains(c.log)) << c.log;
    // Has to come before the skip check, which uses the same pool; afterwards the ids could not be
    // told apart.
    EXPECT_TRUE(pool->QueriedIds().empty());

    // A separate output, so that lines of the performed action cannot hide one written by the
    // check.
    auto check_output = std::make_shared<qxtest::RecordingBatchOutput>();
    EXPECT_EQ(skip_checks->MakeBatchAction(c.item, check_output)->Perform(Json()), c.check);
    EXPECT_TRUE(check_output->Lines().empty());
    EXPECT_EQ(pool->QueriedIds(), c.queries);
  }
}

// An action is bound to the item it was made from. The record given to Perform names another
// template, yet the error is still about the update type of the item.
TEST(ActionMakersChoiceTest, ActionIgnoresTheRecordItIsPerformedWith) {
  auto output = std::make_shared<qxtest::RecordingBatchOutput>();
  // The empty braces are null pointers: the path for an unknown update type ends without using
  // downloads, manager or pool.
  const auto inproc = MakeInprocActionMaker({}, {}, {}, nullptr, [] { return false; });
  const Json item = Item("deploy_update", Json::array{MakerPackage("Solaris")});
  const auto action = inproc->MakeBatchAction(item, output);
  action->Perform(
      Json::object{{"skip_status", Json::object{}}, {"template_id", "run_script"}, {"params", Json()}});
  EXPECT_EQ(output->Lines(), (Lines{Line("Error", "Unknown update type Solaris."), FailedItem(item)}));
}

// The type is returned as written, without trimming, so " Linux" keeps its space. Input of any
// other shape in these rows gives an empty text rather than an error.
TEST(ActionMakersChoiceTest, GetActionUpdateTypeReadsOnlyASinglePackage) {
  const struct {
    const char* name;
    Json item;
    const char* type;
  } cases[] = {
      {"one package", Item("deploy_update", Json::array{MakerPackage("Mac")}), "Mac"},
      {"kept as written", Item("deploy_update", Json::array{MakerPackage(" Linux")}), " Linux"},
      {"two packages", Item("deploy_update", Json::array{MakerPackage("Mac"), MakerPackage("Mac")}), ""},
      {"empty array", Item("deploy_update", Json::array{}), ""},
      {"packages not an array", Item("deploy_update", Json::object{{"update_type", "Mac"}}), ""},
      {"package without a type", Item("deploy_update", Json::array{Json::object{}}), ""},
      {"package that is a text", Item("deploy_update", Json::array{"Mac"}), ""},
      {"no params", Json::object{{"template_id", "deploy_update"}}, ""},
      {"not an object", Json("deploy_update"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetActionUpdateType(c.item), c.type);
  }
}

// Deploy actions over factories that show what the makers hand them.
class ScriptedFactoriesTest : public ActionMakersTest {
 protected:
  // Runs after the base constructor has built makers from the real factories, and replaces both.
  ScriptedFactoriesTest() { UseFactories(Factories()); }

  // The deploy-package action and check call the installed-software function twice; the deploy-update
  // action reports what the package's "lines" say and calls nothing.
  DeployActionFactories Factories() {
    // Starts from the real factories, so what is not replaced below keeps working. The skip check
    // for system updates is one of those, and the sharing test relies on it.
    DeployActionFactories factories = RealDeployActionFactories();
    factories.deploy_package = [this](Json, std::function<Json()> installed_software,
                                      std::weak_ptr<IDownloadManager> downloads,
                                      std::shared_ptr<IBatchOutput>, std::shared_ptr<AgentSettingsManager>,
                                      std::function<bool()>) {
      EXPECT_EQ(downloads.lock(), downloads_);
      // The function is captured by copy because the action runs after this factory has returned.
      return MakeGenericAction([installed_software](Json) -> Json {
        // Two calls within one Perform show whether the function remembers its answer: handed out
        // by the performing maker it leads to two pool queries, by the skip-check maker to one.
        const Json first = installed_software();
        return Json::object{{"status", "completed"}, {"software", Json::array{first, installed_software()}}};
      });
    };
    factories.deploy_package_skip_check = [](Json, std::function<Json()> installed_software,
                                             std::function<bool()>) {
      return MakeGenericAction([installed_software](Json) -> Json {
        const Json first = installed_software();
        return Json::object{{"status", "perform"}, {"software", Json::array{first, installed_software()}}};
      });
    };
    factories.deploy_update = [](Json action, std::function<Json()> missing_updates,
                                 std::shared_ptr<IBatchOutput> output, std::shared_ptr<AgentSettingsManager>,
                                 std::function<bool()>) {
      // The package acts as a small script: every entry of "lines" is a level to report, and the
      // text "from <id>" tells which action wrote it.
      return MakeGenericAction([action, missing_updates, output](Json) -> Json {
        for (const Json& level : action["params"]["packages"][0]["lines"].array_items()) {
          output->Output(level.string_value(), "from " + action["id"].string_value(), Json());
        }
        if (action["params"]["packages"][0]["query"].bool_value()) {
          // Leaves the status out, so the "completed" that the test finds beside "updates" was
          // added by the maker's own action.
          return Json::object{{"updates", missing_updates()}};
        }
        return Json();
      });
    };
    return factories;
  }

  // UpdateItem("c", {"Warning", "Error"}) makes an action that writes a Warning and then an Error,
  // both with the text "from c". With query set it also asks for the missing updates.
  static Json UpdateItem(const std::string& id, Json::array levels, bool query = false) {
    Json::object package = MakerPackage("Linux").object_items();
    package["lines"] = std::move(levels);
    package["query"] = query;
    return Item("deploy_update", Json::array{Json(std::move(package))}, id);
  }
};

// An Error line makes the action add a failed item at its end; a Warning does not. The quiet
// action runs once before and once after the failing one, and must stay without a failed item both
// times.
TEST_F(ScriptedFactoriesTest, ErrorLineMarksOnlyItsOwnAction) {
  auto output = std::make_shared<qxtest::RecordingBatchOutput>();
  const Json unknown = Item("deploy_update", Json::array{MakerPackage("linux")}, "a");
  const Json quiet = UpdateItem("b", {"Success", "Warning"});
  const Json failing = UpdateItem("c", {"Warning", "Error"});
  // All made before any is performed, so that a flag shared between them would show.
  const auto first = inproc_->MakeBatchAction(unknown, output);
  const auto second = inproc_->MakeBatchAction(quiet, output);
  const auto third = inproc_->MakeBatchAction(failing, output);
  const Json input = Json::object{{"skip_status", Json::object{}}};
  first->Perform(input);
  second->Perform(input);
  third->Perform(input);
  second->Perform(input);
  EXPECT_EQ(output->Lines(), (Lines{Line("Error", "Unknown update type linux."), FailedItem(unknown),
                                    Line("Success", "from b"), Line("Warning", "from b"),
                                    Line("Warning", "from c"), Line("Error", "from c"), FailedItem(failing),
                                    Line("Success", "from b"), Line("Warning", "from b")}));
}

// Two deploy-package performs with two calls each give four "q-1000" queries, and the update adds
// one "q-1004": five in all, with nothing reused.
TEST_F(ScriptedFactoriesTest, PerformingActionsQueryAnewOnEveryCall) {
  auto output = std::make_shared<qxtest::RecordingBatchOutput>();
  const Json deploy_package = Item("deploy_package", Json::array{});
  // An App update is handed to the deploy-package factory, which is why its result holds
  // "software" too.
  const Json app = Item("deploy_update", Json::array{MakerPackage("App")});
  const Json software = Json::array{AnswerOf(Json::object{{"datasource_id", "q-1000"}}),
                                    AnswerOf(Json::object{{"datasource_id", "q-1000"}})};
  EXPECT_EQ(Perform(deploy_package, output)["software"], software);
  EXPECT_EQ(Perform(app, output)["software"], software);
  EXPECT_EQ(Perform(UpdateItem("u", {}, true), output),
            (Json::object{{"status", "completed"},
                          {"updates", AnswerOf(Json::object{{"datasource_id", "q-1004"}})}}));
  EXPECT_EQ(pool_->QueriedIds(), (Ids{"q-1000", "q-1000", "q-1000", "q-1000", "q-1004"}));

  // The existing makers see the change through their predicate. Each operation then ends with its
  // own name in the description, and the count of five queries stays as it was, so the pool is no
  // longer asked.
  stop_ = true;
  EXPECT_EQ(Perform(deploy_package, output),
            (Json::object{
                {"status", "completed"},
                {"result", "failed"},
                {"description", "Batch action failed. Get Installed Software operation was terminated."}}));
  EXPECT_EQ(Perform(UpdateItem("u", {}, true), output)["description"],
            Json("Batch action failed. Get Missing Updates operation was terminated."));
  EXPECT_EQ(pool_->QueriedIds().size(), 5u);
}

// The package and App checks call the function four times in total for one "q-1000" query, and the
// Linux and Mac checks share one "q-1004" query.
TEST_F(ScriptedFactoriesTest, SkipChecksOfOneMakerShareOneQueryPerRule) {
  const Json installed = AnswerOf(Json::object{{"datasource_id", "q-1000"}});
  const Json package_check =
      Json::object{{"status", "perform"}, {"software", Json::array{installed, installed}}};
  EXPECT_EQ(Check(Item("deploy_package", Json::array{})), package_check);
  EXPECT_EQ(Check(Item("deploy_update", Json::array{MakerPackage("App")})), package_check);
  // The rows name no requested update, so both system-update checks skip.
  EXPECT_EQ(Check(Item("deploy_update", Json::array{MakerPackage("Linux")}, "x")), Skip());
  EXPECT_EQ(Check(Item("deploy_update", Json::array{MakerPackage("Mac")}, "y")), Skip());
  EXPECT_EQ(pool_->QueriedIds(), (Ids{"q-1000", "q-1004"}));

  // The next batch instance gets a maker of its own, which queries again.
  const auto next = MakeSkipCheckActionMaker(
      manager_, pool_, nullptr, [] { return false; }, Factories());
  // The deploy-package check factory takes no output, so null is enough here.
  next->MakeBatchAction(Item("deploy_package", Json::array{}), nullptr)->Perform(Json());
  EXPECT_EQ(pool_->QueriedIds(), (Ids{"q-1000", "q-1004", "q-1000"}));
}

// The maker keeps an answer once a query has succeeded; an error is reported for that one check
// and the next check asks again.
TEST(ActionMakersCacheTest, FailedQueryIsNotCachedAndAStopReachesTheQuery) {
  std::atomic<int> answers{0};
  auto manager = qxtest::MakeActionRuleSource();
  auto pool = std::make_shared<qxtest::FakeDataSourcePool>([&answers](const Json&) -> Json {
    // The first query fails and the later ones answer with no rows, so a second failure would mean
    // that the error had been kept.
    if (++answers == 1) {
      throw qxerrors::quorvex_error(qxerrors::kOperationTerminated);
    }
    return Json::array{};
  });
  std::atomic<bool> stop{false};
  const auto maker = MakeSkipCheckActionMaker(manager, pool, nullptr, [&stop] { return stop.load(); });
  const Json item = Item("deploy_update", Json::array{MakerPackage("Linux")});
  // Makes a new action each time, so a reused answer can only have come from the maker.
  const auto check = [&] { return maker->MakeBatchAction(item, nullptr)->Perform(Json()); };

  // The query's exception does not leave Perform: it becomes a skip whose reason has the level
  // Error.
  EXPECT_EQ(check(),
            (Json::object{{"status", "skip"},
                          {"reason_level", "Error"},
                          {"description", "Failed to check the Skip status. Operation was terminated."}}));
  EXPECT_EQ(check(), Skip());
  EXPECT_EQ(check(), Skip());
  // Three checks, two queries: the one that failed and the one whose answer the third check
  // reused.
  EXPECT_EQ(pool->QueriedIds(), (Ids{"q-1004", "q-1004"}));

  // The cached result serves even a stopping run; a rule not yet queried ends with the stop.
  stop = true;
  EXPECT_EQ(check(), Skip());
  // A new maker has no answers yet, so the same item meets the stop. The description differs from
  // the first failure, where the pool raised the error while the flag was still false.
  const auto stopped = MakeSkipCheckActionMaker(manager, pool, nullptr, [&stop] { return stop.load(); });
  EXPECT_EQ(stopped->MakeBatchAction(item, nullptr)->Perform(Json())["description"],
            Json("Failed to check the Skip status. The Skip status check was terminated."));
  EXPECT_EQ(pool->QueriedIds().size(), 2u);
}

TEST(GenericActionMakerTest, CallsItsFunctionWithTheOutputAndTheAction) {
  auto output = std::make_shared<qxtest::RecordingBatchOutput>();
  const auto made = MakeGenericAction([](Json) { return Json("made"); });
  std::shared_ptr<IBatchOutput> seen_output;
  Json seen_action;
  const auto maker = MakeGenericActionMaker([&](std::shared_ptr<IBatchOutput> out, Json action) {
    seen_output = std::move(out);
    seen_action = std::move(action);
    return made;
  });
  const Json item = Item("run_script", Json());
  // Compares pointers: the maker must return the very action its function made, not a wrapper
  // around it.
  EXPECT_EQ(maker->MakeBatchAction(item, output), made);
  EXPECT_EQ(seen_output, output);
  EXPECT_EQ(seen_action, item);
}

}  // namespace
}  // namespace qxagent
