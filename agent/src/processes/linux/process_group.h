// Whether a process group still holds a process that runs, for the stop of a child's whole group after
// the child itself has been reaped.
#pragma once

#include <sys/types.h>

namespace process_tools::unix_like {

// True while group `group` (above 1) holds a process that has not ended. A member that has ended and waits
// for its parent to reap it (a zombie) does not count: no signal can reach it, and the reaping of an orphan
// is up to init, which may do it late or never. Reads /proc only when kill(-group, 0) finds members; when
// /proc cannot be read, any member counts. Never signals anything.
bool GroupHasLiveMembers(pid_t group);

}  // namespace process_tools::unix_like
