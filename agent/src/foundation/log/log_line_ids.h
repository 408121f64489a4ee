// The process and thread ids that every log line carries, without a system call per line: the process id
// is read once, and again in the child of a fork; the thread id once per thread.
//
// Threads: any thread. A child made by fork() reads its own ids again (an atfork handler forgets the
//          parent's); a child made by vfork, clone or posix_spawn must not log before its exec.
#pragma once

namespace qxlogger {

int LogLineProcessId();
int LogLineThreadId();

}  // namespace qxlogger
