// Thread-safety annotations: the lock rules that comments used to state ("guarded by mutex_", "taken before
// state_mutex_"), written so that clang checks them. The clang trees build with -Wthread-safety and -Werror,
// so a member marked QX_GUARDED_BY(mutex_) read without mutex_ held, or a function marked QX_REQUIRES(mutex_)
// called without it, fails the build. g++ has no such analysis: there every macro expands to nothing.
//
// Use them with the annotated types of foundation/system/mutex.h; std::mutex carries no annotations in
// libstdc++, so a member guarded by a std::mutex is not checked.
//
// Threads, ownership, errors, blocking: compile-time only; nothing runs.
#pragma once

#if defined(__clang__)
#define QX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QX_THREAD_ANNOTATION(x)
#endif

// A type that is a lock: Mutex.
#define QX_CAPABILITY(name) QX_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock from construction to destruction: MutexLock, UniqueLock.
#define QX_SCOPED_CAPABILITY QX_THREAD_ANNOTATION(scoped_lockable)
// A member read or written only with the named mutex held.
#define QX_GUARDED_BY(mutex) QX_THREAD_ANNOTATION(guarded_by(mutex))
// A pointer member whose target is read or written only with the named mutex held.
#define QX_PT_GUARDED_BY(mutex) QX_THREAD_ANNOTATION(pt_guarded_by(mutex))
// A function its callers call with the named mutexes held.
#define QX_REQUIRES(...) QX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that takes the named mutexes (itself, for a member of a lock type, when none are named).
#define QX_ACQUIRE(...) QX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// A function that takes the named mutex when it returns true.
#define QX_TRY_ACQUIRE(...) QX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function that lets the named mutexes go.
#define QX_RELEASE(...) QX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function its callers call without the named mutexes (it takes them itself).
#define QX_EXCLUDES(...) QX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// Lock order: a mutex taken before (after) the named ones whenever a thread holds both.
#define QX_ACQUIRED_BEFORE(...) QX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define QX_ACQUIRED_AFTER(...) QX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// A function that returns a reference to the named mutex.
#define QX_RETURN_CAPABILITY(mutex) QX_THREAD_ANNOTATION(lock_returned(mutex))
// Tells the analysis that the named mutex is held here (a check the analysis cannot follow).
#define QX_ASSERT_CAPABILITY(mutex) QX_THREAD_ANNOTATION(assert_capability(mutex))
// A function the analysis leaves alone; say beside it why its locking is sound.
#define QX_NO_THREAD_SAFETY_ANALYSIS QX_THREAD_ANNOTATION(no_thread_safety_analysis)
