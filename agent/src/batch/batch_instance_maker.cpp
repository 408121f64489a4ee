/*
 * Assembles the objects that a run or its maintainer works with from the long-lived managers, the
 * settings and one queued record. The instance maker and the maintainer maker share the helpers
 * for storage, output and agent id, so a run and its maintainer reach the same stored state when
 * given the same record. The managers and the queue are passed on as weak pointers without being
 * checked here.
 */
#include "batch/batch_instance_maker.h"

#include <utility>

#include "batch/actions/action_makers.h"
#include "batch/actions/generic_output.h"
#include "batch/batch_instance.h"
#include "batch/instance_state.h"
#include "datasources/data_source_manager.h"
#include "datasources/data_source_pool.h"
#include "downloads/download_manager.h"
#include "messages/message_queue.h"

namespace qxagent {
namespace {

// Reads the id at each call, so a run always reports the agent's current id.
std::function<std::string()> MakeAgentIdGetter(const AgentSettingsManager::Ptr& settings) {
  // The holder is fetched once, when the getter is made; only GetId runs at each call.
  return [holder = settings->GetAgentIdHolder()] { return holder->GetId(); };
}

// Every output a run or a maintainer asks for is the one batch output over the queue.
std::shared_ptr<IBatchOutputMaker> MakeSingleOutputMaker(const std::weak_ptr<IMessageQueue>& message_queue) {
  // The capture initialiser makes the output once, and the lambda ignores its Json argument, so
  // each request returns the same object.
  return MakeGenericOutputMaker([output = MakeBatchOutput(message_queue)](Json) { return output; });
}

// The storage place follows from the record and the states folder alone; run and maintainer must
// both come through here to see each other's flags and messages.
std::shared_ptr<IStorageMaker> MakeRunStorageMaker(const Json& batch_instance,
                                                   const AgentSettingsManager::Ptr& settings) {
  return MakeInstanceStorageMaker(batch_instance, settings->GetAppFolders()->GetStatesPath());
}

class BatchInstanceMaker final : public IBatchInstanceMaker {
 public:
  BatchInstanceMaker(std::weak_ptr<IDownloadManager> download_manager,
                     std::weak_ptr<IDataSourceManager> data_source_manager,
                     std::weak_ptr<IDataSourcePool> data_source_pool,
                     std::weak_ptr<IMessageQueue> message_queue, AgentSettingsManager::Ptr settings)
      : download_manager_(std::move(download_manager)),
        data_source_manager_(std::move(data_source_manager)),
        data_source_pool_(std::move(data_source_pool)),
        message_queue_(std::move(message_queue)),
        settings_(std::move(settings)) {}

  std::shared_ptr<IBatchAction> MakeBatchInstance(Json batch_instance, RunStopPredicate stop) const override {
    // Made as a separate step because the record is moved away in the call below, and the order in
    // which arguments are evaluated is not fixed.
    std::shared_ptr<IStorageMaker> storage_maker = MakeRunStorageMaker(batch_instance, settings_);
    // A fresh pair of makers per instance object, so that the skip checks' cached query results never
    // outlive one attempt at a run.
    // The run learns through the witness whether its actions and checks were told to stop.
    auto witness = std::make_shared<RunStopWitness>(stop);
    // Both makers get a predicate over the same witness, so a stop seen by an action or by a skip
    // check is recorded in the one object that the run receives.
    std::shared_ptr<IBatchActionMaker> action_maker = MakeInprocActionMaker(
        download_manager_, data_source_manager_, data_source_pool_, settings_, WitnessedRunStop(witness));
    // Unlike the action maker, this one is given no download manager.
    std::shared_ptr<IBatchActionMaker> skip_check_maker = MakeSkipCheckActionMaker(
        data_source_manager_, data_source_pool_, settings_, WitnessedRunStop(witness));
    // The namespace must be written out: inside the class the plain name finds this member
    // function, which hides the free one. `stop` was copied into the witness, so moving it here
    // leaves the witness intact.
    return qxagent::MakeBatchInstance(std::move(batch_instance), std::move(storage_maker),
                                      std::move(action_maker), std::move(skip_check_maker),
                                      MakeSingleOutputMaker(message_queue_), MakeAgentIdGetter(settings_),
                                      std::move(stop), std::chrono::system_clock::now, std::move(witness));
  }

 private:
  // Constant after construction.
  const std::weak_ptr<IDownloadManager> download_manager_;
  const std::weak_ptr<IDataSourceManager> data_source_manager_;
  const std::weak_ptr<IDataSourcePool> data_source_pool_;
  const std::weak_ptr<IMessageQueue> message_queue_;
  // Shared, so the settings manager lives at least as long as this maker.
  const AgentSettingsManager::Ptr settings_;
};

}  // namespace

std::shared_ptr<IBatchInstanceMaker> MakeBatchInstanceMaker(
    std::weak_ptr<IDownloadManager> download_manager, std::weak_ptr<IDataSourceManager> data_source_manager,
    std::weak_ptr<IDataSourcePool> data_source_pool, std::weak_ptr<IMessageQueue> message_queue,
    AgentSettingsManager::Ptr settings) {
  return std::make_shared<BatchInstanceMaker>(std::move(download_manager), std::move(data_source_manager),
                                              std::move(data_source_pool), std::move(message_queue),
                                              std::move(settings));
}

// The returned function may be called for any number of records: its captures are passed on but
// not moved from.
BatchInstanceMaintainerMaker MakeBatchInstanceMaintainerMaker(std::weak_ptr<IMessageQueue> message_queue,
                                                              AgentSettingsManager::Ptr settings) {
  return [message_queue = std::move(message_queue), settings = std::move(settings)](Json batch_instance) {
    std::shared_ptr<IStorageMaker> storage_maker = MakeRunStorageMaker(batch_instance, settings);
    // Copies the record, which is moved into the maintainer below, and holds the folders by
    // itself, so the clean-up depends on nothing local to this call.
    std::function<bool()> cleanup = [batch_instance, folders = settings->GetAppFolders()] {
      return CleanupInstanceFolder(batch_instance, folders);
    };
    // No clock is passed, so the maintainer stamps its reports by the default, the system clock.
    return MakeBatchInstanceMaintainer(std::move(batch_instance), std::move(storage_maker),
                                       MakeSingleOutputMaker(message_queue), std::move(cleanup),
                                       MakeAgentIdGetter(settings));
  };
}

}  // namespace qxagent
