// The process's file-creation mask.
//
// Threads: changes a process-wide setting; called once, before the agent starts its worker threads.
#pragma once

namespace qxagent {

// Sets the mask to octal 027 (new files get no rights for other users, no write right for the group)
// and logs "Prev umask: {}, new {}" at level Info with both masks in decimal.
void SetUmask();

}  // namespace qxagent
