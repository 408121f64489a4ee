// Gives the free memory of the C library's heaps back to the system after a piece of work that freed much
// of it: the table of a script output of many MiB, its scan, its print.
//
// glibc keeps what is freed for later use: the top of a heap is cut only past a threshold that grows up to
// 64 MiB as large blocks are freed, free pages inside a heap are never returned on their own, and each
// thread that allocates may use a heap (arena) of its own. A query's answer of 50 MiB would otherwise
// leave tens of MiB resident until the next large one.
//
// Threads:  any thread; the C library locks each heap as it trims it.
// Blocking: a walk over the free blocks of every heap, with a system call for each free stretch of pages;
//           a few milliseconds after a large table, so it is called only after such work.
#pragma once

#include <cstddef>

namespace qxagent {

// Work that freed at least this many bytes is followed by ReturnFreedMemory.
inline constexpr std::size_t kFreedMemoryWorthReturning = std::size_t{8} << 20;

// Returns the free memory of every heap of the process to the system (malloc_trim(0)).
void ReturnFreedMemory();

}  // namespace qxagent
