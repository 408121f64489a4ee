// The first step of every process of the agent (its main and each test binary): the conditions that the
// process code relies on.
//
// - Descriptors 0 to 2 are open. A service manager or a parent may start the agent with one of them
//   closed; the next pipe would then be given that number, and a child's dup2 onto 0-2 or a stray write
//   to "standard error" would land in a pipe or a file of the agent.
// - SIGPIPE is ignored, so that a write to a child that closed its input fails with EPIPE instead of
//   ending the agent. Children get every signal back at its default before they run.
//
// Threads: call once, before any other thread starts.
#pragma once

namespace qxagent {

void PrepareProcessStart();

}  // namespace qxagent
