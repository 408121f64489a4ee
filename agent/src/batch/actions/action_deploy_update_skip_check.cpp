#include "batch/actions/action_deploy_update_skip_check.h"

#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "batch/actions/action_deploy_update_internal.h"
#include "batch/actions/action_result.h"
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
    // Every matching row is kept whole, in order. They are kept as their printed text and parsed once at
    // the end, so that rows of one set of keys are held packed: a long list of matching rows costs about
    // its text rather than a value each. The records are made one at a time: a long list is never held
    // whole as values.
    std::string kept_text = "[";
    std::size_t kept_count = 0;
    updates.for_each_item([&](const Json& row) {
      if (IsRequestedUpdate(row[update_keys::kOriginalUpdateId].string_value(), requested)) {
        if (kept_count++ != 0) {
          kept_text += ',';
        }
        row.dump(kept_text);
      }
    });
    if (kept_count != 0) {
      kept_text += ']';
      std::string error;
      Json kept = Json::parse(kept_text, error);
      std::string().swap(kept_text);
      if (!error.empty()) {
        // The agent's own printing of a parsed value always parses again.
        throw std::logic_error("kept rows did not parse again: " + error);
      }
      return Json(Json::object{{result_keys::kStatus, result_values::kPerform},
                               {update_keys::kUpdatesFound, std::move(kept)}});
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
