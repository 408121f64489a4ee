/*
 * Fills AgentParts with the agent's own factories without calling any of them; a field left unset
 * here would make the core's constructor raise std::invalid_argument.
 */
#include "batch/batch_subsystem.h"
#include "core/agent_parts.h"
#include "datasources/rule_manager.h"
#include "downloads/download_manager.h"

namespace qxagent {

AgentParts RealAgentParts() {
  AgentParts parts;
  parts.make_transport = MakeAgentTransport;
  parts.make_data_sources = MakeAgentDataSources;
  parts.make_rule_manager = MakeRuleManager;
  parts.make_download_manager = MakeDownloadManager;
  parts.make_batch_instance_pool = MakeBatchInstancePoolSubsystem;
  parts.make_automation_manager = MakeBatchSubsystem;
  parts.make_auto_updater = MakeAgentAutoUpdater;
  return parts;
}

}  // namespace qxagent
