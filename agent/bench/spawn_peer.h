// The peer of the launch benchmarks: a program started with posix_spawn, its standard output and error
// piped and read to their end, then reaped. This is the least a caller can do to run a program and get
// its output; the agent's launch adds its own guarantees (process group, signals, time limit, stop) on
// top. Also the counters that the launch benchmarks print beside their row.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace qxbench {

// Runs `argv` (argv[0] a path) with standard output and error on pipes, reads both to their end, reaps it.
// With `pipe_stdin`, standard input is a pipe closed at once (as the agent gives its children); without,
// the benchmark's own. Returns the exit status; exits the benchmark on a failure.
inline int SpawnAndRead(const std::vector<const char*>& argv, bool pipe_stdin) {
  int out[2];
  int err[2];
  int in[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      (pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0)) {
    std::perror("pipe2");
    std::exit(2);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipe_stdin) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args;
  for (const char* arg : argv) {
    args.push_back(const_cast<char*>(arg));
  }
  args.push_back(nullptr);
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, argv[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (pipe_stdin) {
    ::close(in[0]);
    ::close(in[1]);
  }
  if (failed != 0) {
    std::fprintf(stderr, "posix_spawn: %s\n", std::strerror(failed));
    std::exit(2);
  }
  std::string collected[2];
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_count = 2;
  char buffer[65536];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      std::perror("poll");
      std::exit(2);
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      const ssize_t count = ::read(fds[i].fd, buffer, sizeof(buffer));
      if (count > 0) {
        collected[i].append(buffer, static_cast<std::size_t>(count));
      } else if (count == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Threads this process has created so far (every std::thread and std::async goes through
// pthread_create, which the benchmark program interposes: see QX_BENCH_COUNT_THREADS).
inline std::atomic<long> g_threads_created{0};

// Context switches of every thread of this process so far, those that have ended included.
inline long ContextSwitches() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

struct PerLaunch {
  double threads = 0;
  double switches = 0;
};

template <typename Work>
PerLaunch CountPerLaunch(int launches, Work&& work) {
  const long threads_before = g_threads_created.load();
  const long switches_before = ContextSwitches();
  for (int i = 0; i < launches; ++i) {
    work();
  }
  return {static_cast<double>(g_threads_created.load() - threads_before) / launches,
          static_cast<double>(ContextSwitches() - switches_before) / launches};
}

// Keeps `megabytes` of heap allocated and touched while it lives, as an agent that holds that much.
class HeldHeap {
 public:
  explicit HeldHeap(std::size_t megabytes)
      : size_(megabytes << 20), data_(static_cast<char*>(std::malloc(size_))) {
    std::memset(data_, 1, size_);
  }
  ~HeldHeap() { std::free(data_); }
  HeldHeap(const HeldHeap&) = delete;
  HeldHeap& operator=(const HeldHeap&) = delete;

 private:
  std::size_t size_;
  char* data_;
};

}  // namespace qxbench

// Defines pthread_create in the benchmark program, counting each call before handing it to the C
// library's own. Use once per program, at namespace scope.
#define QX_BENCH_COUNT_THREADS                                                                              \
  extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), \
                                void* argument) {                                                           \
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);                     \
    static const Create real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));              \
    qxbench::g_threads_created.fetch_add(1);                                                                \
    return real(thread, attributes, start, argument);                                                       \
  }
