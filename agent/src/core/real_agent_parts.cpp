#include "batch/batch_subsystem.h"
#include "core/agent_parts.h"
#include "datasources/rule_manager.h"
#include "downloads/download_manager.h"

namespace qxagent {

AgentParts RealAgentParts() {
  AgentParts parts;
  parts.makeTransport = MakeAgentTransport;
  parts.makeDataSources = MakeAgentDataSources;
  parts.makeRuleManager = MakeRuleManager;
  parts.makeDownloadManager = MakeDownloadManager;
  parts.makeBatchInstancePool = MakeBatchInstancePoolSubsystem;
  parts.makeAutomationManager = MakeBatchSubsystem;
  parts.makeAutoUpdater = MakeAgentAutoUpdater;
  return parts;
}

}  // namespace qxagent
