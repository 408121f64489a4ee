// Thread names: each thread of the agent carries the name of its work ("qx-reader", "qx-msg-queue"...),
// which `top -H`, /proc/<pid>/task/<tid>/comm, gdb and a core file show in place of the executable's name.
// Only the main thread keeps the executable's name.
//
// Threads:  SetCurrentThreadName names the calling thread only, so every thread names itself first
//           thing in its body; the name stays until the thread ends.
// Errors:   none leave: a name the system refuses leaves the thread as it was (a name is a diagnostic aid,
//           never a reason to fail the work).
// Blocking: one system call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qxagent {

// The longest name the kernel keeps (the 16 bytes of a task's comm, with its terminating zero).
inline constexpr std::size_t kMaxThreadNameLength = 15;

// Names the calling thread `name`, cut to its first kMaxThreadNameLength characters.
void SetCurrentThreadName(std::string_view name);

// The calling thread's name as the kernel keeps it; "" when it cannot be read.
std::string GetCurrentThreadName();

}  // namespace qxagent
