#include "batch/actions/action_deploy_update_skip_check.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "batch/actions/action_deploy_update_internal.h"
#include "batch/actions/action_result.h"
#include "batch/actions/kept_rows.h"
#include "batch/automation_records.h"
#include "foundation/errors/message_texts.h"

namespace qxagent {
namespace {

// Only this exact scope explains a skip.
constexpr char kSpecifiedScope[] = "Specified";

class ActionDeployUpdateSkipCheck final : public IBatchAction {
 public:
  ActionDeployUpdateSkipCheck(Json action, std::function<Json()> missing_updates, std::function<bool()> stop)
      : action_(std::move(action)), missing_updates_(std::move(missing_updates)), stop_(std::move(stop)) {}

  Json Perform(Json /*input*/) const override {
    const Json updates = missing_updates_();
    const std::string requested = GetRequestedPackage(action_)[record_keys::kId].string_value();
    // Every matching row is kept whole, in order. The records are made one at a time: a long list is never
    // held whole as values.
    KeptRows kept;
    updates.for_each_item([&](const Json& row) {
      if (IsRequestedUpdate(row[update_keys::kOriginalUpdateId].string_value(), requested)) {
        kept.Add(row);
      }
    });
    if (kept.size() != 0) {
      return Json(Json::object{{result_keys::kStatus, result_values::kPerform},
                               {update_keys::kUpdatesFound, kept.Take()}});
    }
    Json::object skip{{result_keys::kStatus, result_values::kSkip}};
    if (action_[record_keys::kParams][update_keys::kScope].string_value() == kSpecifiedScope) {
      skip[result_keys::kDescription] =
          fmt::format(fmt::runtime(qxerrors::GetMessageText(qxerrors::kMsgNotApplicable)),
                      GetRequestedPackageName(action_));
    }
    return Json(std::move(skip));
  }

 private:
  // Constant after construction.
  const Json action_;
  const std::function<Json()> missing_updates_;
  // Held, not asked: the query watches the stop request itself.
  const std::function<bool()> stop_;
};

}  // namespace

std::shared_ptr<IBatchAction> MakeActionDeployUpdateSkipCheck(Json action,
                                                              std::function<Json()> missing_updates,
                                                              std::function<bool()> stop) {
  return std::make_shared<ActionDeployUpdateSkipCheck>(std::move(action), std::move(missing_updates),
                                                       std::move(stop));
}

}  // namespace qxagent
