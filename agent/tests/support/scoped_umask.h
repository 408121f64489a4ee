// ScopedUmask: sets the process's umask for one scope and puts the old one back, for tests of the modes
// of the files the agent makes.
#pragma once

#include <sys/stat.h>

namespace qxtest {

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  const mode_t previous_;
};

}  // namespace qxtest
