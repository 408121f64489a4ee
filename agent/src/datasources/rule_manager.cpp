/*
 * Connects the stored alert rules to the data-source manager. A stored-document manager does the
 * work: it is configured here with the storage, the log texts, the list's key and type, and a
 * callback that hands rules to SetRules. Incoming messages go to it through OnRules, while
 * GetRules bypasses it and reads the storage directly.
 */
#include "datasources/rule_manager.h"

#include <utility>

#include "foundation/storage/file_storage.h"
#include "foundation/storage/stored_document_manager.h"

namespace qxagent {

namespace {

class RuleManager : public IRuleManager {
 public:
  // storage_ takes a copy because the same pointer is moved into rules_ next; members are
  // initialized in declaration order, so storage_ must stay declared first. Both then work on one
  // storage object.
  RuleManager(std::shared_ptr<IStorage> storage, std::shared_ptr<IDataSourceManager> data_source_manager)
      : storage_(storage),
        rules_(MakeStoredDocumentManager(std::move(storage), Options(std::move(data_source_manager)))) {}

  void Start() override { rules_->Start(); }
  void Stop() override { rules_->Stop(); }
  void OnRules(Json message) override { rules_->Offer(std::move(message)); }
  Json GetRules() override { return storage_->Read(); }

 private:
  static StoredDocumentOptions Options(std::shared_ptr<IDataSourceManager> data_source_manager) {
    StoredDocumentOptions options;
    options.texts = {.starting = "Starting RuleManager",
                     .started = "RuleManager started",
                     .stopping = "Stopping RuleManager",
                     .stopped = "RuleManager stopped",
                     .unchanged = "Unchanged rules received: {}",
                     .lower_timestamp = "Rules with lower timestamp received: {} < {}"};
    options.list_key = "alert_rules";
    options.thread_name = "qx-rules";
    // "alert_rules" is an object keyed by rule, not an array, matching the members that SetRules
    // reads.
    options.list_type = Json::Type::Object;
    // The callback shares ownership of the data-source manager, so it stays alive as long as the
    // callback does. SetRules takes its document by value and replaces every earlier rule, so
    // `rules` must be the full set, not a change to it.
    options.apply = [data_source_manager = std::move(data_source_manager)](const Json& rules) {
      data_source_manager->SetRules(rules);
    };
    return options;
  }

  // Constant after construction. rules_ is the only owner of its manager, whose destructor calls Stop.
  const std::shared_ptr<IStorage> storage_;
  const std::shared_ptr<IStoredDocumentManager> rules_;
};

}  // namespace

std::shared_ptr<IRuleManager> MakeRuleManager(std::shared_ptr<IDataSourceManager> data_source_manager,
                                              const std::filesystem::path& states_folder) {
  return std::make_shared<RuleManager>(MakeRulesStorage(states_folder), std::move(data_source_manager));
}

std::shared_ptr<IStorage> MakeRulesStorage(const std::filesystem::path& states_folder) {
  return MakeSavingLoggedStorage(MakeFileStorage(states_folder / "rules.json"), "Saving rules: {}");
}

std::shared_ptr<IStorageMaker> MakeRuleStateStorageMaker(const std::filesystem::path& states_folder) {
  return MakeFileStorageMaker(states_folder / "rule_state.json");
}

}  // namespace qxagent
