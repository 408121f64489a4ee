#include "foundation/system/thread_name.h"

#include <pthread.h>

#include <algorithm>
#include <array>

namespace qxagent {

void SetCurrentThreadName(std::string_view name) {
  std::array<char, kMaxThreadNameLength + 1> text{};
  std::copy_n(name.begin(), std::min(name.size(), kMaxThreadNameLength), text.begin());
  // Fails only for a name over 15 bytes, which the cut above rules out.
  pthread_setname_np(pthread_self(), text.data());
}

std::string GetCurrentThreadName() {
  std::array<char, kMaxThreadNameLength + 1> text{};
  if (pthread_getname_np(pthread_self(), text.data(), text.size()) != 0) {
    return std::string();
  }
  return std::string(text.data());
}

}  // namespace qxagent
