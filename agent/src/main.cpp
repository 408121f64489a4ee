// quorvex_agent: the agent's one executable. Everything but the entry lives in the libraries the tests
// link; this file only prepares the process and hands the command line over.
#include "agent/agent_commands.h"
#include "agent/command_line.h"
#include "core/agent_parts.h"
#include "foundation/system/process_start.h"

int main(int argc, char* argv[]) {
  qxagent::PrepareProcessStart();
  return qxagent::AgentMain(argc, argv, [](qxagent::CmdlineProcessor& processor) {
    qxagent::AgentCommandsEnvironment environment;
    environment.parts = qxagent::RealAgentParts;
    qxagent::RegisterAgentCommands(processor, std::move(environment));
  });
}
